// The collector without an interpreter: size classes and pools, promotion of every block kind,
// the write barrier, heavy allocation through a small minor heap with heap verification at
// every cycle end, the mark stack's compression, and bounded memory.
#include <gtest/gtest.h>

#include "prim_support.h"
#include "runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/domain.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/roots.h"
#include "vorn/shared_heap.h"
#include "vorn/startup_aux.h"

namespace {

// Domain 0 with a 4k-word minor heap and heap verification at every cycle end; the tests of
// other suites get the minor heap they had back.
class Gc : public ::testing::Test {
protected:
  uintnat saved_minor_heap_wsz = 0;
  void SetUp() override {
    vorn_test_start_runtime();
    const_cast<vorn_params_record *>(vorn_params)->verify_heap = 1;
    saved_minor_heap_wsz = vorn_state->minor_heap_wsz;
    uintnat small = vorn_norm_minor_heap_size(4096);
    if (vorn_state->minor_heap_wsz != small) vorn_set_minor_heap_size(small);
  }
  void TearDown() override {
    if (vorn_state->minor_heap_wsz != saved_minor_heap_wsz)
      vorn_set_minor_heap_size(saved_minor_heap_wsz);
  }
  void full_major() { vorn_gc_full_major(Val_unit); }
};

// Registers no roots of its own, so it relies on vorn_alloc_2 to keep head and tail valid if that
// allocation collects.
value cons(value head, value tail) { return vorn_alloc_2(0, head, tail); }

// A list of n cells holding n-1 .. 0, built through the young heap.
value make_list(intnat n) {
  VORN_PARAM0;
  VORN_LOCAL1(l);
  // l is a registered local because any cons may run a minor collection that moves the cells built
  // so far; a plain C variable would be left with the old address.
  for (intnat i = 0; i < n; i++) l = cons(Val_long(i), l);
  VORN_RETURN(l);
}

intnat list_sum(value l) {
  intnat s = 0;
  // Stops at the first immediate, whatever its value. Nothing in the loop allocates, so l needs no
  // root.
  for (; Is_block(l); l = Field(l, 1)) s += Long_val(Field(l, 0));
  return s;
}

intnat list_length(value l) {
  intnat n = 0;
  for (; Is_block(l); l = Field(l, 1)) n++;
  return n;
}

value make_tree(int depth) {
  // Leaves before a root frame is opened, so a plain return is right here; after VORN_PARAM0 the
  // function must leave through VORN_RETURN.
  if (depth == 0) return Val_long(1);
  VORN_PARAM0;
  VORN_LOCAL2(left, right);
  // left has to be rooted while the right subtree is built, since those allocations can move it.
  left = make_tree(depth - 1);
  right = make_tree(depth - 1);
  VORN_RETURN(vorn_alloc_2(0, left, right));
}

// Counts leaves, not blocks: a tree of depth 12 gives 2^12 = 4096.
intnat tree_count(value t) { return Is_long(t) ? 1 : tree_count(Field(t, 0)) + tree_count(Field(t, 1)); }

uint32_t string_checksum(value s) {
  uint32_t h = 2166136261u;
  // Each byte is mixed in before the multiplication, so swapped bytes change the result as well as
  // altered ones. Unsigned arithmetic wraps by definition.
  for (mlsize_t i = 0; i < vorn_string_length(s); i++) h = (h ^ Byte_u(s, i)) * 16777619u;
  return h;
}

value make_string(mlsize_t len, unsigned seed) {
  value s = vorn_alloc_string(len);
  // The step of 7 shares no factor with 26, so the text runs through all letters before repeating,
  // and seed shifts the start: seed 1 gives "bi...". Strings of different seeds therefore tend to
  // differ early.
  for (mlsize_t i = 0; i < len; i++) Byte(s, i) = (char)('a' + (i * 7 + seed) % 26);
  return s;
}

} // namespace

