// Descriptor values: comparison and hashing, C-runtime descriptors bound on first use,
// close-on-exec as inheritance, close, dup and dup2, channels, the process identifier.
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "unix_fixture.h"
#include "vorn/compare.h"
#include "vorn/hash.h"
#include "vorn/io.h"

// Exercises descriptor values built on real Windows pipes and sockets, checking both the
// descriptor block and the operating system's view of its handle. A block holds the handle and,
// once it is needed, a C-runtime number bound to it; duplicating, replacing, closing and making
// channels must keep the two consistent. Data written at one end of a pipe and read at the other
// proves where a handle really leads. Errors are compared as the text of the exception raised.
VORN_PRIM value vorn_unix_dup(value cloexec, value fd);
VORN_PRIM value vorn_unix_dup2(value cloexec, value fd1, value fd2);
VORN_PRIM value vorn_unix_set_close_on_exec(value fd);
VORN_PRIM value vorn_unix_clear_close_on_exec(value fd);
VORN_PRIM value vorn_unix_set_nonblock(value fd);
VORN_PRIM value vorn_unix_clear_nonblock(value fd);
VORN_PRIM value vorn_unix_getpid(value unit);
VORN_PRIM value vorn_unix_inchannel_of_filedescr(value fd);
VORN_PRIM value vorn_unix_outchannel_of_filedescr(value fd);
VORN_PRIM value vorn_unix_filedescr_of_channel(value vchan);

namespace {

// A pipe whose ends are handle descriptors (made here without the library's pipe).
struct pipe_ends {
  rooted read, write;
  explicit pipe_ends(bool inheritable = true) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable};
    HANDLE r, w;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does
    // not allow that.
    EXPECT_TRUE(CreatePipe(&r, &w, &sa, 4096));
    // read is already a root here, so it stays valid if the next allocation collects.
    read.v = vorn_win32_alloc_handle(r);
    write.v = vorn_win32_alloc_handle(w);
  }
};

value some(bool b) { return vorn_alloc_some(Val_bool(b)); }

std::string read_handle(HANDLE h, DWORD n) {
  std::string s(n, '\0');
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, s.data(), n, &got, nullptr));
  // A pipe read returns what is there, which may be less than n, so the string is cut to the bytes
  // received.
  s.resize(got);
  return s;
}

} // namespace

TEST_F(UnixTest, DescriptorsOfOneHandleCompareEqualAndHashAlike) {
  pipe_ends p;
  // A second block around the same handle: equality must come from the handle and not from the
  // block's address.
  rooted a(vorn_win32_alloc_handle(Handle_val(p.read.v)));
  EXPECT_EQ(vorn_compare(a.v, p.read.v), Val_int(0));
  EXPECT_NE(vorn_compare(a.v, p.write.v), Val_int(0));
  // Swapping the operands must negate the result, as an ordering requires.
  EXPECT_EQ(vorn_compare(a.v, p.write.v), Val_int(-Int_val(vorn_compare(p.write.v, a.v))));
  EXPECT_EQ(vorn_hash(Val_int(10), Val_int(100), Val_int(0), a.v),
            vorn_hash(Val_int(10), Val_int(100), Val_int(0), p.read.v));
  EXPECT_EQ(std::string(Custom_ops_val(a.v)->identifier), "_handle");
  // No C-runtime number exists yet, and bit 0 of flags_fd, which set_nonblock clears on sockets,
  // starts out set.
  EXPECT_EQ(Filedescr_val(a.v)->crt_fd, -1);
  EXPECT_EQ(Filedescr_val(a.v)->flags_fd, 1);
}

