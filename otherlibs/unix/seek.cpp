// Moving the file position, and flushing a file to disk.
#include <io.h>

#include "unixsupport.h"
#include "vorn/ints.h"
#include "vorn/signals.h"

// Moves file positions and flushes files to disk. Both lseek primitives go through seek, which
// raises on failure; one returns a tagged integer, the other a boxed 64-bit one.
static const DWORD seek_command_table[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};

static int64_t seek(value fd, int64_t offset, value cmd) {
  HANDLE h = Handle_val(fd);
  LARGE_INTEGER ofs, pos;
  ofs.QuadPart = offset;
  vorn_enter_blocking_section();
  BOOL ok = SetFilePointerEx(h, ofs, &pos, seek_command_table[Int_val(cmd)]);
  // Saved before leaving the blocking section, which could change the error.
  DWORD err = GetLastError();
  vorn_leave_blocking_section();
  if (!ok) {
    vorn_win32_maperr(err);
    vorn_uerror("lseek", 0);
  }
  return pos.QuadPart;
}

VORN_PRIM value vorn_unix_lseek(value fd, value ofs, value cmd) {
  int64_t pos = seek(fd, Long_val(ofs), cmd);
  // A tagged integer is narrower than 64 bits. The file position has already moved when this
  // raises.
  if (pos > Max_long) {
    vorn_win32_maperr(ERROR_ARITHMETIC_OVERFLOW);
    vorn_uerror("lseek", 0);
  }
  return Val_long((intnat)pos);
}

VORN_PRIM value vorn_unix_lseek_64(value fd, value ofs, value cmd) {
  return vorn_copy_int64(seek(fd, Int64_val(ofs), cmd));
}

VORN_PRIM value vorn_unix_fsync(value fd) {
  // _commit takes a C runtime descriptor, not a handle.
  int crt = vorn_win32_CRT_fd_of_filedescr(fd);
  vorn_enter_blocking_section();
  int r = _commit(crt);
  vorn_leave_blocking_section();
  if (r == -1) vorn_uerror("fsync", 0);
  return Val_unit;
}
