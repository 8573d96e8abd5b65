// Switching a socket between blocking and non-blocking mode.
#include "unixsupport.h"

// ioctlsocket on the fd word whatever its kind: on a file handle the call fails and raises.
static value set_blocking(value fd, bool blocking, const char *cmdname) {
  u_long nonblocking = blocking ? 0 : 1;
  if (ioctlsocket(Socket_val(fd), FIONBIO, &nonblocking) != 0) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror(cmdname, 0);
  }
  if (blocking)
    Filedescr_val(fd)->flags_fd |= FLAGS_FD_IS_BLOCKING;
  else
    Filedescr_val(fd)->flags_fd &= ~FLAGS_FD_IS_BLOCKING;
  return Val_unit;
}

VORN_PRIM value vorn_unix_set_nonblock(value fd) {
  return set_blocking(fd, false, "vorn_unix_set_nonblock");
}

VORN_PRIM value vorn_unix_clear_nonblock(value fd) {
  return set_blocking(fd, true, "vorn_unix_clear_nonblock");
}
