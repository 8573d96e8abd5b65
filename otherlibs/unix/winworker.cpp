// The worker pool: threads that wait for a command, run one job, announce its end, and wait
// again. Idle workers are kept (at most max_idle_workers) between calls.
//
// Protocol of one worker: the thread signals hWorkerReady and waits for hCommandReady (both
// auto-reset). A submitter takes the ready signal, stores the command, the function and the
// data, and signals hCommandReady. For a job the thread sets hJobStarted, runs the function
// with hJobStop, then sets hJobDone (the three job events are manual-reset, reset by
// vorn_win32_worker_pop).
//
// The submitting thread waits in blocking sections that run no pending action: a raise there
// would leave a job running on its own.
#include <cstddef>

#include "winlist.h"
#include "winworker.h"
#include "vorn/memory.h"
#include "vorn/signals.h"

enum WORKERCMD : int { WORKER_CMD_NONE = 0, WORKER_CMD_EXEC = 1, WORKER_CMD_STOP = 2 };

struct WORKER {
  LIST lst;  // link in the idle pool
  HANDLE hJobStarted, hJobStop, hJobDone;
  void *lpJobUserData;
  WORKERFUNC hJobFunc;
  HANDLE hWorkerReady, hCommandReady;
  WORKERCMD ECommand;
  HANDLE hThread;
};

static_assert(offsetof(WORKER, lst) == 0, "a worker is its own list link");

constexpr int max_idle_workers = 16;
constexpr SIZE_T worker_stack_size = 4000;

// The pool: idle workers, the number handed out and the highest that number has been.
static HANDLE hWorkersMutex = INVALID_HANDLE_VALUE;
static WORKER *lpWorkers = nullptr;
static DWORD nWorkersCurrent = 0;
static DWORD nWorkersMax = 0;

static void lock_pool() { WaitForSingleObject(hWorkersMutex, INFINITE); }
static void unlock_pool() { ReleaseMutex(hWorkersMutex); }

static DWORD WINAPI vorn_win32_worker_wait(LPVOID param) {
  WORKER *w = (WORKER *)param;
  while (SignalObjectAndWait(w->hWorkerReady, w->hCommandReady, INFINITE, TRUE) ==
         WAIT_OBJECT_0) {
    if (w->ECommand == WORKER_CMD_STOP) break;
    if (w->ECommand == WORKER_CMD_EXEC && w->hJobFunc != nullptr) {
      SetEvent(w->hJobStarted);
      w->hJobFunc(w->hJobStop, w->lpJobUserData);
      SetEvent(w->hJobDone);
    }
  }
  return 0;
}

static void close_handles(WORKER *w) {
  HANDLE handles[] = {w->hJobStarted, w->hJobStop, w->hJobDone, w->hWorkerReady,
                      w->hCommandReady, w->hThread};
  for (HANDLE h : handles)
    if (h != nullptr) CloseHandle(h);
}

// A new worker, or null with the system's error when its events or thread cannot be made.
static WORKER *vorn_win32_worker_new() {
  WORKER *w = (WORKER *)vorn_stat_alloc(sizeof(WORKER));
  vorn_win32_list_init(&w->lst);
  w->hJobStarted = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  w->hJobStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  w->hJobDone = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  w->lpJobUserData = nullptr;
  w->hJobFunc = nullptr;
  w->hWorkerReady = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  w->hCommandReady = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  w->ECommand = WORKER_CMD_NONE;
  w->hThread = nullptr;
  if (w->hJobStarted && w->hJobStop && w->hJobDone && w->hWorkerReady && w->hCommandReady)
    w->hThread = CreateThread(nullptr, worker_stack_size, vorn_win32_worker_wait, w, 0, nullptr);
  if (w->hThread == nullptr) {
    DWORD err = GetLastError();
    close_handles(w);
    vorn_stat_free(w);
    SetLastError(err);
    return nullptr;
  }
  return w;
}

static void vorn_win32_worker_free(WORKER *w) {
  WaitForSingleObject(w->hWorkerReady, INFINITE);
  w->ECommand = WORKER_CMD_STOP;
  SetEvent(w->hCommandReady);
  WaitForSingleObject(w->hThread, INFINITE);
  close_handles(w);
  vorn_stat_free(w);
}

static WORKER *vorn_win32_worker_pop() {
  lock_pool();
  WORKER *w = lpWorkers;
  if (w != nullptr) lpWorkers = (WORKER *)vorn_win32_list_next(&w->lst);
  unlock_pool();
  if (w == nullptr) w = vorn_win32_worker_new();
  if (w == nullptr) return nullptr;
  lock_pool();
  nWorkersCurrent++;
  if (nWorkersCurrent > nWorkersMax) nWorkersMax = nWorkersCurrent;
  unlock_pool();
  vorn_win32_list_cleanup(&w->lst);
  w->lpJobUserData = nullptr;
  ResetEvent(w->hJobStarted);
  ResetEvent(w->hJobStop);
  ResetEvent(w->hJobDone);
  return w;
}

static void vorn_win32_worker_push(WORKER *w) {
  lock_pool();
  nWorkersCurrent--;
  bool keep = vorn_win32_list_length((LIST *)lpWorkers) < max_idle_workers;
  if (keep) {
    vorn_win32_list_next_set(&w->lst, (LIST *)lpWorkers);
    lpWorkers = w;
  }
  unlock_pool();
  if (!keep) vorn_win32_worker_free(w);
}

void vorn_win32_worker_init() {
  if (hWorkersMutex == INVALID_HANDLE_VALUE) hWorkersMutex = CreateMutex(nullptr, FALSE, nullptr);
}

void vorn_win32_worker_cleanup() {
  if (hWorkersMutex == INVALID_HANDLE_VALUE) return;
  lock_pool();
  WORKER *idle = lpWorkers;
  lpWorkers = nullptr;
  unlock_pool();
  while (idle != nullptr) {
    WORKER *next = (WORKER *)vorn_win32_list_next(&idle->lst);
    vorn_win32_worker_free(idle);
    idle = next;
  }
  CloseHandle(hWorkersMutex);
  hWorkersMutex = INVALID_HANDLE_VALUE;
}

WORKER *vorn_win32_worker_job_submit(WORKERFUNC f, void *data) {
  WORKER *w = vorn_win32_worker_pop();
  if (w == nullptr) return nullptr;
  vorn_enter_blocking_section_no_pending();
  WaitForSingleObject(w->hWorkerReady, INFINITE);
  ResetEvent(w->hWorkerReady);
  vorn_leave_blocking_section();
  w->ECommand = WORKER_CMD_EXEC;
  w->hJobFunc = f;
  w->lpJobUserData = data;
  SetEvent(w->hCommandReady);
  return w;
}

HANDLE vorn_win32_worker_job_event_done(WORKER *w) { return w->hJobDone; }

void vorn_win32_worker_job_stop(WORKER *w) { SetEvent(w->hJobStop); }

void vorn_win32_worker_job_finish(WORKER *w) {
  vorn_enter_blocking_section_no_pending();
  WaitForSingleObject(w->hJobDone, INFINITE);
  vorn_leave_blocking_section();
  vorn_win32_worker_push(w);
}
