// Protocol-independent name resolution: addresses of a node and service, and the names of an
// address.
#include <cstring>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// Options of getaddrinfo: AI_NUMERICHOST, AI_CANONNAME, AI_PASSIVE are constants; AI_FAMILY
// (domain), AI_SOCKTYPE (type), AI_PROTOCOL (number) blocks of tags 0, 1, 2.
static const int addrinfo_flag_table[3] = {AI_NUMERICHOST, AI_CANONNAME, AI_PASSIVE};

static void apply_options(value options, addrinfo *hints) {
  for (value l = options; l != Val_emptylist; l = Field(l, 1)) {
    value opt = Field(l, 0);
    if (Is_long(opt)) {
      hints->ai_flags |= addrinfo_flag_table[Int_val(opt)];
      continue;
    }
    int arg = Int_val(Field(opt, 0));
    switch (Tag_val(opt)) {
    case 0: hints->ai_family = vorn_unix_socket_domain_table[arg]; break;
    case 1: hints->ai_socktype = vorn_unix_socket_type_table[arg]; break;
    default: hints->ai_protocol = arg;
    }
  }
}

// (family, socket type, protocol, address, canonical name)
static value alloc_addrinfo(const addrinfo *a) {
  VORN_PARAM0;
  VORN_LOCAL2(addr, canonname);
  int len = a->ai_addrlen < sizeof(sock_addr_union) ? (int)a->ai_addrlen : (int)sizeof(sock_addr_union);
  addr = vorn_unix_alloc_sockaddr((const sock_addr_union *)a->ai_addr, len, INVALID_SOCKET);
  canonname = vorn_copy_string(a->ai_canonname != nullptr ? a->ai_canonname : "");
  value family = vorn_unix_cst_to_constr(a->ai_family, vorn_unix_socket_domain_table, 3, 0);
  value type = vorn_unix_cst_to_constr(a->ai_socktype, vorn_unix_socket_type_table, 4, 0);
  VORN_RETURN(vorn_alloc_5(0, family, type, Val_int(a->ai_protocol), addr, canonname));
}

// A copy of the string for the system, or null for an empty one.
static char *optional_copy(value s) {
  return vorn_string_length(s) == 0 ? nullptr : vorn_stat_strdup(String_val(s));
}

VORN_PRIM value vorn_unix_getaddrinfo(value node, value service, value options) {
  VORN_PARAM0;
  VORN_LOCAL3(list, entry, cell);
  if (vorn_unix_holds_nul(node) || vorn_unix_holds_nul(service)) VORN_RETURN(Val_emptylist);
  addrinfo hints = {};
  hints.ai_family = PF_UNSPEC;
  apply_options(options, &hints);
  char *n = optional_copy(node);
  char *s = optional_copy(service);
  addrinfo *res = nullptr;
  vorn_enter_blocking_section();
  int err = getaddrinfo(n, s, &hints, &res);
  vorn_leave_blocking_section();
  vorn_stat_free(n);
  vorn_stat_free(s);
  if (err != 0) VORN_RETURN(Val_emptylist);
  // Each result goes to the front: the list comes out in reverse order of the system's.
  for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
    entry = alloc_addrinfo(a);
    cell = vorn_alloc_2(0, entry, list);
    list = cell;
  }
  freeaddrinfo(res);
  VORN_RETURN(list);
}

// Flags of getnameinfo: NI_NOFQDN, NI_NUMERICHOST, NI_NAMEREQD, NI_NUMERICSERV, NI_DGRAM.
static const int nameinfo_flag_table[5] = {NI_NOFQDN, NI_NUMERICHOST, NI_NAMEREQD, NI_NUMERICSERV,
                                           NI_DGRAM};

VORN_PRIM value vorn_unix_getnameinfo(value addr, value flags) {
  VORN_PARAM0;
  VORN_LOCAL2(host, serv);
  sock_addr_union adr;
  int len;
  vorn_unix_get_sockaddr(addr, &adr, &len);
  int flg = vorn_convert_flag_list(flags, nameinfo_flag_table);
  char hbuf[4096], sbuf[1024];
  vorn_enter_blocking_section();
  int err = getnameinfo(&adr.s_gen, len, hbuf, sizeof hbuf, sbuf, sizeof sbuf, flg);
  vorn_leave_blocking_section();
  if (err != 0) vorn_raise_not_found();
  host = vorn_copy_string(hbuf);
  serv = vorn_copy_string(sbuf);
  VORN_RETURN(vorn_alloc_2(0, host, serv));
}
