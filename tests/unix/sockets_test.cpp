// Sockets: creation with the close-on-exec setting, emulated socket pairs, a client and a
// server over the loopback interface, addresses and their errors.
#include <cerrno>
#include <cstring>

#include "socket_values.h"
#include "vorn/fail.h"
#include "vorn/str.h"

// Drives the socket primitives from one thread, over loopback connections, datagram sockets and
// socket pairs, and compares results and error texts. loopback_connection supplies a connected
// client and server; sent and received move short texts through them. Errors are caught by
// unix_raised, which gives an empty text when nothing was raised, and Winsock codes are expected
// as negative numbers, apart from the positive errno ones. Sockets made by a test itself are
// closed by it.
VORN_PRIM value vorn_unix_socketpair(value cloexec, value domain, value type, value proto);
VORN_PRIM value vorn_unix_shutdown(value sock, value cmd);
VORN_PRIM value vorn_unix_getpeername(value sock);
VORN_PRIM value vorn_unix_recv(value sock, value buf, value ofs, value len, value flags);
VORN_PRIM value vorn_unix_recvfrom(value sock, value buf, value ofs, value len, value flags);
VORN_PRIM value vorn_unix_send(value sock, value buf, value ofs, value len, value flags);
VORN_PRIM value vorn_unix_sendto(value *argv, int argn);
VORN_PRIM value vorn_unix_close(value fd);
VORN_PRIM value vorn_unix_inet_addr_of_string(value s);
VORN_PRIM value vorn_unix_string_of_inet_addr(value a);

