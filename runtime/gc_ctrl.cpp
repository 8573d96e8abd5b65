// Collector settings and control: startup of the collector, the control and statistics
// records and their primitives, ramp-up phases, and the aggregation of per-domain statistics.
//
// Statistics are assembled from samples that every domain takes at the end of each minor
// collection and major cycle, so they may lag other domains by one collection; the calling
// domain's own counters are live.
#include "vorn/gc_ctrl.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/signals.h"
#include "vorn/startup_aux.h"

// Holds the collector's tunable settings and gathers the statistics of all domains. Each domain's
// counters are copied into its slot of a sample array, or added to a locked orphan total when it
// hands them over; vorn_compute_gc_stats sums both, taking the caller's allocation counters live.
// The primitives read or change the settings, build records from the sums, or force collections
// and then run the pending actions, raising any exception only after the event span is closed.
// vorn_init_gc must run first, since it sets the parameters and allocates the sample array.
uintnat vorn_percent_free = 120;
uintnat vorn_custom_major_ratio = 44;
uintnat vorn_custom_minor_ratio = 100;
uintnat vorn_custom_minor_max_bsz = 70000;
// Atomic, unlike the settings above, so it is read with load(). The default is 128 Mi words, or 1
// GiB with 8-byte values.
std::atomic<uintnat> vorn_max_stack_wsize{128 * 1024 * 1024};
uintnat vorn_fiber_wsz = 64;

// A ratio of 0 is stored as 1, both at startup and in vorn_gc_set.
static uintnat norm_ratio(uintnat r) { return r == 0 ? 1 : r; }

// A stack limit of at least a new fiber's size: a stack smaller than that cannot hold the
// headroom that instructions use between two checks of the stack.
static uintnat norm_stack_limit(uintnat words) {
  return words < vorn_fiber_wsz ? vorn_fiber_wsz : words;
}

void vorn_init_gc() {
  vorn_minor_heap_max_wsz = vorn_norm_minor_heap_size((intnat)vorn_params->init_minor_heap_wsz);
  vorn_fiber_wsz = 64;
  vorn_max_stack_wsize.store(norm_stack_limit(vorn_params->init_max_stack_wsz));
  vorn_percent_free = norm_ratio(vorn_params->init_percent_free);
  vorn_custom_major_ratio = norm_ratio(vorn_params->init_custom_major_ratio);
  vorn_custom_minor_ratio = norm_ratio(vorn_params->init_custom_minor_ratio);
  vorn_custom_minor_max_bsz = vorn_params->init_custom_minor_max_bsz;
  vorn_gc_log("Initial stack limit: %uk bytes",
              (unsigned)(vorn_max_stack_wsize.load() / 1024 * sizeof(value)));
  vorn_gc_phase = Phase_sweep_and_mark_main;
  vorn_init_global_roots();
  vorn_init_domains(vorn_params->max_domains, vorn_params->init_minor_heap_wsz);
  vorn_init_gc_stats(vorn_params->max_domains);
}

// Statistics.

static gc_stats *sampled_gc_stats = nullptr;
static uintnat sampled_count = 0;
static alloc_stats orphaned_alloc_stats;
static vorn_plat_mutex orphan_lock;

void vorn_init_gc_stats(uintnat max_domains) {
  // Zeroed memory matters: a slot whose domain has not sampled yet then adds nothing to the sums.
  sampled_gc_stats = (gc_stats *)vorn_stat_calloc_noexc(max_domains, sizeof(gc_stats));
  if (sampled_gc_stats == nullptr) vorn_fatal_error("Failed to allocate sampled_gc_stats");
  sampled_count = max_domains;
  vorn_plat_mutex_init(&orphan_lock);
}

void vorn_free_gc_stats() {
  vorn_stat_free(sampled_gc_stats);
  sampled_gc_stats = nullptr;
  // With the count at 0, vorn_compute_gc_stats skips its loop and does not touch the freed array.
  sampled_count = 0;
}

