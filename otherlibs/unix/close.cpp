// Closing a descriptor: its socket, its C-runtime descriptor (which closes the handle too), or
// its bare handle.
#include <io.h>

#include "unixsupport.h"

VORN_PRIM value vorn_unix_close(value fd) {
  if (Descr_kind_val(fd) == KIND_SOCKET) {
    if (closesocket(Socket_val(fd)) != 0) {
      vorn_win32_maperr(WSAGetLastError());
      vorn_uerror("close", 0);
    }
  } else if (int crt = vorn_win32_get_CRT_fd(fd); crt != -1) {
    if (_close(crt) != 0) vorn_uerror("close", 0);
  } else if (!CloseHandle(Handle_val(fd))) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("close", 0);
  }
  return Val_unit;
}
