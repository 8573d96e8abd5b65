// Minor collection: the remembered sets, the stop-the-world collection of every domain's young
// area, and promotion of the reachable young blocks into the shared heap.
//
// All participants promote at once, each from its own roots and from a share of everybody's
// major_ref tables. A young block is claimed by compare-and-swap of its header to
// In_progress_header; the winner writes the copy's address into field 0 and releases the
// header as 0, every other domain uses the winner's copy and leaves its own as a dead block.
// Blocks of several fields wait for the scan of their fields on a todo list threaded through
// field 1 of their copies, so promotion needs no auxiliary stack; one-field blocks are
// promoted by iteration. The end barrier separates promotion from everything that reads a
// header to decide whether a block was promoted or died.
#include "vorn/minor_gc.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/custom.h"
#include "vorn/domain.h"
#include "vorn/finalise.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"

// Raised in setup, which runs once per collection, whatever the number of participants.
std::atomic<uintnat> vorn_minor_collections_count{0};
// Raised by the first participant alone; vorn_empty_minor_heaps_once watches it to learn that a
// collection has really started.
std::atomic<uintnat> vorn_minor_cycles_started{0};
// Each participant calls both hooks when they are set: the first before it scans its roots, the
// second after its own promotion but before it waits for the others.
void (*vorn_minor_gc_begin_hook)() = nullptr;
void (*vorn_minor_gc_end_hook)() = nullptr;

// The end barrier of a collection with several participants: a latch, and a word that counts
// the domains that finished promoting their own roots plus, in units of End_chunk, the shared
// chunks of promotion work not finished yet. It reaches the number of participants exactly
// once, when nothing is left to promote: a chunk is counted before it is published, by a
// domain that has work of its own in progress, and uncounted once promoted.
static vorn_plat_latch minor_gc_end_latch;
static std::atomic<uintnat> minor_gc_end_state{0};
constexpr uintnat End_chunk = (uintnat)1 << 16;

// Promotion work shared with the domains waiting at the end barrier: todo lists cut from a busy
// domain's, in a few slots (0 when empty), the number published and the number of domains
// waiting for one, spinning or asleep.
constexpr int Shared_chunk_slots = 32;
static std::atomic<value> shared_chunks[Shared_chunk_slots];
static std::atomic<int> shared_chunk_count{0};
static std::atomic<int> idle_promoters{0};

// Waiting domains sleep on a word that changes when a chunk is published and when the barrier
// opens, so that a sleeper also wakes to help; `end_sleepers` spares the wake-up call when
// nobody sleeps. Each side changes its own word before it reads the other's.
static vorn_plat_futex end_signal;
static std::atomic<int> end_sleepers{0};

static void signal_end_waiters() {
  end_signal.value.fetch_add(1);
  if (end_sleepers.load() > 0) vorn_plat_futex_wake_all(&end_signal);
}

static bool end_barrier_open() { return vorn_plat_latch_is_released(&minor_gc_end_latch); }

static void sleep_until_chunk_or_end() {
  end_sleepers.fetch_add(1);
  vorn_plat_futex_word seen = end_signal.value.load();
  if (!end_barrier_open() && shared_chunk_count.load() <= 0) vorn_plat_futex_wait(&end_signal, seen);
  end_sleepers.fetch_sub(1);
}

// Remembered sets.

vorn_minor_tables *vorn_alloc_minor_tables() {
  // Zeroed tables have base, ptr and limit all null, so the first add finds ptr >= limit and goes
  // to the realloc path, which allocates the array.
  return (vorn_minor_tables *)vorn_stat_calloc_noexc(1, sizeof(vorn_minor_tables));
}

// The zeroing puts the table back in its never-allocated state, so the next add allocates a new
// array instead of writing to the freed one.
template <typename T> static void free_table(vorn_generic_table<T> *tbl) {
  vorn_stat_free(tbl->base);
  memset(tbl, 0, sizeof *tbl);
}

void vorn_free_minor_tables(vorn_minor_tables *tables) {
  free_table(&tables->major_ref);
  free_table(&tables->ephe_ref);
  free_table(&tables->custom);
  vorn_stat_free(tables);
}

// The limit starts at the threshold, not at the end: the rsv entries beyond it take additions made
// between the request for a minor collection and the collection itself. Old entries are freed, not
// copied, so this is for tables whose contents are no longer needed.
template <typename T> static void alloc_generic_table(vorn_generic_table<T> *tbl, asize_t sz,
                                                      asize_t rsv) {
  T *array = (T *)vorn_stat_alloc_noexc(sizeof(T) * (sz + rsv));
  if (array == nullptr) vorn_fatal_error("not enough memory");
  vorn_stat_free(tbl->base);
  tbl->base = array;
  tbl->ptr = array;
  tbl->threshold = array + sz;
  tbl->limit = tbl->threshold;
  tbl->end = array + sz + rsv;
  tbl->size = sz;
  tbl->reserve = rsv;
}

