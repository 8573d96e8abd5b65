// Structural comparison: the order of mixed values, the two float modes, deep and cyclic data,
// custom blocks and the errors on values that cannot be compared.
#include <gtest/gtest.h>

#include <cmath>

#include "prim_support.h"
#include "vorn/compare.h"
#include "vorn/custom.h"
#include "vorn/domain.h"
#include "vorn/floats.h"

namespace {

using Compare = PrimitiveTest;

value boxed(double d) { return vorn_copy_double(d); }

// The sign of the total comparison, and the six operators, as one string "c = ne < <= > >=".
std::string verdicts(value a, value b) {
  std::string s = std::to_string(Long_val(vorn_compare(a, b)));
  for (value r : {vorn_equal(a, b), vorn_notequal(a, b), vorn_lessthan(a, b), vorn_lessequal(a, b),
                  vorn_greaterthan(a, b), vorn_greaterequal(a, b)})
    s += Bool_val(r) ? " T" : " F";
  return s;
}

int sign(value a, value b) { return (int)Long_val(vorn_compare(a, b)); }

}  // namespace

TEST_F(Compare, MixedImmediatesAndBlocks) {
  value pair = vorn_alloc_2(0, Val_int(1), Val_int(2));
  value triple = vorn_alloc_3(0, Val_int(0), Val_int(0), Val_int(0));
  value tag1 = vorn_alloc_1(1, Val_int(0));
  struct {
    value a, b;
    int expected;
  } cases[] = {
      {Val_int(3), Val_int(5), -1},
      {Val_int(-1), Val_int(-1), 0},
      {Val_int(Max_long), Val_int(Min_long), 1},
      {Val_int(1000), pair, -1},  // an immediate is below every block
      {pair, Val_int(-1000), 1},
      {pair, triple, -1},  // the smaller size first, whatever the fields
      {pair, tag1, -1},    // then the tag
      {vorn_alloc_2(0, Val_int(1), Val_int(3)), pair, 1},
      {vorn_atom(0), vorn_atom(0), 0},
  };
  for (auto &c : cases) EXPECT_EQ(sign(c.a, c.b), c.expected) << std::hex << c.a << " " << c.b;
}

