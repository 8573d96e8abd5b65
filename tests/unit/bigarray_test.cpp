// Bigarrays: every kind in both layouts through creation, access, views, bulk operations and
// marshalling; conversions and half-precision rounding; the error texts; shared ownership of
// the data; comparison, hashing and the serialized form.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "prim_support.h"
#include "vorn/bigarray.h"
#include "vorn/compare.h"
#include "vorn/floats.h"
#include "vorn/gc_ctrl.h"
#include "vorn/hash.h"
#include "vorn/intext.h"
#include "vorn/ints.h"

namespace {

// Each test ends by collecting what it dropped, so that the arrays' memory is released.
class Bigarray : public PrimitiveTest {
protected:
  void TearDown() override { vorn_gc_full_major(Val_unit); }
};

// How a kind's elements look in the language.
enum class shape { real, complex, tagged, int32, int64, native };

struct kind_case {
  int kind;
  const char *name;
  shape s;
};

const kind_case kinds[] = {
    {VORN_BA_FLOAT32, "float32", shape::real},       {VORN_BA_FLOAT64, "float64", shape::real},
    {VORN_BA_SINT8, "sint8", shape::tagged},         {VORN_BA_UINT8, "uint8", shape::tagged},
    {VORN_BA_SINT16, "sint16", shape::tagged},       {VORN_BA_UINT16, "uint16", shape::tagged},
    {VORN_BA_INT32, "int32", shape::int32},          {VORN_BA_INT64, "int64", shape::int64},
    {VORN_BA_VORN_INT, "int", shape::tagged},        {VORN_BA_NATIVE_INT, "nativeint", shape::native},
    {VORN_BA_COMPLEX32, "complex32", shape::complex}, {VORN_BA_COMPLEX64, "complex64", shape::complex},
    {VORN_BA_CHAR, "char", shape::tagged},           {VORN_BA_FLOAT16, "float16", shape::real},
};

// Language arrays of integers. Nothing here holds heap memory of its own, since a raise
// jumps over the frames that use them.
value filled(size_t n, intnat x) {
  if (n == 0) return vorn_atom(0);
  value a = vorn_alloc_tuple(n);
  for (size_t i = 0; i < n; i++) Field(a, i) = Val_long(x);
  return a;
}

value int_array(std::initializer_list<intnat> xs) {
  value a = filled(xs.size(), 0);
  size_t i = 0;
  for (intnat x : xs) Field(a, i++) = Val_long(x);
  return a;
}

value create(int kind, int fortran, value dims) {
  return vorn_ba_create(Val_int(kind), Val_int(fortran), dims);
}
value create(int kind, int fortran, std::initializer_list<intnat> dims) {
  return create(kind, fortran, int_array(dims));
}

value complex(double re, double im) {
  value c = vorn_alloc_float_array(2);
  Store_double_flat_field(c, 0, re);
  Store_double_flat_field(c, 1, im);
  return c;
}

// The language value of sample n (1 + 5n, exact in every kind for n < 24).
value sample(const kind_case &k, int n) {
  int64_t x = 1 + 5 * n;
  switch (k.s) {
  case shape::real: return vorn_copy_double((double)x + 0.5);
  case shape::complex: return complex((double)x + 0.5, (double)-x);
  case shape::tagged: return Val_long(x);
  case shape::int32: return vorn_copy_int32((int32_t)x);
  case shape::int64: return vorn_copy_int64(x << 33 | x);
  case shape::native: return vorn_copy_nativeint(x);
  }
  return Val_unit;
}

std::string show(shape s, value v) {
  char buf[80];
  switch (s) {
  case shape::real: snprintf(buf, sizeof buf, "%.17g", Double_val(v)); break;
  case shape::complex:
    snprintf(buf, sizeof buf, "%.17g,%.17g", Double_flat_field(v, 0), Double_flat_field(v, 1));
    break;
  case shape::tagged: snprintf(buf, sizeof buf, "%ld", (long)Long_val(v)); break;
  case shape::int32:
    snprintf(buf, sizeof buf, "%s %ld", Custom_ops_val(v)->identifier, (long)Int32_val(v));
    break;
  case shape::int64:
    snprintf(buf, sizeof buf, "%s %lld", Custom_ops_val(v)->identifier, (long long)Int64_val(v));
    break;
  case shape::native:
    snprintf(buf, sizeof buf, "%s %ld", Custom_ops_val(v)->identifier, (long)Nativeint_val(v));
    break;
  }
  return buf;
}

std::string sample_text(const kind_case &k, int n) { return show(k.s, sample(k, n)); }

typedef std::vector<unsigned char> bytes;

bytes marshal(value v) {
  value m = vorn_output_value_to_bytes(v, Val_emptylist);
  return bytes(Bytes_val(m), Bytes_val(m) + vorn_string_length(m));
}

value unmarshal(const bytes &b) {
  value s = vorn_alloc_initialized_string(b.size(), (const char *)b.data());
  return vorn_input_value_from_bytes(s, Val_int(0));
}

intnat compare(value a, value b) { return Long_val(vorn_compare(a, b)); }

}  // namespace

