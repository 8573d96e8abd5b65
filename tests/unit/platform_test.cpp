// The platform layer's futex words: latches and sense-reversing barriers between real threads,
// and the spin back-off's delays and its slow-loop line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vorn/misc.h"
#include "vorn/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

TEST(Latch, ReleasedBeforeWaitingLetsWaitersPass) {
  vorn_plat_latch l;
  vorn_plat_latch_set(&l);
  EXPECT_FALSE(vorn_plat_latch_is_released(&l));
  vorn_plat_latch_release(&l);
  EXPECT_TRUE(vorn_plat_latch_is_released(&l));
  vorn_plat_latch_wait(&l);  // returns at once, announcing nothing
  EXPECT_EQ(l.value.load(), Latch_released);
}

TEST(Latch, WaiterAnnouncesItselfAndIsWokenByTheRelease) {
  vorn_plat_latch l;
  vorn_plat_latch_set(&l);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] {
      vorn_plat_latch_wait(&l);
      passed++;
    });
  while (l.value.load() != Latch_contested) std::this_thread::yield();
  EXPECT_EQ(passed.load(), 0);
  vorn_plat_latch_release(&l);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
}

// Threads meet at the barrier round after round, each arrival checking that nobody has left
// the previous round before everybody arrived at it.
TEST(Barrier, NoThreadLeavesARoundBeforeAllArrive) {
  constexpr int threads = 4, rounds = 200;
  vorn_plat_barrier b;
  vorn_plat_barrier_init(&b);
  std::atomic<int> arrivals{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int r = 0; r < rounds; r++) {
        int before = arrivals.fetch_add(1);
        if (before < r * threads || before >= (r + 1) * threads) errors++;
        barrier_status s = vorn_plat_barrier_arrive(&b);
        if (vorn_plat_barrier_count(s) == (uintnat)threads)
          vorn_plat_barrier_flip(&b, vorn_plat_barrier_sense(s));
        else
          vorn_plat_barrier_wait_sense(&b, vorn_plat_barrier_sense(s));
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(arrivals.load(), threads * rounds);
  EXPECT_EQ(vorn_plat_barrier_count(b.arrived.load()), 0u);
}

TEST(Barrier, FlipWithoutWaiterLeavesTheNewSenseAlone) {
  vorn_plat_barrier b;
  vorn_plat_barrier_init(&b);
  barrier_status s = vorn_plat_barrier_arrive(&b);
  EXPECT_EQ(vorn_plat_barrier_count(s), 1u);
  EXPECT_EQ(vorn_plat_barrier_sense(s), 0u);
  vorn_plat_barrier_flip(&b, 0);
  EXPECT_EQ(b.futex.value.load(), VORN_BARRIER_SENSE);
  EXPECT_EQ(b.arrived.load(), VORN_BARRIER_SENSE);
  EXPECT_TRUE(vorn_plat_barrier_sense_has_flipped(&b, 0));
  vorn_plat_barrier_wait_sense(&b, 0);  // already released: returns at once
  // The next round arrives with the flipped sense.
  EXPECT_EQ(vorn_plat_barrier_sense(vorn_plat_barrier_arrive(&b)), VORN_BARRIER_SENSE);
}

// Delays grow by a quarter from the clamped request; the slow-loop line comes once, at the
// call whose next delay first reaches one millisecond.
TEST(SpinBackOff, DelaysAndTheSlowLoopLine) {
  static const vorn_plat_srcloc loc = {"loop.cpp", 12, "wait_for_it"};
  uintnat saved = vorn_verb_gc;
  vorn_verb_gc = 2048;
  struct {
    unsigned request, next;
    bool logs;
  } cases[] = {
      {0, 12500, false},         {10000, 12500, false},     {100000, 125000, false},
      {799999, 999998, false},   {800000, 1000000, true},   {999999, 1249998, true},
      {1000000, 1250000, false}, {1600000, 2000000, false},
  };
  for (auto &c : cases) {
    testing::internal::CaptureStderr();
    unsigned next = vorn_plat_spin_back_off(c.request, &loc);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(next, c.next) << c.request;
    EXPECT_EQ(err.find("Slow spin-wait loop in wait_for_it at loop.cpp:12\n") != std::string::npos,
              c.logs)
        << c.request << ": " << err;
  }
  vorn_verb_gc = saved;
}

// Mappings of pool size, and a larger one that does not fit what is left of a chunk: each is
// page-aligned, writable and apart from the others, and releasing some leaves the rest intact.
TEST(AddressSpace, SmallMappingsAreApartAndReleasedAlone) {
  const asize_t pool = 16384, big = 49152;
  std::vector<std::pair<char *, asize_t>> maps;
  for (int i = 0; i < 150; i++) {
    asize_t size = i % 50 == 49 ? big : pool;
    char *m = (char *)vorn_mem_map(size, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((uintnat)m % vorn_plat_pagesize, 0u);
    for (auto [other, other_size] : maps) EXPECT_TRUE(m + size <= other || other + other_size <= m);
    m[0] = (char)i;
    m[size - 1] = (char)~i;
    maps.push_back({m, size});
  }
  for (size_t i = 0; i < maps.size(); i += 2) vorn_mem_unmap(maps[i].first, maps[i].second);
  for (size_t i = 1; i < maps.size(); i += 2) {
    EXPECT_EQ(maps[i].first[0], (char)i);
    EXPECT_EQ(maps[i].first[maps[i].second - 1], (char)~i);
    vorn_mem_unmap(maps[i].first, maps[i].second);
  }
#ifdef _WIN32
  // Nothing released stays committed, and the chunks made of these mappings alone (more than
  // a megabyte of them) are released whole.
  int freed = 0;
  for (auto [m, size] : maps) {
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(m, &info, sizeof info), 0u);
    EXPECT_NE(info.State, (DWORD)MEM_COMMIT);
    freed += info.State == MEM_FREE;
  }
  EXPECT_GT(freed, 0);
#endif
}
