// Raising exceptions from the runtime and from primitives.
//
// vorn_raise jumps to the innermost interpreter activation through its exception context,
// restoring the local-root chain saved there. Nothing with a non-trivial destructor may be
// alive in a frame that a raise can cross.
//
// An exception without arguments is its constructor: a block of tag Object_tag holding the name
// (a string) and an id (negative for the predefined ones). One with arguments is a block of
// tag 0 holding the constructor and then the arguments.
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

// Builders.
value vorn_exception_constant(value tag);
value vorn_exception_with_arg(value tag, value arg);
value vorn_exception_with_args(value tag, int nargs, const value *args);
value vorn_exception_with_string(value tag, const char *msg);

// The predefined exceptions. Before the global data is loaded there is nothing to build: the
// process prints "Fatal error: exception <name>(\"<text>\")" (those with a text) or
// "Fatal error: exception <name> during initialisation" and exits with status 2.
value vorn_exception_failure(const char *msg);
value vorn_exception_failure_value(value msg);
value vorn_exception_invalid_argument(const char *msg);
value vorn_exception_invalid_argument_value(value msg);
value vorn_exception_sys_error(value msg);
value vorn_exception_out_of_memory();
value vorn_exception_stack_overflow();
value vorn_exception_end_of_file();
value vorn_exception_zero_divide();
value vorn_exception_not_found();
value vorn_exception_sys_blocked_io();

VORN_NORETURN void vorn_raise(value exn);
// Calls f(data) with its own exception context: returns 1 when f returned, 0 when it raised
// (the exception is dropped, and the local roots are those of the call).
int vorn_call_noexc(void (*f)(void *), void *data);
VORN_NORETURN void vorn_raise_constant(value tag);
VORN_NORETURN void vorn_raise_with_arg(value tag, value arg);
VORN_NORETURN void vorn_raise_with_args(value tag, int nargs, const value *args);
VORN_NORETURN void vorn_raise_with_string(value tag, const char *msg);
VORN_NORETURN void vorn_failwith(const char *msg);
VORN_NORETURN void vorn_failwith_value(value msg);
VORN_NORETURN void vorn_invalid_argument(const char *msg);
VORN_NORETURN void vorn_invalid_argument_value(value msg);
// Invalid_argument "index out of bounds".
VORN_NORETURN void vorn_array_bound_error();
VORN_NORETURN void vorn_raise_out_of_memory();
VORN_NORETURN void vorn_raise_stack_overflow();
VORN_NORETURN void vorn_raise_sys_error(value msg);
VORN_NORETURN void vorn_raise_end_of_file();
VORN_NORETURN void vorn_raise_zero_divide();
VORN_NORETURN void vorn_raise_not_found();
VORN_NORETURN void vorn_raise_sys_blocked_io();

// Match_failure, Assert_failure and Undefined_recursive_module: their one argument is a tuple
// printed as the argument list.
int vorn_is_special_exception(value constructor);
