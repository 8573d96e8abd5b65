// Socket pairs, which Winsock lacks: a listening Unix-domain socket on a fresh temporary name,
// a client connected to it, and the accepted end; the listener and its name are then removed.
// Where the system has no Unix-domain sockets, the pair is made the same way over the loopback
// interface, and the accepted end must be connected to this client's own address.
#include <cerrno>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

namespace {
// What the construction holds so far; whatever is still held when it fails is released.
struct pair_state {
  wchar_t name[MAX_PATH + 1];
  bool named = false;  // a file of that name may exist
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
};
} // namespace

static bool wsa_failed() {
  vorn_win32_maperr(WSAGetLastError());
  return false;
}

static bool win32_failed() {
  vorn_win32_maperr(GetLastError());
  return false;
}

static bool delete_name(pair_state *st) {
  if (!DeleteFileW(st->name) && GetLastError() != ERROR_FILE_NOT_FOUND) return win32_failed();
  st->named = false;
  return true;
}

static void release_pair(pair_state *st) {
  int err = errno;
  if (st->named) DeleteFileW(st->name);
  if (st->listener != INVALID_SOCKET) closesocket(st->listener);
  if (st->client != INVALID_SOCKET) closesocket(st->client);
  if (st->server != INVALID_SOCKET) closesocket(st->server);
  errno = err;
}

// Connects a non-blocking client to the listener at addr and accepts it; both ends take the
// requested inheritance, the client ends up blocking and the listener is closed.
static bool connect_and_accept(pair_state *st, const sockaddr *addr, int addr_len, int domain,
                               int type, int protocol, bool inherit) {
  if (listen(st->listener, 1) == SOCKET_ERROR) return wsa_failed();
  st->client = vorn_win32_socket(domain, type, protocol, nullptr, inherit);
  if (st->client == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  if (ioctlsocket(st->client, FIONBIO, &nonblocking) == SOCKET_ERROR) return wsa_failed();
  if (connect(st->client, addr, addr_len) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
    return wsa_failed();
  st->server = accept(st->listener, nullptr, nullptr);
  if (st->server == INVALID_SOCKET) return wsa_failed();
  // The accepted end does not take the listener's inheritance on every system.
  if (vorn_win32_set_inherit((HANDLE)st->server, inherit) == -1) return false;
  closesocket(st->listener);
  st->listener = INVALID_SOCKET;

  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(st->client, &writable);
  FD_SET(st->client, &failed);
  if (select(0, nullptr, &writable, &failed, nullptr) == SOCKET_ERROR ||
      FD_ISSET(st->client, &failed) || !FD_ISSET(st->client, &writable))
    return wsa_failed();
  nonblocking = 0;
  if (ioctlsocket(st->client, FIONBIO, &nonblocking) == SOCKET_ERROR) return wsa_failed();
  return true;
}

static bool refused() {
  errno = -WSAECONNREFUSED;
  return false;
}

// The pair over a Unix-domain socket named after a fresh temporary file. Only this process may
// be at the other end.
static bool build_unix_pair(pair_state *st, int domain, int type, int protocol, bool inherit) {
  wchar_t dir[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, dir) == 0) return win32_failed();
  if (GetTempFileNameW(dir, L"vrn", 0, st->name) == 0) return win32_failed();
  st->named = true;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (WideCharToMultiByte(CP_UTF8, 0, st->name, -1, addr.sun_path, sizeof addr.sun_path, nullptr,
                          nullptr) == 0)
    return win32_failed();

  st->listener = vorn_win32_socket(domain, type, protocol, nullptr, inherit);
  if (st->listener == INVALID_SOCKET) return false;
  // The name must be free for bind, which creates the socket's own file under it.
  if (!delete_name(st)) return false;
  st->named = true;
  if (bind(st->listener, (sockaddr *)&addr, sizeof addr) == SOCKET_ERROR) return wsa_failed();
  if (!connect_and_accept(st, (sockaddr *)&addr, sizeof addr, domain, type, protocol, inherit))
    return false;
  if (!delete_name(st)) return false;

  ULONG peer = 0;
  DWORD size = 0;
  if (WSAIoctl(st->client, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &peer, sizeof peer, &size,
               nullptr, nullptr) == SOCKET_ERROR)
    return wsa_failed();
  return peer == GetCurrentProcessId() || refused();
}

static bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The pair over the loopback interface, on a port the system chooses. Another process could
// connect to the listener first: the accepted end must be connected to this client's address.
static bool build_loopback_pair(pair_state *st, int type, int protocol, bool inherit) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  st->listener = vorn_win32_socket(AF_INET, type, protocol, nullptr, inherit);
  if (st->listener == INVALID_SOCKET) return false;
  int len = sizeof addr;
  if (bind(st->listener, (sockaddr *)&addr, sizeof addr) == SOCKET_ERROR ||
      getsockname(st->listener, (sockaddr *)&addr, &len) == SOCKET_ERROR)
    return wsa_failed();
  if (!connect_and_accept(st, (sockaddr *)&addr, sizeof addr, AF_INET, type, protocol, inherit))
    return false;
  sockaddr_in client = {}, peer = {};
  int client_len = sizeof client, peer_len = sizeof peer;
  if (getsockname(st->client, (sockaddr *)&client, &client_len) == SOCKET_ERROR ||
      getpeername(st->server, (sockaddr *)&peer, &peer_len) == SOCKET_ERROR)
    return wsa_failed();
  return same_address(client, peer) || refused();
}

// Runs in a blocking section: touches no heap value. False with errno set on failure.
static bool build_pair(pair_state *st, int domain, int type, int protocol, bool inherit) {
  if (build_unix_pair(st, domain, type, protocol, inherit)) return true;
  if (domain != AF_UNIX || errno != -WSAEAFNOSUPPORT) return false;
  release_pair(st);
  *st = pair_state();
  return build_loopback_pair(st, type, protocol, inherit);
}

VORN_PRIM value vorn_unix_socketpair(value cloexec, value domain, value type, value proto) {
  VORN_PARAM0;
  VORN_LOCAL2(first, second);
  pair_state st;
  int d = vorn_unix_socket_domain_table[Int_val(domain)];
  int t = vorn_unix_socket_type_table[Int_val(type)];
  bool inherit = !vorn_unix_cloexec_p(cloexec);
  vorn_enter_blocking_section();
  bool built = build_pair(&st, d, t, Int_val(proto), inherit);
  if (!built) release_pair(&st);
  vorn_leave_blocking_section();
  if (!built) vorn_uerror("socketpair", 0);
  first = vorn_win32_alloc_socket(st.client);
  second = vorn_win32_alloc_socket(st.server);
  VORN_RETURN(vorn_alloc_2(0, first, second));
}
