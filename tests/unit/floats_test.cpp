// Float primitives: formatting against the C library's printf, the hexadecimal formatter,
// parsing against strtod and exact hexadecimal literals, classification, the total order and
// the pair-returning primitives.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "prim_support.h"
#include "vorn/floats.h"

namespace {

using Floats = PrimitiveTest;

std::string printf_text(const char *fmt, double d) {
  char buf[2048];
  snprintf(buf, sizeof buf, fmt, d);
  return buf;
}

std::string format(const char *fmt, double d) {
  return text(vorn_format_float(str(fmt), vorn_copy_double(d)));
}

// A precision of -1 asks for as many digits as the value needs. Style '+' or ' ' puts that
// character before a number without a minus sign; '-' adds nothing.
std::string hexstring(double d, int prec, char style = '-') {
  return text(vorn_hexstring_of_float(vorn_copy_double(d), Val_int(prec), Val_int(style)));
}

double parse(const char *s) { return Double_val(vorn_float_of_string(str(s))); }

const double denormal_min = std::numeric_limits<double>::denorm_min();

}  // namespace

TEST_F(Floats, FormatMatchesPrintfForFiniteValues) {
  // The bar after %-12.5g makes the padding visible and checks that text following the conversion
  // is kept.
  const char *formats[] = {"%.17g", "%.12g",  "%g", "%f",   "%.3f",     "%e",
                           "%.0e",  "%10.4f", "%a", "%.3a", "%-12.5g|", "%+.2f"};
  const double values[] = {0.0,       -0.0,          1.0,     -1.5,    0.1,          1e300,
                           -2.5e-300, 123456789.125, DBL_MAX, DBL_MIN, denormal_min, 1.0 / 3.0};
  for (const char *fmt : formats)
    for (double d : values) EXPECT_EQ(format(fmt, d), printf_text(fmt, d)) << fmt << " " << d;
  // Longer than one formatting pass.
  EXPECT_EQ(format("%.300f", 1.0), printf_text("%.300f", 1.0));
}

// One conversion of a double among literal text; anything the C formatter would read another
// argument for, or a width or precision past the limit, is refused whatever the number.
TEST_F(Floats, FormatsAreOneFloatConversion) {
  for (const char *fmt : {"%F", "%E", "%G", "%A", "%#g", "%#.0f", "%-08.3f", "% .2e", "x=%%%g%%",
                          "%.999f", "%999.3e", "%.f"})
    EXPECT_EQ(format(fmt, 1e300), printf_text(fmt, 1e300)) << fmt;
  const std::string bad[] = {"",     "%",    "%%",    "abc",    "%n",      "%d",   "%x",
                             "%s",   "%c",   "%p",    "%lf",    "%Lf",     "%hf",  "%*f",
                             "%.*f", "%1$f", "%f%f",  "%f%s%s", "%1000f",  "%.1000f",
                             std::string("%f\0%s", 5)};
  for (const std::string &f : bad)
    for (double d : {1.5, (double)NAN, (double)-INFINITY})
      EXPECT_EQ(raised_text([&] { vorn_format_float(vorn_alloc_initialized_string(f.size(), f.data()),
                                                    vorn_copy_double(d)); }),
                "Invalid_argument: format_float: bad format")
          << f << " " << d;
}

TEST_F(Floats, FormatOfNonFiniteValuesIsFixed) {
  for (const char *fmt : {"%.3f", "%g", "%.17g", "%a"}) {
    EXPECT_EQ(format(fmt, NAN), "nan");
    // The sign of a NaN is dropped, whereas some C libraries print -nan, so printf can't serve as
    // the reference here.
    EXPECT_EQ(format(fmt, -NAN), "nan");
    EXPECT_EQ(format(fmt, INFINITY), "inf");
    EXPECT_EQ(format(fmt, -INFINITY), "-inf");
  }
}

