// Blocking sections and the pending-action checks that the runtime's blocking calls make.
//
// A thread leaves its domain (a blocking section) around any call that may block outside the
// runtime, so that other threads of the domain and other domains' stop-the-world sections are
// not held up. Inside a blocking section the thread touches no heap value.
#pragma once

#include "value.h"

// Replaceable by a thread library; by default they release and re-take the domain lock.
extern void (*vorn_enter_blocking_section_hook)();
extern void (*vorn_leave_blocking_section_hook)();
void vorn_enter_blocking_section_default();
void vorn_leave_blocking_section_default();

// Serves pending collector interrupts and signals (raising a signal handler's exception), then
// leaves the domain.
void vorn_enter_blocking_section();
// Leaves the domain without running any pending action.
void vorn_enter_blocking_section_no_pending();
// Takes the domain back; errno is preserved.
void vorn_leave_blocking_section();

// Whether asynchronous work waits: young_ptr below young_limit, or action_pending.
int vorn_check_pending_actions();
// Runs the pending actions if there are any, raising the exception of one that raises.
void vorn_process_pending_actions();
// The same while keeping `root` registered; returns it, possibly moved.
value vorn_process_pending_actions_with_root(value root);
// Runs every pending action; returns unit or an encoded exception result.
value vorn_do_pending_actions_res();
