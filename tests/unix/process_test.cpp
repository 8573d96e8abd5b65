// Processes: creation with the caller's standard handles and the parent's inheritable handles,
// the command line and environment passed unchanged, waiting with and without no-hang,
// termination, system, and the exec family's arguments and errors.
#include <cerrno>

#include "unix_fixture.h"
#include "vorn/alloc.h"

// Runs this test program again as a child, with a mode word on its command line, and checks what
// the process primitives report about it. child_command builds the two strings, pipe_ends supplies
// the standard handles, and run_child joins them: create, close the parent's output end, read to
// the end, wait. Tests that must act while the child is alive, such as feeding its input or
// holding a lock, do those steps themselves. Values needed after a later allocation are kept in
// rooted holders.
VORN_PRIM value vorn_unix_create_process_native(value cmd, value cmdline, value env, value fd1,
                                                value fd2, value fd3);
VORN_PRIM value vorn_unix_create_process(value *argv, int argn);
VORN_PRIM value vorn_unix_waitpid(value flags, value pid);
VORN_PRIM value vorn_unix_terminate_process(value pid);
VORN_PRIM value vorn_unix_system(value cmd);
VORN_PRIM value vorn_unix_execv(value path, value args);
VORN_PRIM value vorn_unix_execvp(value path, value args);
VORN_PRIM value vorn_unix_execve(value path, value args, value env);

namespace {

std::string utf8(const std::wstring &w) {
  // Three bytes for each UTF-16 unit are enough: a surrogate pair is two units but only four bytes
  // of UTF-8. The extra byte keeps the buffer non-empty when w is empty; the call then returns 0
  // and so the result is empty.
  std::string s(w.size() * 3 + 1, '\0');
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int)w.size(), s.data(), (int)s.size(),
                              nullptr, nullptr);
  s.resize(n);
  return s;
}

// The command line that starts this program as the child named by `mode`.
std::string child_cmdline(const std::string &mode) {
  // The quotes keep a program path with spaces in it one argument.
  return "\"" + utf8(self_path()) + "\" --child " + mode;
}

// The program name and the command line of a child, kept across allocations.
struct child_command {
  rooted cmd, cmdline;
  explicit child_command(const std::string &mode) {
    cmd.v = str(utf8(self_path()).c_str());
    cmdline.v = str(child_cmdline(mode).c_str());
  }
};

// A pipe of two non-inheritable handle descriptors.
struct pipe_ends {
  rooted read, write;
  pipe_ends() {
    HANDLE r, w;
    // Without security attributes neither end is inheritable, so a child can use them only because
    // process creation passes them on.
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 4096));
    read.v = vorn_win32_alloc_handle(r);
    write.v = vorn_win32_alloc_handle(w);
  }
};

// Reads until ReadFile fails or gives no bytes. On a pipe that happens when the last handle to the
// write end is closed, so the caller must close its own write end first or this waits forever.
std::string read_all(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

value list1(value x) { return vorn_alloc_2(0, x, Val_emptylist); }
constexpr value wnohang = Val_int(0);

struct run_result {
  std::string out;
  int status;
};

// Runs the child with standard input from an empty pipe and standard output into a pipe, with
// the given environment block (or none), and waits for it.
run_result run_child(const std::string &mode, value env = Val_none) {
  // Rooted before the pipes and the strings below allocate.
  rooted renv(env);
  pipe_ends in, out;
  // With no writer left, the child finds its standard input at its end at once.
  CloseHandle(Handle_val(in.write.v));
  child_command c(mode);
  // The same write end serves as standard output and standard error, so the returned text holds
  // both.
  rooted pid(vorn_unix_create_process_native(c.cmd.v, c.cmdline.v, renv.v, in.read.v, out.write.v,
                                             out.write.v));
  // The parent's copy would keep the pipe open after the child ends, and read_all would not
  // return.
  CloseHandle(Handle_val(out.write.v));
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and so
  // would never finish.
  std::string text = read_all(Handle_val(out.read.v));
  value r = vorn_unix_waitpid(Val_emptylist, pid.v);
  EXPECT_EQ(Field(r, 0), pid.v);
  CloseHandle(Handle_val(in.read.v));
  CloseHandle(Handle_val(out.read.v));
  // The wait gives a pair of pid and status block; the first field of the block is the exit code,
  // 7 for the mode "exit 7".
  return {text, Int_val(Field(Field(r, 1), 0))};
}

} // namespace

