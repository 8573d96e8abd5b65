// Strings and bytes: creation limits, bound checks at both ends, multi-byte access, equality
// and ordering, blit and fill, and the formatted-string allocator's two paths.
#include <gtest/gtest.h>

#include "prim_support.h"
#include "vorn/ints.h"
#include "vorn/str.h"

namespace {

using Strings = PrimitiveTest;

// The text that raised_text gives for a failed bound check; the tests compare with an empty string
// where nothing may be raised.
const std::string bound_error = "Invalid_argument: index out of bounds";

}  // namespace

TEST_F(Strings, CreationLimits) {
  EXPECT_EQ(vorn_string_length(vorn_create_bytes(Val_int(0))), 0u);
  EXPECT_EQ(Long_val(vorn_ml_bytes_length(vorn_create_bytes(Val_int(5)))), 5);
  EXPECT_EQ(raised_text([] { vorn_create_bytes(Val_int(-1)); }), "Invalid_argument: Bytes.create");
  EXPECT_EQ(raised_text([] { vorn_create_bytes(Val_int(16777212)); }),
            "Invalid_argument: Bytes.create");
  EXPECT_EQ(raised_text([] { vorn_create_string(Val_int(-1)); }),
            "Invalid_argument: String.create");
  // The largest block has 4194303 words of 4 bytes, or 16777212 bytes. The last byte is reserved
  // for the length encoding, which leaves 16777211 for the contents, so one more is refused above.
  value largest = vorn_create_bytes(Val_int(16777211));
  EXPECT_EQ(vorn_string_length(largest), 16777211u);
  EXPECT_EQ(Wosize_val(largest), Max_wosize);
}

TEST_F(Strings, BoundChecksAtBothEnds) {
  value s = str("abcdefgh");  // length 8
  struct {
    int index;
    bool ok;
  } single[] = {{0, true}, {7, true}, {8, false}, {-1, false}};
  for (auto &c : single) {
    EXPECT_EQ(raised_text([&] { vorn_string_get(s, Val_int(c.index)); }), c.ok ? "" : bound_error)
        << c.index;
    // The successful writes change s itself, which is harmless here because only the bounds are
    // tested.
    EXPECT_EQ(raised_text([&] { vorn_bytes_set(s, Val_int(c.index), Val_int('z')); }),
              c.ok ? "" : bound_error)
        << c.index;
  }
  // k-byte accesses need index + k - 1 below the length.
  struct {
    // Index 6 with width 2 ends at byte 7 and passes; index 5 with width 4 would end at byte 8 and
    // fails. Index -1 needs its own refusal, as -1 + 2 - 1 = 0 would satisfy a check on the sum
    // alone.
    int index, width;
    bool ok;
  } multi[] = {{6, 2, true}, {7, 2, false}, {4, 4, true},  {5, 4, false},
               {0, 8, true}, {1, 8, false}, {-1, 2, false}};
  for (auto &c : multi) {
    value i = Val_int(c.index);
    auto read = [&] {
      if (c.width == 2) vorn_string_get16(s, i);
      if (c.width == 4) vorn_string_get32(s, i);
      if (c.width == 8) vorn_string_get64(s, i);
    };
    EXPECT_EQ(raised_text(read), c.ok ? "" : bound_error) << c.index << "/" << c.width;
  }
}

TEST_F(Strings, MultiByteAccessIsLittleEndian) {
  value b = vorn_alloc_initialized_string(8, "\x01\x02\x03\x04\x05\x06\x07\x88");
  // The last byte is above 0x7F to show that single bytes are read as unsigned.
  EXPECT_EQ(vorn_string_get(b, Val_int(7)), Val_int(0x88));
  EXPECT_EQ(vorn_string_get16(b, Val_int(0)), Val_int(0x0201));
  // Bytes 4 to 7 are 05 06 07 88. The top bit is set, so the expected value is a negative int32_t.
  EXPECT_EQ(Int32_val(vorn_string_get32(b, Val_int(4))), (int32_t)0x88070605);
  EXPECT_EQ(Int64_val(vorn_bytes_get64(b, Val_int(0))), (int64_t)0x8807060504030201ull);
  EXPECT_EQ(raised_text([&] { vorn_string_get16(str("ab"), Val_int(1)); }), bound_error);
  vorn_bytes_set16(b, Val_int(0), Val_int(0x1ABCD));  // the low 16 bits
  // Fills bytes 2 to 5 with EF BE AD DE, so bytes 6 and 7 must keep 07 88.
  vorn_bytes_set32(b, Val_int(2), vorn_copy_int32((int32_t)0xDEADBEEF));
  EXPECT_EQ(text(b), std::string("\xCD\xAB\xEF\xBE\xAD\xDE\x07\x88", 8));
  vorn_bytes_set64(b, Val_int(0), vorn_copy_int64(0x1122334455667788ll));
  EXPECT_EQ(text(b), "\x88\x77\x66\x55\x44\x33\x22\x11");
  vorn_bytes_set(b, Val_int(0), Val_int(0x141));  // the low 8 bits
  EXPECT_EQ(vorn_bytes_get(b, Val_int(0)), Val_int(0x41));
}