// Each kind in each layout, on a 2x3x4 array whose element at storage position n is sample n:
// the index-to-storage mapping (seen through a flat reshaped view), generic access, slices,
// sub-arrays and the other layout as views of the same data, blit, fill, and a marshal round
// trip that keeps kind, layout, extents and elements.
TEST_F(Bigarray, EveryKindInBothLayouts) {
  for (const kind_case &k : kinds) {
    for (int fortran = 0; fortran <= 1; fortran++) {
      SCOPED_TRACE(std::string(k.name) + (fortran ? " fortran" : " c"));
      int base = fortran;
      // Storage position of (i, j, k), 0-based, in this layout.
      auto pos = [&](int i, int j, int l) { return fortran ? i + 2 * (j + 3 * l) : (i * 3 + j) * 4 + l; };
      rooted b(create(k.kind, fortran, {2, 3, 4}));
      EXPECT_EQ(Long_val(vorn_ba_kind(b.v)), k.kind);
      EXPECT_EQ(Long_val(vorn_ba_layout(b.v)), fortran);
      EXPECT_EQ(Long_val(vorn_ba_num_dims(b.v)), 3);
      EXPECT_EQ(Long_val(vorn_ba_dim_1(b.v)) * 100 + Long_val(vorn_ba_dim_2(b.v)) * 10 +
                    Long_val(vorn_ba_dim_3(b.v)),
                234);
      for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
          for (int l = 0; l < 4; l++)
            vorn_ba_set_3(b.v, Val_int(i + base), Val_int(j + base), Val_int(l + base), sample(k, pos(i, j, l)));

      rooted flat(vorn_ba_reshape(b.v, int_array({24})));
      for (int n = 0; n < 24; n++)
        EXPECT_EQ(show(k.s, vorn_ba_get_1(flat.v, Val_int(n + base))), sample_text(k, n)) << n;

      rooted ind(int_array({1 + base, 2 + base, 3 + base}));
      EXPECT_EQ(show(k.s, vorn_ba_get_generic(b.v, ind.v)), sample_text(k, pos(1, 2, 3)));
      vorn_ba_set_generic(b.v, ind.v, sample(k, 0));
      EXPECT_EQ(show(k.s, vorn_ba_get_1(flat.v, Val_int(pos(1, 2, 3) + base))), sample_text(k, 0));
      vorn_ba_set_generic(b.v, ind.v, sample(k, pos(1, 2, 3)));

      // Slices: C fixes the first index (i = 1), Fortran the last (l = 3).
      rooted slice(vorn_ba_slice(b.v, int_array({fortran ? 3 + base : 1})));
      EXPECT_EQ(Long_val(vorn_ba_num_dims(slice.v)), 2);
      EXPECT_EQ(Long_val(vorn_ba_dim_1(slice.v)), fortran ? 2 : 3);
      EXPECT_EQ(show(k.s, vorn_ba_get_2(slice.v, Val_int(1 + base), Val_int(2 + base))),
                sample_text(k, fortran ? pos(1, 2, 3) : pos(1, 1, 2)));
      // Sub-arrays: C restricts the first dimension, Fortran the last one.
      rooted sub(vorn_ba_sub(b.v, Val_int(1 + base), Val_int(1)));
      EXPECT_EQ(Long_val(vorn_ba_dim_1(sub.v)) * 100 + Long_val(vorn_ba_dim_2(sub.v)) * 10 +
                    Long_val(vorn_ba_dim_3(sub.v)),
                fortran ? 231 : 134);
      EXPECT_EQ(show(k.s, vorn_ba_get_3(sub.v, Val_int(base), Val_int(2 + base), Val_int(base))),
                sample_text(k, fortran ? pos(0, 2, 1) : pos(1, 2, 0)));
      // A write through the slice shows in the array: the slice's first element is (1, 0, 0) in
      // C layout, (0, 0, 3) in Fortran layout.
      int ci = fortran ? 0 : 1, cl = fortran ? 3 : 0;
      vorn_ba_set_2(slice.v, Val_int(base), Val_int(base), sample(k, 23));
      EXPECT_EQ(show(k.s, vorn_ba_get_3(b.v, Val_int(ci + base), Val_int(base), Val_int(cl + base))),
                sample_text(k, 23));
      vorn_ba_set_2(slice.v, Val_int(base), Val_int(base), sample(k, pos(ci, 0, cl)));

      // The other layout: the same data with the extents reversed.
      rooted other(vorn_ba_change_layout(b.v, Val_int(1 - fortran)));
      EXPECT_EQ(Long_val(vorn_ba_layout(other.v)), 1 - fortran);
      EXPECT_EQ(Long_val(vorn_ba_dim_1(other.v)), 4);
      int obase = 1 - fortran;
      EXPECT_EQ(show(k.s, vorn_ba_get_3(other.v, Val_int(3 + obase), Val_int(1 + obase), Val_int(obase))),
                sample_text(k, pos(0, 1, 3)));

      rooted copy(create(k.kind, fortran, {2, 3, 4}));
      vorn_ba_blit(b.v, copy.v);
      EXPECT_EQ(compare(b.v, copy.v), 0);
      rooted back(unmarshal(marshal(b.v)));
      EXPECT_EQ(Custom_ops_val(back.v), &vorn_ba_ops);
      EXPECT_EQ(Vorn_ba_array_val(back.v)->flags, k.kind | fortran << 8 | VORN_BA_MANAGED);
      EXPECT_EQ(Long_val(vorn_ba_dim_3(back.v)), 4);
      EXPECT_EQ(compare(back.v, b.v), 0);
      EXPECT_EQ(vorn_ba_hash(back.v), vorn_ba_hash(b.v));

      vorn_ba_fill(copy.v, sample(k, 7));
      rooted copy_flat(vorn_ba_reshape(copy.v, int_array({4, 6})));
      for (int n = 0; n < 24; n++)
        EXPECT_EQ(show(k.s, vorn_ba_get_2(copy_flat.v, Val_int(n / 6 + base), Val_int(n % 6 + base))),
                  sample_text(k, 7));
      EXPECT_NE(compare(b.v, copy.v), 0);
    }
  }
}

// The storage conversions of set and get: truncation and sign extension of the small integer
// kinds, narrowing of floats, and boxed values.
TEST_F(Bigarray, ElementConversions) {
  struct c {
    int kind;
    value (*in)();
    const char *out;
  } cases[] = {
      {VORN_BA_SINT8, [] { return Val_int(200); }, "-56"},
      {VORN_BA_UINT8, [] { return Val_int(-1); }, "255"},
      {VORN_BA_CHAR, [] { return Val_int(300); }, "44"},
      {VORN_BA_SINT16, [] { return Val_int(40000); }, "-25536"},
      {VORN_BA_UINT16, [] { return Val_int(-2); }, "65534"},
      {VORN_BA_VORN_INT, [] { return Val_long(Min_long); }, "-1073741824"},
      {VORN_BA_INT32, [] { return vorn_copy_int32(INT32_MIN); }, "_i -2147483648"},
      {VORN_BA_INT64, [] { return vorn_copy_int64(-(1ll << 40) - 3); }, "_j -1099511627779"},
      {VORN_BA_NATIVE_INT, [] { return vorn_copy_nativeint(INT32_MAX); }, "_n 2147483647"},
      {VORN_BA_FLOAT32, [] { return vorn_copy_double(0.1); }, "0.10000000149011612"},
      {VORN_BA_FLOAT32, [] { return vorn_copy_double(1e300); }, "inf"},
      {VORN_BA_FLOAT16, [] { return vorn_copy_double(0.1); }, "0.0999755859375"},
      {VORN_BA_FLOAT16, [] { return vorn_copy_double(-65520.0); }, "-inf"},
      {VORN_BA_FLOAT64, [] { return vorn_copy_double(0.1); }, "0.10000000000000001"},
      {VORN_BA_COMPLEX32, [] { return complex(0.1, -1e40); }, "0.10000000149011612,-inf"},
      {VORN_BA_COMPLEX64, [] { return complex(0.1, -1e40); }, "0.10000000000000001,-1e+40"},
  };
  for (const c &t : cases) {
    const kind_case &k = kinds[t.kind];
    rooted b(create(t.kind, 0, {1}));
    vorn_ba_set_1(b.v, Val_int(0), t.in());
    EXPECT_EQ(show(k.s, vorn_ba_get_1(b.v, Val_int(0))), t.out) << k.name;
  }
}

