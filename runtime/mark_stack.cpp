// The marking engine: darkening, the per-domain mark stack with its growth, compression into
// a chunk bitmap and shrinking, and the budgeted mark loop with its prefetch ring.
//
// Marking turns UNMARKED blocks MARKED and never touches GARBAGE or NOT_MARKABLE ones; young
// values are treated like integers. Work is counted in words: one per field examined and one
// per header marked; blocks that are not scanned cost their size. The mark stack may grow while
// its size, not counting entries of more than 32 words, stays under 1/32 of the domain's heap;
// beyond that small ranges are folded into an address map from 32-word chunks to bitmasks of
// the fields still to scan.
#include <cstring>

#include "vorn/addrmap.h"
#include "vorn/alloc.h"
#include "vorn/fiber.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/shared_heap.h"

// Traces reachable blocks from darkened values. vorn_darken marks a block and queues its fields on
// the domain's mark stack; vorn_mark pops ranges, sends the shared pointers in them through a ring
// so that headers are prefetched before being read, marks those blocks and queues their fields in
// turn. When the stack cannot grow, its small ranges move to a bitmap, drained one chunk at a time
// whenever stack and ring are empty. A domain is done once all three are empty, and a later
// darkening of an unmarked block reopens its marking.
struct mark_entry {
  value *start;
  value *end;
};
static_assert(sizeof(mark_entry) == 8);

struct mark_stack {
  mark_entry *stack;
  uintnat count;
  uintnat size;
  addrmap compressed_stack;
  addrmap_iterator compressed_stack_iter;
};

constexpr uintnat MARK_STACK_INIT_SIZE = 4096;
constexpr uintnat LARGE_ENTRY_WORDS = 32;

mark_stack *vorn_alloc_mark_stack() {
  mark_stack *stk = (mark_stack *)vorn_stat_alloc_noexc(sizeof(mark_stack));
  if (stk == nullptr) return nullptr;
  stk->stack = (mark_entry *)vorn_stat_alloc_noexc(MARK_STACK_INIT_SIZE * sizeof(mark_entry));
  if (stk->stack == nullptr) {
    vorn_stat_free(stk);
    return nullptr;
  }
  stk->count = 0;
  stk->size = MARK_STACK_INIT_SIZE;
  vorn_addrmap_init(&stk->compressed_stack);
  stk->compressed_stack_iter = 0;
  return stk;
}

void vorn_free_mark_stack(mark_stack *stk) {
  vorn_addrmap_clear(&stk->compressed_stack);
  vorn_stat_free(stk->stack);
  vorn_stat_free(stk);
}

// Counts the stack alone: ranges folded into the compressed map are not included, so 0 does not
// mean that marking is finished.
uintnat vorn_mark_stack_entries(mark_stack *stk) { return stk->count; }

static bool is_large_entry(const mark_entry &e) { return (uintnat)(e.end - e.start) > LARGE_ENTRY_WORDS; }

// On failure the old array and size stay in force. A caller that shrinks must first check that
// count fits.
static bool resize_stack(mark_stack *stk, asize_t bytes) {
  mark_entry *grown = (mark_entry *)vorn_stat_resize_noexc(stk->stack, bytes);
  if (grown == nullptr) return false;
  stk->stack = grown;
  stk->size = bytes / sizeof(mark_entry);
  return true;
}

