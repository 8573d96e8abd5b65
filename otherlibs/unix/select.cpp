// select over any mix of sockets, pipes, consoles and disk files.
//
// When every descriptor is a socket (at most FD_SETSIZE per list) the system's select does the
// work. Otherwise each descriptor becomes a query in a job of its kind: disk files, writable
// pipes and consoles, and unbound sockets are ready at once (static jobs, whose results are
// known when they are made); readable pipes, consoles and the other sockets are watched by
// polling functions on worker threads. The calling thread waits until one worker job reports,
// the timeout expires, or (with a static job) not at all; then it stops every worker job and
// collects the results.
//
// Jobs hold no heap value: a result is the mode found ready and the descriptor's position in
// its argument list, turned back into the descriptor once every worker has finished.
#include <cstring>

#include "milliseconds.h"
#include "unixsupport.h"
#include "winlist.h"
#include "winworker.h"
#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

enum SELECTMODE : int {
  SELECT_MODE_NONE = 0,
  SELECT_MODE_READ = 1,
  SELECT_MODE_WRITE = 2,
  SELECT_MODE_EXCEPT = 4,
};

enum SELECTSTATE : int {
  SELECT_STATE_NONE = 0,
  SELECT_STATE_INITFAILED = 1,
  SELECT_STATE_ERROR = 2,
  SELECT_STATE_SIGNALED = 3,
};

enum SELECTTYPE : int {
  SELECT_TYPE_NONE = 0,
  SELECT_TYPE_STATIC = 1,
  SELECT_TYPE_CONSOLE_READ = 2,
  SELECT_TYPE_PIPE_READ = 3,
  SELECT_TYPE_SOCKET = 4,
};

// A job's queries, and its results (up to three per query; further ones are dropped). With its
// stop event, a socket job waits on at most MAXIMUM_WAIT_OBJECTS handles.
constexpr DWORD max_queries = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD max_results = 3 * max_queries;

struct SELECTRESULT {
  LIST lst;
  SELECTMODE EMode;
  int lpOrigIdx;
};

struct SELECTQUERY {
  LIST lst;
  SELECTMODE EMode;
  HANDLE hFileDescr;
  int lpOrigIdx;
  unsigned uFlagsFd;
};

struct SELECTDATA {
  LIST lst;  // the next job
  SELECTTYPE EType;
  SELECTRESULT aResults[max_results];
  DWORD nResultsCount;
  WORKERFUNC funcWorker;
  SELECTQUERY aQueries[max_queries];
  DWORD nQueriesCount;
  SELECTSTATE EState;
  DWORD nError;
  WORKER *lpWorker;
};
static_assert(offsetof(SELECTDATA, lst) == 0, "a job is its own list link");

static SELECTDATA *next_job(SELECTDATA *job) {
  return (SELECTDATA *)vorn_win32_list_next(&job->lst);
}

// ---- Jobs ----

// A new job at the front of the list.
static SELECTDATA *select_data_new(SELECTDATA **jobs, SELECTTYPE type, WORKERFUNC worker) {
  SELECTDATA *job = (SELECTDATA *)vorn_stat_alloc(sizeof(SELECTDATA));
  vorn_win32_list_init(&job->lst);
  vorn_win32_list_next_set(&job->lst, (LIST *)*jobs);
  job->EType = type;
  job->nResultsCount = 0;
  job->funcWorker = worker;
  job->nQueriesCount = 0;
  job->EState = SELECT_STATE_NONE;
  job->nError = 0;
  job->lpWorker = nullptr;
  *jobs = job;
  return job;
}

static void select_data_free(SELECTDATA *job) { vorn_stat_free(job); }

// Records the first error of a job only.
static void select_data_set_error(SELECTDATA *job, DWORD err) {
  if (job->nError != 0) return;
  job->EState = SELECT_STATE_ERROR;
  job->nError = err;
}

static void select_data_result_add(SELECTDATA *job, SELECTMODE mode, int idx) {
  if (job->nResultsCount >= max_results) return;
  SELECTRESULT *r = &job->aResults[job->nResultsCount++];
  vorn_win32_list_init(&r->lst);
  r->EMode = mode;
  r->lpOrigIdx = idx;
}

static void select_data_query_add(SELECTDATA *job, SELECTMODE mode, HANDLE h, int idx,
                                  unsigned flags) {
  SELECTQUERY *q = &job->aQueries[job->nQueriesCount++];
  vorn_win32_list_init(&q->lst);
  q->EMode = mode;
  q->hFileDescr = h;
  q->lpOrigIdx = idx;
  q->uFlagsFd = flags;
}