TEST_F(UnixTest, ChildrenGetWorkingStandardHandlesFromNonInheritableOnes) {
  pipe_ends in, out, err;
  rooted pid;
  child_command c("echo");
  value args[6] = {c.cmd.v, c.cmdline.v, Val_none, in.read.v, out.write.v, err.write.v};
  pid.v = vorn_unix_create_process(args, 6);
  for (value fd : {in.read.v, out.write.v, err.write.v}) {
    // Starting the child must not leave the parent's own handles inheritable, or later children
    // would get them too.
    EXPECT_FALSE(handle_is_inheritable(Handle_val(fd)));
    CloseHandle(Handle_val(fd));
  }
  DWORD n;
  ASSERT_TRUE(WriteFile(Handle_val(in.write.v), "ping\n", 5, &n, nullptr));
  // Closing the write end gives the child the end of its input after "ping".
  CloseHandle(Handle_val(in.write.v));
  EXPECT_EQ(read_all(Handle_val(out.read.v)), "ping\n");
  EXPECT_EQ(read_all(Handle_val(err.read.v)), "err\n");
  value r = vorn_unix_waitpid(Val_emptylist, pid.v);
  EXPECT_EQ(Field(r, 0), pid.v);
  EXPECT_EQ(Field(Field(r, 1), 0), Val_int(0));
  EXPECT_EQ(Tag_val(Field(r, 1)), 0u);
  CloseHandle(Handle_val(out.read.v));
  CloseHandle(Handle_val(err.read.v));
}

TEST_F(UnixTest, TheCommandLineReachesTheChildUnchanged) {
  // Backslashes before quotes, a quoted space and shell operators: requoting the line or passing
  // it through a shell would change it.
  const std::string tricky = "a\\ \"b c\" \\\\\"d\" & echo injected | x";
  std::string cmdline = child_cmdline("cmdline " + tricky);
  EXPECT_EQ(run_child("cmdline " + tricky).out, cmdline);
  EXPECT_EQ(run_child("args \"x y\" z\\\\ \"q\\\"r\"").out, "[x y]\n[z\\\\]\n[q\"r]\n");
}

TEST_F(UnixTest, TheEnvironmentBlockIsTheChildsWholeEnvironment) {
  // The length is given because the block contains zero bytes: 8 + 1 for the first entry and 10 +
  // 1 for the second make 20.
  value block = vorn_alloc_initialized_string(20, "VORN_A=1\0VORN_B=two\0");
  rooted env(vorn_alloc_some(block));
  EXPECT_EQ(run_child("env VORN_B", env.v).out, "two");
  // PATH is not in the block, so "unset" shows that the block replaces the parent's environment
  // and is not added to it.
  EXPECT_EQ(run_child("env PATH", env.v).out, "unset");
  EXPECT_EQ(run_child("exit 7").status, 7);
}

TEST_F(UnixTest, ChildrenInheritExactlyTheInheritableHandles) {
  HANDLE r, w;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &inherit, 4096));
  // Both ends were created inheritable; only the write end loses the flag, which leaves one handle
  // of each sort.
  ASSERT_TRUE(SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0));
  // An inherited handle has the same number in the child, so the number can be passed as text.
  EXPECT_EQ(run_child("handle " + std::to_string((uintptr_t)r)).out, "open\n");
  EXPECT_EQ(run_child("handle " + std::to_string((uintptr_t)w)).out, "closed\n");
  CloseHandle(r);
  CloseHandle(w);
}

TEST_F(UnixTest, WaitingWithoutHangingTerminatingAndWaitingTwice) {
  pipe_ends p;
  child_command c("sleep");
  rooted pid(vorn_unix_create_process_native(c.cmd.v, c.cmdline.v, Val_none, p.read.v, p.write.v,
                                             p.write.v));
  value r = vorn_unix_waitpid(list1(wnohang), pid.v);
  // A child still running is reported as pid 0 with status 0, not as an error.
  EXPECT_EQ(Field(r, 0), Val_int(0));
  EXPECT_EQ(Field(Field(r, 1), 0), Val_int(0));
  EXPECT_EQ(vorn_unix_terminate_process(pid.v), Val_true);
  r = vorn_unix_waitpid(Val_emptylist, pid.v);
  EXPECT_EQ(Field(r, 0), pid.v);
  // The sleeping child did not exit by itself; 1067 is the code it ends with when terminated.
  EXPECT_EQ(Field(Field(r, 1), 0), Val_int(1067));
  // The wait that found the process finished closed its handle.
  EXPECT_EQ(unix_raised([&] { vorn_unix_waitpid(list1(wnohang), pid.v); }),
            unix_error_text(EBADF, "waitpid"));
  EXPECT_EQ(vorn_unix_terminate_process(pid.v), Val_false);
}

