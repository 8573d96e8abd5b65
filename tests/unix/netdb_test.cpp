// Socket options and name resolution (which works offline for the local names).
#include <cerrno>

#include "socket_values.h"
#include "vorn/fail.h"
#include "vorn/floats.h"

// Checks socket options by setting them and reading them back, then looks up hosts, protocols,
// services and addresses whose answers are fixed. Options are chosen by a kind and an index within
// that kind, and the kind also decides the type of the value and the name an error carries.
// Lookups return blocks whose fields are checked by position. Failed entry lookups raise
// Not_found, while getaddrinfo answers with an empty list.
VORN_PRIM value vorn_unix_getsockopt(value kind, value sock, value option);
VORN_PRIM value vorn_unix_setsockopt(value kind, value sock, value option, value val);
VORN_PRIM value vorn_unix_close(value fd);
VORN_PRIM value vorn_unix_gethostname(value unit);
VORN_PRIM value vorn_unix_gethostbyname(value name);
VORN_PRIM value vorn_unix_gethostbyaddr(value addr);
VORN_PRIM value vorn_unix_getprotobyname(value name);
VORN_PRIM value vorn_unix_getprotobynumber(value proto);
VORN_PRIM value vorn_unix_getservbyname(value name, value proto);
VORN_PRIM value vorn_unix_getservbyport(value port, value proto);
VORN_PRIM value vorn_unix_getaddrinfo(value node, value service, value options);
VORN_PRIM value vorn_unix_getnameinfo(value addr, value flags);

namespace {
// Option kinds and the options used here, by constructor index.
constexpr value BOOL_KIND = Val_int(0), INT_KIND = Val_int(1), LINGER_KIND = Val_int(2),
                FLOAT_KIND = Val_int(3), ERROR_KIND = Val_int(4);
// Indexes count within one kind, so a number means nothing without it: 1 is SO_RCVBUF among the
// integers and SO_SNDTIMEO among the floats.
constexpr value SO_REUSEADDR_V = Val_int(2), TCP_NODELAY_V = Val_int(7), NO_SYSTEM_OPTION_V = Val_int(9);
constexpr value SO_RCVBUF_V = Val_int(1), SO_TYPE_V = Val_int(3);
constexpr value SO_RCVTIMEO_V = Val_int(0), SO_SNDTIMEO_V = Val_int(1);

// The explicit length is needed because the address contains zero bytes, at which a C string would
// end.
const std::string localhost_addr("\x7f\0\0\x01", 4);

// Keeps inner NUL bytes, which the tests of refused names rely on.
value string_value(const std::string &s) { return vorn_alloc_initialized_string(s.size(), s.data()); }

// Whether the array of 4-byte addresses holds 127.0.0.1.
bool holds_localhost(value addrs) {
  // A host may have several addresses in any order, so one match is enough.
  for (mlsize_t i = 0; i < Wosize_val(addrs); i++)
    if (text(Field(addrs, i)) == localhost_addr) return true;
  return false;
}
} // namespace

