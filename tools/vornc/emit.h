// The emitter: the lambda language (lambda.h) to one instruction stream per module (its
// initialisation, then its function bodies, jumped over).
#pragma once

#include "ir.h"
#include "lambda.h"

namespace vornc {

// The words below the stack pointer that the machine keeps free when it applies a function.
inline constexpr int stack_reserve_words = 32;

std::vector<std::vector<item>> emit(program &p, std::vector<lam::module_code> &modules);

} // namespace vornc
