// The system's name databases: the host name, host entries, protocols and services. A name
// that holds a NUL byte is found nowhere.
#include <cstring>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// Answers host, protocol and service queries from the system's databases and turns the C results
// into language values. Lookups by name reject NUL bytes first; then, like the others, they call
// the system, raise not-found on a null result and hand the entry to the matching alloc function,
// which copies it into a fresh tuple. Only the host lookups run in a blocking section, so they
// first copy their argument out of the heap.
VORN_PRIM value vorn_unix_gethostname(value) {
  char name[256];
  gethostname(name, sizeof name);
  // Keeps the copy below within the 256 bytes.
  name[sizeof name - 1] = 0;
  return vorn_copy_string(name);
}

static value alloc_inet_addr_entry(const char *a) { return vorn_unix_alloc_inet_addr((const in_addr *)a); }
static value alloc_inet6_addr_entry(const char *a) { return vorn_unix_alloc_inet6_addr((const in6_addr *)a); }

// (name, aliases, domain, addresses); the entry is the calling thread's, valid until its next
// lookup.
static value alloc_host_entry(const hostent *entry) {
  // Later allocations may move earlier blocks, so the locals are registered as roots before the
  // first one.
  VORN_PARAM0;
  VORN_LOCAL3(name, aliases, addrs);
  name = vorn_copy_string(entry->h_name);
  aliases = vorn_copy_string_array((const char *const *)entry->h_aliases);
  // The address length picks the converter: 16 bytes means IPv6, anything else IPv4.
  addrs = vorn_alloc_array(entry->h_length == 16 ? alloc_inet6_addr_entry : alloc_inet_addr_entry,
                           (const char *const *)entry->h_addr_list);
  // 0 is Unix, 1 IPv4 and 2 any other family, so AF_INET6 gives 2.
  int domain = entry->h_addrtype == AF_UNIX ? 0 : entry->h_addrtype == AF_INET ? 1 : 2;
  VORN_RETURN(vorn_alloc_4(0, name, aliases, Val_int(domain), addrs));
}

VORN_PRIM value vorn_unix_gethostbyname(value name) {
  // A C string ends at its first NUL, so without this test "localhost\0x" would be looked up as
  // "localhost".
  if (vorn_unix_holds_nul(name)) vorn_raise_not_found();
  char *host = vorn_stat_strdup(String_val(name));
  vorn_enter_blocking_section();
  hostent *entry = gethostbyname(host);
  vorn_leave_blocking_section();
  // Freed before the test, since raising doesn't return here.
  vorn_stat_free(host);
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_host_entry(entry);
}

VORN_PRIM value vorn_unix_gethostbyaddr(value a) {
  char addr[16];
  int len = vorn_string_length(a) == 16 ? 16 : 4;
  memcpy(addr, String_val(a), len);
  vorn_enter_blocking_section();
  hostent *entry = gethostbyaddr(addr, len, len == 16 ? AF_INET6 : AF_INET);
  vorn_leave_blocking_section();
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_host_entry(entry);
}

// (name, aliases, number)
static value alloc_proto_entry(const protoent *entry) {
  VORN_PARAM0;
  VORN_LOCAL2(name, aliases);
  name = vorn_copy_string(entry->p_name);
  aliases = vorn_copy_string_array((const char *const *)entry->p_aliases);
  VORN_RETURN(vorn_alloc_3(0, name, aliases, Val_int(entry->p_proto)));
}

VORN_PRIM value vorn_unix_getprotobyname(value name) {
  if (vorn_unix_holds_nul(name)) vorn_raise_not_found();
  const protoent *entry = getprotobyname(String_val(name));
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_proto_entry(entry);
}

VORN_PRIM value vorn_unix_getprotobynumber(value proto) {
  const protoent *entry = getprotobynumber(Int_val(proto));
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_proto_entry(entry);
}

// (name, aliases, port in host order, protocol)
static value alloc_service_entry(const servent *entry) {
  VORN_PARAM0;
  VORN_LOCAL3(name, aliases, proto);
  name = vorn_copy_string(entry->s_name);
  aliases = vorn_copy_string_array((const char *const *)entry->s_aliases);
  proto = vorn_copy_string(entry->s_proto);
  VORN_RETURN(vorn_alloc_4(0, name, aliases, Val_int(ntohs(entry->s_port)), proto));
}

VORN_PRIM value vorn_unix_getservbyname(value name, value proto) {
  if (vorn_unix_holds_nul(name) || vorn_unix_holds_nul(proto)) vorn_raise_not_found();
  const servent *entry = getservbyname(String_val(name), String_val(proto));
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_service_entry(entry);
}

VORN_PRIM value vorn_unix_getservbyport(value port, value proto) {
  if (vorn_unix_holds_nul(proto)) vorn_raise_not_found();
  // The call wants network byte order: port 80 (0x0050) goes in as 0x5000 on a little-endian
  // machine, and alloc_service_entry swaps it back.
  const servent *entry = getservbyport(htons((u_short)Int_val(port)), String_val(proto));
  if (entry == nullptr) vorn_raise_not_found();
  return alloc_service_entry(entry);
}
