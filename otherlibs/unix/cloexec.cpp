// Close-on-exec as Win32 handle inheritance: the default setting, the switches, and the
// creation of sockets with the inheritance asked for.
#include <cerrno>

#include "unixsupport.h"

const bool vorn_unix_cloexec_default = false;

bool vorn_unix_cloexec_p(value opt) {
  if (Is_block(opt)) return Bool_val(Field(opt, 0));
  return vorn_unix_cloexec_default;
}

int vorn_win32_set_inherit(HANDLE h, bool inherit) {
  if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, inherit ? HANDLE_FLAG_INHERIT : 0)) {
    vorn_win32_maperr(GetLastError());
    return -1;
  }
  return 0;
}

VORN_PRIM value vorn_unix_set_close_on_exec(value fd) {
  if (vorn_win32_set_inherit(Handle_val(fd), false) == -1) vorn_uerror("set_close_on_exec", 0);
  return Val_unit;
}

VORN_PRIM value vorn_unix_clear_close_on_exec(value fd) {
  if (vorn_win32_set_inherit(Handle_val(fd), true) == -1) vorn_uerror("clear_close_on_exec", 0);
  return Val_unit;
}

// The socket with its inherit flag set as asked; INVALID_SOCKET (and the socket closed) when
// that fails.
static SOCKET set_socket_inherit(SOCKET s, bool inherit) {
  DWORD flags;
  if (GetHandleInformation((HANDLE)s, &flags) && ((flags & HANDLE_FLAG_INHERIT) != 0) == inherit)
    return s;
  if (vorn_win32_set_inherit((HANDLE)s, inherit) == 0) return s;
  int err = errno;
  closesocket(s);
  errno = err;
  return INVALID_SOCKET;
}

// A socket made from another's protocol information may take that socket's inheritance, so an
// inheritable one is made so explicitly.
SOCKET vorn_win32_socket(int domain, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                         bool inherit) {
  SOCKET s;
  if (inherit) {
    s = WSASocketW(domain, type, protocol, info, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) return set_socket_inherit(s, true);
  } else {
    s = WSASocketW(domain, type, protocol, info, 0,
                   WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) return s;
    // Systems without WSA_FLAG_NO_HANDLE_INHERIT refuse it: clear the flag afterwards there.
    if (WSAGetLastError() == WSAEINVAL) {
      s = WSASocketW(domain, type, protocol, info, 0, WSA_FLAG_OVERLAPPED);
      if (s != INVALID_SOCKET) return set_socket_inherit(s, false);
    }
  }
  vorn_win32_maperr(WSAGetLastError());
  return INVALID_SOCKET;
}
