// Arrays: make and create with their limits, access with bound checks, gathering (sub, append,
// concat) of uniform and float arrays, blit and fill in both heaps.
#include <gtest/gtest.h>

#include <vector>

#include "prim_support.h"
#include "vorn/array.h"
#include "vorn/floats.h"
#include "vorn/signals.h"

namespace {

using Arrays = PrimitiveTest;

// raised_text gives the exception name, a colon and the message, and an empty string when nothing
// is raised, so the access tests compare against this or "".
const std::string bound_error = "Invalid_argument: index out of bounds";

// A uniform array of the given integers.
value ints(std::vector<int> xs) {
  value a = vorn_alloc((mlsize_t)xs.size(), 0);
  // A plain store is enough because Val_int makes an immediate, never a heap pointer the collector
  // would have to be told about.
  for (size_t i = 0; i < xs.size(); i++) Field(a, i) = Val_int(xs[i]);
  return a;
}
value floats(std::vector<double> xs) {
  value a = vorn_alloc_float_array((mlsize_t)xs.size());
  // The index counts doubles, not words of the block.
  for (size_t i = 0; i < xs.size(); i++) Store_double_flat_field(a, i, xs[i]);
  return a;
}
std::vector<int> int_contents(value a) {
  std::vector<int> xs;
  for (mlsize_t i = 0; i < Wosize_val(a); i++) xs.push_back(Int_val(Field(a, i)));
  return xs;
}
std::vector<double> float_contents(value a) {
  std::vector<double> xs;
  // A double fills two words here, so a block of 6 words yields 3 elements.
  for (mlsize_t i = 0; i < Wosize_val(a) / 2; i++) xs.push_back(Double_flat_field(a, i));
  return xs;
}

}  // namespace

TEST_F(Arrays, MakeChoosesTheRepresentation) {
  EXPECT_EQ(vorn_array_make(Val_int(0), Val_int(5)), vorn_atom(0));
  // Length zero gives the shared empty atom even when the initial value is a float, so an empty
  // array carries no float tag.
  EXPECT_EQ(vorn_array_make(Val_int(0), vorn_copy_double(1.0)), vorn_atom(0));
  value a = vorn_array_make(Val_int(3), Val_int(5));
  EXPECT_EQ(Tag_val(a), 0u);
  EXPECT_EQ(int_contents(a), (std::vector<int>{5, 5, 5}));
  value f = vorn_array_make(Val_int(3), vorn_copy_double(2.5));
  EXPECT_EQ(Tag_val(f), Double_array_tag);
  EXPECT_EQ(float_contents(f), (std::vector<double>{2.5, 2.5, 2.5}));
  // The length is in elements: this block is 6 words long but reports 3.
  EXPECT_EQ(vorn_array_length(f), Val_int(3));
  EXPECT_EQ(raised_text([] { vorn_array_make(Val_int(-1), Val_int(0)); }),
            "Invalid_argument: Array.make");
  // 4194304 is 2^22, one word more than the largest block. The float case below reaches the same
  // size with half the elements, 2097152 x 2 words.
  EXPECT_EQ(raised_text([] { vorn_array_make(Val_int(4194304), Val_int(0)); }),
            "Invalid_argument: Array.make");
  EXPECT_EQ(raised_text([] { vorn_floatarray_make(Val_int(2097152), vorn_copy_double(0)); }),
            "Invalid_argument: Array.make");
  EXPECT_EQ(raised_text([] { vorn_floatarray_create(Val_int(-1)); }),
            "Invalid_argument: Float.Array.create");
  EXPECT_EQ(vorn_floatarray_create(Val_int(0)), vorn_atom(0));
  // 128 doubles take 256 words, which still fit a minor-heap block; 129 take 258 and go to the
  // shared heap.
  EXPECT_TRUE(Is_young(vorn_floatarray_create(Val_int(128))));
  EXPECT_FALSE(Is_young(vorn_floatarray_create(Val_int(129))));
}

