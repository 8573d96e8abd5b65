// The runtime's thin layer over the platform's threads: mutexes and condition variables whose
// failures are fatal.
#pragma once

#include <pthread.h>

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
void vorn_plat_unlock(vorn_plat_mutex *m);
inline void vorn_plat_assert_locked(vorn_plat_mutex *) {}
inline void vorn_plat_assert_all_locks_unlocked() {}

void vorn_plat_cond_init(vorn_plat_cond *c);
void vorn_plat_wait(vorn_plat_cond *c, vorn_plat_mutex *m);
void vorn_plat_broadcast(vorn_plat_cond *c);
void vorn_plat_signal(vorn_plat_cond *c);
void vorn_plat_cond_free(vorn_plat_cond *c);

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
