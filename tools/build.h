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

// The options of the tools that link programs (vornas, vornc): the output, the runtime image
// to append the program to, the primitive lists, the PRIM list to write, debug events, and the
// sources.
struct link_options {
  std::string output, image, runtime_prims, prims_out;
  std::vector<std::string> libraries, sources;
  bool debug = true;
};

// Takes argv[i] (and the value after it, moving i) into `o` when it is one of those options
// or a source; false for an unknown option or a missing value.
bool parse_link_argument(int argc, char **argv, int &i, link_options &o);

// Writes a linked program: to `output` as the program alone, or appended to a copy of the
// runtime image when one is named (an executable); and, when `prims_out` is named, its PRIM
// list there, one name per line.
void write_program(const program &p, const link_options &o);

} // namespace vorntool
