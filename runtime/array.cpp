// Arrays: checked and unchecked access, creation, sub-arrays, concatenation, blit and fill, for
// uniform arrays (tag 0, one value per field) and flat float arrays (tag 254, two words per
// element).
//
// Arrays of up to Max_young_wosize words are young; larger ones are allocated in the shared
// heap and filled with initialising stores, so that no shared array ever points into a minor
// heap without being remembered. Other domains may read an array while it is written: words
// are then written one store each, never torn; memcpy/memmove are used only when this domain
// runs alone.
#include "vorn/array.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

constexpr mlsize_t Max_float_array_length = Max_wosize / Double_wosize;
// Concatenations of up to this many arrays keep their tables on the machine stack.
constexpr intnat Static_concat_tables = 16;

static bool is_float_array(value a) { return Tag_val(a) == Double_array_tag; }

static mlsize_t array_count(value a) {
  return is_float_array(a) ? Wosize_val(a) / Double_wosize : Wosize_val(a);
}

static bool running_alone() { return vorn_num_domains_running.load() == 1; }

// A single store, so that another domain reading the field never sees a torn word.
static void store_word(value *field, value v) { __atomic_store_n(field, v, __ATOMIC_RELAXED); }

// ---- Length and access ----

VORN_PRIM_UNLISTED value vorn_array_length(value a) { return Val_long(array_count(a)); }
VORN_PRIM_UNLISTED value vorn_is_double_array(value a) { return Val_bool(is_float_array(a)); }

static mlsize_t checked_index(value a, value index) {
  intnat i = Long_val(index);
  if (i < 0 || (mlsize_t)i >= array_count(a)) vorn_array_bound_error();
  return (mlsize_t)i;
}

VORN_PRIM value vorn_floatarray_unsafe_get(value a, value i) {
  return vorn_copy_double(Double_flat_field(a, Long_val(i)));
}
VORN_PRIM value vorn_floatarray_unsafe_set(value a, value i, value v) {
  Store_double_flat_field(a, Long_val(i), Double_val(v));
  return Val_unit;
}
VORN_PRIM value vorn_floatarray_get(value a, value i) {
  return vorn_copy_double(Double_flat_field(a, checked_index(a, i)));
}
VORN_PRIM value vorn_floatarray_set(value a, value i, value v) {
  Store_double_flat_field(a, checked_index(a, i), Double_val(v));
  return Val_unit;
}

VORN_PRIM value vorn_array_get_addr(value a, value i) { return Field(a, checked_index(a, i)); }
VORN_PRIM value vorn_array_set_addr(value a, value i, value v) {
  vorn_modify(&Field(a, checked_index(a, i)), v);
  return Val_unit;
}

VORN_PRIM value vorn_array_get(value a, value i) {
  return is_float_array(a) ? vorn_floatarray_get(a, i) : vorn_array_get_addr(a, i);
}
VORN_PRIM value vorn_array_set(value a, value i, value v) {
  return is_float_array(a) ? vorn_floatarray_set(a, i, v) : vorn_array_set_addr(a, i, v);
}
VORN_PRIM value vorn_array_unsafe_get(value a, value i) {
  return is_float_array(a) ? vorn_floatarray_unsafe_get(a, i) : Field(a, Long_val(i));
}
VORN_PRIM value vorn_array_unsafe_set(value a, value i, value v) {
  if (is_float_array(a)) return vorn_floatarray_unsafe_set(a, i, v);
  vorn_modify(&Field(a, Long_val(i)), v);
  return Val_unit;
}

// ---- Creation ----

VORN_PRIM value vorn_uniform_array_make(value len, value init) {
  VORN_PARAM2(len, init);
  VORN_LOCAL1(res);
  mlsize_t size = (mlsize_t)Long_val(len);
  if (size == 0) {
    res = vorn_atom(0);
  } else if (size <= Max_young_wosize) {
    res = vorn_alloc_small(size, 0);
    for (mlsize_t i = 0; i < size; i++) Field(res, i) = init;
  } else if (size > Max_wosize) {
    vorn_invalid_argument("Array.make");
  } else {
    // One minor collection instead of remembering every field of the new shared array.
    // Join: runtime events (count EV_C_FORCE_MINOR_MAKE_VECT with value 1 here).
    if (Is_young(init)) vorn_minor_collection();
    res = vorn_alloc_shr(size, 0);
    for (mlsize_t i = 0; i < size; i++) Field(res, i) = init;
  }
  res = vorn_process_pending_actions_with_root(res);
  VORN_RETURN(res);
}

