// A running runtime for unit tests: domain 0 with its minor heap, the custom operations, the
// code-fragment registry and a global data block holding the predefined exceptions; and a way
// to catch what a call raises.
#pragma once

#include <string>

#include "vorn/roots.h"
#include "vorn/value.h"

// Brings the runtime up once per process; later calls do nothing.
void vorn_test_start_runtime();

// Runs fn(arg) with an exception context: the raised exception, or 0 when it returned.
value vorn_test_catch(void (*fn)(void *), void *arg);

template <typename F> value vorn_test_raised(F &&f) {
  return vorn_test_catch([](void *p) { (*(F *)p)(); }, &f);
}

// "Failure: text", "Sys_error: text", "Not_found", ... for a raised exception; "" for 0.
std::string vorn_test_describe(value exn);

// Registers the exception the runtime raises for a continuation resumed twice (the library
// registers it in programs), once per test process.
void vorn_test_register_continuation_already_resumed();

// A value kept across allocations (a global root, scanned by every collection). Never declare one inside a
// function that a raise can leave.
struct rooted {
  value v = Val_unit;
  rooted() { vorn_register_global_root(&v); }
  explicit rooted(value init) : rooted() { v = init; }
  ~rooted() { vorn_remove_global_root(&v); }
};