TEST(SizeClasses, TableOfThePart) {
  static const unsigned short slots[32] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14,
                                           16, 17, 19, 22, 25, 28, 32, 33, 37, 42, 47,
                                           53, 59, 65, 73, 81, 89, 99, 108, 118, 128};
  static const unsigned char wastage[32] = {0, 0, 0, 0,  2,  0, 4,  4,  2,  0,  4,
                                            12, 12, 7, 0, 17, 4, 28, 0,  22, 18, 3,
                                            11, 21, 62, 4, 42, 87, 33, 96, 80, 124};
  static const unsigned short per_pool[32] = {4092, 2046, 1364, 1023, 818, 682, 584, 511,
                                              409,  341,  292,  255,  240, 215, 186, 163,
                                              146,  127,  124,  110,  97,  87,  77,  69,
                                              62,   56,   50,   45,   41,  37,  34,  31};
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    EXPECT_EQ(vorn_wsize_sizeclass[c], slots[c]) << c;
    EXPECT_EQ(vorn_wastage_sizeclass[c], wastage[c]) << c;
    // The wasted words are what is left of the slab after whole slots. Class 4 has (4092 - 2) / 5
    // = 818 slots.
    EXPECT_EQ((POOL_SLAB_WSIZE - wastage[c]) / slots[c], per_pool[c]) << c;
  }
  // wh counts the header too. The two checks together say that the table picks the smallest class
  // that fits: 9 words go to class 8 with its 10-word slots, because class 7 has only 8.
  for (mlsize_t wh = 1; wh <= SIZECLASS_MAX; wh++) {
    int c = vorn_sizeclass_wsize[wh];
    EXPECT_GE(vorn_wsize_sizeclass[c], wh);
    if (c > 0) {
      EXPECT_LT(vorn_wsize_sizeclass[c - 1], wh);
    }
  }
  EXPECT_EQ(vorn_sizeclass_wsize[128], 31);
}

TEST_F(Gc, AllocationSizesAndPlaces) {
  for (tag_t t : {0u, 7u, 252u, 254u}) {
    value a = vorn_alloc(0, t);
    // A block without fields is not allocated: the shared atom of its tag is returned, and its
    // NOT_MARKABLE header keeps the collector from colouring it.
    EXPECT_EQ(a, vorn_atom(t));
    EXPECT_EQ(Hd_val(a), Make_header(0, t, NOT_MARKABLE));
  }
  // 256 fields is the largest young block; one more field sends the block to the shared heap,
  // where its last field must already hold a valid value.
  value y = vorn_alloc(256, 0);
  EXPECT_TRUE(Is_young(y));
  value o = vorn_alloc(257, 0);
  EXPECT_FALSE(Is_young(o));
  EXPECT_EQ(Field(o, 256), Val_unit);
  for (mlsize_t n = 0; n < 4; n++) {
    value s = vorn_alloc_string(n);
    EXPECT_EQ(Wosize_val(s), 1u);
    // The last byte of a string's final word tells how much of that word is padding. With 4-byte
    // words, length 0 stores 3 and length 3 stores 0, which also serves as the terminator.
    EXPECT_EQ(Byte_u(s, 3), 3 - n);
    EXPECT_EQ(vorn_string_length(s), n);
  }
  // 1020 bytes take 1020 / 4 + 1 = 256 words, still young; 1024 bytes take 257. Likewise 128
  // doubles of two words each make 256 words, and 129 make 258.
  EXPECT_TRUE(Is_young(vorn_alloc_string(1020)));
  EXPECT_FALSE(Is_young(vorn_alloc_string(1024)));
  EXPECT_TRUE(Is_young(vorn_alloc_float_array(128)));
  EXPECT_FALSE(Is_young(vorn_alloc_float_array(129)));
  // With its header this block has 128 words, exactly the largest size class, so it comes from a
  // pool. The 128-field block below needs 129 and becomes a large allocation.
  value big = vorn_alloc_shr(127, 0);
  EXPECT_EQ(Wosize_val(big), 127u);
  vorn_heap_state *h = vorn_state->shared_heap;
  intnat large_before = h->stats.large_words;
  value large = vorn_alloc_shr(128, 0);
  for (int i = 0; i < 128; i++) vorn_initialize(&Field(large, i), Val_unit);
  // 128 fields and a header make 129 words; the count also includes two words on top of the block
  // itself.
  EXPECT_EQ(h->stats.large_words - large_before, 131);
  for (int i = 0; i < 127; i++) vorn_initialize(&Field(big, i), Val_unit);
}