VORN_PRIM value vorn_floatarray_make_unboxed(value len, double d) {
  mlsize_t size = (mlsize_t)Long_val(len);
  if (size == 0) return vorn_atom(0);
  if (size > Max_float_array_length) vorn_invalid_argument("Array.make");
  value res = vorn_alloc(size * Double_wosize, Double_array_tag);
  for (mlsize_t i = 0; i < size; i++) Store_double_flat_field(res, i, d);
  return vorn_process_pending_actions_with_root(res);
}

VORN_PRIM value vorn_floatarray_make(value len, value init) {
  return vorn_floatarray_make_unboxed(len, Double_val(init));
}

VORN_PRIM value vorn_array_make(value len, value init) {
  if (Is_block(init) && Tag_val(init) == Double_tag)
    return vorn_floatarray_make_unboxed(len, Double_val(init));
  return vorn_uniform_array_make(len, init);
}
VORN_PRIM value vorn_make_vect(value len, value init) { return vorn_array_make(len, init); }

VORN_PRIM value vorn_floatarray_create(value len) {
  mlsize_t words = (mlsize_t)Long_val(len) * Double_wosize;
  value res;
  if (words > Max_young_wosize) {
    if (words > Max_wosize) vorn_invalid_argument("Float.Array.create");
    res = vorn_alloc_shr(words, Double_array_tag);
  } else if (words == 0) {
    return vorn_atom(0);
  } else {
    res = vorn_alloc_small(words, Double_array_tag);
  }
  return vorn_process_pending_actions_with_root(res);
}
VORN_PRIM value vorn_array_create_float(value len) { return vorn_floatarray_create(len); }
VORN_PRIM value vorn_make_float_vect(value len) { return vorn_floatarray_create(len); }

// A uniform array of boxed floats as a flat float array; any other array is returned as is.
VORN_PRIM value vorn_array_of_uniform_array(value init) {
  mlsize_t size = Wosize_val(init);
  if (size == 0 || Is_long(Field(init, 0)) || Tag_val(Field(init, 0)) != Double_tag) return init;
  VORN_PARAM1(init);
  VORN_LOCAL1(res);
  res = vorn_alloc_float_array(size);
  for (mlsize_t i = 0; i < size; i++) Store_double_flat_field(res, i, Double_val(Field(init, i)));
  res = vorn_process_pending_actions_with_root(res);
  VORN_RETURN(res);
}
VORN_PRIM value vorn_make_array(value init) { return vorn_array_of_uniform_array(init); }

// ---- Gathering: sub, append and concat ----

// Copies n words between young or fresh arrays, one store per word unless this domain runs
// alone.
static void copy_words(value *dst, const value *src, mlsize_t n) {
  if (running_alone()) {
    memcpy(dst, src, Bsize_wsize(n));
    return;
  }
  for (mlsize_t i = 0; i < n; i++) store_word(&dst[i], src[i]);
}

static value gather_floats(intnat num, const value *arrays, const mlsize_t *offsets,
                           const mlsize_t *lengths, mlsize_t size) {
  if (size > Max_float_array_length) vorn_invalid_argument("Array.concat");
  value res = vorn_alloc(size * Double_wosize, Double_array_tag);
  for (intnat i = 0, pos = 0; i < num; pos += lengths[i], i++)
    memcpy((double *)res + pos, (const double *)arrays[i] + offsets[i],
           lengths[i] * sizeof(double));
  return res;
}

