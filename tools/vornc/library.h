// Choosing the modules of a library that a program needs.
#pragma once

#include <string>
#include <vector>

#include "compiler.h"

namespace vornc {

// The modules of `library` (in its link order) that the program's files refer to, directly or
// through other library modules, together with those of `always`. A module refers to another
// by a qualified name (M.x) or by opening it.
std::vector<source_file> needed_modules(const std::vector<source_file> &library,
                                        const std::vector<source_file> &program,
                                        const std::vector<std::string> &always);

// The files to compile for `program` linked with the standard library of `dir`: of the modules
// dir/modules.txt lists, those the program needs (and the prelude and Printexc), in that order,
// then the program, then dir/std_exit.vn.
std::vector<source_file> with_standard_library(const std::string &dir,
                                               const std::vector<source_file> &program);

// As with_standard_library, where a module of the library among the program's files (to print
// its interface) is the one given, in the library's place in the link order.
std::vector<source_file> with_library_modules_given(const std::string &dir,
                                                    const std::vector<source_file> &program);

} // namespace vornc
