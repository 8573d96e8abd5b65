// Collector settings and control.
#include "vorn/gc_ctrl.h"

uintnat vorn_percent_free = 120;
uintnat vorn_custom_major_ratio = 44;
uintnat vorn_custom_minor_ratio = 100;
uintnat vorn_custom_minor_max_bsz = 70000;
std::atomic<uintnat> vorn_max_stack_wsize{128 * 1024 * 1024};
uintnat vorn_fiber_wsz = 64;