// The first job of the type with room for a query, or a new one.
static SELECTDATA *job_with_room(SELECTDATA **jobs, SELECTTYPE type, WORKERFUNC worker) {
  for (SELECTDATA *job = *jobs; job != nullptr; job = next_job(job))
    if (job->EType == type && job->nQueriesCount < max_queries) return job;
  return select_data_new(jobs, type, worker);
}

// ---- Polling functions, on worker threads ----

// Polls every pipe with a growing pause between rounds, until one can be read or the job is
// stopped.
static void read_pipe_poll(HANDLE stop, void *data) {
  SELECTDATA *job = (SELECTDATA *)data;
  constexpr DWORD max_interval = 10;
  DWORD interval = 1;
  while (job->EState == SELECT_STATE_NONE) {
    for (DWORD i = 0; i < job->nQueriesCount; i++) {
      SELECTQUERY *q = &job->aQueries[i];
      DWORD avail = 0;
      BOOL peeked = PeekNamedPipe(q->hFileDescr, nullptr, 0, nullptr, &avail, nullptr);
      DWORD err = peeked ? ERROR_SUCCESS : GetLastError();
      // Data, or a writer that has gone: a read would not block.
      if ((peeked && avail > 0) || err == ERROR_BROKEN_PIPE) {
        select_data_result_add(job, q->EMode, q->lpOrigIdx);
        job->EState = SELECT_STATE_SIGNALED;
      } else if (!peeked) {
        select_data_set_error(job, err);
        break;
      }
    }
    if (job->EState != SELECT_STATE_NONE) return;
    DWORD r = WaitForSingleObject(stop, interval);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_FAILED) {
      select_data_set_error(job, GetLastError());
      return;
    }
    interval = interval * 2 < max_interval ? interval * 2 : max_interval;
  }
}

// Waits for a console input record that carries a character, discarding the others.
static void read_console_poll(HANDLE stop, void *data) {
  SELECTDATA *job = (SELECTDATA *)data;
  SELECTQUERY *q = &job->aQueries[0];
  while (job->EState == SELECT_STATE_NONE) {
    HANDLE events[2] = {stop, q->hFileDescr};
    DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_FAILED) {
      select_data_set_error(job, GetLastError());
      return;
    }
    INPUT_RECORD record;
    DWORD n = 0;
    if (!PeekConsoleInputW(q->hFileDescr, &record, 1, &n)) {
      select_data_set_error(job, GetLastError());
      return;
    }
    if (n == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.uChar.UnicodeChar != 0) {
      select_data_result_add(job, q->EMode, q->lpOrigIdx);
      job->EState = SELECT_STATE_SIGNALED;
      return;
    }
    if (n == 1 && !ReadConsoleInputW(q->hFileDescr, &record, 1, &n)) {
      select_data_set_error(job, GetLastError());
      return;
    }
  }
}

// Network events that make each mode ready.
constexpr long read_events = FD_READ | FD_ACCEPT | FD_CLOSE;
constexpr long write_events = FD_WRITE | FD_CONNECT | FD_CLOSE;
constexpr long except_events = FD_OOB;

static long network_events(SELECTMODE modes) {
  return (modes & SELECT_MODE_READ ? read_events : 0) |
         (modes & SELECT_MODE_WRITE ? write_events : 0) |
         (modes & SELECT_MODE_EXCEPT ? except_events : 0);
}