// The arrays are registered by the caller.
static value gather_values(intnat num, const value *arrays, const mlsize_t *offsets,
                           const mlsize_t *lengths, mlsize_t size) {
  if (size <= Max_young_wosize) {
    value res = vorn_alloc_small(size, 0);
    for (intnat i = 0, pos = 0; i < num; pos += lengths[i], i++)
      copy_words(&Field(res, pos), &Field(arrays[i], offsets[i]), lengths[i]);
    return res;
  }
  if (size > Max_wosize) vorn_invalid_argument("Array.concat");
  value res = vorn_alloc_shr(size, 0);
  for (intnat i = 0, pos = 0; i < num; i++)
    for (mlsize_t j = 0; j < lengths[i]; j++, pos++)
      vorn_initialize(&Field(res, pos), Field(arrays[i], offsets[i] + j));
  // Many initialising stores may have remembered many fields: let the collector run.
  return vorn_process_pending_actions_with_root(res);
}

// The concatenation of the ranges (arrays[i], offsets[i], lengths[i]); a float array when the
// first array with fields is one.
static value array_gather(intnat num, value *arrays, const mlsize_t *offsets,
                          const mlsize_t *lengths) {
  mlsize_t size = 0;
  bool floats = false, decided = false;
  for (intnat i = 0; i < num; i++) {
    if (lengths[i] > (mlsize_t)-1 - size) vorn_invalid_argument("Array.concat");
    size += lengths[i];
    if (!decided && Wosize_val(arrays[i]) != 0) {
      floats = is_float_array(arrays[i]);
      decided = true;
    }
  }
  if (size == 0) return vorn_atom(0);
  VORN_PARAM0;
  VORN_LOCAL_ARRAY(arrays, num);
  value res = floats ? gather_floats(num, arrays, offsets, lengths, size)
                     : gather_values(num, arrays, offsets, lengths, size);
  VORN_RETURN(res);
}

VORN_PRIM value vorn_array_sub(value a, value ofs, value len) {
  mlsize_t offset = (mlsize_t)Long_val(ofs), length = (mlsize_t)Long_val(len);
  return array_gather(1, &a, &offset, &length);
}
VORN_PRIM value vorn_uniform_array_sub(value a, value ofs, value len) {
  return vorn_array_sub(a, ofs, len);
}
VORN_PRIM value vorn_floatarray_sub(value a, value ofs, value len) {
  return vorn_array_sub(a, ofs, len);
}

VORN_PRIM value vorn_array_append(value a1, value a2) {
  value arrays[2] = {a1, a2};
  mlsize_t offsets[2] = {0, 0};
  mlsize_t lengths[2] = {array_count(a1), array_count(a2)};
  return array_gather(2, arrays, offsets, lengths);
}
VORN_PRIM value vorn_uniform_array_append(value a1, value a2) { return vorn_array_append(a1, a2); }
VORN_PRIM value vorn_floatarray_append(value a1, value a2) { return vorn_array_append(a1, a2); }

// Fills the three tables from the language list of arrays.
static void concat_tables(value list, value *arrays, mlsize_t *offsets, mlsize_t *lengths) {
  for (intnat i = 0; list != Val_emptylist; list = Field(list, 1), i++) {
    arrays[i] = Field(list, 0);
    offsets[i] = 0;
    lengths[i] = array_count(arrays[i]);
  }
}

VORN_PRIM value vorn_array_concat(value list) {
  intnat num = 0;
  for (value l = list; l != Val_emptylist; l = Field(l, 1)) num++;
  if (num <= Static_concat_tables) {
    value arrays[Static_concat_tables];
    mlsize_t offsets[Static_concat_tables], lengths[Static_concat_tables];
    concat_tables(list, arrays, offsets, lengths);
    return array_gather(num, arrays, offsets, lengths);
  }
  value *arrays = (value *)vorn_stat_alloc(num * sizeof(value));
  mlsize_t *offsets = (mlsize_t *)vorn_stat_alloc_noexc(num * sizeof(mlsize_t));
  mlsize_t *lengths = (mlsize_t *)vorn_stat_alloc_noexc(num * sizeof(mlsize_t));
  if (offsets == nullptr || lengths == nullptr) {
    vorn_stat_free(lengths);
    vorn_stat_free(offsets);
    vorn_stat_free(arrays);
    vorn_raise_out_of_memory();
  }
  concat_tables(list, arrays, offsets, lengths);
  value res = array_gather(num, arrays, offsets, lengths);
  vorn_stat_free(lengths);
  vorn_stat_free(offsets);
  vorn_stat_free(arrays);
  return res;
}
VORN_PRIM value vorn_uniform_array_concat(value list) { return vorn_array_concat(list); }
VORN_PRIM value vorn_floatarray_concat(value list) { return vorn_array_concat(list); }

