// The language's Mutex and Condition values, and the error check their primitives share.
#pragma once

#include <pthread.h>

#include "value.h"

// 0: nothing; ENOMEM: Out_of_memory; otherwise Sys_error "<msg>: <error text>".
void vorn_check_error(int retcode, const char *msg);

// Raw lock and unlock of a mutex, the error code returned unchecked.
int vorn_mutex_lock(pthread_mutex_t *mutex);
int vorn_mutex_unlock(pthread_mutex_t *mutex);

// A Mutex is error-checking: locking it again from the thread that holds it raises Sys_error
// "Mutex.lock: ..." instead of deadlocking, and unlocking it without holding it raises
// "Mutex.unlock: ...". Waiting for a Mutex or a Condition releases the domain.
VORN_PRIM value vorn_ml_mutex_new(value unit);
VORN_PRIM value vorn_ml_mutex_lock(value mutex);
VORN_PRIM value vorn_ml_mutex_unlock(value mutex);
VORN_PRIM value vorn_ml_mutex_try_lock(value mutex);
VORN_PRIM value vorn_ml_condition_new(value unit);
VORN_PRIM value vorn_ml_condition_wait(value cond, value mutex);
VORN_PRIM value vorn_ml_condition_signal(value cond);
VORN_PRIM value vorn_ml_condition_broadcast(value cond);
