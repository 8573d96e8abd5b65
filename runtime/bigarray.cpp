// Bigarrays: allocation and shared ownership of the data, element access, views, bulk
// operations, and the custom operations (finalisation, comparison, hashing, serialization).
//
// Invariants kept here:
//  - an array's data hold vorn_ba_num_elts elements of its kind, laid out row-major (C layout)
//    or column-major (Fortran layout) with the extents of `dim`;
//  - a view (VORN_BA_SUBARRAY) of a managed or mapped array always has a proxy, shared with the
//    array it was made from; an array without a proxy is the only user of its memory;
//  - the proxy's count is the number of arrays pointing at it; the one that takes it to zero
//    releases the memory.
#include "vorn/bigarray.h"

#include <cstdarg>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "vorn/alloc.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/hash.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

const int vorn_ba_element_size[VORN_BA_FIRST_UNIMPLEMENTED_KIND] = {
    4, 8, 1, 1, 2, 2, 4, 8, sizeof(value), sizeof(value), 8, 16, 1, 2};

const custom_operations vorn_ba_ops = {
    "_bigarr02",        vorn_ba_finalize,    vorn_ba_compare, vorn_ba_hash,
    vorn_ba_serialize,  vorn_ba_deserialize, nullptr,         nullptr};

const custom_operations vorn_ba_mapped_input_ops = {
    "_bigarray",        vorn_ba_finalize,    vorn_ba_compare, vorn_ba_hash,
    vorn_ba_serialize,  vorn_ba_deserialize, nullptr,         nullptr};

static int kind_of(const vorn_ba_array *b) { return (int)(b->flags & VORN_BA_KIND_MASK); }
static int element_size(const vorn_ba_array *b) { return vorn_ba_element_size[kind_of(b)]; }
static bool is_fortran(const vorn_ba_array *b) { return (b->flags & VORN_BA_LAYOUT_MASK) != 0; }
static intnat management(const vorn_ba_array *b) { return b->flags & VORN_BA_MANAGED_MASK; }
static bool is_complex(int kind) { return kind == VORN_BA_COMPLEX32 || kind == VORN_BA_COMPLEX64; }

// ---- Half-precision floats ----

