// Boxed integers (int32, int64, nativeint) and the tagged-integer primitives: arithmetic,
// conversions, parsing, formatting and their custom operations.
#include "vorn/ints.h"

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/host.h"
#include "vorn/intext.h"
#include "vorn/memory.h"
#include "vorn/number_format.h"

// ---- Custom operations ----

template <typename T> static int compare_numbers(T a, T b) { return (a > b) - (a < b); }

// compare_numbers subtracts two truth values, not the operands, so the result is -1, 0 or 1 even
// for -2147483648 against 1, where a plain difference would overflow.
static int int32_cmp(value v1, value v2) { return compare_numbers(Int32_val(v1), Int32_val(v2)); }
static intnat int32_hash(value v) { return Int32_val(v); }
// Writes four bytes and reports the same size for 32-bit and 64-bit readers, since an int32 has
// the same width on both. These sizes must agree with int32_length below.
static void int32_serialize(value v, uintnat *bsize_32, uintnat *bsize_64) {
  vorn_serialize_int_4(Int32_val(v));
  *bsize_32 = *bsize_64 = 4;
}
// Stores the number straight into the payload at dst and returns the count of bytes filled. memcpy
// keeps the store valid whatever the alignment of dst.
static uintnat int32_deserialize(void *dst) {
  int32_t i = vorn_deserialize_sint_4();
  memcpy(dst, &i, sizeof i);
  return 4;
}
static constexpr custom_fixed_length int32_length = {4, 4};
const custom_operations vorn_int32_ops = {"_i",    nullptr,           int32_cmp,
                                          int32_hash, int32_serialize, int32_deserialize,
                                          nullptr, &int32_length};

static int int64_cmp(value v1, value v2) { return compare_numbers(Int64_val(v1), Int64_val(v2)); }
static intnat int64_hash(value v) {
  uint64_t x = (uint64_t)Int64_val(v);
  // Folds the high half into the low half so that both affect the hash: 2^32 gives 1, and a small
  // non-negative number gives itself. For a sign-extended negative the high half is all ones, so
  // the low half comes out inverted: -1 gives 0 and -5 gives 4.
  return (intnat)((uint32_t)x ^ (uint32_t)(x >> 32));
}
static void int64_serialize(value v, uintnat *bsize_32, uintnat *bsize_64) {
  vorn_serialize_int_8(Int64_val(v));
  *bsize_32 = *bsize_64 = 8;
}
static uintnat int64_deserialize(void *dst) {
  int64_t i = vorn_deserialize_sint_8();
  memcpy(dst, &i, sizeof i);
  return 8;
}
static constexpr custom_fixed_length int64_length = {8, 8};
const custom_operations vorn_int64_ops = {"_j",    nullptr,           int64_cmp,
                                          int64_hash, int64_serialize, int64_deserialize,
                                          nullptr, &int64_length};

static int nativeint_cmp(value v1, value v2) {
  return compare_numbers(Nativeint_val(v1), Nativeint_val(v2));
}
static intnat nativeint_hash(value v) { return Nativeint_val(v); }
// A marker byte says how wide the value is: 1 for 32 bits, 2 for 64 bits.
static void nativeint_serialize(value v, uintnat *bsize_32, uintnat *bsize_64) {
  vorn_serialize_int_1(1);
  // The width is fixed at four bytes to go with marker 1. The reported sizes differ because they
  // describe the payload after reading, one word on either kind of machine; the marker byte is not
  // counted in them.
  vorn_serialize_int_4(Nativeint_val(v));
  *bsize_32 = 4;
  *bsize_64 = 8;
}
static uintnat nativeint_deserialize(void *dst) {
  // The marker must be read before the number, in the order the serializer wrote them. The two
  // error cases have no return of their own, so they rely on vorn_deserialize_error not coming
  // back.
  switch (vorn_deserialize_uint_1()) {
  case 1: {
    intnat i = vorn_deserialize_sint_4();
    // Copies a whole word, sign-extended by the assignment above if the word were wider. The 4
    // returned equals sizeof i where the word is 32 bits.
    memcpy(dst, &i, sizeof i);
    return 4;
  }
  case 2: vorn_deserialize_error("input_value: native integer value too large");
  default: vorn_deserialize_error("input_value: ill-formed native integer");
  }
}
// First the payload size on a 32-bit machine, then on a 64-bit one, matching what
// nativeint_serialize reports.
static constexpr custom_fixed_length nativeint_length = {4, 8};
const custom_operations vorn_nativeint_ops = {
    "_n",    nullptr, nativeint_cmp, nativeint_hash, nativeint_serialize, nativeint_deserialize,
    nullptr, &nativeint_length};