TEST_F(UnixTest, TheCRuntimeDescriptorIsCreatedOnceOnFirstUse) {
  pipe_ends p;
  // This getter only reports the number and does not create one; the next call does.
  EXPECT_EQ(vorn_win32_get_CRT_fd(p.write.v), -1);
  int crt = vorn_win32_CRT_fd_of_filedescr(p.write.v);
  // Numbers 0 to 2 belong to the standard streams.
  ASSERT_GE(crt, 3);
  EXPECT_EQ(vorn_win32_CRT_fd_of_filedescr(p.write.v), crt);
  EXPECT_EQ(vorn_win32_get_CRT_fd(p.write.v), crt);
  EXPECT_EQ((HANDLE)_get_osfhandle(crt), Handle_val(p.write.v));
  // Binary mode: no CR is added.
  ASSERT_EQ(_write(crt, "a\nb", 3), 3);
  EXPECT_EQ(read_handle(Handle_val(p.read.v), 16), "a\nb");
}

TEST_F(UnixTest, ThreadsRacingForTheCRuntimeDescriptorGetTheSameOne) {
  pipe_ends p;
  value fd = p.read.v;
  // -7 is neither a usable number nor the -1 of an unbound descriptor, so a slot no thread filled
  // stands out. Each thread writes its own element, which needs no lock.
  std::vector<int> got(8, -7);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { got[i] = vorn_win32_CRT_fd_of_filedescr(fd); });
  for (auto &t : threads) t.join();
  for (int n : got) EXPECT_EQ(n, got[0]);
  // Agreement alone is not enough; the shared number must also lead to the original handle.
  EXPECT_EQ((HANDLE)_get_osfhandle(got[0]), Handle_val(p.read.v));
}

TEST_F(UnixTest, CloseOnExecIsHandleInheritance) {
  pipe_ends p;
  HANDLE h = Handle_val(p.read.v);
  vorn_unix_set_close_on_exec(p.read.v);
  // Close-on-exec has no flag of its own in the handle: setting it clears the inherit flag, and
  // clearing it sets that flag again.
  EXPECT_FALSE(handle_is_inheritable(h));
  vorn_unix_clear_close_on_exec(p.read.v);
  EXPECT_TRUE(handle_is_inheritable(h));
  EXPECT_FALSE(vorn_unix_cloexec_p(Val_none));
  EXPECT_TRUE(vorn_unix_cloexec_p(some(true)));
  EXPECT_FALSE(vorn_unix_cloexec_p(some(false)));
}

TEST_F(UnixTest, DupGivesAnInheritableCopyUnlessCloseOnExec) {
  // The originals are not inheritable, so an inheritable copy owes that to dup and not to its
  // source.
  pipe_ends p(false);
  rooted plain(vorn_unix_dup(Val_none, p.write.v));
  rooted kept(vorn_unix_dup(some(false), p.write.v));
  rooted closed(vorn_unix_dup(some(true), p.write.v));
  EXPECT_TRUE(handle_is_inheritable(Handle_val(plain.v)));
  EXPECT_TRUE(handle_is_inheritable(Handle_val(kept.v)));
  EXPECT_FALSE(handle_is_inheritable(Handle_val(closed.v)));
  EXPECT_NE(Handle_val(plain.v), Handle_val(p.write.v));
  // The copy starts without a C-runtime number and would get one on first use.
  EXPECT_EQ(vorn_win32_get_CRT_fd(plain.v), -1);
  // The copy writes into the same pipe.
  DWORD n;
  ASSERT_TRUE(WriteFile(Handle_val(closed.v), "xy", 2, &n, nullptr));
  EXPECT_EQ(read_handle(Handle_val(p.read.v), 2), "xy");
  for (value fd : {plain.v, kept.v, closed.v}) vorn_unix_close(fd);
}

