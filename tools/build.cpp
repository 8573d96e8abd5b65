// Assembling and linking a program's sources.
#include "build.h"

#include <stdexcept>

#include "assembler.h"
#include "exec_image.h"

namespace vorntool {

primitive_lists read_primitive_lists(const std::string &standard, const std::vector<std::string> &libraries) {
  primitive_lists lists;
  if (!standard.empty()) lists.standard = read_name_list(standard);
  for (const auto &path : libraries) lists.libraries.push_back({path, read_name_list(path)});
  return lists;
}

program build_program(const std::vector<std::string> &sources, const primitive_lists &prims) {
  diagnostics diags;
  std::vector<module> modules;
  for (const auto &path : sources) modules.push_back(assemble_file(path, diags));
  diags.check();
  return link(modules, prims);
}

void write_program(const program &p, bool debug, const std::string &output,
                   const std::string &image, const std::string &prims_out) {
  std::string tail = program_tail(p.sections(debug));
  if (!prims_out.empty()) {
    std::string list;
    for (const auto &n : p.primitives) list += n + "\n";
    write_file(prims_out, list, false);
  }
  if (image.empty()) {
    write_file(output, tail, false);
    return;
  }
  std::string runtime = read_file(image);
  if (has_trailer(runtime)) throw std::runtime_error(image + " already carries a program");
  write_file(output, runtime + tail, true);
}

} // namespace vorntool
