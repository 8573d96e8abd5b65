// The library's start and end, and the process identifier (a process handle, as everywhere in
// this library).
#include "unixsupport.h"
#include "winworker.h"

static HANDLE process_handle;

VORN_PRIM value vorn_unix_startup(value) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 0), &data);
  HANDLE self = GetCurrentProcess();
  DuplicateHandle(self, self, self, &process_handle, 0, TRUE, DUPLICATE_SAME_ACCESS);
  vorn_win32_worker_init();
  return Val_unit;
}

VORN_PRIM value vorn_unix_cleanup(value) {
  vorn_win32_worker_cleanup();
  WSACleanup();
  return Val_unit;
}

VORN_PRIM value vorn_unix_getpid(value) { return Val_long((intnat)(uintptr_t)process_handle); }
