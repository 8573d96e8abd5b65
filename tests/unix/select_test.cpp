// select over sockets only (the system's select) and over mixtures of pipes, files and
// sockets (the emulation with worker threads).
#include <cerrno>

#include <algorithm>
#include <set>
#include <vector>

#include "socket_values.h"
#include "vorn/floats.h"
#include "vorn/str.h"

// Checks which descriptors select reports as ready. select_on passes three lists and a timeout in
// seconds, then copies the resulting lists into vectors of plain handles, which later allocations
// cannot disturb. Several tests first call it with a short timeout while nothing is ready, then
// write something and call it again with ten seconds, a limit reached only on failure. Pipes and
// sockets are closed by the destructors of their holders, while single sockets and files are
// closed by the test.
VORN_PRIM value vorn_unix_select(value readfds, value writefds, value exceptfds, value timeout);
VORN_PRIM value vorn_unix_setsockopt(value kind, value sock, value option, value val);
VORN_PRIM value vorn_unix_recv(value sock, value buf, value ofs, value len, value flags);
VORN_PRIM value vorn_unix_send(value sock, value buf, value ofs, value len, value flags);
VORN_PRIM value vorn_unix_close(value fd);

namespace {

struct pipe_ends {
  rooted read, write;
  pipe_ends() {
    HANDLE r, w;
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 4096));
    read.v = vorn_win32_alloc_handle(r);
    write.v = vorn_win32_alloc_handle(w);
  }
  void put(const char *data) {
    DWORD n;
    // The terminating zero is not sent. The tests write one byte at a time, far below the 4096 of
    // the pipe, so the write does not need a reader.
    EXPECT_TRUE(WriteFile(Handle_val(write.v), data, (DWORD)strlen(data), &n, nullptr));
  }
  // Closes whatever handles the two values hold at the end, so a test that closes an end itself
  // must replace the handle there.
  ~pipe_ends() {
    CloseHandle(Handle_val(read.v));
    CloseHandle(Handle_val(write.v));
  }
};

struct selected {
  std::vector<HANDLE> read, write, except;
};

std::vector<HANDLE> handles(value l) {
  std::vector<HANDLE> hs;
  for (; l != Val_emptylist; l = Field(l, 1)) hs.push_back(Handle_val(Field(l, 0)));
  return hs;
}

// May raise: it registers nothing (select registers its arguments itself).
selected select_on(value r, value w, value e, double timeout) {
  value t = vorn_copy_double(timeout);
  value res = vorn_unix_select(r, w, e, t);
  return {handles(Field(res, 0)), handles(Field(res, 1)), handles(Field(res, 2))};
}

// For results with several ready handles whose order is not checked. A set also hides duplicates.
std::set<HANDLE> as_set(const std::vector<HANDLE> &hs) { return std::set<HANDLE>(hs.begin(), hs.end()); }

void send_text(value sock, const char *data) {
  value buf = vorn_alloc_initialized_string(strlen(data), data);
  vorn_unix_send(sock, buf, Val_int(0), Val_int(strlen(data)), Val_emptylist);
}

} // namespace

TEST_F(UnixTest, SelectWithNothingToWaitFor) {
  // With three empty lists the call must come back for a positive, a negative and a zero timeout.
  for (double timeout : {0.2, -1.0, 0.0}) {
    selected s = select_on(Val_emptylist, Val_emptylist, Val_emptylist, timeout);
    EXPECT_TRUE(s.read.empty() && s.write.empty() && s.except.empty()) << timeout;
  }
}

TEST_F(UnixTest, SelectOverAPipeAndASocket) {
  pipe_ends p;
  loopback_connection c;
  HANDLE pipe = Handle_val(p.read.v), sock = Handle_val(c.server.v);
  selected s = select_on(list_of({p.read.v, c.server.v}), Val_emptylist, Val_emptylist, 0.2);
  EXPECT_TRUE(s.read.empty());
  p.put("x");
  s = select_on(list_of({p.read.v, c.server.v}), Val_emptylist, Val_emptylist, 10.0);
  // Only the pipe has data; the socket in the same list must not be reported with it.
  EXPECT_EQ(s.read, std::vector<HANDLE>{pipe});
  send_text(c.client.v, "y");
  s = select_on(list_of({p.read.v, c.server.v}), Val_emptylist, Val_emptylist, 10.0);
  // The "x" was never read, so the pipe is ready again: select does not consume the data it finds.
  EXPECT_EQ(as_set(s.read), (std::set<HANDLE>{pipe, sock}));
  // Connected sockets are writable; a pipe's write end always is.
  s = select_on(Val_emptylist, list_of({c.client.v, p.write.v}), Val_emptylist, 10.0);
  EXPECT_EQ(as_set(s.write), (std::set<HANDLE>{Handle_val(c.client.v), Handle_val(p.write.v)}));
}