void vorn_accum_alloc_stats(alloc_stats *acc, const alloc_stats *s) {
  acc->minor_words += s->minor_words;
  acc->promoted_words += s->promoted_words;
  acc->major_words += s->major_words;
  acc->forced_major_collections += s->forced_major_collections;
}

// Overwrites s rather than adding to it, so a slot can be refreshed any number of times;
// vorn_accum_alloc_stats is the one that adds.
void vorn_collect_alloc_stats_sample(vorn_domain_state *d, alloc_stats *s) {
  s->minor_words = d->stat_minor_words;
  s->promoted_words = d->stat_promoted_words;
  s->major_words = d->stat_major_words;
  s->forced_major_collections = (uint64_t)d->stat_forced_major_collections;
}

void vorn_reset_domain_alloc_stats(vorn_domain_state *d) {
  d->stat_minor_words = d->stat_promoted_words = d->stat_major_words = 0;
  d->stat_forced_major_collections = 0;
}

void vorn_collect_gc_stats_sample_stw(vorn_domain_state *d) {
  gc_stats *slot = &sampled_gc_stats[d->id];
  if (vorn_domain_terminating(d)) {
    // A terminating domain's slot is cleared, because an old sample left there would be counted
    // along with what vorn_orphan_alloc_stats adds to the orphan total.
    memset(slot, 0, sizeof *slot);
    return;
  }
  vorn_collect_alloc_stats_sample(d, &slot->alloc_stats);
  vorn_collect_heap_stats_sample(d->shared_heap, &slot->heap_stats);
}

void vorn_orphan_alloc_stats(vorn_domain_state *d) {
  alloc_stats s;
  // The counters are copied before they are reset, and only the addition to the shared total needs
  // the lock.
  vorn_collect_alloc_stats_sample(d, &s);
  vorn_reset_domain_alloc_stats(d);
  vorn_plat_lock_blocking(&orphan_lock);
  vorn_accum_alloc_stats(&orphaned_alloc_stats, &s);
  vorn_plat_unlock(&orphan_lock);
}

void vorn_accum_orphan_alloc_stats(alloc_stats *acc) {
  vorn_plat_lock_blocking(&orphan_lock);
  vorn_accum_alloc_stats(acc, &orphaned_alloc_stats);
  vorn_plat_unlock(&orphan_lock);
}

// Fills buf from scratch: first the orphan totals, then one contribution per sample slot. It works
// without a current domain too, in which case all slots are taken from the samples.
void vorn_compute_gc_stats(gc_stats *buf) {
  memset(buf, 0, sizeof *buf);
  vorn_accum_orphan_heap_stats(&buf->heap_stats);
  vorn_accum_orphan_alloc_stats(&buf->alloc_stats);
  // The two peaks are summed separately, starting from the orphans' share, and replace after the
  // loop whatever vorn_accum_heap_stats leaves in those fields. Peaks of 100 and 60 words give 160
  // even if they were reached at different times, so the sum is an upper bound.
  intnat pool_max = buf->heap_stats.pool_max_words, large_max = buf->heap_stats.large_max_words;
  vorn_domain_state *self = vorn_state;
  for (uintnat i = 0; i < sampled_count; i++) {
    // The caller's slot may be out of date, so its allocation counters are read directly; its heap
    // figures below still come from the sample.
    if (self != nullptr && (uintnat)self->id == i) {
      alloc_stats live;
      vorn_collect_alloc_stats_sample(self, &live);
      vorn_accum_alloc_stats(&buf->alloc_stats, &live);
    } else {
      vorn_accum_alloc_stats(&buf->alloc_stats, &sampled_gc_stats[i].alloc_stats);
    }
    vorn_accum_heap_stats(&buf->heap_stats, &sampled_gc_stats[i].heap_stats);
    pool_max += sampled_gc_stats[i].heap_stats.pool_max_words;
    large_max += sampled_gc_stats[i].heap_stats.large_max_words;
  }
  buf->heap_stats.pool_max_words = pool_max;
  buf->heap_stats.large_max_words = large_max;
}