// Allocates a custom block tied to ops and copies the number into it. The number arrives as a
// plain machine value, so callers have finished reading their boxed operands before this
// allocation happens.
template <typename T> static value box(const custom_operations *ops, T i) {
  value v = vorn_alloc_custom(ops, sizeof(T), 0, 1);
  memcpy(Data_custom_val(v), &i, sizeof i);
  return v;
}
value vorn_copy_int32(int32_t i) { return box(&vorn_int32_ops, i); }
value vorn_copy_int64(int64_t i) { return box(&vorn_int64_ops, i); }
value vorn_copy_nativeint(intnat i) { return box(&vorn_nativeint_ops, i); }

// ---- Parsing ----

static int parse_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Letters give 10 to 15 whatever the base in use; parse_integer rejects a digit that is not
  // below its base.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The base that a "0" followed by c introduces, or 0 when c is not a prefix letter.
static unsigned prefix_of(char c) {
  switch (c) {
  case 'x': case 'X': return 16;
  case 'o': case 'O': return 8;
  case 'b': case 'B': return 2;
  // The base stays ten, but the prefix still makes the text unsigned: as an int32, "0u4294967295"
  // is accepted and becomes -1, while "4294967295" fails.
  case 'u': case 'U': return 10;
  default: return 0;
  }
}

// The number of the string in nbits bits (a signed text's range is that of a signed number,
// an unsigned text's, with a 0x, 0o, 0b or 0u prefix, that of an unsigned one), computed in the
// unsigned type U; Failure `error` on anything else.
template <typename U> static U parse_integer(value s, int nbits, const char *error) {
  // The end comes from the stored length, not from a terminator, so a zero byte inside the string
  // counts as a bad character and fails. p points into the string itself, and nothing is allocated
  // while the digits are read.
  const char *p = String_val(s);
  const char *end = p + vorn_string_length(s);
  int sign = 1;
  // The sign comes before any prefix, so "-0x10" is read as sign -1, base 16 and digits "10", and
  // yields the two's complement of 16.
  if (p < end && *p == '-') {
    sign = -1;
    p++;
  } else if (p < end && *p == '+') {
    p++;
  }
  unsigned base = 10;
  bool is_signed = true;
  // A lone "0" is too short to have a prefix, and in "07" the second character is not a prefix
  // letter; both stay signed decimal.
  if (end - p >= 2 && p[0] == '0') {
    unsigned prefix_base = prefix_of(p[1]);
    if (prefix_base != 0) {
      base = prefix_base;
      is_signed = false;
      p += 2;
    }
  }
  // The empty string, a lone sign and a bare "0x" all stop here, before *p is read.
  if (p >= end) vorn_failwith(error);
  int d = parse_digit(*p);
  // The first character must be a real digit, so "_1" and "0x_1" fail. Later underscores are
  // skipped wherever they stand: "1_000" is 1000 and "1_" is 1.
  if (d < 0 || (unsigned)d >= base) vorn_failwith(error);
  U res = (U)d;
  for (p++; p < end; p++) {
    if (*p == '_') continue;
    d = parse_digit(*p);
    // Stops at the first foreign character; the p != end test after the loop then turns that into
    // a failure, so trailing spaces are refused too.
    if (d < 0 || (unsigned)d >= base) break;
    // Catches overflow of U itself. Ranges narrower than U are checked after the loop, once the
    // whole magnitude is known.
    if (__builtin_mul_overflow(res, (U)base, &res) || __builtin_add_overflow(res, (U)d, &res))
      vorn_failwith(error);
  }
  if (p != end) vorn_failwith(error);
  // The magnitude of the smallest signed number: 2^30 for 31 bits, 2^31 for 32.
  const U top = (U)1 << (nbits - 1);
  if (is_signed) {
    // The negative side reaches one further than the positive: with 32 bits "-2147483648" has res
    // equal to top and passes, while "2147483648" fails.
    if (sign > 0 ? res >= top : res > top) vorn_failwith(error);
  } else if (nbits < (int)(8 * sizeof(U)) && res >= (U)(top << 1)) {
    // Reached only when U is wider than nbits. For 31 bits the bound is 2^31, so 0x7FFFFFFF passes
    // and 0x80000000 fails. At full width the overflow checks in the loop are enough, and top << 1
    // would wrap to 0.
    vorn_failwith(error);
  }
  // Negation in the unsigned type is defined for every magnitude, including top. Callers cast the
  // resulting bit pattern to their signed type.
  return sign < 0 ? (U)(0 - res) : res;
}