double vorn_double_of_float16(uint16_t x) {
  uint64_t sign = (uint64_t)(x >> 15) << 63;
  unsigned exponent = (x >> 10) & 0x1F;
  uint64_t fraction = x & 0x3FF;
  if (exponent == 0) {
    double magnitude = (double)fraction * 0x1p-24;
    return sign != 0 ? -magnitude : magnitude;
  }
  // Infinities and NaNs keep their fraction at the top of the wider one.
  uint64_t wide_exponent = exponent == 31 ? 0x7FF : exponent - 15 + 1023;
  uint64_t bits = sign | wide_exponent << 52 | fraction << 42;
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// The unsigned m / 2^shift rounded to nearest, ties to even.
static uint32_t shift_rounding(uint32_t m, int shift) {
  uint32_t result = m >> shift, rest = m & ((1u << shift) - 1), half = 1u << (shift - 1);
  if (rest > half || (rest == half && (result & 1) != 0)) result++;
  return result;
}

uint16_t vorn_float16_of_double(double d) {
  float f = (float)d;
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  uint16_t sign = (uint16_t)((bits >> 16) & 0x8000);
  uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return sign | 0x7E00;   // NaN
  if (magnitude >= 0x47800000) return sign | 0x7C00;  // 65536 or more: infinity
  if (magnitude >= 0x38800000)                        // 2^-14 or more: normal
    // Re-biasing the exponent by 127 - 15 keeps the fraction's top 10 bits in place; a
    // rounding carry moves into the exponent (up to infinity).
    return sign | (uint16_t)shift_rounding(magnitude - (112u << 23), 13);
  int exponent = (int)(magnitude >> 23);
  if (exponent < 102) return sign;  // below 2^-25: rounds to zero
  // A subnormal half counts units of 2^-24.
  uint32_t mantissa = (magnitude & 0x7FFFFF) | 0x800000;
  return sign | (uint16_t)shift_rounding(mantissa, 126 - exponent);
}

// ---- Sizes ----

// The product of the extents; false when it overflows the word.
static bool checked_count(int num_dims, const intnat *dim, uintnat *count) {
  uintnat n = 1;
  for (int i = 0; i < num_dims; i++)
    if (__builtin_mul_overflow(n, (uintnat)dim[i], &n)) return false;
  *count = n;
  return true;
}

// The same times the element size of the kind.
static bool checked_bytes(int kind, int num_dims, const intnat *dim, uintnat *bytes) {
  uintnat n;
  return checked_count(num_dims, dim, &n) &&
         !__builtin_mul_overflow(n, (uintnat)vorn_ba_element_size[kind], bytes);
}

// The descriptor's bytes in the custom block.
static uintnat payload_bytes(intnat num_dims) { return (4 + (uintnat)num_dims) * sizeof(value); }
// The words of descriptor that the custom block v has room for.
static mlsize_t descriptor_room(value v) { return Wosize_val(v) - 1; }

uintnat vorn_ba_num_elts(const vorn_ba_array *b) {
  uintnat n = 1;
  for (intnat i = 0; i < b->num_dims; i++) n *= (uintnat)b->dim[i];
  return n;
}

uintnat vorn_ba_byte_size(const vorn_ba_array *b) {
  return vorn_ba_num_elts(b) * (uintnat)element_size(b);
}

// ---- Allocation and shared ownership ----

value vorn_ba_alloc(int flags, int num_dims, void *data, const intnat *dim) {
  intnat dimcopy[VORN_BA_MAX_NUM_DIMS];
  for (int i = 0; i < num_dims; i++) dimcopy[i] = dim[i];
  int kind = flags & VORN_BA_KIND_MASK;
  uintnat size;
  if (!checked_bytes(kind, num_dims, dimcopy, &size)) vorn_raise_out_of_memory();
  if (data == nullptr) {
    data = malloc(size);
    if (data == nullptr && size != 0) vorn_raise_out_of_memory();
    flags |= VORN_BA_MANAGED;
  }
  bool owning = (flags & VORN_BA_MANAGED_MASK) == VORN_BA_MANAGED && (flags & VORN_BA_SUBARRAY) == 0;
  value v = vorn_alloc_custom_mem(&vorn_ba_ops, payload_bytes(num_dims), owning ? size : 0);
  vorn_ba_array *b = Vorn_ba_array_val(v);
  b->data = data;
  b->num_dims = num_dims;
  b->flags = flags;
  b->proxy = nullptr;
  for (int i = 0; i < num_dims; i++) b->dim[i] = dimcopy[i];
  return v;
}

value vorn_ba_alloc_dims(int flags, int num_dims, void *data, ...) {
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  va_list ap;
  va_start(ap, data);
  for (int i = 0; i < num_dims; i++) dim[i] = va_arg(ap, intnat);
  va_end(ap);
  return vorn_ba_alloc(flags, num_dims, data, dim);
}

void vorn_ba_update_proxy(vorn_ba_array *b1, vorn_ba_array *b2) {
  if (management(b1) == VORN_BA_EXTERNAL) return;
  if (b1->proxy != nullptr) {
    b2->proxy = b1->proxy;
    b1->proxy->refcount.fetch_add(1);
    return;
  }
  vorn_ba_proxy *proxy = (vorn_ba_proxy *)malloc(sizeof(vorn_ba_proxy));
  if (proxy == nullptr) {
    // Without a proxy the view must not release the memory it points into.
    b2->flags = (b2->flags & ~VORN_BA_MANAGED_MASK) | VORN_BA_EXTERNAL;
    vorn_raise_out_of_memory();
  }
  new (&proxy->refcount) std::atomic<intnat>(2);
  proxy->data = b1->data;
  proxy->size = management(b1) == VORN_BA_MAPPED_FILE ? vorn_ba_byte_size(b1) : 0;
  b1->proxy = b2->proxy = proxy;
}

void *vorn_ba_release_memory(vorn_ba_array *b, uintnat *size) {
  if (management(b) == VORN_BA_EXTERNAL) return nullptr;
  vorn_ba_proxy *proxy = b->proxy;
  if (proxy == nullptr) {
    *size = vorn_ba_byte_size(b);
    return b->data;
  }
  if (proxy->refcount.fetch_sub(1) != 1) return nullptr;
  void *data = proxy->data;
  *size = proxy->size;
  free(proxy);
  return data;
}

void vorn_ba_finalize(value v) {
  // A block too small for a descriptor was left by a refused message and holds nothing.
  if (descriptor_room(v) < 4) return;
  vorn_ba_array *b = Vorn_ba_array_val(v);
  // External memory is not ours; a mapped file has its own finaliser.
  if (management(b) != VORN_BA_MANAGED) return;
  uintnat size;
  free(vorn_ba_release_memory(b, &size));
}

// ---- Elements ----

// One element in its storage form.
union element {
  float f32[2];
  double f64[2];
  uint8_t u8;
  uint16_t u16;
  int32_t i32;
  int64_t i64;
  intnat n;
};

static element encode(int kind, value v) {
  element e;
  memset(&e, 0, sizeof e);
  switch (kind) {
  case VORN_BA_FLOAT32: e.f32[0] = (float)Double_val(v); break;
  case VORN_BA_FLOAT64: e.f64[0] = Double_val(v); break;
  case VORN_BA_FLOAT16: e.u16 = vorn_float16_of_double(Double_val(v)); break;
  case VORN_BA_SINT8:
  case VORN_BA_UINT8:
  case VORN_BA_CHAR: e.u8 = (uint8_t)Long_val(v); break;
  case VORN_BA_SINT16:
  case VORN_BA_UINT16: e.u16 = (uint16_t)Long_val(v); break;
  case VORN_BA_INT32: e.i32 = Int32_val(v); break;
  case VORN_BA_INT64: e.i64 = Int64_val(v); break;
  case VORN_BA_VORN_INT: e.n = Long_val(v); break;
  case VORN_BA_NATIVE_INT: e.n = Nativeint_val(v); break;
  case VORN_BA_COMPLEX32:
    e.f32[0] = (float)Double_flat_field(v, 0);
    e.f32[1] = (float)Double_flat_field(v, 1);
    break;
  case VORN_BA_COMPLEX64:
    e.f64[0] = Double_flat_field(v, 0);
    e.f64[1] = Double_flat_field(v, 1);
    break;
  }
  return e;
}

template <typename T> static T load(const void *p, uintnat i = 0) {
  T x;
  memcpy(&x, (const char *)p + i * sizeof(T), sizeof x);
  return x;
}

static value copy_complex(double re, double im) {
  value v = vorn_alloc_small(2 * Double_wosize, Double_array_tag);
  Store_double_flat_field(v, 0, re);
  Store_double_flat_field(v, 1, im);
  return v;
}

static value decode(int kind, const void *p) {
  switch (kind) {
  case VORN_BA_FLOAT32: return vorn_copy_double(load<float>(p));
  case VORN_BA_FLOAT64: return vorn_copy_double(load<double>(p));
  case VORN_BA_FLOAT16: return vorn_copy_double(vorn_double_of_float16(load<uint16_t>(p)));
  case VORN_BA_SINT8: return Val_int(load<int8_t>(p));
  case VORN_BA_UINT8:
  case VORN_BA_CHAR: return Val_int(load<uint8_t>(p));
  case VORN_BA_SINT16: return Val_int(load<int16_t>(p));
  case VORN_BA_UINT16: return Val_int(load<uint16_t>(p));
  case VORN_BA_INT32: return vorn_copy_int32(load<int32_t>(p));
  case VORN_BA_INT64: return vorn_copy_int64(load<int64_t>(p));
  case VORN_BA_VORN_INT: return Val_long(load<intnat>(p));
  case VORN_BA_NATIVE_INT: return vorn_copy_nativeint(load<intnat>(p));
  case VORN_BA_COMPLEX32: return copy_complex(load<float>(p, 0), load<float>(p, 1));
  case VORN_BA_COMPLEX64: return copy_complex(load<double>(p, 0), load<double>(p, 1));
  }
  __builtin_unreachable();  // every kind is below VORN_BA_FIRST_UNIMPLEMENTED_KIND
}

// The position in elements of an index vector, checking every index against its extent.
static intnat offset_of(const vorn_ba_array *b, const intnat *index) {
  intnat ofs = 0;
  if (!is_fortran(b)) {
    for (intnat i = 0; i < b->num_dims; i++) {
      if ((uintnat)index[i] >= (uintnat)b->dim[i]) vorn_array_bound_error();
      ofs = ofs * b->dim[i] + index[i];
    }
  } else {
    for (intnat i = b->num_dims - 1; i >= 0; i--) {
      if ((uintnat)(index[i] - 1) >= (uintnat)b->dim[i]) vorn_array_bound_error();
      ofs = ofs * b->dim[i] + (index[i] - 1);
    }
  }
  return ofs;
}

// The address of the element at the tagged indices, or the error `wrong_count`.
static char *element_address(vorn_ba_array *b, const value *ind, int nind, const char *wrong_count) {
  if (nind != b->num_dims) vorn_invalid_argument(wrong_count);
  intnat index[VORN_BA_MAX_NUM_DIMS];
  for (int i = 0; i < nind; i++) index[i] = Long_val(ind[i]);
  return (char *)b->data + offset_of(b, index) * element_size(b);
}

value vorn_ba_get_N(value vb, const value *ind, int nind) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  return decode(kind_of(b), element_address(b, ind, nind, "Bigarray.get: wrong number of indices"));
}

