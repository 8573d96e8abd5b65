// The shared heap: size-classed pools and large blocks, sweeping, colour rotation, orphaned
// memory, compaction, statistics and heap verification.
//
// A pool is 4,096 words: a 4-word header, `wastage` unused words, then slots of one size
// class that end exactly at the pool's end. Free slots form runs of consecutive slots; a run's
// first slot carries Free_run_header(n) and links (field 0) to the next run, in address order,
// from next_obj. A run needs two words for its header and link: a one-slot run of the 1-word
// class cannot hold a link, so it stays unlinked (still a free run) until a sweep merges it
// with a neighbour.
//
// Every pool and large block is on exactly one list: of its owner's heap state, of the global
// orphan lists, or (pools only) of the global free list. Pools on the owner's lists are
// touched only by the owner; the global lists are guarded by pool_freelist.lock.
#include "vorn/shared_heap.h"

#include <cstdlib>
#include <cstring>

#include "vorn/addrmap.h"
#include "vorn/alloc.h"
#include "vorn/custom.h"
#include "vorn/domain.h"
#include "vorn/fiber.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/startup_aux.h"

// The colour codes are rotated at the end of a cycle instead of rewriting block headers, so a
// header's status means something only against the current values here.
vorn_global_heap_state_t vorn_global_heap_state = {0x000, 0x100, 0x200};
std::atomic<uintnat> vorn_compactions_count{0};

// Size classes.

const unsigned short vorn_wsize_sizeclass[NUM_SIZECLASSES] = {
    1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 17, 19, 22,  25,
    28, 32, 33, 37, 42, 47, 53, 59, 65, 73, 81, 89, 99, 108, 118, 128};

// Computes at compile time the unused words of each class and the smallest class that fits each
// block size. The size list is repeated inside because vorn_wsize_sizeclass is const but not
// constexpr and cannot be read in a constant expression; the two lists must stay equal.
static constexpr auto wastage_table() {
  constexpr unsigned short sizes[NUM_SIZECLASSES] = {
      1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 17, 19, 22,  25,
      28, 32, 33, 37, 42, 47, 53, 59, 65, 73, 81, 89, 99, 108, 118, 128};
  struct {
    unsigned char wastage[NUM_SIZECLASSES];
    unsigned char sizeclass[SIZECLASS_MAX + 1];
  } t{};
  // Class 4 has 5-word slots: 4,092 words after the pool header give 818 slots and leave 2 over.
  for (int c = 0; c < NUM_SIZECLASSES; c++) t.wastage[c] = POOL_SLAB_WSIZE % sizes[c];
  // A block has at least its header, so size 0 does not occur; the entry lies outside the range of
  // classes.
  t.sizeclass[0] = 255;
  // The sizes ascend, so c only moves forward. Size 9 ends at class 8 (10 words) and size 11 at
  // class 9 (12 words).
  int c = 0;
  for (mlsize_t wh = 1; wh <= SIZECLASS_MAX; wh++) {
    while (sizes[c] < wh) c++;
    t.sizeclass[wh] = (unsigned char)c;
  }
  return t;
}
static constexpr auto tables = wastage_table();
static_assert(tables.wastage[4] == 2 && tables.wastage[27] == 87 && tables.wastage[31] == 124);
static_assert(tables.sizeclass[128] == 31 && tables.sizeclass[9] == 8 && tables.sizeclass[11] == 9);

const unsigned char vorn_wastage_sizeclass[NUM_SIZECLASSES] = {
#define W(c) tables.wastage[c]
    W(0),  W(1),  W(2),  W(3),  W(4),  W(5),  W(6),  W(7),  W(8),  W(9),  W(10),
    W(11), W(12), W(13), W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21),
    W(22), W(23), W(24), W(25), W(26), W(27), W(28), W(29), W(30), W(31)};
#undef W

static constexpr auto sizeclass_table() {
  struct {
    unsigned char t[SIZECLASS_MAX + 1];
  } r{};
  for (mlsize_t i = 0; i <= SIZECLASS_MAX; i++) r.t[i] = tables.sizeclass[i];
  return r;
}
static constexpr auto sizeclass_copy = sizeclass_table();
// Without an extern declaration, a const object at namespace scope would be local to this file.
extern const unsigned char vorn_sizeclass_wsize[SIZECLASS_MAX + 1];
// Indexed by a block's size in words, header included, and yields its class, the reverse of
// vorn_wsize_sizeclass. Eight groups of 16 and one last entry make up the 129.
const unsigned char vorn_sizeclass_wsize[SIZECLASS_MAX + 1] = {
#define S4(i) sizeclass_copy.t[i], sizeclass_copy.t[i + 1], sizeclass_copy.t[i + 2], sizeclass_copy.t[i + 3]
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
    S16(0), S16(16), S16(32), S16(48), S16(64), S16(80), S16(96), S16(112), sizeclass_copy.t[128]};
#undef S16
#undef S4

static uintnat slot_wsize(sizeclass sz) { return vorn_wsize_sizeclass[sz]; }
// The unused words sit in front of the slots, so a walk that steps by whole slots lands exactly on
// pool_end.
static value *pool_first_slot(pool *p) {
  return (value *)p + POOL_HEADER_WSIZE + vorn_wastage_sizeclass[p->sz];
}
static value *pool_end(pool *p) { return (value *)p + POOL_WSIZE; }
static intnat pool_slot_words(sizeclass sz) { return POOL_SLAB_WSIZE - vorn_wastage_sizeclass[sz]; }
static bool run_can_link(uintnat slots, sizeclass sz) { return slots * slot_wsize(sz) >= 2; }

// The global lists.