TEST_F(Bigarray, HalfPrecisionConversions) {
  struct c {
    double d;
    uint16_t h;
  } to_half[] = {
      {1.0, 0x3C00},          {-0.0, 0x8000},        {65504.0, 0x7BFF},     {65519.0, 0x7BFF},
      {65520.0, 0x7C00},      {1e10, 0x7C00},        {-INFINITY, 0xFC00},   {NAN, 0x7E00},
      {-NAN, 0xFE00},         {0x1p-14, 0x0400},     {0x1p-24, 0x0001},     {0x1p-25, 0x0000},
      {0x1.8p-24, 0x0002},    {0x1.4p-24, 0x0001},   {0x1.ff8p-15, 0x03FF}, {0x1.ffcp-15, 0x0400},
      {1 + 0x1p-11, 0x3C00},
      {1 + 0x1.8p-10, 0x3C02},
      // Rounded to single precision first, this one becomes a tie that goes to even; rounded
      // directly it would go up.
      {1 + 0x1p-11 + 0x1p-30, 0x3C00},
  };
  for (const c &t : to_half) EXPECT_EQ(vorn_float16_of_double(t.d), t.h) << t.d;

  struct w {
    uint16_t h;
    uint64_t bits;
  } to_double[] = {
      {0x3C00, 0x3FF0000000000000}, {0x0001, 0x3E70000000000000}, {0x8000, 0x8000000000000000},
      {0x7BFF, 0x40EFFC0000000000}, {0xFC00, 0xFFF0000000000000}, {0x03FF, 0x3F0FF80000000000},
      // A quiet NaN: a signalling one would be quieted on its way through the x87 return.
      {0x7E01, 0x7FF8040000000000},
  };
  for (const w &t : to_double)
    EXPECT_EQ(std::bit_cast<uint64_t>(vorn_double_of_float16(t.h)), t.bits) << std::hex << t.h;
  // Every finite half survives the round trip.
  for (uint32_t h = 0; h < 0x10000; h++) {
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(vorn_float16_of_double(vorn_double_of_float16((uint16_t)h)), h);
  }
}

