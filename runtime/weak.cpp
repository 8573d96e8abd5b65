// Ephemerons and weak arrays: creation, the field accessors with their cleaning of dead keys,
// the copying readers, blits, and the test of a key's death that marking and cleaning share.
//
// Any domain may read and write an ephemeron while others mark. Every accessor first cleans
// the field it touches (phase E only), waits out vorn_ephe_locked keys, and while marking is in
// progress darkens what it hands out, since the value becomes reachable through the result.
// Stores record young values in the domain's ephe_ref table instead of the major_ref one, so
// that the minor collection decides young keys itself; nothing stored is darkened.
#include "vorn/weak.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/shared_heap.h"
#include "vorn/signals.h"

static header_t ephe_none_block[2] = {Make_header(1, Abstract_tag, NOT_MARKABLE), (header_t)Val_unit};
static header_t ephe_locked_block[2] = {Make_header(1, Abstract_tag, NOT_MARKABLE), (header_t)Val_unit};
value vorn_ephe_none = Val_hp(&ephe_none_block[0]);
value vorn_ephe_locked = Val_hp(&ephe_locked_block[0]);

vorn_ephe_info *vorn_alloc_ephe_info() {
  return (vorn_ephe_info *)vorn_stat_calloc_noexc(1, sizeof(vorn_ephe_info));
}

// Deciding keys.

static bool is_lazy_like(tag_t t) {
  return t == Forward_tag || t == Lazy_tag || t == Forcing_tag || t == Double_tag;
}

void vorn_ephe_await_key(value e, mlsize_t i) {
  Vorn_spin_wait_while(__atomic_load_n(&Field(e, i), __ATOMIC_ACQUIRE) == vorn_ephe_locked);
}

// Short-cuts forward blocks in key field i; false when the key counts as live without
// examination (an integer target, or one of the tags a forward block must keep).
static bool shortcut_forward_key(value e, mlsize_t i, value *key) {
  while (Is_block(*key) && !Is_young(*key) && Tag_val(*key) == Forward_tag) {
    value f = Field(*key, 0);
    if (Is_long(f)) return false;
    if (Is_young(f)) {
      if (is_lazy_like(Tag_hd(vorn_get_header_val(f)))) return false;
      vorn_add_to_ephe_ref_table(vorn_state, e, i);
    } else if (is_lazy_like(Tag_val(f))) {
      return false;
    }
    Field(e, i) = f;
    *key = f;
  }
  return true;
}

bool vorn_ephe_key_is_dead(value e, mlsize_t i) {
  vorn_ephe_await_key(e, i);
  value key = Field(e, i);
  if (key == vorn_ephe_none || Is_long(key)) return false;
  if (!shortcut_forward_key(e, i, &key) || key == vorn_ephe_none || Is_young(key)) return false;
  if (Tag_val(key) == Infix_tag) key -= Infix_offset_val(key);
  return Has_status_val(key, UNMARKED);
}

void vorn_ephe_clean(value e) {
  bool release_data = false;
  for (mlsize_t i = Ephe_key_offset; i < Wosize_val(e); i++) {
    if (vorn_ephe_key_is_dead(e, i)) {
      Field(e, i) = vorn_ephe_none;
      release_data = true;
    }
  }
  if (release_data && Field(e, Ephe_data_offset) != vorn_ephe_none)
    Field(e, Ephe_data_offset) = vorn_ephe_none;
}

// Field access.

static bool cleaning_phase() { return vorn_gc_phase == Phase_sweep_ephe; }

static void darken_if_marking(value v) {
  if (vorn_marking_started()) vorn_darken(vorn_state, v, nullptr);
}

// Cleans field i before an access: the whole ephemeron for the datum, the key alone otherwise
// (its death releases the datum too).
static void clean_field(value e, mlsize_t i) {
  if (i == Ephe_data_offset) {
    if (cleaning_phase()) vorn_ephe_clean(e);
    return;
  }
  if (!cleaning_phase()) {
    vorn_ephe_await_key(e, i);
  } else if (vorn_ephe_key_is_dead(e, i)) {
    Field(e, i) = vorn_ephe_none;
    Field(e, Ephe_data_offset) = vorn_ephe_none;
  }
}