static struct {
  vorn_plat_mutex lock;
  pool *free;
  // Covers the orphaned pools and large blocks. Pools on `free` are in no statistics: pool_sweep
  // subtracts them before giving them back and pool_acquire adds them again.
  heap_stats stats;
  pool *global_avail_pools[NUM_SIZECLASSES];
  pool *global_full_pools[NUM_SIZECLASSES];
  large_alloc *global_large;
} pool_freelist;
// A plain bool, so the first call of vorn_init_shared_heap must finish before a second domain can
// make one.
static bool freelist_initialised = false;

static void freelist_lock() { vorn_plat_lock_blocking(&pool_freelist.lock); }
static void freelist_unlock() { vorn_plat_unlock(&pool_freelist.lock); }

// A block made during marking starts as MARKED. Left UNMARKED, it could be missed by the marker
// and would turn into garbage when the colours rotate.
static status allocation_colour() { return vorn_marking_started() ? MARKED : UNMARKED; }

vorn_heap_state *vorn_init_shared_heap() {
  if (!freelist_initialised) {
    vorn_plat_mutex_init(&pool_freelist.lock);
    freelist_initialised = true;
  }
  // Zeroed memory gives empty lists, zero statistics and a sweep position at class 0.
  vorn_heap_state *heap = (vorn_heap_state *)vorn_stat_calloc_noexc(1, sizeof(vorn_heap_state));
  if (heap == nullptr) return nullptr;
  heap->owner = vorn_state;
  return heap;
}

// Frees the state alone. Pools and large blocks must have been orphaned or finalised first, or
// nothing would point to them any more.
void vorn_free_shared_heap(vorn_heap_state *heap) { vorn_stat_free(heap); }

bool vorn_shared_heap_is_empty(vorn_heap_state *heap) {
  for (int c = 0; c < NUM_SIZECLASSES; c++)
    if (heap->avail_pools[c] || heap->full_pools[c] || heap->unswept_avail_pools[c] ||
        heap->unswept_full_pools[c])
      return false;
  return heap->swept_large == nullptr && heap->unswept_large == nullptr;
}

// Statistics.

static void grow_pool_words(heap_stats *s, intnat words) {
  s->pool_words += words;
  if (s->pool_words > s->pool_max_words) s->pool_max_words = s->pool_words;
}

static void grow_large_words(heap_stats *s, intnat words) {
  s->large_words += words;
  if (s->large_words > s->large_max_words) s->large_max_words = s->large_words;
}

void vorn_accum_heap_stats(heap_stats *acc, const heap_stats *h) {
  acc->pool_words += h->pool_words;
  acc->pool_live_words += h->pool_live_words;
  acc->pool_live_blocks += h->pool_live_blocks;
  acc->pool_frag_words += h->pool_frag_words;
  acc->large_words += h->large_words;
  acc->large_blocks += h->large_blocks;
  // The two peaks need not have happened together, so they are not added. The new peak is the
  // largest of both old peaks and the new current total: sizes 30 and 20 with peaks 40 and 60 give
  // 60.
  intnat pool_max = acc->pool_max_words > acc->pool_words ? acc->pool_max_words : acc->pool_words;
  acc->pool_max_words = pool_max > h->pool_max_words ? pool_max : h->pool_max_words;
  intnat large_max =
      acc->large_max_words > acc->large_words ? acc->large_max_words : acc->large_words;
  acc->large_max_words = large_max > h->large_max_words ? large_max : h->large_max_words;
}

// Peaks stay as they are, since taking memory out does not undo a past maximum.
void vorn_remove_heap_stats(heap_stats *acc, const heap_stats *h) {
  acc->pool_words -= h->pool_words;
  acc->pool_live_words -= h->pool_live_words;
  acc->pool_live_blocks -= h->pool_live_blocks;
  acc->pool_frag_words -= h->pool_frag_words;
  acc->large_words -= h->large_words;
  acc->large_blocks -= h->large_blocks;
}

uintnat vorn_heap_size(vorn_heap_state *heap) {
  return Bsize_wsize(heap->stats.large_words + heap->stats.pool_words);
}
uintnat vorn_top_heap_words(vorn_heap_state *heap) {
  return heap->stats.large_max_words + heap->stats.pool_max_words;
}
uintnat vorn_heap_blocks(vorn_heap_state *heap) {
  return heap->stats.large_blocks + heap->stats.pool_live_blocks;
}
void vorn_collect_heap_stats_sample(vorn_heap_state *heap, heap_stats *sample) {
  *sample = heap->stats;
}
void vorn_accum_orphan_heap_stats(heap_stats *acc) {
  freelist_lock();
  vorn_accum_heap_stats(acc, &pool_freelist.stats);
  freelist_unlock();
}

// Pools.

static void pool_push(pool **list, pool *p) {
  p->next = *list;
  *list = p;
}

static void finalise_custom(value v) {
  custom_operations *ops = Custom_ops_val(v);
  // The finaliser is optional in a block's operations table.
  if (ops->finalize != nullptr) ops->finalize(v);
}

// A fresh pool of class sz: one free run of all its slots.
static void pool_initialise(pool *p, vorn_heap_state *heap, sizeclass sz) {
  p->next = nullptr;
  p->owner = heap->owner;
  p->sz = sz;
  value *first = pool_first_slot(p);
  // A single header describes the whole pool, 818 slots for class 4, so the slots behind the first
  // need not be touched.
  first[0] = Free_run_header(pool_slot_words(sz) / slot_wsize(sz));
  // A zero link ends the chain of runs.
  first[1] = 0;
  p->next_obj = first;
}

static pool *pool_from_freelist() {
  freelist_lock();
  pool *p = pool_freelist.free;
  if (p != nullptr) pool_freelist.free = p->next;
  freelist_unlock();
  return p;
}

