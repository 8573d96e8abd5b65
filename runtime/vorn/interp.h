// The bytecode interpreter: a stack machine with an accumulator running threaded code.
#pragma once

#include "value.h"

// Runs code from prog with env = initial_env and extra_args = initial_extra_args on the current
// fiber; returns an encoded result (the accumulator at STOP, or exn | 2 for an exception no
// handler of this activation caught). A null prog initialises the interpreter and returns unit.
// prog_size is not used.
value vorn_bytecode_interpreter(code_t prog, asize_t prog_size, value initial_env,
                                intnat initial_extra_args);

inline value vorn_interprete(code_t prog, asize_t prog_size) {
  return vorn_bytecode_interpreter(prog, prog_size, vorn_atom(0), 0);
}