// The words allocated by every domain so far: their counters, with the calling domain's words
// in its young area and its major allocation of the current slice, which no sample holds yet.
struct allocated_words {
  double minor, promoted, major;
};

static allocated_words words_allocated(const vorn_domain_state *d, const gc_stats &s) {
  return {(double)s.alloc_stats.minor_words + (double)(d->young_end - d->young_ptr),
          (double)s.alloc_stats.promoted_words,
          (double)s.alloc_stats.major_words + (double)d->allocated_words};
}

double vorn_gc_minor_words_unboxed() {
  vorn_domain_state *d = vorn_domain_state_checked();
  gc_stats s;
  vorn_compute_gc_stats(&s);
  return words_allocated(d, s).minor;
}

void vorn_print_exit_gc_stats() {
  if ((vorn_verb_gc & 0x400) == 0) return;
  vorn_domain_state *d = vorn_domain_state_checked();
  gc_stats s;
  vorn_compute_gc_stats(&s);
  auto [minwords, prowords, majwords] = words_allocated(d, s);
  intnat heap_words = s.heap_stats.pool_words + s.heap_stats.large_words;
  if (heap_words == 0) heap_words = Wsize_bsize(vorn_heap_size(d->shared_heap));
  intnat top_heap_words = s.heap_stats.pool_max_words + s.heap_stats.large_max_words;
  if (top_heap_words == 0) top_heap_words = vorn_top_heap_words(d->shared_heap);
  vorn_gc_message(0x400, "allocated_words: %d\n", (int)(minwords + majwords - prowords));
  vorn_gc_message(0x400, "minor_words: %d\n", (int)minwords);
  vorn_gc_message(0x400, "promoted_words: %d\n", (int)prowords);
  vorn_gc_message(0x400, "major_words: %d\n", (int)majwords);
  vorn_gc_message(0x400, "minor_collections: %d\n", (int)vorn_minor_collections_count.load());
  vorn_gc_message(0x400, "major_collections: %d\n", (int)vorn_major_cycles_completed.load());
  vorn_gc_message(0x400, "forced_major_collections: %d\n",
                  (int)s.alloc_stats.forced_major_collections);
  vorn_gc_message(0x400, "heap_words: %d\n", (int)heap_words);
  vorn_gc_message(0x400, "top_heap_words: %d\n", (int)top_heap_words);
}

// Ramp-up phases.

vorn_result vorn_gc_ramp_up(vorn_result (*f)(void *data), void *data, uintnat *suspended) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_gc_message(0x40, "Entering a GC ramp-up phase.\n");
  // Remembered so that a nested phase leaves the bit set for the one around it.
  bool was_ramping = (d->gc_policy & 1) != 0;
  d->gc_policy |= 1;
  intnat saved_diff = d->current_ramp_up_allocated_words_diff;
  uintnat saved_suspended = d->allocated_words_suspended;
  // Starting at minus the current counter makes diff + counter the words suspended within this
  // phase alone.
  d->current_ramp_up_allocated_words_diff = -(intnat)d->allocated_words_suspended;
  // An exception comes back inside r instead of unwinding, so the bookkeeping below runs in that
  // case too.
  vorn_result r = f(data);
  d = vorn_state;
  *suspended = (uintnat)(d->current_ramp_up_allocated_words_diff + (intnat)d->allocated_words_suspended);
  // Takes the inner phase's words out of the outer one's count. Say the outer starts at counter
  // 100 (diff -100) and the inner runs from 130 to 180: the inner reports 50 and diff becomes -100
  // + 130 - 180 = -150. If the outer ends at 200 it reports 50, its own 30 + 20.
  d->current_ramp_up_allocated_words_diff =
      saved_diff + (intnat)saved_suspended - (intnat)d->allocated_words_suspended;
  vorn_gc_message(0x40, "Leaving a GC ramp-up phase; suspended words: %u\n", (unsigned)*suspended);
  if (!was_ramping) d->gc_policy &= ~1;
  return r;
}

