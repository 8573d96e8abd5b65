// Sockets: creation, connection set-up and the names of both ends.
#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// These primitives turn runtime values into system ones, call Winsock, and either raise the error
// under the primitive's name or return a new value. Accept and connect can wait on a peer, so they
// copy handle and address to C locals before entering a blocking section. Addresses come in
// through vorn_unix_get_sockaddr and go out through vorn_unix_alloc_sockaddr.
VORN_PRIM value vorn_unix_socket(value cloexec, value domain, value type, value proto) {
  SOCKET s = vorn_win32_socket(vorn_unix_socket_domain_table[Int_val(domain)],
                               vorn_unix_socket_type_table[Int_val(type)], Int_val(proto),
                               nullptr, !vorn_unix_cloexec_p(cloexec));
  if (s == INVALID_SOCKET) vorn_uerror("socket", 0);
  return vorn_win32_alloc_socket(s);
}

VORN_PRIM value vorn_unix_accept(value cloexec, value sock) {
  VORN_PARAM0;
  // Both are rooted because peer has to survive the allocation of fd, and both the final pair's.
  VORN_LOCAL2(fd, peer);
  SOCKET listener = Socket_val(sock);
  sock_addr_union addr;
  int len = sizeof addr;
  DWORD err = 0;
  vorn_enter_blocking_section();
  SOCKET s = accept(listener, &addr.s_gen, &len);
  // Read inside the section: leaving it may run other system calls that overwrite the last error.
  if (s == INVALID_SOCKET) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (s == INVALID_SOCKET) vorn_unix_win32_error(err, "accept", 0);
  // An accepted socket inherits the listener's settings, inheritance included.
  if (vorn_win32_set_inherit((HANDLE)s, !vorn_unix_cloexec_p(cloexec)) == -1) {
    // Saved first, since closing may change errno. No value owns s yet, so it would leak if left
    // open.
    int e = errno;
    closesocket(s);
    vorn_unix_error(e, "accept", 0);
  }
  // The peer comes before fd: on an unknown family this call closes s itself, while no descriptor
  // value wraps it.
  peer = vorn_unix_alloc_sockaddr(&addr, len, s);
  fd = vorn_win32_alloc_socket(s);
  VORN_RETURN(vorn_alloc_2(0, fd, peer));
}

VORN_PRIM value vorn_unix_bind(value sock, value addr) {
  sock_addr_union adr;
  int len;
  vorn_unix_get_sockaddr(addr, &adr, &len);
  if (bind(Socket_val(sock), &adr.s_gen, len) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), "bind", 0);
  return Val_unit;
}

VORN_PRIM value vorn_unix_connect(value sock, value addr) {
  sock_addr_union adr;
  int len;
  vorn_unix_get_sockaddr(addr, &adr, &len);
  SOCKET s = Socket_val(sock);
  DWORD err = 0;
  vorn_enter_blocking_section();
  // On a non-blocking socket a connection still in progress also lands here, as WSAEWOULDBLOCK,
  // and is raised.
  if (connect(s, &adr.s_gen, len) == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (err != 0) vorn_unix_win32_error(err, "connect", 0);
  return Val_unit;
}

VORN_PRIM value vorn_unix_listen(value sock, value backlog) {
  if (listen(Socket_val(sock), Int_val(backlog)) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), "listen", 0);
  return Val_unit;
}

// Shutdown commands: SHUTDOWN_RECEIVE, SHUTDOWN_SEND, SHUTDOWN_ALL.
static const int shutdown_command_table[3] = {SD_RECEIVE, SD_SEND, SD_BOTH};

VORN_PRIM value vorn_unix_shutdown(value sock, value cmd) {
  if (shutdown(Socket_val(sock), shutdown_command_table[Int_val(cmd)]) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), "shutdown", 0);
  return Val_unit;
}

typedef int(WSAAPI *name_query)(SOCKET, sockaddr *, int *);

// Passes INVALID_SOCKET below because the caller still owns sock: an unknown address family raises
// but leaves it open.
static value socket_name(value sock, name_query query, const char *cmdname) {
  sock_addr_union addr;
  int len = sizeof addr;
  if (query(Socket_val(sock), &addr.s_gen, &len) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), cmdname, 0);
  return vorn_unix_alloc_sockaddr(&addr, len, INVALID_SOCKET);
}

VORN_PRIM value vorn_unix_getsockname(value sock) {
  return socket_name(sock, getsockname, "getsockname");
}

VORN_PRIM value vorn_unix_getpeername(value sock) {
  return socket_name(sock, getpeername, "getpeername");
}