VORN_PRIM value vorn_int_of_string(value s) {
  // Only 31 bits are allowed because the tag takes one bit of the word. An unsigned text may use
  // all 31, so "0x7FFFFFFF" reads back as -1 once tagged.
  return Val_long((intnat)parse_integer<uint32_t>(s, 31, "int_of_string"));
}
VORN_PRIM value vorn_int32_of_string(value s) {
  return vorn_copy_int32((int32_t)parse_integer<uint32_t>(s, 32, "Int32.of_string"));
}
VORN_PRIM value vorn_nativeint_of_string(value s) {
  // Parsed as 32 bits, the word width this code assumes, so the limits are those of
  // Int32.of_string and only the error text differs.
  return vorn_copy_nativeint((intnat)parse_integer<uint32_t>(s, 32, "Nativeint.of_string"));
}
VORN_PRIM value vorn_int64_of_string(value s) {
  return vorn_copy_int64((int64_t)parse_integer<uint64_t>(s, 64, "Int64.of_string"));
}

// ---- Formatting ----

static constexpr int format_buffer_size = 32;

// The longest text of one number: the format's literal text and the field, whose width or
// precision is at most VORN_FORMAT_MAX_FIELD, with a sign and a radix prefix (a 64-bit number
// has at most 20 digits).
static constexpr size_t number_text_size = format_buffer_size + VORN_FORMAT_MAX_FIELD + 24;

// The C format of a language format (a conversion such as %d, %5x, %08lX, ending the format):
// its own size letter (l, n or L) replaced by `modifier`. Returns the conversion letter.
static char parse_format(value fmt, const char *modifier, char out[format_buffer_size]) {
  mlsize_t len = vorn_string_length(fmt);
  mlsize_t mod_len = strlen(modifier);
  if (len + mod_len + 1 >= format_buffer_size) vorn_invalid_argument("format_int: format too long");
  vorn_conversion conv;
  if (!vorn_parse_number_format(String_val(fmt), len, vorn_number_family::integer, &conv) ||
      conv.end != len)
    vorn_invalid_argument("format_int: bad format");
  memcpy(out, String_val(fmt), conv.size_letter);
  memcpy(out + conv.size_letter, modifier, mod_len);
  out[conv.size_letter + mod_len] = conv.letter;
  out[conv.size_letter + mod_len + 1] = 0;
  return conv.letter;
}

// The string of one number formatted with a checked C format.
template <typename T> static value format_number(const char *cfmt, T x) {
  char text[number_text_size];
  int n = vorn_snprintf(text, sizeof text, cfmt, x);
  if (n < 0 || (size_t)n >= sizeof text) vorn_fatal_error("format_int: %s overflows its buffer", cfmt);
  return vorn_alloc_initialized_string((mlsize_t)n, text);
}

static bool is_unsigned_conversion(char c) { return c == 'u' || c == 'x' || c == 'X' || c == 'o'; }

VORN_PRIM value vorn_format_int(value fmt, value arg) {
  char cfmt[format_buffer_size];
  char conv = parse_format(fmt, "l", cfmt);
  // For unsigned conversions the raw tagged word is shifted logically, which removes the tag and
  // brings in a zero at the top. On a 32-bit word, -1 thus prints as 7fffffff with %x, its 31
  // bits, and not as ffffffff.
  long x = is_unsigned_conversion(conv) ? (long)((uintnat)arg >> 1) : (long)Long_val(arg);
  return format_number(cfmt, x);
}
VORN_PRIM value vorn_int32_format(value fmt, value arg) {
  char cfmt[format_buffer_size];
  // The modifier is removed altogether because the argument is passed as a plain int. The
  // conversion character is not needed: all 32 bits belong to the number, so -1 prints as ffffffff
  // with %x.
  parse_format(fmt, "", cfmt);
  return format_number(cfmt, (int)Int32_val(arg));
}
VORN_PRIM value vorn_nativeint_format(value fmt, value arg) {
  char cfmt[format_buffer_size];
  parse_format(fmt, "l", cfmt);
  return format_number(cfmt, (long)Nativeint_val(arg));
}
VORN_PRIM value vorn_int64_format(value fmt, value arg) {
  char cfmt[format_buffer_size];
  parse_format(fmt, vorn_int64_printf_modifier, cfmt);
  // The cast fixes the argument type as long long, so vorn_int64_printf_modifier has to name a
  // type of that size.
  return format_number(cfmt, (long long)Int64_val(arg));
}