// ---- Blit and fill (the library has checked the ranges) ----

VORN_PRIM value vorn_floatarray_blit(value a1, value ofs1, value a2, value ofs2, value n) {
  memmove((double *)a2 + Long_val(ofs2), (const double *)a1 + Long_val(ofs1),
          Long_val(n) * sizeof(double));
  return Val_unit;
}

VORN_PRIM value vorn_uniform_array_blit(value a1, value ofs1, value a2, value ofs2, value n) {
  intnat count = Long_val(n);
  if (count == 0) return Val_unit;
  value *src = &Field(a1, Long_val(ofs1)), *dst = &Field(a2, Long_val(ofs2));
  if (Is_young(a2)) {
    if (running_alone())
      memmove(dst, src, Bsize_wsize(count));
    else if (dst < src)
      for (intnat i = 0; i < count; i++) store_word(&dst[i], src[i]);
    else
      for (intnat i = count - 1; i >= 0; i--) store_word(&dst[i], src[i]);
    return Val_unit;
  }
  if (a1 == a2 && Long_val(ofs1) < Long_val(ofs2))
    for (intnat i = count - 1; i >= 0; i--) vorn_modify(&dst[i], src[i]);
  else
    for (intnat i = 0; i < count; i++) vorn_modify(&dst[i], src[i]);
  vorn_check_urgent_gc(Val_unit);
  return Val_unit;
}

VORN_PRIM value vorn_array_blit(value a1, value ofs1, value a2, value ofs2, value n) {
  if (is_float_array(a2)) return vorn_floatarray_blit(a1, ofs1, a2, ofs2, n);
  return vorn_uniform_array_blit(a1, ofs1, a2, ofs2, n);
}

VORN_PRIM value vorn_floatarray_fill_unboxed(value a, value ofs, value len, double d) {
  for (intnat i = Long_val(ofs), end = i + Long_val(len); i < end; i++)
    Store_double_flat_field(a, i, d);
  return Val_unit;
}
VORN_PRIM value vorn_floatarray_fill(value a, value ofs, value len, value v) {
  return vorn_floatarray_fill_unboxed(a, ofs, len, Double_val(v));
}

// Records a field of a shared block that now holds a young value.
static void remember_field(vorn_domain_state *d, value *field) {
  vorn_ref_table *tbl = &d->minor_tables->major_ref;
  if (tbl->ptr >= tbl->limit) vorn_realloc_ref_table(tbl);
  *tbl->ptr++ = field;
}

VORN_PRIM value vorn_uniform_array_fill(value a, value ofs, value len, value v) {
  value *fp = &Field(a, Long_val(ofs));
  intnat n = Long_val(len);
  if (Is_young(a)) {
    for (intnat i = 0; i < n; i++) fp[i] = v;
    return Val_unit;
  }
  vorn_domain_state *d = vorn_state;
  bool young = Is_young(v);
  for (intnat i = 0; i < n; i++) {
    value old = fp[i];
    if (old == v) continue;
    fp[i] = v;
    if (Is_block(old) && !Is_young(old) && vorn_marking_started()) vorn_darken(d, old, nullptr);
    if (young) remember_field(d, &fp[i]);
  }
  if (young) vorn_check_urgent_gc(Val_unit);
  return Val_unit;
}

VORN_PRIM value vorn_array_fill(value a, value ofs, value len, value v) {
  if (is_float_array(a)) return vorn_floatarray_fill(a, ofs, len, v);
  return vorn_uniform_array_fill(a, ofs, len, v);
}
