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

// Writes a linked program: to `output` as the program alone, or appended to a copy of the
// runtime image `image` when one is named (an executable); and, when `prims_out` is named,
// its PRIM list there, one name per line.
void write_program(const program &p, bool debug, const std::string &output,
                   const std::string &image, const std::string &prims_out);

} // namespace vorntool
