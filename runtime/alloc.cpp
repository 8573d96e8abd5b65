// Allocation functions, the slow path of young allocation, shared-heap allocation with its
// accounting, the write barrier and the atomic field operations.
#include "vorn/alloc.h"

#include <cstring>

#include "vorn/custom.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/memprof.h"
#include "vorn/minor_gc.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"
#include "vorn/signals.h"

// The slow path.

// Serves the pending work until the block fits: from the interpreter (VORN_FROM_VORN) every
// pending action, raising the exception of one that raises; from C only the collector's
// interrupts, which run no program code.
void vorn_alloc_small_dispatch(vorn_domain_state *d, intnat wosize, int flags, int nallocs,
                               unsigned char *encoded_alloc_lens) {
  intnat whsize = Whsize_wosize(wosize);
  // Takes back the caller's reservation, so that the collector does not meet a block with no
  // header or fields yet. It is made again once there is room.
  d->young_ptr += whsize;
  for (;;) {
    if (flags & VORN_FROM_VORN) {
      vorn_result r = vorn_do_pending_actions_res();
      if (r.is_exception) vorn_raise(r.data);
    } else {
      vorn_handle_gc_interrupt();
    }
    // The work served above may itself have used young space, so room is measured afresh on each
    // round, against the start of the area and not against the limit.
    if ((uintnat)d->young_ptr - Bsize_wsize(whsize) >= (uintnat)d->young_start) break;
    vorn_poll_gc_work();
  }
  d->young_ptr -= whsize;
  if (d->young_ptr < d->memprof_young_trigger) {
    if (flags & VORN_DO_TRACK) {
      vorn_memprof_sample_young((uintnat)wosize, flags & VORN_FROM_VORN, nallocs,
                                encoded_alloc_lens);
    } else {
      vorn_memprof_set_trigger(d);
      vorn_reset_young_limit(d);
    }
  }
}

// Young allocation of a block whose fields the caller then writes.
static value young_block(mlsize_t wosize, tag_t tag) {
  vorn_domain_state_checked();
  return vorn_alloc_young(wosize, tag, VORN_DO_TRACK | VORN_FROM_C);
}

// The collector may move extra_root, so callers must go on with the returned value and drop their
// own copy.
value vorn_check_urgent_gc(value extra_root) {
  vorn_domain_state *d = vorn_domain_state_checked();
  if ((uintnat)d->young_ptr < vorn_young_limit(d)) {
    VORN_PARAM1(extra_root);
    vorn_handle_gc_interrupt();
    VORN_RETURN(extra_root);
  }
  return extra_root;
}

// The fields come back unwritten. When the heap has no room, raise chooses between an exception
// and a result of 0.
static value shared_block(mlsize_t wosize, tag_t tag, bool raise) {
  vorn_domain_state *d = vorn_domain_state_checked();
  value *hp = vorn_shared_try_alloc(d->shared_heap, wosize, tag, 0);
  if (hp == nullptr) {
    if (raise) vorn_raise_out_of_memory();
    return 0;
  }
  vorn_ev_alloc(wosize);
  uintnat whsize = Whsize_wosize(wosize);
  d->allocated_words += whsize;
  d->allocated_words_direct += whsize;
  if (d->gc_policy & 1) d->allocated_words_suspended += whsize;
  // Direct allocation is paced against the minor heap: with 256000 words there, a slice is
  // requested once the count passes 51200.
  if (d->allocated_words_direct > d->minor_heap_wsz / 5) vorn_request_major_slice(1);
  vorn_memprof_sample_block(Val_hp(hp), wosize, whsize, VORN_MEMPROF_SRC_NORMAL);
  return Val_hp(hp);
}

value vorn_alloc_shr(mlsize_t wosize, tag_t tag) { return shared_block(wosize, tag, true); }
// The last argument is ignored, so this behaves exactly as vorn_alloc_shr.
value vorn_alloc_shr_reserved(mlsize_t wosize, tag_t tag, reserved_t) {
  return shared_block(wosize, tag, true);
}
// The caller must test for 0 before using the result.
value vorn_alloc_shr_noexc(mlsize_t wosize, tag_t tag) { return shared_block(wosize, tag, false); }

// Plain stores are enough, even in a shared block, because Val_unit is not a pointer. The range
// excludes to.
static void fill_unit(value v, mlsize_t from, mlsize_t to) {
  for (mlsize_t i = from; i < to; i++) Field(v, i) = Val_unit;
}

