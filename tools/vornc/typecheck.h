// The type checker: inference over a module's resolved tree.
#pragma once

#include "program.h"

namespace vornc {

// Infers the types of module `m` of the program (the last one parsed) and records the schemes
// of its definitions; throws a compile_error at the first ill-typed expression. A module marked
// (%untyped) is left unchecked. The tree is not changed.
void check_module(program &p, module_unit &m);

} // namespace vornc