// The error of every misuse, in both layouts where the layout matters.
TEST_F(Bigarray, Errors) {
  rooted c(create(VORN_BA_FLOAT64, 0, {2, 3}));
  rooted f(create(VORN_BA_FLOAT64, 1, {2, 3}));
  rooted bytes8(create(VORN_BA_UINT8, 0, {8, 2}));
  rooted v1(create(VORN_BA_INT32, 0, {5}));
  rooted vf(create(VORN_BA_INT32, 1, {5}));
  rooted scalar(create(VORN_BA_UINT8, 0, {}));
  rooted one(vorn_copy_double(1.0));
  rooted ones16(filled(16, 1)), ones17(filled(17, 1));
  const std::string bound = "Invalid_argument: index out of bounds";
  struct error_case {
    const char *what;
    std::function<void()> f;
    std::string expected;
  } cases[] = {
      {"c (1, 2)", [&] { vorn_ba_get_2(c.v, Val_int(1), Val_int(2)); }, ""},
      {"c (2, 0)", [&] { vorn_ba_get_2(c.v, Val_int(2), Val_int(0)); }, bound},
      {"c (0, 3)", [&] { vorn_ba_set_2(c.v, Val_int(0), Val_int(3), one.v); }, bound},
      {"c (-1, 0)", [&] { vorn_ba_get_2(c.v, Val_int(-1), Val_int(0)); }, bound},
      {"f (2, 3)", [&] { vorn_ba_get_2(f.v, Val_int(2), Val_int(3)); }, ""},
      {"f (0, 1)", [&] { vorn_ba_get_2(f.v, Val_int(0), Val_int(1)); }, bound},
      {"f (1, 4)", [&] { vorn_ba_set_2(f.v, Val_int(1), Val_int(4), one.v); }, bound},
      {"get_1 of 2 dims", [&] { vorn_ba_get_1(c.v, Val_int(0)); },
       "Invalid_argument: Bigarray.get: wrong number of indices"},
      {"get_3 of 2 dims", [&] { vorn_ba_get_3(c.v, Val_int(0), Val_int(0), Val_int(0)); },
       "Invalid_argument: Bigarray.get: wrong number of indices"},
      {"set_generic 1 of 2", [&] { vorn_ba_set_generic(c.v, int_array({0}), one.v); },
       "Invalid_argument: Bigarray.set: wrong number of indices"},
      {"set_generic 20 of 2", [&] { vorn_ba_set_generic(c.v, filled(20, 0), one.v); },
       "Invalid_argument: Bigarray.set: wrong number of indices"},
      {"get16 at 6", [&] { vorn_ba_uint8_get16(bytes8.v, Val_int(6)); }, ""},
      {"get16 at 7", [&] { vorn_ba_uint8_get16(bytes8.v, Val_int(7)); }, bound},
      {"set32 at 4", [&] { vorn_ba_uint8_set32(bytes8.v, Val_int(4), vorn_copy_int32(1)); }, ""},
      {"get32 at 5", [&] { vorn_ba_uint8_get32(bytes8.v, Val_int(5)); }, bound},
      {"get64 at 0", [&] { vorn_ba_uint8_get64(bytes8.v, Val_int(0)); }, ""},
      {"set64 at 1", [&] { vorn_ba_uint8_set64(bytes8.v, Val_int(1), vorn_copy_int64(1)); }, bound},
      {"get16 at -1", [&] { vorn_ba_uint8_get16(bytes8.v, Val_int(-1)); }, bound},
      {"get16 of 0 dims", [&] { vorn_ba_uint8_get16(scalar.v, Val_int(0)); }, bound},
      {"dim 1", [&] { vorn_ba_dim(c.v, Val_int(1)); }, ""},
      {"dim 2", [&] { vorn_ba_dim(c.v, Val_int(2)); }, "Invalid_argument: Bigarray.dim"},
      {"dim -1", [&] { vorn_ba_dim(c.v, Val_int(-1)); }, "Invalid_argument: Bigarray.dim"},
      {"dim_3", [&] { vorn_ba_dim_3(c.v); }, "Invalid_argument: Bigarray.dim"},
      {"dim_1 of 0 dims", [&] { vorn_ba_dim_1(scalar.v); }, "Invalid_argument: Bigarray.dim"},
      {"create 16 dims", [&] { create(0, 0, ones16.v); }, ""},
      {"create 17 dims", [&] { create(0, 0, ones17.v); },
       "Invalid_argument: Bigarray.create: bad number of dimensions"},
      {"create -1", [&] { create(0, 0, {3, -1}); }, "Invalid_argument: Bigarray.create: negative dimension"},
      {"create too big", [&] { create(VORN_BA_FLOAT64, 0, {65536, 65536}); }, "Out_of_memory"},
      {"create float16", [&] { create(VORN_BA_FLOAT16, 1, {2}); }, ""},
      {"create kind 14", [&] { create(14, 0, {2}); }, "Invalid_argument: Bigarray.create: bad kind"},
      {"create kind 200", [&] { create(200, 0, {2}); }, "Invalid_argument: Bigarray.create: bad kind"},
      {"create kind -1", [&] { create(-1, 0, {2}); }, "Invalid_argument: Bigarray.create: bad kind"},
      {"create layout 2", [&] { create(0, 2, {2}); }, "Invalid_argument: Bigarray.create: bad layout"},
      {"create layout -1", [&] { create(0, -1, {2}); }, "Invalid_argument: Bigarray.create: bad layout"},
      {"slice 3 of 2", [&] { vorn_ba_slice(c.v, int_array({0, 0, 0})); },
       "Invalid_argument: Bigarray.slice: too many indices"},
      {"slice c 2", [&] { vorn_ba_slice(c.v, int_array({2})); }, bound},
      {"slice f 0", [&] { vorn_ba_slice(f.v, int_array({0})); }, bound},
      {"slice all", [&] { vorn_ba_slice(f.v, int_array({2, 3})); }, ""},
      {"sub c 5 0", [&] { vorn_ba_sub(v1.v, Val_int(5), Val_int(0)); }, ""},
      {"sub c 5 1", [&] { vorn_ba_sub(v1.v, Val_int(5), Val_int(1)); }, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"sub c -1 1", [&] { vorn_ba_sub(v1.v, Val_int(-1), Val_int(1)); }, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"sub c 0 -1", [&] { vorn_ba_sub(v1.v, Val_int(0), Val_int(-1)); }, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"sub f 1 5", [&] { vorn_ba_sub(vf.v, Val_int(1), Val_int(5)); }, ""},
      {"sub f 6 0", [&] { vorn_ba_sub(vf.v, Val_int(6), Val_int(0)); }, ""},
      {"sub f 0 1", [&] { vorn_ba_sub(vf.v, Val_int(0), Val_int(1)); }, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"sub f 2 5", [&] { vorn_ba_sub(vf.v, Val_int(2), Val_int(5)); }, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"sub of 0 dims", [&] { vorn_ba_sub(scalar.v, Val_int(0), Val_int(0)); },
       "Invalid_argument: Bigarray.sub: bad sub-array"},
      {"reshape 17", [&] { vorn_ba_reshape(v1.v, ones17.v); },
       "Invalid_argument: Bigarray.reshape: bad number of dimensions"},
      {"reshape -1 first", [&] { vorn_ba_reshape(v1.v, int_array({-1, 7})); },
       "Invalid_argument: Bigarray.reshape: negative dimension"},
      {"reshape -1 after overflow", [&] { vorn_ba_reshape(v1.v, int_array({65536, 65536, -1})); },
       "Invalid_argument: Bigarray.reshape: negative dimension"},
      {"reshape 2x3", [&] { vorn_ba_reshape(v1.v, int_array({2, 3})); },
       "Invalid_argument: Bigarray.reshape: size mismatch"},
      {"reshape 5x1x1", [&] { vorn_ba_reshape(v1.v, int_array({5, 1, 1})); }, ""},
      // The product wraps to 0 in 32 bits: an overflow, not the empty array's size.
      {"reshape overflow", [&] { vorn_ba_reshape(vorn_ba_sub(v1.v, Val_int(0), Val_int(0)), int_array({65536, 65536})); },
       "Invalid_argument: Bigarray.reshape: size mismatch"},
      {"blit c f", [&] { vorn_ba_blit(c.v, f.v); }, ""},
      {"blit rank", [&] { vorn_ba_blit(c.v, v1.v); }, "Invalid_argument: Bigarray.blit: dimension mismatch"},
      {"blit extent", [&] { vorn_ba_blit(c.v, create(VORN_BA_FLOAT64, 0, {3, 2})); },
       "Invalid_argument: Bigarray.blit: dimension mismatch"},
  };
  for (const error_case &t : cases) EXPECT_EQ(raised_text(t.f), t.expected) << t.what;
}

// A 0-dimensional array holds one element, read and written with no index; a 16-dimensional one
// takes 16 indices.
TEST_F(Bigarray, DimensionLimits) {
  rooted scalar(create(VORN_BA_INT64, 1, {}));
  EXPECT_EQ(vorn_ba_num_elts(Vorn_ba_array_val(scalar.v)), 1u);
  vorn_ba_set_generic(scalar.v, vorn_atom(0), vorn_copy_int64(-5));
  EXPECT_EQ(Int64_val(vorn_ba_get_generic(scalar.v, vorn_atom(0))), -5);
  rooted back(unmarshal(marshal(scalar.v)));
  EXPECT_EQ(Int64_val(vorn_ba_get_generic(back.v, vorn_atom(0))), -5);

  rooted dims(filled(16, 1));
  Field(dims.v, 15) = Val_int(3);
  rooted deep(create(VORN_BA_UINT8, 0, dims.v));
  rooted ind(filled(16, 0));
  Field(ind.v, 15) = Val_int(2);
  vorn_ba_set_generic(deep.v, ind.v, Val_int(9));
  EXPECT_EQ(((unsigned char *)Vorn_ba_data_val(deep.v))[2], 9);
  EXPECT_EQ(Long_val(vorn_ba_get_generic(vorn_ba_reshape(deep.v, int_array({3})), int_array({2}))), 9);
}

