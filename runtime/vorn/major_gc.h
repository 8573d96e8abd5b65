// The major collector: an incremental, concurrent mark-and-sweep of the shared heap performed
// by every domain in slices, paced by the words allocated in the shared heap.
//
// Phases (vorn_gc_phase, written only inside stop-the-world sections or by the last domain at
// a global barrier):
//   S  sweeping the garbage of the previous cycle; no marking
//   M  roots marked; domains finish sweeping and mark; ephemerons are marked in rounds
//   F  finalise-first values are examined; marking resumes for what they keep alive
//   E  finalise-last values are examined; ephemerons are cleaned
// then the cycle ends in a stop-the-world section that rotates the colours.
#pragma once

#include <atomic>

#include "domain_state.h"
#include "weak.h"

enum gc_phase_t : uintnat {
  Phase_sweep_main = 0,
  Phase_sweep_and_mark_main = 1,
  Phase_mark_final = 2,
  Phase_sweep_ephe = 3,
};
extern gc_phase_t vorn_gc_phase;
inline bool vorn_marking_started() { return vorn_gc_phase != Phase_sweep_main; }

enum collection_slice_mode { Slice_uninterruptible = 0, Slice_interruptible = 1, Slice_opportunistic = 2 };

extern std::atomic<uintnat> vorn_gc_mark_phase_requested;
extern std::atomic<uintnat> vorn_major_cycles_completed;
extern void (*vorn_major_slice_begin_hook)();
extern void (*vorn_major_slice_end_hook)();

void vorn_major_collection_slice(intnat howmuch);
void vorn_opportunistic_major_collection_slice(intnat howmuch);
int vorn_opportunistic_major_work_available(vorn_domain_state *domain);
void vorn_finish_major_cycle(int force_compaction);
void vorn_finish_marking();
void vorn_finish_sweeping();
void vorn_mark_roots_stw(int participating_count, vorn_domain_state **participating);
void vorn_reset_major_pacing();
// The shared heap could not grow (vorn_shared_try_alloc). When an exception is raised after
// that (vorn_raise, once its pending actions have run), the next poll collects what the frames
// it leaves held (vorn_collect_after_failed_growth, from vorn_poll_gc_work).
void vorn_note_failed_heap_growth();
void vorn_schedule_collection_after_failed_growth();
void vorn_collect_after_failed_growth();
void vorn_orphan_finalisers(vorn_domain_state *domain);
void vorn_orphan_ephemerons(vorn_domain_state *domain);
int vorn_init_major_gc(vorn_domain_state *domain);
void vorn_teardown_major_gc();

// The marking engine (mark_stack.cpp).
void vorn_darken(void *state, value v, value *ignored);
void vorn_darken_cont(value cont);
// Marks on the calling domain until `budget` words are spent or nothing is left; returns the
// remaining budget and sets marking_done when the domain has run out of work.
intnat vorn_mark(intnat budget);
struct mark_stack *vorn_alloc_mark_stack();
void vorn_free_mark_stack(struct mark_stack *stk);
void vorn_shrink_mark_stack();
uintnat vorn_mark_stack_entries(struct mark_stack *stk);
// Called by the marking engine when this domain has no marking left (the cycle's counters).
void vorn_marking_domain_done();
// ... and when a domain that had finished marking has marking to do again.
void vorn_marking_domain_resumed();