// ---- Arithmetic, shared by the three types ----
//
// T is the signed machine type, U its unsigned twin: arithmetic wraps around.

template <typename T> struct boxed;
// Ties a key type to its unboxing and boxing functions. The templates below reach blocks only
// through get and make, and the primary template is left undefined so that an unsupported key does
// not compile.
template <> struct boxed<int32_t> {
  static int32_t get(value v) { return Int32_val(v); }
  static value make(int32_t i) { return vorn_copy_int32(i); }
};
template <> struct boxed<int64_t> {
  static int64_t get(value v) { return Int64_val(v); }
  static value make(int64_t i) { return vorn_copy_int64(i); }
};
// nativeint is the word: intnat, a distinct type from int32_t on this build's compilers.
struct native {};
template <> struct boxed<native> {
  static intnat get(value v) { return Nativeint_val(v); }
  static value make(intnat i) { return vorn_copy_nativeint(i); }
};

// Taken from the return type of get, so the key native maps to intnat while the other keys map to
// themselves.
template <typename K> using num_t = decltype(boxed<K>::get(0));
template <typename K> using unum_t = std::make_unsigned_t<num_t<K>>;
template <typename K> constexpr int num_bits = 8 * sizeof(num_t<K>);

// The cast back to signed keeps the bits, which completes the wraparound: as int32, 2147483647 + 1
// is computed as 0x80000000 and boxed as -2147483648.
template <typename K> static value make(unum_t<K> u) { return boxed<K>::make((num_t<K>)u); }
template <typename K> static unum_t<K> uget(value v) { return (unum_t<K>)boxed<K>::get(v); }

// The minimum is its own negation, because 0 - 0x80000000 is 0x80000000 again.
template <typename K> static value neg(value v) { return make<K>(0 - uget<K>(v)); }
template <typename K> static value add(value a, value b) { return make<K>(uget<K>(a) + uget<K>(b)); }
template <typename K> static value sub(value a, value b) { return make<K>(uget<K>(a) - uget<K>(b)); }
template <typename K> static value mul(value a, value b) { return make<K>(uget<K>(a) * uget<K>(b)); }
template <typename K> static value logand(value a, value b) { return make<K>(uget<K>(a) & uget<K>(b)); }
template <typename K> static value logor(value a, value b) { return make<K>(uget<K>(a) | uget<K>(b)); }
template <typename K> static value logxor(value a, value b) { return make<K>(uget<K>(a) ^ uget<K>(b)); }

template <typename K> static value div(value a, value b) {
  num_t<K> x = boxed<K>::get(a), y = boxed<K>::get(b);
  // Has to precede the division, which is undefined for zero, and relies on the raise not
  // returning. Other quotients truncate toward zero: -7 / 2 is -3.
  if (y == 0) vorn_raise_zero_divide();
  // The one quotient that overflows is the dividend itself.
  if (y == -1 && x == std::numeric_limits<num_t<K>>::min()) return a;
  return boxed<K>::make(x / y);
}

template <typename K> static value mod(value a, value b) {
  num_t<K> x = boxed<K>::get(a), y = boxed<K>::get(b);
  if (y == 0) vorn_raise_zero_divide();
  // The remainder by -1 is 0 for every x, and answering directly avoids minimum % -1, which is
  // undefined in C++. Otherwise the result takes the sign of the dividend: -7 mod 2 is -1.
  if (y == -1) return boxed<K>::make(0);
  return boxed<K>::make(x % y);
}

