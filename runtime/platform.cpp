// Platform layer: error-checking mutexes, monotonic-clock condition variables, futex words with
// latches and barriers, address-space mapping and spin back-off.
#include "vorn/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorn/host.h"
#include "vorn/misc.h"
#include "vorn/signals.h"

// Builds the runtime's blocking primitives on pthreads and on the host layer's futex, memory and
// sleep calls. A nonzero code passed to check ends the process through vorn_plat_fatal_error, so
// callers of the lock functions get no result to test. Latches and barriers keep in one futex word
// both their state and whether a thread waits, which lets the releasing side skip a needless
// wake-up. Failed mappings and commits come back as null.
void vorn_plat_fatal_error(const char *action, int err) {
  char buf[1024];
  fprintf(stderr, "Fatal error during %s: %s\n", action, vorn_strerror(err, buf, sizeof buf));
  fflush(stderr);
  abort();
}

static void check(const char *action, int rc) {
  if (rc != 0) [[unlikely]]
    vorn_plat_fatal_error(action, rc);
}

void vorn_plat_mutex_init(vorn_plat_mutex *m) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  // With this type, relocking by the owner gives EDEADLK and unlocking by another thread gives
  // EPERM, and check makes both fatal instead of a silent hang.
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  check("mutex_init", rc);
}

void vorn_plat_mutex_reinit(vorn_plat_mutex *m) { vorn_plat_mutex_init(m); }
void vorn_plat_mutex_free(vorn_plat_mutex *m) { check("mutex_free", pthread_mutex_destroy(m)); }
void vorn_plat_lock_blocking(vorn_plat_mutex *m) { check("lock", pthread_mutex_lock(m)); }
void vorn_plat_unlock(vorn_plat_mutex *m) { check("unlock", pthread_mutex_unlock(m)); }

bool vorn_plat_try_lock(vorn_plat_mutex *m) {
  int rc = pthread_mutex_trylock(m);
  // EBUSY is also the answer when the caller itself holds m.
  if (rc == EBUSY) return false;
  check("try_lock", rc);
  return true;
}

// A lock error is checked once the blocking section is left, where a fatal error can be reported.
static void lock_non_blocking_actual(vorn_plat_mutex *m) {
  vorn_enter_blocking_section_no_pending();
  int rc = pthread_mutex_lock(m);
  vorn_leave_blocking_section();
  check("lock_non_blocking", rc);
}

// Trying first lets a free mutex be taken without entering a blocking section.
void vorn_plat_lock_non_blocking(vorn_plat_mutex *m) {
  if (!vorn_plat_try_lock(m)) lock_non_blocking_actual(m);
}

