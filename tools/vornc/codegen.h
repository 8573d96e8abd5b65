// Code generation: the resolved program to one instruction stream per module (its
// initialisation, then its function bodies, jumped over).
#pragma once

#include "ir.h"
#include "program.h"

namespace vornc {

std::vector<std::vector<item>> generate(program &p);

} // namespace vornc
