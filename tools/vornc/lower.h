// Handing the generated code to the toolchain's modules: labels, operands, SWITCH and CLOSUREREC
// tables, debug events, and each module's global slots (its block of definitions and constants,
// and one slot per exception it declares).
#pragma once

#include <vector>

#include "ir.h"
#include "module.h"
#include "program.h"

namespace vornc {

std::vector<vorntool::module> lower(const program &p, const std::vector<std::vector<item>> &code);

} // namespace vornc