TEST_F(Bigarray, MultiByteAccessIsLittleEndianOverTheFirstExtent) {
  rooted b(create(VORN_BA_UINT8, 0, {10}));
  vorn_ba_fill(b.v, Val_int(0));
  vorn_ba_uint8_set64(b.v, Val_int(2), vorn_copy_int64(0x0102030405060708ll));
  const unsigned char *p = (const unsigned char *)Vorn_ba_data_val(b.v);
  EXPECT_EQ(p[2], 0x08);
  EXPECT_EQ(p[9], 0x01);
  EXPECT_EQ(Long_val(vorn_ba_uint8_get16(b.v, Val_int(3))), 0x0607);
  EXPECT_EQ(Int32_val(vorn_ba_uint8_get32(b.v, Val_int(6))), 0x01020304);
  EXPECT_EQ(Int64_val(vorn_ba_uint8_get64(b.v, Val_int(2))), 0x0102030405060708ll);
  vorn_ba_uint8_set32(b.v, Val_int(0), vorn_copy_int32(-2));
  EXPECT_EQ(Int32_val(vorn_ba_uint8_get32(b.v, Val_int(0))), -2);
  vorn_ba_uint8_set16(b.v, Val_int(8), Val_int(0x1ABCD));  // bits above 16 dropped
  EXPECT_EQ(Long_val(vorn_ba_uint8_get16(b.v, Val_int(8))), 0xABCD);
}

// The first view creates the proxy with count 2, each further one adds 1; each array's release
// takes one away and only the last one hands the memory back.
TEST_F(Bigarray, ViewsShareTheMemoryThroughOneProxy) {
  rooted owner(create(VORN_BA_FLOAT32, 0, {4, 4}));
  vorn_ba_array *b = Vorn_ba_array_val(owner.v);
  void *data = b->data;
  EXPECT_EQ(b->proxy, nullptr);
  EXPECT_EQ(vorn_ba_change_layout(owner.v, Val_int(0)), owner.v);  // same layout: itself
  rooted row(vorn_ba_slice(owner.v, int_array({1})));
  rooted part(vorn_ba_sub(row.v, Val_int(1), Val_int(2)));
  rooted other(vorn_ba_change_layout(owner.v, Val_int(1)));
  b = Vorn_ba_array_val(owner.v);
  vorn_ba_proxy *proxy = b->proxy;
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->refcount.load(), 4);
  EXPECT_EQ(proxy->data, data);
  EXPECT_EQ(proxy->size, 0u);
  for (value v : {row.v, part.v, other.v}) {
    EXPECT_EQ(Vorn_ba_array_val(v)->proxy, proxy);
    EXPECT_EQ(Vorn_ba_array_val(v)->flags & VORN_BA_SUBARRAY, VORN_BA_SUBARRAY);
  }
  EXPECT_EQ(Vorn_ba_data_val(part.v), (float *)data + 5);
  // Released owner first, then the views: only the last release returns the memory.
  uintnat size = 99;
  EXPECT_EQ(vorn_ba_release_memory(b, &size), nullptr);
  EXPECT_EQ(vorn_ba_release_memory(Vorn_ba_array_val(other.v), &size), nullptr);
  EXPECT_EQ(vorn_ba_release_memory(Vorn_ba_array_val(part.v), &size), nullptr);
  EXPECT_EQ(vorn_ba_release_memory(Vorn_ba_array_val(row.v), &size), data);
  EXPECT_EQ(size, 0u);
  free(data);
  // The collector must not release them again.
  for (value v : {owner.v, row.v, part.v, other.v}) Vorn_ba_array_val(v)->flags &= ~VORN_BA_MANAGED_MASK;

  // External memory is never counted nor released.
  static float outside[6];
  rooted ext(vorn_ba_alloc_dims(VORN_BA_FLOAT32, 2, outside, (intnat)2, (intnat)3));
  rooted ext_view(vorn_ba_slice(ext.v, int_array({1})));
  EXPECT_EQ(Vorn_ba_array_val(ext_view.v)->proxy, nullptr);
  EXPECT_EQ(Vorn_ba_data_val(ext_view.v), outside + 3);
  EXPECT_EQ(vorn_ba_release_memory(Vorn_ba_array_val(ext.v), &size), nullptr);
}

namespace {
// A stand-in for the Unix library's mapped-file record: its finaliser "unmaps" what the last
// user of the mapping releases.
int unmaps = 0;
void *unmapped_at = nullptr;
uintnat unmapped_size = 0;

void test_unmap(value v) {
  uintnat size;
  void *p = vorn_ba_release_memory(Vorn_ba_array_val(v), &size);
  if (p == nullptr) return;
  unmaps++;
  unmapped_at = p;
  unmapped_size = size;
}

const custom_operations test_mapped_ops = {"_bigarray",        test_unmap,          vorn_ba_compare,
                                           vorn_ba_hash,       vorn_ba_serialize,   vorn_ba_deserialize,
                                           nullptr,            nullptr};
}  // namespace

