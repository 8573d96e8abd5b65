// Values and headers: the bit-level representation everything else relies on.
#include <gtest/gtest.h>

#include "vorn/value.h"

// Checks the bit patterns of values on constants and on blocks built by hand in local arrays. An
// integer n is held as 2n+1, so its low bit is set, while block pointers are word-aligned and have
// it clear. A header word in front of a block gives its size, status and tag.
TEST(Value, ImmediateIntegers) {
  EXPECT_EQ((uint32_t)Val_long(-1), 0xFFFFFFFFu);
  EXPECT_EQ((uint32_t)Val_long(1073741823), 0x7FFFFFFFu);
  // 0x7FFFFFFF + 2 is 0x80000001, which decodes to the smallest integer; the sum is done unsigned
  // because signed overflow is undefined.
  EXPECT_EQ(Long_val((value)((uintnat)Val_long(1073741823) + 2)), -1073741824);
  EXPECT_EQ(Val_unit, 1);
  EXPECT_EQ(Val_true, 3);
  EXPECT_EQ(Val_not(Val_true), Val_false);
  EXPECT_EQ(Val_not(Val_false), Val_true);
  EXPECT_EQ(Val_ptr(nullptr), Val_unit);
}

TEST(Value, StringPadding) {
  // "abc": one word 61 62 63 00; "abcd": two words, the last byte 03.
  alignas(4) unsigned char abc[8] = {0, 0, 0, 0, 'a', 'b', 'c', 0};
  alignas(4) unsigned char abcd[12] = {0, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 3};
  *(header_t *)abc = Make_header(1, String_tag, 0);
  *(header_t *)abcd = Make_header(2, String_tag, 0);
  EXPECT_EQ(vorn_string_length((value)(abc + 4)), 3u);
  // The last byte is taken off the size in bytes less one: 8 - 1 - 3 = 4, and for "abc" 4 - 1 - 0
  // = 3.
  EXPECT_EQ(vorn_string_length((value)(abcd + 4)), 4u);
  EXPECT_EQ(Wosize_string_length(3), 1u);
  EXPECT_EQ(Wosize_string_length(4), 2u);
}

TEST(Value, Atoms) {
  value a = vorn_atom(0);
  EXPECT_EQ(Wosize_val(a), 0u);
  EXPECT_EQ(Tag_val(a), 0u);
  EXPECT_TRUE(Has_status_val(a, NOT_MARKABLE));
  for (tag_t t = 0; t < 256; t++) EXPECT_EQ(Hd_val(vorn_atom(t)), 768u + t);
}

TEST(Value, InfixOffsetFindsTheEnclosingBlock) {
  // Two mutually recursive functions without free variables: 3*2-1 = 5 fields.
  value block[6] = {};
  block[0] = (value)Make_header(5, Closure_tag, 0);
  block[3] = (value)Make_header(3, Infix_tag, 0);
  value first = (value)&block[1];
  value infix = (value)&block[4];
  // The infix header's size, 3 words, is the distance back: 12 bytes, from block[4] to block[1].
  EXPECT_EQ(infix - (value)Infix_offset_val(infix), first);
}

TEST(Value, EncodedResults) {
  alignas(4) value cell[2] = {};
  value exn = (value)&cell[1];
  value r = Make_exception_result(exn);
  // Low bits 10 mark an exception; Val_long(5) is 11, whose low bits are 11, and a plain pointer
  // has 00.
  EXPECT_EQ(r & 3, 2);
  vorn_result decoded = Result_encoded(r);
  EXPECT_EQ(decoded.is_exception, 1);
  EXPECT_EQ(decoded.data, exn);
  EXPECT_FALSE(Is_exception_result(Val_long(5)));
  EXPECT_FALSE(Is_exception_result(exn));
  EXPECT_EQ(Result_encoded(Val_long(7)).is_exception, 0);
}

TEST(Value, ClosureInfo) {
  EXPECT_EQ(Make_closinfo(0, 2), 5);
  EXPECT_EQ(Start_env_closinfo(5), 2u);
  EXPECT_EQ(Arity_closinfo(Make_closinfo(3, 7)), 3);
  EXPECT_EQ(Start_env_closinfo(Make_closinfo(3, 7)), 7u);
}
