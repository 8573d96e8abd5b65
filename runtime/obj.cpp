// Object primitives: inspecting and building blocks directly, public method lookup, object
// identifiers, placeholder blocks for recursive definitions, and the fuzzing area.
//
// Object identifiers come from a process-wide counter in chunks of 1024; each domain hands out
// the identifiers of its current chunk through oo_next_id_local without synchronisation, so
// identifiers are unique across domains.
#include "vorn/obj.h"

#include <atomic>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/ints.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// ---- Inspecting and building blocks ----

VORN_PRIM value vorn_obj_tag(value v) {
  if (Is_long(v)) return Val_int(1000);
  if ((v & (sizeof(value) - 1)) != 0) return Val_int(1002);
  return Val_int(Tag_val(v));
}

VORN_PRIM value vorn_obj_raw_field(value v, value i) {
  return vorn_copy_nativeint(Field(v, Long_val(i)));
}

// Bypasses the write barrier: only for fields that hold no pointer.
VORN_PRIM value vorn_obj_set_raw_field(value v, value i, value n) {
  Field(v, Long_val(i)) = Nativeint_val(n);
  return Val_unit;
}

VORN_PRIM value vorn_obj_block(value tag, value size) {
  tag_t tg = (tag_t)Long_val(tag);
  mlsize_t sz = (mlsize_t)Long_val(size);
  if (tg == Custom_tag || (tg == Closure_tag && sz < 2) || (tg == String_tag && sz < 1))
    vorn_invalid_argument("Obj.new_block");
  value res = vorn_alloc(sz, tg);
  if (tg == Closure_tag) Closinfo_val(res) = Make_closinfo(0, 2);
  if (tg == String_tag) Field(res, sz - 1) = 0;
  return res;
}

VORN_PRIM value vorn_obj_with_tag(value new_tag, value arg) {
  VORN_PARAM2(new_tag, arg);
  VORN_LOCAL1(res);
  mlsize_t sz = Wosize_val(arg);
  tag_t tg = (tag_t)Long_val(new_tag);
  if (sz == 0) {
    res = vorn_atom(tg);
  } else if (tg >= No_scan_tag) {
    res = vorn_alloc(sz, tg);
    memcpy(Bp_val(res), Bp_val(arg), Bsize_wsize(sz));
  } else if (sz <= Max_young_wosize) {
    res = vorn_alloc_small(sz, tg);
    for (mlsize_t i = 0; i < sz; i++) Field(res, i) = Field(arg, i);
  } else {
    res = vorn_alloc_shr(sz, tg);
    for (mlsize_t i = 0; i < sz; i++) vorn_initialize(&Field(res, i), Field(arg, i));
    res = vorn_process_pending_actions_with_root(res);
  }
  VORN_RETURN(res);
}

VORN_PRIM value vorn_obj_dup(value arg) { return vorn_obj_with_tag(Val_int(Tag_val(arg)), arg); }

VORN_PRIM value vorn_obj_add_offset(value v, value offset) { return v + (value)Int32_val(offset); }

VORN_PRIM value vorn_obj_compare_and_swap(value v, value i, value oldv, value newv) {
  value res = vorn_atomic_cas_field(v, i, oldv, newv);
  vorn_check_urgent_gc(Val_unit);
  return res;
}

VORN_PRIM value vorn_obj_is_shared(value v) { return Val_bool(!Is_young(v)); }

// The even word 2n, used as a raw pointer.
VORN_PRIM value vorn_int_as_pointer(value n) { return n - 1; }

// ---- Objects ----

// The method table holds the tagged count n in field 0, then pairs (closure, tag) from field
// 2, by ascending tag; the raw word 0 says that no method has this tag.
VORN_PRIM value vorn_get_public_method(value obj, value tag) {
  value meths = Field(obj, 0);
  intnat lo = 3, hi = Field(meths, 0);
  while (lo < hi) {
    intnat mid = ((lo + hi) / 2) | 1;
    if (tag < Field(meths, mid))
      hi = mid - 2;
    else
      lo = mid;
  }
  // An empty table has no field 3.
  if ((mlsize_t)lo >= Wosize_val(meths) || Field(meths, lo) != tag) return 0;
  return Field(meths, lo - 1);
}

static std::atomic<uintnat> oo_next_id{0};
constexpr uintnat Oo_id_chunk = 1024;

static value next_oo_id() {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->oo_next_id_local % Oo_id_chunk == 0)
    d->oo_next_id_local = oo_next_id.fetch_add(Oo_id_chunk);
  return Val_long((intnat)d->oo_next_id_local++);
}

VORN_PRIM value vorn_fresh_oo_id(value) { return next_oo_id(); }

VORN_PRIM value vorn_set_oo_id(value obj) {
  Field(obj, 1) = next_oo_id();
  return obj;
}

// ---- Placeholders of recursive definitions ----

VORN_PRIM value vorn_alloc_dummy(value size) { return vorn_alloc((mlsize_t)Long_val(size), 0); }
VORN_PRIM value vorn_alloc_dummy_float(value size) {
  return vorn_alloc((mlsize_t)Long_val(size) * Double_wosize, 0);
}
VORN_PRIM value vorn_alloc_dummy_lazy(value) { return vorn_alloc(1, 0); }

// The caller guarantees that both blocks have the same size.
VORN_PRIM value vorn_update_dummy(value dummy, value newval) {
  if (Wosize_val(dummy) == 0) return Val_unit;
  tag_t tag = Tag_val(newval);
  mlsize_t size = Wosize_val(newval);
  Tag_val(dummy) = (unsigned char)tag;
  if (tag == Double_array_tag) {
    memcpy(Bp_val(dummy), Bp_val(newval), Bsize_wsize(size));
  } else {
    for (mlsize_t i = 0; i < size; i++) vorn_modify(&Field(dummy, i), Field(newval, i));
  }
  return Val_unit;
}

VORN_PRIM value vorn_update_dummy_lazy(value dummy, value newval) {
  if (Is_block(newval)) {
    tag_t tag = Tag_val(newval);
    if (tag == Lazy_tag || tag == Forcing_tag || tag == Forward_tag)
      return vorn_update_dummy(dummy, newval);
  }
  vorn_modify(&Field(dummy, 0), newval);
  Tag_val(dummy) = Forward_tag;
  return Val_unit;
}

// ---- The fuzzing area (no instrumented code writes into it in this build) ----

constexpr asize_t Afl_map_size = 1 << 16;
unsigned char *vorn_afl_area_ptr = nullptr;
uintnat vorn_afl_prev_loc = 0;

VORN_PRIM_UNLISTED value vorn_setup_afl(value) {
  if (__atomic_load_n(&vorn_afl_area_ptr, __ATOMIC_ACQUIRE) != nullptr) return Val_unit;
  unsigned char *area = (unsigned char *)vorn_stat_alloc(Afl_map_size);
  memset(area, 0, Afl_map_size);
  unsigned char *expected = nullptr;
  if (!__atomic_compare_exchange_n(&vorn_afl_area_ptr, &expected, area, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    vorn_stat_free(area);
  return Val_unit;
}

VORN_PRIM value vorn_reset_afl_instrumentation(value) { return Val_unit; }