template <typename K> static unsigned shift_count(value n) {
  // Keeps the count below the width, since a larger or negative shift is undefined. For 32 bits a
  // count of 33 shifts by 1, 32 by 0 and -1 by 31.
  return (unsigned)Long_val(n) & (num_bits<K> - 1);
}
template <typename K> static value shift_left(value v, value n) {
  return make<K>(uget<K>(v) << shift_count<K>(n));
}
template <typename K> static value shift_right(value v, value n) {
  // Shifts the signed number, so copies of the sign bit come in: -8 by 1 is -4. The unsigned
  // variant below brings in zeros and gives 0x7FFFFFFC for the same int32.
  return boxed<K>::make(boxed<K>::get(v) >> shift_count<K>(n));
}
template <typename K> static value shift_right_unsigned(value v, value n) {
  return make<K>(uget<K>(v) >> shift_count<K>(n));
}

template <typename K> static value bswap(value v) {
  unum_t<K> u = uget<K>(v);
  // Chosen at compile time from the width of the key, so native follows the size of intnat.
  if constexpr (num_bits<K> == 64)
    return make<K>(__builtin_bswap64(u));
  else
    return make<K>(__builtin_bswap32(u));
}

// Truncation toward zero; NaN and numbers out of range give the type's minimum.
template <typename K> static num_t<K> of_float(double d) {
  // A power of two is exact as a double, whereas the largest int64 is not; hence the strict
  // comparison with the limit below.
  const double limit = std::ldexp(1.0, num_bits<K> - 1);
  // Written as a negated test so that NaN, for which both comparisons are false, also takes this
  // exit. The cast that follows is undefined outside the range.
  if (!(d >= -limit && d < limit)) return std::numeric_limits<num_t<K>>::min();
  return (num_t<K>)d;
}

template <typename K> static value compare(value a, value b) {
  return Val_int(compare_numbers(boxed<K>::get(a), boxed<K>::get(b)));
}

// ---- int32 ----

VORN_PRIM value vorn_int32_neg(value v) { return neg<int32_t>(v); }
VORN_PRIM value vorn_int32_add(value a, value b) { return add<int32_t>(a, b); }
VORN_PRIM value vorn_int32_sub(value a, value b) { return sub<int32_t>(a, b); }
VORN_PRIM value vorn_int32_mul(value a, value b) { return mul<int32_t>(a, b); }
VORN_PRIM value vorn_int32_div(value a, value b) { return div<int32_t>(a, b); }
VORN_PRIM value vorn_int32_mod(value a, value b) { return mod<int32_t>(a, b); }
VORN_PRIM value vorn_int32_and(value a, value b) { return logand<int32_t>(a, b); }
VORN_PRIM value vorn_int32_or(value a, value b) { return logor<int32_t>(a, b); }
VORN_PRIM value vorn_int32_xor(value a, value b) { return logxor<int32_t>(a, b); }
VORN_PRIM value vorn_int32_shift_left(value v, value n) { return shift_left<int32_t>(v, n); }
VORN_PRIM value vorn_int32_shift_right(value v, value n) { return shift_right<int32_t>(v, n); }
VORN_PRIM value vorn_int32_shift_right_unsigned(value v, value n) {
  return shift_right_unsigned<int32_t>(v, n);
}
VORN_PRIM value vorn_int32_bswap(value v) { return bswap<int32_t>(v); }
// Lossless where tagged integers have 31 bits. The way back drops the top bit, so 0x40000000 comes
// out as -1073741824.
VORN_PRIM value vorn_int32_of_int(value v) { return vorn_copy_int32((int32_t)Long_val(v)); }
VORN_PRIM value vorn_int32_to_int(value v) { return Val_long(Int32_val(v)); }
// The _unboxed variants take and return machine numbers and allocate nothing; each gives the same
// result as its boxed counterpart.
VORN_PRIM int32_t vorn_int32_of_float_unboxed(double d) { return of_float<int32_t>(d); }
VORN_PRIM value vorn_int32_of_float(value v) { return vorn_copy_int32(of_float<int32_t>(Double_val(v))); }
VORN_PRIM double vorn_int32_to_float_unboxed(int32_t i) { return (double)i; }
VORN_PRIM value vorn_int32_to_float(value v) { return vorn_copy_double((double)Int32_val(v)); }
VORN_PRIM intnat vorn_int32_compare_unboxed(int32_t a, int32_t b) { return compare_numbers(a, b); }
VORN_PRIM value vorn_int32_compare(value a, value b) { return compare<int32_t>(a, b); }
VORN_PRIM int32_t vorn_int32_bits_of_float_unboxed(double d) {
  // The double is first rounded to single precision, then its bits are reinterpreted: 1.0 gives
  // 0x3F800000, which is 1065353216.
  return std::bit_cast<int32_t>((float)d);
}
VORN_PRIM value vorn_int32_bits_of_float(value v) {
  return vorn_copy_int32(vorn_int32_bits_of_float_unboxed(Double_val(v)));
}
// The bits are read as a float, and the return widens it to double without changing its numeric
// value.
VORN_PRIM double vorn_int32_float_of_bits_unboxed(int32_t i) { return std::bit_cast<float>(i); }
VORN_PRIM value vorn_int32_float_of_bits(value v) {
  return vorn_copy_double(vorn_int32_float_of_bits_unboxed(Int32_val(v)));
}
VORN_PRIM int32_t vorn_int32_direct_bswap(int32_t i) {
  return (int32_t)__builtin_bswap32((uint32_t)i);
}