TEST_F(Floats, HexstringOfFloat) {
  // Two rows differ only in a tie at the 13th digit. Adding 8 units of 2^-52 gives digits 0 then
  // 8, and the even 0 stays; adding 24 gives 1 then 8, and the odd 1 rounds up to 2. After a carry
  // the exponent is not adjusted, hence 0x2.00p+1023.
  struct {
    double d;
    int prec;
    char style;
    const char *expected;
  } cases[] = {
      {1.0, -1, '-', "0x1p+0"},
      {1.0, 0, '-', "0x1p+0"},
      {1.5, 0, '-', "0x2p+0"},  // half to even: up
      {2.5, 0, '-', "0x1p+1"},  // 1.25 * 2: 0x1.4 drops below the half
      {1.5, -1, '-', "0x1.8p+0"},
      {1.5, 3, '-', "0x1.800p+0"},
      {0.0, -1, '-', "0x0p+0"},
      {-0.0, -1, '-', "-0x0p+0"},
      {1.0, -1, '+', "+0x1p+0"},
      {1.0, -1, ' ', " 0x1p+0"},
      {-1.0, -1, '+', "-0x1p+0"},
      {denormal_min, -1, '-', "0x0.0000000000001p-1022"},
      {DBL_MAX, -1, '-', "0x1.fffffffffffffp+1023"},
      {DBL_MAX, 2, '-', "0x2.00p+1023"},  // the carry makes the leading digit 2
      {0.1, 15, '-', "0x1.999999999999a00p-4"},
      {1.0 + 0x1p-52 * 8, 12, '-', "0x1.000000000000p+0"},   // ties to even: down
      {1.0 + 0x1p-52 * 24, 12, '-', "0x1.000000000002p+0"},  // ties to even: up
      {INFINITY, -1, '-', "infinity"},
      {-INFINITY, -1, '+', "-infinity"},
      {NAN, -1, '-', "nan"},
  };
  for (auto &c : cases) EXPECT_EQ(hexstring(c.d, c.prec, c.style), c.expected) << c.expected;
  EXPECT_EQ(hexstring(1.0, 60), "0x1." + std::string(60, '0') + "p+0");  // a heap buffer
}

TEST_F(Floats, HexstringAgreesWithPrintfOnNormalNumbers) {
  // Denormals are left out because the C standard does not specify their leading hexadecimal
  // digit.
  for (double d : {1.0, 0.1, -3.75, 1e-300, 6.02e23, DBL_MAX, DBL_MIN}) {
    EXPECT_EQ(hexstring(d, -1), printf_text("%a", d)) << d;
    // 13 hexadecimal digits hold all 52 fraction bits, so nothing is rounded.
    EXPECT_EQ(hexstring(d, 13), printf_text("%.13a", d)) << d;
  }
}

TEST_F(Floats, FloatOfStringDecimalAgreesWithStrtod) {
  // Includes overflow to infinity (1e400), the smallest denormal (4.9e-324), leading blanks and a
  // missing digit on either side of the point.
  for (const char *s : {"0", "-0", "1.5", "  2", "1e10", "-2.5e-300", "123456789.123456789",
                        "4.9e-324", "1e400", "inf", "-infinity", "nan", ".5", "5."}) {
    double d = parse(s), expected = strtod(s, nullptr);
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(d)) << s;
    else
      EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(expected)) << s;
  }
  // strtod would stop at an underscore, so these results are written out. Repeated and trailing
  // underscores are ignored too.
  EXPECT_EQ(parse("1_000.5"), 1000.5);
  EXPECT_EQ(parse("1__0_"), 10.0);
  // A text of more than 64 bytes takes a heap buffer.
  EXPECT_EQ(parse(("1" + std::string(70, '0') + "e-70").c_str()), 1.0);
}

TEST_F(Floats, FloatOfStringHexadecimal) {
  // 0xA.8p1 is 10.5 * 2 = 21. A double keeps 13 digits after the point, so an 8 in the 14th is a
  // tie: it goes down after an even digit, up after an odd one, and up whenever a nonzero digit
  // follows. A zero mantissa stays zero however large the exponent.
  struct {
    const char *s;
    double expected;
  } cases[] = {
      {"0x1p-2", 0.25},
      {"0x.8", 0.5},
      {"-0X1P+3", -8.0},
      {"+0x1_0", 16.0},
      {"0x0", 0.0},
      {"0x000000000000000000001p0", 1.0},
      {"0xA.8p1", 21.0},
      // 16 significant digits: the sticky bit rounds the tie up.
      {"0x1.00000000000008001p0", 0x1.0000000000001p0},
      {"0x1.00000000000008000p0", 1.0},
      {"0x1.00000000000018p0", 0x1.0000000000002p0},
      {"0x1p-1074", denormal_min},
      {"0x1p1024", INFINITY},
      {"0x1p99999999999999999999", INFINITY},
      {"0x1p-99999999999999999999", 0.0},
      {"0x0p99999999999999999999", 0.0},
  };
  for (auto &c : cases) {
    double d = parse(c.s);
    EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(c.expected)) << c.s;
  }
  // A plain comparison could not tell -0.0 from 0.0.
  EXPECT_TRUE(std::signbit(parse("-0x0p0")));
}

