// Bigarrays: multi-dimensional arrays of unboxed numbers whose data lie outside the heap.
//
// The value is a custom block whose payload is a vorn_ba_array descriptor (4 + num_dims words).
// The data are shared between an array and the views made from it (slices, sub-arrays,
// reshaped and re-laid-out arrays); the first view creates a proxy that counts the arrays
// using the memory, and the last one finalised releases it. Arrays without a proxy own their
// memory alone (managed) or not at all (external).
#pragma once

#include <atomic>

#include "custom.h"
#include "value.h"

enum vorn_ba_kind : int {
  VORN_BA_FLOAT32 = 0,
  VORN_BA_FLOAT64 = 1,
  VORN_BA_SINT8 = 2,
  VORN_BA_UINT8 = 3,
  VORN_BA_SINT16 = 4,
  VORN_BA_UINT16 = 5,
  VORN_BA_INT32 = 6,
  VORN_BA_INT64 = 7,
  VORN_BA_VORN_INT = 8,    // the untagged integer, one word
  VORN_BA_NATIVE_INT = 9,  // one word
  VORN_BA_COMPLEX32 = 10,  // two floats, real first
  VORN_BA_COMPLEX64 = 11,  // two doubles, real first
  VORN_BA_CHAR = 12,
  VORN_BA_FLOAT16 = 13,    // IEEE binary16 in storage
  VORN_BA_FIRST_UNIMPLEMENTED_KIND = 14,
};

enum vorn_ba_layout : int {
  VORN_BA_C_LAYOUT = 0,          // row-major, indices from 0
  VORN_BA_FORTRAN_LAYOUT = 0x100, // column-major, indices from 1
};

enum vorn_ba_managed : int {
  VORN_BA_EXTERNAL = 0,       // owned by foreign code, never freed here
  VORN_BA_MANAGED = 0x200,    // from malloc, freed by finalisation
  VORN_BA_MAPPED_FILE = 0x400, // a mapped file, released by the mapped-file finaliser
};

// The fields of the flags word.
constexpr int VORN_BA_KIND_MASK = 0xFF;
constexpr int VORN_BA_LAYOUT_MASK = 0x100;
constexpr int VORN_BA_LAYOUT_SHIFT = 8;
constexpr int VORN_BA_MANAGED_MASK = 0x600;
constexpr int VORN_BA_SUBARRAY = 0x800;  // a view into the data of another array

constexpr int VORN_BA_MAX_NUM_DIMS = 16;

struct vorn_ba_proxy {
  std::atomic<intnat> refcount;
  void *data;   // the memory to release
  uintnat size; // bytes of a mapped region; 0 otherwise
};

struct vorn_ba_array {
  void *data;            // the first element
  intnat num_dims;       // 0 .. VORN_BA_MAX_NUM_DIMS
  intnat flags;          // kind | layout | management | VORN_BA_SUBARRAY
  vorn_ba_proxy *proxy;  // null until a view is made
  intnat dim[];          // num_dims extents
};

#define Vorn_ba_array_val(v) ((vorn_ba_array *)Data_custom_val(v))
#define Vorn_ba_data_val(v) (Vorn_ba_array_val(v)->data)

// Bytes per element, by kind.
extern const int vorn_ba_element_size[VORN_BA_FIRST_UNIMPLEMENTED_KIND];

// "_bigarr02": the record of managed and external arrays, registered for deserialization.
extern const custom_operations vorn_ba_ops;
// "_bigarray", registered for deserialization only: arrays written from a mapped file (whose
// record has that identifier and is not registered) are read back as managed arrays.
extern const custom_operations vorn_ba_mapped_input_ops;

// ---- Allocation (for runtime code and the Unix library) ----