static void ephe_modify(value e, mlsize_t i, value v) {
  if (Is_young(v) && !Is_young(Field(e, i))) vorn_add_to_ephe_ref_table(vorn_state, e, i);
  Field(e, i) = v;
}

static mlsize_t key_field(value e, value n, const char *what) {
  intnat k = Long_val(n);
  if (k < 0 || (uintnat)k >= Wosize_val(e) - Ephe_key_offset) vorn_invalid_argument(what);
  return (mlsize_t)k + Ephe_key_offset;
}

static value set_field(value e, mlsize_t i, value v) {
  clean_field(e, i);
  ephe_modify(e, i, v);
  return Val_unit;
}

static value get_field(value e, mlsize_t i) {
  VORN_PARAM1(e);
  VORN_LOCAL1(res);
  clean_field(e, i);
  value v = Field(e, i);
  if (v == vorn_ephe_none) {
    res = Val_none;
  } else {
    darken_if_marking(v);
    res = vorn_alloc_some(v);
  }
  VORN_RETURN(vorn_process_pending_actions_with_root(res));
}

static value check_field(value e, mlsize_t i) {
  clean_field(e, i);
  return Val_bool(Field(e, i) != vorn_ephe_none);
}

// Fills a copy of the same size and tag: raw blocks and a closure's code part byte for byte,
// every other field darkened while marking and stored through the write barrier.
static void fill_copy(value copy, value block) {
  tag_t tag = Tag_val(block);
  if (tag >= No_scan_tag) {
    memcpy(Bp_val(copy), Bp_val(block), Bosize_val(block));
    return;
  }
  mlsize_t start = tag == Closure_tag ? Start_env_closinfo(Closinfo_val(block)) : 0;
  memcpy(Bp_val(copy), Bp_val(block), Bsize_wsize(start));
  for (mlsize_t i = start; i < Wosize_val(block); i++) {
    value f = Field(block, i);
    darken_if_marking(f);
    vorn_modify(&Field(copy, i), f);
  }
}

// A copy of the field's value, so that the value itself is not kept alive by the result.
// Integers and custom blocks are returned themselves; an infix pointer is copied with its
// whole closure. The allocation of the copy may collect, so the field is read again after it.
static value get_field_copy(value e, mlsize_t i) {
  VORN_PARAM1(e);
  VORN_LOCAL2(copy, res);
  for (;;) {
    clean_field(e, i);
    value v = Field(e, i);
    if (v == vorn_ephe_none) {
      res = Val_none;
      break;
    }
    if (Is_long(v) || Tag_val(v) == Custom_tag) {
      if (Is_block(v)) darken_if_marking(v);
      res = vorn_alloc_some(v);
      break;
    }
    mlsize_t offset = Tag_val(v) == Infix_tag ? Infix_offset_val(v) : 0;
    value block = v - offset;
    if (copy == Val_unit || Tag_val(copy) != Tag_val(block) || Wosize_val(copy) != Wosize_val(block)) {
      copy = vorn_alloc(Wosize_val(block), Tag_val(block));
      continue;
    }
    fill_copy(copy, block);
    res = vorn_alloc_some(copy + offset);
    break;
  }
  VORN_RETURN(vorn_process_pending_actions_with_root(res));
}

// Primitives.

VORN_PRIM value vorn_ephe_create(value len) {
  intnat k = Long_val(len);
  if (k < 0 || (uintnat)k > Ephe_max_keys) vorn_invalid_argument("Weak.create");
  vorn_domain_state *d = vorn_domain_state_checked();
  value e = vorn_alloc_shr((mlsize_t)k + Ephe_key_offset, Abstract_tag);
  Field(e, Ephe_link_offset) = d->ephe_info->live;
  d->ephe_info->live = e;
  for (mlsize_t i = Ephe_data_offset; i < Wosize_val(e); i++) Field(e, i) = vorn_ephe_none;
  return vorn_process_pending_actions_with_root(e);
}

VORN_PRIM value vorn_ephe_set_key(value e, value n, value el) {
  return set_field(e, key_field(e, n, "Weak.set"), el);
}

