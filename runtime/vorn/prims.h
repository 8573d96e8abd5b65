// The primitive tables.
#pragma once

#include "misc.h"
#include "value.h"

typedef value (*vorn_c_primitive)();

// Generated per executable: the primitives compiled into it, ending with a null entry. In a
// custom-runtime executable they are exactly the program's PRIM list, in its order.
extern "C" const vorn_c_primitive vorn_builtin_cprim[];
extern "C" const char *const vorn_names_of_builtin_cprim[];

// Entry i is primitive number i of the program (the operand of C_CALL instructions), and its
// name; filled at startup from the PRIM section, extended by dynamic linking.
extern ext_table vorn_prim_table;
extern ext_table vorn_prim_name_table;
