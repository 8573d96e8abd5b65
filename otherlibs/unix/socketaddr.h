// Sockets of the library: the language's enumerations as system values, and socket addresses
// in the language's form (ADDR_UNIX path | ADDR_INET (address, port)) and the system's.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>

#include "unixsupport.h"

// Language constructor index -> system value: PF_UNIX, PF_INET, PF_INET6; SOCK_STREAM,
// SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET.
extern const int vorn_unix_socket_domain_table[3];
extern const int vorn_unix_socket_type_table[4];

// Room for every address the library reads or writes (112 bytes).
union sock_addr_union {
  sockaddr s_gen;
  sockaddr_un s_unix;
  sockaddr_in s_inet;
  sockaddr_in6 s_inet6;
};
static_assert(sizeof(sock_addr_union) == 112);

// The language's address as a system address and its length. A Unix-domain path of 108 bytes
// or more raises ENAMETOOLONG, one that holds a NUL (unless it starts with one, as abstract
// names do) ENOENT; both with an empty function name and the path as argument.
void vorn_unix_get_sockaddr(value addr, sock_addr_union *adr, int *len);
// The language's form of a system address. An address of another family closes the socket
// close_on_error (unless it is INVALID_SOCKET) and raises EAFNOSUPPORT.
value vorn_unix_alloc_sockaddr(const sock_addr_union *adr, int len, SOCKET close_on_error);
// An Internet address (a string of 4 or 16 bytes) from a system address of that family.
value vorn_unix_alloc_inet_addr(const in_addr *a);
value vorn_unix_alloc_inet6_addr(const in6_addr *a);