// ---- int64 ----

VORN_PRIM value vorn_int64_neg(value v) { return neg<int64_t>(v); }
VORN_PRIM value vorn_int64_add(value a, value b) { return add<int64_t>(a, b); }
VORN_PRIM value vorn_int64_sub(value a, value b) { return sub<int64_t>(a, b); }
VORN_PRIM value vorn_int64_mul(value a, value b) { return mul<int64_t>(a, b); }
VORN_PRIM value vorn_int64_div(value a, value b) { return div<int64_t>(a, b); }
VORN_PRIM value vorn_int64_mod(value a, value b) { return mod<int64_t>(a, b); }
VORN_PRIM value vorn_int64_and(value a, value b) { return logand<int64_t>(a, b); }
VORN_PRIM value vorn_int64_or(value a, value b) { return logor<int64_t>(a, b); }
VORN_PRIM value vorn_int64_xor(value a, value b) { return logxor<int64_t>(a, b); }
VORN_PRIM value vorn_int64_shift_left(value v, value n) { return shift_left<int64_t>(v, n); }
VORN_PRIM value vorn_int64_shift_right(value v, value n) { return shift_right<int64_t>(v, n); }
VORN_PRIM value vorn_int64_shift_right_unsigned(value v, value n) {
  return shift_right_unsigned<int64_t>(v, n);
}
VORN_PRIM value vorn_int64_bswap(value v) { return bswap<int64_t>(v); }
VORN_PRIM value vorn_int64_of_int(value v) { return vorn_copy_int64(Long_val(v)); }
// Narrows twice, first to the word and then by tagging, so on a 32-bit word just the low 31 bits
// survive.
VORN_PRIM value vorn_int64_to_int(value v) { return Val_long((intnat)Int64_val(v)); }
VORN_PRIM value vorn_int64_of_int32(value v) { return vorn_copy_int64(Int32_val(v)); }
// Keeps the low 32 bits with no range check: 4294967297 becomes 1.
VORN_PRIM value vorn_int64_to_int32(value v) { return vorn_copy_int32((int32_t)Int64_val(v)); }
VORN_PRIM value vorn_int64_of_nativeint(value v) { return vorn_copy_int64(Nativeint_val(v)); }
VORN_PRIM value vorn_int64_to_nativeint(value v) { return vorn_copy_nativeint((intnat)Int64_val(v)); }
VORN_PRIM int64_t vorn_int64_of_float_unboxed(double d) { return of_float<int64_t>(d); }
VORN_PRIM value vorn_int64_of_float(value v) { return vorn_copy_int64(of_float<int64_t>(Double_val(v))); }
// Rounds when the magnitude needs more than 53 bits: 9007199254740993 becomes 9007199254740992. An
// int32 always converts exactly.
VORN_PRIM double vorn_int64_to_float_unboxed(int64_t i) { return (double)i; }
VORN_PRIM value vorn_int64_to_float(value v) { return vorn_copy_double((double)Int64_val(v)); }
VORN_PRIM intnat vorn_int64_compare_unboxed(int64_t a, int64_t b) { return compare_numbers(a, b); }
VORN_PRIM value vorn_int64_compare(value a, value b) { return compare<int64_t>(a, b); }
// No rounding step here, unlike the int32 version: a double already has 64 bits, and 1.0 gives
// 0x3FF0000000000000.
VORN_PRIM int64_t vorn_int64_bits_of_float_unboxed(double d) { return std::bit_cast<int64_t>(d); }
VORN_PRIM value vorn_int64_bits_of_float(value v) {
  return vorn_copy_int64(vorn_int64_bits_of_float_unboxed(Double_val(v)));
}
VORN_PRIM double vorn_int64_float_of_bits_unboxed(int64_t i) { return std::bit_cast<double>(i); }
VORN_PRIM value vorn_int64_float_of_bits(value v) {
  return vorn_copy_double(vorn_int64_float_of_bits_unboxed(Int64_val(v)));
}
VORN_PRIM int64_t vorn_int64_direct_bswap(int64_t i) {
  return (int64_t)__builtin_bswap64((uint64_t)i);
}

