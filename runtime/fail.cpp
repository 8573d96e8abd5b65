// Raising exceptions: the universal raise, the exception builders and the predefined
// exceptions held in the global data.
#include "vorn/fail.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/alloc.h"
#include "vorn/domain_state.h"
#include "vorn/io.h"
#include "vorn/major_gc.h"
#include "vorn/printexc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// Builds exception values and raises them by jumping to the innermost C handler context of the
// current domain. The builders return a value without raising, and the raising functions pass such
// a value to vorn_raise, which does not return to its caller. The predefined exceptions are read
// from slots of vorn_global_data, which starts as Val_unit, so both the lookup and the
// special-exception test first check that it has become a block.
value vorn_global_data = Val_unit;

void vorn_raise(value exn) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_channel_cleanup_on_raise();
  // A pending action that raises replaces the exception.
  vorn_result r = vorn_process_pending_actions_with_root_res(exn);
  exn = r.data;
  vorn_schedule_collection_after_failed_growth();
  vorn_exception_context *ctx = d->external_raise;
  if (ctx == nullptr) {
    vorn_terminate_signals();
    vorn_fatal_uncaught_exception(exn);
  }
  *ctx->exn_bucket = exn;
  d->local_roots = ctx->local_roots;
  longjmp(ctx->jmp, 1);
}

int vorn_call_noexc(void (*f)(void *), void *data) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_exception_context *saved = d->external_raise;
  vorn_exception_context ctx;
  volatile value exn = Val_unit;
  ctx.exn_bucket = &exn;
  ctx.local_roots = d->local_roots;
  if (setjmp(ctx.jmp) != 0) {
    d->external_raise = saved;
    return 0;
  }
  d->external_raise = &ctx;
  f(data);
  d->external_raise = saved;
  return 1;
}

value vorn_exception_constant(value tag) { return tag; }

value vorn_exception_with_arg(value tag, value arg) { return vorn_alloc_2(0, tag, arg); }

// Builds a block of nargs + 1 fields, the tag first: two arguments give three fields, with args[0]
// in field 1. The caller's array is itself registered as roots, so a collection during the
// allocation can update its entries in place, and args is read only afterwards.
value vorn_exception_with_args(value tag, int nargs, const value *args) {
  VORN_PARAM1(tag);
  value *argv = const_cast<value *>(args);
  VORN_LOCAL_ARRAY(argv, nargs);
  value exn;
  if ((mlsize_t)nargs + 1 <= Max_young_wosize) {
    exn = vorn_alloc_small((mlsize_t)nargs + 1, 0);
    Field(exn, 0) = tag;
    // Plain stores are enough here because the small block is new and nothing allocates before it
    // is full.
    for (int i = 0; i < nargs; i++) Field(exn, i + 1) = args[i];
  } else {
    exn = vorn_alloc((mlsize_t)nargs + 1, 0);
    // A block above the young size limit goes through vorn_modify, so that references to young
    // values are recorded.
    vorn_modify(&Field(exn, 0), tag);
    for (int i = 0; i < nargs; i++) vorn_modify(&Field(exn, i + 1), args[i]);
  }
  VORN_RETURN(exn);
}

// The tag is rooted because copying the message allocates, which may move it.
value vorn_exception_with_string(value tag, const char *msg) {
  VORN_PARAM1(tag);
  VORN_LOCAL1(text);
  text = vorn_copy_string(msg);
  VORN_RETURN(vorn_exception_with_arg(tag, text));
}

void vorn_raise_constant(value tag) { vorn_raise(vorn_exception_constant(tag)); }
void vorn_raise_with_arg(value tag, value arg) { vorn_raise(vorn_exception_with_arg(tag, arg)); }
void vorn_raise_with_args(value tag, int nargs, const value *args) {
  vorn_raise(vorn_exception_with_args(tag, nargs, args));
}
void vorn_raise_with_string(value tag, const char *msg) {
  vorn_raise(vorn_exception_with_string(tag, msg));
}