TEST_F(UnixTest, SelectOverSocketsOnly) {
  loopback_connection c;
  // The client is in both lists. It can be written but has nothing to read, so it must show up in
  // the write result only.
  selected s = select_on(list_of({c.server.v, c.client.v}), list_of({c.client.v}), Val_emptylist, 0.1);
  EXPECT_TRUE(s.read.empty());
  EXPECT_EQ(s.write, std::vector<HANDLE>{Handle_val(c.client.v)});
  send_text(c.client.v, "z");
  s = select_on(list_of({c.server.v, c.client.v}), Val_emptylist, Val_emptylist, 10.0);
  EXPECT_EQ(s.read, std::vector<HANDLE>{Handle_val(c.server.v)});
}

TEST_F(UnixTest, SelectFindsFilesAndUnboundSocketsReadyAtOnce) {
  std::string path = temp_path("select-file");
  // The file goes away when its handle is closed, so the test needs no deletion step.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  rooted file(vorn_win32_alloc_handle(f));
  rooted unbound(tcp_socket());
  pipe_ends p;
  // Nothing else is waited for: these results are known before any wait.
  selected s = select_on(list_of({p.read.v, file.v, unbound.v}), list_of({file.v}), Val_emptylist, -1.0);
  // The idle pipe is missing from the result, and it did not hold up the call.
  EXPECT_EQ(as_set(s.read), (std::set<HANDLE>{f, Handle_val(unbound.v)}));
  EXPECT_EQ(s.write, std::vector<HANDLE>{f});
  vorn_unix_close(unbound.v);
  CloseHandle(f);
}

TEST_F(UnixTest, SelectReportsARepeatedPipeOnce) {
  pipe_ends p, q, idle;
  p.put("p");
  q.put("q");
  selected s = select_on(list_of({p.read.v, idle.read.v, p.read.v, q.read.v}), Val_emptylist,
                         Val_emptylist, 10.0);
  // Sorting makes the order irrelevant but keeps duplicates, so a second entry for p would still
  // fail the comparison; as_set would hide it.
  std::sort(s.read.begin(), s.read.end());
  std::vector<HANDLE> expected = {Handle_val(p.read.v), Handle_val(q.read.v)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s.read, expected);
}

TEST_F(UnixTest, SelectFindsAPipeWithoutWriterReadable) {
  pipe_ends p;
  CloseHandle(Handle_val(p.write.v));
  // Keeps the destructor from closing the old handle number a second time, when it might already
  // belong to something else.
  Handle_val(p.write.v) = INVALID_HANDLE_VALUE;
  // A read on this pipe would fail at once instead of blocking, and that counts as readable.
  selected s = select_on(list_of({p.read.v}), Val_emptylist, Val_emptylist, 10.0);
  EXPECT_EQ(s.read, std::vector<HANDLE>{Handle_val(p.read.v)});
}

// Watching a socket from a worker makes it non-blocking for a while; a blocking socket is
// blocking again afterwards: with a receive timeout it times out instead of failing at once.
TEST_F(UnixTest, SelectLeavesBlockingSocketsBlocking) {
  pipe_ends p;
  loopback_connection c;
  // The pipe in the list makes this a mixed call, so the socket is watched by a worker and not by
  // the system's select.
  selected s = select_on(list_of({p.read.v, c.server.v}), Val_emptylist, Val_emptylist, 0.1);
  EXPECT_TRUE(s.read.empty());
  vorn_unix_setsockopt(Val_int(3), c.server.v, Val_int(0), vorn_copy_double(0.2));
  // A socket left non-blocking would fail with WSAEWOULDBLOCK instead of the timeout.
  EXPECT_EQ(unix_raised([&] {
              value buf = vorn_create_bytes(Val_int(4));
              vorn_unix_recv(c.server.v, buf, Val_int(0), Val_int(4), Val_emptylist);
            }),
            unix_error_text(-WSAETIMEDOUT, "recv"));
}

TEST_F(UnixTest, SelectTakesMoreSocketsThanTheSystemSelect) {
  // Winsock's fd_set holds 64 sockets by default; 130 is more than two full sets.
  std::vector<rooted> socks(130);
  rooted list(Val_emptylist);
  for (auto &s : socks) {
    s.v = tcp_socket();
    list.v = vorn_alloc_2(0, s.v, list.v);
  }
  // Sockets that were never bound are reported readable at once, so all 130 are expected without
  // any traffic.
  selected sel = select_on(list.v, Val_emptylist, Val_emptylist, -1.0);
  EXPECT_EQ(sel.read.size(), socks.size());
  for (auto &s : socks) vorn_unix_close(s.v);
}

TEST_F(UnixTest, SelectErrors) {
  // An event is a valid open handle but no pipe, file or socket, so select has to refuse it.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  rooted odd(vorn_win32_alloc_handle(event));
  pipe_ends p;
  EXPECT_EQ(unix_raised([&] { select_on(list_of({p.read.v, odd.v}), Val_emptylist, Val_emptylist, 1.0); }),
            unix_error_text(EBADF, "select"));
  CloseHandle(event);
  rooted closed(tcp_socket());
  vorn_unix_close(closed.v);
  // The list holds a socket value only, so the error is Winsock's own and not EBADF as above.
  EXPECT_EQ(unix_raised([&] { select_on(list_of({closed.v}), Val_emptylist, Val_emptylist, 1.0); }),
            unix_error_text(-WSAENOTSOCK, "select"));
}