// Folds every small entry into the compressed map, keeping the unprocessed part of the old map.
static void compress_mark_stack(mark_stack *stk) {
  addrmap fresh;
  vorn_addrmap_init(&fresh);
  int preserved = 0;
  addrmap *old = &stk->compressed_stack;
  for (addrmap_iterator i = stk->compressed_stack_iter; vorn_addrmap_iter_ok(old, i);
       i = vorn_addrmap_next(old, i), preserved++)
    vorn_addrmap_insert(&fresh, vorn_addrmap_iter_key(old, i), *vorn_addrmap_iter_val_pos(old, i));
  vorn_gc_log("Preserved %d compressed entries", preserved);
  vorn_addrmap_clear(old);
  uintnat words = 0, kept = 0;
  for (uintnat k = 0; k < stk->count; k++) {
    mark_entry e = stk->stack[k];
    words += e.end - e.start;
    if (is_large_entry(e)) {
      stk->stack[kept++] = e;
      continue;
    }
    for (value *p = e.start; p < e.end; p++) {
      // Splits a field address into chunk and bit: 0x20c4 / 4 is word 0x831, which gives key 0x820
      // and bit 17. mark_compressed_entry reverses this with (0x820 + 17) * 4.
      uintnat a = (uintnat)p / sizeof(value);
      value *mask = vorn_addrmap_insert_pos(&fresh, (value)(a & ~(uintnat)31));
      *mask = (value)((uintnat)*mask | (1u << (a & 31)));
    }
  }
  stk->count = kept;
  // The struct copy hands the map's storage to the stack, so fresh must not be cleared. The
  // iterator is restarted because the old one belonged to the map just cleared.
  stk->compressed_stack = fresh;
  stk->compressed_stack_iter = vorn_addrmap_iterator(&fresh);
  int entries = 0;
  for (addrmap_iterator i = stk->compressed_stack_iter; vorn_addrmap_iter_ok(&fresh, i);
       i = vorn_addrmap_next(&fresh, i))
    entries++;
  vorn_gc_log("Compressed %u mark stack words into %u mark stack entries and %d compressed entries",
              (unsigned)words, (unsigned)kept, entries);
}

// Makes room for at least one more entry or ends in a fatal error. With a 4 MiB heap the limit is
// 128 KiB: a 32 KiB stack doubles to 64. A 128 KiB stack with 64 KiB of large entries is judged by
// the other 64 and grows to 64 + 2 * 64 = 192 KiB.
static void realloc_mark_stack(mark_stack *stk) {
  asize_t b = stk->size * sizeof(mark_entry);
  asize_t h = vorn_heap_size(vorn_state->shared_heap);
  asize_t large = 0;
  for (uintnat k = 0; k < stk->count; k++)
    if (is_large_entry(stk->stack[k])) large += sizeof(mark_entry);
  asize_t target = 0;
  if (b < h / 32) target = 2 * b;
  else if (b - large < h / 32) target = large + 2 * (b - large);
  if (target != 0) {
    vorn_gc_log("Growing mark stack to %uk bytes(large block %uk bytes)\n", (unsigned)(target / 1024),
                (unsigned)(large / 1024));
    if (resize_stack(stk, target)) return;
    vorn_gc_log("No room for growing mark stack. Compressing..\n");
  } else {
    vorn_gc_log("Mark stack size is %u bytes (> major heap size of this domain %u bytes / 32). "
                "Compressing...\n",
                (unsigned)b, (unsigned)h);
  }
  compress_mark_stack(stk);
  // Only entries of more than 32 words were left: the stack must grow all the same.
  if (stk->count == stk->size && !resize_stack(stk, 2 * b))
    vorn_fatal_error("mark stack: out of memory");
}

static void mark_stack_push_range(mark_stack *stk, value *start, value *end) {
  if (stk->count == stk->size) realloc_mark_stack(stk);
  stk->stack[stk->count++] = {start, end};
}

static bool is_shared_pointer(value v) { return Is_block(v) && !Is_young(v); }

// Queues the fields of a block that was just marked; returns the work already accounted for.
static intnat mark_stack_push_block(mark_stack *stk, value block) {
  header_t hd = Hd_val(block);
  mlsize_t size = Wosize_hd(hd);
  mlsize_t start = Tag_hd(hd) == Closure_tag ? Start_env_closinfo(Closinfo_val(block)) : 0;
  // Up to eight leading fields are examined at once, so a small block without shared pointers
  // never reaches the stack. A block of 5 integers returns 6; one of 10 fields whose field 3 is
  // the first shared pointer queues fields 3 to 9 and returns 3.
  mlsize_t bound = size < 8 ? size : 8;
  mlsize_t i = start;
  while (i < bound && !is_shared_pointer(Field(block, i))) i++;
  if (i == size) return size - start + 1;
  mark_stack_push_range(stk, &Field(block, i), &Field(block, size));
  return i - start;
}

static header_t load_header(value v) { return __atomic_load_n(Hp_val(v), __ATOMIC_ACQUIRE); }

