// Socket options: four groups of (level, option) pairs indexed by the language's option
// constructors, each read and written in its own form, and the pending error.
#include <cerrno>
#include <cmath>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/floats.h"
#include "vorn/roots.h"

namespace {
struct socket_option {
  int level;
  int option;
};

enum option_type : int { TYPE_BOOL = 0, TYPE_INT = 1, TYPE_LINGER = 2, TYPE_TIMEVAL = 3, TYPE_UNIX_ERROR = 4 };
} // namespace

static const socket_option bool_options[] = {
    {SOL_SOCKET, SO_DEBUG},      {SOL_SOCKET, SO_BROADCAST}, {SOL_SOCKET, SO_REUSEADDR},
    {SOL_SOCKET, SO_KEEPALIVE},  {SOL_SOCKET, SO_DONTROUTE}, {SOL_SOCKET, SO_OOBINLINE},
    {SOL_SOCKET, SO_ACCEPTCONN}, {IPPROTO_TCP, TCP_NODELAY}, {IPPROTO_IPV6, IPV6_V6ONLY},
    {SOL_SOCKET, -1},  // an option this system lacks: the system refuses it
};
static const socket_option int_options[] = {
    {SOL_SOCKET, SO_SNDBUF}, {SOL_SOCKET, SO_RCVBUF},   {SOL_SOCKET, SO_ERROR},
    {SOL_SOCKET, SO_TYPE},   {SOL_SOCKET, SO_RCVLOWAT}, {SOL_SOCKET, SO_SNDLOWAT},
};
static const socket_option linger_options[] = {{SOL_SOCKET, SO_LINGER}};
static const socket_option timeval_options[] = {{SOL_SOCKET, SO_RCVTIMEO}, {SOL_SOCKET, SO_SNDTIMEO}};
static const socket_option error_options[] = {{SOL_SOCKET, SO_ERROR}};

static const socket_option *const option_groups[] = {bool_options, int_options, linger_options,
                                                     timeval_options, error_options};
static const char *const getsockopt_names[] = {"getsockopt", "getsockopt_int", "getsockopt_optint",
                                               "getsockopt_float", "getsockopt_error"};
static const char *const setsockopt_names[] = {"setsockopt", "setsockopt_int", "setsockopt_optint",
                                               "setsockopt_float", "setsockopt_error"};
constexpr int option_type_count = 5;

// Every option's value as the system stores it. Winsock's send and receive timeouts are
// whole milliseconds in a DWORD (not a struct timeval).
union option_value {
  int i;
  linger lg;
  DWORD ms;
};

static const socket_option *lookup(value kind, value option, const char *const *names) {
  int k = Int_val(kind);
  if (k < 0 || k >= option_type_count) vorn_unix_error(EINVAL, names[0], 0);
  return &option_groups[k][Int_val(option)];
}

static value some_error(int code) {
  VORN_PARAM0;
  VORN_LOCAL1(err);
  err = vorn_unix_error_of_code(code);
  VORN_RETURN(vorn_alloc_some(err));
}

VORN_PRIM value vorn_unix_getsockopt(value kind, value sock, value option) {
  const socket_option *opt = lookup(kind, option, getsockopt_names);
  const char *name = getsockopt_names[Int_val(kind)];
  option_value v = {};
  int len = Int_val(kind) == TYPE_LINGER ? sizeof v.lg : sizeof v.i;
  if (getsockopt(Socket_val(sock), opt->level, opt->option, (char *)&v, &len) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), name, 0);
  switch (Int_val(kind)) {
  case TYPE_BOOL:
  case TYPE_INT:
    return Val_int(v.i);
  case TYPE_LINGER:
    return v.lg.l_onoff ? vorn_alloc_some(Val_int(v.lg.l_linger)) : Val_none;
  case TYPE_TIMEVAL:
    return vorn_copy_double(v.ms / 1e3);
  default:  // TYPE_UNIX_ERROR: the code as the system gives it
    return v.i == 0 ? Val_none : some_error(v.i);
  }
}

VORN_PRIM value vorn_unix_setsockopt(value kind, value sock, value option, value val) {
  const socket_option *opt = lookup(kind, option, setsockopt_names);
  const char *name = setsockopt_names[Int_val(kind)];
  option_value v = {};
  int len = sizeof v.i;
  switch (Int_val(kind)) {
  case TYPE_LINGER:
    v.lg.l_onoff = Is_block(val);
    v.lg.l_linger = Is_block(val) ? (u_short)Int_val(Field(val, 0)) : 0;
    len = sizeof v.lg;
    break;
  case TYPE_TIMEVAL:
    v.ms = (DWORD)llround(Double_val(val) * 1e3);
    len = sizeof v.ms;
    break;
  default:  // booleans as 0 or 1, integers, and the error option (which the system refuses)
    v.i = Int_val(val);
  }
  if (setsockopt(Socket_val(sock), opt->level, opt->option, (const char *)&v, len) == SOCKET_ERROR)
    vorn_unix_win32_error(WSAGetLastError(), name, 0);
  return Val_unit;
}