TEST_F(Arrays, LargeArrayOfAYoungValueCollectsTheMinorHeapOnce) {
  VORN_PARAM0;
  VORN_LOCAL2(init, a);
  init = str("young");
  uintnat before = vorn_minor_collections_count.load();
  // 257 fields are one more than a minor-heap block takes, so the result is shared while init is
  // still young.
  a = vorn_uniform_array_make(Val_int(257), init);
  EXPECT_GT(vorn_minor_collections_count.load(), before);
  EXPECT_FALSE(Is_young(a));
  // Promoted before the array was filled: its fields, never remembered, still hold it.
  EXPECT_FALSE(Is_young(init));
  // init is a registered root, so the collection updated it to the promoted address and it can be
  // compared directly with the fields.
  EXPECT_EQ(Field(a, 0), init);
  EXPECT_EQ(Field(a, 256), init);
  // Unlinks the roots registered since VORN_PARAM0. Without it the runtime would keep pointing
  // into this function's dead stack frame.
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, AccessWithBoundChecks) {
  value a = ints({10, 20, 30});
  value f = floats({1.5, 2.5});
  struct {
    value arr;
    int index;
    bool ok;
  } cases[] = {{a, 0, true}, {a, 2, true}, {a, 3, false}, {a, -1, false},
               {f, 0, true}, {f, 1, true}, {f, 2, false}, {f, -1, false}};
  for (auto &c : cases) {
    EXPECT_EQ(raised_text([&] { vorn_array_get(c.arr, Val_int(c.index)); }),
              c.ok ? "" : bound_error);
    // The stored value must match the array's representation: a boxed double for a float array, an
    // integer otherwise.
    value v = Tag_val(c.arr) == Double_array_tag ? vorn_copy_double(9.0) : Val_int(9);
    EXPECT_EQ(raised_text([&] { vorn_array_set(c.arr, Val_int(c.index), v); }),
              c.ok ? "" : bound_error);
  }
  // Only indices 0 and 2 were written among the valid cases, so the middle element keeps 20 and
  // the refused writes left no trace.
  EXPECT_EQ(int_contents(a), (std::vector<int>{9, 20, 9}));
  EXPECT_EQ(Double_val(vorn_array_unsafe_get(f, Val_int(1))), 9.0);
  EXPECT_EQ(raised_text([] { vorn_array_get(vorn_atom(0), Val_int(0)); }), bound_error);
}

