// Assembling and linking a program's sources.
#include "build.h"

#include "assembler.h"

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

} // namespace vorntool
