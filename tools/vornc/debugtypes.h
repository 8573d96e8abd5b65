// Type descriptions for the debugger: the inferred types of variables and the program's data
// types, as values of the toolchain's data (see debug_variable in module.h for their form).
#pragma once

#include "data.h"
#include "program.h"

namespace vornc {

// The description of t: its type variables unknown, its abbreviations expanded.
vorntool::data describe_type(type_store &ts, type *t);

// The program's variant and record types.
std::vector<vorntool::data> describe_declarations(program &p);

} // namespace vornc
