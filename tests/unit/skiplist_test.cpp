// Skip lists: the ordered map, and the lock-free one under concurrent inserts, lookups and
// removals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vorn/memory.h"
#include "vorn/skiplist.h"

namespace {

// Frees what is left of a lock-free skip list: its garbage, its linked cells and sentinels.
void destroy(lf_skiplist &sk) {
  // The garbage goes first, through its own list, and the loop then frees what the lowest level
  // still links. No other thread may be using the list by now.
  vorn_lf_skiplist_free_garbage(&sk);
  for (lf_skipcell *c = sk.head; c != nullptr;) {
    // The successor is read before the cell is freed. The tail sentinel ends the walk, so its own
    // link is not followed.
    lf_skipcell *next = c == sk.tail ? nullptr : vorn_lf_skipcell_ptr(c->forward[0].load());
    vorn_stat_free(c);
    c = next;
  }
}

} // namespace

TEST(Skiplist, OrderedMapOperations) {
  skiplist sk;
  vorn_skiplist_init(&sk);
  // A new key makes the insert return 0. This adds 100 keys, 10 to 1000, each with twice the key
  // as its data.
  for (uintnat k = 10; k <= 1000; k += 10) EXPECT_EQ(vorn_skiplist_insert(&sk, k, k * 2), 0);
  EXPECT_EQ(vorn_skiplist_insert(&sk, 500, 7), 1);  // replaces
  uintnat data, key;
  ASSERT_TRUE(vorn_skiplist_find(&sk, 500, &data));
  EXPECT_EQ(data, 7u);
  EXPECT_FALSE(vorn_skiplist_find(&sk, 505, &data));
  EXPECT_EQ(*vorn_skiplist_find_ptr(&sk, 30), 60u);
  EXPECT_EQ(vorn_skiplist_find_ptr(&sk, 31), nullptr);
  // Key 505 is absent, so the search falls back to the nearest smaller key, 500. Nothing lies at
  // or below 9, since the smallest key is 10.
  ASSERT_TRUE(vorn_skiplist_find_below(&sk, 505, &key, &data));
  EXPECT_EQ(key, 500u);
  EXPECT_FALSE(vorn_skiplist_find_below(&sk, 9, &key, &data));
  EXPECT_EQ(vorn_skiplist_remove(&sk, 500), 1);
  EXPECT_EQ(vorn_skiplist_remove(&sk, 500), 0);
  ASSERT_TRUE(vorn_skiplist_find_below(&sk, 505, &key, &data));
  EXPECT_EQ(key, 490u);
  // Starting from 0 works because the smallest key is 10, and the strict comparison also rules out
  // duplicates. The replacement added no cell and one key was removed, which leaves 100 - 1 = 99.
  uintnat previous = 0, count = 0;
  VORN_SKIPLIST_FOREACH(cell, &sk) {
    EXPECT_GT(cell->key, previous);
    previous = cell->key;
    count++;
  }
  EXPECT_EQ(count, 99u);
  vorn_skiplist_empty(&sk);
  EXPECT_EQ(sk.forward[0], nullptr);
}

TEST(LfSkiplist, SingleThreadedOperations) {
  lf_skiplist sk;
  vorn_lf_skiplist_init(&sk);
  uintnat key, data;
  EXPECT_FALSE(vorn_lf_skiplist_find_below(&sk, 5, &key, &data));
  for (uintnat k = 100; k <= 10000; k += 100) vorn_lf_skiplist_insert(&sk, k, k + 1);
  vorn_lf_skiplist_insert(&sk, 300, 42);
  ASSERT_TRUE(vorn_lf_skiplist_find(&sk, 300, &data));
  EXPECT_EQ(data, 42u);
  EXPECT_FALSE(vorn_lf_skiplist_find(&sk, 301, &data));
  EXPECT_FALSE(vorn_lf_skiplist_find_below(&sk, 99, &key, &data));
  ASSERT_TRUE(vorn_lf_skiplist_find_below(&sk, 250, &key, &data));
  EXPECT_EQ(key, 200u);
  // The bound is inclusive: a key that is present is its own answer.
  ASSERT_TRUE(vorn_lf_skiplist_find_below(&sk, 200, &key, &data));
  EXPECT_EQ(key, 200u);
  EXPECT_EQ(vorn_lf_skiplist_remove(&sk, 200), 1);
  EXPECT_EQ(vorn_lf_skiplist_remove(&sk, 200), 0);
  ASSERT_TRUE(vorn_lf_skiplist_find_below(&sk, 250, &key, &data));
  EXPECT_EQ(key, 100u);
  // Once the garbage is freed, garbage_head points at the head sentinel again instead of being
  // null.
  vorn_lf_skiplist_free_garbage(&sk);
  EXPECT_EQ(sk.garbage_head.load(), sk.head);
  EXPECT_FALSE(vorn_lf_skiplist_find(&sk, 200, &data));
  ASSERT_TRUE(vorn_lf_skiplist_find(&sk, 10000, &data));
  destroy(sk);
}