// Attaches an event to each socket, waits for any of them (or the stop event), and records
// which modes became ready. Attaching events makes a socket non-blocking: blocking sockets are
// made blocking again afterwards.
static void socket_poll(HANDLE stop, void *data) {
  SELECTDATA *job = (SELECTDATA *)data;
  HANDLE events[MAXIMUM_WAIT_OBJECTS];
  DWORD n = job->nQueriesCount;
  for (DWORD i = 0; i < n; i++) {
    SELECTQUERY *q = &job->aQueries[i];
    events[i] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (events[i] == nullptr)
      select_data_set_error(job, GetLastError());
    else if (WSAEventSelect((SOCKET)q->hFileDescr, events[i], network_events(q->EMode)) ==
             SOCKET_ERROR)
      select_data_set_error(job, WSAGetLastError());
  }
  events[n] = stop;
  if (job->nError == 0 && WaitForMultipleObjects(n + 1, events, FALSE, INFINITE) == WAIT_FAILED)
    select_data_set_error(job, GetLastError());
  for (DWORD i = 0; i < n && job->nError == 0; i++) {
    SELECTQUERY *q = &job->aQueries[i];
    if (WaitForSingleObject(events[i], 0) != WAIT_OBJECT_0) continue;
    WSANETWORKEVENTS found;
    if (WSAEnumNetworkEvents((SOCKET)q->hFileDescr, events[i], &found) == SOCKET_ERROR) {
      select_data_set_error(job, WSAGetLastError());
      break;
    }
    const SELECTMODE modes[] = {SELECT_MODE_READ, SELECT_MODE_WRITE, SELECT_MODE_EXCEPT};
    for (SELECTMODE m : modes)
      if ((q->EMode & m) && (found.lNetworkEvents & network_events(m)))
        select_data_result_add(job, m, q->lpOrigIdx);
  }
  for (DWORD i = 0; i < n; i++) {
    SELECTQUERY *q = &job->aQueries[i];
    WSAEventSelect((SOCKET)q->hFileDescr, nullptr, 0);
    if (q->uFlagsFd & FLAGS_FD_IS_BLOCKING) {
      u_long blocking = 0;
      ioctlsocket((SOCKET)q->hFileDescr, FIONBIO, &blocking);
    }
    if (events[i] != nullptr) CloseHandle(events[i]);
  }
}

// ---- Dispatching descriptors to jobs ----

// A query whose result is known now.
static void static_poll_add(SELECTDATA **jobs, SELECTMODE mode, HANDLE h, int idx) {
  SELECTDATA *job = job_with_room(jobs, SELECT_TYPE_STATIC, nullptr);
  select_data_query_add(job, mode, h, idx, 0);
  select_data_result_add(job, mode, idx);
}

static void socket_poll_add(SELECTDATA **jobs, SELECTMODE mode, value fd, int idx) {
  HANDLE h = Handle_val(fd);
  for (SELECTDATA *job = *jobs; job != nullptr; job = next_job(job)) {
    if (job->EType != SELECT_TYPE_SOCKET) continue;
    for (DWORD i = 0; i < job->nQueriesCount; i++)
      if (job->aQueries[i].hFileDescr == h) {
        job->aQueries[i].EMode = (SELECTMODE)(job->aQueries[i].EMode | mode);
        return;
      }
  }
  SELECTDATA *job = job_with_room(jobs, SELECT_TYPE_SOCKET, socket_poll);
  select_data_query_add(job, mode, h, idx, (unsigned)Filedescr_val(fd)->flags_fd);
}

// Adds the descriptor at position idx of the list of that mode to the jobs: 0, or the
// Windows error that refuses it.
static DWORD select_data_dispatch(SELECTDATA **jobs, SELECTMODE mode, value fd, int idx) {
  HANDLE h = Handle_val(fd);
  if (Descr_kind_val(fd) == KIND_SOCKET) {
    sockaddr_storage name;
    int len = sizeof name;
    // An unbound socket is ready at once.
    if (getsockname((SOCKET)h, (sockaddr *)&name, &len) == SOCKET_ERROR &&
        WSAGetLastError() == WSAEINVAL && (mode == SELECT_MODE_READ || mode == SELECT_MODE_WRITE))
      static_poll_add(jobs, mode, h, idx);
    else
      socket_poll_add(jobs, mode, fd, idx);
    return 0;
  }
  switch (GetFileType(h)) {
  case FILE_TYPE_CHAR: {
    DWORD console_mode;
    if (!GetConsoleMode(h, &console_mode)) return ERROR_INVALID_HANDLE;
    if (mode == SELECT_MODE_READ) {
      SELECTDATA *job = select_data_new(jobs, SELECT_TYPE_CONSOLE_READ, read_console_poll);
      select_data_query_add(job, mode, h, idx, 0);
    } else if (mode == SELECT_MODE_WRITE) {
      static_poll_add(jobs, mode, h, idx);  // a console can always be written
    }
    return 0;
  }
  case FILE_TYPE_PIPE:
    if (mode == SELECT_MODE_READ)
      select_data_query_add(job_with_room(jobs, SELECT_TYPE_PIPE_READ, read_pipe_poll), mode, h,
                            idx, 0);
    else if (mode == SELECT_MODE_WRITE)
      static_poll_add(jobs, mode, h, idx);
    return 0;
  case FILE_TYPE_DISK:
    if (mode != SELECT_MODE_EXCEPT) static_poll_add(jobs, mode, h, idx);
    return 0;
  default:
    return ERROR_INVALID_HANDLE;
  }
}