void vorn_alloc_table(vorn_ref_table *tbl, asize_t sz, asize_t rsv) { alloc_generic_table(tbl, sz, rsv); }

struct table_messages {
  const char *threshold;
  const char *growing;
  const char *error;
};

// Called when ptr has reached limit, in three stages: allocate, open the reserve and request a
// collection, then double. With a minor heap of 32768 words the first array has 4096 entries plus
// 256 in reserve. Once 4096 are used, the limit moves to 4352 and a collection is requested; if
// those fill up too, the size becomes 8192 and the array holds 8448.
template <typename T>
static void realloc_generic_table(vorn_generic_table<T> *tbl, const table_messages &msg) {
  if (tbl->base == nullptr) {
    alloc_generic_table(tbl, vorn_state->minor_heap_wsz / 8, 256);
  } else if (tbl->limit == tbl->threshold) {
    vorn_gc_message(0x08, "%s", msg.threshold);
    tbl->limit = tbl->end;
    vorn_request_minor_gc();
  } else {
    // The position is kept as an index because the resize may move the array and leave ptr
    // dangling.
    asize_t offset = tbl->ptr - tbl->base;
    tbl->size *= 2;
    asize_t bytes = sizeof(T) * (tbl->size + tbl->reserve);
    vorn_gc_message(0x08, msg.growing, (int)(bytes / 1024));
    T *array = (T *)vorn_stat_resize_noexc(tbl->base, bytes);
    if (array == nullptr) vorn_fatal_error("%s", msg.error);
    tbl->base = array;
    tbl->ptr = array + offset;
    tbl->threshold = array + tbl->size;
    tbl->end = array + tbl->size + tbl->reserve;
    // The limit stays at the end, apart from the threshold, so another overflow before the next
    // reset doubles again and does not repeat the request.
    tbl->limit = tbl->end;
  }
}

void vorn_realloc_ref_table(vorn_ref_table *tbl) {
  realloc_generic_table(tbl, {"ref_table threshold crossed\n", "Growing ref_table to %dk bytes\n",
                              "ref_table overflow"});
}
void vorn_realloc_ephe_ref_table(vorn_ephe_ref_table *tbl) {
  realloc_generic_table(tbl, {"ephe_ref_table threshold crossed\n",
                              "Growing ephe_ref_table to %dk bytes\n", "ephe_ref_table overflow"});
}
void vorn_realloc_custom_table(vorn_custom_table *tbl) {
  realloc_generic_table(tbl, {"custom_table threshold crossed\n",
                              "Growing custom_table to %dk bytes\n", "custom_table overflow"});
}

// mem and max are stored with the block because they are charged to the major collector only if
// the block survives; see finalise_dead_young_customs.
void vorn_add_to_custom_table(vorn_domain_state *domain, value block, mlsize_t mem, mlsize_t max) {
  vorn_custom_table *tbl = &domain->minor_tables->custom;
  if (tbl->ptr >= tbl->limit) vorn_realloc_custom_table(tbl);
  *tbl->ptr++ = {block, mem, max};
}

// Val_unit in the last member means that no key is withheld for this entry.
void vorn_add_to_ephe_ref_table(vorn_domain_state *domain, value ephe, mlsize_t offset) {
  vorn_ephe_ref_table *tbl = &domain->minor_tables->ephe_ref;
  if (tbl->ptr >= tbl->limit) vorn_realloc_ephe_ref_table(tbl);
  *tbl->ptr++ = {ephe, offset, Val_unit};
}

// Promotion.

struct oldify_state {
  value todo_list;  // young blocks whose copies have fields to scan; 0 when empty
  uintnat live_bytes;
  vorn_domain_state *domain;
  unsigned share_countdown = Share_period;  // todo entries until the next look for idle domains

  static constexpr unsigned Share_period = 32;
};

// The acquire pairs with the release store of 0 in try_update_object_header: whoever reads 0 here
// also sees the forwarding address in field 0.
static header_t load_header(value v) { return __atomic_load_n(Hp_val(v), __ATOMIC_ACQUIRE); }

// Returns 0 for a promoted block and its real header otherwise. In_progress_header never escapes:
// the caller spins until the winner has published its copy, so after a 0 field 0 can be followed
// at once.
header_t vorn_get_header_val(value v) {
  header_t hd = load_header(v);
  if (hd != In_progress_header) return hd;
  Vorn_spin_wait_while(load_header(v) != 0);
  return 0;
}

