// The step of the LXM (L64X128) pseudo-random generator.
#pragma once

#include <cstdint>

#include "value.h"

// Advances the state bigarray and returns the next 64-bit output.
extern "C" uint64_t vorn_lxm_next_unboxed(value st);
VORN_PRIM value vorn_lxm_next(value st);
