// The built-in primitive table of the unit-test executable: empty. Tests that run bytecode fill
// vorn_prim_table with primitives of their own.
#include "vorn/prims.h"

extern "C" const vorn_c_primitive vorn_builtin_cprim[] = {nullptr};
extern "C" const char *const vorn_names_of_builtin_cprim[] = {nullptr};
