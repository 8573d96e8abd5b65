// Socket addresses between the language's form and the system's, and numeric Internet
// addresses as text.
#include <cerrno>
#include <cstring>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

// Converts addresses in both directions. Inward, the value's tag picks Unix or Internet, and the
// byte string's length alone tells IPv6 (16) from IPv4. Outward, the system family picks the form,
// and the bytes are copied into new heap strings. Ports are in host order in values and in network
// order in system structures. The text conversions are numeric, so they look up no names.
const int vorn_unix_socket_domain_table[3] = {AF_UNIX, AF_INET, AF_INET6};
const int vorn_unix_socket_type_table[4] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET};

// Constructors of the address type.
enum : tag_t { ADDR_UNIX = 0, ADDR_INET = 1 };

constexpr mlsize_t unix_path_size = sizeof(((sockaddr_un *)nullptr)->sun_path);
static_assert(unix_path_size == 108);

static void get_unix_sockaddr(value path, sock_addr_union *adr, int *len) {
  mlsize_t n = vorn_string_length(path);
  // The limit counts the final NUL: 107 bytes is the longest path accepted.
  if (n >= unix_path_size) vorn_unix_error(ENAMETOOLONG, "", path);
  // A path starting with NUL is an abstract name and may hold further NULs.
  if (n > 0 && String_val(path)[0] != 0 && strlen(String_val(path)) != n)
    vorn_unix_error(ENOENT, "", path);
  memset(&adr->s_unix, 0, sizeof adr->s_unix);
  adr->s_unix.sun_family = AF_UNIX;
  // The copy takes the terminating NUL along, but the length leaves it out: "/tmp/s" copies 7
  // bytes and counts 6 after the family field. For an abstract name, this length is what marks the
  // end.
  memcpy(adr->s_unix.sun_path, String_val(path), n + 1);
  *len = (int)(offsetof(sockaddr_un, sun_path) + n);
}

static void get_inet_sockaddr(value a, int port, sock_addr_union *adr, int *len) {
  if (vorn_string_length(a) == 16) {
    memset(&adr->s_inet6, 0, sizeof adr->s_inet6);
    adr->s_inet6.sin6_family = AF_INET6;
    memcpy(&adr->s_inet6.sin6_addr, String_val(a), 16);
    adr->s_inet6.sin6_port = htons((u_short)port);
    *len = sizeof adr->s_inet6;
  } else {
    // Any length but 16 ends up here and 4 bytes are read, so callers must pass a string of at
    // least 4.
    memset(&adr->s_inet, 0, sizeof adr->s_inet);
    adr->s_inet.sin_family = AF_INET;
    memcpy(&adr->s_inet.sin_addr, String_val(a), 4);
    adr->s_inet.sin_port = htons((u_short)port);
    *len = sizeof adr->s_inet;
  }
}

void vorn_unix_get_sockaddr(value addr, sock_addr_union *adr, int *len) {
  if (Tag_val(addr) == ADDR_UNIX) get_unix_sockaddr(Field(addr, 0), adr, len);
  else get_inet_sockaddr(Field(addr, 0), Int_val(Field(addr, 1)), adr, len);
}

value vorn_unix_alloc_inet_addr(const in_addr *a) {
  return vorn_alloc_initialized_string(4, (const char *)a);
}

value vorn_unix_alloc_inet6_addr(const in6_addr *a) {
  return vorn_alloc_initialized_string(16, (const char *)a);
}

// Takes the port as the system stores it, in network order. The parameter is rooted because
// allocating the pair may trigger a collection.
static value alloc_inet(value a, u_short port) {
  VORN_PARAM1(a);
  VORN_RETURN(vorn_alloc_2(ADDR_INET, a, Val_int(ntohs(port))));
}

value vorn_unix_alloc_sockaddr(const sock_addr_union *adr, int len, SOCKET close_on_error) {
  VORN_PARAM0;
  VORN_LOCAL1(a);
  // Too short to hold even a family, as for an unnamed Unix peer, so sa_family is not read and the
  // path is empty.
  if (len < (int)offsetof(sockaddr_un, sun_path)) {
    a = vorn_copy_string("");
    VORN_RETURN(vorn_alloc_1(ADDR_UNIX, a));
  }
  switch (adr->s_gen.sa_family) {
  case AF_UNIX: {
    const char *path = adr->s_unix.sun_path;
    size_t room = (size_t)len - offsetof(sockaddr_un, sun_path);
    // Keeps the search within sun_path even if the reported length is larger.
    if (room > unix_path_size) room = unix_path_size;
    // The path ends at the first NUL, or at room when there is none: 7 bytes holding "/tmp/s" and
    // its NUL give 6. With room 0 the result is empty.
    const void *nul = memchr(path, 0, room);
    a = vorn_alloc_initialized_string(nul ? (const char *)nul - path : room, path);
    VORN_RETURN(vorn_alloc_1(ADDR_UNIX, a));
  }
  case AF_INET:
    a = vorn_unix_alloc_inet_addr(&adr->s_inet.sin_addr);
    VORN_RETURN(alloc_inet(a, adr->s_inet.sin_port));
  case AF_INET6:
    a = vorn_unix_alloc_inet6_addr(&adr->s_inet6.sin6_addr);
    VORN_RETURN(alloc_inet(a, adr->s_inet6.sin6_port));
  default:
    if (close_on_error != INVALID_SOCKET) closesocket(close_on_error);
    vorn_unix_error(-WSAEAFNOSUPPORT, "", 0);
  }
}

VORN_PRIM value vorn_unix_inet_addr_of_string(value s) {
  if (vorn_unix_holds_nul(s)) vorn_failwith("inet_addr_of_string");
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res;
  if (getaddrinfo(String_val(s), nullptr, &hints, &res) != 0)
    vorn_failwith("inet_addr_of_string");
  const sock_addr_union *adr = (const sock_addr_union *)res->ai_addr;
  int family = res->ai_family;
  in6_addr a6;
  in_addr a4;
  // Copied out so that the list can be freed before allocating, which may raise. Only the first
  // result is used.
  if (family == AF_INET6) a6 = adr->s_inet6.sin6_addr;
  if (family == AF_INET) a4 = adr->s_inet.sin_addr;
  freeaddrinfo(res);
  if (family == AF_INET6) return vorn_unix_alloc_inet6_addr(&a6);
  if (family == AF_INET) return vorn_unix_alloc_inet_addr(&a4);
  vorn_failwith("inet_addr_of_string");
}

VORN_PRIM value vorn_unix_string_of_inet_addr(value a) {
  sock_addr_union adr;
  int len;
  // Port 0 is a filler: getnameinfo gets no service buffer and writes just the address.
  get_inet_sockaddr(a, 0, &adr, &len);
  char buf[64];
  int err = getnameinfo(&adr.s_gen, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  if (err != 0) vorn_unix_win32_error(err, "string_of_inet_addr", 0);
  return vorn_copy_string(buf);
}
