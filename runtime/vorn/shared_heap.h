// The shared (major) heap: size-classed 16 KiB pools and individually allocated large blocks,
// owned per domain, with global lists of empty and orphaned memory.
//
// Colours (header bits 8-9): the meanings of three values rotate at every cycle end and are
// held in vorn_global_heap_state; NOT_MARKABLE (atoms, static blocks, free slots) is fixed.
//   MARKED    reached by the marker in this cycle, or allocated after marking began
//   UNMARKED  survived the previous cycle and not reached yet
//   GARBAGE   found unreachable at the end of the previous cycle; waiting for the sweeper
// The sweeper reacts only to GARBAGE, which the marker never produces or changes.
#pragma once

#include <atomic>

#include "domain_state.h"

struct vorn_global_heap_state_t {
  status MARKED;
  status UNMARKED;
  status GARBAGE;
};
extern vorn_global_heap_state_t vorn_global_heap_state;

#define MARKED (vorn_global_heap_state.MARKED)
#define UNMARKED (vorn_global_heap_state.UNMARKED)
#define GARBAGE (vorn_global_heap_state.GARBAGE)

// Pool geometry.
constexpr uintnat POOL_WSIZE = 4096;
constexpr uintnat POOL_HEADER_WSIZE = 4;
constexpr uintnat POOL_SLAB_WSIZE = POOL_WSIZE - POOL_HEADER_WSIZE;
constexpr int NUM_SIZECLASSES = 32;
constexpr mlsize_t SIZECLASS_MAX = 128;  // the largest whsize kept in pools

typedef unsigned char sizeclass;

// Slot size (header included) of each class, the unused words after the pool header, and the
// class of each whsize 1..128 (entry 0 is never consulted).
extern const unsigned short vorn_wsize_sizeclass[NUM_SIZECLASSES];
extern const unsigned char vorn_wastage_sizeclass[NUM_SIZECLASSES];
extern const unsigned char vorn_sizeclass_wsize[SIZECLASS_MAX + 1];

// A free run of n slots: its first slot carries this header and links (field 0) to the next
// run of the pool.
constexpr header_t Free_run_header(uintnat slots) {
  return Make_header(slots - 1, Abstract_tag, NOT_MARKABLE);
}
constexpr bool Is_free_run_hd(header_t hd) {
  return Tag_hd(hd) == Abstract_tag && Has_status_hd(hd, NOT_MARKABLE);
}

struct pool {
  pool *next;
  value *next_obj;  // first free run (its header address); null when the pool is full
  vorn_domain_state *owner;
  sizeclass sz;
};
static_assert(sizeof(pool) == POOL_HEADER_WSIZE * sizeof(value));

struct large_alloc {
  vorn_domain_state *owner;
  large_alloc *next;
};
static_assert(sizeof(large_alloc) == 2 * sizeof(value));

struct heap_stats {
  intnat pool_words;
  intnat pool_max_words;
  intnat pool_live_words;
  intnat pool_live_blocks;
  intnat pool_frag_words;
  intnat large_words;
  intnat large_max_words;
  intnat large_blocks;
};

struct vorn_heap_state {
  pool *avail_pools[NUM_SIZECLASSES];
  pool *full_pools[NUM_SIZECLASSES];
  pool *unswept_avail_pools[NUM_SIZECLASSES];
  pool *unswept_full_pools[NUM_SIZECLASSES];
  large_alloc *swept_large;
  large_alloc *unswept_large;
  int next_to_sweep;
  vorn_domain_state *owner;
  heap_stats stats;
};

extern std::atomic<uintnat> vorn_compactions_count;

vorn_heap_state *vorn_init_shared_heap();
void vorn_free_shared_heap(vorn_heap_state *heap);

// The header address of a new block (colour: MARKED while marking is in progress, else
// UNMARKED), or null when no memory can be had. The fields are not initialised.
value *vorn_shared_try_alloc(vorn_heap_state *heap, mlsize_t wosize, tag_t tag,
                             reserved_t reserved);

// Sweeps up to `work` words; returns what is left of the budget (positive once all is swept).
intnat vorn_sweep(vorn_heap_state *heap, intnat work);

void vorn_cycle_heap_from_stw_single();
void vorn_cycle_heap(vorn_heap_state *heap);
void vorn_compact_heap(vorn_domain_state *domain, int participating_count,
                       vorn_domain_state **participating);

void vorn_orphan_shared_heap(vorn_heap_state *heap);
void vorn_adopt_all_orphan_heaps(vorn_heap_state *heap);
void vorn_finalise_heap();
void vorn_finalise_freelist();

// Whether the heap state holds no pool and no large block.
bool vorn_shared_heap_is_empty(vorn_heap_state *heap);

uintnat vorn_heap_size(vorn_heap_state *heap);
uintnat vorn_top_heap_words(vorn_heap_state *heap);
uintnat vorn_heap_blocks(vorn_heap_state *heap);
void vorn_collect_heap_stats_sample(vorn_heap_state *heap, heap_stats *sample);
void vorn_accum_orphan_heap_stats(heap_stats *acc);
void vorn_accum_heap_stats(heap_stats *acc, const heap_stats *h);
void vorn_remove_heap_stats(heap_stats *acc, const heap_stats *h);

// Heap verification (parameter V): a traversal of everything reachable from the domain's
// roots and the global roots; returns the number of blocks visited.
uintnat vorn_verify_heap_from_stw(vorn_domain_state *domain);
