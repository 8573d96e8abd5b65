// File names for the system: the library's paths are UTF-8 strings, the system's UTF-16.
#pragma once

#include "unixsupport.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// The name as UTF-16 (from vorn_stat_alloc); a NUL in it raises Unix_error(ENOENT, cmdname,
// path).
wchar_t *vorn_unix_wpath(value path, const char *cmdname);

// Runs call(name) on the name as UTF-16 in a blocking section; a result of -1 raises
// Unix_error(errno, cmdname, path). The call touches no heap value and sets errno when it
// fails.
template <typename Call> void vorn_unix_path_call(value path, const char *cmdname, Call call) {
  VORN_PARAM1(path);
  wchar_t *p = vorn_unix_wpath(path, cmdname);
  vorn_enter_blocking_section();
  int r = call(p);
  vorn_leave_blocking_section();
  vorn_stat_free(p);
  if (r == -1) vorn_uerror(cmdname, path);
  VORN_RETURN0;
}

// The same with two names; the error names path1 when `first` is true, else path2.
template <typename Call>
void vorn_unix_path2_call(value path1, value path2, bool first, const char *cmdname, Call call) {
  VORN_PARAM2(path1, path2);
  vorn_unix_check_path(path1, cmdname);
  vorn_unix_check_path(path2, cmdname);
  wchar_t *p1 = vorn_stat_strdup_to_utf16(String_val(path1));
  wchar_t *p2 = vorn_stat_strdup_to_utf16(String_val(path2));
  vorn_enter_blocking_section();
  int r = call(p1, p2);
  vorn_leave_blocking_section();
  vorn_stat_free(p1);
  vorn_stat_free(p2);
  if (r == -1) vorn_uerror(cmdname, first ? path1 : path2);
  VORN_RETURN0;
}

// For calls that report failure through GetLastError: -1 with errno set from it.
inline int vorn_unix_win32_result(BOOL ok) {
  if (ok) return 0;
  vorn_win32_maperr(GetLastError());
  return -1;
}
