// The serializer's sharing table: the messages of a large graph with sharing and cycles, and of
// smaller values written between them, stay the same byte for byte whatever table the earlier
// calls left in the domain's state.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/roots.h"

namespace {

typedef std::vector<unsigned char> bytes;

class ExternTable : public ::testing::Test {
protected:
  void SetUp() override { vorn_test_start_runtime(); }
};

bytes marshal(value v) {
  rooted keep(v);
  value m = vorn_output_value_to_bytes(keep.v, Val_emptylist);
  return bytes(Bytes_val(m), Bytes_val(m) + vorn_string_length(m));
}

uint32_t header_field(const bytes &m, int i) {
  return ((uint32_t)m[4 * i] << 24) | ((uint32_t)m[4 * i + 1] << 16) | ((uint32_t)m[4 * i + 2] << 8) |
         m[4 * i + 3];
}

uint64_t fnv1a(const bytes &m) {
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : m) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// A chain of n records, record i of tag i % 4 with six fields: i; a string, a new one every
// third record and else the previous record's; a boxed float; a float array every 16th record,
// an int64 every 8th, else an integer; a reference to one of the 1,000 records before it (a
// cycle through the chain) or, every 997th record, to the record 500 ahead; the next record.
// `objects` counts the blocks made and `words` their heap words, headers included.
struct graph {
  rooted head;
  uint32_t objects = 0;
  uintnat words = 0;

  explicit graph(int n) {
    rooted nodes(vorn_alloc(n, 0)), str, dbl, extra;
    uint32_t seed = 12345;
    for (int i = 0; i < n; i++) {
      if (i % 3 == 0) {
        char text[16];
        snprintf(text, sizeof text, "s%d", i);
        str.v = count(vorn_copy_string(text));
      }
      dbl.v = vorn_alloc_small(Double_wosize, Double_tag);
      Store_double_val(dbl.v, i * 0.5);
      count(dbl.v);
      extra.v = Val_int(i);
      if (i % 16 == 0) {
        extra.v = vorn_alloc_float_array(3);
        for (int k = 0; k < 3; k++) Store_double_flat_field(extra.v, k, i + k * 0.25);
        count(extra.v);
      } else if (i % 8 == 0) {
        extra.v = count(vorn_copy_int64((int64_t)i << 33));
      }
      value node = count(vorn_alloc_6(i % 4, Val_int(i), str.v, dbl.v, extra.v, Val_unit, Val_unit));
      vorn_modify(&Field(nodes.v, i), node);
    }
    for (int i = 0; i < n; i++) {
      seed = seed * 1103515245 + 12345;
      int target = i % 997 == 0 && i + 500 < n ? i + 500 : i - 1 - (int)(seed >> 16) % 1000;
      value node = Field(nodes.v, i);
      if (target >= 0) vorn_modify(&Field(node, 4), Field(nodes.v, target));
      if (i + 1 < n) vorn_modify(&Field(node, 5), Field(nodes.v, i + 1));
    }
    head.v = Field(nodes.v, 0);
  }

  value count(value v) {
    objects++;
    words += 1 + Wosize_val(v);
    return v;
  }
};

value make_list(int n) {
  rooted l(Val_emptylist);
  for (int i = 0; i < n; i++) l.v = vorn_alloc_2(0, Val_int(i), l.v);
  return l.v;
}

} // namespace

TEST_F(ExternTable, LargeGraphWithSharingAndCycles) {
  graph g(300000);
  ASSERT_GT(g.objects, 700000u); // beyond the sizes where the table grows eight times at once
  rooted small(vorn_alloc_2(0, vorn_copy_string("ab"), Val_int(3)));
  rooted medium(make_list(1000));
  bytes small_message = marshal(small.v), medium_message = marshal(medium.v);
  bytes large_message = marshal(g.head.v);
  EXPECT_EQ(header_field(large_message, 1), large_message.size() - 20);
  EXPECT_EQ(header_field(large_message, 2), g.objects);
  EXPECT_EQ(header_field(large_message, 3), g.words);
  EXPECT_EQ(fnv1a(large_message), 0x4e2696adb5857e75u);
  // Each value again, right after itself and after the others.
  const std::pair<value *, const bytes *> calls[] = {
      {&g.head.v, &large_message}, {&small.v, &small_message},     {&small.v, &small_message},
      {&medium.v, &medium_message}, {&medium.v, &medium_message}, {&g.head.v, &large_message},
      {&medium.v, &medium_message}, {&g.head.v, &large_message},  {&small.v, &small_message}};
  int call = 0;
  for (const auto &[v, expected] : calls) EXPECT_TRUE(marshal(*v) == *expected) << "call " << call++;
  EXPECT_EQ(vorn_obj_reachable_words(g.head.v), Val_long((intnat)g.words));
}

// The slots stamp object numbers in 28 bits: before 2^28 objects have been numbered in all, the
// table is cleared and stamping starts again from the bottom.
TEST_F(ExternTable, StampsStartAgainBeforeTheirBitsRunOut) {
  rooted list(make_list(80000));
  rooted twice(vorn_alloc_2(0, list.v, list.v));
  bytes message = marshal(twice.v);
  for (int call = 0; call < 3500; call++) // 280 million objects
    ASSERT_EQ(vorn_obj_reachable_words(twice.v), Val_int(240003)) << call;
  EXPECT_TRUE(marshal(twice.v) == message);
  EXPECT_TRUE(marshal(twice.v) == message);
}