static pool *pool_acquire(vorn_heap_state *heap, sizeclass sz) {
  pool *p = pool_from_freelist();
  if (p == nullptr) p = (pool *)vorn_mem_map(Bsize_wsize(POOL_WSIZE), 0);
  // Another domain may have given back a pool since the first look, so the free list gets a second
  // try before the allocation fails.
  if (p == nullptr) p = pool_from_freelist();
  if (p == nullptr) return nullptr;
  grow_pool_words(&heap->stats, POOL_WSIZE);
  // The header and the unused words count as fragmentation for as long as the heap holds the pool;
  // giving the pool back subtracts the same sum.
  heap->stats.pool_frag_words += vorn_wastage_sizeclass[sz] + POOL_HEADER_WSIZE;
  pool_initialise(p, heap, sz);
  return p;
}

// The statistics of a pool's slots, counting every slot outside a free run as live.
static heap_stats pool_stats(pool *p) {
  heap_stats s{};
  uintnat wsz = slot_wsize(p->sz);
  s.pool_words = POOL_WSIZE;
  s.pool_frag_words = vorn_wastage_sizeclass[p->sz] + POOL_HEADER_WSIZE;
  // Stepping over a run in one go also skips whatever old words lie in its later slots, which must
  // not be read as headers.
  for (value *q = pool_first_slot(p), *end = pool_end(p); q < end;) {
    header_t hd = *q;
    if (Is_free_run_hd(hd)) {
      q += (Wosize_hd(hd) + 1) * wsz;
      continue;
    }
    s.pool_live_blocks++;
    s.pool_live_words += Whsize_wosize(Wosize_hd(hd));
    // The part of the slot the block does not use: a 9-word block in a 10-word slot adds 1.
    s.pool_frag_words += wsz - Whsize_wosize(Wosize_hd(hd));
    q += wsz;
  }
  return s;
}

// Takes a pool from a global orphan list (the lock held) into the heap.
static void pool_adopt(vorn_heap_state *heap, pool *p) {
  p->owner = heap->owner;
  // The orphan statistics are one total for all orphaned memory, so this pool's share has to be
  // counted from its slots before it can be moved across.
  heap_stats s = pool_stats(p);
  vorn_remove_heap_stats(&pool_freelist.stats, &s);
  vorn_accum_heap_stats(&heap->stats, &s);
}

// Takes the first slot of the pool's first run; a pool left without a run moves from `avail`
// to the head of `full`.
static value *pool_take_slot(pool *p, pool **avail, pool **full) {
  // `p` must be the head of *avail and have a linked run, because the step that retires a used-up
  // pool removes the list's head.
  value *r = p->next_obj;
  uintnat slots = Wosize_hd(*r) + 1;
  value *link = (value *)r[1];
  if (slots > 1) {
    // Taking the front slot keeps the runs in address order: the remainder starts one slot later
    // and inherits the link. A run of 6 slots becomes a run of 5.
    value *rest = r + slot_wsize(p->sz);
    rest[0] = Free_run_header(slots - 1);
    if (run_can_link(slots - 1, p->sz)) {
      rest[1] = (value)link;
      p->next_obj = rest;
      return r;
    }
  }
  // Reached when the run is used up, or when what remains is a single 1-word slot that cannot hold
  // a link. The next linked run, if there is one, takes its place.
  p->next_obj = link;
  if (link == nullptr) {
    *avail = p->next;
    pool_push(full, p);
  }
  return r;
}

// Sweeps the first pool of `list` and files it again (or, with `release`, gives an empty pool
// back to the free list); returns its slot words, or 0 when the list is empty.
static intnat pool_sweep(vorn_heap_state *heap, pool **list, sizeclass sz, bool release) {
  pool *a = *list;
  if (a == nullptr) return 0;
  *list = a->next;
  // The chain of runs is rebuilt from nothing as the pool is walked; close_run sets this to the
  // first run that can hold a link.
  a->next_obj = nullptr;
  uintnat wsz = slot_wsize(sz);
  status garbage = GARBAGE;
  bool empty = true;
  value *run = nullptr, *last_linked = nullptr;
  uintnat run_slots = 0;
  // Writes the finished run's header and links the run behind the previous linked one. This waits
  // until the run ends, because its length is not known before.
  auto close_run = [&]() {
    if (run == nullptr) return;
    run[0] = Free_run_header(run_slots);
    if (!run_can_link(run_slots, sz)) return;
    if (last_linked != nullptr) last_linked[1] = (value)run;
    else a->next_obj = run;
    last_linked = run;
  };
  for (value *p = pool_first_slot(a), *end = pool_end(a); p < end;) {
    header_t hd = *p;
    // A free run's header does not describe a block, so it is ruled out before the colour is
    // looked at.
    if (!Is_free_run_hd(hd) && Has_status_hd(hd, garbage)) {
      // The finaliser reads the block, so it has to run before the header is overwritten.
      if (Tag_hd(hd) == Custom_tag) finalise_custom(Val_hp(p));
      uintnat whsize = Whsize_wosize(Wosize_hd(hd));
      heap->stats.pool_live_blocks--;
      heap->stats.pool_live_words -= whsize;
      heap->stats.pool_frag_words -= wsz - whsize;
      heap->owner->swept_words += whsize;
      // The freed slot becomes a run of one and goes through the merging below like a run that was
      // there before.
      hd = Free_run_header(1);
      *p = hd;
    }
    if (Is_free_run_hd(hd)) {
      uintnat n = Wosize_hd(hd) + 1;
      // Merges neighbours. With 3-word slots, a run of 2 slots at word 0 reaches word 6, so a run
      // starting at word 6 extends it, while one at word 9 starts afresh.
      if (run != nullptr && run + run_slots * wsz == p) {
        run_slots += n;
      } else {
        close_run();
        run = p;
        run_slots = n;
      }
      p += n * wsz;
    } else {
      empty = false;
      p += wsz;
    }
  }
  close_run();
  // The last run's link field may still hold data of a dead block or an old link, so it has to be
  // cleared.
  if (last_linked != nullptr) last_linked[1] = 0;
  // vorn_sweep lets empty pools go; pool_find passes false, as an empty pool is just what it can
  // allocate from. The subtractions mirror pool_acquire.
  if (release && empty) {
    a->owner = nullptr;
    heap->stats.pool_words -= POOL_WSIZE;
    heap->stats.pool_frag_words -= vorn_wastage_sizeclass[sz] + POOL_HEADER_WSIZE;
    freelist_lock();
    pool_push(&pool_freelist.free, a);
    freelist_unlock();
  } else if (a->next_obj != nullptr) {
    // Filed by whether there is a linked run, so a 1-word pool whose free slots are all isolated
    // counts as full.
    pool_push(&heap->avail_pools[sz], a);
  } else {
    pool_push(&heap->full_pools[sz], a);
  }
  // The same amount however little was freed, since the whole pool was walked. It is above zero,
  // which lets vorn_sweep tell a swept pool from an empty list.
  return pool_slot_words(sz);
}

