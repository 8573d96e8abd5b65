// Boxed integers: parsing, formatting and the edge cases of division and shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/host.h"
#include "vorn/floats.h"
#include "vorn/ints.h"
#include "vorn/roots.h"

VORN_PRIM value vorn_int_of_string(value s);
VORN_PRIM value vorn_int32_of_string(value s);
VORN_PRIM value vorn_int64_of_string(value s);
VORN_PRIM value vorn_format_int(value fmt, value arg);
VORN_PRIM value vorn_int32_format(value fmt, value arg);
VORN_PRIM value vorn_int64_format(value fmt, value arg);
VORN_PRIM value vorn_nativeint_format(value fmt, value arg);
VORN_PRIM value vorn_int32_div(value a, value b);
VORN_PRIM value vorn_int32_mod(value a, value b);
VORN_PRIM value vorn_int32_shift_left(value v, value n);
VORN_PRIM value vorn_int64_shift_left(value v, value n);
VORN_PRIM value vorn_int32_of_float(value v);

namespace {
class Ints : public ::testing::Test {
protected:
  void SetUp() override { vorn_test_start_runtime(); }
};

value str(const std::string &s) { return vorn_alloc_initialized_string(s.size(), s.data()); }
std::string text(value s) { return std::string(String_val(s), vorn_string_length(s)); }

// The text of a format primitive applied to a format and a number made by `make`.
template <typename Make> std::string format(value (*prim)(value, value), const std::string &f, Make make) {
  VORN_PARAM0;
  VORN_LOCAL1(n);
  n = make();
  value fmt = str(f);
  std::string t = text(prim(fmt, n));
  vorn_state->local_roots = vorn__frame;
  return t;
}
// What each of the four integer formatters (int, int32, int64, nativeint) gives for the format
// and the number 255: its text, or the exception raised.
std::vector<std::string> format_255(const std::string &f) {
  std::vector<std::string> out;
  auto outcome = [&](value (*prim)(value, value), value (*make)()) {
    std::string t;
    std::string raised = vorn_test_describe(vorn_test_raised([&] { t = format(prim, f, make); }));
    out.push_back(raised.empty() ? t : raised);
  };
  outcome(vorn_format_int, [] { return Val_int(255); });
  outcome(vorn_int32_format, [] { return vorn_copy_int32(255); });
  outcome(vorn_int64_format, [] { return vorn_copy_int64(255); });
  outcome(vorn_nativeint_format, [] { return vorn_copy_nativeint(255); });
  return out;
}
} // namespace

TEST_F(Ints, Parsing) {
  struct c {
    const char *text;
    int bits;  // 31: int_of_string, 32: Int32, 64: Int64
    int64_t expected;
    bool ok;
  };
  // Decimal literals are held to the signed range, while hexadecimal and `0u` ones may use all the
  // bits: 0xFFFFFFFF reads as -1 in 32 bits, 0x7FFFFFFF as -1 in 31, yet 2147483648 is refused.
  const c table[] = {
      {"0b101", 32, 5, true},          {"0o17", 32, 15, true},
      {"1_000", 32, 1000, true},       {"0x_ff", 32, 0, false},
      {"12 ", 32, 0, false},           {"", 32, 0, false},
      {"-", 32, 0, false},             {"-0x80000000", 32, INT32_MIN, true},
      {"0x100000000", 32, 0, false},   {"0xFFFFFFFF", 32, -1, true},
      {"2147483648", 32, 0, false},    {"-2147483648", 32, INT32_MIN, true},
      {"0u4294967295", 32, -1, true},  {"+7", 32, 7, true},
      {"1073741823", 31, 1073741823, true}, {"1073741824", 31, 0, false},
      {"0x7FFFFFFF", 31, -1, true},    {"-1073741824", 31, -1073741824, true},
      {"9223372036854775807", 64, INT64_MAX, true}, {"9223372036854775808", 64, 0, false},
      {"0xFFFFFFFFFFFFFFFF", 64, -1, true}, {"1a", 32, 0, false},
  };
  for (const c &t : table) {
    value s = str(t.text);
    value raised = vorn_test_raised([&] {
      value r = t.bits == 31 ? vorn_int_of_string(s)
                : t.bits == 32 ? vorn_int32_of_string(s)
                               : vorn_int64_of_string(s);
      // Decoding happens inside the lambda, straight after the call. For a row that must fail, the
      // exception leaves before this point, so its `expected` is never compared.
      int64_t got = t.bits == 31 ? Long_val(r) : t.bits == 32 ? Int32_val(r) : Int64_val(r);
      EXPECT_EQ(got, t.expected) << t.text;
    });
    const char *name = t.bits == 31 ? "int_of_string" : t.bits == 32 ? "Int32.of_string" : "Int64.of_string";
    EXPECT_EQ(vorn_test_describe(raised), t.ok ? "" : std::string("Failure: ") + name) << t.text;
  }
  // The octal escape takes three digits, so the bytes are '1', NUL, '2'. A parser that stopped at
  // the NUL would accept this as 1.
  value embedded = vorn_alloc_initialized_string(3, "1\0002");
  EXPECT_EQ(vorn_test_describe(vorn_test_raised([&] { vorn_int32_of_string(embedded); })),
            "Failure: Int32.of_string");
}

