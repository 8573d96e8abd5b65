// Floating-point primitives: boxing, arithmetic, the math library, classification, and the
// text conversions in both directions, independent of the process locale.
#include "vorn/floats.h"

#include <bit>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/number_format.h"
#include "vorn/roots.h"
#include "vorn/str.h"

// Implements the float primitives over boxed doubles: operands are unboxed, the C operator or math
// function is applied, and the result is boxed afresh. Classification and hexadecimal output work
// on the raw IEEE 754 bits instead. Text conversion goes through the C library for decimal and
// through code here for hexadecimal, with the numeric locale set to "C" just before each decimal
// conversion. Parsing first strips underscores into a buffer, then picks the hexadecimal or
// decimal route, and accepts a text only if all of it was consumed.
void vorn_init_locale() { vorn_host_per_thread_locale(); }
void vorn_free_locale() {}

// Set again before each conversion, because a locale with a decimal comma would print 1.5 as "1,5"
// and stop parsing "1.5" at the point.
static void use_c_numeric_locale() { setlocale(LC_NUMERIC, "C"); }

// The argument is unboxed before vorn_copy_double allocates, so x needs no root here; the same
// holds for both operands of box_binary.
static value box_unary(double (*f)(double), value x) { return vorn_copy_double(f(Double_val(x))); }

static value box_binary(double (*f)(double, double), value x, value y) {
  return vorn_copy_double(f(Double_val(x), Double_val(y)));
}

// ---- Arithmetic ----

VORN_PRIM value vorn_neg_float(value f) { return vorn_copy_double(-Double_val(f)); }
VORN_PRIM value vorn_abs_float(value f) { return box_unary(fabs, f); }
VORN_PRIM value vorn_add_float(value f, value g) {
  return vorn_copy_double(Double_val(f) + Double_val(g));
}
VORN_PRIM value vorn_sub_float(value f, value g) {
  return vorn_copy_double(Double_val(f) - Double_val(g));
}
VORN_PRIM value vorn_mul_float(value f, value g) {
  return vorn_copy_double(Double_val(f) * Double_val(g));
}
VORN_PRIM value vorn_div_float(value f, value g) {
  return vorn_copy_double(Double_val(f) / Double_val(g));
}

// ---- The math library ----

extern "C" {
// These take and return plain doubles, so they can be called without boxing; the primitives below
// wrap them with box_unary and box_binary.
double vorn_exp2(double x) { return exp2(x); }
double vorn_log2(double x) { return log2(x); }
double vorn_cbrt(double x) { return cbrt(x); }
double vorn_hypot(double x, double y) { return hypot(x, y); }
double vorn_expm1(double x) { return expm1(x); }
double vorn_log1p(double x) { return log1p(x); }
double vorn_erf(double x) { return erf(x); }
double vorn_erfc(double x) { return erfc(x); }
double vorn_asinh(double x) { return asinh(x); }
double vorn_acosh(double x) { return acosh(x); }
double vorn_atanh(double x) { return atanh(x); }
double vorn_fma(double x, double y, double z) { return fma(x, y, z); }
double vorn_nextafter(double x, double y) { return nextafter(x, y); }
// Halfway cases go away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
double vorn_round(double x) { return round(x); }
double vorn_trunc(double x) { return trunc(x); }
double vorn_copysign(double x, double y) { return copysign(x, y); }
double vorn_ldexp_float_unboxed(double x, intnat n) { return ldexp(x, n); }
}