void vorn_plat_cond_init(vorn_plat_cond *c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

void vorn_plat_wait(vorn_plat_cond *c, vorn_plat_mutex *m) { check("wait", pthread_cond_wait(c, m)); }
void vorn_plat_broadcast(vorn_plat_cond *c) { check("cond_broadcast", pthread_cond_broadcast(c)); }
void vorn_plat_signal(vorn_plat_cond *c) { check("cond_signal", pthread_cond_signal(c)); }
void vorn_plat_cond_free(vorn_plat_cond *c) { check("cond_free", pthread_cond_destroy(c)); }

// Futexes, latches and barriers.

void vorn_plat_futex_init(vorn_plat_futex *f, vorn_plat_futex_word v) {
  f->value.store(v, std::memory_order_release);
}

void vorn_plat_futex_wait(vorn_plat_futex *f, vorn_plat_futex_word expected) {
  // The host wait can return with the word unchanged, for instance after a signal, so the value is
  // loaded again each time.
  while (f->value.load(std::memory_order_acquire) == expected)
    vorn_host_futex_wait(&f->value, expected);
}

void vorn_plat_futex_wake_all(vorn_plat_futex *f) { vorn_host_futex_wake_all(&f->value); }

void vorn_plat_latch_release(vorn_plat_latch *l) {
  if (l->value.exchange(Latch_released, std::memory_order_acq_rel) != Latch_unreleased)
    vorn_plat_futex_wake_all(l);
}

void vorn_plat_latch_wait(vorn_plat_latch *l) {
  vorn_plat_futex_word expected = Latch_unreleased;
  // Announces a waiter. If the latch is already released the exchange fails and the wait below
  // returns at once; if it is already contested the exchange fails too, and this thread simply
  // joins the wait.
  l->value.compare_exchange_strong(expected, Latch_contested, std::memory_order_acq_rel);
  vorn_plat_futex_wait(l, Latch_contested);
}

void vorn_plat_barrier_flip(vorn_plat_barrier *b, uintnat sense) {
  vorn_plat_futex_word new_sense = (vorn_plat_futex_word)(sense ^ VORN_BARRIER_SENSE);
  // The arrival word is reset before the futex word changes, because a released thread may enter
  // the next round immediately.
  b->arrived.store(new_sense, std::memory_order_release);
  if (b->futex.value.exchange(new_sense, std::memory_order_acq_rel) != sense)
    vorn_plat_futex_wake_all(&b->futex);
}

void vorn_plat_barrier_wait_sense(vorn_plat_barrier *b, uintnat sense) {
  vorn_plat_futex_word expected = (vorn_plat_futex_word)sense;
  // The word holds sense while nobody sleeps and sense + 1 once someone does. After a flip the
  // exchange fails and the wait ends at once.
  b->futex.value.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel);
  vorn_plat_futex_wait(&b->futex, (vorn_plat_futex_word)sense + 1);
}

// Address space, with the 0x1000 diagnostics of every mapping.

uintnat vorn_plat_pagesize = 4096;
uintnat vorn_plat_mmap_alignment = 4096;

// Works only for a power-of-two page size: with 4096, 5000 becomes 8192, while 0 stays 0.
asize_t vorn_mem_round_up_pages(asize_t size) {
  return (size + vorn_plat_pagesize - 1) & ~(asize_t)(vorn_plat_pagesize - 1);
}

void *vorn_mem_map(asize_t size, int reserve_only) {
  void *mem = vorn_host_mem_map(size, reserve_only);
  if (mem == nullptr) {
    vorn_gc_message(0x1000, "mmap %d bytes failed", (int)size);
    return nullptr;
  }
  vorn_gc_message(0x1000, "mmap %d bytes at %p for heaps\n", (int)size, mem);
  return mem;
}

void *vorn_mem_commit(void *mem, asize_t size) {
  vorn_gc_message(0x1000, "commit %d bytes at %p for heaps\n", (int)size, mem);
  return vorn_host_mem_commit(mem, size) ? mem : nullptr;
}

void vorn_mem_decommit(void *mem, asize_t size) {
  if (size == 0) return;
  vorn_gc_message(0x1000, "decommit %d bytes at %p for heaps\n", (int)size, mem);
  vorn_host_mem_decommit(mem, size);
}

void vorn_mem_unmap(void *mem, asize_t size) {
  vorn_gc_message(0x1000, "munmap %d bytes at %p for heaps\n", (int)size, mem);
  vorn_host_mem_unmap(mem, size);
}

// Spin back-off.

unsigned vorn_plat_spin_back_off(unsigned sleep_nsec, const vorn_plat_srcloc *loc) {
  const unsigned min_sleep = 10000, max_sleep = 1000000000, slow = 1000000;
  unsigned clamped = sleep_nsec < min_sleep ? min_sleep : sleep_nsec > max_sleep ? max_sleep : sleep_nsec;
  unsigned next = clamped + clamped / 4;
  // Logs only on the call that crosses one millisecond: 900000 gives 1125000 and logs, but passing
  // 1125000 back does not. Below a million the sleep is 0 ms, which the host layer turns into a
  // yield.
  if (next >= slow && sleep_nsec < slow)
    vorn_gc_log("Slow spin-wait loop in %s at %s:%d", loc->function, loc->file, loc->line);
  vorn_host_sleep_msec(clamped / 1000000);
  return next;
}
