// Value representation: the tagged word, block headers, tags and the fixed block layouts.
//
// A value is one 32-bit word. Low bit 1: the integer n stored as 2n+1 (31 bits, arithmetic
// wraps modulo 2^31). Low bits 00: a pointer to the first field of a heap block, which is
// preceded by its header word:
//
//   bits 10-31  wosize   number of fields, header excluded (at most 2^22-1)
//   bits  8-9   status   GC colour; 3 is NOT_MARKABLE (never marked nor freed)
//   bits  0-7   tag      how the fields are read; tags >= No_scan_tag hold raw data
#pragma once

#include <cstring>

#include "config.h"

typedef intnat value;
typedef uintnat header_t;
typedef uintnat mlsize_t;
typedef unsigned int tag_t;
typedef header_t reserved_t;
typedef int32_t opcode_t;
typedef opcode_t *code_t;
typedef uintnat status;

static_assert(sizeof(value) == 4 && sizeof(header_t) == 4 && sizeof(opcode_t) == 4);

// Immediate integers.
constexpr value Val_long(intnat n) { return (value)(((uintnat)n << 1) + 1); }
constexpr intnat Long_val(value v) { return v >> 1; }
constexpr value Val_int(int n) { return Val_long(n); }
constexpr int Int_val(value v) { return (int)Long_val(v); }
constexpr bool Is_long(value v) { return (v & 1) != 0; }
constexpr bool Is_block(value v) { return (v & 1) == 0; }

#define Max_long ((intnat)((1u << 30) - 1))
#define Min_long (-(intnat)(1u << 30))

constexpr value Val_unit = Val_int(0);
constexpr value Val_false = Val_int(0);
constexpr value Val_true = Val_int(1);
constexpr value Val_emptylist = Val_int(0);
constexpr value Val_none = Val_int(0);
constexpr value Val_bool(bool b) { return b ? Val_true : Val_false; }
constexpr bool Bool_val(value v) { return Int_val(v) != 0; }
constexpr value Val_not(value v) { return 4 - v; }

static_assert(Val_long(-1) == (value)0xFFFFFFFF);
static_assert(Val_long(Max_long) == (value)0x7FFFFFFF);
static_assert(Long_val((value)((uintnat)Val_long(Max_long) + 2)) == Min_long,
              "integers wrap modulo 2^31");

// Out-of-heap pointers carried as values: the set low bit hides them from the collector.
inline value Val_ptr(const void *p) { return (value)p + 1; }
template <typename T = void> inline T *Ptr_val(value v) { return (T *)(v - 1); }

// Headers.
#define NOT_MARKABLE ((status)(3u << 8))
constexpr mlsize_t Max_wosize = (1u << 22) - 1;

constexpr header_t Make_header(mlsize_t wosize, tag_t tag, status st) {
  return (header_t)((wosize << 10) + st + tag);
}
constexpr mlsize_t Wosize_hd(header_t hd) { return hd >> 10; }
constexpr tag_t Tag_hd(header_t hd) { return hd & 0xFF; }
constexpr status Status_hd(header_t hd) { return hd & (3u << 8); }
constexpr bool Has_status_hd(header_t hd, status st) { return Status_hd(hd) == st; }
constexpr header_t With_status_hd(header_t hd, status st) { return (hd & ~(3u << 8)) | st; }
constexpr mlsize_t Whsize_wosize(mlsize_t wosize) { return wosize + 1; }
constexpr mlsize_t Wosize_whsize(mlsize_t whsize) { return whsize - 1; }
constexpr asize_t Bsize_wsize(asize_t wsize) { return wsize * VORN_WORD_SIZE; }
constexpr asize_t Wsize_bsize(asize_t bsize) { return bsize / VORN_WORD_SIZE; }

static_assert(Make_header(Max_wosize, 255, NOT_MARKABLE) == 0xFFFFFFFF);

#define Hp_val(v) ((header_t *)(v) - 1)
#define Hd_val(v) (((header_t *)(v))[-1])
#define Val_hp(hp) ((value)(((header_t *)(hp)) + 1))
#define Tag_val(v) (((unsigned char *)(v))[-VORN_WORD_SIZE])
#define Wosize_val(v) Wosize_hd(Hd_val(v))
#define Whsize_val(v) Whsize_wosize(Wosize_val(v))
#define Bosize_val(v) Bsize_wsize(Wosize_val(v))
#define Has_status_val(v, st) Has_status_hd(Hd_val(v), st)

