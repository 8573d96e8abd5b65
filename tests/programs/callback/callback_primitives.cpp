// Test primitives that call bytecode back.
#include "vorn/alloc.h"
#include "vorn/callback.h"

// f x through a callback: {0: result}, or {1: exception} when f raised.
VORN_PRIM value vorn_test_apply(value f, value x) {
  vorn_result r = vorn_callback_res(f, x);
  return vorn_alloc_1(r.is_exception ? 1 : 0, r.data);
}

// f x through the raising form of callbacks: an exception of f is raised again here.
VORN_PRIM value vorn_test_apply_raising(value f, value x) { return vorn_callback(f, x); }