TEST_F(Compare, Strings) {
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0},
               {"\xff", "A", 1},   {"abc", "abc", 0}, {"", "a", -1}};
  for (auto &c : cases) {
    EXPECT_EQ(sign(str(c.a), str(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(Bool_val(vorn_equal(str(c.a), str(c.b))), c.expected == 0);
  }
  value nul1 = vorn_alloc_initialized_string(3, "a\0b"),
        nul2 = vorn_alloc_initialized_string(3, "a\0c");
  EXPECT_EQ(sign(nul1, nul2), -1);  // bytes after a NUL still count
}

TEST_F(Compare, NanInTotalAndNonTotalModes) {
  value nan = boxed(NAN), one = boxed(1.0), ninf = boxed(-INFINITY);
  EXPECT_EQ(verdicts(nan, nan), "0 F T F F F F");  // the same boxed NaN: unordered, not equal
  EXPECT_EQ(verdicts(nan, boxed(NAN)), "0 F T F F F F");
  EXPECT_EQ(verdicts(nan, one), "-1 F T F F F F");
  EXPECT_EQ(verdicts(one, nan), "1 F T F F F F");
  EXPECT_EQ(verdicts(nan, ninf), "-1 F T F F F F");
  EXPECT_EQ(verdicts(one, boxed(2.0)), "-1 F T T T F F");
  EXPECT_EQ(verdicts(boxed(-0.0), boxed(0.0)), "0 T F F T F T");
  // A record holding a NaN is not equal to itself, but compare short-cuts physical equality.
  value rec = vorn_alloc_2(0, Val_int(1), nan);
  EXPECT_EQ(verdicts(rec, rec), "0 F T F F F F");
}

TEST_F(Compare, FloatArraysCompareCountThenElements) {
  value a = vorn_alloc_float_array(2), b = vorn_alloc_float_array(2), c = vorn_alloc_float_array(3);
  for (int i = 0; i < 3; i++) Store_double_flat_field(c, i, 0.0);
  Store_double_flat_field(a, 0, 1.0);
  Store_double_flat_field(a, 1, 2.0);
  Store_double_flat_field(b, 0, 1.0);
  Store_double_flat_field(b, 1, NAN);
  EXPECT_EQ(sign(a, c), -1);
  EXPECT_EQ(sign(a, b), 1);
  EXPECT_EQ(verdicts(b, b), "0 F T F F F F");
}

TEST_F(Compare, NestingDeeperThanTheInlineStack) {
  // Two equal structures nested 40 levels through the first of three fields: one item per
  // level, so the item array moves to the heap and doubles; a difference at the bottom decides.
  VORN_PARAM0;
  VORN_LOCAL2(a, b);
  a = Val_int(7);
  b = Val_int(8);
  for (int i = 0; i < 40; i++) {
    a = vorn_alloc_3(0, a, Val_int(i), str("x"));
    b = vorn_alloc_3(0, b, Val_int(i), str("x"));
  }
  EXPECT_EQ(sign(a, b), -1);
  EXPECT_EQ(sign(a, a), 0);
  EXPECT_FALSE(Bool_val(vorn_equal(a, b)));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Compare, NestingBeyondTheStackLimitIsOutOfMemory) {
  // 2^19 levels through the first of two fields need more than the 2^20-item limit allows
  // after the last doubling.
  VORN_PARAM0;
  VORN_LOCAL2(a, b);
  for (int i = 0; i < 600000; i++) {
    a = vorn_alloc_2(0, a, Val_int(i));
    b = vorn_alloc_2(0, b, Val_int(i));
  }
  EXPECT_EQ(raised_text([&] { vorn_compare(a, b); }), "Out_of_memory");
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Compare, LongListsNeedNoHeapStack) {
  VORN_PARAM0;
  VORN_LOCAL2(a, b);
  for (int i = 0; i < 100000; i++) {
    a = vorn_alloc_2(0, Val_int(i), a);
    b = vorn_alloc_2(0, Val_int(i), b);
  }
  EXPECT_TRUE(Bool_val(vorn_equal(a, b)));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Compare, PendingCollectionDuringALongComparison) {
  // The requested minor collection runs at a poll, moving both young lists under the
  // comparison: its operands and pending items are roots there.
  VORN_PARAM0;
  VORN_LOCAL3(a, b, pair);
  // The lists differ in their last element, which the comparison reaches long after the poll.
  // Each pair is a root of its own while its cell is allocated, whatever the size of the minor
  // heap that other tests leave.
  for (int i = 0; i < 5000; i++) {
    pair = vorn_alloc_2(0, Val_int(i), Val_unit);
    a = vorn_alloc_2(0, pair, a);
    pair = vorn_alloc_2(0, Val_int(i == 0 ? 1 : i), Val_unit);
    b = vorn_alloc_2(0, pair, b);
  }
  ASSERT_TRUE(Is_young(a));
  uintnat before = vorn_minor_collections_count.load();
  vorn_request_minor_gc();
  EXPECT_EQ(vorn_compare(a, b), Val_int(-1));
  EXPECT_GT(vorn_minor_collections_count.load(), before);
  EXPECT_FALSE(Is_young(a));
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Compare, ForwardBlocksAreFollowed) {
  value fwd = vorn_alloc_1(Forward_tag, Val_int(5));
  EXPECT_EQ(sign(fwd, Val_int(5)), 0);
  EXPECT_EQ(sign(Val_int(6), fwd), 1);
  EXPECT_EQ(sign(vorn_alloc_1(Forward_tag, str("b")), str("a")), 1);
}

TEST_F(Compare, CyclicDataEqualsItselfOnlyPhysically) {
  value cycle = vorn_alloc_2(0, Val_int(1), Val_unit);
  Field(cycle, 1) = cycle;
  EXPECT_EQ(sign(cycle, cycle), 0);  // total mode stops at physical equality
  value other = vorn_alloc_2(0, Val_int(2), Val_unit);
  Field(other, 1) = other;
  EXPECT_EQ(sign(cycle, other), -1);  // the first difference is found before the cycle loops
}

TEST_F(Compare, ObjectsCompareByIdentifierOnly) {
  value o1 = vorn_alloc_3(Object_tag, Val_unit, Val_int(10), Val_int(1));
  value o2 = vorn_alloc_3(Object_tag, Val_unit, Val_int(11), Val_int(1));
  value o3 = vorn_alloc_3(Object_tag, Val_unit, Val_int(10), Val_int(99));
  EXPECT_EQ(sign(o1, o2), -1);
  EXPECT_EQ(sign(o1, o3), 0);
}

TEST_F(Compare, FunctionalAbstractAndContinuationValues) {
  value clos = vorn_alloc_2(Closure_tag, Val_unit, Make_closinfo(0, 2));
  value clos2 = vorn_alloc_2(Closure_tag, Val_unit, Make_closinfo(0, 2));
  value abs1 = vorn_alloc(1, Abstract_tag), abs2 = vorn_alloc(1, Abstract_tag);
  value k1 = vorn_alloc_2(Cont_tag, Val_unit, Val_unit),
        k2 = vorn_alloc_2(Cont_tag, Val_unit, Val_unit);
  EXPECT_EQ(sign(clos, clos), 0);
  EXPECT_EQ(sign(clos, Val_int(3)), 1);  // decided before the closure is looked at
  EXPECT_EQ(raised_text([&] { vorn_equal(clos, clos); }),
            "Invalid_argument: compare: functional value");
  EXPECT_EQ(raised_text([&] { vorn_compare(clos, clos2); }),
            "Invalid_argument: compare: functional value");
  EXPECT_EQ(raised_text([&] { vorn_compare(abs1, abs2); }),
            "Invalid_argument: compare: abstract value");
  EXPECT_EQ(raised_text([&] { vorn_compare(k1, k2); }),
            "Invalid_argument: compare: continuation value");
  // Inside a deep structure the heap item array is freed on the way out.
  VORN_PARAM0;
  VORN_LOCAL2(a, b);
  a = clos;
  b = clos2;
  for (int i = 0; i < 20; i++) {
    a = vorn_alloc_2(0, a, Val_int(i));
    b = vorn_alloc_2(0, b, Val_int(i));
  }
  EXPECT_EQ(raised_text([&] { vorn_compare(a, b); }),
            "Invalid_argument: compare: functional value");
  vorn_state->local_roots = vorn__frame;
}

namespace {
int ordered_compare(value a, value b) {
  intnat x = *(intnat *)Data_custom_val(a), y = *(intnat *)Data_custom_val(b);
  return (x > y) - (x < y);
}
// Sets the per-domain unordered flag, as a float bigarray holding NaN does.
int unordered_compare(value, value) {
  vorn_state->compare_unordered = 1;
  return 0;
}
int ext_compare(value a, value b) {
  bool swapped = Is_long(a);
  value custom = swapped ? b : a;
  intnat x = *(intnat *)Data_custom_val(custom), n = Long_val(swapped ? a : b);
  int r = (x > n) - (x < n);
  return swapped ? -r : r;
}
const custom_operations ordered_ops = {"_test_b", nullptr, ordered_compare, nullptr,
                                       nullptr,   nullptr, ext_compare,     nullptr};
const custom_operations other_ops = {"_test_a", nullptr, unordered_compare, nullptr,
                                     nullptr,   nullptr, nullptr,           nullptr};
const custom_operations abstract_ops = {"_test_c", nullptr, nullptr, nullptr,
                                        nullptr,   nullptr, nullptr, nullptr};

value custom(const custom_operations *ops, intnat x) {
  value v = vorn_alloc_custom(ops, sizeof(intnat), 0, 1);
  *(intnat *)Data_custom_val(v) = x;
  return v;
}
}  // namespace

TEST_F(Compare, CustomBlocks) {
  EXPECT_EQ(sign(custom(&ordered_ops, 1), custom(&ordered_ops, 2)), -1);
  EXPECT_EQ(sign(custom(&ordered_ops, 2), custom(&ordered_ops, 2)), 0);
  // Different kinds: by identifier, never equal.
  EXPECT_EQ(sign(custom(&ordered_ops, 1), custom(&other_ops, 1)), 1);
  EXPECT_EQ(sign(custom(&other_ops, 1), custom(&ordered_ops, 1)), -1);
  // compare_ext against immediates, in both operand orders.
  EXPECT_EQ(sign(custom(&ordered_ops, 5), Val_int(3)), 1);
  EXPECT_EQ(sign(Val_int(3), custom(&ordered_ops, 5)), -1);
  EXPECT_EQ(sign(custom(&other_ops, 5), Val_int(3)), 1);  // no compare_ext: block above integer
  // The unordered flag: equal for compare, unordered for the operators.
  EXPECT_EQ(verdicts(custom(&other_ops, 1), custom(&other_ops, 2)), "0 F T F F F F");
  EXPECT_EQ(raised_text([&] { vorn_compare(custom(&abstract_ops, 1), custom(&abstract_ops, 1)); }),
            "Invalid_argument: compare: abstract value");
}
