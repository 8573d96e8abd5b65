// The primitive tables.
#pragma once

#include "value.h"

typedef value (*vorn_c_primitive)();

// Generated per executable: the primitives compiled into it, ending with a null entry. In a
// custom-runtime executable they are exactly the program's PRIM list, in its order.
extern "C" const vorn_c_primitive vorn_builtin_cprim[];
extern "C" const char *const vorn_names_of_builtin_cprim[];