void vorn_gc_ramp_down(uintnat resumed_words) {
  vorn_gc_message(0x40, "GC ramp-down; resumed words: %u\n", (unsigned)resumed_words);
  vorn_domain_state_checked()->allocated_words_resumed += resumed_words;
}

// Gets the address of the closure rather than the closure, so that it reads the current value if a
// collection has moved it.
static vorn_result call_with_unit(void *f) { return vorn_callback_res(*(value *)f, Val_unit); }

// (f's result, the suspended words); when f raises, its suspended words count as resumed at once.
VORN_PRIM value vorn_ml_gc_ramp_up(value f) {
  VORN_PARAM1(f);
  VORN_LOCAL1(result);
  uintnat suspended = 0;
  vorn_result r = vorn_gc_ramp_up(call_with_unit, &f, &suspended);
  if (r.is_exception) {
    // The caller gets no pair and so cannot hand these words to vorn_gc_ramp_down itself.
    vorn_state->allocated_words_resumed += suspended;
    vorn_raise(r.data);
  }
  // Rooted, because allocating the pair may move it.
  result = r.data;
  VORN_RETURN(vorn_alloc_2(0, result, Val_long((intnat)suspended)));
}

VORN_PRIM value vorn_ml_gc_ramp_down(value words) {
  vorn_gc_ramp_down((uintnat)Long_val(words));
  return Val_unit;
}

// Collections on demand.

static void raise_if_exception(value res) {
  if (Is_exception_result(res)) vorn_raise(Extract_exception(res));
}

// The pending actions that follow an explicit collection (finalisers the collection found
// due among them).
static value pending_actions_res() { return vorn_process_pending_actions_exn(); }

VORN_PRIM value vorn_gc_minor(value) {
  vorn_domain_state_checked();
  vorn_ev_begin(EV_EXPLICIT_GC_MINOR);
  vorn_minor_collection();
  // The span is closed before the pending actions run, so finalisers are not timed as part of the
  // collection and an exception cannot leave it open.
  vorn_ev_end(EV_EXPLICIT_GC_MINOR);
  raise_if_exception(pending_actions_res());
  return Val_unit;
}

VORN_PRIM value vorn_gc_major(value) {
  vorn_domain_state_checked();
  vorn_gc_log("Major GC cycle requested");
  vorn_ev_begin(EV_EXPLICIT_GC_MAJOR);
  // The minor heaps are emptied before the major cycle is finished.
  vorn_empty_minor_heaps_once();
  vorn_finish_major_cycle(0);
  vorn_reset_major_pacing();
  vorn_ev_end(EV_EXPLICIT_GC_MAJOR);
  raise_if_exception(pending_actions_res());
  return Val_unit;
}

// n cycles, compacting at the end of the last when asked; an exception from the pending
// actions between them is returned at once.
static value full_major_cycles(int n, bool compact_last) {
  // One cycle is not enough for values with a "first" finaliser: the cycle that finds them
  // unreachable keeps them alive for the call, so only a later one can reclaim them. Running the
  // pending actions after each cycle lets the next benefit.
  for (int i = 0; i < n; i++) {
    vorn_finish_major_cycle(compact_last && i == n - 1);
    vorn_reset_major_pacing();
    value res = pending_actions_res();
    if (Is_exception_result(res)) return res;
  }
  return Val_unit;
}

VORN_PRIM value vorn_gc_full_major(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_gc_log("Full Major GC requested");
  vorn_ev_begin(EV_EXPLICIT_GC_FULL_MAJOR);
  value res = full_major_cycles(3, false);
  vorn_ev_end(EV_EXPLICIT_GC_FULL_MAJOR);
  raise_if_exception(res);
  d->stat_forced_major_collections++;
  return Val_unit;
}

