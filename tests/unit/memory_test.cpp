// The runtime's out-of-heap allocator, with and without its pool, and extensible tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vorn/memory.h"
#include "vorn/misc.h"

namespace {
void exercise_allocator() {
  vorn_stat_free(nullptr);
  char *a = (char *)vorn_stat_alloc(100);
  memset(a, 'x', 100);
  a = (char *)vorn_stat_resize(a, 10000);
  EXPECT_EQ(a[99], 'x');
  void *raw;
  char *aligned = (char *)vorn_stat_alloc_aligned(5000, 24, &raw);
  EXPECT_EQ(((uintptr_t)aligned + 24) % 4096, 0u);
  memset(aligned, 0, 5000);
  EXPECT_EQ(vorn_stat_calloc_noexc(0x10000, 0x10001), nullptr);
  int *zeros = (int *)vorn_stat_calloc_noexc(16, sizeof(int));
  for (int i = 0; i < 16; i++) EXPECT_EQ(zeros[i], 0);
  char *joined = vorn_stat_strconcat(3, "ab", "", "cde");
  EXPECT_STREQ(joined, "abcde");
  asize_t size = 0;
  char *dup = (char *)vorn_stat_memdup("xyz", 3, &size);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(memcmp(dup, "xyz", 3), 0);
  vorn_stat_free(dup);
  vorn_stat_free(joined);
  vorn_stat_free(zeros);
  vorn_stat_free(raw);
  vorn_stat_free(a);
}
} // namespace

TEST(Memory, PlainAllocator) { exercise_allocator(); }

TEST(Memory, PooledAllocatorReleasesEverythingAtDestroy) {
  vorn_stat_create_pool();
  vorn_stat_create_pool();  // a second creation keeps the same pool
  exercise_allocator();
  for (int i = 0; i < 100; i++) vorn_stat_alloc(64 + i);  // left for the pool to release
  char *kept = vorn_stat_strdup("kept");
  kept = (char *)vorn_stat_resize(kept, 1 << 20);
  EXPECT_STREQ(kept, "kept");
  vorn_stat_destroy_pool();
  // After the pool, allocation is plain malloc again.
  exercise_allocator();
}

// Sizes whose sum with the pool's link words or the alignment's room would wrap are refused,
// with and without the pool; a block that cannot grow so is kept as it was.
TEST(Memory, SizesThatWrapAreRefused) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "plain");
    if (pooled) vorn_stat_create_pool();
    void *raw = nullptr;
    char *kept = vorn_stat_strdup("kept");
    for (asize_t sz : {~(asize_t)0, ~(asize_t)0 - 3, ~(asize_t)0 - 100}) {
      EXPECT_EQ(vorn_stat_alloc_noexc(sz), nullptr) << sz;
      EXPECT_EQ(vorn_stat_alloc_aligned_noexc(sz, 0, &raw), nullptr) << sz;
      EXPECT_EQ(vorn_stat_resize_noexc(kept, sz), nullptr) << sz;
      EXPECT_STREQ(kept, "kept");
    }
    vorn_stat_free(kept);
    if (pooled) vorn_stat_destroy_pool();
  }
}

TEST(ExtTable, GrowsRemovesAndClears) {
  ext_table t;
  vorn_ext_table_init(&t, 1);
  char *entries[5];
  for (int i = 0; i < 5; i++) {
    entries[i] = vorn_stat_strdup("e");
    EXPECT_EQ(vorn_ext_table_add(&t, entries[i]), i);
  }
  EXPECT_EQ(t.size, 5);
  EXPECT_GE(t.capacity, 5);
  vorn_ext_table_add(&t, entries[2]);
  vorn_ext_table_remove(&t, entries[2]);  // both copies go, the entry is freed once
  ASSERT_EQ(t.size, 4);
  EXPECT_EQ(t.contents[2], entries[3]);
  vorn_ext_table_free(&t, 1);
  EXPECT_EQ(t.size, 0);
}