value vorn_ba_set_N(value vb, const value *args, int nargs) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  char *p = element_address(b, args, nargs - 1, "Bigarray.set: wrong number of indices");
  element e = encode(kind_of(b), args[nargs - 1]);
  memcpy(p, &e, (size_t)element_size(b));
  return Val_unit;
}

// ---- Creation and element primitives ----

// The extents of a language array, checked against the limit and for signs.
static int extents_of(value vdims, intnat *dim, const char *bad_count, const char *negative) {
  mlsize_t num_dims = Wosize_val(vdims);
  if (num_dims > VORN_BA_MAX_NUM_DIMS) vorn_invalid_argument(bad_count);
  for (mlsize_t i = 0; i < num_dims; i++) {
    dim[i] = Long_val(Field(vdims, i));
    if (dim[i] < 0) vorn_invalid_argument(negative);
  }
  return (int)num_dims;
}

VORN_PRIM value vorn_ba_create(value vkind, value vlayout, value vdims) {
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  int num_dims = extents_of(vdims, dim, "Bigarray.create: bad number of dimensions",
                            "Bigarray.create: negative dimension");
  intnat kind = Long_val(vkind), layout = Long_val(vlayout);
  // Beyond these, the kind would index past the kinds' tables and the layout would set other
  // flags.
  if (kind < 0 || kind >= VORN_BA_FIRST_UNIMPLEMENTED_KIND) vorn_invalid_argument("Bigarray.create: bad kind");
  if (layout != 0 && layout != 1) vorn_invalid_argument("Bigarray.create: bad layout");
  return vorn_ba_alloc((int)(kind | layout << VORN_BA_LAYOUT_SHIFT), num_dims, nullptr, dim);
}