VORN_PRIM value vorn_gc_compaction(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_ev_begin(EV_EXPLICIT_GC_COMPACT);
  value res = full_major_cycles(3, true);
  // The result is held until the span is closed and the collection is counted, and only then
  // raised.
  vorn_ev_end(EV_EXPLICIT_GC_COMPACT);
  d->stat_forced_major_collections++;
  raise_if_exception(res);
  return Val_unit;
}

VORN_PRIM value vorn_gc_major_slice(value howmuch) {
  vorn_domain_state_checked();
  vorn_ev_begin(EV_EXPLICIT_GC_MAJOR_SLICE);
  vorn_major_collection_slice(Long_val(howmuch));
  vorn_ev_end(EV_EXPLICIT_GC_MAJOR_SLICE);
  raise_if_exception(pending_actions_res());
  return Val_unit;
}

// The control record.

VORN_PRIM value vorn_gc_get(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  // The fields are filled with immediate integers and nothing is allocated in between, so plain
  // assignments suffice. Fields 1, 4, 6 and 7 are fixed at 0 and vorn_gc_set ignores them.
  value r = vorn_alloc_tuple(11);
  Field(r, 0) = Val_long(d->minor_heap_wsz);
  Field(r, 1) = Val_long(0);
  Field(r, 2) = Val_long(vorn_percent_free);
  Field(r, 3) = Val_long(vorn_verb_gc);
  Field(r, 4) = Val_long(0);
  Field(r, 5) = Val_long(vorn_max_stack_wsize.load());
  Field(r, 6) = Val_long(0);
  Field(r, 7) = Val_long(0);
  Field(r, 8) = Val_long(vorn_custom_major_ratio);
  Field(r, 9) = Val_long(vorn_custom_minor_ratio);
  Field(r, 10) = Val_long(vorn_custom_minor_max_bsz);
  return r;
}

// Stores and reports a ratio only when its normalised value differs: setting 0 where 1 is in force
// changes nothing and prints nothing. The message must contain one %u.
static void set_ratio(uintnat *var, value field, const char *message) {
  uintnat v = norm_ratio((uintnat)Long_val(field));
  if (v != *var) {
    *var = v;
    vorn_gc_message(0x20, message, (unsigned)v);
  }
}

VORN_PRIM value vorn_gc_set(value r) {
  vorn_domain_state *d = vorn_domain_state_checked();
  // The size is normalised first, so the comparisons below are made with the value that would be
  // installed. r is not a registered root: keep all reads of its fields ahead of the minor heap
  // changes.
  uintnat newminwsz = vorn_norm_minor_heap_size(Long_val(Field(r, 0)));
  vorn_change_max_stack_size((uintnat)Long_val(Field(r, 5)));
  set_ratio(&vorn_percent_free, Field(r, 2), "New space overhead: %u%%\n");
  vorn_verb_gc = (uintnat)Long_val(Field(r, 3));
  // Shorter records are accepted and leave the three custom-block settings unchanged.
  if (Wosize_val(r) >= 11) {
    set_ratio(&vorn_custom_major_ratio, Field(r, 8), "New custom major ratio: %u%%\n");
    set_ratio(&vorn_custom_minor_ratio, Field(r, 9), "New custom minor ratio: %u%%\n");
    uintnat limit = (uintnat)Long_val(Field(r, 10));
    if (limit != vorn_custom_minor_max_bsz) {
      vorn_custom_minor_max_bsz = limit;
      vorn_gc_message(0x20, "New custom minor size limit: %u%%\n", (unsigned)limit);
    }
  }
  // The size may match this domain's while still exceeding the common maximum; then only the
  // maximum is raised.
  if (newminwsz == d->minor_heap_wsz) {
    if (newminwsz <= vorn_minor_heap_max_wsz) return Val_unit;
    vorn_gc_log("update minor heap max: %uk words", (unsigned)(newminwsz / 1024));
    vorn_update_minor_heap_max(newminwsz);
  } else {
    vorn_gc_message(0x20, "New minor heap size: %uk words\n", (unsigned)(newminwsz / 1024));
    // The maximum is raised before the size is set, so the new size never exceeds it.
    if (newminwsz > vorn_minor_heap_max_wsz) {
      vorn_gc_log("update minor heap max: %uk words", (unsigned)(newminwsz / 1024));
      vorn_update_minor_heap_max(newminwsz);
    }
  }
  d = vorn_state;
  // Compared afresh after the maximum may have changed; when the size already matches there is
  // nothing left to install.
  if (newminwsz != d->minor_heap_wsz) {
    vorn_gc_log("current minor heap size: %Iuk words", d->minor_heap_wsz / 1024);
    vorn_gc_log("set minor heap size: %uk words", (unsigned)(newminwsz / 1024));
    vorn_set_minor_heap_size(newminwsz);
  }
  return Val_unit;
}

