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