// An available pool of class sz: swept ahead of the sweeper, adopted, or fresh.
static pool *pool_find(vorn_heap_state *heap, sizeclass sz) {
  // Sweeps no further than the first pool that turns out to have room. The words swept are
  // credited to the owner as major-collection work done between slices.
  while (heap->unswept_avail_pools[sz] != nullptr) {
    heap->owner->major_work_done_between_slices +=
        pool_sweep(heap, &heap->unswept_avail_pools[sz], sz, false);
    if (heap->avail_pools[sz] != nullptr) return heap->avail_pools[sz];
  }
  // A look without the lock, which saves taking it when no orphans of this class exist. The answer
  // may be stale, so the lists are read again under the lock.
  if (__atomic_load_n(&pool_freelist.global_avail_pools[sz], __ATOMIC_RELAXED) != nullptr ||
      __atomic_load_n(&pool_freelist.global_full_pools[sz], __ATOMIC_RELAXED) != nullptr) {
    bool sweep_now = false;
    freelist_lock();
    if (pool *p = pool_freelist.global_avail_pools[sz]) {
      pool_freelist.global_avail_pools[sz] = p->next;
      pool_adopt(heap, p);
      pool_push(&heap->avail_pools[sz], p);
    } else if (pool *q = pool_freelist.global_full_pools[sz]) {
      pool_freelist.global_full_pools[sz] = q->next;
      pool_adopt(heap, q);
      // Goes to the head of the list, where pool_sweep will take it from. The sweep itself waits
      // until the lock is released, because it may run finalisers.
      pool_push(&heap->full_pools[sz], q);
      sweep_now = true;
    }
    freelist_unlock();
    if (sweep_now)
      heap->owner->major_work_done_between_slices +=
          pool_sweep(heap, &heap->full_pools[sz], sz, false);
    if (heap->avail_pools[sz] != nullptr) return heap->avail_pools[sz];
  }
  pool *p = pool_acquire(heap, sz);
  if (p != nullptr) pool_push(&heap->avail_pools[sz], p);
  return p;
}

static value *large_allocate(vorn_heap_state *heap, mlsize_t wosize, tag_t tag) {
  mlsize_t whsize = Whsize_wosize(wosize);
  // The large_alloc record sits in front of the block's header. A block of 200 fields takes 201
  // words with its header and 203 in all, the wosize + 3 that sweep_large later subtracts.
  large_alloc *a = (large_alloc *)malloc(Bsize_wsize(whsize + 2));
  if (a == nullptr) return nullptr;
  grow_large_words(&heap->stats, whsize + 2);
  heap->stats.large_blocks++;
  a->owner = heap->owner;
  a->next = heap->swept_large;
  // Filed as swept, so a sweep in progress does not visit the new block.
  heap->swept_large = a;
  value *hp = (value *)(a + 1);
  *hp = Make_header(wosize, tag, allocation_colour());
  return hp;
}

static value *pool_allocate(vorn_heap_state *heap, mlsize_t wosize, tag_t tag) {
  mlsize_t whsize = Whsize_wosize(wosize);
  sizeclass sz = vorn_sizeclass_wsize[whsize];
  pool *p = heap->avail_pools[sz];
  if (p == nullptr) p = pool_find(heap, sz);
  if (p == nullptr) return nullptr;
  value *r = pool_take_slot(p, &heap->avail_pools[sz], &heap->full_pools[sz]);
  heap->stats.pool_live_blocks++;
  heap->stats.pool_live_words += whsize;
  heap->stats.pool_frag_words += slot_wsize(sz) - whsize;
  *r = Make_header(wosize, tag, allocation_colour());
  return r;
}

value *vorn_shared_try_alloc(vorn_heap_state *heap, mlsize_t wosize, tag_t tag, reserved_t) {
  if (wosize > Max_wosize) return nullptr;  // no header holds its size
  value *hp = Whsize_wosize(wosize) > SIZECLASS_MAX ? large_allocate(heap, wosize, tag)
                                                    : pool_allocate(heap, wosize, tag);
  if (hp == nullptr) vorn_note_failed_heap_growth();
  return hp;
}

// Sweeping.

