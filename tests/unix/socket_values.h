// Values of the socket tests: options, addresses, lists, and a connected pair of Internet
// stream sockets over the loopback interface, made with the library's own calls.
#pragma once

#include <initializer_list>
#include <string>

#include "unix_fixture.h"
#include "vorn/alloc.h"

VORN_PRIM value vorn_unix_socket(value cloexec, value domain, value type, value proto);
VORN_PRIM value vorn_unix_bind(value sock, value addr);
VORN_PRIM value vorn_unix_listen(value sock, value backlog);
VORN_PRIM value vorn_unix_connect(value sock, value addr);
VORN_PRIM value vorn_unix_accept(value cloexec, value sock);
VORN_PRIM value vorn_unix_getsockname(value sock);

// Constructor indices of the language's socket types.
constexpr value PF_UNIX_V = Val_int(0), PF_INET_V = Val_int(1), PF_INET6_V = Val_int(2);
constexpr value SOCK_STREAM_V = Val_int(0), SOCK_DGRAM_V = Val_int(1);

inline value some(value v) { return vorn_alloc_some(v); }
inline value some_bool(bool b) { return vorn_alloc_some(Val_bool(b)); }

// A language list of the values, first one first.
inline value list_of(std::initializer_list<value> items) {
  rooted l(Val_emptylist);
  for (auto it = items.end(); it != items.begin();) l.v = vorn_alloc_2(0, *--it, l.v);
  return l.v;
}

inline int list_length(value l) {
  int n = 0;
  for (; l != Val_emptylist; l = Field(l, 1)) n++;
  return n;
}

// ADDR_INET (address, port) with a 4-byte address.
inline value inet_addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                       int port) {
  const char bytes[4] = {(char)a, (char)b, (char)c, (char)d};
  rooted addr(vorn_alloc_initialized_string(4, bytes));
  return vorn_alloc_2(1, addr.v, Val_int(port));
}

inline value loopback(int port) { return inet_addr(127, 0, 0, 1, port); }

// ADDR_UNIX path
inline value unix_addr(const std::string &path) {
  rooted p(vorn_alloc_initialized_string(path.size(), path.data()));
  return vorn_alloc_1(0, p.v);
}

inline value tcp_socket(value cloexec = Val_none) {
  return vorn_unix_socket(cloexec, PF_INET_V, SOCK_STREAM_V, Val_int(0));
}

// A listener on a free loopback port, a client connected to it and the accepted end.
struct loopback_connection {
  rooted listener, client, server;
  int port = 0;
  loopback_connection() {
    listener.v = tcp_socket();
    vorn_unix_bind(listener.v, loopback(0));
    vorn_unix_listen(listener.v, Val_int(4));
    port = Int_val(Field(vorn_unix_getsockname(listener.v), 1));
    client.v = tcp_socket();
    vorn_unix_connect(client.v, loopback(port));
    server.v = Field(vorn_unix_accept(Val_none, listener.v), 0);
  }
  ~loopback_connection() {
    for (value s : {listener.v, client.v, server.v}) closesocket(Socket_val(s));
  }
};
