// Building a program from assembly sources: assembling each into a module and linking them,
// as vornas does and as the program-test runner does.
#pragma once

#include <string>
#include <vector>

#include "linker.h"

namespace vorntool {

// The primitive lists read from files: the runtime's standard list (none when `standard` is
// empty) and each library's list, named after its file.
primitive_lists read_primitive_lists(const std::string &standard, const std::vector<std::string> &libraries);

// Assembles the sources in order and links them. Throws tool_error with every diagnostic.
program build_program(const std::vector<std::string> &sources, const primitive_lists &prims);

} // namespace vorntool
