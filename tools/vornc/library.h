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

} // namespace vornc