namespace {

// A temporary directory of this process's own for the duration of a test (other processes of
// the test run make socket pairs in the shared one at the same time).
class private_temp_directory {
public:
  private_temp_directory() {
    // The path ends with a backslash, so the directory name can be appended directly.
    GetTempPathA(sizeof saved_, saved_);
    dir_ = std::string(saved_) + "vorn-pairs-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    // GetTempPathA looks at TMP first and then at TEMP; both are set so that either lookup gives
    // the new directory.
    SetEnvironmentVariableA("TMP", dir_.c_str());
    SetEnvironmentVariableA("TEMP", dir_.c_str());
  }
  ~private_temp_directory() {
    SetEnvironmentVariableA("TMP", saved_);
    SetEnvironmentVariableA("TEMP", saved_);
    // This removes only an empty directory, so it relies on the socket pairs having deleted their
    // files.
    RemoveDirectoryA(dir_.c_str());
  }

private:
  char saved_[MAX_PATH + 1];
  std::string dir_;
};

// The files of the temporary directory whose names socket pairs use.
int pair_name_files() {
  char dir[MAX_PATH + 1];
  // Asked anew on each call, so the count follows a private_temp_directory in force.
  GetTempPathA(sizeof dir, dir);
  WIN32_FIND_DATAA entry;
  HANDLE h = FindFirstFileA((std::string(dir) + "vrn*.tmp").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return 0;
  // FindFirstFileA has already delivered the first match, so the loop adds only the further ones.
  int n = 1;
  while (FindNextFileA(h, &entry)) n++;
  FindClose(h);
  return n;
}

// These may raise: they hold their buffers unregistered (receiving and sending allocate
// nothing).
std::string received(value sock, int len) {
  value buf = vorn_create_bytes(Val_int(len));
  // A single receive returns what has arrived, up to len, so callers usually ask for more than
  // they expect: 16 for "ping" gives 4 bytes. At the end of the stream n is 0 and the result is
  // empty.
  int n = Int_val(vorn_unix_recv(sock, buf, Val_int(0), Val_int(len), Val_emptylist));
  return std::string(String_val(buf), n);
}

int sent(value sock, const std::string &data) {
  value buf = vorn_alloc_initialized_string(data.size(), data.data());
  return Int_val(vorn_unix_send(sock, buf, Val_int(0), Val_int(data.size()), Val_emptylist));
}

} // namespace

TEST_F(UnixTest, SocketsAreInheritableUnlessCloseOnExec) {
  // The setting may be absent, false or true; absent has to act like false.
  struct {
    bool given, cloexec;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (auto c : cases) {
    rooted s(tcp_socket(c.given ? some_bool(c.cloexec) : Val_none));
    ASSERT_EQ(Descr_kind_val(s.v), KIND_SOCKET);
    EXPECT_EQ(handle_is_inheritable(Handle_val(s.v)), !c.cloexec) << c.given << c.cloexec;
    vorn_unix_close(s.v);
    // vorn_unix_close must close the system's handle, not just mark the value.
    EXPECT_FALSE(handle_is_open(Handle_val(s.v)));
  }
  EXPECT_EQ(unix_raised([] { vorn_unix_socket(Val_none, PF_INET_V, SOCK_STREAM_V, Val_int(12345)); }),
            unix_error_text(-WSAEPROTONOSUPPORT, "socket"));
}

// The pair carries data both ways and follows the close-on-exec setting, over Unix-domain
// sockets or, where the system has none, over the loopback interface; the temporary name is
// gone afterwards.
TEST_F(UnixTest, SocketPairsConnectTheirEnds) {
  // Must come before the first count, which would otherwise look at the shared directory.
  private_temp_directory temp;
  int before = pair_name_files();
  for (bool cloexec : {false, true}) {
    // The root holds a valid value even if making the pair raises.
    rooted pair(Val_unit);
    std::string error = unix_raised([&] {
      pair.v = vorn_unix_socketpair(some_bool(cloexec), PF_UNIX_V, SOCK_STREAM_V, Val_int(0));
    });
    // Checked before the assertion on the error, so a leftover file is noticed even when making
    // the pair failed.
    EXPECT_EQ(pair_name_files(), before);
    ASSERT_EQ(error, "");
    value a = Field(pair.v, 0), b = Field(pair.v, 1);
    EXPECT_EQ(sent(a, "ping"), 4);
    EXPECT_EQ(received(b, 16), "ping");
    EXPECT_EQ(sent(b, "pong!"), 5);
    EXPECT_EQ(received(a, 16), "pong!");
    for (value s : {a, b}) {
      EXPECT_EQ(handle_is_inheritable(Handle_val(s)), !cloexec);
      vorn_unix_close(s);
    }
  }
}

TEST_F(UnixTest, ClientAndServerOverLoopback) {
  loopback_connection c;
  EXPECT_GT(c.port, 0);
  value peer = vorn_unix_getpeername(c.client.v);
  EXPECT_EQ(Tag_val(peer), 1u);
  EXPECT_EQ(text(Field(peer, 0)), std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(Field(peer, 1), Val_int(c.port));
  EXPECT_EQ(sent(c.client.v, "hello"), 5);
  EXPECT_EQ(received(c.server.v, 100), "hello");
  EXPECT_EQ(sent(c.server.v, "world"), 5);
  EXPECT_EQ(received(c.client.v, 100), "world");
  // After the client stops sending, the server reads the end of the stream.
  vorn_unix_shutdown(c.client.v, Val_int(1));
  EXPECT_EQ(received(c.server.v, 100), "");
}

TEST_F(UnixTest, AcceptedSocketsFollowCloseOnExec) {
  loopback_connection c;
  for (bool cloexec : {false, true}) {
    rooted client(tcp_socket());
    // The connection completes in the listener's queue before anyone accepts it, so one thread can
    // connect first and accept afterwards.
    vorn_unix_connect(client.v, loopback(c.port));
    // The fixture's own client was accepted in its constructor, so this takes the new one.
    rooted accepted(vorn_unix_accept(some_bool(cloexec), c.listener.v));
    value s = Field(accepted.v, 0);
    EXPECT_EQ(handle_is_inheritable(Handle_val(s)), !cloexec);
    value peer = Field(accepted.v, 1);
    EXPECT_EQ(Tag_val(peer), 1u);
    EXPECT_EQ(text(Field(peer, 0)), std::string("\x7f\0\0\x01", 4));
    vorn_unix_close(s);
    vorn_unix_close(client.v);
  }
}

TEST_F(UnixTest, OneSendMovesAtMost65536Bytes) {
  loopback_connection c;
  rooted big(vorn_create_bytes(Val_int(100000)));
  memset(Bytes_val(big.v), 'x', 100000);
  // The result is the number of bytes taken, 65536 of the 100000 asked for; a caller has to send
  // the rest itself.
  EXPECT_EQ(vorn_unix_send(c.client.v, big.v, Val_int(0), Val_int(100000), Val_emptylist),
            Val_int(65536));
  // Received at an offset, in pieces of at most 65536 bytes.
  rooted buf(vorn_create_bytes(Val_int(70000)));
  int total = 0;
  // A stream does not keep the boundaries of a send, so the bytes may arrive in several pieces.
  while (total < 65536) {
    // Offset 10 plus length 69990 ends exactly at the 70000 bytes of the buffer. Each round writes
    // to the same place, as only the count and the first byte are checked.
    int n = Int_val(vorn_unix_recv(c.server.v, buf.v, Val_int(10), Val_int(69990), Val_emptylist));
    // A result of 0 would otherwise keep the loop going forever.
    ASSERT_GT(n, 0);
    EXPECT_EQ(Byte(buf.v, 10), 'x');
    total += n;
  }
  EXPECT_EQ(total, 65536);
}

TEST_F(UnixTest, DatagramsCarryTheirSender) {
  rooted a(vorn_unix_socket(Val_none, PF_INET_V, SOCK_DGRAM_V, Val_int(0)));
  rooted b(vorn_unix_socket(Val_none, PF_INET_V, SOCK_DGRAM_V, Val_int(0)));
  // Port 0 lets the system choose a free port; getsockname then tells which one it was.
  vorn_unix_bind(a.v, loopback(0));
  vorn_unix_bind(b.v, loopback(0));
  rooted to(vorn_unix_getsockname(b.v));
  int from_port = Int_val(Field(vorn_unix_getsockname(a.v), 1));
  rooted msg(vorn_alloc_initialized_string(8, "datagram"));
  // Offset 1 and length 5 cut "atagr" out of "datagram", so an ignored offset would show in the
  // received text.
  value args[6] = {a.v, msg.v, Val_int(1), Val_int(5), Val_emptylist, to.v};
  EXPECT_EQ(vorn_unix_sendto(args, 6), Val_int(5));
  rooted buf(vorn_create_bytes(Val_int(32)));
  rooted res(vorn_unix_recvfrom(b.v, buf.v, Val_int(0), Val_int(32), Val_emptylist));
  EXPECT_EQ(Field(res.v, 0), Val_int(5));
  EXPECT_EQ(std::string(String_val(buf.v), 5), "atagr");
  // The second part of the result is the sender's address, whose port must be the one a was bound
  // to.
  EXPECT_EQ(Field(Field(res.v, 1), 1), Val_int(from_port));
  vorn_unix_close(a.v);
  vorn_unix_close(b.v);
}

TEST_F(UnixTest, SocketErrorsNameTheCall) {
  loopback_connection c;
  rooted unconnected(tcp_socket());
  rooted closed(tcp_socket());
  vorn_unix_close(closed.v);
  // The listener holds this port. The failed bind leaves the socket usable for the later cases.
  EXPECT_EQ(unix_raised([&] { vorn_unix_bind(unconnected.v, loopback(c.port)); }),
            unix_error_text(-WSAEADDRINUSE, "bind"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_getpeername(unconnected.v); }),
            unix_error_text(-WSAENOTCONN, "getpeername"));
  EXPECT_EQ(unix_raised([&] { received(closed.v, 4); }), unix_error_text(-WSAENOTSOCK, "recv"));
  EXPECT_EQ(unix_raised([&] { sent(closed.v, "x"); }), unix_error_text(-WSAENOTSOCK, "send"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_listen(closed.v, Val_int(1)); }),
            unix_error_text(-WSAENOTSOCK, "listen"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_shutdown(closed.v, Val_int(2)); }),
            unix_error_text(-WSAENOTSOCK, "shutdown"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_accept(Val_none, closed.v); }),
            unix_error_text(-WSAENOTSOCK, "accept"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_getsockname(closed.v); }),
            unix_error_text(-WSAENOTSOCK, "getsockname"));
  // Nothing listens on the port once its listener is closed.
  int port = c.port;
  // The port number was copied before this, as it is still needed for the connect below.
  closesocket(Socket_val(c.listener.v));
  // A new socket takes the place of the closed one, so the fixture's destructor closes a live
  // handle. It is not bound, so the port stays without a listener.
  c.listener.v = tcp_socket();
  EXPECT_EQ(unix_raised([&] { vorn_unix_connect(unconnected.v, loopback(port)); }),
            unix_error_text(-WSAECONNREFUSED, "connect"));
}

