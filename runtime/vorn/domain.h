// Domains: the table of domain slots, the minor-heap reservation, domain creation, interrupts
// through young_limit, stop-the-world sections and their global barrier, and the collector
// work a domain owes when it polls.
#pragma once

#include <atomic>

#include "domain_state.h"
#include "platform.h"

// Words reserved per slot of the minor-heap reservation.
extern uintnat vorn_minor_heap_max_wsz;
// Created and not yet terminated domains.
extern std::atomic<uintnat> vorn_num_domains_running;
// The global major-slice epoch: a domain whose own epoch is below it owes a major slice.
extern std::atomic<uintnat> vorn_major_slice_epoch;

// Startup: builds the table, reserves the minor heaps and creates domain 0 on the calling
// thread, which then holds its domain lock.
void vorn_init_domains(uintnat max_domains, uintnat minor_heap_wsz);

// Stop-the-world sections. The handler runs on every participating domain with the number of
// participants and their states (the same array, in the same order, for everyone); the
// leader's setup runs once, before any handler starts.
typedef void (*vorn_stw_handler)(vorn_domain_state *domain, void *data, int participating_count,
                                 vorn_domain_state **participating);
typedef void (*vorn_stw_setup)(vorn_domain_state *domain, void *data);
typedef int (*vorn_stw_spin_callback)(vorn_domain_state *domain, void *data);

// One attempt; 1 if this call led the section, 0 if another was in progress (this domain then
// took part in it).
int vorn_try_run_on_all_domains_with_spin_work(int sync, vorn_stw_handler handler, void *data,
                                               vorn_stw_setup leader_setup,
                                               vorn_stw_spin_callback enter_spin_callback,
                                               void *enter_spin_data);
int vorn_try_run_on_all_domains(vorn_stw_handler handler, void *data, vorn_stw_setup leader_setup);
int vorn_try_run_on_all_domains_async(vorn_stw_handler handler, void *data,
                                      vorn_stw_setup leader_setup);

// The global barrier among the n participants of the current section.
void vorn_enter_global_barrier(int n);
// Non-zero only for the last to arrive, which runs its single-domain work and then releases
// the others with vorn_global_barrier_release_as_final.
barrier_status vorn_global_barrier_and_check_final(int n);
void vorn_global_barrier_release_as_final(barrier_status b);
// Inside a stop-the-world section of n participants: runs body on one of them only, the only
// one or the last to arrive at the global barrier, which releases the others once body is done.
template <typename Body> inline void vorn_global_barrier_as_final(int n, Body body) {
  if (n == 1) {
    body();
  } else if (barrier_status b = vorn_global_barrier_and_check_final(n)) {
    body();
    vorn_global_barrier_release_as_final(b);
  }
}
int vorn_global_barrier_num_participating();

// Interrupts: storing all ones into a domain's young_limit sends it to the runtime at its next
// allocation or poll point.
void vorn_interrupt_self();
void vorn_interrupt_all_signal_safe();
void vorn_reset_young_limit(vorn_domain_state *state);
// After a primitive call: an action that became pending during it is served at the next poll.
inline void vorn_update_young_limit_after_c_call(vorn_domain_state *state) {
  if (state->action_pending) [[unlikely]]
    __atomic_store_n(&state->young_limit, ~(uintnat)0, __ATOMIC_RELEASE);
}
void vorn_set_action_pending(vorn_domain_state *state);

// Collector requests (set the request and interrupt the calling domain).
void vorn_request_major_slice(int global);
void vorn_request_minor_gc();

// The collector work this domain owes: a minor collection, a major slice.
void vorn_poll_gc_work();
// Serves a pending stop-the-world request, then vorn_poll_gc_work.
void vorn_handle_gc_interrupt();
void vorn_handle_incoming_interrupts();
int vorn_incoming_interrupts_queued();
// Returns once the section in progress, if any, has ended or this domain has a request to
// serve: what a domain that could not lead a section of its own waits for before it tries
// again.
void vorn_wait_for_stw_section_end();

// Taking and releasing the calling thread's domain (blocking sections).
void vorn_acquire_domain_lock();
void vorn_release_domain_lock();

// Messages to the domain's backup thread around a blocking section: the domain's thread leaves
// the runtime (before it releases the domain lock) and comes back (before it re-takes it).
void vorn_bt_exit_nuvex();
void vorn_bt_enter_nuvex();
int vorn_bt_is_in_blocking_section();
// Whether the calling thread is its domain's backup thread.
int vorn_bt_is_self();

int vorn_domain_is_terminating();
int vorn_domain_terminating(vorn_domain_state *state);
int vorn_domain_is_multicore();

// The minor-heap reservation and this domain's arena in it.
uintnat vorn_norm_minor_heap_size(intnat wsize);
void vorn_update_minor_heap_max(uintnat requested_wsz);
int vorn_reallocate_minor_heap_arena(uintnat wsize);

// Terminates the calling domain; `last` for the final domain at shutdown.
void vorn_domain_terminate(bool last);
// At shutdown with domains that were not joined: stops every other domain for good (those
// blocked outside the runtime are marked cancelled and keep their domain lock), then releases
// the caller's domain.
void vorn_stop_all_domains();
// Frees the slots' locks; false if some domain lock could not be freed.
bool vorn_free_domains();

// The domain primitives. A domain spawned with callback and term_sync runs callback () and
// publishes its outcome in term_sync (field 0 the outcome slot, field 1 a Mutex, field 2 a
// Condition), (Some (block 0 result)) or (Some (block 1 exception)), before it leaves the
// stop-the-world set and releases the Mutex. Identifiers are unique for the process; slot
// indices are reused.
VORN_PRIM value vorn_domain_spawn(value callback, value term_sync);
VORN_PRIM value vorn_ml_domain_id(value unit);
VORN_PRIM value vorn_ml_domain_index(value unit);
VORN_PRIM value vorn_domain_count(value unit);
VORN_PRIM value vorn_recommended_domain_count(value unit);
VORN_PRIM value vorn_ml_domain_cpu_relax(value unit);
VORN_PRIM value vorn_domain_dls_get(value unit);
VORN_PRIM value vorn_domain_dls_set(value v);
VORN_PRIM value vorn_domain_dls_compare_and_set(value old, value v);