// Arrays over a mapped file keep their maker's record in every view, record the mapping's size
// in the proxy, compare with ordinary arrays, and are read back (by their identifier
// "_bigarray") as managed arrays.
TEST_F(Bigarray, MappedFileArrays) {
  static int64_t region[12];
  int flags = VORN_BA_INT64 | (int)VORN_BA_MAPPED_FILE;
  rooted mapped(vorn_ba_alloc_dims(flags, 2, region, (intnat)3, (intnat)4));
  Custom_ops_val(mapped.v) = (custom_operations *)&test_mapped_ops;
  rooted row(vorn_ba_slice(mapped.v, int_array({2})));
  EXPECT_EQ(Custom_ops_val(row.v), &test_mapped_ops);
  EXPECT_EQ(Vorn_ba_data_val(row.v), region + 8);
  EXPECT_EQ(Vorn_ba_array_val(row.v)->flags & VORN_BA_MANAGED_MASK, VORN_BA_MAPPED_FILE);
  EXPECT_EQ(Vorn_ba_array_val(mapped.v)->proxy->size, sizeof region);
  vorn_ba_fill(row.v, vorn_copy_int64(-9));
  EXPECT_EQ(region[11], -9);
  rooted back(unmarshal(marshal(row.v)));
  EXPECT_EQ(Custom_ops_val(back.v), &vorn_ba_mapped_input_ops);
  EXPECT_EQ(Vorn_ba_array_val(back.v)->flags, VORN_BA_INT64 | (int)VORN_BA_MANAGED);
  EXPECT_EQ(Int64_val(vorn_ba_get_1(back.v, Val_int(3))), -9);
  EXPECT_EQ(compare(back.v, row.v), 0);
  mapped.v = row.v = Val_unit;
  vorn_gc_full_major(Val_unit);
  EXPECT_EQ(unmaps, 1);
  EXPECT_EQ(unmapped_at, region);
  EXPECT_EQ(unmapped_size, sizeof region);
}

// The same through the collector: views outlive the array they were made from, the young and
// the promoted ones alike (the sanitizer tree sees any early or double release).
TEST_F(Bigarray, ViewsOutliveTheirOwnerThroughCollections) {
  rooted keep;
  for (int round = 0; round < 200; round++) {
    rooted owner(create(VORN_BA_INT32, 0, {300}));
    vorn_ba_fill(owner.v, vorn_copy_int32(round));
    keep.v = vorn_ba_sub(owner.v, Val_int(299), Val_int(1));
    if (round % 2 == 0) keep.v = vorn_ba_reshape(keep.v, int_array({1, 1}));
    owner.v = Val_unit;
    if (round % 50 == 49) vorn_gc_full_major(Val_unit);
    else vorn_minor_collection();
    EXPECT_EQ(Int32_val(vorn_ba_get_generic(keep.v, filled(round % 2 == 0 ? 2 : 1, 0))), round);
  }
  keep.v = Val_unit;
  vorn_gc_full_major(Val_unit);
}

// Blits and fills large enough to run outside the domain give the same results.
TEST_F(Bigarray, LargeBlitAndFill) {
  rooted a(create(VORN_BA_FLOAT64, 0, {3000}));
  rooted b(create(VORN_BA_FLOAT64, 0, {3000}));
  vorn_ba_fill(a.v, vorn_copy_double(2.5));
  vorn_ba_blit(a.v, b.v);
  EXPECT_EQ(Double_val(vorn_ba_get_1(b.v, Val_int(2999))), 2.5);
  // Overlapping copy inside one array.
  rooted big(create(VORN_BA_UINT8, 0, {20000}));
  unsigned char *p = (unsigned char *)Vorn_ba_data_val(big.v);
  for (int i = 0; i < 20000; i++) p[i] = (unsigned char)i;
  vorn_ba_blit(vorn_ba_sub(big.v, Val_int(0), Val_int(17000)), vorn_ba_sub(big.v, Val_int(3000), Val_int(17000)));
  EXPECT_EQ(p[3000], 0);
  EXPECT_EQ(p[19999], (unsigned char)16999);
}

TEST_F(Bigarray, Comparison) {
  struct c {
    const char *what;
    int kind1, fortran1;
    std::vector<intnat> dims1;
    std::vector<double> e1;
    int kind2, fortran2;
    std::vector<intnat> dims2;
    std::vector<double> e2;
    intnat expected;  // the sign of vorn_compare
    bool equal;       // vorn_equal
  } cases[] = {
      // Kind and layout decide first, as the second's minus the first's.
      {"float32 vs float64", VORN_BA_FLOAT32, 0, {1}, {9}, VORN_BA_FLOAT64, 0, {1}, {0}, 1, false},
      {"c vs fortran", VORN_BA_SINT8, 0, {1}, {0}, VORN_BA_SINT8, 1, {1}, {0}, 1, false},
      {"fewer dims", VORN_BA_SINT8, 0, {1}, {0}, VORN_BA_SINT8, 0, {1, 1}, {0}, 1, false},
      {"extent", VORN_BA_SINT8, 0, {2, 1}, {5, 5}, VORN_BA_SINT8, 0, {1, 2}, {0, 0}, 1, false},
      {"sint8 signed", VORN_BA_SINT8, 0, {2}, {1, -1}, VORN_BA_SINT8, 0, {2}, {1, 1}, -1, false},
      {"uint8 unsigned", VORN_BA_UINT8, 0, {2}, {1, 255}, VORN_BA_UINT8, 0, {2}, {1, 1}, 1, false},
      {"uint16", VORN_BA_UINT16, 0, {1}, {65535}, VORN_BA_UINT16, 0, {1}, {0}, 1, false},
      {"int", VORN_BA_VORN_INT, 0, {1}, {-3}, VORN_BA_VORN_INT, 0, {1}, {2}, -1, false},
      {"equal", VORN_BA_SINT16, 1, {3}, {1, 2, 3}, VORN_BA_SINT16, 1, {3}, {1, 2, 3}, 0, true},
      {"nan both", VORN_BA_FLOAT64, 0, {2}, {NAN, 1}, VORN_BA_FLOAT64, 0, {2}, {NAN, 1}, 0, false},
      {"nan below", VORN_BA_FLOAT64, 0, {1}, {NAN}, VORN_BA_FLOAT64, 0, {1}, {-INFINITY}, -1, false},
      {"nan above", VORN_BA_FLOAT32, 0, {1}, {1}, VORN_BA_FLOAT32, 0, {1}, {NAN}, 1, false},
      {"float16 nan", VORN_BA_FLOAT16, 0, {2}, {NAN, 2}, VORN_BA_FLOAT16, 0, {2}, {NAN, 1}, 1, false},
      {"float16 order", VORN_BA_FLOAT16, 0, {1}, {-2}, VORN_BA_FLOAT16, 0, {1}, {0.5}, -1, false},
      {"zeros", VORN_BA_FLOAT64, 0, {1}, {-0.0}, VORN_BA_FLOAT64, 0, {1}, {0.0}, 0, true},
      {"empty", VORN_BA_FLOAT64, 0, {0}, {}, VORN_BA_FLOAT64, 0, {0}, {}, 0, true},
  };
  for (const c &t : cases) {
    auto build = [](int kind, int fortran, const std::vector<intnat> &dims, const std::vector<double> &e) {
      value d = filled(dims.size(), 0);
      for (size_t i = 0; i < dims.size(); i++) Field(d, i) = Val_long(dims[i]);
      value b = create(kind, fortran, d);
      rooted keep(b);
      rooted flat(vorn_ba_reshape(keep.v, int_array({(intnat)e.size()})));
      for (size_t i = 0; i < e.size(); i++) {
        value x = kind == VORN_BA_FLOAT16 || kind == VORN_BA_FLOAT32 || kind == VORN_BA_FLOAT64
                      ? vorn_copy_double(e[i])
                      : Val_long((intnat)e[i]);
        vorn_ba_set_1(flat.v, Val_long((intnat)i + fortran), x);
      }
      return keep.v;
    };
    rooted a(build(t.kind1, t.fortran1, t.dims1, t.e1));
    rooted b(build(t.kind2, t.fortran2, t.dims2, t.e2));
    EXPECT_EQ(compare(a.v, b.v), t.expected) << t.what;
    EXPECT_EQ(compare(b.v, a.v), -t.expected) << t.what;
    EXPECT_EQ(vorn_equal(a.v, b.v), Val_bool(t.equal)) << t.what;
  }
  // The raw results of the kind, layout and rank steps.
  rooted f32(create(VORN_BA_FLOAT32, 0, {1}));
  rooted f64(create(VORN_BA_FLOAT64, 1, {1, 1}));
  EXPECT_EQ(vorn_ba_compare(f32.v, f64.v), VORN_BA_FLOAT64 + 256 - VORN_BA_FLOAT32);
  rooted f32b(create(VORN_BA_FLOAT32, 0, {1, 1, 1}));
  EXPECT_EQ(vorn_ba_compare(f32.v, f32b.v), 2);
  // Complex elements compare their parts in order.
  rooted z1(create(VORN_BA_COMPLEX64, 0, {1}));
  rooted z2(create(VORN_BA_COMPLEX64, 0, {1}));
  vorn_ba_set_1(z1.v, Val_int(0), complex(1, 5));
  vorn_ba_set_1(z2.v, Val_int(0), complex(1, 6));
  EXPECT_EQ(compare(z1.v, z2.v), -1);
}