VORN_PRIM value vorn_ba_get_1(value vb, value i) { return vorn_ba_get_N(vb, &i, 1); }

VORN_PRIM value vorn_ba_get_2(value vb, value i, value j) {
  value ind[2] = {i, j};
  return vorn_ba_get_N(vb, ind, 2);
}

VORN_PRIM value vorn_ba_get_3(value vb, value i, value j, value k) {
  value ind[3] = {i, j, k};
  return vorn_ba_get_N(vb, ind, 3);
}

VORN_PRIM value vorn_ba_get_generic(value vb, value vind) {
  return vorn_ba_get_N(vb, &Field(vind, 0), (int)Wosize_val(vind));
}

VORN_PRIM value vorn_ba_set_1(value vb, value i, value v) {
  value args[2] = {i, v};
  return vorn_ba_set_N(vb, args, 2);
}

VORN_PRIM value vorn_ba_set_2(value vb, value i, value j, value v) {
  value args[3] = {i, j, v};
  return vorn_ba_set_N(vb, args, 3);
}

VORN_PRIM value vorn_ba_set_3(value vb, value i, value j, value k, value v) {
  value args[4] = {i, j, k, v};
  return vorn_ba_set_N(vb, args, 4);
}

VORN_PRIM value vorn_ba_set_generic(value vb, value vind, value v) {
  value args[VORN_BA_MAX_NUM_DIMS + 1];
  mlsize_t nind = Wosize_val(vind);
  if (nind > VORN_BA_MAX_NUM_DIMS) vorn_invalid_argument("Bigarray.set: wrong number of indices");
  for (mlsize_t i = 0; i < nind; i++) args[i] = Field(vind, i);
  args[nind] = v;
  return vorn_ba_set_N(vb, args, (int)nind + 1);
}

// ---- Multi-byte access to byte arrays (little-endian, bounded by the first extent) ----

// The address of the `width` bytes at byte index vind.
static unsigned char *bytes_at(value vb, value vind, intnat width) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  intnat i = Long_val(vind);
  // A 0-dimensional array holds one element.
  intnat extent = b->num_dims > 0 ? b->dim[0] : 1;
  if (i < 0 || i >= extent - (width - 1)) vorn_array_bound_error();
  return (unsigned char *)b->data + i;
}

static uint64_t read_le(value vb, value vind, int width) {
  const unsigned char *p = bytes_at(vb, vind, width);
  uint64_t x = 0;
  for (int k = width - 1; k >= 0; k--) x = x << 8 | p[k];
  return x;
}

static value write_le(value vb, value vind, int width, uint64_t x) {
  unsigned char *p = bytes_at(vb, vind, width);
  for (int k = 0; k < width; k++, x >>= 8) p[k] = (unsigned char)x;
  return Val_unit;
}

VORN_PRIM value vorn_ba_uint8_get16(value vb, value vind) { return Val_int((int)read_le(vb, vind, 2)); }

VORN_PRIM value vorn_ba_uint8_get32(value vb, value vind) {
  return vorn_copy_int32((int32_t)read_le(vb, vind, 4));
}

VORN_PRIM value vorn_ba_uint8_get64(value vb, value vind) {
  return vorn_copy_int64((int64_t)read_le(vb, vind, 8));
}

VORN_PRIM value vorn_ba_uint8_set16(value vb, value vind, value v) {
  return write_le(vb, vind, 2, (uint64_t)Long_val(v));
}

VORN_PRIM value vorn_ba_uint8_set32(value vb, value vind, value v) {
  return write_le(vb, vind, 4, (uint32_t)Int32_val(v));
}

VORN_PRIM value vorn_ba_uint8_set64(value vb, value vind, value v) {
  return write_le(vb, vind, 8, (uint64_t)Int64_val(v));
}

// ---- Shape ----

VORN_PRIM value vorn_ba_num_dims(value vb) { return Val_long(Vorn_ba_array_val(vb)->num_dims); }

