// Primitives of the memory programs: what the runtime holds outside the heap.
#include "vorn/memory.h"
#include "vorn/value.h"

VORN_PRIM value vorn_test_pool_count(value) { return Val_long(vorn_stat_pool_count()); }
