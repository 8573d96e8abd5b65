// Domains: the per-thread domain state.
#include "vorn/domain_state.h"
#include "vorn/misc.h"

thread_local vorn_domain_state *vorn_state = nullptr;

void vorn_bad_vorn_state() { vorn_fatal_error("no domain lock held"); }
