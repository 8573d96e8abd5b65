// Blocking sections and the entry points of the pending-action procedure.
#include "vorn/signals.h"

#include <cerrno>

#include "vorn/alloc.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/finalise.h"
#include "vorn/roots.h"

void vorn_enter_blocking_section_default() {
  // Join: the backup thread's BT_MSG_BLOCKING message is sent here once domains
  // have backup threads.
  vorn_release_domain_lock();
}

void vorn_leave_blocking_section_default() {
  // Join: the backup thread's BT_MSG_RUNNING message is sent here.
  vorn_acquire_domain_lock();
}

void (*vorn_enter_blocking_section_hook)() = vorn_enter_blocking_section_default;
void (*vorn_leave_blocking_section_hook)() = vorn_leave_blocking_section_default;

static bool interrupted(vorn_domain_state *d) {
  return (uintnat)d->young_ptr < vorn_young_limit(d) || d->action_pending;
}

int vorn_check_pending_actions() { return interrupted(vorn_domain_state_checked()); }

void vorn_enter_blocking_section() {
  for (;;) {
    vorn_domain_state *d = vorn_domain_state_checked();
    if (interrupted(d)) {
      vorn_handle_gc_interrupt();
      // Join: pending signals run here, raising their exception, once signal handling
      // exists.
    }
    vorn_enter_blocking_section_hook();
    if (vorn_young_limit(d) != (uintnat)-1) return;
    // An interrupt arrived while leaving: serve it first.
    vorn_leave_blocking_section_hook();
  }
}

void vorn_enter_blocking_section_no_pending() { vorn_enter_blocking_section_hook(); }

void vorn_leave_blocking_section() {
  int saved_errno = errno;
  vorn_leave_blocking_section_hook();
  if (vorn_get_domain_state() == nullptr) vorn_bad_vorn_state();
  // Join: with signals pending, action_pending is set here.
  errno = saved_errno;
}

value vorn_do_pending_actions_res() {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_handle_gc_interrupt();
  d->action_pending = 0;
  // Join: signal handlers and allocation-profiler callbacks (steps 3-4 of the pending-action
  // procedure) run here, each setting action_pending again when it raises.
  value r = vorn_final_do_calls_res();
  if (Is_exception_result(r)) {
    vorn_set_action_pending(d);
    return r;
  }
  // Join: external interrupts (step 6) run here.
  return Val_unit;
}

void vorn_process_pending_actions() {
  if (!vorn_check_pending_actions()) return;
  value r = vorn_do_pending_actions_res();
  if (Is_exception_result(r)) vorn_raise(Extract_exception(r));
}

value vorn_process_pending_actions_with_root(value root) {
  VORN_PARAM1(root);
  vorn_process_pending_actions();
  VORN_RETURN(root);
}