VORN_PRIM value vorn_ba_kind(value vb) { return Val_int(kind_of(Vorn_ba_array_val(vb))); }

VORN_PRIM value vorn_ba_layout(value vb) {
  return Val_int(is_fortran(Vorn_ba_array_val(vb)) ? 1 : 0);
}

static value dim_at(value vb, intnat n) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  if (n < 0 || n >= b->num_dims) vorn_invalid_argument("Bigarray.dim");
  return Val_long(b->dim[n]);
}

VORN_PRIM value vorn_ba_dim(value vb, value vn) { return dim_at(vb, Long_val(vn)); }
VORN_PRIM value vorn_ba_dim_1(value vb) { return dim_at(vb, 0); }
VORN_PRIM value vorn_ba_dim_2(value vb) { return dim_at(vb, 1); }
VORN_PRIM value vorn_ba_dim_3(value vb) { return dim_at(vb, 2); }

// ---- Views ----

// A view of vb's memory (which starts at data) with the given flags and extents, keeping vb's
// operations record and sharing its proxy.
static value make_view(value vb, intnat flags, int num_dims, void *data, const intnat *dim) {
  VORN_PARAM1(vb);
  VORN_LOCAL1(view);
  view = vorn_ba_alloc((int)flags | VORN_BA_SUBARRAY, num_dims, data, dim);
  Custom_ops_val(view) = Custom_ops_val(vb);
  vorn_ba_update_proxy(Vorn_ba_array_val(vb), Vorn_ba_array_val(view));
  VORN_RETURN(view);
}

VORN_PRIM value vorn_ba_slice(value vb, value vind) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  intnat num_inds = (intnat)Wosize_val(vind), num_dims = b->num_dims;
  if (num_inds > num_dims) vorn_invalid_argument("Bigarray.slice: too many indices");
  intnat index[VORN_BA_MAX_NUM_DIMS];
  const intnat *kept;
  if (!is_fortran(b)) {
    // The given indices fix the first dimensions.
    for (intnat i = 0; i < num_dims; i++) index[i] = i < num_inds ? Long_val(Field(vind, i)) : 0;
    kept = b->dim + num_inds;
  } else {
    // They fix the last ones.
    intnat first = num_dims - num_inds;
    for (intnat i = 0; i < num_dims; i++) index[i] = i < first ? 1 : Long_val(Field(vind, i - first));
    kept = b->dim;
  }
  char *data = (char *)b->data + offset_of(b, index) * element_size(b);
  return make_view(vb, b->flags, (int)(num_dims - num_inds), data, kept);
}

VORN_PRIM value vorn_ba_sub(value vb, value vofs, value vlen) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  intnat ofs = Long_val(vofs), len = Long_val(vlen), num_dims = b->num_dims;
  // A 0-dimensional array has no dimension to restrict.
  if (num_dims == 0) vorn_invalid_argument("Bigarray.sub: bad sub-array");
  // C layout: the first dimension; Fortran layout: the last one, counted from 1.
  intnat changed = 0, stride = 1;
  if (!is_fortran(b)) {
    for (intnat i = 1; i < num_dims; i++) stride *= b->dim[i];
  } else {
    changed = num_dims - 1;
    for (intnat i = 0; i < changed; i++) stride *= b->dim[i];
    ofs--;
  }
  if (ofs < 0 || len < 0 || ofs + len > b->dim[changed])
    vorn_invalid_argument("Bigarray.sub: bad sub-array");
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  for (intnat i = 0; i < num_dims; i++) dim[i] = b->dim[i];
  dim[changed] = len;
  char *data = (char *)b->data + ofs * stride * element_size(b);
  return make_view(vb, b->flags, (int)num_dims, data, dim);
}

VORN_PRIM value vorn_ba_change_layout(value vb, value vlayout) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  intnat layout = Long_val(vlayout) << VORN_BA_LAYOUT_SHIFT;
  if (layout == (b->flags & VORN_BA_LAYOUT_MASK)) return vb;
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  for (intnat i = 0; i < b->num_dims; i++) dim[i] = b->dim[b->num_dims - 1 - i];
  intnat flags = (b->flags & (VORN_BA_KIND_MASK | VORN_BA_MANAGED_MASK)) | layout;
  return make_view(vb, flags, (int)b->num_dims, b->data, dim);
}

VORN_PRIM value vorn_ba_reshape(value vb, value vdims) {
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  int num_dims = extents_of(vdims, dim, "Bigarray.reshape: bad number of dimensions",
                            "Bigarray.reshape: negative dimension");
  uintnat num_elts;
  if (!checked_count(num_dims, dim, &num_elts) || num_elts != vorn_ba_num_elts(b))
    vorn_invalid_argument("Bigarray.reshape: size mismatch");
  return make_view(vb, b->flags, num_dims, b->data, dim);
}

// ---- Bulk operations ----

// Copies or stores this many bytes or more outside the domain.
constexpr uintnat Blit_blocking_bytes = 16384;
constexpr uintnat Fill_blocking_stores = 4096;

