// Strings and bytes: creation, checked access, multi-byte access, equality and ordering, blit
// and fill, and the formatted-string allocator.
//
// Strings and bytes share one representation (tag 252): the padding bytes after the content
// are zero and the last byte of the block encodes the length, so two strings are equal exactly
// when all their words are, and the byte after the content is always 0.
#include "vorn/str.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/ints.h"
#include "vorn/memory.h"

static_assert(Max_string_length == 16777211);

// The text of a single formatting pass; longer texts are measured and formatted again.
constexpr int Sprintf_single_pass = 128;

value vorn_alloc_sprintf(const char *format, ...) {
  char buf[Sprintf_single_pass + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if ((unsigned)n <= (unsigned)Sprintf_single_pass)
    return vorn_alloc_initialized_string((mlsize_t)n, buf);
  // The format may live in the heap and move while the result is allocated.
  char *saved = vorn_stat_strdup(format);
  va_start(args, format);
  n = vsnprintf(nullptr, 0, saved, args);
  va_end(args);
  // Only a conversion that cannot be encoded makes the formatter fail.
  if (n < 0) {
    vorn_stat_free(saved);
    vorn_failwith("format: encoding error");
  }
  value res = vorn_alloc_string((mlsize_t)n);
  va_start(args, format);
  vsnprintf((char *)Bytes_val(res), (size_t)n + 1, saved, args);
  va_end(args);
  vorn_stat_free(saved);
  return res;
}

VORN_PRIM value vorn_ml_string_length(value s) { return Val_long(vorn_string_length(s)); }
VORN_PRIM value vorn_ml_bytes_length(value b) { return Val_long(vorn_string_length(b)); }
VORN_PRIM value vorn_string_of_bytes(value b) { return b; }
VORN_PRIM value vorn_bytes_of_string(value s) { return s; }

static value create_bytes(value len, const char *name) {
  intnat n = Long_val(len);
  if (n < 0 || (mlsize_t)n > Max_string_length) vorn_invalid_argument(name);
  return vorn_alloc_string((mlsize_t)n);
}
VORN_PRIM value vorn_create_bytes(value len) { return create_bytes(len, "Bytes.create"); }
VORN_PRIM value vorn_create_string(value len) { return create_bytes(len, "String.create"); }

// ---- Checked access ----

// The untagged index of a k-byte access, after the bound check.
static mlsize_t checked_index(value s, value index, mlsize_t k) {
  intnat i = Long_val(index);
  if (i < 0 || (mlsize_t)i + k - 1 >= vorn_string_length(s)) vorn_array_bound_error();
  return (mlsize_t)i;
}

// Little-endian reads and writes of k bytes.
static uint64_t load_le(value s, mlsize_t i, int k) {
  uint64_t res = 0;
  for (int b = k - 1; b >= 0; b--) res = res << 8 | Byte_u(s, i + b);
  return res;
}
static void store_le(value s, mlsize_t i, int k, uint64_t x) {
  for (int b = 0; b < k; b++, x >>= 8) Byte_u(s, i + b) = (unsigned char)x;
}

VORN_PRIM value vorn_string_get(value s, value i) {
  return Val_int(Byte_u(s, checked_index(s, i, 1)));
}
VORN_PRIM value vorn_bytes_get(value b, value i) { return vorn_string_get(b, i); }

VORN_PRIM value vorn_bytes_set(value b, value i, value c) {
  Byte_u(b, checked_index(b, i, 1)) = (unsigned char)Long_val(c);
  return Val_unit;
}
VORN_PRIM value vorn_string_set(value s, value i, value c) { return vorn_bytes_set(s, i, c); }

VORN_PRIM value vorn_string_get16(value s, value i) {
  return Val_int((int)load_le(s, checked_index(s, i, 2), 2));
}
VORN_PRIM value vorn_bytes_get16(value b, value i) { return vorn_string_get16(b, i); }

VORN_PRIM value vorn_string_get32(value s, value i) {
  return vorn_copy_int32((int32_t)load_le(s, checked_index(s, i, 4), 4));
}
VORN_PRIM value vorn_bytes_get32(value b, value i) { return vorn_string_get32(b, i); }

VORN_PRIM value vorn_string_get64(value s, value i) {
  return vorn_copy_int64((int64_t)load_le(s, checked_index(s, i, 8), 8));
}
VORN_PRIM value vorn_bytes_get64(value b, value i) { return vorn_string_get64(b, i); }

VORN_PRIM value vorn_bytes_set16(value b, value i, value n) {
  store_le(b, checked_index(b, i, 2), 2, (uint64_t)Long_val(n));
  return Val_unit;
}
VORN_PRIM value vorn_bytes_set32(value b, value i, value n) {
  store_le(b, checked_index(b, i, 4), 4, (uint32_t)Int32_val(n));
  return Val_unit;
}
VORN_PRIM value vorn_bytes_set64(value b, value i, value n) {
  store_le(b, checked_index(b, i, 8), 8, (uint64_t)Int64_val(n));
  return Val_unit;
}

// ---- Equality and ordering ----

VORN_PRIM value vorn_string_equal(value s1, value s2) {
  if (s1 == s2) return Val_true;
  mlsize_t sz = Wosize_val(s1);
  if (sz != Wosize_val(s2)) return Val_false;
  return Val_bool(memcmp((const void *)s1, (const void *)s2, Bsize_wsize(sz)) == 0);
}
VORN_PRIM value vorn_string_notequal(value s1, value s2) {
  return Val_not(vorn_string_equal(s1, s2));
}
VORN_PRIM value vorn_bytes_equal(value b1, value b2) { return vorn_string_equal(b1, b2); }
VORN_PRIM value vorn_bytes_notequal(value b1, value b2) { return vorn_string_notequal(b1, b2); }

VORN_PRIM value vorn_string_compare(value s1, value s2) {
  if (s1 == s2) return Val_int(0);
  mlsize_t len1 = vorn_string_length(s1), len2 = vorn_string_length(s2);
  int res = memcmp(String_val(s1), String_val(s2), len1 <= len2 ? len1 : len2);
  if (res < 0) return Val_int(-1);
  if (res > 0) return Val_int(1);
  return Val_int((len1 > len2) - (len1 < len2));
}
VORN_PRIM value vorn_bytes_compare(value b1, value b2) { return vorn_string_compare(b1, b2); }

VORN_PRIM value vorn_string_lessthan(value s1, value s2) {
  return Val_bool(vorn_string_compare(s1, s2) < Val_int(0));
}
VORN_PRIM value vorn_string_lessequal(value s1, value s2) {
  return Val_bool(vorn_string_compare(s1, s2) <= Val_int(0));
}
VORN_PRIM value vorn_string_greaterthan(value s1, value s2) {
  return Val_bool(vorn_string_compare(s1, s2) > Val_int(0));
}
VORN_PRIM value vorn_string_greaterequal(value s1, value s2) {
  return Val_bool(vorn_string_compare(s1, s2) >= Val_int(0));
}
VORN_PRIM value vorn_bytes_lessthan(value b1, value b2) { return vorn_string_lessthan(b1, b2); }
VORN_PRIM value vorn_bytes_lessequal(value b1, value b2) { return vorn_string_lessequal(b1, b2); }
VORN_PRIM value vorn_bytes_greaterthan(value b1, value b2) {
  return vorn_string_greaterthan(b1, b2);
}
VORN_PRIM value vorn_bytes_greaterequal(value b1, value b2) {
  return vorn_string_greaterequal(b1, b2);
}

// ---- Blit, fill and inspection (the library has checked the ranges) ----

VORN_PRIM value vorn_blit_bytes(value s1, value ofs1, value s2, value ofs2, value n) {
  memmove(Bytes_val(s2) + Long_val(ofs2), Bytes_val(s1) + Long_val(ofs1), Long_val(n));
  return Val_unit;
}
VORN_PRIM value vorn_blit_string(value s1, value ofs1, value s2, value ofs2, value n) {
  return vorn_blit_bytes(s1, ofs1, s2, ofs2, n);
}

VORN_PRIM value vorn_fill_bytes(value s, value ofs, value len, value c) {
  memset(Bytes_val(s) + Long_val(ofs), (int)(Long_val(c) & 0xFF), Long_val(len));
  return Val_unit;
}
VORN_PRIM value vorn_fill_string(value s, value ofs, value len, value c) {
  return vorn_fill_bytes(s, ofs, len, c);
}

VORN_PRIM_UNLISTED value vorn_string_is_c_safe(value s) {
  return Val_bool(strlen(String_val(s)) == vorn_string_length(s));
}
