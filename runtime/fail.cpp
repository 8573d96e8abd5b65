// Raising exceptions: the universal raise and the predefined exceptions.
#include "vorn/fail.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/domain_state.h"
#include "vorn/printexc.h"
#include "vorn/roots.h"

value vorn_global_data = Val_unit;

void vorn_raise(value exn) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_exception_context *ctx = d->external_raise;
  if (ctx == nullptr) vorn_fatal_uncaught_exception(exn);
  *ctx->exn_bucket = exn;
  d->local_roots = ctx->local_roots;
  longjmp(ctx->jmp, 1);
}

void vorn_raise_constant(value tag) { vorn_raise(tag); }

// The predefined exception in `slot` of the global data. Before startup has loaded the global
// data there is nothing to raise: the process ends with the exception's name.
static value predefined_exception(int slot, const char *name) {
  if (!Is_block(vorn_global_data)) {
    fprintf(stderr, "Fatal error: exception %s during initialisation\n", name);
    fflush(stderr);
    exit(2);
  }
  return Field(vorn_global_data, slot);
}

void vorn_raise_out_of_memory() {
  vorn_raise_constant(predefined_exception(OUT_OF_MEMORY_EXN, "Out_of_memory"));
}
void vorn_raise_stack_overflow() {
  vorn_raise_constant(predefined_exception(STACK_OVERFLOW_EXN, "Stack_overflow"));
}
void vorn_raise_end_of_file() {
  vorn_raise_constant(predefined_exception(END_OF_FILE_EXN, "End_of_file"));
}
void vorn_raise_zero_divide() {
  vorn_raise_constant(predefined_exception(ZERO_DIVIDE_EXN, "Division_by_zero"));
}
void vorn_raise_not_found() {
  vorn_raise_constant(predefined_exception(NOT_FOUND_EXN, "Not_found"));
}
void vorn_raise_sys_blocked_io() {
  vorn_raise_constant(predefined_exception(SYS_BLOCKED_IO, "Sys_blocked_io"));
}