TEST_F(Gc, PoolsFillSweepAndRelease) {
  // A heap of the test's own, apart from the domain's, so its lists and statistics start empty and
  // exact counts can be checked.
  vorn_heap_state *heap = vorn_init_shared_heap();
  ASSERT_NE(heap, nullptr);
  std::vector<value *> blocks;
  // One field and a header make two words, which is class 1, and 2046 such blocks fill one pool
  // exactly. The pool must then move from the available list to the full one.
  for (int i = 0; i < 2046; i++) blocks.push_back(vorn_shared_try_alloc(heap, 1, 0, 0));
  EXPECT_EQ(heap->avail_pools[1], nullptr);
  ASSERT_NE(heap->full_pools[1], nullptr);
  EXPECT_EQ(heap->full_pools[1]->next, nullptr);
  EXPECT_EQ(heap->stats.pool_live_blocks, 2046);
  // Every block dies: an allocation-time sweep keeps the pool, an incremental one releases it.
  for (value *b : blocks) *b = With_status_hd(*b, GARBAGE);
  // Puts the pool on the unswept list by hand, with no available pool left, so the next allocation
  // has to sweep it to find a slot.
  heap->unswept_avail_pools[1] = heap->full_pools[1];
  heap->full_pools[1] = nullptr;
  value *again = vorn_shared_try_alloc(heap, 1, 0, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(heap->avail_pools[1], nullptr);
  // The sweep took off the 2046 dead blocks and the allocation added one.
  EXPECT_EQ(heap->stats.pool_live_blocks, 1);
  EXPECT_EQ(heap->stats.pool_words, (intnat)POOL_WSIZE);
  *again = With_status_hd(*again, GARBAGE);
  heap->unswept_avail_pools[1] = heap->avail_pools[1];
  heap->avail_pools[1] = nullptr;
  heap->next_to_sweep = 0;
  intnat left = vorn_sweep(heap, 100000);
  // What comes back is the unused budget. Class 1 wastes nothing, so sweeping its pool costs 4092
  // and leaves 95908.
  EXPECT_EQ(left, 100000 - (intnat)(POOL_SLAB_WSIZE - vorn_wastage_sizeclass[1]));
  EXPECT_EQ(heap->stats.pool_words, 0);
  EXPECT_EQ(heap->stats.pool_live_blocks, 0);
  EXPECT_TRUE(vorn_shared_heap_is_empty(heap));
  vorn_free_shared_heap(heap);
}

TEST_F(Gc, FreeSlotsMergeIntoRuns) {
  vorn_heap_state *heap = vorn_init_shared_heap();
  value *b[6];
  for (auto &p : b) p = vorn_shared_try_alloc(heap, 2, 0, 0);
  pool *p = heap->avail_pools[2];
  // Blocks 1, 2 and 4 die: runs {1,2} and {4} then the rest of the pool.
  for (int i : {1, 2, 4}) *b[i] = With_status_hd(*b[i], GARBAGE);
  heap->unswept_avail_pools[2] = p;
  heap->avail_pools[2] = nullptr;
  // The budget of 10 is far below the size of a pool, yet the checks below find the pool swept to
  // its end: a pool is swept whole once begun.
  vorn_sweep(heap, 10);
  ASSERT_EQ(heap->avail_pools[2], p);
  value *run = p->next_obj;
  EXPECT_EQ(run, b[1]);
  EXPECT_EQ(*run, Free_run_header(2));
  // The word after a free run's header links to the next run, in address order.
  value *second = (value *)run[1];
  EXPECT_EQ(second, b[4]);
  EXPECT_EQ(*second, Free_run_header(1));
  value *third = (value *)second[1];
  // Slots here are three words, so this is the slot just after the last live block. A run's header
  // size is one less than its number of slots: 1364 - 6 = 1358 slots remain.
  EXPECT_EQ(third, b[5] + 3);
  EXPECT_EQ(Wosize_hd(*third) + 1, 1364u - 6);
  // Allocation uses up the first run slot by slot before it follows the link, hence b[1], b[2],
  // then b[4].
  EXPECT_EQ(vorn_shared_try_alloc(heap, 2, 0, 0), b[1]);
  EXPECT_EQ(vorn_shared_try_alloc(heap, 2, 0, 0), b[2]);
  EXPECT_EQ(vorn_shared_try_alloc(heap, 2, 0, 0), b[4]);
  // Empties the heap by hand: every pool is unlinked, its occupied slots are marked as garbage and
  // it is queued for sweeping. Free runs must be left alone, because their headers describe the
  // run and not a block.
  for (int c = 0; c < NUM_SIZECLASSES; c++) {
    for (pool **l : {&heap->avail_pools[c], &heap->full_pools[c]}) {
      while (pool *q = *l) {
        *l = q->next;
        // Slots begin after the four header words and the class's wasted words; starting elsewhere
        // would treat contents as headers.
        for (value *s = (value *)q + 4 + vorn_wastage_sizeclass[c]; s < (value *)q + POOL_WSIZE;
             s += vorn_wsize_sizeclass[c])
          if (!Is_free_run_hd(*s)) *s = With_status_hd(*s, GARBAGE);
        q->next = heap->unswept_avail_pools[c];
        heap->unswept_avail_pools[c] = q;
      }
    }
  }
  heap->next_to_sweep = 0;
  EXPECT_GT(vorn_sweep(heap, 1 << 20), 0);
  EXPECT_TRUE(vorn_shared_heap_is_empty(heap));
  vorn_free_shared_heap(heap);
}

namespace {
int finalised = 0;
void count_finalise(value) { finalised++; }
const custom_operations counted_ops = {"_test_counted", count_finalise, nullptr, nullptr,
                                       nullptr,         nullptr,        nullptr, nullptr};

value young_custom() {
  // vorn_alloc_small leaves the fields to the caller, so both are set before anything else can
  // allocate.
  value v = vorn_alloc_small(2, Custom_tag);
  Custom_ops_val(v) = const_cast<custom_operations *>(&counted_ops);
  Field(v, 1) = 42;
  // The table entry is how a minor collection finds a custom block that died young and calls its
  // finaliser.
  vorn_add_to_custom_table(vorn_state, v, 1, 1000);
  return v;
}
} // namespace

TEST_F(Gc, PromotionOfEveryKind) {
  VORN_PARAM0;
  VORN_LOCAL5(list, closure, infix, fwd_lazy, fwd_plain);
  VORN_LOCAL5(dbl, str, custom, one_field, fwd_int);
  list = make_list(100);
  // A recursive set of two functions over one captured variable: fields f0, info, infix
  // header, f1, info, env.
  closure = vorn_alloc_small(6, Closure_tag);
  Field(closure, 0) = (value)0x1000;
  // The second number is the distance in words from the function's own first field to the
  // environment: 5 from f0, and 2 from f1 at field 3, both reaching field 5.
  Field(closure, 1) = Make_closinfo(0, 5);
  Field(closure, 2) = Make_header(3, Infix_tag, 0);
  Field(closure, 3) = (value)0x2000;
  Field(closure, 4) = Make_closinfo(0, 2);
  Field(closure, 5) = list;
  // Only this inner pointer survives once closure is cleared, so promotion must use the infix
  // header's offset of 3 words to find and copy the whole block.
  infix = closure + 3 * sizeof(value);
  closure = Val_unit;
  value lazy = vorn_alloc_1(Lazy_tag, Val_long(5));
  // The three forwarding blocks differ in target. One that points to a Lazy_tag block must stay,
  // while those to an ordinary block and to an integer are replaced by the target itself.
  fwd_lazy = vorn_alloc_1(Forward_tag, lazy);
  value target = vorn_alloc_2(0, Val_long(7), Val_long(8));
  fwd_plain = vorn_alloc_1(Forward_tag, target);
  fwd_int = vorn_alloc_1(Forward_tag, Val_long(9));
  dbl = vorn_alloc_small(Double_wosize, Double_tag);
  Store_double_val(dbl, 2.5);
  str = make_string(300, 1);
  uint32_t str_sum = string_checksum(str);
  one_field = vorn_alloc_1(0, vorn_alloc_1(0, vorn_alloc_1(0, Val_long(3))));
  finalised = 0;
  custom = young_custom();
  young_custom();  // dies young: finalised exactly once
  vorn_minor_collection();

  // fwd_int is left out because it becomes an immediate.
  for (value v : {list, infix, fwd_lazy, fwd_plain, dbl, str, custom, one_field})
    EXPECT_FALSE(Is_young(v));
  EXPECT_EQ(list_sum(list), 4950);
  EXPECT_EQ(Tag_val(infix), Infix_tag);
  // Not a root: it is used again after full_major because infix keeps the block alive and a
  // promoted block stays in place.
  value whole = infix - Infix_offset_val(infix);
  EXPECT_EQ(Tag_val(whole), Closure_tag);
  EXPECT_EQ(Field(whole, 0), (value)0x1000);
  EXPECT_EQ(Field(infix, 0), (value)0x2000);
  EXPECT_EQ(list_sum(Field(whole, 5)), 4950);
  EXPECT_EQ(Tag_val(fwd_lazy), Forward_tag);
  EXPECT_EQ(Tag_val(Field(fwd_lazy, 0)), Lazy_tag);
  EXPECT_EQ(Tag_val(fwd_plain), 0u);
  EXPECT_EQ(Field(fwd_plain, 1), Val_long(8));
  EXPECT_EQ(fwd_int, Val_long(9));
  EXPECT_EQ(Double_val(dbl), 2.5);
  EXPECT_EQ(string_checksum(str), str_sum);
  EXPECT_EQ(Long_val(Field(Field(Field(one_field, 0), 0), 0)), 3);
  EXPECT_EQ(Field(custom, 1), 42);
  EXPECT_EQ(finalised, 1);
  full_major();
  EXPECT_EQ(list_sum(Field(whole, 5)), 4950);
  EXPECT_EQ(finalised, 1);
  VORN_RETURN0;
}

TEST_F(Gc, WriteBarrierKeepsYoungValuesOfOldBlocks) {
  VORN_PARAM0;
  VORN_LOCAL2(old, young);
  old = vorn_alloc(300, 0);  // shared
  ASSERT_FALSE(Is_young(old));
  for (int round = 0; round < 50; round++) {
    // A round allocates 300 * 3 = 900 words, so minor collections fall in the middle of rounds. By
    // then the pairs are reachable only through old, and survive only if vorn_modify recorded the
    // fields.
    for (int i = 0; i < 300; i++) {
      young = vorn_alloc_2(0, Val_long(round), Val_long(i));
      vorn_modify(&Field(old, i), young);
    }
    if (round % 10 == 9) full_major();
    for (int i = 0; i < 300; i++) {
      ASSERT_EQ(Field(Field(old, i), 0), Val_long(round));
      ASSERT_EQ(Field(Field(old, i), 1), Val_long(i));
    }
  }
  VORN_RETURN0;
}

TEST_F(Gc, HeavyAllocationWithSmallMinorHeap) {
  VORN_PARAM0;
  VORN_LOCAL5(kept, tree, array, strings, scratch);
  kept = make_list(20000);
  tree = make_tree(12);
  array = vorn_alloc(1000, 0);
  strings = vorn_alloc(600, 0);
  for (int i = 0; i < 600; i++) {
    scratch = make_string((mlsize_t)i * 7, i);
    vorn_modify(&Field(strings, i), scratch);
  }
  std::vector<uint32_t> sums;
  for (int i = 0; i < 600; i++) sums.push_back(string_checksum(Field(strings, i)));
  uintnat cycles_before = vorn_major_cycles_completed.load();
  for (int round = 0; round < 4; round++) {
    scratch = make_list(1000000);
    EXPECT_EQ(list_length(scratch), 1000000);
    // The sum 499999500000 does not fit 32 bits, so both sides are compared modulo 2^32; list_sum
    // would overflow its signed total.
    uint32_t sum = 0;
    for (value l = scratch; Is_block(l); l = Field(l, 1)) sum += (uint32_t)Long_val(Field(l, 0));
    EXPECT_EQ(sum, (uint32_t)(1000000ULL * 999999 / 2));
    for (int i = 0; i < 1000; i++) {
      // Each round puts a young cell in front of a list that may already be promoted. After four
      // rounds slot i holds i, 1000 + i, 2000 + i and 3000 + i, summing to 4i + 6000.
      value cell = cons(Val_long(round * 1000 + i), Field(array, i));
      vorn_modify(&Field(array, i), cell);
    }
    // Drops the million cells so that later cycles can reclaim them.
    scratch = Val_unit;
    if (round % 2 == 1) full_major();
  }
  EXPECT_GT(vorn_major_cycles_completed.load(), cycles_before);
  EXPECT_EQ(list_sum(kept), 20000 * 19999 / 2);
  EXPECT_EQ(tree_count(tree), 4096);
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(list_length(Field(array, i)), 4);
    EXPECT_EQ(list_sum(Field(array, i)), 4 * i + 6000);
  }
  for (int i = 0; i < 600; i++) {
    EXPECT_EQ(vorn_string_length(Field(strings, i)), (mlsize_t)i * 7);
    EXPECT_EQ(string_checksum(Field(strings, i)), sums[i]);
  }
  VORN_RETURN0;
}

