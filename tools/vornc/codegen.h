// Code generation: the resolved program to one instruction stream per module (its
// initialisation, then its function bodies, jumped over).
#pragma once

#include "ir.h"
#include "program.h"

namespace vornc {

// The words below the stack pointer that the machine keeps free when it applies a function.
inline constexpr int stack_reserve_words = 32;

std::vector<std::vector<item>> generate(program &p);

} // namespace vornc