VORN_PRIM value vorn_exp_float(value f) { return box_unary(exp, f); }
VORN_PRIM value vorn_exp2_float(value f) { return box_unary(vorn_exp2, f); }
VORN_PRIM value vorn_expm1_float(value f) { return box_unary(vorn_expm1, f); }
VORN_PRIM value vorn_log_float(value f) { return box_unary(log, f); }
VORN_PRIM value vorn_log10_float(value f) { return box_unary(log10, f); }
VORN_PRIM value vorn_log2_float(value f) { return box_unary(vorn_log2, f); }
VORN_PRIM value vorn_log1p_float(value f) { return box_unary(vorn_log1p, f); }
VORN_PRIM value vorn_power_float(value f, value g) { return box_binary(pow, f, g); }
VORN_PRIM value vorn_sqrt_float(value f) { return vorn_copy_double(sqrt(Double_val(f))); }
VORN_PRIM value vorn_cbrt_float(value f) { return box_unary(vorn_cbrt, f); }
VORN_PRIM value vorn_sin_float(value f) { return box_unary(sin, f); }
VORN_PRIM value vorn_cos_float(value f) { return box_unary(cos, f); }
VORN_PRIM value vorn_tan_float(value f) { return box_unary(tan, f); }
VORN_PRIM value vorn_asin_float(value f) { return box_unary(asin, f); }
VORN_PRIM value vorn_acos_float(value f) { return box_unary(acos, f); }
VORN_PRIM value vorn_atan_float(value f) { return box_unary(atan, f); }
VORN_PRIM value vorn_atan2_float(value f, value g) { return box_binary(atan2, f, g); }
VORN_PRIM value vorn_sinh_float(value f) { return box_unary(sinh, f); }
VORN_PRIM value vorn_cosh_float(value f) { return box_unary(cosh, f); }
VORN_PRIM value vorn_tanh_float(value f) { return box_unary(tanh, f); }
VORN_PRIM value vorn_asinh_float(value f) { return box_unary(vorn_asinh, f); }
VORN_PRIM value vorn_acosh_float(value f) { return box_unary(vorn_acosh, f); }
VORN_PRIM value vorn_atanh_float(value f) { return box_unary(vorn_atanh, f); }
VORN_PRIM value vorn_hypot_float(value f, value g) { return box_binary(vorn_hypot, f, g); }
VORN_PRIM value vorn_erf_float(value f) { return box_unary(vorn_erf, f); }
VORN_PRIM value vorn_erfc_float(value f) { return box_unary(vorn_erfc, f); }
VORN_PRIM value vorn_fmod_float(value f, value g) { return box_binary(fmod, f, g); }
// The product is not rounded before the addition, so the result can differ from a separate
// multiply and add.
VORN_PRIM value vorn_fma_float(value f, value g, value h) {
  return vorn_copy_double(vorn_fma(Double_val(f), Double_val(g), Double_val(h)));
}
VORN_PRIM value vorn_nextafter_float(value f, value g) { return box_binary(vorn_nextafter, f, g); }
VORN_PRIM value vorn_round_float(value f) { return box_unary(vorn_round, f); }
VORN_PRIM value vorn_trunc_float(value f) { return box_unary(vorn_trunc, f); }
VORN_PRIM value vorn_floor_float(value f) { return box_unary(floor, f); }
VORN_PRIM value vorn_ceil_float(value f) { return box_unary(ceil, f); }
VORN_PRIM value vorn_copysign_float(value f, value g) { return box_binary(vorn_copysign, f, g); }

// Tests the bit itself, so -0.0 yields true although -0.0 < 0.0 is false.
VORN_PRIM value vorn_signbit(double x) { return Val_bool(std::signbit(x)); }
VORN_PRIM value vorn_signbit_float(value f) { return vorn_signbit(Double_val(f)); }

VORN_PRIM value vorn_ldexp_float(value f, value n) {
  return vorn_copy_double(vorn_ldexp_float_unboxed(Double_val(f), Long_val(n)));
}

// Splits f into a mantissa of magnitude in [0.5, 1) and a power of two: 8.0 gives (0.5, 4). Zero
// gives (0.0, 0).
VORN_PRIM value vorn_frexp_float(value f) {
  VORN_PARAM0;
  VORN_LOCAL1(mantissa);
  int exponent;
  mantissa = vorn_copy_double(frexp(Double_val(f), &exponent));
  VORN_RETURN(vorn_alloc_2(0, mantissa, Val_int(exponent)));
}