TEST_F(Arrays, OfUniformArrayFlattensBoxedFloats) {
  VORN_PARAM0;
  VORN_LOCAL1(boxed);
  boxed = vorn_alloc(2, 0);
  vorn_modify(&Field(boxed, 0), vorn_copy_double(1.25));
  vorn_modify(&Field(boxed, 1), vorn_copy_double(-3.0));
  value flat = vorn_array_of_uniform_array(boxed);
  EXPECT_EQ(float_contents(flat), (std::vector<double>{1.25, -3.0}));
  value plain = ints({1, 2});
  // With no boxed floats to flatten, the very same array comes back, not a copy.
  EXPECT_EQ(vorn_array_of_uniform_array(plain), plain);
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, SubAppendConcat) {
  EXPECT_EQ(int_contents(vorn_array_sub(ints({1, 2, 3, 4}), Val_int(1), Val_int(2))),
            (std::vector<int>{2, 3}));
  EXPECT_EQ(vorn_array_sub(floats({1.0, 2.0}), Val_int(1), Val_int(0)), vorn_atom(0));
  EXPECT_EQ(float_contents(vorn_array_sub(floats({1.0, 2.0, 3.0}), Val_int(1), Val_int(2))),
            (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(int_contents(vorn_array_append(ints({1}), ints({2, 3}))), (std::vector<int>{1, 2, 3}));
  // A float array with an empty uniform one is a float array.
  value fa = vorn_array_append(vorn_atom(0), floats({4.0}));
  EXPECT_EQ(Tag_val(fa), Double_array_tag);
  EXPECT_EQ(vorn_array_concat(Val_emptylist), vorn_atom(0));
  VORN_PARAM0;
  VORN_LOCAL1(list);
  // The first cell's tail is list as VORN_LOCAL1 left it, so that initial value must read as the
  // end of the list.
  for (int i = 0; i < 3; i++) list = vorn_alloc_2(0, vorn_atom(0), list);
  EXPECT_EQ(vorn_array_concat(list), vorn_atom(0));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, ConcatOfManyArraysInBothHeaps) {
  // 20 arrays of 20 elements: tables from the memory pool, and a shared-heap result.
  VORN_PARAM0;
  VORN_LOCAL1(list);
  // Cells are added at the front, so counting down leaves array 0 at the head. Element j of array
  // i is i * 20 + j, which makes result element k equal k: array 19 ends with 399.
  for (int i = 19; i >= 0; i--) {
    std::vector<int> xs;
    for (int j = 0; j < 20; j++) xs.push_back(i * 20 + j);
    value a = ints(xs);
    list = vorn_alloc_2(0, a, list);
  }
  value all = vorn_array_concat(list);
  ASSERT_EQ(Wosize_val(all), 400u);
  EXPECT_FALSE(Is_young(all));
  for (int k = 0; k < 400; k++) EXPECT_EQ(Field(all, k), Val_int(k));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, GatheredSizeLimits) {
  VORN_PARAM0;
  VORN_LOCAL1(big);
  big = vorn_alloc_shr(2097152, 0);
  // Every field gets a valid value before anything else can allocate, since a collection may scan
  // the block.
  for (mlsize_t i = 0; i < 2097152; i++) Field(big, i) = Val_unit;
  // Each operand alone is within the limit; only the sum, 4194304 words, exceeds it.
  EXPECT_EQ(raised_text([&] { vorn_array_append(big, big); }), "Invalid_argument: Array.concat");
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, BlitInYoungAndSharedArrays) {
  value young = ints({0, 1, 2, 3, 4, 5});
  // Source 0..3 and destination 2..5 overlap. Copying upwards would reread overwritten elements
  // and give 0, 1, 0, 1, 0, 1.
  vorn_array_blit(young, Val_int(0), young, Val_int(2), Val_int(4));
  EXPECT_EQ(int_contents(young), (std::vector<int>{0, 1, 0, 1, 2, 3}));
  VORN_PARAM0;
  VORN_LOCAL1(shared);
  shared = vorn_uniform_array_make(Val_int(300), Val_int(0));
  for (int i = 0; i < 300; i++) Field(shared, i) = Val_int(i);
  vorn_array_blit(shared, Val_int(0), shared, Val_int(1), Val_int(10));  // overlap: descending
  for (int i = 1; i <= 10; i++) EXPECT_EQ(Field(shared, i), Val_int(i - 1));
  vorn_array_blit(shared, Val_int(20), shared, Val_int(10), Val_int(10));  // ascending
  // The sources 20..29 still hold their own index, as the previous blit wrote only 1..10. Element
  // 10, which that blit set to 9, becomes 20.
  for (int i = 10; i < 20; i++) EXPECT_EQ(Field(shared, i), Val_int(i + 10));
  value f = floats({1, 2, 3, 4});
  vorn_array_blit(f, Val_int(0), f, Val_int(1), Val_int(3));
  EXPECT_EQ(float_contents(f), (std::vector<double>{1, 1, 2, 3}));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Arrays, FillRemembersYoungValuesInSharedArrays) {
  VORN_PARAM0;
  VORN_LOCAL2(shared, young);
  // 300 fields put the array in the shared heap, so storing a young string creates a pointer that
  // a minor collection must find and update.
  shared = vorn_uniform_array_make(Val_int(300), Val_int(0));
  young = str("filled");
  vorn_array_fill(shared, Val_int(5), Val_int(3), young);
  vorn_minor_collection();  // the fields were remembered: they follow the promoted string
  // The fill covers indices 5, 6 and 7 only; the element just before it must be untouched.
  EXPECT_EQ(Field(shared, 4), Val_int(0));
  for (int i = 5; i < 8; i++) EXPECT_EQ(Field(shared, i), young);
  EXPECT_EQ(text(Field(shared, 6)), "filled");
  value f = floats({0, 0, 0});
  // The boxed double is unpacked into the flat elements, so no pointer is stored and nothing needs
  // remembering.
  vorn_array_fill(f, Val_int(1), Val_int(2), vorn_copy_double(7.5));
  EXPECT_EQ(float_contents(f), (std::vector<double>{0, 7.5, 7.5}));
  vorn_state->local_roots = vorn__frame;
}