// Dispatches every element of the list but repeats of a handle already seen in it (seen has
// room for the list).
static DWORD dispatch_list(SELECTDATA **jobs, SELECTMODE mode, value list, HANDLE *seen) {
  int idx = 0;
  for (value l = list; l != Val_emptylist; l = Field(l, 1), idx++) {
    HANDLE h = Handle_val(Field(l, 0));
    bool repeated = false;
    for (int i = 0; i < idx && !repeated; i++) repeated = seen[i] == h;
    seen[idx] = repeated ? INVALID_HANDLE_VALUE : h;
    if (repeated) continue;
    DWORD err = select_data_dispatch(jobs, mode, Field(l, 0), idx);
    if (err != 0) return err;
  }
  return 0;
}

static int list_length(value l) {
  int n = 0;
  for (; l != Val_emptylist; l = Field(l, 1)) n++;
  return n;
}

// ---- Running the jobs ----

// Submits every worker job, waits as the jobs and the timeout say, then stops every worker
// job and waits for all of them: 0, or the first Windows error. Touches no heap value.
static DWORD run_jobs(SELECTDATA *jobs, DWORD timeout_ms) {
  int njobs = vorn_win32_list_length((LIST *)jobs);
  HANDLE *done = (HANDLE *)vorn_stat_alloc((njobs + 1) * sizeof(HANDLE));
  DWORD nworkers = 0, err = 0;
  bool has_static = false;
  for (SELECTDATA *job = jobs; job != nullptr && err == 0; job = next_job(job)) {
    if (job->funcWorker == nullptr) {
      has_static = true;
      continue;
    }
    job->lpWorker = vorn_win32_worker_job_submit(job->funcWorker, job);
    if (job->lpWorker == nullptr) err = GetLastError();
    else done[nworkers++] = vorn_win32_worker_job_event_done(job->lpWorker);
  }
  vorn_enter_blocking_section_no_pending();  // a raise would leave the workers running
  if (nworkers > 0) {
    // With a static job the results are known already: nothing to wait for.
    if (!has_static && err == 0 &&
        WaitForMultipleObjects(nworkers, done, FALSE, timeout_ms) == WAIT_FAILED)
      err = GetLastError();
    for (SELECTDATA *job = jobs; job != nullptr; job = next_job(job))
      if (job->lpWorker != nullptr) vorn_win32_worker_job_stop(job->lpWorker);
    if (WaitForMultipleObjects(nworkers, done, TRUE, INFINITE) == WAIT_FAILED && err == 0)
      err = GetLastError();
  } else if (!has_static && err == 0) {
    Sleep(timeout_ms);  // every descriptor was ignored
  }
  vorn_leave_blocking_section();
  vorn_stat_free(done);
  return err;
}

// The element at position idx of the list, or 0 when the list is shorter.
static value list_nth(value l, int idx) {
  for (; l != Val_emptylist; l = Field(l, 1), idx--)
    if (idx == 0) return Field(l, 0);
  return 0;
}

// Adds every job's results to the result lists (ready[0..2]: read, write, except) and returns
// the first job error; *lost is set when a result names no descriptor of its list.
static DWORD collect_results(SELECTDATA *jobs, const value *args, value *ready, bool *lost) {
  DWORD err = 0;
  for (SELECTDATA *job = jobs; job != nullptr; job = next_job(job)) {
    for (DWORD i = 0; i < job->nResultsCount; i++) {
      SELECTRESULT *r = &job->aResults[i];
      int list = r->EMode == SELECT_MODE_READ ? 0 : r->EMode == SELECT_MODE_WRITE ? 1
                 : r->EMode == SELECT_MODE_EXCEPT ? 2 : -1;
      value fd = list < 0 ? 0 : list_nth(args[list], r->lpOrigIdx);
      if (fd == 0) {
        *lost = true;
        return err;
      }
      ready[list] = vorn_alloc_2(0, fd, ready[list]);
    }
    if (job->EState == SELECT_STATE_ERROR && err == 0) err = job->nError;
  }
  return err;
}

// Gives back every worker and frees every job.
static void release_jobs(SELECTDATA *jobs) {
  while (jobs != nullptr) {
    SELECTDATA *next = next_job(jobs);
    if (jobs->lpWorker != nullptr) vorn_win32_worker_job_finish(jobs->lpWorker);
    select_data_free(jobs);
    jobs = next;
  }
}