// Lets one domain scan the continuation's stack while the others wait. The winner of the exchange
// parks the header at NOT_MARKABLE, scans, then publishes MARKED; a caller returns only after
// seeing or storing MARKED, so the scan is complete by then.
void vorn_darken_cont(value cont) {
  static const vorn_plat_srcloc loc = {__FILE__, __LINE__, __func__};
  unsigned spins = 0, sleep = 0;
  for (;;) {
    header_t hd = load_header(cont);
    if (Has_status_hd(hd, MARKED)) return;
    if (Has_status_hd(hd, UNMARKED) &&
        __atomic_compare_exchange_n(Hp_val(cont), &hd, With_status_hd(hd, NOT_MARKABLE), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      value stk = Field(cont, 0);
      if (stk != Val_unit) vorn_scan_stack(vorn_darken, 0, vorn_state, Ptr_val<stack_info>(stk), nullptr);
      __atomic_store_n(Hp_val(cont), With_status_hd(hd, MARKED), __ATOMIC_RELEASE);
      return;
    }
    if (spins < 1000) {
      spins++;
      vorn_plat_cpu_relax();
    } else {
      sleep = vorn_plat_spin_back_off(sleep, &loc);
    }
  }
}

void vorn_darken(void *state, value v, value *) {
  if (!is_shared_pointer(v)) return;
  header_t hd = load_header(v);
  // An infix pointer lands inside a closure; the offset in its header leads back to the enclosing
  // block, whose header carries the status.
  if (Tag_hd(hd) == Infix_tag) {
    v -= Infix_offset_hd(hd);
    hd = load_header(v);
  }
  if (!Has_status_hd(hd, UNMARKED)) return;
  vorn_domain_state *d = state != nullptr ? (vorn_domain_state *)state : vorn_state;
  // vorn_mark does nothing while marking_done is set, so the flag is cleared and the resumption
  // reported before new work is queued.
  if (d->marking_done) {
    d->marking_done = 0;
    vorn_marking_domain_resumed();
  }
  if (Tag_hd(hd) == Cont_tag) {
    vorn_darken_cont(v);
    return;
  }
  __atomic_store_n(Hp_val(v), With_status_hd(hd, MARKED), __ATOMIC_RELAXED);
  if (Tag_hd(hd) < No_scan_tag) mark_stack_push_block(d->mark_stack, v);
}

// The prefetch ring of one call of the mark loop.
struct prefetch_ring {
  static constexpr uintnat size = 256;
  value slots[size];
  // Both counters run freely and are reduced modulo 256 only on access; 256 divides 2^32, so
  // filled stays right when they wrap around.
  uintnat read = 0;
  uintnat write = 0;
  // Values are taken out only above this level, which gives their prefetches time to complete; 0
  // drains the ring.
  uintnat low_water = 64;
  uintnat filled() const { return write - read; }
};

// Marks the block of a value taken from the ring or the compressed map; returns its cost and
// queues its fields (a closure's from its environment) through `scan`.
template <typename Scan> static intnat mark_one(value v, uintnat *blocks_marked, Scan scan) {
  header_t hd = load_header(v);
  if (Tag_hd(hd) == Infix_tag) {
    v -= Infix_offset_hd(hd);
    hd = load_header(v);
  }
  if (!Has_status_hd(hd, UNMARKED)) return 0;
  (*blocks_marked)++;
  tag_t tag = Tag_hd(hd);
  if (tag == Cont_tag) {
    vorn_darken_cont(v);
    return Wosize_hd(hd);
  }
  if (tag == Lazy_tag || tag == Forcing_tag) {
    // The header can change under a lazy value while it is being marked. A plain store of the
    // header read earlier could bring back an old tag, so the status is set by exchange and the
    // tag is read again afterwards.
    while (!__atomic_compare_exchange_n(Hp_val(v), &hd, With_status_hd(hd, MARKED), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      if (!Has_status_hd(hd, UNMARKED)) return 1;
    tag = Tag_hd(hd);
  } else {
    __atomic_store_n(Hp_val(v), With_status_hd(hd, MARKED), __ATOMIC_RELAXED);
  }
  if (tag >= No_scan_tag) return 1 + Wosize_hd(hd);
  return 1 + scan(v, hd);
}

// Charges the budget one per field and stops at the end of the range, when the budget runs out or
// when the ring is full. The field that met a full ring is not consumed: it opens the range pushed
// back.
static void scan_range(mark_stack *stk, prefetch_ring &ring, value *p, value *end, intnat *budget) {
  intnat n = *budget > 0 ? *budget : 0;
  for (; p < end && n > 0; p++, n--) {
    value c = *p;
    if (is_shared_pointer(c)) {
      if (ring.filled() == prefetch_ring::size) break;
      ring.slots[ring.write++ % prefetch_ring::size] = c;
      __builtin_prefetch(Hp_val(c), 1, 3);
      __builtin_prefetch(&Field(c, 3), 1, 3);
    }
    (*budget)--;
  }
  if (p < end) {
    mark_stack_push_range(stk, p, end);
    __builtin_prefetch(p + 1, 0, 3);
    if (ring.filled() > 64) ring.low_water = 64;
  }
}

static intnat do_some_marking(mark_stack *stk, intnat budget) {
  prefetch_ring ring;
  uintnat blocks_marked = 0;
  // scan_range charges the budget for the fields itself, so only the closure words skipped before
  // the environment are returned.
  auto scan_block = [&](value v, header_t hd) -> intnat {
    mlsize_t start = Tag_hd(hd) == Closure_tag ? Start_env_closinfo(Closinfo_val(v)) : 0;
    scan_range(stk, ring, &Field(v, start), &Field(v, Wosize_hd(hd)), &budget);
    return start;
  };
  for (;;) {
    if (ring.filled() > ring.low_water) {
      value v = ring.slots[ring.read++ % prefetch_ring::size];
      budget -= mark_one(v, &blocks_marked, scan_block);
      continue;
    }
    // No range can be popped, but the ring must still be emptied, as the values in it are queued
    // nowhere else. The loop ends only when low_water is already 0, which at this point means that
    // the ring is empty.
    if (budget <= 0 || stk->count == 0) {
      if (ring.low_water != 0) {
        ring.low_water = 0;
        continue;
      }
      break;
    }
    mark_entry e = stk->stack[--stk->count];
    scan_range(stk, ring, e.start, e.end, &budget);
  }
  vorn_state->stat_blocks_marked += blocks_marked;
  return budget;
}

// One entry of the compressed map: every field whose bit is set.
static intnat mark_compressed_entry(mark_stack *stk, value chunk, uintnat mask) {
  intnat work = 0;
  uintnat blocks_marked = 0;
  auto push_block = [&](value v, header_t) -> intnat { return mark_stack_push_block(stk, v) - 1; };
  for (int bit = 0; bit < 32; bit++) {
    if ((mask & (1u << bit)) == 0) continue;
    value c = *(value *)(((uintnat)chunk + bit) * sizeof(value));
    if (is_shared_pointer(c)) work += mark_one(c, &blocks_marked, push_block);
  }
  vorn_state->stat_blocks_marked += blocks_marked;
  return work;
}

intnat vorn_mark(intnat budget) {
  vorn_domain_state *d = vorn_state;
  mark_stack *stk = d->mark_stack;
  while (budget > 0 && !d->marking_done) {
    budget = do_some_marking(stk, budget);
    if (budget <= 0) break;
    addrmap *map = &stk->compressed_stack;
    if (vorn_addrmap_iter_ok(map, stk->compressed_stack_iter)) {
      addrmap_iterator i = stk->compressed_stack_iter;
      value chunk = vorn_addrmap_iter_key(map, i);
      uintnat mask = (uintnat)*vorn_addrmap_iter_val_pos(map, i);
      // The iterator moves on before the chunk is marked. Marking can push ranges and so compress
      // the stack, which replaces the map and its iterator; advancing afterwards would overwrite
      // the new iterator with a stale one.
      stk->compressed_stack_iter = vorn_addrmap_next(map, i);
      budget -= mark_compressed_entry(stk, chunk, mask);
      continue;
    }
    vorn_addrmap_clear(map);
    stk->compressed_stack_iter = 0;
    d->marking_done = 1;
    vorn_marking_domain_done();
  }
  return budget;
}

void vorn_shrink_mark_stack() {
  mark_stack *stk = vorn_state->mark_stack;
  vorn_gc_log("Shrinking mark stack to %uk bytes\n", (unsigned)(MARK_STACK_INIT_SIZE * sizeof(mark_entry) / 1024));
  // The count is tested first because a smaller array would cut off entries still to be scanned.
  // Either failure leaves the current array in use.
  if (stk->count > MARK_STACK_INIT_SIZE || !resize_stack(stk, MARK_STACK_INIT_SIZE * sizeof(mark_entry)))
    vorn_gc_log("Mark stack shrinking failed");
}