// Checks the swept pools against the statistics and logs the heap's make-up.
static void verify_swept_pools(vorn_heap_state *heap) {
  heap_stats walked{};
  uintnat free_words = 0;
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    for (pool **list : {&heap->avail_pools[c], &heap->full_pools[c]}) {
      for (pool *p = *list; p != nullptr; p = p->next) {
        heap_stats s = pool_stats(p);
        vorn_accum_heap_stats(&walked, &s);
        // What is neither overhead nor part of a block lies in free runs.
        free_words += POOL_WSIZE - s.pool_frag_words - s.pool_live_words;
      }
    }
  }
  // Walks the swept lists alone, so the figures can agree only once nothing is left to sweep;
  // vorn_sweep calls this at that point.
  if (walked.pool_words != heap->stats.pool_words ||
      walked.pool_live_words != heap->stats.pool_live_words ||
      walked.pool_live_blocks != heap->stats.pool_live_blocks ||
      walked.pool_frag_words != heap->stats.pool_frag_words)
    vorn_fatal_error("verify_heap: pool statistics disagree with the pools (%d/%d live words)",
                     (int)walked.pool_live_words, (int)heap->stats.pool_live_words);
  vorn_gc_log("Pooled memory: %u allocated, %u free, %u fragmentation",
              (unsigned)walked.pool_words, (unsigned)free_words,
              (unsigned)walked.pool_frag_words);
  uintnat large_words = 0, large_count = 0;
  for (large_alloc *a = heap->swept_large; a != nullptr; a = a->next) {
    // The 3 are the block's header and the two words of large_alloc; the latter two are reported
    // as fragmentation below.
    large_words += Wosize_hd(*(header_t *)(a + 1)) + 3;
    large_count++;
  }
  vorn_gc_log("Large memory: %u allocated, %u free, %u fragmentation", (unsigned)large_words, 0u,
              (unsigned)(2 * large_count));
}

static intnat sweep_large(vorn_heap_state *heap, large_alloc *a) {
  value *hp = (value *)(a + 1);
  header_t hd = *hp;
  // Kept in a local, because the block may have been freed by the time the return value is
  // computed.
  mlsize_t wosize = Wosize_hd(hd);
  if (Has_status_hd(hd, GARBAGE)) {
    if (Tag_hd(hd) == Custom_tag) finalise_custom(Val_hp(hp));
    heap->stats.large_words -= wosize + 3;
    heap->owner->swept_words += wosize + 3;
    heap->stats.large_blocks--;
    free(a);
  } else {
    a->next = heap->swept_large;
    heap->swept_large = a;
  }
  return wosize + 1;
}

intnat vorn_sweep(vorn_heap_state *heap, intnat work) {
  while (work > 0) {
    // next_to_sweep keeps the place between calls. It moves on once both lists of a class are
    // empty, and after the last class the large blocks follow.
    if (heap->next_to_sweep < NUM_SIZECLASSES) {
      sizeclass sz = (sizeclass)heap->next_to_sweep;
      intnat avail = pool_sweep(heap, &heap->unswept_avail_pools[sz], sz, true);
      // A pool is swept whole even if the budget is smaller, so the result can go below zero: a
      // budget of 1,000 spent on one pool of 5-word slots returns 1,000 - 4,090 = -3,090.
      work -= avail;
      if (work <= 0) return work;
      intnat full = pool_sweep(heap, &heap->unswept_full_pools[sz], sz, true);
      work -= full;
      if (avail == 0 && full == 0) heap->next_to_sweep++;
      continue;
    }
    large_alloc *a = heap->unswept_large;
    if (a == nullptr) break;
    heap->unswept_large = a->next;
    work -= sweep_large(heap, a);
  }
  // Budget left over here means that the pools and the large blocks have run out.
  if (work > 0 && vorn_params->verify_heap) verify_swept_pools(heap);
  return work;
}

// The end of a cycle.

void vorn_cycle_heap_from_stw_single() {
  // The old values are saved first because each name takes over another's. Marked blocks become
  // UNMARKED for the next cycle, and those the marker did not reach become GARBAGE, without
  // touching a header. The old garbage colour is reused for MARKED, so the previous sweep must
  // have removed the last block that carries it.
  status old_marked = MARKED, old_unmarked = UNMARKED, old_garbage = GARBAGE;
  UNMARKED = old_marked;
  MARKED = old_garbage;
  GARBAGE = old_unmarked;
}

void vorn_cycle_heap(vorn_heap_state *heap) {
  vorn_gc_log("Cycling heap [%02d]", heap->owner->id);
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    // The unswept lists are overwritten, so they must be empty by now; a pool still on one would
    // be lost.
    heap->unswept_avail_pools[c] = heap->avail_pools[c];
    heap->avail_pools[c] = nullptr;
    heap->unswept_full_pools[c] = heap->full_pools[c];
    heap->full_pools[c] = nullptr;
  }
  heap->unswept_large = heap->swept_large;
  heap->swept_large = nullptr;
  // Has to follow the assignments above: the orphans are added to the unswept lists, whose heads
  // those assignments replace.
  vorn_adopt_all_orphan_heaps(heap);
}

// Orphans.

// Moves every pool of `from` onto `to`, setting their owner; returns how many.
static int move_pools(pool **from, pool **to, vorn_domain_state *owner) {
  int n = 0;
  while (pool *p = *from) {
    *from = p->next;
    p->owner = owner;
    pool_push(to, p);
    n++;
  }
  return n;
}

static int move_large(large_alloc **from, large_alloc **to, vorn_domain_state *owner) {
  int n = 0;
  while (large_alloc *a = *from) {
    *from = a->next;
    a->owner = owner;
    a->next = *to;
    *to = a;
    n++;
  }
  return n;
}

void vorn_orphan_shared_heap(vorn_heap_state *heap) {
  int pools = 0, large = 0;
  freelist_lock();
  // Moves what is on the swept lists. The unswept lists must be empty, because the heap's entire
  // statistics go with the move and are then set to zero.
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    pools += move_pools(&heap->avail_pools[c], &pool_freelist.global_avail_pools[c], nullptr);
    pools += move_pools(&heap->full_pools[c], &pool_freelist.global_full_pools[c], nullptr);
  }
  large = move_large(&heap->swept_large, &pool_freelist.global_large, nullptr);
  vorn_accum_heap_stats(&pool_freelist.stats, &heap->stats);
  memset(&heap->stats, 0, sizeof heap->stats);
  freelist_unlock();
  vorn_gc_log("Orphan shared heap. Released %d active pools, %d large", pools, large);
}

