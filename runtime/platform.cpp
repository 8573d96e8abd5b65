// Platform layer: error-checking mutexes and monotonic-clock condition variables.
#include "vorn/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorn/host.h"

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
  if (rc == EBUSY) return false;
  check("try_lock", rc);
  return true;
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
