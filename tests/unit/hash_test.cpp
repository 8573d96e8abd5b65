// Structural hashing and the mixing steps, against values computed independently from the
// published MurmurHash3 steps (a separate Python implementation of the same walk; its step
// and final mix reproduce the published MurmurHash3_x86_32 vectors "test" -> 0xba6bd213 and
// "" with seed 1 -> 0x514e28b7).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "prim_support.h"
#include "vorn/floats.h"
#include "vorn/hash.h"

namespace {

using Hash = PrimitiveTest;

intnat hash(intnat count, intnat limit, intnat seed, value v) {
  return Long_val(vorn_hash(Val_long(count), Val_long(limit), Val_long(seed), v));
}
intnat hash(value v) { return hash(10, 100, 0, v); }

}  // namespace

TEST_F(Hash, MixingSteps) {
  EXPECT_EQ(vorn_hash_mix_uint32(0, 0x12345678), 0xccf3902eu);
  EXPECT_EQ(vorn_hash_mix_uint32(0xdeadbeef, 1), 0xbd43be1fu);
  EXPECT_EQ(vorn_hash_mix_intnat(0xdeadbeef, 1), 0xbd43be1fu);
  EXPECT_EQ(vorn_hash_mix_int64(7, 0x0123456789abcdefll), 0xa6f7d12fu);
  EXPECT_EQ(vorn_hash_mix_double(0, 1.0), 0xf2abed5du);
  EXPECT_EQ(vorn_hash_mix_double(0, -2.5), 0x81523ed0u);
  EXPECT_EQ(vorn_hash_mix_float(0, 1.5f), 0xd018f881u);
  EXPECT_EQ(vorn_hash_mix_string(0, str("hello")), 0x6e24ad48u);  // one group and a tail
  EXPECT_EQ(vorn_hash_mix_string(1, str("abcdefgh")), 0x1ac877a7u);
}

TEST_F(Hash, AllNansAndBothZerosMixAlike) {
  uint32_t nan = vorn_hash_mix_double(3, NAN);
  EXPECT_EQ(vorn_hash_mix_double(3, -NAN), nan);
  EXPECT_EQ(vorn_hash_mix_double(3, std::bit_cast<double>(0x7FF0000000000001ull)), nan);
  EXPECT_EQ(vorn_hash_mix_double(3, std::bit_cast<double>(0xFFF8000000000123ull)), nan);
  EXPECT_NE(vorn_hash_mix_double(3, INFINITY), nan);
  EXPECT_EQ(vorn_hash_mix_double(3, -0.0), vorn_hash_mix_double(3, 0.0));
  EXPECT_EQ(vorn_hash_mix_float(3, -NAN),
            vorn_hash_mix_float(3, std::bit_cast<float>(0x7F800001u)));
  EXPECT_EQ(vorn_hash_mix_float(3, -0.0f), vorn_hash_mix_float(3, 0.0f));
}

TEST_F(Hash, KnownValues) {
  EXPECT_EQ(hash(Val_int(42)), 395478795);
  EXPECT_EQ(hash(Val_int(-1)), 911466517);
  EXPECT_EQ(hash(str("hello")), 840920576);
  EXPECT_EQ(hash(vorn_copy_double(1.0)), 57497256);
  EXPECT_EQ(hash(vorn_alloc_2(0, Val_int(1), str("ab"))), 927401425);
  EXPECT_EQ(Long_val(vorn_string_hash(Val_int(5), str("hello"))), 456419282);
  // An integer and the float of the same value differ.
  EXPECT_NE(hash(Val_int(1)), hash(vorn_copy_double(1.0)));
}

TEST_F(Hash, CountAndLimit) {
  // count 0 (or negative): the final mix of the seed alone.
  EXPECT_EQ(hash(0, 100, 9, str("anything")), 41691411);
  EXPECT_EQ(hash(-3, 100, 9, Val_int(1)), 41691411);
  // limit 3 on [1; 2; 3]: the first cell, its head and the second cell are examined.
  VORN_PARAM0;
  VORN_LOCAL1(list);
  for (int i = 3; i >= 1; i--) list = vorn_alloc_2(0, Val_int(i), list);
  EXPECT_EQ(hash(10, 3, 0, list), 958285513);
  // limit 0 still examines the root, not its fields: only the header is mixed.
  EXPECT_EQ(hash(10, 0, 0, list), hash(10, 0, 0, vorn_alloc_2(0, Val_int(7), Val_int(8))));
  // limits above 256, or negative, behave as 256.
  EXPECT_EQ(hash(1000, 257, 0, list), hash(1000, 256, 0, list));
  EXPECT_EQ(hash(1000, -1, 0, list), hash(1000, 256, 0, list));
  // count 1 on a float array mixes its first element only.
  value fa = vorn_alloc_float_array(2);
  Store_double_flat_field(fa, 0, 1.0);
  Store_double_flat_field(fa, 1, 2.0);
  EXPECT_EQ(hash(1, 10, 0, fa), 57497256);
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Hash, CyclicValuesTerminate) {
  value cycle = vorn_alloc_2(0, Val_int(1), Val_unit);
  Field(cycle, 1) = cycle;
  EXPECT_EQ(hash(1000000, 256, 0, cycle), hash(1000000, 256, 0, cycle));
}

TEST_F(Hash, ResultsAreBelow2To30) {
  for (int seed = 0; seed < 200; seed++) {
    intnat h = hash(10, 10, seed * 7919, Val_int(seed));
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 1 << 30);
  }
}

TEST_F(Hash, ForwardObjectAndIgnoredValues) {
  EXPECT_EQ(hash(vorn_alloc_1(Forward_tag, str("hello"))), 840920576);
  // Objects mix their identifier only.
  value o1 = vorn_alloc_3(Object_tag, Val_unit, Val_int(77), Val_int(1));
  value o2 = vorn_alloc_3(Object_tag, str("x"), Val_int(77), Val_int(2));
  EXPECT_EQ(hash(o1), hash(o2));
  // Abstract blocks contribute nothing and leave count unchanged.
  EXPECT_EQ(hash(10, 100, 5, vorn_alloc(1, Abstract_tag)), hash(0, 100, 5, Val_unit));
}

TEST_F(Hash, VariantNames) {
  EXPECT_EQ(vorn_hash_variant("foo"), (value)0x9b8e0d);
  EXPECT_EQ(vorn_hash_variant("Abc"), (value)0x635085);
  EXPECT_EQ(vorn_hash_variant(""), Val_int(0));
}