TEST_F(UnixTest, SocketOptionsReadBackWhatWasSet) {
  rooted s(tcp_socket());
  vorn_unix_setsockopt(BOOL_KIND, s.v, SO_REUSEADDR_V, Val_true);
  EXPECT_EQ(vorn_unix_getsockopt(BOOL_KIND, s.v, SO_REUSEADDR_V), Val_int(1));
  vorn_unix_setsockopt(BOOL_KIND, s.v, TCP_NODELAY_V, Val_true);
  EXPECT_EQ(vorn_unix_getsockopt(BOOL_KIND, s.v, TCP_NODELAY_V), Val_int(1));
  vorn_unix_setsockopt(INT_KIND, s.v, SO_RCVBUF_V, Val_int(32768));
  EXPECT_EQ(vorn_unix_getsockopt(INT_KIND, s.v, SO_RCVBUF_V), Val_int(32768));
  // The socket type is only read, never set; it comes from the socket's creation.
  EXPECT_EQ(vorn_unix_getsockopt(INT_KIND, s.v, SO_TYPE_V), Val_int(SOCK_STREAM));
  // Lingering: absent, or present with its seconds.
  vorn_unix_setsockopt(LINGER_KIND, s.v, Val_int(0), some(Val_int(5)));
  value linger = vorn_unix_getsockopt(LINGER_KIND, s.v, Val_int(0));
  // An assertion, since reading field 0 is only valid when the result is a block and not Val_none.
  ASSERT_TRUE(Is_block(linger));
  EXPECT_EQ(Field(linger, 0), Val_int(5));
  // Val_none turns lingering off again, and it reads back as absent rather than as zero seconds.
  vorn_unix_setsockopt(LINGER_KIND, s.v, Val_int(0), Val_none);
  EXPECT_EQ(vorn_unix_getsockopt(LINGER_KIND, s.v, Val_int(0)), Val_none);
  // Timeouts in seconds, kept to the millisecond.
  for (value opt : {SO_RCVTIMEO_V, SO_SNDTIMEO_V}) {
    // 2.5 seconds is 2500 milliseconds, a whole number, and is exact in binary, so the comparison
    // can be strict.
    vorn_unix_setsockopt(FLOAT_KIND, s.v, opt, vorn_copy_double(2.5));
    EXPECT_EQ(Double_val(vorn_unix_getsockopt(FLOAT_KIND, s.v, opt)), 2.5);
  }
  // A healthy socket has no pending error.
  EXPECT_EQ(vorn_unix_getsockopt(ERROR_KIND, s.v, Val_int(0)), Val_none);
  vorn_unix_close(s.v);
}

TEST_F(UnixTest, SocketOptionErrorsNameTheirGroup) {
  rooted s(tcp_socket());
  // This index is a valid constructor with no system option behind it. Socket errors without an
  // errno of their own appear as the negated Winsock code.
  EXPECT_EQ(unix_raised([&] { vorn_unix_setsockopt(BOOL_KIND, s.v, NO_SYSTEM_OPTION_V, Val_true); }),
            unix_error_text(-WSAENOPROTOOPT, "setsockopt"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_getsockopt(BOOL_KIND, s.v, NO_SYSTEM_OPTION_V); }),
            unix_error_text(-WSAENOPROTOOPT, "getsockopt"));
  // Kinds run from 0 to 4, so 5 is the first invalid one. It is reported as EINVAL under the plain
  // name.
  EXPECT_EQ(unix_raised([&] { vorn_unix_getsockopt(Val_int(5), s.v, Val_int(0)); }),
            unix_error_text(EINVAL, "getsockopt"));
  // From here on the socket is closed on purpose, so that every call below fails and shows the
  // name it reports.
  vorn_unix_close(s.v);
  // Indexed by kind, in the order of the kind constants: 2 is the linger getter,
  // "getsockopt_optint".
  const char *getters[] = {"getsockopt", "getsockopt_int", "getsockopt_optint", "getsockopt_float",
                           "getsockopt_error"};
  for (int kind = 0; kind < 5; kind++)
    EXPECT_EQ(unix_raised([&] { vorn_unix_getsockopt(Val_int(kind), s.v, Val_int(0)); }),
              unix_error_text(-WSAENOTSOCK, getters[kind]));
  EXPECT_EQ(unix_raised([&] { vorn_unix_setsockopt(FLOAT_KIND, s.v, Val_int(0), vorn_copy_double(1)); }),
            unix_error_text(-WSAENOTSOCK, "setsockopt_float"));
}

TEST_F(UnixTest, HostEntries) {
  EXPECT_GT(vorn_string_length(vorn_unix_gethostname(Val_unit)), 0u);
  // In a host entry, field 0 is the name, field 2 the address family and field 3 the array of
  // addresses.
  rooted entry(vorn_unix_gethostbyname(str("localhost")));
  EXPECT_EQ(Field(entry.v, 2), PF_INET_V);
  EXPECT_TRUE(holds_localhost(Field(entry.v, 3)));
  rooted back(vorn_unix_gethostbyaddr(string_value(localhost_addr)));
  EXPECT_GT(vorn_string_length(Field(back.v, 0)), 0u);
  EXPECT_TRUE(holds_localhost(Field(back.v, 3)));
  // The first name must not be cut to "local" at its NUL. The second uses the reserved .invalid
  // domain, which never resolves.
  for (std::string bad : {std::string("local\0host", 10), std::string("no-such-host.invalid")})
    EXPECT_EQ(raised_text([&] { vorn_unix_gethostbyname(string_value(bad)); }), "Not_found") << bad;
}

