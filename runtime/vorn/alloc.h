// Allocation of heap blocks, the write barrier and the atomic field operations.
//
// A block of at most Max_young_wosize fields is allocated in the calling domain's young area
// by moving young_ptr down by its size (header included); a larger one goes to the shared heap.
// The young fast path is a subtraction, one unsigned comparison with young_limit and a header
// store; everything else (a full area, a pending interrupt: other threads set young_limit to
// all ones) happens in vorn_alloc_small_dispatch.
//
// The write barrier keeps the two invariants the collectors rely on:
//  1. every field outside the young areas that holds a young value was recorded, when the
//     value was stored, in the major_ref table of the domain that stored it;
//  2. while marking is in progress, the previous content of an overwritten field outside the
//     young areas is darkened, if it is a pointer that is not young, before the new value is
//     stored (a deletion barrier that keeps the snapshot taken when marking began).
#pragma once

#include "domain_state.h"

constexpr mlsize_t Max_young_wosize = 256;
constexpr mlsize_t Max_young_whsize = Whsize_wosize(Max_young_wosize);

// Bounds of the reservation that holds every domain's young area (domain.cpp).
extern uintnat vorn_minor_heaps_start;
extern uintnat vorn_minor_heaps_end;

// The youth test: a pointer strictly inside the minor-heap reservation.
inline bool Is_young_ptr(const void *p) {
  return (uintnat)p > vorn_minor_heaps_start && (uintnat)p < vorn_minor_heaps_end;
}
inline bool Is_young(value v) { return Is_block(v) && Is_young_ptr((const void *)v); }

// Flags of vorn_alloc_small_dispatch.
enum : int {
  VORN_FROM_C = 0,
  VORN_DO_TRACK = 1,    // the allocation profiler may sample this allocation
  VORN_FROM_VORN = 2,   // from the interpreter: pending actions may run callbacks and raise
};

// The slow path of every young allocation; on return young_ptr points at the reserved header
// slot of a block of wosize fields, and nothing may allocate before the header is written.
void vorn_alloc_small_dispatch(vorn_domain_state *state, intnat wosize, int flags, int nallocs,
                               unsigned char *encoded_alloc_lens);

inline uintnat vorn_young_limit(vorn_domain_state *d) {
  return __atomic_load_n(&d->young_limit, __ATOMIC_RELAXED);
}

// The young fast path for a block of 1..Max_young_wosize fields. `before_gc` runs before the
// slow path (the interpreter saves its registers there) and `after_gc` after it; the fields
// are left for the caller to fill before the next allocation.
#define Vorn_alloc_small_hooked(result, wosize, tag, flags, before_gc, after_gc)                   \
  do {                                                                                             \
    vorn_domain_state *vorn__d = vorn_domain_state_checked();                                      \
    vorn__d->young_ptr -= Whsize_wosize(wosize);                                                   \
    if ((uintnat)vorn__d->young_ptr < vorn_young_limit(vorn__d)) [[unlikely]] {                    \
      before_gc;                                                                                   \
      vorn_alloc_small_dispatch(vorn__d, (intnat)(wosize), (flags), 1, nullptr);                   \
      after_gc;                                                                                    \
    }                                                                                              \
    *vorn__d->young_ptr = Make_header((wosize), (tag), 0);                                         \
    (result) = Val_hp(vorn__d->young_ptr);                                                         \
  } while (0)

inline value vorn_alloc_young(mlsize_t wosize, tag_t tag, int flags) {
  value v;
  Vorn_alloc_small_hooked(v, wosize, tag, flags, (void)0, (void)0);
  return v;
}

// Allocation functions; each returns the value of the new block (its first field).
value vorn_alloc(mlsize_t wosize, tag_t tag);
value vorn_alloc_small(mlsize_t wosize, tag_t tag);
value vorn_alloc_1(tag_t tag, value a);
value vorn_alloc_2(tag_t tag, value a, value b);
value vorn_alloc_3(tag_t tag, value a, value b, value c);
value vorn_alloc_4(tag_t tag, value a, value b, value c, value d);
value vorn_alloc_5(tag_t tag, value a, value b, value c, value d, value e);
value vorn_alloc_6(tag_t tag, value a, value b, value c, value d, value e, value f);
value vorn_alloc_7(tag_t tag, value a, value b, value c, value d, value e, value f, value g);
value vorn_alloc_8(tag_t tag, value a, value b, value c, value d, value e, value f, value g,
                   value h);
value vorn_alloc_9(tag_t tag, value a, value b, value c, value d, value e, value f, value g,
                   value h, value i);
value vorn_alloc_tuple(mlsize_t n);
value vorn_alloc_string(mlsize_t len);
value vorn_copy_string(const char *s);
value vorn_alloc_initialized_string(mlsize_t len, const char *contents);
value vorn_alloc_float_array(mlsize_t len);
value vorn_alloc_array(value (*funct)(const char *), const char *const *array);
value vorn_copy_string_array(const char *const *array);
value vorn_alloc_some(value v);
VORN_PRIM value vorn_atomic_make_contended(value v);

// Shared-heap allocation; the fields are not initialised: the caller fills every one before
// the next allocation or poll, storing pointers with vorn_initialize.
value vorn_alloc_shr(mlsize_t wosize, tag_t tag);
value vorn_alloc_shr_reserved(mlsize_t wosize, tag_t tag, reserved_t reserved);
// The same, returning 0 instead of raising Out_of_memory.
value vorn_alloc_shr_noexc(mlsize_t wosize, tag_t tag);

// If young_ptr < young_limit, serves the pending interrupt with extra_root registered as a
// local root; returns extra_root (possibly moved).
value vorn_check_urgent_gc(value extra_root);

// ORs flags[i] for every integer i of the language list.
int vorn_convert_flag_list(value list, const int *flags);

// The write barrier, for a store into an existing block.
void vorn_modify(volatile value *fp, value v);
// The first store into a field of a freshly allocated shared block.
void vorn_initialize(volatile value *fp, value v);
#define Store_field(block, offset, val) vorn_modify(&Field((block), (offset)), (val))

// Out-of-heap resources held by heap blocks, which speed up the collectors.
void vorn_alloc_dependent_memory(mlsize_t nbytes);
void vorn_free_dependent_memory(mlsize_t nbytes);
void vorn_adjust_gc_speed(mlsize_t res, mlsize_t max);
void vorn_adjust_minor_gc_speed(mlsize_t res, mlsize_t max);

// Primitives.
VORN_PRIM_UNLISTED value vorn_set_fields(value obj, value v);
VORN_PRIM value vorn_atomic_load(value ref);
VORN_PRIM value vorn_atomic_load_field(value obj, value i);
VORN_PRIM value vorn_atomic_exchange(value ref, value v);
VORN_PRIM value vorn_atomic_exchange_field(value obj, value i, value v);
VORN_PRIM value vorn_atomic_cas(value ref, value oldv, value newv);
VORN_PRIM value vorn_atomic_cas_field(value obj, value i, value oldv, value newv);
VORN_PRIM value vorn_atomic_fetch_add(value ref, value incr);
VORN_PRIM value vorn_atomic_fetch_add_field(value obj, value i, value incr);