// Hashes mix a bounded number of leading elements with the mixing steps; the reference values
// are built here from those steps.
TEST_F(Bigarray, Hashing) {
  rooted bytes5(create(VORN_BA_CHAR, 0, {5}));
  for (int i = 0; i < 5; i++) vorn_ba_set_1(bytes5.v, Val_int(i), Val_int(i + 1));
  EXPECT_EQ((uint32_t)vorn_ba_hash(bytes5.v), vorn_hash_mix_uint32(vorn_hash_mix_uint32(0, 0x04030201), 5));
  rooted halves(create(VORN_BA_SINT16, 1, {3}));
  for (int i = 0; i < 3; i++) vorn_ba_set_1(halves.v, Val_int(i + 1), Val_int(-1 - i));
  EXPECT_EQ((uint32_t)vorn_ba_hash(halves.v),
            vorn_hash_mix_uint32(vorn_hash_mix_uint32(0, 0xFFFEFFFF), 0xFFFD));
  rooted z(create(VORN_BA_COMPLEX32, 0, {1}));
  vorn_ba_set_1(z.v, Val_int(0), complex(1.5, -0.0));
  EXPECT_EQ((uint32_t)vorn_ba_hash(z.v), vorn_hash_mix_float(vorn_hash_mix_float(0, 1.5f), 0.0f));
  EXPECT_EQ(vorn_ba_hash(create(VORN_BA_FLOAT64, 0, {0, 3})), 0);

  // Patterns that are the same number hash alike.
  struct same {
    int kind;
    double a, b;
  } alike[] = {{VORN_BA_FLOAT16, -0.0, 0.0}, {VORN_BA_FLOAT16, NAN, -NAN},
               {VORN_BA_FLOAT32, -0.0, 0.0}, {VORN_BA_FLOAT64, NAN, -NAN}};
  for (const same &t : alike) {
    rooted a(create(t.kind, 0, {1})), b(create(t.kind, 0, {1}));
    vorn_ba_set_1(a.v, Val_int(0), vorn_copy_double(t.a));
    vorn_ba_set_1(b.v, Val_int(0), vorn_copy_double(t.b));
    EXPECT_EQ(vorn_ba_hash(a.v), vorn_ba_hash(b.v)) << t.kind;
  }
  uint16_t other_nan = 0x7D23;
  rooted h(create(VORN_BA_FLOAT16, 0, {1}));
  *(uint16_t *)Vorn_ba_data_val(h.v) = other_nan;
  EXPECT_EQ((uint32_t)vorn_ba_hash(h.v), vorn_hash_mix_uint32(0, 0x7C01));

  // How many leading elements count, by kind (complex kinds count their parts).
  struct limit {
    int kind;
    int counted;
  } limits[] = {{VORN_BA_CHAR, 256},     {VORN_BA_SINT8, 256},     {VORN_BA_UINT8, 256},
                {VORN_BA_SINT16, 128},   {VORN_BA_UINT16, 128},    {VORN_BA_INT32, 64},
                {VORN_BA_INT64, 32},     {VORN_BA_VORN_INT, 64},   {VORN_BA_NATIVE_INT, 64},
                {VORN_BA_FLOAT32, 64},   {VORN_BA_COMPLEX32, 32},  {VORN_BA_FLOAT64, 32},
                {VORN_BA_COMPLEX64, 16}, {VORN_BA_FLOAT16, 128}};
  for (const limit &t : limits) {
    const kind_case &k = kinds[t.kind];
    rooted b(create(t.kind, 0, {t.counted + 3}));
    vorn_ba_fill(b.v, sample(k, 0));
    intnat h0 = vorn_ba_hash(b.v);
    vorn_ba_set_1(b.v, Val_int(t.counted), sample(k, 1));
    EXPECT_EQ(vorn_ba_hash(b.v), h0) << k.name;
    vorn_ba_set_1(b.v, Val_int(t.counted - 1), sample(k, 1));
    EXPECT_NE(vorn_ba_hash(b.v), h0) << k.name;
  }
  // The generic hash takes the array's hash as one meaningful value.
  EXPECT_EQ(vorn_hash(Val_int(10), Val_int(100), Val_int(0), bytes5.v),
            vorn_hash(Val_int(10), Val_int(100), Val_int(0), unmarshal(marshal(bytes5.v))));
}