TEST_F(UnixTest, CreationErrorsNameTheProgram) {
  pipe_ends p;
  // Gives the text of the error raised. It always passes p's handles, so p.read has to stay open
  // until the last case.
  auto create = [&](value cmd, value cmdline) {
    return unix_raised([&] {
      vorn_unix_create_process_native(cmd, cmdline, Val_none, p.read.v, p.write.v, p.write.v);
    });
  };
  EXPECT_EQ(create(str("no-such-program-here"), str("no-such-program-here")),
            unix_error_text(ENOENT, "create_process", "no-such-program-here"));
  EXPECT_EQ(create(vorn_alloc_initialized_string(3, "a\0b"), str("a")),
            unix_error_text(ENOENT, "create_process", std::string("a\0b", 3)));
  // Here the error carries the command line instead of the program name, with its zero byte kept.
  EXPECT_EQ(create(str("cmd"), vorn_alloc_initialized_string(3, "c\0d")),
            unix_error_text(EINVAL, "create_process", std::string("c\0d", 3)));
  // A descriptor that is no open handle.
  rooted closed(vorn_win32_alloc_handle(Handle_val(p.read.v)));
  CloseHandle(Handle_val(p.read.v));
  // Program and command line are good, so only the closed standard input can make this fail.
  child_command c("exit 0");
  EXPECT_EQ(create(c.cmd.v, c.cmdline.v),
            unix_error_text(EBADF, "create_process", utf8(self_path())));
}

// The limit counts UTF-16 units: each "\xc3\xa9" of the longest line is two bytes but one unit.
TEST_F(UnixTest, ACommandLineTheSystemWouldCutIsRefused) {
  size_t prefix = (L"\"" + self_path() + L"\" --child args ").size();
  std::string longest;
  for (size_t i = prefix; i < 32766; i++) longest += "\xc3\xa9";
  EXPECT_EQ(run_child("args " + longest).out, "[" + longest + "]\n");
  // One unit more (a child that would only exit, were it started).
  pipe_ends p;
  child_command c("exit 0" + std::string(32766 - prefix, ' '));
  EXPECT_EQ(unix_raised([&] {
              vorn_unix_create_process_native(c.cmd.v, c.cmdline.v, Val_none, p.read.v, p.write.v,
                                              p.write.v);
            }),
            unix_error_text(E2BIG, "create_process", utf8(self_path())));
}

TEST_F(UnixTest, SystemRunsTheCommandThroughTheShell) {
  value status = vorn_unix_system(str("exit 3"));
  EXPECT_EQ(Tag_val(status), 0u);
  EXPECT_EQ(Field(status, 0), Val_int(3));
  EXPECT_EQ(unix_raised([] { vorn_unix_system(vorn_alloc_initialized_string(3, "a\0b")); }),
            unix_error_text(EINVAL, "system"));
}

TEST_F(UnixTest, ExecErrorsNameThePathOrTheElement) {
  rooted args(vorn_alloc_1(0, str("x")));
  // A successful exec would not come back to the test, so each case here has to fail.
  EXPECT_EQ(unix_raised([&] { vorn_unix_execv(str("no-such-dir\\prog.exe"), args.v); }),
            unix_error_text(ENOENT, "execv", "no-such-dir\\prog.exe"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_execvp(str("no-such-program-here"), args.v); }),
            unix_error_text(ENOENT, "execvp", "no-such-program-here"));
  rooted bad(vorn_alloc_1(0, vorn_alloc_initialized_string(3, "e\0f")));
  // The error names the bad environment element, not the path.
  EXPECT_EQ(unix_raised([&] { vorn_unix_execve(str("prog.exe"), args.v, bad.v); }),
            unix_error_text(EINVAL, "execve", std::string("e\0f", 3)));
  EXPECT_EQ(unix_raised([&] { vorn_unix_execv(vorn_alloc_initialized_string(3, "p\0q"), args.v); }),
            unix_error_text(ENOENT, "execv", std::string("p\0q", 3)));
}

