// Assembling and linking a program's sources.
#include "build.h"

#include <stdexcept>

#include "assembler.h"
#include "exec_image.h"

namespace vorntool {

primitive_lists read_primitive_lists(const std::string &standard, const std::vector<std::string> &libraries) {
  primitive_lists lists;
  if (!standard.empty()) lists.standard = read_name_list(standard);
  // Each library's names stay paired with the path they were read from.
  for (const auto &path : libraries) lists.libraries.push_back({path, read_name_list(path)});
  return lists;
}

program build_program(const std::vector<std::string> &sources, const primitive_lists &prims) {
  diagnostics diags;
  std::vector<module> modules;
  for (const auto &path : sources) modules.push_back(assemble_file(path, diags));
  // The check comes after the loop, so the errors of all sources are gathered first, and before
  // linking, which needs the finished modules.
  diags.check();
  return link(modules, prims);
}

// Consumes one argument, and moves i on when an option takes a value. False means an unknown
// option or a missing value; a lone "-" counts as a source.
bool parse_link_argument(int argc, char **argv, int &i, link_options &o) {
  std::string a = argv[i];
  auto value = [&](std::string &into) {
    if (i + 1 >= argc) return false;
    into = argv[++i];
    return true;
  };
  if (a == "-o") return value(o.output);
  if (a == "--image") return value(o.image);
  if (a == "--runtime-prims") return value(o.runtime_prims);
  if (a == "--prims-out") return value(o.prims_out);
  if (a == "--lib-prims") {
    std::string lib;
    if (!value(lib)) return false;
    o.libraries.push_back(lib);
    return true;
  }
  if (a == "--no-debug") {
    o.debug = false;
    return true;
  }
  if (a.size() > 1 && a[0] == '-') return false;
  o.sources.push_back(a);
  return true;
}

void write_program(const program &p, const link_options &o) {
  std::string tail = program_tail(p.sections(o.debug));
  if (!o.prims_out.empty()) {
    std::string list;
    for (const auto &n : p.primitives) list += n + "\n";
    write_file(o.prims_out, list, false);
  }
  // Without a runtime image the output is the program's tail alone; otherwise the tail is appended
  // to the image's bytes.
  if (o.image.empty()) {
    write_file(o.output, tail, false);
    return;
  }
  std::string runtime = read_file(o.image);
  // An image that already ends in a program is refused, since appending would stack a second one
  // behind it.
  if (has_trailer(runtime)) throw std::runtime_error(o.image + " already carries a program");
  write_file(o.output, runtime + tail, true);
}

} // namespace vorntool