void vorn_adopt_all_orphan_heaps(vorn_heap_state *heap) {
  int pools = 0, large = 0;
  freelist_lock();
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    pools += move_pools(&pool_freelist.global_avail_pools[c], &heap->unswept_avail_pools[c],
                        heap->owner);
    pools += move_pools(&pool_freelist.global_full_pools[c], &heap->unswept_full_pools[c],
                        heap->owner);
  }
  large = move_large(&pool_freelist.global_large, &heap->unswept_large, heap->owner);
  // The orphan lists were emptied under the same hold of the lock, so their total can be handed
  // over in one piece.
  if (pools > 0 || large > 0) {
    vorn_accum_heap_stats(&heap->stats, &pool_freelist.stats);
    memset(&pool_freelist.stats, 0, sizeof pool_freelist.stats);
    vorn_gc_log("Received %d new pools, %d new large allocs", pools, large);
  }
  freelist_unlock();
  // The pools received may belong to a class the sweeper has already passed, so it starts over.
  heap->next_to_sweep = 0;
}

void vorn_finalise_heap() {
  vorn_heap_state *heap = vorn_state->shared_heap;
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    // Looks at the unswept lists alone; a pool still on a swept list would not be visited.
    for (pool **list : {&heap->unswept_avail_pools[c], &heap->unswept_full_pools[c]}) {
      while (pool *p = *list) {
        *list = p->next;
        uintnat wsz = slot_wsize(p->sz);
        for (value *q = pool_first_slot(p), *end = pool_end(p); q < end;) {
          header_t hd = *q;
          if (Is_free_run_hd(hd)) {
            q += (Wosize_hd(hd) + 1) * wsz;
            continue;
          }
          // The colour is not tested: the heap is going away, so custom blocks that are still live
          // are finalised too.
          if (Tag_hd(hd) == Custom_tag) finalise_custom(Val_hp(q));
          q[0] = 0;
          if (wsz > 1) q[1] = 0;
          q += wsz;
        }
        heap_stats s = pool_stats(p);
        vorn_remove_heap_stats(&heap->stats, &s);
        p->owner = nullptr;
        // Held just for the push, so the finalisers above run without the lock.
        freelist_lock();
        pool_push(&pool_freelist.free, p);
        freelist_unlock();
      }
    }
  }
  while (large_alloc *a = heap->unswept_large) {
    heap->unswept_large = a->next;
    value *hp = (value *)(a + 1);
    if (Tag_hd(*hp) == Custom_tag) finalise_custom(Val_hp(hp));
    heap->stats.large_words -= Wosize_hd(*hp) + 3;
    heap->stats.large_blocks--;
    free(a);
  }
}

void vorn_finalise_freelist() {
  int freed = 0;
  freelist_lock();
  while (large_alloc *a = pool_freelist.global_large) {
    pool_freelist.global_large = a->next;
    free(a);
    freed++;
  }
  freelist_unlock();
  vorn_gc_log("Finalise freelist. Freed %d large", freed);
}

// Compaction.

struct compact_pool_stat {
  // Garbage is counted in neither number, so the two need not add up to the pool's slots. Such a
  // slot cannot take a moved block until it has been swept.
  intnat free_blocks;
  intnat live_blocks;
};

static compact_pool_stat count_pool(pool *p) {
  compact_pool_stat s{0, 0};
  uintnat wsz = slot_wsize(p->sz);
  status unmarked = UNMARKED;
  for (value *q = pool_first_slot(p), *end = pool_end(p); q < end;) {
    header_t hd = *q;
    if (Is_free_run_hd(hd)) {
      uintnat n = Wosize_hd(hd) + 1;
      s.free_blocks += n;
      q += n * wsz;
      continue;
    }
    if (Has_status_hd(hd, unmarked)) s.live_blocks++;
    q += wsz;
  }
  return s;
}