// The child "exec" of these words (as its command line writes each, then as it receives it)
// replaces itself with the child "args" of them, which prints each as it received it.
TEST_F(UnixTest, TheExecFamilyPassesEachArgumentExactly) {
  const std::pair<const char *, const char *> words[] = {
      {R"("a b")", "a b"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"("")", ""},
      {R"(trail\)", R"(trail\)"},
      {R"("x & echo INJECTED")", "x & echo INJECTED"},
      {R"(a\\\\\"b)", R"(a\\"b)"},
      {R"("sp ace\\")", R"(sp ace\)"},
      {R"("\"")", R"(")"},
      {"\"tab\tx\"", "tab\tx"},
      {R"(\\server\share\)", R"(\\server\share\)"},
  };
  std::string cmdline, expected;
  for (auto [written, word] : words) {
    cmdline += std::string(" ") + written;
    expected += "[" + std::string(word) + "]\n";
  }
  for (const char *prim : {"execv", "execvp"})
    EXPECT_EQ(run_child(std::string("exec ") + prim + cmdline).out, expected) << prim;
}

// The exec family refuses as process creation does a command line the system would cut: here
// the child "args" with one argument of U+00E9 characters, two bytes but one unit each.
TEST_F(UnixTest, TheExecFamilyRefusesACommandLineTheSystemWouldCut) {
  std::wstring self = self_path();
  bool quoted = self.find_first_of(L" \t\"") != std::wstring::npos;
  size_t prefix = self.size() + (quoted ? 2 : 0) + std::wstring(L" --child args ").size();
  size_t longest = 32766 - prefix;
  std::string expected = "[";
  for (size_t i = 0; i < longest; i++) expected += "\xc3\xa9";
  expected += "]\n";
  for (const char *prim : {"execv", "execvp"}) {
    std::string mode = std::string("exec-wide ") + prim + " ";
    EXPECT_EQ(run_child(mode + std::to_string(longest)).out, expected) << prim;
    EXPECT_EQ(run_child(mode + std::to_string(longest + 1)).out,
              unix_error_text(E2BIG, prim, utf8(self)) + "\n")
        << prim;
  }
}

VORN_PRIM value vorn_unix_open(value path, value flags, value perm);
VORN_PRIM value vorn_unix_lockf(value fd, value cmd, value len);
VORN_PRIM value vorn_unix_write(value fd, value buf, value ofs, value len);

TEST_F(UnixTest, ALockHeldByOneProcessMakesAnotherWait) {
  std::string path = temp_path("shared-lock.txt");
  rooted flags(vorn_alloc_2(0, Val_int(2), vorn_alloc_2(0, Val_int(5), Val_emptylist)));  // O_RDWR, O_CREAT
  rooted fd(vorn_unix_open(str(path.c_str()), flags.v, Val_int(0600)));
  vorn_unix_lockf(fd.v, Val_int(1), Val_int(0));  // F_LOCK, all of the file
  pipe_ends in, out;
  child_command c("lock \"" + path + "\"");
  rooted pid(vorn_unix_create_process_native(c.cmd.v, c.cmdline.v, Val_none, in.read.v,
                                             out.write.v, out.write.v));
  CloseHandle(Handle_val(out.write.v));
  char buf[8];
  DWORD n;
  // Returns only when the child has written its first line, so the timing check below does not
  // start before the child runs.
  ASSERT_TRUE(ReadFile(Handle_val(out.read.v), buf, 8, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "waiting\n");
  // The child stays blocked while the lock is held.
  EXPECT_EQ(WaitForSingleObject((HANDLE)(uintptr_t)Long_val(pid.v), 500), (DWORD)WAIT_TIMEOUT);
  vorn_unix_lockf(fd.v, Val_int(0), Val_int(0));  // F_ULOCK
  EXPECT_EQ(read_all(Handle_val(out.read.v)), "locked\n");
  value r = vorn_unix_waitpid(Val_emptylist, pid.v);
  EXPECT_EQ(Field(Field(r, 1), 0), Val_int(0));
  vorn_unix_close(fd.v);
  CloseHandle(Handle_val(in.read.v));
  CloseHandle(Handle_val(in.write.v));
  CloseHandle(Handle_val(out.read.v));
  // Comes after the child has ended and fd is closed, as an open handle can stop the deletion.
  DeleteFileA(path.c_str());
}