// Runs f outside the domain when `blocking`; the arrays are registered roots of the caller.
template <typename F> static void maybe_blocking(bool blocking, F f) {
  if (blocking) vorn_enter_blocking_section();
  f();
  if (blocking) vorn_leave_blocking_section();
}

VORN_PRIM value vorn_ba_blit(value vsrc, value vdst) {
  VORN_PARAM2(vsrc, vdst);
  vorn_ba_array *src = Vorn_ba_array_val(vsrc), *dst = Vorn_ba_array_val(vdst);
  bool same_shape = src->num_dims == dst->num_dims;
  for (intnat i = 0; same_shape && i < src->num_dims; i++) same_shape = src->dim[i] == dst->dim[i];
  if (!same_shape) vorn_invalid_argument("Bigarray.blit: dimension mismatch");
  uintnat bytes = vorn_ba_byte_size(src);
  void *from = src->data, *to = dst->data;
  bool blocking = bytes >= Blit_blocking_bytes || management(src) == VORN_BA_MAPPED_FILE ||
                  management(dst) == VORN_BA_MAPPED_FILE;
  maybe_blocking(blocking, [&] { memmove(to, from, bytes); });
  VORN_RETURN(Val_unit);
}

template <typename T> static void fill_units(void *data, uintnat n, const element &e) {
  T x;
  memcpy(&x, &e, sizeof x);
  T *p = (T *)data;
  for (uintnat i = 0; i < n; i++) p[i] = x;
}

namespace {
struct two_doubles {
  double re, im;
};
} // namespace

// Stores e into n elements of `size` bytes.
static void fill_elements(void *data, uintnat n, int size, const element &e) {
  switch (size) {
  case 1: memset(data, e.u8, n); break;
  case 2: fill_units<uint16_t>(data, n, e); break;
  case 4: fill_units<uint32_t>(data, n, e); break;
  case 8: fill_units<uint64_t>(data, n, e); break;
  case 16: fill_units<two_doubles>(data, n, e); break;
  }
}

VORN_PRIM value vorn_ba_fill(value vb, value v) {
  VORN_PARAM2(vb, v);
  vorn_ba_array *b = Vorn_ba_array_val(vb);
  int kind = kind_of(b), size = element_size(b);
  element e = encode(kind, v);
  uintnat n = vorn_ba_num_elts(b);
  void *data = b->data;
  uintnat stores = is_complex(kind) ? 2 * n : n;
  bool blocking = stores >= Fill_blocking_stores || management(b) == VORN_BA_MAPPED_FILE;
  maybe_blocking(blocking, [&] { fill_elements(data, n, size, e); });
  VORN_RETURN(Val_unit);
}

// ---- Comparison ----

namespace {
// A half-precision element, compared once widened to single precision.
struct half_bits {
  uint16_t bits;
};
} // namespace

template <typename T> static T as_number(T x) { return x; }
static float as_number(half_bits h) { return (float)vorn_double_of_float16(h.bits); }

// n elements stored as S, in storage order. For floats, an unordered pair is reported to the
// structural comparison and ordered NaN-first.
template <typename S> static int compare_elements(const void *p1, const void *p2, uintnat n) {
  for (uintnat i = 0; i < n; i++) {
    auto a = as_number(load<S>(p1, i)), b = as_number(load<S>(p2, i));
    if (a < b) return -1;
    if (a > b) return 1;
    if constexpr (std::is_floating_point_v<decltype(a)>) {
      if (a != b) {
        vorn_domain_state_checked()->compare_unordered = 1;
        if (a == a) return 1;
        if (b == b) return -1;
      }
    }
  }
  return 0;
}

int vorn_ba_compare(value v1, value v2) {
  vorn_ba_array *b1 = Vorn_ba_array_val(v1), *b2 = Vorn_ba_array_val(v2);
  intnat f1 = b1->flags & (VORN_BA_KIND_MASK | VORN_BA_LAYOUT_MASK);
  intnat f2 = b2->flags & (VORN_BA_KIND_MASK | VORN_BA_LAYOUT_MASK);
  if (f1 != f2) return (int)(f2 - f1);
  if (b1->num_dims != b2->num_dims) return (int)(b2->num_dims - b1->num_dims);
  for (intnat i = 0; i < b1->num_dims; i++)
    if (b1->dim[i] != b2->dim[i]) return b1->dim[i] < b2->dim[i] ? -1 : 1;
  uintnat n = vorn_ba_num_elts(b1);
  const void *p1 = b1->data, *p2 = b2->data;
  switch (kind_of(b1)) {
  case VORN_BA_COMPLEX32: n *= 2; [[fallthrough]];
  case VORN_BA_FLOAT32: return compare_elements<float>(p1, p2, n);
  case VORN_BA_COMPLEX64: n *= 2; [[fallthrough]];
  case VORN_BA_FLOAT64: return compare_elements<double>(p1, p2, n);
  case VORN_BA_FLOAT16: return compare_elements<half_bits>(p1, p2, n);
  case VORN_BA_SINT8: return compare_elements<int8_t>(p1, p2, n);
  case VORN_BA_UINT8:
  case VORN_BA_CHAR: return compare_elements<uint8_t>(p1, p2, n);
  case VORN_BA_SINT16: return compare_elements<int16_t>(p1, p2, n);
  case VORN_BA_UINT16: return compare_elements<uint16_t>(p1, p2, n);
  case VORN_BA_INT32: return compare_elements<int32_t>(p1, p2, n);
  case VORN_BA_INT64: return compare_elements<int64_t>(p1, p2, n);
  case VORN_BA_VORN_INT:
  case VORN_BA_NATIVE_INT: return compare_elements<intnat>(p1, p2, n);
  }
  return 0;
}