// Both parts carry the sign of f: -3.25 gives (-0.25, -3.0). The first box is held in a rooted
// local because allocating the second may move it.
VORN_PRIM value vorn_modf_float(value f) {
  VORN_PARAM0;
  VORN_LOCAL2(fractional, integral);
  double ip;
  double fp = modf(Double_val(f), &ip);
  fractional = vorn_copy_double(fp);
  integral = vorn_copy_double(ip);
  VORN_RETURN(vorn_alloc_2(0, fractional, integral));
}

// ---- Conversions to and from integers, comparisons, classification ----

VORN_PRIM value vorn_int_of_float(value f) { return Val_long((intnat)Double_val(f)); }
// Integers beyond 2^53 in magnitude may be rounded: 2^53 + 1 becomes 2^53 in the default rounding
// mode.
VORN_PRIM value vorn_float_of_int(value n) { return vorn_copy_double((double)Long_val(n)); }

// These six follow IEEE 754: with a NaN on either side only vorn_neq_float yields true, so x = x
// is false for a NaN. vorn_float_compare gives the total order instead.
VORN_PRIM value vorn_eq_float(value f, value g) { return Val_bool(Double_val(f) == Double_val(g)); }
VORN_PRIM value vorn_neq_float(value f, value g) {
  return Val_bool(Double_val(f) != Double_val(g));
}
VORN_PRIM value vorn_lt_float(value f, value g) { return Val_bool(Double_val(f) < Double_val(g)); }
VORN_PRIM value vorn_le_float(value f, value g) { return Val_bool(Double_val(f) <= Double_val(g)); }
VORN_PRIM value vorn_gt_float(value f, value g) { return Val_bool(Double_val(f) > Double_val(g)); }
VORN_PRIM value vorn_ge_float(value f, value g) { return Val_bool(Double_val(f) >= Double_val(g)); }

// A total order: NaN equals NaN and is below every other float.
intnat vorn_float_compare_unboxed(double f, double g) {
  // Both comparisons are 0 when a NaN takes part, leaving the isnan terms to decide: (NaN, 1.0)
  // gives -1, (1.0, NaN) gives 1, and two NaNs cancel to 0.
  return (f > g) - (f < g) - std::isnan(f) + std::isnan(g);
}
VORN_PRIM value vorn_float_compare(value f, value g) {
  return Val_long(vorn_float_compare_unboxed(Double_val(f), Double_val(g)));
}

constexpr uint64_t Exponent_mask = 0x7FF0000000000000ull;
constexpr uint64_t Fraction_mask = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t Sign_mask = 0x8000000000000000ull;

value vorn_classify_float_unboxed(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  uint64_t exponent = bits & Exponent_mask, fraction = bits & Fraction_mask;
  // Both zeros must be caught before the next test, since they share the all-zero exponent field
  // with the subnormals.
  if ((bits & ~Sign_mask) == 0) return Val_int(FP_class_zero);
  if (exponent == 0) return Val_int(FP_class_subnormal);
  // An all-ones exponent means infinity when the fraction is zero, and NaN otherwise.
  if (exponent == Exponent_mask) return Val_int(fraction == 0 ? FP_class_infinite : FP_class_nan);
  return Val_int(FP_class_normal);
}
VORN_PRIM value vorn_classify_float(value f) { return vorn_classify_float_unboxed(Double_val(f)); }

// ---- Formatting ----

VORN_PRIM value vorn_format_float(value fmt, value arg) {
  vorn_conversion conv;
  if (!vorn_parse_number_format(String_val(fmt), vorn_string_length(fmt),
                                vorn_number_family::floating, &conv))
    vorn_invalid_argument("format_float: bad format");
  double d = Double_val(arg);
  if (std::isnan(d)) return vorn_copy_string("nan");
  if (std::isinf(d)) return vorn_copy_string(d > 0 ? "inf" : "-inf");
  use_c_numeric_locale();
  return vorn_alloc_sprintf(String_val(fmt), d);
}

constexpr int Significand_hex_digits = 13;

