// A primitive of the program's own, linked into the custom-runtime executable of the
// end-to-end test.
#include "vorn/value.h"

VORN_PRIM value vorn_test_own_answer(value unit) {
  (void)unit;
  return Val_int(42);
}