// The statistics records.

static value boxed_double(double x) {
  value v = vorn_alloc_small(Double_wosize, Double_tag);
  Store_double_val(v, x);
  return v;
}

static value stat_record() {
  vorn_domain_state *d = vorn_state;
  gc_stats s;
  vorn_compute_gc_stats(&s);
  auto [minwords, prowords, majwords] = words_allocated(d, s);
  const heap_stats &h = s.heap_stats;
  VORN_PARAM0;
  VORN_LOCAL4(res, minor, promoted, major);
  minor = boxed_double(minwords);
  promoted = boxed_double(prowords);
  major = boxed_double(majwords);
  res = vorn_alloc_tuple(18);
  Store_field(res, 0, minor);
  Store_field(res, 1, promoted);
  Store_field(res, 2, major);
  intnat fields[15] = {
      (intnat)vorn_minor_collections_count.load(),
      (intnat)vorn_major_cycles_completed.load(),
      h.pool_words + h.large_words,
      0,
      h.pool_live_words + h.large_words,
      h.pool_live_blocks + h.large_blocks,
      h.pool_words - h.pool_frag_words - h.pool_live_words,
      0,
      0,
      h.pool_frag_words,
      (intnat)vorn_compactions_count.load(),
      h.pool_max_words + h.large_max_words,
      (intnat)vorn_current_stack_size(),
      (intnat)s.alloc_stats.forced_major_collections,
      (intnat)vorn_live_stacks_memory(),
  };
  for (int i = 0; i < 15; i++) Field(res, 3 + i) = Val_long(fields[i]);
  VORN_RETURN(res);
}

VORN_PRIM value vorn_gc_quick_stat(value) {
  vorn_domain_state_checked();
  // Runs no collection, so the heap figures are as old as the last samples.
  return stat_record();
}

VORN_PRIM value vorn_gc_stat(value v) {
  vorn_ev_begin(EV_EXPLICIT_GC_STAT);
  // Collecting first refreshes the samples, so the live figures describe the heap after a full
  // collection. Finalisers may run here.
  vorn_gc_full_major(v);
  vorn_ev_end(EV_EXPLICIT_GC_STAT);
  return stat_record();
}

VORN_PRIM value vorn_gc_counters(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  gc_stats s;
  vorn_compute_gc_stats(&s);
  auto [minwords, prowords, majwords] = words_allocated(d, s);
  VORN_PARAM0;
  VORN_LOCAL4(res, minor, promoted, major);
  minor = boxed_double(minwords);
  promoted = boxed_double(prowords);
  major = boxed_double(majwords);
  res = vorn_alloc_3(0, minor, promoted, major);
  VORN_RETURN(res);
}

VORN_PRIM value vorn_gc_minor_words(value) { return boxed_double(vorn_gc_minor_words_unboxed()); }

VORN_PRIM value vorn_get_minor_free(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  // Allocation moves young_ptr down towards young_start, so this is the space left. The char casts
  // make it bytes, not words.
  return Val_long((char *)d->young_ptr - (char *)d->young_start);
}
