// Mutex and Condition values against other threads: contention goes through a blocking section
// and only contention does; errors become exceptions; waiting on a condition is woken by a
// signal or a broadcast from elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "prim_support.h"
#include "vorn/custom.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/signals.h"
#include "vorn/sync.h"

namespace {

pthread_mutex_t *mutex_of(value v) { return *(pthread_mutex_t **)Data_custom_val(v); }
pthread_cond_t *cond_of(value v) { return *(pthread_cond_t **)Data_custom_val(v); }

// Counts the blocking sections entered while it is alive, and says when the first has begun.
std::atomic<int> sections_entered{0};
struct counting_blocking_sections {
  counting_blocking_sections() {
    sections_entered = 0;
    vorn_enter_blocking_section_hook = [] {
      vorn_enter_blocking_section_default();
      sections_entered++;
    };
  }
  ~counting_blocking_sections() {
    vorn_enter_blocking_section_hook = vorn_enter_blocking_section_default;
  }
};

void wait_until(const std::atomic<bool> &flag) {
  while (!flag) std::this_thread::yield();
}

// The blocks a test made are dead when it ends: collecting them runs their finalisers, which
// free the primitives.
class Sync : public PrimitiveTest {
protected:
  void TearDown() override { vorn_gc_full_major(Val_unit); }
};

TEST_F(Sync, CheckError) {
  vorn_check_error(0, "Op");
  EXPECT_EQ(raised_text([] { vorn_check_error(ENOMEM, "Op"); }), "Out_of_memory");
  char buf[1024];
  EXPECT_EQ(raised_text([] { vorn_check_error(EPERM, "Mutex.unlock"); }),
            std::string("Sys_error: Mutex.unlock: ") + vorn_strerror(EPERM, buf, sizeof buf));
}

TEST_F(Sync, UncontendedLockStaysInTheDomain) {
  rooted m(vorn_ml_mutex_new(Val_unit));
  counting_blocking_sections counting;
  EXPECT_EQ(vorn_ml_mutex_lock(m.v), Val_unit);
  EXPECT_EQ(vorn_ml_mutex_unlock(m.v), Val_unit);
  EXPECT_EQ(sections_entered, 0);
}

// Another thread holds the mutex: try_lock says no, unlocking it is refused, and lock waits in
// a blocking section until the holder lets go.
TEST_F(Sync, ContendedMutex) {
  rooted m(vorn_ml_mutex_new(Val_unit));
  pthread_mutex_t *raw = mutex_of(m.v);
  std::atomic<bool> held{false}, waiting{false};
  counting_blocking_sections counting;
  std::thread holder([&] {
    vorn_mutex_lock(raw);
    held = true;
    while (sections_entered == 0) std::this_thread::yield();
    waiting = true;
    vorn_mutex_unlock(raw);
  });
  wait_until(held);
  EXPECT_EQ(vorn_ml_mutex_try_lock(m.v), Val_false);
  EXPECT_EQ(raised_text([&] { vorn_ml_mutex_unlock(m.v); }).rfind("Sys_error: Mutex.unlock: ", 0), 0u);
  EXPECT_EQ(vorn_ml_mutex_lock(m.v), Val_unit);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(sections_entered, 1);
  holder.join();
  EXPECT_EQ(pthread_mutex_trylock(raw), EBUSY);  // held by this thread now
  EXPECT_EQ(vorn_ml_mutex_unlock(m.v), Val_unit);
}

TEST_F(Sync, ConditionWaitIsWokenBySignal) {
  rooted m(vorn_ml_mutex_new(Val_unit)), c(vorn_ml_condition_new(Val_unit));
  pthread_mutex_t *raw_m = mutex_of(m.v);
  pthread_cond_t *raw_c = cond_of(c.v);
  bool ready = false;  // under the mutex
  vorn_ml_mutex_lock(m.v);
  std::thread signaller([&] {
    vorn_mutex_lock(raw_m);  // taken once the waiter waits
    ready = true;
    pthread_cond_signal(raw_c);
    vorn_mutex_unlock(raw_m);
  });
  int waits = 0;
  while (!ready) {
    vorn_ml_condition_wait(c.v, m.v);
    waits++;
  }
  vorn_ml_mutex_unlock(m.v);
  signaller.join();
  EXPECT_GE(waits, 1);
}

// Two threads wait on the condition; one broadcast wakes both. A waiter the broadcast left
// waiting is woken afterwards, so that the test fails rather than hangs.
TEST_F(Sync, BroadcastWakesEveryWaiter) {
  rooted m(vorn_ml_mutex_new(Val_unit)), c(vorn_ml_condition_new(Val_unit));
  pthread_mutex_t *raw_m = mutex_of(m.v);
  pthread_cond_t *raw_c = cond_of(c.v);
  int waiting = 0, woken = 0;  // under the mutex
  bool go = false;
  auto waiter = [&] {
    vorn_mutex_lock(raw_m);
    waiting++;
    while (!go) pthread_cond_wait(raw_c, raw_m);
    woken++;
    vorn_mutex_unlock(raw_m);
  };
  std::thread a(waiter), b(waiter);
  // Both have let go of the mutex in pthread_cond_wait once both have counted themselves.
  for (bool both = false; !both;) {
    vorn_ml_mutex_lock(m.v);
    both = waiting == 2;
    if (both) {
      go = true;
      vorn_ml_condition_broadcast(c.v);
    }
    vorn_ml_mutex_unlock(m.v);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int seen = 0;
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vorn_mutex_lock(raw_m);
    seen = woken;
    vorn_mutex_unlock(raw_m);
  }
  EXPECT_EQ(seen, 2) << "a waiter was not woken by the broadcast";
  vorn_mutex_lock(raw_m);
  pthread_cond_broadcast(raw_c);
  vorn_mutex_unlock(raw_m);
  a.join();
  b.join();
}

TEST_F(Sync, ValuesCompareByIdentity) {
  rooted m1(vorn_ml_mutex_new(Val_unit)), m2(vorn_ml_mutex_new(Val_unit));
  const custom_operations *ops = Custom_ops_val(m1.v);
  EXPECT_STREQ(ops->identifier, "_mutex");
  EXPECT_EQ(ops->serialize, nullptr);
  EXPECT_EQ(ops->compare(m1.v, m1.v), 0);
  int order = ops->compare(m1.v, m2.v);
  EXPECT_EQ(order, (uintptr_t)mutex_of(m1.v) < (uintptr_t)mutex_of(m2.v) ? -1 : 1);
  EXPECT_EQ(ops->compare(m2.v, m1.v), -order);
  EXPECT_EQ(ops->hash(m1.v), (intnat)(uintptr_t)mutex_of(m1.v));
  rooted c(vorn_ml_condition_new(Val_unit));
  EXPECT_STREQ(Custom_ops_val(c.v)->identifier, "_condition");
  EXPECT_EQ(Custom_ops_val(c.v)->compare(c.v, c.v), 0);
}

} // namespace