// Every copy is charged to allocated_words, from which empty_minor_heap derives the promoted
// words. Failure is fatal because promotion cannot be undone halfway: some young headers have
// already been replaced by forwarding addresses.
static value alloc_copy(vorn_domain_state *d, mlsize_t wosize, tag_t tag) {
  value *hp = vorn_shared_try_alloc(d->shared_heap, wosize, tag, 0);
  if (hp == nullptr) vorn_fatal_error("allocation failure during minor GC");
  d->allocated_words += Whsize_wosize(wosize);
  if (d->gc_policy & 1) d->allocated_words_suspended += Whsize_wosize(wosize);
  return Val_hp(hp);
}

// A copy that lost the claim becomes a dead block that later cycles sweep.
static void abandon_copy(value copy) {
  // The size is kept while the tag changes, since the fields of a losing copy may never have been
  // written and must not be scanned as values.
  Hd_val(copy) = Make_header(Wosize_val(copy), Abstract_tag,
                             vorn_marking_started() ? MARKED : UNMARKED);
}

// The claim protocol: whether this domain's copy won; *p receives the winning copy.
static bool try_update_object_header(value v, value *p, value copy, mlsize_t infix_offset) {
  // With a single running domain nobody competes for the block, so plain stores replace the
  // compare-and-swap and the in-progress state is skipped.
  if (vorn_num_domains_running.load(std::memory_order_relaxed) == 1) {
    Hd_val(v) = 0;
    Field(v, 0) = copy;
    *p = copy + infix_offset;
    return true;
  }
  // Callers must read field 0 before they come here, because winning overwrites it. If another
  // domain overwrote it during that read, the header has changed as well, so this claim fails and
  // the stale value is dropped along with the copy.
  header_t hd = load_header(v);
  if (hd != 0 && hd != In_progress_header &&
      __atomic_compare_exchange_n(Hp_val(v), &hd, In_progress_header, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    Field(v, 0) = copy;
    // Field 0 must be written before this store; in the other order a domain that reads 0 could
    // follow the block's old first field as if it were the copy.
    __atomic_store_n(Hp_val(v), 0, __ATOMIC_RELEASE);
    *p = copy + infix_offset;
    return true;
  }
  // The loser waits for the winner's address to appear in field 0, hands that out through *p and
  // gives up its own copy, so all references agree on one copy.
  Vorn_spin_wait_while(load_header(v) != 0);
  *p = Field(v, 0) + infix_offset;
  abandon_copy(copy);
  return false;
}

// The tag of f, looking through its promotion.
static tag_t tag_through_forwarding(value f) {
  // A promoted block has 0 for a header, so its tag has to come from the copy that field 0 points
  // to.
  if (!Is_young(f)) return Tag_val(f);
  header_t hd = vorn_get_header_val(f);
  return hd == 0 ? Tag_val(Field(f, 0)) : Tag_hd(hd);
}

// Stores in *p the address v has after promotion, copying the block if nobody has done so yet. The
// signature fits the root scanners, which receive it as a callback with the state in data. A value
// outside the young areas passes through unchanged, so meeting the same slot twice does no harm.
static void oldify_one(void *data, value v, value *p) {
  oldify_state *st = (oldify_state *)data;
  vorn_domain_state *d = st->domain;
  for (;;) {
    if (!Is_young(v)) {
      *p = v;
      return;
    }
    mlsize_t infix_offset = 0;
    header_t hd;
    // An infix pointer leads into the middle of a closure, and only the enclosing block's header
    // tells whether it was promoted, so the loop steps back and reads again. For an infix 24 bytes
    // in, v moves back by 24 and *p becomes the copy's address plus 24.
    for (;;) {
      hd = vorn_get_header_val(v);
      if (hd == 0) {
        *p = Field(v, 0) + infix_offset;
        return;
      }
      if (Tag_hd(hd) != Infix_tag) break;
      infix_offset = Infix_offset_hd(hd);
      v -= infix_offset;
    }
    tag_t tag = Tag_hd(hd);
    mlsize_t sz = Wosize_hd(hd);
    if (tag == Cont_tag) {
      value copy = alloc_copy(d, 2, Cont_tag);
      value stack = Field(v, 0), field1 = Field(v, 1);
      if (try_update_object_header(v, p, copy, 0)) {
        Field(copy, 0) = stack;
        Field(copy, 1) = field1;
        if (stack != Val_unit)
          vorn_scan_stack(oldify_one, SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES, st,
                          Ptr_val<stack_info>(stack), nullptr);
      }
      return;
    }
    if (tag < Infix_tag) {
      st->live_bytes += Bsize_wsize(Whsize_wosize(sz));
      value copy = alloc_copy(d, sz, tag);
      value field0 = Field(v, 0);
      if (!try_update_object_header(v, p, copy, infix_offset)) return;
      // For a block of three fields, the copy gets the saved field 0 at once, as the original's
      // field 0 now holds the forwarding address. Fields 1 and 2 stay in the original until
      // oldify_mopup moves them, which frees the copy's field 1 to hold the list link.
      if (sz > 1) {
        Field(copy, 0) = field0;
        Field(copy, 1) = st->todo_list;
        st->todo_list = v;
        return;
      }
      // A one-field copy has no field 1 for a link, so its only field is promoted by going round
      // the loop with the copy's slot as the destination. A long chain of such blocks thus uses no
      // stack.
      v = field0;
      p = &Field(copy, 0);
      continue;
    }
    if (tag >= No_scan_tag) {
      st->live_bytes += Bsize_wsize(Whsize_wosize(sz));
      value copy = alloc_copy(d, sz, tag);
      // The contents are copied before the claim because winning overwrites field 0 of the
      // original. There is nothing to scan afterwards, so the result of the claim does not matter
      // here.
      memcpy((void *)copy, (void *)v, Bsize_wsize(sz));
      try_update_object_header(v, p, copy, 0);
      return;
    }
    // A forward block: kept only when its target's tag needs it.
    value f = Field(v, 0);
    if (Is_long(f)) {
      *p = f;
      return;
    }
    // For a target with one of these tags the forward block is copied and its target promoted into
    // the copy. For others, such as a string, v becomes the target while p stays the same, so the
    // reference ends up pointing directly at the string's copy.
    tag_t ft = tag_through_forwarding(f);
    if (ft == Forward_tag || ft == Lazy_tag || ft == Forcing_tag || ft == Double_tag) {
      st->live_bytes += Bsize_wsize(2);
      value copy = alloc_copy(d, 1, Forward_tag);
      if (!try_update_object_header(v, p, copy, 0)) return;
      v = f;
      p = &Field(copy, 0);
      continue;
    }
    v = f;
  }
}

static bool in_own_young_area(vorn_domain_state *d, value x) {
  // The lower bound is strict because a value points just past its header, so even the lowest
  // block in the area lies above young_start.
  return (value *)x > d->young_start && (value *)x < d->young_end;
}

// One pass over the remembered ephemeron fields: withholds young keys of this domain's own
// area, promotes everything else; returns whether promotion found more work.
static bool oldify_ephemerons(oldify_state *st, bool *withheld) {
  vorn_domain_state *d = st->domain;
  vorn_ephe_ref_table *tbl = &d->minor_tables->ephe_ref;
  bool redo = false;
  for (vorn_ephe_ref_elt *elt = tbl->base; elt < tbl->ptr; elt++) {
    // An earlier pass already withheld this key; it stays so until resolve_withheld_keys.
    if (elt->locked != Val_unit) continue;
    value *fp = &Field(elt->ephe, elt->offset);
    value x = __atomic_load_n(fp, __ATOMIC_ACQUIRE);
    // Offset 1 is the datum and is never withheld. A key is withheld by parking it in elt->locked
    // and putting vorn_ephe_locked in the field, so that the ephemeron alone does not keep it
    // alive. Keys already promoted and infix keys fall through to oldify_one.
    if (x != vorn_ephe_none && x != vorn_ephe_locked && elt->offset != 1 && Is_block(x) &&
        in_own_young_area(d, x)) {
      header_t hd = load_header(x);
      if (hd != 0 && Tag_hd(hd) != Infix_tag) {
        if (__atomic_compare_exchange_n(fp, &x, vorn_ephe_locked, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
          elt->locked = x;
          *withheld = true;
          continue;
        }
      }
    }
    // Reached also when the exchange above fails, which reloads x: another entry for the same
    // field got there first and will resolve it.
    if (x == vorn_ephe_locked) continue;
    value tmp;
    oldify_one(st, x, &tmp);
    if (tmp != x) {
      __atomic_compare_exchange_n(fp, &x, tmp, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      redo = true;
    }
  }
  return redo;
}

static void release_end_barrier_if(uintnat state, int n) {
  if (state != (uintnat)n) return;
  vorn_plat_latch_release(&minor_gc_end_latch);
  signal_end_waiters();
}

static value next_todo(value v) { return Field(Field(v, 0), 1); }

// When domains wait at the end barrier with no chunk to take, cuts the older half of the todo
// list (at most 32 entries are kept) and publishes it: in a depth-first walk the older entries
// head the larger subtrees.
static void share_promotion_work(oldify_state *st) {
  if (idle_promoters.load(std::memory_order_relaxed) <=
      shared_chunk_count.load(std::memory_order_relaxed))
    return;
  unsigned len = 0;
  for (value v = st->todo_list; v != 0 && len < 64; v = next_todo(v)) len++;
  if (len < 2) return;
  value last_kept = st->todo_list;
  for (unsigned i = 1; i < len / 2; i++) last_kept = next_todo(last_kept);
  value chunk = next_todo(last_kept);
  Field(Field(last_kept, 0), 1) = 0;
  minor_gc_end_state.fetch_add(End_chunk);
  for (std::atomic<value> &slot : shared_chunks) {
    value empty = 0;
    if (slot.compare_exchange_strong(empty, chunk)) {
      shared_chunk_count.fetch_add(1);
      signal_end_waiters();
      return;
    }
  }
  minor_gc_end_state.fetch_sub(End_chunk);
  Field(Field(last_kept, 0), 1) = chunk;
}

static bool oldify_mopup(oldify_state *st, bool do_ephemerons) {
  bool withheld = false;
  for (;;) {
    while (st->todo_list != 0) {
      if (!do_ephemerons && --st->share_countdown == 0) {
        st->share_countdown = oldify_state::Share_period;
        share_promotion_work(st);
      }
      value v = st->todo_list;
      value copy = Field(v, 0);
      st->todo_list = Field(copy, 1);
      value f = Field(copy, 0);
      if (Is_young(f)) oldify_one(st, f, &Field(copy, 0));
      for (mlsize_t i = 1; i < Wosize_val(copy); i++) {
        f = Field(v, i);
        if (Is_young(f)) oldify_one(st, f, &Field(copy, i));
        else Field(copy, i) = f;
      }
    }
    if (!do_ephemerons || !oldify_ephemerons(st, &withheld)) return withheld;
  }
}

// Withheld keys, after every domain has finished promoting: promoted through another path,
// or dead with their ephemeron's datum.
static void resolve_withheld_keys(vorn_domain_state *d) {
  // Plain header reads are enough here: no domain is promoting any more, so a header is either 0
  // for a promoted key or intact for a dead one.
  vorn_ephe_ref_table *tbl = &d->minor_tables->ephe_ref;
  for (vorn_ephe_ref_elt *elt = tbl->base; elt < tbl->ptr; elt++) {
    if (elt->locked == Val_unit) continue;
    value key = elt->locked;
    mlsize_t offset = 0;
    header_t hd = Hd_val(key);
    if (Tag_hd(hd) == Infix_tag) {
      offset = Infix_offset_hd(hd);
      hd = Hd_val(key - offset);
    }
    value *fp = &Field(elt->ephe, elt->offset);
    if (hd == 0) {
      __atomic_store_n(fp, Field(key - offset, 0) + offset, __ATOMIC_RELEASE);
    } else {
      // A dead key empties its own field and the datum, so the ephemeron no longer reaches a value
      // that depended on the key.
      __atomic_store_n(fp, vorn_ephe_none, __ATOMIC_RELEASE);
      __atomic_store_n(&Field(elt->ephe, 1), vorn_ephe_none, __ATOMIC_RELEASE);
    }
    elt->locked = Val_unit;
  }
}

// The collection.

static int mark_requested_in_stw = 0;

void vorn_empty_minor_heap_setup(vorn_domain_state *, void *data) {
  int *mark_requested = (int *)data;
  *mark_requested = vorn_gc_mark_phase_requested.load() != 0 &&
                    vorn_gc_mark_phase_requested.exchange(0) != 0;
  vorn_minor_collections_count.fetch_add(1);
  vorn_plat_latch_set(&minor_gc_end_latch);
  minor_gc_end_state.store(0);
}

// Returns 1 if it did a slice of major work and 0 if there was none to do.
int vorn_do_opportunistic_major_slice(vorn_domain_state *domain, void *) {
  if (!vorn_opportunistic_major_work_available(domain)) return 0;
  vorn_opportunistic_major_collection_slice(512);
  return 1;
}

// The remembered fields this domain promotes: all of its own when alone, else its share of
// every participant's table.
static uintnat promote_remembered_sets(oldify_state *st, int n, vorn_domain_state **participating) {
  vorn_domain_state *d = st->domain;
  uintnat count = 0;
  if (n == 1) {
    vorn_ref_table *tbl = &d->minor_tables->major_ref;
    // *r is the address of the remembered field and **r its present value, so the field is updated
    // in place.
    for (value **r = tbl->base; r < tbl->ptr; r++) oldify_one(st, **r, *r);
    return tbl->ptr - tbl->base;
  }
  int idx = 0;
  while (participating[idx] != d) idx++;
  // Domain idx takes slice k of table (idx + k) % n, starting with its own, so no two domains get
  // the same slice of a table. With n = 4 and 10 entries, slices 0 to 2 have two entries each and
  // the last takes the remaining four, so none is lost to the division.
  for (int k = 0; k < n; k++) {
    int j = (idx + k) % n;
    vorn_ref_table *tbl = &participating[j]->minor_tables->major_ref;
    intnat size = tbl->ptr - tbl->base;
    intnat per = size / n;
    value **start = tbl->base + k * per;
    value **end = k == n - 1 ? tbl->ptr : start + per;
    vorn_gc_log("idx: %d, foreign_domain: %d, ref_size: %d, refs_per_domain: %d, ref_base: %p, "
                "ref_ptr: %p, ref_start: %p, ref_end: %p",
                idx, participating[j]->id, (int)size, (int)per, (void *)tbl->base,
                (void *)tbl->ptr, (void *)start, (void *)end);
    if (k == n - 1) vorn_gc_log("taking remainder");
    for (value **r = start; r < end; r++) oldify_one(st, **r, *r);
    count += end - start;
  }
  return count;
}

// Takes a shared chunk, if one is published, and promotes it with everything it reaches.
static bool promote_shared_chunk(oldify_state *st, int n) {
  if (shared_chunk_count.load(std::memory_order_relaxed) <= 0) return false;
  for (std::atomic<value> &slot : shared_chunks) {
    if (slot.load(std::memory_order_relaxed) == 0) continue;
    value chunk = slot.exchange(0);
    if (chunk == 0) continue;
    shared_chunk_count.fetch_sub(1);
    idle_promoters.fetch_sub(1);
    vorn_domain_state *d = st->domain;
    uintnat allocated_before = d->allocated_words;
    st->todo_list = chunk;
    oldify_mopup(st, false);
    d->stat_promoted_words += d->allocated_words - allocated_before;
    idle_promoters.fetch_add(1);
    release_end_barrier_if(minor_gc_end_state.fetch_sub(End_chunk) - End_chunk, n);
    return true;
  }
  return false;
}

// Until the barrier opens: promotes the chunks busy domains share, then does opportunistic
// major work, then spins (both budgets start again after each chunk), then sleeps until a
// chunk is published or the barrier opens.
static void wait_minor_gc_end(oldify_state *st, int n) {
  const int spin_budget = n == 2 ? 1000 : 300;
  int budget = 300, spins = spin_budget;
  idle_promoters.fetch_add(1);
  while (!end_barrier_open()) {
    if (promote_shared_chunk(st, n)) {
      budget = 300;
      spins = spin_budget;
    } else if (budget > 0 && vorn_opportunistic_major_work_available(st->domain)) {
      budget--;
      vorn_opportunistic_major_collection_slice(512);
      vorn_plat_cpu_relax();
    } else if (spins-- > 0) {
      vorn_plat_cpu_relax();
    } else {
      sleep_until_chunk_or_end();
    }
  }
  idle_promoters.fetch_sub(1);
}

static void finalise_dead_young_customs(vorn_domain_state *d) {
  vorn_gc_log("finalizing dead minor custom blocks");
  vorn_custom_table *tbl = &d->minor_tables->custom;
  for (vorn_custom_elt *elt = tbl->base; elt < tbl->ptr; elt++) {
    value v = elt->block;
    if (!Is_young(v)) continue;
    // This must come after the end barrier, when a nonzero header proves the block dead. A
    // survivor is charged to the major collector's speed; a dead block is finalised while its
    // contents are still intact, as only a promotion overwrites field 0.
    if (vorn_get_header_val(v) == 0) {
      vorn_adjust_gc_speed(elt->mem, elt->max);
    } else {
      custom_operations *ops = Custom_ops_val(v);
      if (ops->finalize != nullptr) ops->finalize(v);
    }
  }
}

// The array keeps its size, even if it has grown; moving the limit back to the threshold makes the
// next crossing request a collection again.
template <typename T> static void reset_table(vorn_generic_table<T> *tbl) {
  tbl->ptr = tbl->base;
  tbl->limit = tbl->threshold;
}

// Has to follow the end barrier and the passes over the tables: other domains read their slices of
// this major_ref, and withheld keys and dead custom blocks are found through the other two.
void vorn_empty_minor_heap_domain_clear(vorn_domain_state *domain) {
  vorn_final_empty_young(domain);
  vorn_minor_tables *t = domain->minor_tables;
  reset_table(&t->major_ref);
  reset_table(&t->ephe_ref);
  reset_table(&t->custom);
  domain->extra_heap_resources_minor = 0.0;
}

// The mark of the next minor cycle at which the domain schedules a round of major slices:
// half-way through its minor heap, less what it allocated in this cycle when the collection
// came before it reached the mark (another domain's, or a terminating domain's), so that a
// domain whose minor heap others keep emptying still schedules them once it has allocated
// half a minor heap.
static value *next_young_trigger(vorn_domain_state *d) {
  uintnat start = (uintnat)d->young_start, end = (uintnat)d->young_end;
  uintnat half = start + (end - start) / 2 / sizeof(value) * sizeof(value);
  if ((uintnat)d->young_trigger == start) return (value *)half;
  uintnat carried = (uintnat)d->young_trigger + (end - (uintnat)d->young_ptr);
  return (value *)(carried < end ? carried : end);
}

static void emit_minor_counters(uintnat promoted_words, uintnat allocated_bytes) {
  vorn_ev_counter(EV_C_MINOR_PROMOTED, (uint64_t)promoted_words * sizeof(value));
  vorn_ev_counter(EV_C_MINOR_PROMOTED_WORDS, promoted_words);
  vorn_ev_counter(EV_C_MINOR_ALLOCATED, allocated_bytes);
  vorn_ev_counter(EV_C_MINOR_ALLOCATED_WORDS, Wsize_bsize(allocated_bytes));
}

static void empty_minor_heap(vorn_domain_state *domain, bool mark_requested, int n,
                             vorn_domain_state **participating) {
  if (participating[0] == domain) vorn_minor_cycles_started.fetch_add(1);
  vorn_gc_log("running stw empty_minor_heap_promote");
  oldify_state st{0, 0, domain};
  uintnat minor_allocated_bytes = (char *)domain->young_end - (char *)domain->young_ptr;
  uintnat prev_allocated_words = domain->allocated_words;
  vorn_gc_log("Minor collection of domain %d starting", domain->id);
  vorn_ev_begin(EV_MINOR);
  if (vorn_minor_gc_begin_hook != nullptr) vorn_minor_gc_begin_hook();

  if (participating[0] == domain) {
    vorn_ev_begin(EV_MINOR_GLOBAL_ROOTS);
    vorn_scan_global_young_roots(oldify_one, &st);
    vorn_ev_end(EV_MINOR_GLOBAL_ROOTS);
  }
  vorn_ev_begin(EV_MINOR_REMEMBERED_SET);
  uintnat remembered = promote_remembered_sets(&st, n, participating);
  vorn_ev_begin(EV_MINOR_FINALIZERS_OLDIFY);
  vorn_final_do_young_roots(oldify_one, SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES,
                            &st, domain, 0);
  vorn_ev_end(EV_MINOR_FINALIZERS_OLDIFY);
  vorn_ev_begin(EV_MINOR_MEMPROF_ROOTS);
  vorn_memprof_scan_roots(oldify_one, SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES,
                          &st, domain, 0);
  vorn_ev_end(EV_MINOR_MEMPROF_ROOTS);
  vorn_ev_begin(EV_MINOR_REMEMBERED_SET_PROMOTE);
  bool withheld = oldify_mopup(&st, true);
  vorn_ev_end(EV_MINOR_REMEMBERED_SET_PROMOTE);
  vorn_ev_end(EV_MINOR_REMEMBERED_SET);
  vorn_gc_log("promoted %d roots, %u bytes", (int)remembered, (unsigned)st.live_bytes);
  vorn_ev_begin(EV_MINOR_LOCAL_ROOTS);
  vorn_do_local_roots(oldify_one, SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES, &st,
                      domain->local_roots, domain->current_stack, domain->gc_regs);
  if (vorn_scan_roots_hook != nullptr)
    vorn_scan_roots_hook(oldify_one, SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES, &st,
                         domain);
  vorn_ev_begin(EV_MINOR_LOCAL_ROOTS_PROMOTE);
  oldify_mopup(&st, false);
  vorn_ev_end(EV_MINOR_LOCAL_ROOTS_PROMOTE);
  vorn_ev_end(EV_MINOR_LOCAL_ROOTS);

  domain->young_trigger = next_young_trigger(domain);
  domain->young_ptr = domain->young_end;
  vorn_memprof_set_trigger(domain);
  vorn_reset_young_limit(domain);

  domain->stat_minor_words += Wsize_bsize(minor_allocated_bytes);
  uintnat promoted_words = domain->allocated_words - prev_allocated_words;
  domain->stat_promoted_words += promoted_words;
  vorn_collect_gc_stats_sample_stw(domain);

  if (n > 1) release_end_barrier_if(minor_gc_end_state.fetch_add(1) + 1, n);
  if (vorn_minor_gc_end_hook != nullptr) vorn_minor_gc_end_hook();
  emit_minor_counters(promoted_words, minor_allocated_bytes);
  vorn_ev_end(EV_MINOR);
  if (minor_allocated_bytes == 0)
    vorn_gc_log("Minor collection of domain %d completed: no minor bytes allocated", domain->id);
  else
    vorn_gc_log("Minor collection of domain %d completed: %2.0f%% of %u KB live", domain->id,
                (double)st.live_bytes * 100.0 / (double)minor_allocated_bytes,
                (unsigned)((minor_allocated_bytes + 512) / 1024));
  if (n > 1) {
    vorn_ev_begin(EV_MINOR_LEAVE_BARRIER);
    wait_minor_gc_end(&st, n);
    vorn_ev_end(EV_MINOR_LEAVE_BARRIER);
  }

  if (withheld) {
    vorn_ev_begin(EV_MINOR_EPHE_CLEAN);
    vorn_gc_log("cleaning minor ephemerons");
    resolve_withheld_keys(domain);
    vorn_ev_end(EV_MINOR_EPHE_CLEAN);
  }
  vorn_ev_begin(EV_MINOR_MEMPROF_CLEAN);
  vorn_gc_log("updating memprof");
  vorn_memprof_after_minor_gc(domain);
  vorn_ev_end(EV_MINOR_MEMPROF_CLEAN);
  if (mark_requested) vorn_mark_roots_stw(n, participating);
  vorn_ev_begin(EV_MINOR_FINALIZED);
  finalise_dead_young_customs(domain);
  vorn_ev_end(EV_MINOR_FINALIZED);
  vorn_ev_begin(EV_MINOR_FINALIZERS_ADMIN);
  vorn_gc_log("running finalizer data structure book-keeping");
  vorn_final_update_last_minor(domain);
  vorn_ev_end(EV_MINOR_FINALIZERS_ADMIN);
  vorn_ev_begin(EV_MINOR_CLEAR);
  vorn_gc_log("running stw empty_minor_heap_domain_clear");
  vorn_empty_minor_heap_domain_clear(domain);
  vorn_ev_end(EV_MINOR_CLEAR);
  vorn_gc_log("finished stw empty_minor_heap");
}

void vorn_stw_empty_minor_heap(vorn_domain_state *domain, void *mark_requested, int n,
                               vorn_domain_state **participating) {
  empty_minor_heap(domain, *(int *)mark_requested != 0, n, participating);
}

void vorn_empty_minor_heap_no_major_slice_from_stw(vorn_domain_state *domain, void *, int n,
                                                   vorn_domain_state **participating) {
  // Setup runs within the barrier, so no participant can read the mark request or arrive at the
  // end latch before both are prepared.
  vorn_global_barrier_as_final(
      n, [domain] { vorn_empty_minor_heap_setup(domain, &mark_requested_in_stw); });
  empty_minor_heap(domain, mark_requested_in_stw != 0, n, participating);
}

int vorn_try_empty_minor_heap_on_all_domains() {
  // Static because every participant reads it through the pointer passed along with the request.
  static int mark_requested;
  vorn_gc_log("requesting stw empty_minor_heap");
  return vorn_try_run_on_all_domains_with_spin_work(1, vorn_stw_empty_minor_heap, &mark_requested,
                                                    vorn_empty_minor_heap_setup,
                                                    vorn_do_opportunistic_major_slice, nullptr);
}

void vorn_empty_minor_heaps_once() {
  vorn_ev_begin(EV_EMPTY_MINOR);
  uintnat saved = vorn_minor_cycles_started.load();
  while (!vorn_try_empty_minor_heap_on_all_domains() && saved == vorn_minor_cycles_started.load())
    vorn_wait_for_stw_section_end();
  vorn_ev_end(EV_EMPTY_MINOR);
}

void vorn_minor_collection() {
  vorn_request_minor_gc();
  vorn_handle_gc_interrupt();
}

void vorn_set_minor_heap_size(asize_t wsize) {
  vorn_domain_state *d = vorn_state;
  // The young area must be empty before it is replaced, or the blocks still in it would be lost.
  if (d->young_ptr != d->young_end) {
    vorn_request_minor_gc();
    vorn_handle_gc_interrupt();
  }
  if (vorn_reallocate_minor_heap_arena(wsize) < 0)
    vorn_fatal_error("Fatal error: No memory for minor heap");
  vorn_minor_tables *t = d->minor_tables;
  // Table sizes derive from the minor heap size, so the arrays are dropped and the next add
  // allocates them to suit the new one.
  free_table(&t->major_ref);
  free_table(&t->ephe_ref);
  free_table(&t->custom);
}
