// The runtime's thin layer over the platform's threads: mutexes and condition variables whose
// failures are fatal, futex words with the latches and sense-reversing barriers built on them,
// back-off for spin loops, and address-space mapping.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "config.h"

typedef pthread_mutex_t vorn_plat_mutex;
typedef pthread_cond_t vorn_plat_cond;

// "Fatal error during <action>: <error text>\n", then abnormal termination.
VORN_NORETURN void vorn_plat_fatal_error(const char *action, int err);

void vorn_plat_mutex_init(vorn_plat_mutex *m);
void vorn_plat_mutex_reinit(vorn_plat_mutex *m);
void vorn_plat_mutex_free(vorn_plat_mutex *m);
void vorn_plat_lock_blocking(vorn_plat_mutex *m);
bool vorn_plat_try_lock(vorn_plat_mutex *m);
// For a domain's thread: try-lock first; when the mutex is busy, wait for it in a blocking
// section that runs no pending actions, so that other domains can stop the world meanwhile.
void vorn_plat_lock_non_blocking(vorn_plat_mutex *m);
void vorn_plat_unlock(vorn_plat_mutex *m);
inline void vorn_plat_assert_locked(vorn_plat_mutex *) {}
inline void vorn_plat_assert_all_locks_unlocked() {}

void vorn_plat_cond_init(vorn_plat_cond *c);
void vorn_plat_wait(vorn_plat_cond *c, vorn_plat_mutex *m);
void vorn_plat_broadcast(vorn_plat_cond *c);
void vorn_plat_signal(vorn_plat_cond *c);
void vorn_plat_cond_free(vorn_plat_cond *c);

// Futex words: one 32-bit word that threads wait on by address. Only atomic operations touch
// it; wake-ups are broadcast.
typedef uint32_t vorn_plat_futex_word;
struct vorn_plat_futex {
  std::atomic<vorn_plat_futex_word> value;
};
void vorn_plat_futex_init(vorn_plat_futex *f, vorn_plat_futex_word v);
// Returns once the word no longer holds `expected`.
void vorn_plat_futex_wait(vorn_plat_futex *f, vorn_plat_futex_word expected);
void vorn_plat_futex_wake_all(vorn_plat_futex *f);
inline void vorn_plat_futex_free(vorn_plat_futex *) {}

// The host's wait on the word's address while it holds `expected` (it may return early) and
// its wake of every waiter.
void vorn_host_futex_wait(std::atomic<vorn_plat_futex_word> *word, vorn_plat_futex_word expected);
void vorn_host_futex_wake_all(std::atomic<vorn_plat_futex_word> *word);

// Latches: a futex word that is 0 when released (open), 1 when set with no waiter and 2 when
// set with a waiter, so that a release nobody waits for costs one exchange.
typedef vorn_plat_futex vorn_plat_latch;
enum : vorn_plat_futex_word { Latch_released = 0, Latch_unreleased = 1, Latch_contested = 2 };
inline void vorn_plat_latch_set(vorn_plat_latch *l) { vorn_plat_futex_init(l, Latch_unreleased); }
inline bool vorn_plat_latch_is_released(vorn_plat_latch *l) {
  return l->value.load(std::memory_order_acquire) == Latch_released;
}
void vorn_plat_latch_release(vorn_plat_latch *l);
void vorn_plat_latch_wait(vorn_plat_latch *l);

// Sense-reversing barriers. `arrived` counts arrivals in its low bits and carries the current
// sense in bit 20; the futex holds the released sense, plus 1 while somebody waits. The
// participants arrive, the last one (whose count equals their number) flips the barrier, and
// the others wait until the futex's sense differs from the one they arrived with.
constexpr uintnat VORN_BARRIER_SENSE = 0x100000;
struct vorn_plat_barrier {
  vorn_plat_futex futex;
  std::atomic<uintnat> arrived;
};
typedef uintnat barrier_status;
inline void vorn_plat_barrier_init(vorn_plat_barrier *b) {
  vorn_plat_futex_init(&b->futex, 0);
  b->arrived.store(0, std::memory_order_release);
}
// The arrival word of the caller: its count and the sense it arrived with.
inline barrier_status vorn_plat_barrier_arrive(vorn_plat_barrier *b) {
  return b->arrived.fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline uintnat vorn_plat_barrier_count(barrier_status s) { return s & ~VORN_BARRIER_SENSE; }
inline uintnat vorn_plat_barrier_sense(barrier_status s) { return s & VORN_BARRIER_SENSE; }
inline bool vorn_plat_barrier_sense_has_flipped(vorn_plat_barrier *b, uintnat sense) {
  return (b->futex.value.load(std::memory_order_acquire) & VORN_BARRIER_SENSE) != sense;
}
// Releases the waiters of `sense`: count 0 with the new sense, woken only if one announced
// itself.
void vorn_plat_barrier_flip(vorn_plat_barrier *b, uintnat sense);
void vorn_plat_barrier_wait_sense(vorn_plat_barrier *b, uintnat sense);

// Address space. The page size and the allocation granularity are the system's; the host
// layer sets them at startup (vorn_init_os_params) and they start at 4 KiB.
extern uintnat vorn_plat_pagesize;
extern uintnat vorn_plat_mmap_alignment;

asize_t vorn_mem_round_up_pages(asize_t size);
// Reserves (and, unless reserve_only, commits) size bytes; null on failure.
void *vorn_mem_map(asize_t size, int reserve_only);
// Commits pages of a reservation; null on failure.
void *vorn_mem_commit(void *mem, asize_t size);
void vorn_mem_decommit(void *mem, asize_t size);
void vorn_mem_unmap(void *mem, asize_t size);

// The system calls behind the four functions above, in the host layer.
void *vorn_host_mem_map(asize_t size, int reserve_only);
bool vorn_host_mem_commit(void *mem, asize_t size);
void vorn_host_mem_decommit(void *mem, asize_t size);
void vorn_host_mem_unmap(void *mem, asize_t size);

// Spin loops: pause 1000 times, then back off with growing sleeps.
struct vorn_plat_srcloc {
  const char *file;
  int line;
  const char *function;
};
// Sleeps for the clamped delay (10 us .. 1 s) and returns the next one; logs the loop's
// position the first time it becomes slow.
unsigned vorn_plat_spin_back_off(unsigned sleep_nsec, const vorn_plat_srcloc *loc);
// The host's sleep in whole milliseconds; 0 yields the processor.
void vorn_host_sleep_msec(unsigned msec);
// The number of processors the system reports.
int vorn_host_processor_count();
inline void vorn_plat_cpu_relax() { __builtin_ia32_pause(); }

#define Vorn_spin_wait_while(cond)                                                                 \
  do {                                                                                             \
    static const vorn_plat_srcloc vorn__loc = {__FILE__, __LINE__, __func__};                      \
    unsigned vorn__spins = 0, vorn__sleep = 0;                                                     \
    while (cond) {                                                                                 \
      if (vorn__spins < 1000) {                                                                    \
        vorn__spins++;                                                                             \
        vorn_plat_cpu_relax();                                                                     \
      } else {                                                                                     \
        vorn__sleep = vorn_plat_spin_back_off(vorn__sleep, &vorn__loc);                            \
      }                                                                                            \
    }                                                                                              \
  } while (0)