static value select_emulation(value readfds, value writefds, value exceptfds, double tm) {
  value args[3] = {readfds, writefds, exceptfds};
  value ready[3] = {Val_emptylist, Val_emptylist, Val_emptylist};
  VORN_PARAM0;
  VORN_LOCAL_ARRAY(args, 3);
  VORN_LOCAL_ARRAY(ready, 3);
  const SELECTMODE modes[3] = {SELECT_MODE_READ, SELECT_MODE_WRITE, SELECT_MODE_EXCEPT};
  int longest = 0;
  for (value l : args) longest = list_length(l) > longest ? list_length(l) : longest;
  HANDLE *seen = (HANDLE *)vorn_stat_alloc(longest * sizeof(HANDLE));
  SELECTDATA *jobs = nullptr;
  DWORD err = 0;
  for (int m = 0; m < 3 && err == 0; m++) err = dispatch_list(&jobs, modes[m], args[m], seen);
  vorn_stat_free(seen);
  if (err == 0) err = run_jobs(jobs, vorn_unix_milliseconds(tm, INFINITE));
  bool lost = false;
  if (err == 0) err = collect_results(jobs, args, ready, &lost);
  release_jobs(jobs);
  if (lost) vorn_failwith("select: original file handle not found");
  if (err != 0) vorn_unix_win32_error(err, "select", 0);
  VORN_RETURN(vorn_alloc_3(0, ready[0], ready[1], ready[2]));
}

// ---- Sockets only ----

// The list's sockets as a set; false when it holds something else or more than FD_SETSIZE.
static bool fdlist_to_fdset(value list, fd_set *set) {
  FD_ZERO(set);
  if (list_length(list) > FD_SETSIZE) return false;
  for (value l = list; l != Val_emptylist; l = Field(l, 1)) {
    value fd = Field(l, 0);
    if (Descr_kind_val(fd) != KIND_SOCKET) return false;
    FD_SET(Socket_val(fd), set);  // once per socket
  }
  return true;
}

// The descriptors of the list whose sockets are in the set, in reverse order of the list.
static value fdset_to_fdlist(value list, const fd_set *set) {
  VORN_PARAM1(list);
  VORN_LOCAL1(res);
  for (; list != Val_emptylist; list = Field(list, 1))
    if (FD_ISSET(Socket_val(Field(list, 0)), set)) res = vorn_alloc_2(0, Field(list, 0), res);
  VORN_RETURN(res);
}

static value socket_select(value readfds, value writefds, value exceptfds, double tm,
                           fd_set *sets) {
  VORN_PARAM3(readfds, writefds, exceptfds);
  VORN_LOCAL3(r, w, e);
  timeval tv, *tvp = nullptr;
  if (tm >= 0) {
    tv.tv_sec = (long)tm;
    tv.tv_usec = (long)(1e6 * (tm - tv.tv_sec));
    tvp = &tv;
  }
  DWORD err = 0;
  vorn_enter_blocking_section();
  if (select(FD_SETSIZE, &sets[0], &sets[1], &sets[2], tvp) == SOCKET_ERROR)
    err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (err != 0) vorn_unix_win32_error(err, "select", 0);
  r = fdset_to_fdlist(readfds, &sets[0]);
  w = fdset_to_fdlist(writefds, &sets[1]);
  e = fdset_to_fdlist(exceptfds, &sets[2]);
  VORN_RETURN(vorn_alloc_3(0, r, w, e));
}

VORN_PRIM value vorn_unix_select(value readfds, value writefds, value exceptfds, value timeout) {
  double tm = Double_val(timeout);
  if (readfds == Val_emptylist && writefds == Val_emptylist && exceptfds == Val_emptylist) {
    if (tm > 0) {
      DWORD ms = vorn_unix_milliseconds(tm, 0);
      vorn_enter_blocking_section();
      Sleep(ms);
      vorn_leave_blocking_section();
    }
    return vorn_alloc_3(0, Val_emptylist, Val_emptylist, Val_emptylist);
  }
  fd_set sets[3];
  if (fdlist_to_fdset(readfds, &sets[0]) && fdlist_to_fdset(writefds, &sets[1]) &&
      fdlist_to_fdset(exceptfds, &sets[2]))
    return socket_select(readfds, writefds, exceptfds, tm, sets);
  return select_emulation(readfds, writefds, exceptfds, tm);
}