namespace {
// The payload of a marshalled bigarray: after the header, the code, the identifier and its NUL
// and the two size fields.
constexpr size_t Payload = 20 + 1 + 10 + 12;
}  // namespace

TEST_F(Bigarray, SerializedForm) {
  rooted b(create(VORN_BA_SINT16, 1, {2, 70000}));
  *(uint16_t *)Vorn_ba_data_val(b.v) = 0x1234;
  bytes m = marshal(b.v);
  const unsigned char start[] = {CODE_CUSTOM_LEN, '_', 'b', 'i', 'g', 'a', 'r', 'r', '0', '2', 0,
                                 0, 0, 0, 24,                      // 32-bit size: 6 words
                                 0, 0, 0, 0, 0, 0, 0, 48,          // 64-bit size
                                 0, 0, 0, 2, 0, 0, 0x01, 0x04,     // num_dims, kind | layout
                                 0, 2, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0x11, 0x70,  // 2, escaped 70000
                                 0x12, 0x34};                      // the first element, big-endian
  ASSERT_GE(m.size(), 20 + sizeof start);
  EXPECT_EQ(bytes(m.begin() + 20, m.begin() + 20 + sizeof start), bytes(start, start + sizeof start));
  EXPECT_EQ(m.size(), 20 + sizeof start - 2 + 2 * 140000);

  // Word-sized kinds carry a marker byte 0 before 4-byte elements; another marker is refused.
  for (int kind : {VORN_BA_NATIVE_INT, VORN_BA_VORN_INT}) {
    rooted n(create(kind, 0, {1}));
    vorn_ba_set_1(n.v, Val_int(0), kind == VORN_BA_NATIVE_INT ? vorn_copy_nativeint(-2) : Val_int(-2));
    bytes w = marshal(n.v);
    size_t marker = Payload + 8 + 2;
    ASSERT_EQ(w.size(), marker + 5);
    EXPECT_EQ(bytes(w.begin() + marker, w.end()), (bytes{0, 0xFF, 0xFF, 0xFF, 0xFE}));
    w[marker] = 1;
    EXPECT_EQ(raised_text([&] { unmarshal(w); }),
              "Failure: input_value: cannot read bigarray with 64-bit Nuvex ints");
  }
}

// Messages that describe impossible arrays are refused with the deserializer's errors.
TEST_F(Bigarray, MalformedSerializedArrays) {
  rooted b(create(VORN_BA_UINT8, 0, {3}));
  const bytes good = marshal(b.v);
  auto patched = [&](size_t at, std::initializer_list<unsigned char> bytes_at) {
    bytes m = good;
    size_t i = at;
    for (unsigned char c : bytes_at) m[i++] = c;
    return m;
  };
  struct c {
    const char *what;
    bytes message;
    const char *expected;
  } cases[] = {
      {"17 dims", patched(Payload, {0, 0, 0, 17}), "Failure: input_value: wrong number of bigarray dimensions"},
      // More extents than the stated payload holds.
      {"2 dims in 5 words", patched(Payload, {0, 0, 0, 2}),
       "Failure: input_value: wrong number of bigarray dimensions"},
      {"kind 14", patched(Payload + 4, {0, 0, 0, 14}), "Failure: input_value: bad bigarray kind"},
      {"kind 14 fortran", patched(Payload + 4, {0, 0, 1, 14}), "Failure: input_value: bad bigarray kind"},
  };
  for (const c &t : cases) EXPECT_EQ(raised_text([&] { unmarshal(t.message); }), t.expected) << t.what;
  // A stated payload too small for any descriptor, read into the shared heap (the header asks
  // for more words than the minor heap takes): the block left behind is collected harmlessly.
  bytes small = patched(Payload - 12, {0, 0, 0, 8});
  small[14] += 1;  // 256 more words
  EXPECT_EQ(raised_text([&] { unmarshal(small); }), "Failure: input_value: wrong number of bigarray dimensions");
  vorn_gc_full_major(Val_unit);

  // An escaped extent beyond the word, and a product beyond it.
  rooted two(create(VORN_BA_FLOAT64, 0, {1, 1}));
  bytes m = marshal(two.v);
  bytes huge = m;
  huge.erase(huge.begin() + Payload + 8, huge.begin() + Payload + 12);
  const unsigned char escaped[] = {0xFF, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0};
  huge.insert(huge.begin() + Payload + 8, escaped, escaped + sizeof escaped);
  huge[7] = (unsigned char)(huge.size() - 20);  // the header's data length
  EXPECT_EQ(raised_text([&] { unmarshal(huge); }), "Failure: input_value: size overflow for bigarray");
  huge[Payload + 8 + 6] = 0;
  huge[Payload + 8 + 7] = 1;  // 65536 x 65536 elements
  EXPECT_EQ(raised_text([&] { unmarshal(huge); }), "Failure: input_value: size overflow for bigarray");
}

// A message that claims a large array and stops before its elements costs no memory: the data
// are allocated only once they are known to be there. 100 such refusals claim more than the
// address space.
TEST_F(Bigarray, RefusedArraysKeepNoMemory) {
  rooted one(create(VORN_BA_UINT8, 0, {1}));
  bytes m = marshal(one.v);
  m.erase(m.begin() + Payload + 8, m.end());  // the extent and the element
  const unsigned char extent[] = {0xFF, 0xFF, 0, 0, 0, 0, 0x03, 0x93, 0x87, 0x00};  // 60,000,000
  m.insert(m.end(), extent, extent + sizeof extent);
  m[7] = (unsigned char)(m.size() - 20);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(raised_text([&] { unmarshal(m); }), "Failure: input_val_from_string: ill-formed message")
        << "refusal " << i;
  EXPECT_EQ(raised_text([&] { create(VORN_BA_UINT8, 0, {60000000}); }), "");
}
