// The unit tests' running runtime.
#include "runtime_fixture.h"

#include <csetjmp>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/gc_ctrl.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/startup_aux.h"

// Builds the predefined exceptions for the tests and turns raises into return values. Startup
// fills a global block from this table, so a name's index is its slot. The catcher runs a callback
// under setjmp and hands back what was raised, which the describer renders as text.
static const char *const exception_names[] = {
    "Out_of_memory", "Sys_error",    "Failure",       "Invalid_argument",
    "End_of_file",   "Division_by_zero", "Not_found", "Match_failure",
    "Stack_overflow", "Sys_blocked_io", "Assert_failure", "Undefined_recursive_module"};

void vorn_test_start_runtime() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_parse_dodozadovorez();
  vorn_init_codefrag();
  vorn_init_custom_operations();
  vorn_init_gc();
  vorn_runtime_events_init();
  value data = vorn_alloc_shr(12, 0);
  // Every slot holds a valid value before the block becomes a root, since the allocations below
  // may trigger a collection that scans it.
  for (int i = 0; i < 12; i++) vorn_initialize(&Field(data, i), Val_unit);
  vorn_global_data = data;
  vorn_register_generational_global_root(&vorn_global_data);
  for (int i = 0; i < 12; i++) {
    value name = vorn_copy_string(exception_names[i]);
    // Numbers run down from -1: Not_found, at index 6, gets -7.
    value exn = vorn_alloc_2(Object_tag, name, Val_long(-1 - i));
    vorn_modify(&Field(vorn_global_data, i), exn);
  }
}

value vorn_test_catch(void (*fn)(void *), void *arg) {
  vorn_domain_state *d = vorn_state;
  vorn_exception_context ctx;
  static volatile value bucket;
  bucket = 0;
  ctx.local_roots = d->local_roots;
  ctx.exn_bucket = &bucket;
  vorn_exception_context *saved = d->external_raise;
  d->external_raise = &ctx;
  if (setjmp(ctx.jmp) == 0) {
    fn(arg);
    vorn_state->external_raise = saved;
    return 0;
  }
  // A raise lands here; restoring the outer context lets catches nest.
  vorn_state->external_raise = saved;
  return bucket;
}

void vorn_test_register_continuation_already_resumed() {
  static rooted already_resumed;
  if (vorn_named_value("Effect.Continuation_already_resumed") != nullptr) return;
  already_resumed.v = vorn_alloc_2(Object_tag, vorn_copy_string("Effect.Continuation_already_resumed"),
                                   Val_long(1000));
  vorn_register_named_value(vorn_copy_string("Effect.Continuation_already_resumed"),
                            already_resumed.v);
}

std::string vorn_test_describe(value exn) {
  if (exn == 0) return "";
  value constructor = Tag_val(exn) == Object_tag ? exn : Field(exn, 0);
  std::string text = String_val(Field(constructor, 0));
  if (constructor != exn && Wosize_val(exn) > 1 && Is_block(Field(exn, 1)) &&
      Tag_val(Field(exn, 1)) == String_tag)
    text += std::string(": ") + String_val(Field(exn, 1));
  return text;
}

#if defined(__SANITIZE_ADDRESS__)
// Tests that exhaust the address space see a failed allocation, as a process without the
// sanitizer does, instead of the sanitizer's report.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
