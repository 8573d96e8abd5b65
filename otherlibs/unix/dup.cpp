// Duplicating descriptors: dup into a new descriptor value, dup2 into an existing one in place.
#include <io.h>

#include "unixsupport.h"
#include "vorn/fail.h"
#include "vorn/roots.h"

// A duplicate of the descriptor's handle or socket, inheritable unless close-on-exec; raises
// with cmdname on failure.
static HANDLE duplicate(value fd, bool cloexec, const char *cmdname) {
  switch (Descr_kind_val(fd)) {
  case KIND_HANDLE: {
    HANDLE self = GetCurrentProcess(), h;
    if (!DuplicateHandle(self, Handle_val(fd), self, &h, 0, !cloexec, DUPLICATE_SAME_ACCESS)) {
      vorn_win32_maperr(GetLastError());
      vorn_uerror(cmdname, 0);
    }
    return h;
  }
  case KIND_SOCKET: {
    WSAPROTOCOL_INFOW info;
    SOCKET s;
    if (WSADuplicateSocketW(Socket_val(fd), GetCurrentProcessId(), &info) != 0) {
      vorn_win32_maperr(WSAGetLastError());
      s = INVALID_SOCKET;
    } else {
      s = vorn_win32_socket(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, !cloexec);
    }
    if (s == INVALID_SOCKET) vorn_uerror(cmdname, 0);
    return (HANDLE)s;
  }
  }
  vorn_invalid_argument("Invalid file descriptor type");
}

VORN_PRIM value vorn_unix_dup(value cloexec, value fd) {
  HANDLE h = duplicate(fd, vorn_unix_cloexec_p(cloexec), "dup");
  return Descr_kind_val(fd) == KIND_SOCKET ? vorn_win32_alloc_socket((SOCKET)h)
                                           : vorn_win32_alloc_handle(h);
}

// When either descriptor has a C-runtime number, the two numbers are made to share the object
// with _dup2, which also releases fd2's old handle; fd2 then holds the handle of its number, so
// that its handle and its number never disagree. Otherwise fd2 receives a duplicate in place.
VORN_PRIM value vorn_unix_dup2(value cloexec, value fd1, value fd2) {
  filedescr_kind kind = Descr_kind_val(fd1);
  if (kind != KIND_HANDLE && kind != KIND_SOCKET) vorn_invalid_argument("Invalid file descriptor type");
  if (kind != Descr_kind_val(fd2))
    vorn_invalid_argument("Expected either two file handles or two sockets");
  bool close_on_exec = vorn_unix_cloexec_p(cloexec);
  if (vorn_win32_get_CRT_fd(fd1) == -1 && vorn_win32_get_CRT_fd(fd2) == -1) {
    HANDLE h = duplicate(fd1, close_on_exec, "dup2");
    HANDLE old = Handle_val(fd2);
    Handle_val(fd2) = h;
    if (kind == KIND_SOCKET)
      closesocket((SOCKET)old);
    else
      CloseHandle(old);
    return Val_unit;
  }
  VORN_PARAM2(fd1, fd2);
  int crt1 = vorn_win32_CRT_fd_of_filedescr(fd1);
  int crt2 = vorn_win32_CRT_fd_of_filedescr(fd2);
  if (_dup2(crt1, crt2) != 0) vorn_uerror("dup2", 0);
  Handle_val(fd2) = (HANDLE)_get_osfhandle(crt2);
  if (vorn_win32_set_inherit(Handle_val(fd2), !close_on_exec) == -1) vorn_uerror("dup2", 0);
  VORN_RETURN(Val_unit);
}