// Writers on several threads insert and remove disjoint key ranges while readers look keys up
// that are never removed; afterwards exactly the surviving keys are present, in order.
TEST(LfSkiplist, ConcurrentInsertLookupRemove) {
  lf_skiplist sk;
  vorn_lf_skiplist_init(&sk);
  const uintnat per_thread = 2000;
  const int writers = 4;
  // Keys k*8+1 (kept) and k*8+5 (removed again), for thread t in block t.
  auto kept = [&](int t, uintnat i) { return (t * per_thread + i) * 8 + 1; };
  // For t = 1 and i = 3 the kept key is 2003 * 8 + 1 = 16025 and the dropped one 16029. The two
  // kinds alternate, so removals happen right beside cells that must survive.
  auto dropped = [&](int t, uintnat i) { return (t * per_thread + i) * 8 + 5; };
  // The keys that the readers demand are inserted before any thread starts, so a failed lookup is
  // an error at whatever moment it happens.
  for (uintnat i = 0; i < per_thread; i += 2) vorn_lf_skiplist_insert(&sk, kept(0, i), 1);
  std::atomic<bool> stop{false};
  std::atomic<long> bad_reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; r++)
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (uintnat i = 0; i < per_thread; i += 2) {
          uintnat data;
          if (!vorn_lf_skiplist_find(&sk, kept(0, i), &data) || data != 1) bad_reads++;
        }
      }
    });
  std::atomic<int> removed{0};
  for (int t = 0; t < writers; t++)
    threads.emplace_back([&, t] {
      for (uintnat i = 0; i < per_thread; i++) {
        // Thread 0 inserts only its odd kept keys, as the even ones are already there. The other
        // writers insert all of theirs.
        if (t != 0 || i % 2 == 1) vorn_lf_skiplist_insert(&sk, kept(t, i), 1);
        vorn_lf_skiplist_insert(&sk, dropped(t, i), 2);
      }
      for (uintnat i = 0; i < per_thread; i++) removed += vorn_lf_skiplist_remove(&sk, dropped(t, i));
    });
  // Threads 0 and 1 are the readers, which loop until stop is set. The writers are therefore
  // joined first, from index 2; joining a reader before setting stop would hang.
  for (int t = 2; t < (int)threads.size(); t++) threads[t].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(removed.load(), (int)(writers * per_thread));
  // Garbage is freed only after all threads are joined, because a reader could still be standing
  // on a removed cell.
  vorn_lf_skiplist_free_garbage(&sk);
  uintnat previous = 0, count = 0;
  VORN_LF_SKIPLIST_FOREACH(cell, &sk) {
    // Kept keys leave remainder 1 and dropped ones 5, so this detects a removed key that is still
    // linked.
    EXPECT_EQ(cell->key % 8, 1u);
    EXPECT_GT(cell->key, previous);
    EXPECT_EQ(cell->forward[0].load() & 1, 0u);
    previous = cell->key;
    count++;
  }
  EXPECT_EQ(count, writers * per_thread);
  destroy(sk);
}

// Two threads remove the same keys: each key is removed by exactly one of them.
TEST(LfSkiplist, RacingRemovesOfTheSameKey) {
  lf_skiplist sk;
  vorn_lf_skiplist_init(&sk);
  const uintnat n = 5000;
  for (uintnat k = 1; k <= n; k++) vorn_lf_skiplist_insert(&sk, k, k);
  std::atomic<uintnat> removed{0};
  auto remover = [&] {
    // Both threads take the keys in the same order, so that they compete for the same cells. One
    // success per key makes the sum 5000.
    for (uintnat k = 1; k <= n; k++) removed += vorn_lf_skiplist_remove(&sk, k);
  };
  std::thread a(remover), b(remover);
  a.join();
  b.join();
  EXPECT_EQ(removed.load(), n);
  vorn_lf_skiplist_free_garbage(&sk);
  EXPECT_EQ(vorn_lf_skipcell_ptr(sk.head->forward[0].load()), sk.tail);
  destroy(sk);
}
