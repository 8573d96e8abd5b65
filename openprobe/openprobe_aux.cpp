// The probe's own primitives: probing a C-runtime descriptor named by a text, the C-runtime
// descriptor of a Unix descriptor, and deleting a file when the process ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <sys/stat.h>

#include "unixsupport.h"
#include "vorn/host.h"
#include "vorn/memory.h"

// Prints whether the descriptor that the text names (a whole, non-negative number in base 0:
// decimal, 0x hexadecimal or leading-0 octal) is open, and closes it when it is, so that each
// descriptor is probed once.
static void process_fd(const char *text) {
  char *end;
  long fd = strtol(text, &end, 0);
  if (*end != 0 || end == text || fd < 0) {
    printf("parsing error\n");
    return;
  }
  // Some C runtimes fail on a descriptor that is not open without setting errno.
  struct _stat64 st;
  errno = 0;
  if (_fstat64((int)fd, &st) == 0) {
    printf("open\n");
    _close((int)fd);
  } else if (errno == EBADF || errno == 0) {
    printf("closed\n");
  } else {
    printf("error %s\n", strerror(errno));
  }
}

VORN_PRIM value vorn_process_fd(value n, value text) {
  printf("#%d: ", Int_val(n));
  process_fd(String_val(text));
  return Val_unit;
}

VORN_PRIM value vorn_fd_of_filedescr(value fd) { return Val_int(vorn_win32_CRT_fd_of_filedescr(fd)); }

// The handle stays open until the process ends, when the system deletes the file.
VORN_PRIM value vorn_win32_delete_on_close(value path) {
  vorn_unix_check_path(path, "delete_on_close");
  wchar_t *wpath = vorn_stat_strdup_to_utf16(String_val(path));
  HANDLE h = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  DWORD err = GetLastError();
  vorn_stat_free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_win32_maperr(err);
    vorn_uerror("delete_on_close", path);
  }
  return Val_unit;
}