// Blocks the collector scans get unit in every field, so they are valid at once; from No_scan_tag
// up the contents are left unwritten.
value vorn_alloc(mlsize_t wosize, tag_t tag) {
  if (wosize == 0) return vorn_atom(tag);
  if (wosize <= Max_young_wosize) {
    value v = young_block(wosize, tag);
    if (tag < No_scan_tag) fill_unit(v, 0, wosize);
    return v;
  }
  value v = vorn_alloc_shr(wosize, tag);
  // Must come before vorn_check_urgent_gc, which may run the collector over the new block.
  if (tag < No_scan_tag) fill_unit(v, 0, wosize);
  return vorn_check_urgent_gc(v);
}

// The caller must write every field before anything that can start a collection. Unlike
// vorn_alloc, this does not handle size 0 or large sizes.
value vorn_alloc_small(mlsize_t wosize, tag_t tag) { return young_block(wosize, tag); }

value vorn_alloc_tuple(mlsize_t n) { return vorn_alloc(n, 0); }

// vorn_alloc_1 .. vorn_alloc_9: the fields are registered across the slow path and written
// directly into the new block.
template <size_t N> static value alloc_fields(tag_t tag, value (&fields)[N]) {
  vorn_domain_state *d = vorn_domain_state_checked();
  d->young_ptr -= Whsize_wosize(N);
  if ((uintnat)d->young_ptr < vorn_young_limit(d)) [[unlikely]] {
    // Registers the array itself, so a collection that moves the values updates fields in place
    // and the loop below stores the new addresses. The record lives in this stack frame and must
    // be unlinked before the function returns.
    vorn__roots_block roots = {d->local_roots, 1, (intnat)N, {fields}};
    d->local_roots = &roots;
    vorn_alloc_small_dispatch(d, N, VORN_DO_TRACK | VORN_FROM_C, 1, nullptr);
    d->local_roots = roots.next;
  }
  *d->young_ptr = Make_header(N, tag, 0);
  value v = Val_hp(d->young_ptr);
  // No barrier is needed, as the block is young and nothing can run between the header and the
  // last field.
  for (size_t i = 0; i < N; i++) Field(v, i) = fields[i];
  return v;
}

value vorn_alloc_1(tag_t tag, value a) {
  value f[] = {a};
  return alloc_fields(tag, f);
}
value vorn_alloc_2(tag_t tag, value a, value b) {
  value f[] = {a, b};
  return alloc_fields(tag, f);
}
value vorn_alloc_3(tag_t tag, value a, value b, value c) {
  value f[] = {a, b, c};
  return alloc_fields(tag, f);
}
value vorn_alloc_4(tag_t tag, value a, value b, value c, value d) {
  value f[] = {a, b, c, d};
  return alloc_fields(tag, f);
}
value vorn_alloc_5(tag_t tag, value a, value b, value c, value d, value e) {
  value f[] = {a, b, c, d, e};
  return alloc_fields(tag, f);
}
value vorn_alloc_6(tag_t tag, value a, value b, value c, value d, value e, value g) {
  value f[] = {a, b, c, d, e, g};
  return alloc_fields(tag, f);
}
value vorn_alloc_7(tag_t tag, value a, value b, value c, value d, value e, value g, value h) {
  value f[] = {a, b, c, d, e, g, h};
  return alloc_fields(tag, f);
}
value vorn_alloc_8(tag_t tag, value a, value b, value c, value d, value e, value g, value h,
                   value i) {
  value f[] = {a, b, c, d, e, g, h, i};
  return alloc_fields(tag, f);
}
value vorn_alloc_9(tag_t tag, value a, value b, value c, value d, value e, value g, value h,
                   value i, value j) {
  value f[] = {a, b, c, d, e, g, h, i, j};
  return alloc_fields(tag, f);
}

value vorn_alloc_some(value v) { return vorn_alloc_1(0, v); }

// The length is recovered from the last byte. With 4-byte words, length 5 takes two words: last is
// 7, byte 7 gets 2, and 7 - 2 gives 5 again. The characters are left for the caller to write.
value vorn_alloc_string(mlsize_t len) {
  mlsize_t wosize = Wosize_string_length(len);
  value s;
  if (wosize <= Max_young_wosize) {
    s = young_block(wosize, String_tag);
  } else {
    s = vorn_alloc_shr(wosize, String_tag);
  }
  // Clears the padding, which also puts a zero byte after the text. It must precede the store of
  // the last byte, which lies in this word.
  Field(s, wosize - 1) = 0;
  mlsize_t last = Bsize_wsize(wosize) - 1;
  Byte(s, last) = (char)(last - len);
  if (wosize > Max_young_wosize) s = vorn_check_urgent_gc(s);
  return s;
}