// ---- nativeint ----

VORN_PRIM value vorn_nativeint_neg(value v) { return neg<native>(v); }
VORN_PRIM value vorn_nativeint_add(value a, value b) { return add<native>(a, b); }
VORN_PRIM value vorn_nativeint_sub(value a, value b) { return sub<native>(a, b); }
VORN_PRIM value vorn_nativeint_mul(value a, value b) { return mul<native>(a, b); }
VORN_PRIM value vorn_nativeint_div(value a, value b) { return div<native>(a, b); }
VORN_PRIM value vorn_nativeint_mod(value a, value b) { return mod<native>(a, b); }
VORN_PRIM value vorn_nativeint_and(value a, value b) { return logand<native>(a, b); }
VORN_PRIM value vorn_nativeint_or(value a, value b) { return logor<native>(a, b); }
VORN_PRIM value vorn_nativeint_xor(value a, value b) { return logxor<native>(a, b); }
VORN_PRIM value vorn_nativeint_shift_left(value v, value n) { return shift_left<native>(v, n); }
VORN_PRIM value vorn_nativeint_shift_right(value v, value n) { return shift_right<native>(v, n); }
VORN_PRIM value vorn_nativeint_shift_right_unsigned(value v, value n) {
  return shift_right_unsigned<native>(v, n);
}
VORN_PRIM value vorn_nativeint_bswap(value v) { return bswap<native>(v); }
VORN_PRIM value vorn_nativeint_of_int(value v) { return vorn_copy_nativeint(Long_val(v)); }
// Tagging discards the top bit of the word, so a nativeint outside the tagged range wraps around
// without an error.
VORN_PRIM value vorn_nativeint_to_int(value v) { return Val_long(Nativeint_val(v)); }
VORN_PRIM value vorn_nativeint_of_int32(value v) { return vorn_copy_nativeint(Int32_val(v)); }
VORN_PRIM value vorn_nativeint_to_int32(value v) { return vorn_copy_int32((int32_t)Nativeint_val(v)); }
VORN_PRIM intnat vorn_nativeint_of_float_unboxed(double d) { return of_float<native>(d); }
VORN_PRIM value vorn_nativeint_of_float(value v) {
  return vorn_copy_nativeint(of_float<native>(Double_val(v)));
}
VORN_PRIM double vorn_nativeint_to_float_unboxed(intnat i) { return (double)i; }
VORN_PRIM value vorn_nativeint_to_float(value v) { return vorn_copy_double((double)Nativeint_val(v)); }
VORN_PRIM intnat vorn_nativeint_compare_unboxed(intnat a, intnat b) { return compare_numbers(a, b); }
VORN_PRIM value vorn_nativeint_compare(value a, value b) { return compare<native>(a, b); }
VORN_PRIM intnat vorn_nativeint_direct_bswap(intnat i) {
  // Reverses four bytes, the whole of a 32-bit word: 0x11223344 becomes 0x44332211.
  return (intnat)__builtin_bswap32((uint32_t)i);
}

// ---- Tagged integers ----

VORN_PRIM value vorn_int_compare(value a, value b) { return Val_int((a > b) - (a < b)); }
VORN_PRIM value vorn_bswap16(value v) {
  uintnat x = (uintnat)Long_val(v);
  // Swaps the two low bytes and ignores the rest, so the result lies between 0 and 65535: 0x1234
  // gives 0x3412, and -2, whose low bytes are 0xFFFE, gives 0xFEFF.
  return Val_long(((x & 0xFF) << 8) | ((x >> 8) & 0xFF));
}
// x is promoted to int before the shift, so the cast is what removes the bits pushed above the
// sixteenth.
VORN_PRIM uint16_t vorn_bswap16_direct(uint16_t x) { return (uint16_t)((x << 8) | (x >> 8)); }