TEST_F(Gc, GlobalRootsAcrossCollections) {
  static value plain = Val_unit, generational = Val_unit;
  vorn_register_global_root(&plain);
  plain = make_list(1000);
  generational = make_list(2000);
  vorn_register_generational_global_root(&generational);
  vorn_minor_collection();
  EXPECT_FALSE(Is_young(generational));
  // A generational root must be changed through this call, so that the collector learns that a
  // root known to hold an old value now holds a young one. The ordinary root above is simply
  // assigned.
  vorn_modify_generational_global_root(&generational, make_list(10));
  full_major();
  EXPECT_EQ(list_sum(plain), 499500);
  EXPECT_EQ(list_sum(generational), 45);
  // The variables are static, so roots left registered would keep their lists alive in later
  // tests.
  vorn_remove_global_root(&plain);
  vorn_remove_generational_global_root(&generational);
}

TEST_F(Gc, MarkStackOverflowsIntoChunkBitmap) {
  constexpr int n = 40000;
  static value roots[n];
  for (int i = 0; i < n; i++) {
    value leaf = vorn_alloc_shr(1, 0);
    vorn_initialize(&Field(leaf, 0), Val_long(i));
    value b = vorn_alloc_shr(10, 0);
    for (int j = 0; j < 9; j++) vorn_initialize(&Field(b, j), Val_long(j));
    // The leaf is reachable only through the last field of its parent, so it is lost if marking
    // drops the rest of a parent when entries are compressed.
    vorn_initialize(&Field(b, 9), leaf);
    roots[i] = b;
  }
  VORN_PARAM0;
  VORN_LOCAL_ARRAY(roots, n);
  vorn_finish_major_cycle(0);
  vorn_finish_major_cycle(0);
  uintnat verb = vorn_verb_gc;
  // The extra bit is set only around full_major, whose log must mention compressed entries;
  // without that message the test would pass without having exercised the overflow.
  vorn_verb_gc |= 0x800;
  testing::internal::CaptureStderr();
  full_major();
  vorn_verb_gc = verb;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("compressed entries"), std::string::npos);
  for (int i = 0; i < n; i++) ASSERT_EQ(Field(Field(roots[i], 9), 0), Val_long(i));
  VORN_RETURN0;
}