// The contents are read after the allocation, so they must not lie in a heap block that a
// collection could move. Zero bytes inside them are kept, whereas vorn_copy_string stops at the
// first.
value vorn_alloc_initialized_string(mlsize_t len, const char *contents) {
  value s = vorn_alloc_string(len);
  memcpy(Bytes_val(s), contents, len);
  return s;
}

value vorn_copy_string(const char *s) { return vorn_alloc_initialized_string(strlen(s), s); }

// The elements are left unwritten. An empty array is the atom of tag 0, not of Double_array_tag.
value vorn_alloc_float_array(mlsize_t len) {
  mlsize_t wosize = len * Double_wosize;
  if (wosize == 0) return vorn_atom(0);
  if (wosize <= Max_young_wosize) return young_block(wosize, Double_array_tag);
  return vorn_check_urgent_gc(vorn_alloc_shr(wosize, Double_array_tag));
}

// The array ends at its first null pointer. Since funct may allocate, result and v are registered
// as roots.
value vorn_alloc_array(value (*funct)(const char *), const char *const *array) {
  mlsize_t n = 0;
  while (array[n] != nullptr) n++;
  if (n == 0) return vorn_atom(0);
  VORN_PARAM0;
  VORN_LOCAL2(result, v);
  result = vorn_alloc(n, 0);
  for (mlsize_t i = 0; i < n; i++) {
    // Kept apart from the store, so that the field's address is taken after funct has run and
    // result may have moved.
    v = funct(array[i]);
    vorn_modify(&Field(result, i), v);
  }
  VORN_RETURN(result);
}

value vorn_copy_string_array(const char *const *array) { return vorn_alloc_array(vorn_copy_string, array); }

VORN_PRIM value vorn_atomic_make_contended(value v) {
  // With its header the block spans 64 bytes: 15 fields when a word has 4 bytes.
  constexpr mlsize_t words = 64 / sizeof(value) - 1;
  VORN_PARAM1(v);
  value r = vorn_alloc_shr(words, 0);
  // The block is shared while v may be young, so the field may have to be remembered.
  vorn_initialize(&Field(r, 0), v);
  fill_unit(r, 1, words);
  VORN_RETURN(vorn_check_urgent_gc(r));
}

// Each element is an index into flags, which must be long enough. With flags {1, 2, 4}, the list
// of 0 and 2 gives 1 | 4 = 5; the empty list gives 0.
int vorn_convert_flag_list(value list, const int *flags) {
  int res = 0;
  for (; Is_block(list); list = Field(list, 1)) res |= flags[Int_val(Field(list, 0))];
  return res;
}

// The write barrier.

static void remember_field(vorn_domain_state *d, volatile value *fp) {
  // The table keeps the field's address, not its value, so that a minor collection can find the
  // field and redirect it when the young block moves.
  vorn_ref_table *tbl = &d->minor_tables->major_ref;
  if (tbl->ptr >= tbl->limit) vorn_realloc_ref_table(tbl);
  *tbl->ptr++ = (value *)fp;
}

// Steps 2-4 of the barrier for a store of v over old into fp of a block outside the young
// areas.
static void barrier_old_field(vorn_domain_state *d, volatile value *fp, value old, value v) {
  if (Is_block(old)) {
    // A field outside the young areas that held a young value was remembered when that value was
    // stored, so a second entry is not needed.
    if (Is_young(old)) return;
    // While marking runs, the overwritten pointer may have been the last unvisited path to old, so
    // old is marked before it is lost.
    if (vorn_marking_started()) vorn_darken(d, old, nullptr);
  }
  if (Is_young(v)) remember_field(d, fp);
}

void vorn_modify(volatile value *fp, value v) {
  if (Is_young_ptr((const void *)fp)) {
    *fp = v;
    return;
  }
  // The barrier needs the old value, so it must run before the store.
  barrier_old_field(vorn_state, fp, *fp, v);
  *fp = v;
}

// For the first store into a field only: the old content is never looked at, so it may be garbage,
// but a real pointer overwritten here would miss the darkening of vorn_modify.
void vorn_initialize(volatile value *fp, value v) {
  *fp = v;
  if (!Is_young_ptr((const void *)fp) && Is_young(v)) remember_field(vorn_state, fp);
}