// ---- Hashing ----

// The first min(n, limit) elements stored as S, each mixed by mix.
template <typename S, typename Mix>
static uint32_t mix_each(uint32_t h, const void *p, uintnat n, uintnat limit, Mix mix) {
  if (n > limit) n = limit;
  for (uintnat i = 0; i < n; i++) h = mix(h, load<S>(p, i));
  return h;
}

// n bytes as little-endian words, then the last 1 to 3 bytes as a partial word.
static uint32_t mix_bytes(uint32_t h, const unsigned char *p, uintnat n) {
  uintnat i = 0;
  for (; i + 4 <= n; i += 4) h = vorn_hash_mix_uint32(h, load<uint32_t>(p + i));
  if (i < n) {
    uint32_t w = 0;
    for (uintnat k = 0; i + k < n; k++) w |= (uint32_t)p[i + k] << (8 * k);
    h = vorn_hash_mix_uint32(h, w);
  }
  return h;
}

// n 16-bit elements two at a time (the first in the low half), then a last odd one.
static uint32_t mix_halves(uint32_t h, const uint16_t *p, uintnat n) {
  uintnat i = 0;
  for (; i + 2 <= n; i += 2)
    h = vorn_hash_mix_uint32(h, load<uint16_t>(p, i) | (uint32_t)load<uint16_t>(p, i + 1) << 16);
  if (i < n) h = vorn_hash_mix_uint32(h, load<uint16_t>(p, i));
  return h;
}

// All NaNs alike, and -0 like +0.
static uint32_t normalized_half(uint16_t x) {
  if ((x & 0x7C00) == 0x7C00 && (x & 0x3FF) != 0) return 0x7C01;
  return x == 0x8000 ? 0 : x;
}

intnat vorn_ba_hash(value v) {
  vorn_ba_array *b = Vorn_ba_array_val(v);
  uintnat n = vorn_ba_num_elts(b);
  const void *p = b->data;
  uint32_t h = 0;
  switch (kind_of(b)) {
  case VORN_BA_CHAR:
  case VORN_BA_SINT8:
  case VORN_BA_UINT8: h = mix_bytes(h, (const unsigned char *)p, n < 256 ? n : 256); break;
  case VORN_BA_SINT16:
  case VORN_BA_UINT16: h = mix_halves(h, (const uint16_t *)p, n < 128 ? n : 128); break;
  case VORN_BA_INT32: h = mix_each<uint32_t>(h, p, n, 64, vorn_hash_mix_uint32); break;
  case VORN_BA_INT64: h = mix_each<int64_t>(h, p, n, 32, vorn_hash_mix_int64); break;
  case VORN_BA_VORN_INT:
  case VORN_BA_NATIVE_INT: h = mix_each<intnat>(h, p, n, 64, vorn_hash_mix_intnat); break;
  case VORN_BA_FLOAT32: h = mix_each<float>(h, p, n, 64, vorn_hash_mix_float); break;
  case VORN_BA_COMPLEX32: h = mix_each<float>(h, p, 2 * n, 64, vorn_hash_mix_float); break;
  case VORN_BA_FLOAT64: h = mix_each<double>(h, p, n, 32, vorn_hash_mix_double); break;
  case VORN_BA_COMPLEX64: h = mix_each<double>(h, p, 2 * n, 32, vorn_hash_mix_double); break;
  case VORN_BA_FLOAT16:
    h = mix_each<uint16_t>(h, p, n, 128, [](uint32_t acc, uint16_t x) {
      return vorn_hash_mix_uint32(acc, normalized_half(x));
    });
    break;
  }
  return (intnat)h;
}

// ---- Serialization ----
//
// Payload: num_dims and the kind and layout bits (4 bytes each); each extent in 2 bytes, or
// 0xFFFF and then 8 bytes; a marker byte 0 for the word-sized kinds (their elements are 32-bit);
// the elements as big-endian units of `serial_unit` bytes (bytes, 2, 4 or 8; complex elements
// are two units).

