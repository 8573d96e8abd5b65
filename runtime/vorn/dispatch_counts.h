// Dispatch counts of a runtime built with VORN_DISPATCH_COUNTS (dispatch_counts.cpp).
#pragma once

#include "value.h"

// Counts one dispatch at pc; the first call arranges for the counts to be written at exit.
void vorn_count_dispatch(code_t pc);