// A new array of num_dims extents copied from dim. With data null, the memory comes from
// malloc and VORN_BA_MANAGED is set; otherwise the flags say who owns data. Only owning managed
// arrays declare their bytes to the collector. Out_of_memory when the size overflows the word.
//
// A mapped file's array is made with VORN_BA_MAPPED_FILE in flags and the mapping as data;
// its maker then stores its own operations record (the same compare, hash, serialize and
// deserialize, its own finaliser) in the block; views made from it keep that record.
value vorn_ba_alloc(int flags, int num_dims, void *data, const intnat *dim);
// The same with the extents as further arguments (intnat each).
value vorn_ba_alloc_dims(int flags, int num_dims, void *data, ...);

uintnat vorn_ba_num_elts(const vorn_ba_array *b);
uintnat vorn_ba_byte_size(const vorn_ba_array *b);

// Makes b2 share b1's memory through b1's proxy, creating it (count 2) if needed; nothing for
// external arrays.
void vorn_ba_update_proxy(vorn_ba_array *b1, vorn_ba_array *b2);

// Drops b's use of its memory, for a finaliser: returns the memory to release now (b's own
// data without a proxy, the proxy's data when b was its last user, after freeing the proxy)
// with, in *size, the proxy's size (0) or b's byte size; null while other arrays still use it.
void *vorn_ba_release_memory(vorn_ba_array *b, uintnat *size);

// ---- Elements ----

// The element at the tagged indices ind[0..nind); Invalid_argument on a count that is not
// num_dims, the array bound error on an index out of range.
value vorn_ba_get_N(value vb, const value *ind, int nind);
// args: nargs - 1 tagged indices, then the new element.
value vorn_ba_set_N(value vb, const value *args, int nargs);

double vorn_double_of_float16(uint16_t h);
// Rounds to single precision first, then to half precision (both to nearest even).
uint16_t vorn_float16_of_double(double d);

// ---- Custom operations ----

void vorn_ba_finalize(value v);
int vorn_ba_compare(value v1, value v2);
intnat vorn_ba_hash(value v);
void vorn_ba_serialize(value v, uintnat *bsize_32, uintnat *bsize_64);
uintnat vorn_ba_deserialize(void *dst);

// ---- Primitives ----

VORN_PRIM value vorn_ba_create(value vkind, value vlayout, value vdims);
VORN_PRIM value vorn_ba_get_1(value vb, value i);
VORN_PRIM value vorn_ba_get_2(value vb, value i, value j);
VORN_PRIM value vorn_ba_get_3(value vb, value i, value j, value k);
VORN_PRIM value vorn_ba_get_generic(value vb, value vind);
VORN_PRIM value vorn_ba_set_1(value vb, value i, value v);
VORN_PRIM value vorn_ba_set_2(value vb, value i, value j, value v);
VORN_PRIM value vorn_ba_set_3(value vb, value i, value j, value k, value v);
VORN_PRIM value vorn_ba_set_generic(value vb, value vind, value v);
VORN_PRIM value vorn_ba_uint8_get16(value vb, value vind);
VORN_PRIM value vorn_ba_uint8_get32(value vb, value vind);
VORN_PRIM value vorn_ba_uint8_get64(value vb, value vind);
VORN_PRIM value vorn_ba_uint8_set16(value vb, value vind, value v);
VORN_PRIM value vorn_ba_uint8_set32(value vb, value vind, value v);
VORN_PRIM value vorn_ba_uint8_set64(value vb, value vind, value v);
VORN_PRIM value vorn_ba_num_dims(value vb);
VORN_PRIM value vorn_ba_kind(value vb);
VORN_PRIM value vorn_ba_layout(value vb);
VORN_PRIM value vorn_ba_dim(value vb, value vn);
VORN_PRIM value vorn_ba_dim_1(value vb);
VORN_PRIM value vorn_ba_dim_2(value vb);
VORN_PRIM value vorn_ba_dim_3(value vb);
VORN_PRIM value vorn_ba_slice(value vb, value vind);
VORN_PRIM value vorn_ba_sub(value vb, value vofs, value vlen);
VORN_PRIM value vorn_ba_change_layout(value vb, value vlayout);
VORN_PRIM value vorn_ba_reshape(value vb, value vdims);
VORN_PRIM value vorn_ba_blit(value vsrc, value vdst);
VORN_PRIM value vorn_ba_fill(value vb, value v);