TEST_F(UnixTest, Dup2ReplacesTheTargetInPlace) {
  pipe_ends a, b;
  HANDLE old = Handle_val(b.write.v);
  rooted copy(b.write.v);  // another reference to the same descriptor block
  vorn_unix_dup2(some(true), a.write.v, b.write.v);
  // The handle the target held before is closed by the replacement.
  EXPECT_FALSE(handle_is_open(old));
  // The new handle is stored inside the existing block, so every reference to that block sees it.
  EXPECT_EQ(Handle_val(copy.v), Handle_val(b.write.v));
  EXPECT_FALSE(handle_is_inheritable(Handle_val(b.write.v)));
  DWORD n;
  ASSERT_TRUE(WriteFile(Handle_val(copy.v), "q", 1, &n, nullptr));
  // b's descriptor now writes into a's pipe, which proves the direction of the replacement.
  EXPECT_EQ(read_handle(Handle_val(a.read.v), 1), "q");
}

TEST_F(UnixTest, Dup2WithCRuntimeDescriptorsKeepsHandleAndNumberTogether) {
  pipe_ends a, b;
  int crt2 = vorn_win32_CRT_fd_of_filedescr(b.write.v);
  vorn_unix_dup2(Val_none, a.write.v, b.write.v);
  // The number stays the same while the handle behind it changes, so code that already holds crt2
  // writes to the new pipe, as the write below confirms.
  EXPECT_EQ(vorn_win32_get_CRT_fd(b.write.v), crt2);
  EXPECT_EQ((HANDLE)_get_osfhandle(crt2), Handle_val(b.write.v));
  EXPECT_TRUE(handle_is_inheritable(Handle_val(b.write.v)));
  ASSERT_EQ(_write(crt2, "zz", 2), 2);
  EXPECT_EQ(read_handle(Handle_val(a.read.v), 2), "zz");
}

TEST_F(UnixTest, Dup2RefusesMixedKinds) {
  pipe_ends p;
  // The last argument asks for an inheritable socket.
  SOCKET s = vorn_win32_socket(AF_INET, SOCK_STREAM, 0, nullptr, true);
  ASSERT_NE(s, INVALID_SOCKET);
  rooted sock(vorn_win32_alloc_socket(s));
  // The kind mismatch is reported as Invalid_argument, not as a Unix_error with a code.
  EXPECT_EQ(unix_raised([&] { vorn_unix_dup2(Val_none, p.read.v, sock.v); }),
            "Invalid_argument: Expected either two file handles or two sockets");
  vorn_unix_close(sock.v);
}

TEST_F(UnixTest, SocketsAreCreatedAndDuplicatedWithTheInheritanceAskedFor) {
  for (bool inherit : {true, false}) {
    SOCKET s = vorn_win32_socket(AF_INET, SOCK_STREAM, 0, nullptr, inherit);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(handle_is_inheritable((HANDLE)s), inherit);
    rooted sock(vorn_win32_alloc_socket(s));
    rooted copy(vorn_unix_dup(some(inherit), sock.v));
    EXPECT_EQ(Descr_kind_val(copy.v), KIND_SOCKET);
    EXPECT_NE(Socket_val(copy.v), s);
    // The same flag means the opposite here: it asks dup for close-on-exec, so inherit = true
    // gives a copy that is not inheritable.
    EXPECT_EQ(handle_is_inheritable(Handle_val(copy.v)), !inherit);
    vorn_unix_close(copy.v);
    vorn_unix_close(sock.v);
  }
}

TEST_F(UnixTest, ADescriptorUsedAfterCloseRaisesEBADF) {
  pipe_ends p;
  vorn_unix_close(p.read.v);
  // The block outlives its handle and remembers that it was closed, so a second close raises an
  // error instead of reaching a handle number the system may have reused.
  EXPECT_EQ(unix_raised([&] { vorn_unix_close(p.read.v); }), unix_error_text(EBADF, "close"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_dup(Val_none, p.read.v); }), unix_error_text(EBADF, "dup"));
  // Closing through the C-runtime descriptor releases the handle too.
  HANDLE h = Handle_val(p.write.v);
  int crt = vorn_win32_CRT_fd_of_filedescr(p.write.v);
  vorn_unix_close(p.write.v);
  EXPECT_FALSE(handle_is_open(h));
  struct _stat64 st;
  // The C-runtime number has gone along with the handle.
  EXPECT_EQ(_fstat64(crt, &st), -1);
  EXPECT_EQ(unix_raised([&] { vorn_unix_close(p.write.v); }), unix_error_text(EBADF, "close"));
}