// The constructor of the predefined exception in `slot`. Before startup has loaded the global
// data there is nothing to raise: the process ends with the exception's name (and text).
static value predefined(int slot, const char *name, const char *text = nullptr) {
  // Val_unit is an immediate, not a block, so this holds until the global data is set.
  if (!Is_block(vorn_global_data)) {
    if (text != nullptr)
      fprintf(stderr, "Fatal error: exception %s(\"%s\")\n", name, text);
    else
      fprintf(stderr, "Fatal error: exception %s during initialisation\n", name);
    fflush(stderr);
    exit(2);
  }
  return Field(vorn_global_data, slot);
}

value vorn_exception_failure(const char *msg) {
  return vorn_exception_with_string(predefined(FAILURE_EXN, "Failure", msg), msg);
}
value vorn_exception_failure_value(value msg) {
  return vorn_exception_with_arg(predefined(FAILURE_EXN, "Failure", String_val(msg)), msg);
}
value vorn_exception_invalid_argument(const char *msg) {
  return vorn_exception_with_string(predefined(INVALID_EXN, "Invalid_argument", msg), msg);
}
value vorn_exception_invalid_argument_value(value msg) {
  return vorn_exception_with_arg(predefined(INVALID_EXN, "Invalid_argument", String_val(msg)),
                                 msg);
}
value vorn_exception_sys_error(value msg) {
  return vorn_exception_with_arg(predefined(SYS_ERROR_EXN, "Sys_error", String_val(msg)), msg);
}
// Like the other exceptions without arguments, this is the constructor itself, so raising it needs
// no allocation for the exception value.
value vorn_exception_out_of_memory() { return predefined(OUT_OF_MEMORY_EXN, "Out_of_memory"); }
value vorn_exception_stack_overflow() {
  return predefined(STACK_OVERFLOW_EXN, "Stack_overflow");
}
value vorn_exception_end_of_file() { return predefined(END_OF_FILE_EXN, "End_of_file"); }
value vorn_exception_zero_divide() { return predefined(ZERO_DIVIDE_EXN, "Division_by_zero"); }
value vorn_exception_not_found() { return predefined(NOT_FOUND_EXN, "Not_found"); }
value vorn_exception_sys_blocked_io() { return predefined(SYS_BLOCKED_IO, "Sys_blocked_io"); }

void vorn_failwith(const char *msg) { vorn_raise(vorn_exception_failure(msg)); }
void vorn_failwith_value(value msg) { vorn_raise(vorn_exception_failure_value(msg)); }
void vorn_invalid_argument(const char *msg) { vorn_raise(vorn_exception_invalid_argument(msg)); }
void vorn_invalid_argument_value(value msg) {
  vorn_raise(vorn_exception_invalid_argument_value(msg));
}
void vorn_array_bound_error() { vorn_invalid_argument("index out of bounds"); }
void vorn_raise_out_of_memory() { vorn_raise(vorn_exception_out_of_memory()); }
void vorn_raise_stack_overflow() { vorn_raise(vorn_exception_stack_overflow()); }
void vorn_raise_sys_error(value msg) { vorn_raise(vorn_exception_sys_error(msg)); }
void vorn_raise_end_of_file() { vorn_raise(vorn_exception_end_of_file()); }
void vorn_raise_zero_divide() { vorn_raise(vorn_exception_zero_divide()); }
void vorn_raise_not_found() { vorn_raise(vorn_exception_not_found()); }
void vorn_raise_sys_blocked_io() { vorn_raise(vorn_exception_sys_blocked_io()); }

// Compares by identity and expects the constructor, not the exception block holding it. Gives 0
// while the global data is not loaded.
int vorn_is_special_exception(value constructor) {
  if (!Is_block(vorn_global_data)) return 0;
  return constructor == Field(vorn_global_data, MATCH_FAILURE_EXN) ||
         constructor == Field(vorn_global_data, ASSERT_FAILURE_EXN) ||
         constructor == Field(vorn_global_data, UNDEFINED_RECURSIVE_MODULE_EXN);
}