TEST_F(Floats, FloatOfStringRejects) {
  // The rejected texts have no digits, an exponent without digits, characters left over, or a
  // blank after the sign.
  for (const char *s :
       {"", "_", "0x", "0x1p", "1e", "1.5z", "0x1.2.3", "0xg", "0x1p3x", "- 1", "0x1p+", "abc"}) {
    EXPECT_EQ(raised_text([&] { vorn_float_of_string(str(s)); }), "Failure: float_of_string") << s;
  }
  // The length is given as 5 so that the zero byte lies inside the string; a parser stopping there
  // would accept 1.5. The literal is split because \00 would be read as one octal escape.
  EXPECT_EQ(raised_text([] {
              vorn_float_of_string(vorn_alloc_initialized_string(5, "1.5\0"
                                                                    "0"));
            }),
            "Failure: float_of_string");
  std::string long_text = "0x" + std::string(80, 'z');  // no temporary may live in a raising frame
  // At 82 characters, this is refused while the text is in a heap buffer.
  EXPECT_EQ(raised_text([&] { vorn_float_of_string(str(long_text.c_str())); }),
            "Failure: float_of_string");
}

TEST_F(Floats, ClassifyAndCompare) {
  struct {
    double d;
    int cls;
  } cases[] = {{1.0, 0},       {denormal_min, 1}, {0.0, 2},    {-0.0, 2},
               {-INFINITY, 3}, {NAN, 4},          {DBL_MIN, 0}};
  for (auto &c : cases) EXPECT_EQ(vorn_classify_float(vorn_copy_double(c.d)), Val_int(c.cls));
  // For ordering, NaN equals itself and sorts below everything, even -INFINITY, so that sorting is
  // well defined.
  auto cmp = [](double a, double b) {
    return Long_val(vorn_float_compare(vorn_copy_double(a), vorn_copy_double(b)));
  };
  EXPECT_EQ(cmp(NAN, NAN), 0);
  EXPECT_EQ(cmp(NAN, -INFINITY), -1);
  EXPECT_EQ(cmp(1.0, NAN), 1);
  EXPECT_EQ(cmp(-0.0, 0.0), 0);
  EXPECT_EQ(cmp(1.0, 2.0), -1);
  value nan = vorn_copy_double(NAN);
  // The equality and order primitives keep the IEEE rule instead: a NaN is unequal to itself, even
  // as the same boxed value.
  EXPECT_FALSE(Bool_val(vorn_eq_float(nan, nan)));
  EXPECT_TRUE(Bool_val(vorn_neq_float(nan, nan)));
  EXPECT_FALSE(Bool_val(vorn_le_float(nan, nan)));
}

TEST_F(Floats, PairsAndRounding) {
  VORN_PARAM0;
  VORN_LOCAL1(pair);
  // Both parts carry the sign of the argument: -0.5 and -3.0.
  pair = vorn_modf_float(vorn_copy_double(-3.5));
  EXPECT_EQ(Double_val(Field(pair, 0)), -0.5);
  EXPECT_EQ(Double_val(Field(pair, 1)), -3.0);
  // 12 = 0.75 * 2^4, with the fraction in [0.5, 1).
  pair = vorn_frexp_float(vorn_copy_double(12.0));
  EXPECT_EQ(Double_val(Field(pair, 0)), 0.75);
  EXPECT_EQ(Field(pair, 1), Val_int(4));
  // Unlinks this function's root frame by hand; otherwise local_roots would still point into it
  // after the test returns.
  vorn_state->local_roots = vorn__frame;
  // Halves round away from zero; rounding to even would give -2.
  EXPECT_EQ(Double_val(vorn_round_float(vorn_copy_double(-2.5))), -3.0);
  EXPECT_TRUE(std::signbit(Double_val(vorn_trunc_float(vorn_copy_double(-0.5)))));
  // At this size a double has no fraction bits, so the value must come back unchanged.
  EXPECT_EQ(Double_val(vorn_floor_float(vorn_copy_double(0x1p52 + 1))), 0x1p52 + 1);
  // Truncates towards zero, where a floor would give -8.
  EXPECT_EQ(vorn_int_of_float(vorn_copy_double(-7.9)), Val_int(-7));
  // The smallest tagged integer is -2^30, as one bit of a 32-bit word is the tag.
  EXPECT_EQ(Double_val(vorn_float_of_int(Val_int(Min_long))), -1073741824.0);
  EXPECT_EQ(Double_val(vorn_ldexp_float(vorn_copy_double(3.0), Val_int(-1))), 1.5);
  EXPECT_EQ(Double_val(vorn_nextafter_float(vorn_copy_double(0.0), vorn_copy_double(1.0))),
            denormal_min);
  EXPECT_TRUE(Bool_val(vorn_signbit_float(vorn_copy_double(-0.0))));
  EXPECT_EQ(Double_val(vorn_copysign_float(vorn_copy_double(2.0), vorn_copy_double(-0.0))), -2.0);
  EXPECT_EQ(Double_val(vorn_fma_float(vorn_copy_double(2.0), vorn_copy_double(3.0),
                                      vorn_copy_double(1.0))),
            7.0);
}