TEST_F(UnixTest, NonBlockingSwitchesWorkOnSocketsAndRaiseOnFiles) {
  SOCKET s = vorn_win32_socket(AF_INET, SOCK_STREAM, 0, nullptr, false);
  rooted sock(vorn_win32_alloc_socket(s));
  vorn_unix_set_nonblock(sock.v);
  // Bit 0 set means blocking, so the switch to non-blocking clears it.
  EXPECT_EQ(Filedescr_val(sock.v)->flags_fd & 1, 0);
  vorn_unix_clear_nonblock(sock.v);
  EXPECT_EQ(Filedescr_val(sock.v)->flags_fd & 1, 1);
  vorn_unix_close(sock.v);
  pipe_ends p;
  std::string raised = unix_raised([&] { vorn_unix_set_nonblock(p.read.v); });
  // Only the function name and the empty argument are checked; the whole text is printed on
  // failure.
  EXPECT_NE(raised.find(", vorn_unix_set_nonblock, )"), std::string::npos) << raised;
}

TEST_F(UnixTest, ChannelsOnDescriptorsAndDescriptorsOfChannels) {
  pipe_ends p;
  rooted out(vorn_unix_outchannel_of_filedescr(p.write.v));
  channel *ch = Channel(out.v);
  // Making the channel binds a C-runtime number to the descriptor, and the channel uses that same
  // number.
  EXPECT_EQ(ch->fd, vorn_win32_get_CRT_fd(p.write.v));
  vorn_ml_output_bytes(out.v, str("hello"), Val_int(0), Val_int(5));
  // The bytes wait in the channel's buffer until the flush; without it the read below would block.
  vorn_ml_flush(out.v);
  EXPECT_EQ(read_handle(Handle_val(p.read.v), 5), "hello");
  rooted back(vorn_unix_filedescr_of_channel(out.v));
  EXPECT_EQ(Handle_val(back.v), Handle_val(p.write.v));
  // The way back reuses the channel's number and does not bind a second one.
  EXPECT_EQ(Filedescr_val(back.v)->crt_fd, ch->fd);
  vorn_ml_close_channel(out.v);
  EXPECT_EQ(unix_raised([&] { vorn_unix_filedescr_of_channel(out.v); }),
            unix_error_text(EBADF, "descr_of_channel"));
  // A datagram socket does not carry a stream.
  SOCKET s = vorn_win32_socket(AF_INET, SOCK_DGRAM, 0, nullptr, false);
  rooted udp(vorn_win32_alloc_socket(s));
  EXPECT_EQ(unix_raised([&] { vorn_unix_inchannel_of_filedescr(udp.v); }),
            unix_error_text(EINVAL, "in_channel_of_descr"));
  vorn_unix_close(udp.v);
}

TEST_F(UnixTest, StandardDescriptorsAndTheProcessIdentifier) {
  rooted out(vorn_unix_filedescr_of_fd(Val_int(1)));
  EXPECT_EQ(Filedescr_val(out.v)->crt_fd, 1);
  EXPECT_EQ(Handle_val(out.v), (HANDLE)_get_osfhandle(1));
  value pid = vorn_unix_getpid(Val_unit);
  EXPECT_EQ(vorn_unix_getpid(Val_unit), pid);
  // The identifier is a process handle carried as an integer, so GetProcessId is needed to compare
  // it with the system's number.
  HANDLE h = (HANDLE)(uintptr_t)Long_val(pid);
  EXPECT_EQ(GetProcessId(h), GetCurrentProcessId());
  EXPECT_TRUE(handle_is_inheritable(h));
}
