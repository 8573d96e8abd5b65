// Record locks on a region that starts or ends at the current file position.
#include <cerrno>

#include "unixsupport.h"
#include "vorn/signals.h"

enum lock_command { F_ULOCK, F_LOCK, F_TLOCK, F_TEST, F_RLOCK, F_TRLOCK };

// Applies the command to the region; 0 on success, else the Windows error.
static DWORD apply(HANDLE h, int cmd, OVERLAPPED *ov, DWORD len_low, DWORD len_high) {
  BOOL ok;
  switch (cmd) {
  case F_ULOCK: ok = UnlockFileEx(h, 0, len_low, len_high, ov); break;
  case F_LOCK:
  case F_RLOCK: {
    vorn_enter_blocking_section();
    ok = LockFileEx(h, cmd == F_LOCK ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, len_low, len_high, ov);
    DWORD err = GetLastError();
    vorn_leave_blocking_section();
    SetLastError(err);
    break;
  }
  case F_TLOCK:
  case F_TRLOCK:
    ok = LockFileEx(h, (cmd == F_TLOCK ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY,
                    0, len_low, len_high, ov);
    break;
  default:  // F_TEST: whether an exclusive lock could be taken now
    ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, len_low, len_high, ov);
    if (ok) ok = UnlockFileEx(h, 0, len_low, len_high, ov);
    break;
  }
  return ok ? 0 : GetLastError();
}

VORN_NORETURN static void raise_lockf(DWORD err) {
  vorn_win32_maperr(err);
  vorn_uerror("lockf", 0);
}

// Length 0 locks from the current position to any end (up to the largest offset, since the
// system refuses regions that wrap around); a positive length the bytes after the position, a
// negative one the bytes before it.
VORN_PRIM value vorn_unix_lockf(value fd, value vcmd, value vlen) {
  HANDLE h = Handle_val(fd);
  LARGE_INTEGER zero = {}, cur;
  if (!SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) raise_lockf(GetLastError());
  int64_t len = Long_val(vlen);
  uint64_t start = (uint64_t)cur.QuadPart, length;
  if (len == 0) {
    length = UINT64_MAX - start;
  } else if (len > 0) {
    length = (uint64_t)len;
  } else {
    if (cur.QuadPart < -len) vorn_unix_error(EINVAL, "lockf", 0);
    start = (uint64_t)(cur.QuadPart + len);
    length = (uint64_t)-len;
  }
  int cmd = Int_val(vcmd);
  if (cmd < F_ULOCK || cmd > F_TRLOCK) vorn_unix_error(EINVAL, "lockf", 0);
  OVERLAPPED ov = {};
  ov.Offset = (DWORD)start;
  ov.OffsetHigh = (DWORD)(start >> 32);
  if (DWORD err = apply(h, cmd, &ov, (DWORD)length, (DWORD)(length >> 32)); err != 0) raise_lockf(err);
  return Val_unit;
}