// Rounds the 53-bit significand to prec hexadecimal digits after the point, half to even.
static uint64_t round_significand(uint64_t m, intnat prec) {
  // The unit is the weight of the last kept digit; prec must lie in 0 to 12. For prec = 1 it is 1
  // << 48, so the low 48 bits are dropped.
  uint64_t unit = 1ull << (4 * (Significand_hex_digits - prec));
  uint64_t dropped = m & (unit - 1);
  m -= dropped;
  // An exact half goes up only when the last kept digit is odd: with one digit, 0x1.18 becomes
  // 0x1.2 and 0x1.28 stays 0x1.2.
  if (dropped > unit / 2 || (dropped == unit / 2 && (m & unit) != 0)) m += unit;
  return m;
}

// Appends the fraction digits of m: exactly prec of them, or for prec < 0 until nothing is left.
static char *append_hex_fraction(char *p, uint64_t fraction, intnat prec) {
  *p++ = '.';
  // With an explicit precision the loop goes on after the fraction has run out, padding with
  // zeros.
  for (intnat i = 0; prec < 0 ? fraction != 0 : i < prec; i++) {
    // The top four of the 52 fraction bits form the next digit; the shift then brings up the
    // following four.
    int digit = (int)(fraction >> 48);
    fraction = (fraction << 4) & Fraction_mask;
    *p++ = "0123456789abcdef"[digit];
  }
  return p;
}

VORN_PRIM value vorn_hexstring_of_float(value arg, value vprec, value vstyle) {
  double d = Double_val(arg);
  intnat prec = Long_val(vprec);
  char local[64];
  // Besides the prec digits the text needs a sign, "0x", the leading digit, the point and the
  // terminator, which is 6 more characters. At prec = 52 that makes 58, which fits the local
  // array.
  char *buf = prec > 52 ? (char *)vorn_stat_alloc(prec + 12) : local;
  char *p = buf;
  uint64_t bits = std::bit_cast<uint64_t>(d);
  // The sign is taken from the bits, so -0.0 also prints with a minus.
  if ((bits & Sign_mask) != 0)
    *p++ = '-';
  else if (Long_val(vstyle) == ' ' || Long_val(vstyle) == '+')
    *p++ = (char)Long_val(vstyle);
  value res;
  int field = (int)((bits & Exponent_mask) >> 52);
  uint64_t m = bits & Fraction_mask;
  if (field == 0x7FF) {
    // Written at p, after any sign, so that buf reads "-infinity" for the negative one.
    strcpy(p, m != 0 ? "nan" : "infinity");
    res = vorn_copy_string(buf);
  } else {
    int exponent = 0;
    if (field != 0) {
      // Removes the exponent bias and makes the implicit leading 1 explicit as bit 52.
      exponent = field - 1023;
      m |= 1ull << 52;
    } else if (m != 0) {
      // Subnormals have no implicit 1: they print with leading digit 0 and the smallest normal
      // exponent. A zero keeps exponent 0.
      exponent = -1022;
    }
    // Must precede the leading digit, since a carry can reach it: 1.96875 is 0x1.f8, and one digit
    // gives "0x2.0p+0". The exponent needs no adjustment.
    if (prec >= 0 && prec < Significand_hex_digits) m = round_significand(m, prec);
    *p++ = '0';
    *p++ = 'x';
    *p++ = (char)('0' + (m >> 52));
    m &= Fraction_mask;
    // No point is written for precision 0, nor when the shortest form has no fraction: 1.0 with a
    // negative prec gives "0x1p+0".
    if (prec > 0 || (prec < 0 && m != 0)) p = append_hex_fraction(p, m, prec);
    *p = 0;
    res = vorn_alloc_sprintf("%sp%+d", buf, exponent);
  }
  if (buf != local) vorn_stat_free(buf);
  return res;
}

// ---- Parsing ----

static int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// exponent + adjustment, saturated at the bounds of int.
static int saturated_add(int exponent, int adj) {
  // The bound is moved to the other side of the comparison, so that the test itself cannot
  // overflow.
  if (adj > 0 && exponent > INT_MAX - adj) return INT_MAX;
  if (adj < 0 && exponent < INT_MIN - adj) return INT_MIN;
  return exponent + adj;
}

