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

// ---- Collector control and statistics ----

#include "domain_state.h"
#include "shared_heap.h"

struct alloc_stats {
  uint64_t minor_words;
  uint64_t promoted_words;
  uint64_t major_words;
  uint64_t forced_major_collections;
};

struct gc_stats {
  struct alloc_stats alloc_stats;
  struct heap_stats heap_stats;
};

// Startup: the collector's parameters from the runtime parameters, then domain 0.
void vorn_init_gc();

void vorn_init_gc_stats(uintnat max_domains);
void vorn_free_gc_stats();
void vorn_collect_gc_stats_sample_stw(vorn_domain_state *domain);
void vorn_compute_gc_stats(gc_stats *buf);
void vorn_orphan_alloc_stats(vorn_domain_state *domain);
void vorn_accum_orphan_alloc_stats(alloc_stats *acc);
void vorn_accum_alloc_stats(alloc_stats *acc, const alloc_stats *s);
void vorn_collect_alloc_stats_sample(vorn_domain_state *domain, alloc_stats *sample);
void vorn_reset_domain_alloc_stats(vorn_domain_state *domain);

// Runs f(data) in a ramp-up phase; *suspended receives the words allocated meanwhile.
vorn_result vorn_gc_ramp_up(vorn_result (*f)(void *data), void *data, uintnat *suspended);
void vorn_gc_ramp_down(uintnat resumed_words);

double vorn_gc_minor_words_unboxed();
// The statistics report of an exit with verbosity 0x400.
void vorn_print_exit_gc_stats();

VORN_PRIM value vorn_gc_get(value unit);
VORN_PRIM value vorn_gc_set(value control);
VORN_PRIM value vorn_gc_minor(value unit);
VORN_PRIM value vorn_gc_major(value unit);
VORN_PRIM value vorn_gc_full_major(value unit);
VORN_PRIM value vorn_gc_compaction(value unit);
VORN_PRIM value vorn_gc_major_slice(value howmuch);
VORN_PRIM value vorn_gc_stat(value unit);
VORN_PRIM value vorn_gc_quick_stat(value unit);
VORN_PRIM value vorn_gc_counters(value unit);
VORN_PRIM value vorn_gc_minor_words(value unit);
VORN_PRIM value vorn_get_minor_free(value unit);
VORN_PRIM value vorn_ml_gc_ramp_down(value words);