TEST_F(Ints, Formatting) {
  // Only 31 bits belong to the number, so -1 prints as seven f's after a 7, not eight f's.
  EXPECT_EQ(text(vorn_format_int(str("%x"), Val_int(-1))), "7fffffff");
  EXPECT_EQ(text(vorn_format_int(str("%d"), Val_int(-1))), "-1");
  EXPECT_EQ(text(vorn_format_int(str("%5d"), Val_int(42))), "   42");
  EXPECT_EQ(format(vorn_int32_format, "%08lX", [] { return vorn_copy_int32(0xBEEF); }), "0000BEEF");
  EXPECT_EQ(format(vorn_int64_format, "%Ld", [] { return vorn_copy_int64(INT64_MIN); }),
            "-9223372036854775808");
  EXPECT_EQ(text(vorn_format_int(str("%200d"), Val_int(1))).size(), 200u);
  // 30 spaces and `%d` make 32 characters, too long even before a modifier is added.
  std::string long32 = std::string(30, ' ') + "%d";
  value raised = vorn_test_raised([&] { format(vorn_int32_format, long32, [] { return vorn_copy_int32(1); }); });
  EXPECT_EQ(vorn_test_describe(raised), "Invalid_argument: format_int: format too long");
  // The int64 limit depends on the length of the C runtime's 64-bit modifier.
  // The longest format accepted: its length + the modifier's + 1 stays below 32.
  size_t limit = 32 - strlen(vorn_int64_printf_modifier) - 2;
  // With a two-character modifier the limit is 28: 28 + 2 + 1 = 31 is accepted, and one more space
  // gives 32, which is refused.
  std::string fits = std::string(limit - 2, ' ') + "%d", too_long = std::string(limit - 1, ' ') + "%d";
  raised = vorn_test_raised([&] { format(vorn_int64_format, fits, [] { return vorn_copy_int64(1); }); });
  EXPECT_EQ(vorn_test_describe(raised), "");
  raised = vorn_test_raised([&] { format(vorn_int64_format, too_long, [] { return vorn_copy_int64(1); }); });
  EXPECT_EQ(vorn_test_describe(raised), "Invalid_argument: format_int: format too long");
}

// Every formatter takes one conversion of an integer, its size letter replaced by the type's own,
// after literal text; whatever else would make the C formatter read or write through the number
// is refused, the same on every build.
TEST_F(Ints, FormatsAreOneIntegerConversion) {
  struct c {
    std::string format, expected;
  };
  const c good[] = {
      {"%d", "255"},     {"%i", "255"},     {"%u", "255"},       {"%o", "377"},
      {"%x", "ff"},      {"%X", "FF"},      {"%ld", "255"},      {"%nd", "255"},
      {"%Ld", "255"},    {"%lX", "FF"},     {"%5d", "  255"},    {"%-5d", "255  "},
      {"%05d", "00255"}, {"%+d", "+255"},   {"% d", " 255"},     {"%#x", "0xff"},
      {"%#o", "0377"},   {"%.5d", "00255"}, {"%-+8.4d", "+0255   "}, {"x=%d", "x=255"},
      {"%%%d", "%255"},  {"%.d", "255"},    {"%999d", std::string(996, ' ') + "255"},
      {"%.999x", std::string(997, '0') + "ff"},
  };
  for (const c &t : good)
    EXPECT_EQ(format_255(t.format), std::vector<std::string>(4, t.expected)) << t.format;
  const std::string bad[] = {
      "",     "%",      "%%",   "abc",   "%s",   "%n",   "%c",    "%p",    "%f",    "%hd",
      "%lld", "%Lnd",   "%l",   "%5",    "%*d",  "%.*d", "%1$d",  "%'d",   "%zd",   "%I64d",
      "%#d",  "%#u",    "%d%d", "%d%s",  "%dx",  "%d%%", "%1000d", "%.1000d", "%01000d",
      std::string("%d\0", 3), std::string("\0%d", 3),
  };
  for (const std::string &f : bad)
    EXPECT_EQ(format_255(f), std::vector<std::string>(4, "Invalid_argument: format_int: bad format"))
        << f;
}

TEST_F(Ints, DivisionAndShifts) {
  value min = vorn_copy_int32(INT32_MIN);
  value m1 = vorn_copy_int32(-1);
  // Compares the boxes, not their contents: the quotient 2^31 does not fit, and the dividend's own
  // box is expected back.
  EXPECT_EQ(vorn_int32_div(min, m1), min);
  // The same operands overflow in C, where the remainder is undefined too, so the primitive has to
  // treat -1 separately.
  EXPECT_EQ(Int32_val(vorn_int32_mod(min, m1)), 0);
  value raised = vorn_test_raised([&] { vorn_int32_div(min, vorn_copy_int32(0)); });
  EXPECT_EQ(vorn_test_describe(raised), "Division_by_zero");
  // The count is taken modulo the width: 33 becomes 1 here and 65 becomes 1 for 64 bits, so both
  // shifts give 2.
  EXPECT_EQ(Int32_val(vorn_int32_shift_left(vorn_copy_int32(1), Val_int(33))), 2);
  EXPECT_EQ(Int64_val(vorn_int64_shift_left(vorn_copy_int64(1), Val_int(65))), 2);
  // C++ leaves this conversion undefined for values out of range and for NaN; the tests pin both
  // to the smallest int32.
  EXPECT_EQ(Int32_val(vorn_int32_of_float(vorn_copy_double(1e10))), INT32_MIN);
  EXPECT_EQ(Int32_val(vorn_int32_of_float(vorn_copy_double(NAN))), INT32_MIN);
  // Truncation goes toward zero; rounding down would give -4.
  EXPECT_EQ(Int32_val(vorn_int32_of_float(vorn_copy_double(-3.9))), -3);
}