// Moves the live blocks of every pool past the cut into free slots of the pools before it;
// the emptied pools go on `release`.
static void compact_class(vorn_heap_state *heap, sizeclass sz, pool **release) {
  pool **list = &heap->unswept_avail_pools[sz];
  intnat npools = 0;
  for (pool *p = *list; p != nullptr; p = p->next) npools++;
  if (npools == 0) return;
  compact_pool_stat *stats =
      (compact_pool_stat *)vorn_stat_alloc_noexc(sizeof(compact_pool_stat) * npools);
  // Not fatal: the class is left uncompacted and its pools stay usable as they are.
  if (stats == nullptr) {
    vorn_gc_log("Unable to allocate pool_stats for size class %d", sz);
    return;
  }
  intnat total_live = 0, i = 0;
  for (pool *p = *list; p != nullptr; p = p->next, i++) {
    stats[i] = count_pool(p);
    total_live += stats[i].live_blocks;
  }
  // With nothing live there is nothing to move; the sweeper will give the empty pools back.
  if (total_live == 0) {
    vorn_stat_free(stats);
    return;
  }
  // Looks for the shortest run of leading pools whose free slots can take the live blocks of the
  // rest. With free/live counts of 10/2, 3/6 and 5/5, the first pool offers 10 for 11 and the
  // second brings it to 13 for 5, so the third pool is emptied.
  pool *cut = *list;
  intnat free_so_far = 0, remaining = total_live;
  for (i = 0; cut->next != nullptr; cut = cut->next, i++) {
    free_so_far += stats[i].free_blocks;
    remaining -= stats[i].live_blocks;
    if (free_so_far >= remaining) break;
  }
  vorn_stat_free(stats);
  pool *evacuated = cut->next;
  // The list is cut before the first copy, so that a copy cannot land in a pool that is itself
  // being emptied.
  cut->next = nullptr;
  uintnat wsz = slot_wsize(sz);
  status unmarked = UNMARKED, garbage = GARBAGE, marked = MARKED;
  while (pool *p = evacuated) {
    evacuated = p->next;
    for (value *q = pool_first_slot(p), *end = pool_end(p); q < end;) {
      header_t hd = *q;
      if (Is_free_run_hd(hd)) {
        q += (Wosize_hd(hd) + 1) * wsz;
        continue;
      }
      uintnat whsize = Whsize_wosize(Wosize_hd(hd));
      if (Has_status_hd(hd, unmarked)) {
        // The head is read again for each block, because pool_take_slot moves a pool that has
        // filled up to the full list. The choice of the cut guarantees that there is still a pool
        // with room.
        pool *target = heap->unswept_avail_pools[sz];
        value *copy = pool_take_slot(target, &heap->unswept_avail_pools[sz],
                                     &heap->unswept_full_pools[sz]);
        // The copy is made before the two words below overwrite the original, so it keeps its
        // UNMARKED header and its first field. The slot has room for the address because the
        // 1-word class is not compacted.
        memcpy(copy, q, Bsize_wsize(whsize));
        q[1] = Val_hp(copy);
        q[0] = With_status_hd(hd, marked);
        // The old slot is counted out and the copy in, so a move leaves the totals unchanged.
        heap->stats.pool_live_blocks--;
        heap->stats.pool_live_words -= whsize;
        heap->stats.pool_frag_words -= wsz - whsize;
        heap->stats.pool_live_blocks++;
        heap->stats.pool_live_words += whsize;
        heap->stats.pool_frag_words += wsz - whsize;
      } else if (Has_status_hd(hd, garbage)) {
        // The sweeper will not see this pool again, so the finalisation it would have done happens
        // here.
        if (Tag_hd(hd) == Custom_tag) finalise_custom(Val_hp(q));
        heap->stats.pool_live_blocks--;
        heap->stats.pool_live_words -= whsize;
        heap->stats.pool_frag_words -= wsz - whsize;
      }
      q += wsz;
    }
    // The pool is kept mapped for now, since the forwarding addresses in it are still to be read.
    pool_push(release, p);
  }
}

// The reference update of compaction: a pointer to a forwarded pool block (MARKED, under 128
// fields) is replaced by its new address.
static void compact_update_value(void *, value v, value *p) {
  // Immediate values have no block behind them, and young blocks are not moved by compaction.
  if (!Is_block(v) || Is_young(v)) return;
  header_t hd = Hd_val(v);
  uintnat offset = 0;
  // A pointer into the middle of a closure: colour and forwarding address belong to the enclosing
  // block, so the offset is taken off for the lookup and added to the new address.
  if (Tag_hd(hd) == Infix_tag) {
    offset = Infix_offset_hd(hd);
    hd = Hd_val(v - offset);
  }
  // Large blocks do not move, yet one may be MARKED without holding a forwarding address, hence
  // the size test: 127 fields is the most a pooled block has.
  if (Has_status_hd(hd, NOT_MARKABLE) || Wosize_hd(hd) >= SIZECLASS_MAX) return;
  if (Has_status_hd(hd, MARKED)) *p = Field(v - offset, 0) + offset;
}

static void compact_update_block(value *hp) {
  header_t hd = *hp;
  value v = Val_hp(hp);
  tag_t tag = Tag_hd(hd);
  if (tag >= No_scan_tag) return;
  if (tag == Cont_tag) {
    value stk = Field(v, 0);
    // A continuation refers to a stack, whose slots have to be updated like fields; Val_unit
    // stands for no stack.
    if (stk != Val_unit) vorn_scan_stack(compact_update_value, 0, nullptr, Ptr_val<stack_info>(stk), nullptr);
    return;
  }
  // The words of a closure before its environment are code pointers and closure data, not values
  // to follow.
  mlsize_t start = tag == Closure_tag ? Start_env_closinfo(Closinfo_val(v)) : 0;
  for (mlsize_t i = start; i < Wosize_hd(hd); i++)
    compact_update_value(nullptr, Field(v, i), &Field(v, i));
}

static void compact_update_heap(vorn_heap_state *heap) {
  status unmarked = UNMARKED;
  // Blocks of the 1-word class have no fields, so there is nothing to update in them.
  for (int c = 1; c < NUM_SIZECLASSES; c++) {
    uintnat wsz = vorn_wsize_sizeclass[c];
    // The full pools matter as well: their blocks hold references, and targets filled during
    // compaction have moved there.
    for (pool **list : {&heap->unswept_avail_pools[c], &heap->unswept_full_pools[c]}) {
      for (pool *p = *list; p != nullptr; p = p->next) {
        for (value *q = pool_first_slot(p), *end = pool_end(p); q < end;) {
          header_t hd = *q;
          if (Is_free_run_hd(hd)) {
            q += (Wosize_hd(hd) + 1) * wsz;
            continue;
          }
          // Garbage is skipped, as its fields may refer to blocks that are gone. Forwarded
          // originals are no longer in these lists.
          if (Has_status_hd(hd, unmarked)) compact_update_block(q);
          q += wsz;
        }
      }
    }
  }
  // Large blocks stay in place, but their fields may refer to pooled blocks that moved.
  for (large_alloc *a = heap->unswept_large; a != nullptr; a = a->next) {
    value *hp = (value *)(a + 1);
    if (Has_status_hd(*hp, unmarked)) compact_update_block(hp);
  }
}

// The ephemerons of the domain's lists (which end with 0): the links and every field.
static void compact_update_ephemerons(vorn_domain_state *domain) {
  vorn_ephe_info *info = domain->ephe_info;
  for (value *link : {&info->todo, &info->live})
    for (value *p = link; *p != 0; p = &Field(*p, Ephe_link_offset)) {
      // The link is updated before the fields. From here on *p is the copy; the original's first
      // field has been overwritten by the forwarding address. Updating a field twice does no harm,
      // since the copy it then names is not MARKED.
      compact_update_value(nullptr, *p, p);
      for (mlsize_t i = Ephe_data_offset; i < Wosize_val(*p); i++)
        compact_update_value(nullptr, Field(*p, i), &Field(*p, i));
    }
}

