// Truncating or extending files, by path or by descriptor.
#include "unixsupport.h"
#include "vorn/host.h"
#include "vorn/ints.h"
#include "vorn/memory.h"
#include "vorn/signals.h"

// Sets the end of the file at len and closes the handle; 0, or the Windows error.
static DWORD set_end_and_close(HANDLE h, int64_t len) {
  LARGE_INTEGER pos;
  pos.QuadPart = len;
  DWORD err = 0;
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) err = GetLastError();
  CloseHandle(h);
  return err;
}

static value truncate_path(value path, int64_t len) {
  vorn_unix_check_path(path, "truncate");
  wchar_t *wpath = vorn_stat_strdup_to_utf16(String_val(path));
  vorn_enter_blocking_section();
  HANDLE h = CreateFileW(wpath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : set_end_and_close(h, len);
  vorn_leave_blocking_section();
  vorn_stat_free(wpath);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("truncate", path);
  }
  return Val_unit;
}

// Works on a non-inheritable duplicate of the handle, which shares the descriptor's position.
static value truncate_descriptor(value fd, int64_t len) {
  HANDLE self = GetCurrentProcess(), h = Handle_val(fd);
  vorn_enter_blocking_section();
  DWORD err = DuplicateHandle(self, h, self, &h, 0, FALSE, DUPLICATE_SAME_ACCESS)
                  ? set_end_and_close(h, len) : GetLastError();
  vorn_leave_blocking_section();
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("ftruncate", 0);
  }
  return Val_unit;
}

VORN_PRIM value vorn_unix_truncate(value path, value len) { return truncate_path(path, Long_val(len)); }
VORN_PRIM value vorn_unix_truncate_64(value path, value len) { return truncate_path(path, Int64_val(len)); }
VORN_PRIM value vorn_unix_ftruncate(value fd, value len) { return truncate_descriptor(fd, Long_val(len)); }
VORN_PRIM value vorn_unix_ftruncate_64(value fd, value len) {
  return truncate_descriptor(fd, Int64_val(len));
}