namespace {
long resident_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  // Returns -1 where there is no /proc, and also when the field is absent; the caller then skips
  // its check.
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, field, n) == 0) kib = atol(line + n);
  fclose(f);
  return kib;
}
} // namespace

// About 2 GB allocated in total, one list in sixteen kept, while about 20 MB stay live.
TEST_F(Gc, BoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  const long long total_words = 50LL << 20;
#else
  const long long total_words = 512LL << 20;
#endif
  constexpr int slots = 1 << 16;
  constexpr int cells = 25;
  vorn_set_minor_heap_size(vorn_norm_minor_heap_size(262144));
  // Heap verification's own address map would dominate the figure.
  const_cast<vorn_params_record *>(vorn_params)->verify_heap = 0;
  VORN_PARAM0;
  VORN_LOCAL2(ring, fresh);
  ring = vorn_alloc(slots, 0);
  for (int i = 0; i < slots; i++) {
    fresh = make_list(cells);
    vorn_modify(&Field(ring, i), fresh);
  }
  full_major();
  long rss_before = resident_kib("VmRSS:");
  // Each slot owns 25 cells of three words and one word of ring: 65536 * 76 = 4980736 words, or
  // 19456 KiB.
  const intnat live_words = slots * (3 * cells + 1);
  intnat top = 0;
  unsigned seed = 1;
  for (long long done = 0; done < total_words; done += 3 * cells) {
    seed = seed * 1103515245u + 12345u;
    fresh = make_list(cells);
    // One list in sixteen replaces a random live one; the others die young.
    if ((seed >> 4) % 16 == 0) vorn_modify(&Field(ring, (seed >> 8) % slots), fresh);
    // done grows by 75, so just one step lands in the first 75 words of each 2^22-word stretch,
    // which samples the heap size once per stretch.
    if ((done & ((1 << 22) - 1)) < 3 * cells) {
      intnat words = vorn_state->shared_heap->stats.pool_words + vorn_state->shared_heap->stats.large_words;
      if (words > top) top = words;
    }
  }
  long peak = resident_kib("VmHWM:");
  for (int i = 0; i < slots; i++) ASSERT_EQ(list_sum(Field(ring, i)), cells * (cells - 1) / 2);
  EXPECT_LT(top, 3 * live_words);
  const_cast<vorn_params_record *>(vorn_params)->verify_heap = 1;
  printf("bounded memory: live %ld KiB, heap peak %ld KiB, RSS before %ld KiB, peak RSS %ld KiB\n",
         (long)live_words * 4 / 1024, (long)top * 4 / 1024, rss_before, peak);
#if !defined(__SANITIZE_ADDRESS__)
  if (peak > 0) {
    // Three times the live data plus 16 MiB: 58368 + 16384 = 74752 KiB. VmHWM is the peak of the
    // whole process, so earlier tests in the same run count too.
    EXPECT_LT(peak, 3 * live_words * 4 / 1024 + 16 * 1024);
  }
#endif
  VORN_RETURN0;
}