// Works on the unswept lists, so it has to run after vorn_cycle_heap has filled them and before
// sweeping or marking begins. All participating domains must call it, because each barrier waits
// for n arrivals.
void vorn_compact_heap(vorn_domain_state *domain, int n, vorn_domain_state **participating) {
  vorn_heap_state *heap = domain->shared_heap;
  vorn_gc_log("Compacting heap start");
  if (n > 1) vorn_enter_global_barrier(n);
  pool *release = nullptr;
  for (int c = 1; c < NUM_SIZECLASSES; c++) compact_class(heap, (sizeclass)c, &release);
  // Blocks of one domain may refer to pools of another, so no reference is followed until each
  // domain has written its forwarding addresses.
  if (n > 1) vorn_enter_global_barrier(n);
  vorn_do_roots(compact_update_value, 0, nullptr, domain, 1);
  vorn_memprof_scan_roots(compact_update_value, 0, nullptr, domain, 1);
  // The global roots are shared, so one domain updates them for all.
  if (participating[0] == domain) vorn_scan_global_roots(compact_update_value, nullptr);
  compact_update_heap(heap);
  compact_update_ephemerons(domain);
  // Other domains may still be reading forwarding addresses in these pools; they can be unmapped
  // once everyone is past this point.
  if (n > 1) vorn_enter_global_barrier(n);
  while (pool *p = release) {
    release = p->next;
    heap->stats.pool_words -= POOL_WSIZE;
    // The blocks' own words were settled in compact_class, which leaves the header and the unused
    // words to subtract.
    heap->stats.pool_frag_words -= vorn_wastage_sizeclass[p->sz] + POOL_HEADER_WSIZE;
    vorn_mem_unmap(p, Bsize_wsize(POOL_WSIZE));
  }
  if (n > 1) vorn_enter_global_barrier(n);
  // The free list belongs to no domain, so a single one returns its pools to the system and counts
  // the compaction.
  if (participating[0] == domain) {
    freelist_lock();
    while (pool *p = pool_freelist.free) {
      pool_freelist.free = p->next;
      vorn_mem_unmap(p, Bsize_wsize(POOL_WSIZE));
    }
    freelist_unlock();
    vorn_compactions_count.fetch_add(1);
  }
  vorn_gc_log("Compacting heap complete");
}

// Heap verification.

struct verify_state {
  // Blocks waiting to be visited. An explicit stack keeps long chains of blocks from using up the
  // C++ stack through recursion.
  value *stack;
  asize_t len;
  asize_t size;
  // The blocks already visited, which ends the walk on cyclic data and counts a shared block once.
  addrmap seen;
  uintnat objects;
};

static void verify_push(void *data, value v, value *) {
  verify_state *st = (verify_state *)data;
  if (!Is_block(v)) return;
  // The minor heaps must be empty when verification runs, so a young value here is an error.
  if (Is_young(v)) vorn_fatal_error("verify_heap: young value %p reachable at a cycle end", (void *)v);
  if (st->len == st->size) {
    // Grows from 0 to 100 entries, then to 300, then to 700.
    st->size = 2 * st->len + 100;
    st->stack = (value *)vorn_stat_resize_noexc(st->stack, st->size * sizeof(value));
    if (st->stack == nullptr) vorn_fatal_error("verify_heap: out of memory");
  }
  st->stack[st->len++] = v;
}

static void verify_object(verify_state *st, value v) {
  // The colour and the fields are those of the enclosing closure, so the visit starts from there.
  if (Tag_val(v) == Infix_tag) v -= Infix_offset_val(v);
  header_t hd = Hd_val(v);
  // Blocks outside the colour scheme are neither checked nor followed.
  if (Has_status_hd(hd, NOT_MARKABLE)) return;
  if (vorn_addrmap_contains(&st->seen, v)) return;
  vorn_addrmap_insert(&st->seen, v, 1);
  // The colours have already rotated, so what the last cycle marked is UNMARKED now. A reachable
  // block with the garbage colour would be one the marker missed.
  if (!Has_status_hd(hd, UNMARKED))
    vorn_fatal_error("verify_heap: reachable block %p of tag %u has colour %u at a cycle end",
                     (void *)v, Tag_hd(hd), (unsigned)(Status_hd(hd) >> 8));
  st->objects++;
  tag_t tag = Tag_hd(hd);
  if (tag == Cont_tag) {
    value stk = Field(v, 0);
    if (stk != Val_unit) vorn_scan_stack(verify_push, 0, st, Ptr_val<stack_info>(stk), nullptr);
    return;
  }
  if (tag >= No_scan_tag) return;
  // Skips a closure's code pointers, as in compact_update_block.
  mlsize_t start = tag == Closure_tag ? Start_env_closinfo(Closinfo_val(v)) : 0;
  for (mlsize_t i = start; i < Wosize_hd(hd); i++) verify_push(st, Field(v, i), &Field(v, i));
}

uintnat vorn_verify_heap_from_stw(vorn_domain_state *domain) {
  verify_state st{};
  vorn_addrmap_init(&st.seen);
  // The root scanners only push; the loop below pops and visits until nothing is left. Blocks
  // reachable from this domain's roots or the global roots are covered, and the result is how many
  // were checked.
  vorn_do_roots(verify_push, 0, &st, domain, 1);
  vorn_scan_global_roots(verify_push, &st);
  while (st.len > 0) verify_object(&st, st.stack[--st.len]);
  vorn_addrmap_clear(&st.seen);
  vorn_stat_free(st.stack);
  return st.objects;
}