VORN_PRIM value vorn_ephe_unset_key(value e, value n) {
  return set_field(e, key_field(e, n, "Weak.set"), vorn_ephe_none);
}

VORN_PRIM_UNLISTED value vorn_ephe_set_key_option(value e, value n, value el) {
  return set_field(e, key_field(e, n, "Weak.set"), Is_block(el) ? Field(el, 0) : vorn_ephe_none);
}

VORN_PRIM value vorn_ephe_set_data(value e, value el) { return set_field(e, Ephe_data_offset, el); }

VORN_PRIM value vorn_ephe_unset_data(value e) { return set_field(e, Ephe_data_offset, vorn_ephe_none); }

VORN_PRIM value vorn_ephe_get_key(value e, value n) { return get_field(e, key_field(e, n, "Weak.get")); }

VORN_PRIM value vorn_ephe_get_key_copy(value e, value n) {
  return get_field_copy(e, key_field(e, n, "Weak.get"));
}

VORN_PRIM value vorn_ephe_get_data(value e) { return get_field(e, Ephe_data_offset); }

VORN_PRIM value vorn_ephe_get_data_copy(value e) { return get_field_copy(e, Ephe_data_offset); }

VORN_PRIM value vorn_ephe_check_key(value e, value n) {
  return check_field(e, key_field(e, n, "Weak.check"));
}

VORN_PRIM value vorn_ephe_check_data(value e) { return check_field(e, Ephe_data_offset); }

// Keys [ofs, ofs+len) of es to [ofd, ofd+len) of ed, in the order that lets overlapping ranges
// of one ephemeron come out as if copied through a temporary.
VORN_PRIM value vorn_ephe_blit_key(value es, value ofs, value ed, value ofd, value len) {
  intnat s = Long_val(ofs), t = Long_val(ofd), l = Long_val(len);
  intnat keys_s = (intnat)(Wosize_val(es) - Ephe_key_offset);
  intnat keys_d = (intnat)(Wosize_val(ed) - Ephe_key_offset);
  if (s < 0 || t < 0 || l < 0 || s > keys_s - l || t > keys_d - l) vorn_invalid_argument("Weak.blit");
  if (l == 0) return Val_unit;
  if (cleaning_phase()) {
    vorn_ephe_clean(es);
    vorn_ephe_clean(ed);
  }
  mlsize_t from = (mlsize_t)s + Ephe_key_offset, to = (mlsize_t)t + Ephe_key_offset;
  auto copy_key = [&](mlsize_t k) {
    vorn_ephe_await_key(ed, to + k);
    vorn_ephe_await_key(es, from + k);
    ephe_modify(ed, to + k, Field(es, from + k));
  };
  if (to < from) {
    for (mlsize_t k = 0; k < (mlsize_t)l; k++) copy_key(k);
  } else {
    for (mlsize_t k = (mlsize_t)l; k-- > 0;) copy_key(k);
  }
  return Val_unit;
}

VORN_PRIM value vorn_ephe_blit_data(value es, value ed) {
  if (cleaning_phase()) {
    vorn_ephe_clean(es);
    vorn_ephe_clean(ed);
  }
  value v = Field(es, Ephe_data_offset);
  ephe_modify(ed, Ephe_data_offset, v);
  darken_if_marking(v);
  return Val_unit;
}

VORN_PRIM value vorn_weak_create(value len) { return vorn_ephe_create(len); }
VORN_PRIM value vorn_weak_set(value e, value n, value el) { return vorn_ephe_set_key_option(e, n, el); }
VORN_PRIM value vorn_weak_get(value e, value n) { return vorn_ephe_get_key(e, n); }
VORN_PRIM value vorn_weak_get_copy(value e, value n) { return vorn_ephe_get_key_copy(e, n); }
VORN_PRIM value vorn_weak_check(value e, value n) { return vorn_ephe_check_key(e, n); }
VORN_PRIM value vorn_weak_blit(value es, value ofs, value ed, value ofd, value len) {
  return vorn_ephe_blit_key(es, ofs, ed, ofd, len);
}
