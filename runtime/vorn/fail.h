// Raising exceptions from the runtime and from primitives.
//
// vorn_raise jumps to the innermost interpreter activation through its exception context,
// restoring the local-root chain saved there. Nothing with a non-trivial destructor may be
// alive in a frame that a raise can cross.
#pragma once

#include <csetjmp>

#include "value.h"

struct vorn__roots_block;

struct vorn_exception_context {
  jmp_buf jmp;
  vorn__roots_block *local_roots;
  volatile value *exn_bucket;
};

// The program's global data; fields 0-11 hold the predefined exceptions. Unit until startup
// has loaded the DATA section.
extern value vorn_global_data;

enum : int {
  OUT_OF_MEMORY_EXN = 0,
  SYS_ERROR_EXN = 1,
  FAILURE_EXN = 2,
  INVALID_EXN = 3,
  END_OF_FILE_EXN = 4,
  ZERO_DIVIDE_EXN = 5,
  NOT_FOUND_EXN = 6,
  MATCH_FAILURE_EXN = 7,
  STACK_OVERFLOW_EXN = 8,
  SYS_BLOCKED_IO = 9,
  ASSERT_FAILURE_EXN = 10,
  UNDEFINED_RECURSIVE_MODULE_EXN = 11,
};

VORN_NORETURN void vorn_raise(value exn);
VORN_NORETURN void vorn_raise_constant(value tag);
// The predefined exceptions; before the global data is loaded each ends the process with
// "Fatal error: exception <name> during initialisation" and status 2.
VORN_NORETURN void vorn_raise_out_of_memory();
VORN_NORETURN void vorn_raise_stack_overflow();
VORN_NORETURN void vorn_raise_end_of_file();
VORN_NORETURN void vorn_raise_zero_divide();
VORN_NORETURN void vorn_raise_not_found();
VORN_NORETURN void vorn_raise_sys_blocked_io();