// Hexadecimal digits after "0x", up to end, with an optional point and binary exponent. The
// first 60 significant bits are kept; a non-zero digit beyond them sets the sticky bit 0, so
// that the one rounding to double is correct. Returns false on malformed text.
static bool parse_hex_float(const char *s, const char *end, double *res) {
  uint64_t m = 0;
  int digit_bits = 0, significant_bits = 0, extra_bits = 0, point_bits = -1, exponent = 0;
  for (; s < end; s++) {
    if (*s == '.') {
      if (point_bits >= 0) return false;
      // Records how many digit bits stand before the point; -1 means that none was seen.
      point_bits = digit_bits;
      continue;
    }
    if (*s == 'p' || *s == 'P') {
      if (s + 1 == end) return false;
      char *stop;
      long e = strtol(s + 1, &stop, 10);
      if (stop != end) return false;
      // Exponents at or past the int limits are settled here, before the cast to int. Including
      // the limits also catches strtol's saturated results where long is 32 bits wide.
      if (e <= INT_MIN) {
        *res = 0.0;
        return true;
      }
      // A zero significand stays zero however large the exponent.
      if (e >= INT_MAX) {
        *res = m != 0 ? HUGE_VAL : 0.0;
        return true;
      }
      exponent = (int)e;
      break;
    }
    int d = hex_digit_value(*s);
    if (d < 0) return false;
    digit_bits += 4;
    // Leading zeros use up none of the 60 bits, but they are already counted in digit_bits, which
    // places the point.
    if (d == 0 && m == 0) continue;
    if (significant_bits < 60) {
      m = (m << 4) + (uint64_t)d;
      significant_bits += 4;
    } else {
      // The first digit kept is non-zero, so m has at least 57 significant bits here and bit 0
      // lies below the 53 of a double and their rounding bit. It can therefore only break a tie.
      if (d != 0) m |= 1;
      extra_bits += 4;
    }
  }
  // Rejects texts without a digit, such as "0x." or "0xp1".
  if (digit_bits == 0) return false;
  int adj = extra_bits;
  // Each digit after the point lowers the exponent by 4: for "1.8", m is 0x18 = 24, digit_bits 8
  // and point_bits 4, so adj is -4 and the result 24 / 16 = 1.5.
  if (point_bits >= 0) adj -= digit_bits - point_bits;
  *res = ldexp((double)m, saturated_add(exponent, adj));
  return true;
}

// Parses the text [buf, end) (NUL-terminated at end, underscores removed); false if it is not
// a float.
static bool parse_float(const char *buf, const char *end, double *res) {
  const char *s = buf;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  // A bare "0x" fails the last test and goes to strtod, which stops at the "x", so it is rejected
  // below.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s + 2 < end) {
    if (!parse_hex_float(s + 2, end, res)) return false;
    // Negating afterwards turns "-0x0" into -0.0.
    if (negative) *res = -*res;
    return true;
  }
  use_c_numeric_locale();
  char *stop;
  *res = strtod(buf, &stop);
  // Trailing characters are refused, and so is a NUL inside the text, since strtod stops there
  // before end.
  return stop == end;
}

VORN_PRIM value vorn_float_of_string(value vs) {
  char local[64];
  mlsize_t len = vorn_string_length(vs);
  // Up to 63 characters fit the local array together with the terminator.
  char *buf = len < sizeof local ? local : (char *)vorn_stat_alloc(len + 1);
  char *dst = buf;
  for (mlsize_t i = 0; i < len; i++)
    if (Byte(vs, i) != '_') *dst++ = Byte(vs, i);
  *dst = 0;
  double d;
  // An empty text, or one made only of underscores, is refused before parsing; d is read only when
  // parsing succeeded.
  bool ok = dst != buf && parse_float(buf, dst, &d);
  // Freed before vorn_failwith, which does not return.
  if (buf != local) vorn_stat_free(buf);
  if (!ok) vorn_failwith("float_of_string");
  return vorn_copy_double(d);
}