constexpr int Serial_unit[VORN_BA_FIRST_UNIMPLEMENTED_KIND] = {4, 8, 1, 1, 2, 2, 4, 8, 4, 4, 4, 8, 1, 2};
constexpr uintnat Extent_escape = 0xFFFF;

static bool has_word_marker(int kind) { return kind == VORN_BA_VORN_INT || kind == VORN_BA_NATIVE_INT; }

void vorn_ba_serialize(value v, uintnat *bsize_32, uintnat *bsize_64) {
  vorn_ba_array *b = Vorn_ba_array_val(v);
  int kind = kind_of(b);
  vorn_serialize_int_4((int32_t)b->num_dims);
  vorn_serialize_int_4((int32_t)(b->flags & (VORN_BA_KIND_MASK | VORN_BA_LAYOUT_MASK)));
  for (intnat i = 0; i < b->num_dims; i++) {
    uintnat d = (uintnat)b->dim[i];
    if (d < Extent_escape) {
      vorn_serialize_int_2((int)d);
    } else {
      vorn_serialize_int_2((int)Extent_escape);
      vorn_serialize_int_8((int64_t)d);
    }
  }
  if (has_word_marker(kind)) vorn_serialize_int_1(0);
  int unit = Serial_unit[kind];
  intnat units = (intnat)(vorn_ba_byte_size(b) / (uintnat)unit);
  switch (unit) {
  case 1: vorn_serialize_block_1(b->data, units); break;
  case 2: vorn_serialize_block_2(b->data, units); break;
  case 4: vorn_serialize_block_4(b->data, units); break;
  case 8: vorn_serialize_block_8(b->data, units); break;
  }
  // The descriptor's words on a 32-bit and on a 64-bit reader.
  *bsize_32 = (4 + (uintnat)b->num_dims) * 4;
  *bsize_64 = (4 + (uintnat)b->num_dims) * 8;
}

// dst is the payload of the custom block being read, which the deserializer sized from the
// message: a descriptor that would not fit it is refused before anything is written past it.
uintnat vorn_ba_deserialize(void *dst) {
  vorn_ba_array *b = (vorn_ba_array *)dst;
  mlsize_t room = descriptor_room((value)dst - sizeof(value));
  if (room < 4) vorn_deserialize_error("input_value: wrong number of bigarray dimensions");
  // Finalisable as it stands (external, no data) until the data exist.
  b->data = nullptr;
  b->num_dims = 0;
  b->flags = VORN_BA_EXTERNAL;
  b->proxy = nullptr;
  uint32_t num_dims = vorn_deserialize_uint_4();
  if (num_dims > VORN_BA_MAX_NUM_DIMS || 4 + num_dims > room)
    vorn_deserialize_error("input_value: wrong number of bigarray dimensions");
  intnat flags = vorn_deserialize_uint_4() & (VORN_BA_KIND_MASK | VORN_BA_LAYOUT_MASK);
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  for (uint32_t i = 0; i < num_dims; i++) {
    uint64_t d = (uint64_t)vorn_deserialize_uint_2();
    if (d == Extent_escape) d = vorn_deserialize_uint_8();
    if (d > (uint64_t)INTPTR_MAX) vorn_deserialize_error("input_value: size overflow for bigarray");
    dim[i] = (intnat)d;
  }
  int kind = (int)(flags & VORN_BA_KIND_MASK);
  uintnat size;
  if (!checked_count((int)num_dims, dim, &size))
    vorn_deserialize_error("input_value: size overflow for bigarray");
  if (kind >= VORN_BA_FIRST_UNIMPLEMENTED_KIND) vorn_deserialize_error("input_value: bad bigarray kind");
  if (!checked_bytes(kind, (int)num_dims, dim, &size))
    vorn_deserialize_error("input_value: size overflow for bigarray");
  if (has_word_marker(kind) && vorn_deserialize_uint_1() != 0)
    vorn_deserialize_error("input_value: cannot read bigarray with 64-bit Nuvex ints");
  // Nothing can fail once the data are allocated: the elements are all there.
  vorn_deserialize_need(size);
  void *data = malloc(size);
  if (data == nullptr && size != 0) vorn_deserialize_error("input_value: out of memory for bigarray");
  b->data = data;
  b->num_dims = num_dims;
  b->flags = flags | VORN_BA_MANAGED;
  for (uint32_t i = 0; i < num_dims; i++) b->dim[i] = dim[i];
  int unit = Serial_unit[kind];
  intnat units = (intnat)(size / (uintnat)unit);
  switch (unit) {
  case 1: vorn_deserialize_block_1(data, units); break;
  case 2: vorn_deserialize_block_2(data, units); break;
  case 4: vorn_deserialize_block_4(data, units); break;
  case 8: vorn_deserialize_block_8(data, units); break;
  }
  return payload_bytes(num_dims);
}