TEST_F(UnixTest, UnixDomainAddressesAreChecked) {
  rooted s(tcp_socket());
  // The path field of a Unix-domain address has 108 bytes including the terminating zero, so 108
  // characters are one too many.
  std::string long_path(108, 'p');
  // The address is refused for itself, even though s is an Internet socket, and the error names no
  // call but the whole path.
  EXPECT_EQ(unix_raised([&] { vorn_unix_bind(s.v, unix_addr(long_path)); }),
            unix_error_text(ENAMETOOLONG, "", long_path));
  std::string nul_path("a\0b", 3);
  EXPECT_EQ(unix_raised([&] { vorn_unix_bind(s.v, unix_addr(nul_path)); }),
            unix_error_text(ENOENT, "", nul_path));
  vorn_unix_close(s.v);
}

TEST_F(UnixTest, NumericAddresses) {
  struct {
    // The bytes are a std::string because most of the addresses contain zeros: "::1" is fifteen of
    // them and a final 1, 16 bytes in all.
    const char *text;
    std::string bytes;
  } cases[] = {{"127.0.0.1", std::string("\x7f\0\0\x01", 4)},
               {"::1", std::string(15, '\0') + "\x01"},
               {"10.1.2.3", "\x0a\x01\x02\x03"}};
  for (auto &c : cases) {
    rooted a(vorn_unix_inet_addr_of_string(str(c.text)));
    EXPECT_EQ(text(a.v), c.bytes) << c.text;
    // Converting back must give the same text, so each case is checked in both directions.
    EXPECT_EQ(text(vorn_unix_string_of_inet_addr(a.v)), c.text);
  }
  // The first text is a valid address followed by a zero byte, 8 bytes in all. It must be refused,
  // not read only up to the zero.
  for (std::string bad : {std::string("1.2.3.4\0", 8), std::string("no-address"), std::string("")})
    EXPECT_EQ(raised_text([&] { vorn_unix_inet_addr_of_string(vorn_alloc_initialized_string(bad.size(), bad.data())); }),
              "Failure: inet_addr_of_string")
        << bad;
}
