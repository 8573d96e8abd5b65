// The language's Mutex and Condition values: custom blocks of one word, a pointer to a mutex or
// a condition variable in the runtime memory pool, which the block's finaliser destroys. Their
// errors become exceptions.
#include "vorn/sync.h"

#include <cerrno>

#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/signals.h"
#include "vorn/str.h"

void vorn_check_error(int retcode, const char *msg) {
  if (retcode == 0) return;
  if (retcode == ENOMEM) vorn_raise_out_of_memory();
  char buf[1024];
  vorn_raise_sys_error(vorn_alloc_sprintf("%s: %s", msg, vorn_strerror(retcode, buf, sizeof buf)));
}

int vorn_mutex_lock(pthread_mutex_t *mutex) { return pthread_mutex_lock(mutex); }
int vorn_mutex_unlock(pthread_mutex_t *mutex) { return pthread_mutex_unlock(mutex); }

// A Mutex or Condition block holds its primitive's address; blocks compare and hash by it, so
// two values are equal only when they are the same Mutex (Condition). Neither can be
// serialised. The finaliser destroys the primitive and frees its memory.
static void *primitive_of(value v) { return *(void **)Data_custom_val(v); }
static pthread_mutex_t *Mutex_val(value v) { return (pthread_mutex_t *)primitive_of(v); }
static pthread_cond_t *Condition_val(value v) { return (pthread_cond_t *)primitive_of(v); }

static void destroy_mutex(void *m) { pthread_mutex_destroy((pthread_mutex_t *)m); }
static void destroy_condition(void *c) { pthread_cond_destroy((pthread_cond_t *)c); }

template <void (*destroy)(void *)> static void finalize_primitive(value v) {
  void *p = primitive_of(v);
  destroy(p);
  vorn_stat_free(p);
}

static int compare_primitives(value v1, value v2) {
  uintptr_t p1 = (uintptr_t)primitive_of(v1), p2 = (uintptr_t)primitive_of(v2);
  return p1 == p2 ? 0 : p1 < p2 ? -1 : 1;
}

static intnat hash_primitive(value v) { return (intnat)(uintptr_t)primitive_of(v); }

template <void (*destroy)(void *)>
static constexpr custom_operations primitive_operations(const char *identifier) {
  return {identifier, finalize_primitive<destroy>, compare_primitives, hash_primitive,
          nullptr,    nullptr,                     nullptr,            nullptr};
}

static const custom_operations vorn_mutex_ops = primitive_operations<destroy_mutex>("_mutex");
static const custom_operations vorn_condition_ops =
    primitive_operations<destroy_condition>("_condition");

static value wrap(const custom_operations *ops, void *primitive) {
  value v = vorn_alloc_custom(ops, sizeof(void *), 0, 1);
  *(void **)Data_custom_val(v) = primitive;
  return v;
}

// ---- Mutex ----

// An error-checking mutex from the memory pool; an error code on failure.
static int new_mutex(pthread_mutex_t **result) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t *m = nullptr;
  if (rc == 0) {
    m = (pthread_mutex_t *)vorn_stat_alloc_noexc(sizeof *m);
    rc = m == nullptr ? ENOMEM : pthread_mutex_init(m, &attr);
  }
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) vorn_stat_free(m);
  *result = m;
  return rc;
}

VORN_PRIM value vorn_ml_mutex_new(value) {
  pthread_mutex_t *m;
  vorn_check_error(new_mutex(&m), "Mutex.create");
  return wrap(&vorn_mutex_ops, m);
}

// An uncontended mutex is taken without leaving the domain; waiting for one happens in a
// blocking section, with the block kept alive (its finaliser destroys the mutex).
VORN_PRIM value vorn_ml_mutex_lock(value mutex) {
  pthread_mutex_t *m = Mutex_val(mutex);
  if (pthread_mutex_trylock(m) == 0) return Val_unit;
  VORN_PARAM1(mutex);
  vorn_enter_blocking_section();
  int rc = pthread_mutex_lock(m);
  vorn_leave_blocking_section();
  vorn_check_error(rc, "Mutex.lock");
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_mutex_unlock(value mutex) {
  vorn_check_error(pthread_mutex_unlock(Mutex_val(mutex)), "Mutex.unlock");
  return Val_unit;
}

VORN_PRIM value vorn_ml_mutex_try_lock(value mutex) {
  int rc = pthread_mutex_trylock(Mutex_val(mutex));
  if (rc == EBUSY) return Val_false;
  vorn_check_error(rc, "Mutex.try_lock");
  return Val_true;
}

// ---- Condition ----

VORN_PRIM value vorn_ml_condition_new(value) {
  pthread_cond_t *c = (pthread_cond_t *)vorn_stat_alloc_noexc(sizeof *c);
  if (c == nullptr) vorn_raise_out_of_memory();
  int rc = pthread_cond_init(c, nullptr);
  if (rc != 0) vorn_stat_free(c);
  vorn_check_error(rc, "Condition.create");
  return wrap(&vorn_condition_ops, c);
}

VORN_PRIM value vorn_ml_condition_wait(value cond, value mutex) {
  VORN_PARAM2(cond, mutex);
  pthread_cond_t *c = Condition_val(cond);
  pthread_mutex_t *m = Mutex_val(mutex);
  vorn_ev_begin(EV_DOMAIN_CONDITION_WAIT);
  vorn_enter_blocking_section();
  int rc = pthread_cond_wait(c, m);
  vorn_leave_blocking_section();
  vorn_check_error(rc, "Condition.wait");  // an error leaves the span open
  vorn_ev_end(EV_DOMAIN_CONDITION_WAIT);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_condition_signal(value cond) {
  vorn_check_error(pthread_cond_signal(Condition_val(cond)), "Condition.signal");
  return Val_unit;
}

VORN_PRIM value vorn_ml_condition_broadcast(value cond) {
  vorn_check_error(pthread_cond_broadcast(Condition_val(cond)), "Condition.broadcast");
  return Val_unit;
}