// Fields.
#define Field(v, i) (((value *)(v))[i])
#define Op_val(v) ((value *)(v))
#define Val_op(p) ((value)(p))
#define Bp_val(v) ((char *)(v))
#define Byte(v, i) (((char *)(v))[i])
#define Byte_u(v, i) (((unsigned char *)(v))[i])

// Tags. Blocks with a tag below No_scan_tag hold only values (closures and infix headers
// are read specially); blocks at or above it hold raw data that is never interpreted.
enum : tag_t {
  Forcing_tag = 244,
  Cont_tag = 245,
  Lazy_tag = 246,
  Closure_tag = 247,
  Object_tag = 248,
  Infix_tag = 249,
  Forward_tag = 250,
  No_scan_tag = 251,
  Abstract_tag = 251,
  String_tag = 252,
  Double_tag = 253,
  Double_array_tag = 254,
  Custom_tag = 255,
};

// Closures: field 0 the code pointer, field 1 the information word
// (arity << 24 | start_of_environment << 1 | 1), then the captured values.
#define Code_val(v) (*(code_t *)(v))
#define Closinfo_val(v) Field((v), 1)
constexpr intnat Arity_closinfo(value info) { return info >> 24; }
constexpr uintnat Start_env_closinfo(value info) { return ((uintnat)info << 8) >> 9; }
constexpr value Make_closinfo(intnat arity, uintnat start_env) {
  return (value)(((uintnat)arity << 24) + (start_env << 1) + 1);
}
static_assert(Make_closinfo(0, 2) == 5);
static_assert(Start_env_closinfo(Make_closinfo(3, 5)) == 5);
// An infix pointer's header holds its distance in words from the start of the enclosing block.
#define Infix_offset_hd(hd) Bsize_wsize(Wosize_hd(hd))
#define Infix_offset_val(v) Infix_offset_hd(Hd_val(v))

// Strings: wosize = (n + 4) / 4; the last byte of the block is 4*wosize - 1 - n, so the
// byte after the data is always 0.
#define String_val(v) ((const char *)(v))
#define Bytes_val(v) ((unsigned char *)(v))
inline mlsize_t vorn_string_length(value s) {
  mlsize_t last = Bsize_wsize(Wosize_val(s)) - 1;
  return last - Byte_u(s, last);
}
constexpr mlsize_t Wosize_string_length(mlsize_t n) { return (n + VORN_WORD_SIZE) / VORN_WORD_SIZE; }
static_assert(Wosize_string_length(0) == 1 && Wosize_string_length(3) == 1);
static_assert(Wosize_string_length(4) == 2 && Wosize_string_length(1020) == 256);
// The longest string: 4 * Max_wosize - 1 bytes.
constexpr mlsize_t Max_string_length = Bsize_wsize(Max_wosize) - 1;

// Doubles, boxed (two words) or unboxed in double arrays, in the machine's byte order.
constexpr mlsize_t Double_wosize = sizeof(double) / sizeof(value);
static_assert(Double_wosize == 2);
inline double Double_val(value v) {
  double d;
  memcpy(&d, (const void *)v, sizeof d);
  return d;
}
inline void Store_double_val(value v, double d) { memcpy((void *)v, &d, sizeof d); }
inline double Double_flat_field(value v, mlsize_t i) {
  double d;
  memcpy(&d, (const double *)v + i, sizeof d);
  return d;
}
inline void Store_double_flat_field(value v, mlsize_t i, double d) {
  memcpy((double *)v + i, &d, sizeof d);
}

// Atoms: the zero-sized block of each tag, in a read-only table of NOT_MARKABLE headers.
extern "C" const header_t vorn_atom_table[256];
inline value vorn_atom(tag_t tag) { return Val_hp(&vorn_atom_table[tag]); }

// Encoded results: a value, or an exception with the low bits 10.
struct vorn_result_private {
  int is_exception;
  value data;
};
typedef vorn_result_private vorn_result;

constexpr value Make_exception_result(value exn) { return exn | 2; }
constexpr bool Is_exception_result(value r) { return (r & 3) == 2; }
constexpr value Extract_exception(value r) { return r & ~3; }
inline vorn_result Result_encoded(value r) {
  if (Is_exception_result(r)) return {1, Extract_exception(r)};
  return {0, r};
}