VORN_PRIM_UNLISTED value vorn_set_fields(value obj, value v) {
  for (mlsize_t i = 0; i < Wosize_val(obj); i++) vorn_modify(&Field(obj, i), v);
  return Val_unit;
}

// Atomic field operations: plain accesses while the domain is alone.

static bool alone() { return vorn_num_domains_running.load(std::memory_order_relaxed) == 1; }

VORN_PRIM value vorn_atomic_load_field(value obj, value i) {
  value *p = &Field(obj, Long_val(i));
  return alone() ? *p : __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
VORN_PRIM value vorn_atomic_load(value ref) { return vorn_atomic_load_field(ref, Val_long(0)); }

VORN_PRIM value vorn_atomic_exchange_field(value obj, value i, value v) {
  value *p = &Field(obj, Long_val(i));
  value old;
  if (alone()) {
    old = *p;
    *p = v;
  } else {
    // The swap yields exactly the value it replaced, so the barrier can follow the store; a
    // separate read could miss another domain's write.
    old = __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
  }
  if (!Is_young(obj)) barrier_old_field(vorn_state, p, old, v);
  return old;
}
VORN_PRIM value vorn_atomic_exchange(value ref, value v) {
  return vorn_atomic_exchange_field(ref, Val_long(0), v);
}

// Compares the words themselves, so two equal but distinct blocks do not match. On failure nothing
// is stored and no barrier runs.
VORN_PRIM value vorn_atomic_cas_field(value obj, value i, value oldv, value newv) {
  value *p = &Field(obj, Long_val(i));
  if (alone()) {
    if (*p != oldv) return Val_false;
    *p = newv;
  } else if (!__atomic_compare_exchange_n(p, &oldv, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    return Val_false;
  }
  // After a success the replaced value was oldv, so it serves as the barrier's old value.
  if (!Is_young(obj)) barrier_old_field(vorn_state, p, oldv, newv);
  return Val_true;
}
VORN_PRIM value vorn_atomic_cas(value ref, value oldv, value newv) {
  return vorn_atomic_cas_field(ref, Val_long(0), oldv, newv);
}

// Integers are tagged as 2n + 1, so one tag bit is taken off the sum: 5 plus 3 is 11 + 7 - 1 = 17,
// which is 8. Integers are not pointers, so there is no barrier.
VORN_PRIM value vorn_atomic_fetch_add_field(value obj, value i, value incr) {
  value *p = &Field(obj, Long_val(i));
  if (alone()) {
    value old = *p;
    *p = old + incr - 1;
    return old;
  }
  return __atomic_fetch_add(p, incr - 1, __ATOMIC_SEQ_CST);
}
VORN_PRIM value vorn_atomic_fetch_add(value ref, value incr) {
  return vorn_atomic_fetch_add_field(ref, Val_long(0), incr);
}

// Out-of-heap resources.

void vorn_alloc_dependent_memory(mlsize_t nbytes) {
  vorn_domain_state *d = vorn_domain_state_checked();
  // Counted in whole words, dropping the remainder. Only dependent_size goes down again on a free;
  // dependent_allocated keeps the running total.
  d->dependent_size += nbytes / sizeof(value);
  d->dependent_allocated += nbytes / sizeof(value);
}

void vorn_free_dependent_memory(mlsize_t nbytes) {
  vorn_domain_state *d = vorn_domain_state_checked();
  mlsize_t words = nbytes / sizeof(value);
  // Stops at 0, since the subtraction would otherwise wrap round.
  d->dependent_size = d->dependent_size < words ? 0 : d->dependent_size - words;
}

void vorn_adjust_gc_speed(mlsize_t res, mlsize_t max) {
  vorn_domain_state *d = vorn_domain_state_checked();
  // A max of 0 asks for the default, and 1 stands in if that is 0 too, so the division is defined.
  if (max == 0) max = vorn_custom_get_max_major();
  if (max == 0) max = 1;
  // One call thus adds at most 1. For example, 30 out of 100 adds 0.3, which is enough by itself
  // to request a slice.
  if (res > max) res = max;
  d->extra_heap_resources += (double)res / (double)max;
  if (d->extra_heap_resources > 0.2) vorn_request_major_slice(1);
}

void vorn_adjust_minor_gc_speed(mlsize_t res, mlsize_t max) {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (max == 0) max = 1;
  d->extra_heap_resources_minor += (double)res / (double)max;
  if (d->extra_heap_resources_minor > 1.0) vorn_request_minor_gc();
}