TEST_F(Strings, EqualityAndOrdering) {
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {{"ab", "abc", -1}, {"abc", "abd", -1}, {"b", "abc", 1},
               {"", "", 0},       {"\xff", "A", 1},   {"same", "same", 0}};
  for (auto &c : cases) {
    value a = str(c.a), b = str(c.b);
    // The result must be exactly -1, 0 or 1, not just have the right sign. Contents decide before
    // length ("b" follows "abc"), a prefix sorts first, and bytes compare as unsigned, so 0xFF
    // follows "A".
    EXPECT_EQ(vorn_string_compare(a, b), Val_int(c.expected)) << c.a << " " << c.b;
    EXPECT_EQ(Bool_val(vorn_string_equal(a, b)), c.expected == 0);
    EXPECT_EQ(Bool_val(vorn_bytes_notequal(a, b)), c.expected != 0);
    EXPECT_EQ(Bool_val(vorn_string_lessthan(a, b)), c.expected < 0);
    EXPECT_EQ(Bool_val(vorn_string_lessequal(a, b)), c.expected <= 0);
    EXPECT_EQ(Bool_val(vorn_bytes_greaterthan(a, b)), c.expected > 0);
    EXPECT_EQ(Bool_val(vorn_string_greaterequal(a, b)), c.expected >= 0);
  }
  // Same words except the length byte: "abc" (one word) vs "abc\0" (two words).
  EXPECT_FALSE(Bool_val(vorn_string_equal(str("abc"), vorn_alloc_initialized_string(4, "abc"))));
  // The trailing zero byte counts as content, which makes "abc" a proper prefix and therefore
  // smaller.
  EXPECT_EQ(vorn_string_compare(str("abc"), vorn_alloc_initialized_string(4, "abc")), Val_int(-1));
}

TEST_F(Strings, BlitFillAndCSafety) {
  value b = str("0123456789");
  // Moves "01234" from offset 0 to offset 2. A plain copy in ascending order would reread bytes it
  // had already overwritten and give "0101010789".
  vorn_blit_bytes(b, Val_int(0), b, Val_int(2), Val_int(5));  // overlapping, forwards
  EXPECT_EQ(text(b), "0101234789");
  // Here the destination lies below the source, so a copy in descending order would be the one to
  // spoil the data.
  vorn_blit_string(b, Val_int(3), b, Val_int(1), Val_int(4));  // overlapping, backwards
  EXPECT_EQ(text(b), "0123434789");
  // The range ends exactly at the length, 8 + 2 = 10, and only the low 8 bits of the fill value
  // are stored.
  vorn_fill_bytes(b, Val_int(8), Val_int(2), Val_int('x' + 256));
  EXPECT_EQ(text(b), "01234347xx");
  EXPECT_TRUE(Bool_val(vorn_string_is_c_safe(b)));
  // The explicit length 3 keeps the inner zero byte, at which a C string would end.
  EXPECT_FALSE(Bool_val(vorn_string_is_c_safe(vorn_alloc_initialized_string(3, "a\0b"))));
  // The conversion returns the same block, not a copy.
  EXPECT_EQ(vorn_bytes_of_string(b), b);
}

TEST_F(Strings, SprintfSingleAndTwoPassPaths) {
  // The lengths lie on both sides of 128; 127 characters and their terminator take exactly 128
  // bytes.
  for (int n : {0, 1, 127, 128, 129, 5000}) {
    std::string expected(n, 'q');
    value s = vorn_alloc_sprintf("%s", expected.c_str());
    EXPECT_EQ(text(s), expected) << n;
  }
  // The format itself may be a heap string: it is copied before the result is allocated.
  value fmt = str("%d-%s-%0200d");
  // The last field is 200 wide and padded with zeros, so 7 becomes 199 zeros and a 7, for 205
  // characters in all.
  value s = vorn_alloc_sprintf(String_val(fmt), 42, "x", 7);
  EXPECT_EQ(text(s), "42-x-" + std::string(199, '0') + "7");
}
