// Signals, the pending-action procedure and blocking sections.
//
// Asynchronous work (a signal, a stop-the-world request, a requested collection, a finaliser, an
// allocation-profiler callback) never runs where it arises: it is recorded, the domains that
// must see it get young_limit set to all ones, and it runs at their next allocation or poll
// point, on the domain's own thread, through vorn_do_pending_actions_res.
//
// A thread leaves its domain (a blocking section) around any call that may block outside the
// runtime, so that other threads of the domain and other domains' stop-the-world sections are
// not held up. Inside a blocking section the thread touches no heap value.
#pragma once

#include <atomic>

#include "value.h"

// ---- Signals ----
//
// Platform signals are numbered 0 .. VORN_NSIG-1; the language numbers the signals it knows
// -1 .. -30 and converts them to the platform's numbers (-6 is SIGINT, -11 SIGTERM).
#define VORN_NSIG 23

// Bit n-1 set: platform signal n (1 .. VORN_NSIG-1) was delivered and its handler has not run.
// Changed only by atomic OR and compare-and-swap, from any thread or signal context.
extern std::atomic<uintnat> vorn_pending_signals;
// The handler closures by platform number (unit where none was installed); a generational
// global root.
extern value vorn_signal_handlers;

// Creates the handler table (at domain-table startup).
void vorn_init_signal_handling();
// Host hooks of signal handling; nothing to do on these platforms.
void vorn_init_signals();
void vorn_terminate_signals();
void vorn_init_signal_stack();
int vorn_free_signal_stack();

// Language number to platform number (-1 when the platform has no such signal); numbers outside
// -30 .. -1 are returned unchanged. The reverse gives the language number, or n unchanged.
int vorn_convert_signal_number(int n);
int vorn_rev_convert_signal_number(int n);
VORN_PRIM value vorn_sys_convert_signal_number(value n);
VORN_PRIM value vorn_sys_rev_convert_signal_number(value n);
// action: 0 default, 1 ignore, or a block holding the handler closure. Returns the previous
// behaviour in the same form.
VORN_PRIM value vorn_install_signal_handler(value signal, value action);

// Marks platform signal n pending and interrupts every domain; safe from any thread and from
// signal context.
void vorn_record_signal(int n);
bool vorn_check_pending_signals();
// Runs the handlers of the pending signals, lowest number first; stops at the first that raises.
vorn_result vorn_process_pending_signals_res();

// The byte protocol of the signal pipe: 'C' delivers SIGINT, 'T' raises SIGTERM in the process,
// anything else is ignored.
void vorn_signal_pipe_command(char c);

// ---- Pending actions ----

// Whether asynchronous work waits: young_ptr below young_limit, or action_pending.
int vorn_check_pending_actions();
// Runs every pending action in order: collector interrupts, signal handlers, allocation-profiler
// callbacks, finalisers, external interrupts. One that raises stops the rest and leaves
// action_pending set, so that they run at the next poll.
vorn_result vorn_do_pending_actions_res();
// vorn_do_pending_actions_res when vorn_check_pending_actions; the exception is returned,
// raised, or returned encoded (exn | 2).
vorn_result vorn_process_pending_actions_res();
void vorn_process_pending_actions();
value vorn_process_pending_actions_exn();
// The same while keeping `root` registered; the result holds the root, possibly moved.
VORN_PRIM value vorn_process_pending_actions_with_root(value root);
vorn_result vorn_process_pending_actions_with_root_res(value root);

// ---- Blocking sections ----

// Replaceable by a thread library; by default they release and re-take the domain lock.
extern void (*vorn_enter_blocking_section_hook)();
extern void (*vorn_leave_blocking_section_hook)();
void vorn_enter_blocking_section_default();
void vorn_leave_blocking_section_default();

// Serves pending collector interrupts and signals (raising a signal handler's exception, so the
// section is then not entered), then leaves the domain.
void vorn_enter_blocking_section();
// The same for a caller that holds blocks of vorn_stat_alloc across the section (null for
// none): a signal handler's exception frees them before it is raised.
void vorn_enter_blocking_section_holding(void *held1, void *held2 = nullptr);
// Leaves the domain without running any pending action.
void vorn_enter_blocking_section_no_pending();
// Takes the domain back; signals that arrived meanwhile run at the next poll. errno is kept.
void vorn_leave_blocking_section();