TEST_F(UnixTest, ProtocolAndServiceEntries) {
  rooted tcp(vorn_unix_getprotobyname(str("tcp")));
  // 6 is the protocol number of TCP, and 17 below is that of UDP.
  EXPECT_EQ(Field(tcp.v, 2), Val_int(6));
  EXPECT_EQ(text(Field(vorn_unix_getprotobynumber(Val_int(17)), 0)), "udp");
  rooted http(vorn_unix_getservbyname(str("http"), str("tcp")));
  // A service entry holds the port in field 2, as an ordinary number in host byte order, and the
  // protocol in field 3.
  EXPECT_EQ(Field(http.v, 2), Val_int(80));
  EXPECT_EQ(text(Field(http.v, 3)), "tcp");
  EXPECT_EQ(text(Field(vorn_unix_getservbyport(Val_int(80), str("tcp")), 0)), "http");
  EXPECT_EQ(raised_text([] { vorn_unix_getprotobyname(str("no-such-protocol")); }), "Not_found");
  EXPECT_EQ(raised_text([] { vorn_unix_getprotobynumber(Val_int(254)); }), "Not_found");
  // Cut at the NUL, "ht" might be looked up as a name; the whole string is refused instead. The
  // protocol argument below gets the same check.
  EXPECT_EQ(raised_text([] { vorn_unix_getservbyname(string_value(std::string("ht\0tp", 5)), str("tcp")); }),
            "Not_found");
  EXPECT_EQ(raised_text([] { vorn_unix_getservbyport(Val_int(80), string_value(std::string("t\0cp", 4))); }),
            "Not_found");
}

TEST_F(UnixTest, AddressInformation) {
  // AI_SOCKTYPE SOCK_STREAM, AI_FAMILY PF_INET
  rooted options(list_of({vorn_alloc_1(1, SOCK_STREAM_V), vorn_alloc_1(0, PF_INET_V)}));
  rooted infos(vorn_unix_getaddrinfo(str("localhost"), str("80"), options.v));
  // Without this assertion an empty list would skip the loop and pass unnoticed.
  ASSERT_GT(list_length(infos.v), 0);
  // In a list cell, field 0 is the element and field 1 the rest.
  for (value l = infos.v; l != Val_emptylist; l = Field(l, 1)) {
    value info = Field(l, 0);
    EXPECT_EQ(Field(info, 0), PF_INET_V);
    EXPECT_EQ(Field(info, 1), SOCK_STREAM_V);
    value addr = Field(info, 3);
    // Tag 1 marks an internet address, a block of the address bytes and the port.
    EXPECT_EQ(Tag_val(addr), 1u);
    EXPECT_EQ(text(Field(addr, 0)), localhost_addr);
    EXPECT_EQ(Field(addr, 1), Val_int(80));
  }
  // Failures are empty lists, not exceptions.
  EXPECT_EQ(vorn_unix_getaddrinfo(str("no-such-host.invalid"), str(""), Val_emptylist), Val_emptylist);
  // A node name with a NUL also gives the empty list.
  EXPECT_EQ(vorn_unix_getaddrinfo(string_value(std::string("a\0b", 3)), str(""), Val_emptylist),
            Val_emptylist);
  // NI_NUMERICHOST, NI_NUMERICSERV
  rooted names(vorn_unix_getnameinfo(loopback(80), list_of({Val_int(1), Val_int(3)})));
  // With the numeric flags both parts come back as digits, so no lookup can change the result.
  EXPECT_EQ(text(Field(names.v, 0)), "127.0.0.1");
  EXPECT_EQ(text(Field(names.v, 1)), "80");
}