// Large blocks up to the Out_of_memory that a heap of the whole address space raises: the
// pacing of a slice over that heap stays within its arithmetic (twice a cycle's work exceeds
// intnat), and once the blocks are dropped the first poll after the raise reclaims them, as a
// promotion then needing room would find. The blocks are strings, never scanned, so their
// memory is never touched; the test leaves the address space as it found it.
TEST_F(Gc, HeapOfTheWholeAddressSpace) {
  constexpr int most = 256;  // 256 blocks of 16 MB do not fit in 32 bits
  rooted blocks(vorn_alloc_shr(most, 0));
  for (int i = 0; i < most; i++) Field(blocks.v, i) = Val_unit;
  int n = 0;
  std::string raised = raised_text([&] {
    while (n < most) vorn_modify(&Field(blocks.v, n++), vorn_alloc_shr(Max_wosize, String_tag));
  });
  ASSERT_EQ(raised, "Out_of_memory");
  uintnat full = vorn_heap_size(vorn_state->shared_heap);
  EXPECT_GT(full, (uintnat)1 << 30) << n << " blocks";
  for (int i = 0; i < most; i++) vorn_modify(&Field(blocks.v, i), Val_unit);
  vorn_major_collection_slice(0);
  vorn_minor_collection();
  EXPECT_LT(vorn_heap_size(vorn_state->shared_heap), full / 8) << n << " blocks";
  EXPECT_EQ(Wosize_val(vorn_alloc(1000, 0)), 1000u);
}
