// Collector settings taken from the runtime parameters.
#pragma once

#include <atomic>

#include "config.h"

extern uintnat vorn_percent_free;
extern uintnat vorn_custom_major_ratio;
extern uintnat vorn_custom_minor_ratio;
extern uintnat vorn_custom_minor_max_bsz;
// Stack limit of every fiber, in words.
extern std::atomic<uintnat> vorn_max_stack_wsize;
// Size of new fiber stacks, in words.
extern uintnat vorn_fiber_wsz;
