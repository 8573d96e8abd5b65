// The debugger link end to end: vorndbg starts a real executable under its control and drives
// it by breakpoints, steps, frames and values; addresses the runtime cannot connect to end the
// program at startup with their fatal error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exec_image.h"
#include "harness.h"

namespace {

// Line numbers matter: the commands below name them.
const char program_text[] = R"((define (inc x) (+ x 1))
(define (square x)
  (let ((y (* x x)))
    (inc y)
    (print_int (inc y))
    (print_newline ())
    y))
(define (sum n)
  (let ((total 0))
    (for (i 1 n)
      (set! total (+ total (square i))))
    total))
(print_int (sum 3))
(print_newline ())
)";

// vorndbg on the executable with these commands, one per line.
harness::outcome debug(const std::string &exe, const std::string &commands,
                       const std::vector<std::string> &options = {}) {
  std::string script = exe + ".commands";
  vorntool::write_file(script, commands, false);
  std::vector<std::string> argv = {VORN_VORNDBG, "-x", script};
  if (!harness::emulator().empty()) argv.insert(argv.end(), {"--emulator", harness::emulator()});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(exe);
  return harness::run_host(argv);
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// A TCP port of the loopback address that nothing listens on.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, (sockaddr *)&a, sizeof a);
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

} // namespace

TEST(Debugger, BreakpointBacktraceValuesStepsAndExit) {
  std::string exe = harness::make_core_executable("debugged", program_text);
  auto r = debug(exe,
                 "break debugged.vn:4\n"
                 "run\n"
                 "backtrace\n"
                 "print x\n"
                 "print y\n"
                 "continue\n"
                 "print x\n"
                 "locals\n"
                 "step\n"
                 "accu\n"
                 "frame 1\n"
                 "print total\n"
                 "print i\n"
                 "delete 1\n"
                 "continue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string &o = r.out;
  EXPECT_EQ(lines_starting(o, "Breakpoint at ").size(), 2u) << o;
  EXPECT_NE(o.find("Breakpoint 1 at debugged.vn:4:4 in Debugged.square"), std::string::npos) << o;
  // The innermost frame first, each at its source position: square, sum's loop, the module.
  // The walk ends at the module's frame: the next line is the frame command's.
  auto frames = lines_starting(o, "#");
  ASSERT_EQ(frames.size(), 4u) << o;
  EXPECT_EQ(frames[0].rfind("#0  debugged.vn:4:4 in Debugged.square (", 0), 0u) << o;
  EXPECT_EQ(frames[1].rfind("#1  debugged.vn:11:27 in Debugged.sum (", 0), 0u) << o;
  EXPECT_EQ(frames[2].rfind("#2  debugged.vn:13:11 in Debugged (", 0), 0u) << o;
  // The first hit has x = 1, the second x = 2 (the breakpoint was restored in between).
  EXPECT_NE(o.find("x = 1\ny = 1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("x = 2\n"), std::string::npos) << o;
  EXPECT_NE(o.find("y = 4\n"), std::string::npos) << o;
  // One step: the next event, the call in line 5, whose result is in the accumulator.
  EXPECT_NE(o.find("Stopped at debugged.vn:5:15 in Debugged.square ("), std::string::npos) << o;
  EXPECT_NE(o.find("accu = 5\n"), std::string::npos) << o;
  // The caller's frame: the loop's counter and the running total (1 after square 1).
  EXPECT_EQ(frames[3].rfind("#1  debugged.vn:11:27 in Debugged.sum (", 0), 0u) << o;
  EXPECT_NE(o.find("i = 2\n"), std::string::npos) << o;
  EXPECT_NE(o.find("total = 1\n"), std::string::npos) << o;
  // Deleted, the breakpoint stops nothing more: the program runs to its end.
  EXPECT_NE(o.find("Program exits\nProgram ended with status 0\n"), std::string::npos) << o;
  // The program's own output, between the debugger's lines.
  size_t at = 0;
  for (const char *line : {"\n2\n", "\n5\n", "\n10\n", "\n14\n"}) {
    at = o.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in " << o;
  }
}

TEST(Debugger, BreakpointByCodeOffsetAndUncaughtException) {
  std::string exe = harness::make_core_executable("raising", R"((define (fail n)
  (if (= n 0) (raise (Failure "deep")) (begin (fail (- n 1)) 0)))
(fail 2)
)");
  auto r = debug(exe, "break raising.vn:2\nrun\nbacktrace\ncontinue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The breakpoint is before the raise, in the third activation of fail.
  auto frames = lines_starting(r.out, "#");
  ASSERT_GE(frames.size(), 4u) << r.out;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(frames[(size_t)i].find(" in Raising.fail ("), std::string::npos) << r.out;
  EXPECT_NE(frames[3].find(" in Raising ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Uncaught exception = "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"deep\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program ended with status 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Fatal error: exception Failure(\"deep\")"), std::string::npos) << r.err;

  // The same stop, asked for by the code offset that the first breakpoint reported.
  size_t at = r.out.find("offset ");
  ASSERT_NE(at, std::string::npos);
  std::string offset = r.out.substr(at + 7, r.out.find(')', at) - at - 7);
  auto again = debug(exe, "break @" + offset + "\nrun\nkill\n");
  EXPECT_NE(again.out.find("Breakpoint at raising.vn:2:"), std::string::npos) << again.out;
  // Killed by the debugger: status 0.
  EXPECT_NE(again.out.find("Program ended with status 0\n"), std::string::npos) << again.out;
}

// The interpreter does a conditional branch's work within the comparison before it, and the
// poll at the loop's head when the branch jumps there; a breakpoint set on the branch or on the
// poll must still stop, at each pass.
TEST(Debugger, BreakpointsOnTheBranchAfterAComparisonAndOnThePollItReaches) {
  std::string exe = harness::make_core_executable("tested", R"((let ((i 0) (n 3))
  (while (< i n) (print_int i) (set! i (+ i 1))))
)");
  // The program's code comes last but for the exit module's, which has no loop: the last
  // comparison followed by a conditional branch is the test at the loop's end, and the last
  // CHECK_SIGNALS is the loop's head.
  auto dump = harness::run_host({VORN_VORNDUMP, exe});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::string previous, branch, poll;
  for (const std::string &line : lines_starting(dump.out, "    ")) {
    std::string offset = line.substr(line.rfind("; ") + 2);
    bool after_comparison = previous.find(" LTINT ") != std::string::npos;
    if (after_comparison && line.find(" BRANCHIF ") != std::string::npos) branch = offset;
    if (line.find(" CHECK_SIGNALS ") != std::string::npos) poll = offset;
    previous = line;
  }
  ASSERT_FALSE(branch.empty()) << dump.out;
  ASSERT_FALSE(poll.empty()) << dump.out;
  // The test after each pass of the body (i = 1, 2, 3); the head of each pass (i = 0, 1, 2).
  for (const std::string &offset : {branch, poll}) {
    auto r = debug(exe, "break @" + offset + "\nrun\ncontinue\ncontinue\ncontinue\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_starting(r.out, "Breakpoint at ").size(), 3u) << offset << "\n" << r.out;
    EXPECT_NE(r.out.find("Program ended with status 0\n"), std::string::npos) << r.out;
  }
}

TEST(Debugger, UnreachableOrMalformedAddressesAreFatalAtStartup) {
  std::string exe = harness::make_core_executable("undebugged", "(print_string \"ran\")");
  std::string port = std::to_string(unused_port());
  std::string long_path = "/tmp/" + std::string(110, 's');
  struct fatal_case {
    std::string address, message;
  } cases[] = {
      {"127.0.0.1:" + port, "cannot connect to debugger at 127.0.0.1:" + port + "\n"},
      {"[::1]:" + port, "cannot connect to debugger at [::1]:" + port + "\n"},
      {":" + port, "empty host or empty port\n"},
      {"localhost:", "empty host or empty port\n"},
      {long_path, "debug socket path length exceeds maximum permitted length\n"},
  };
  for (const auto &c : cases) {
    auto r = harness::run(exe, {}, {{"VORN_DEBUG_SOCKET", c.address}});
    EXPECT_TRUE(r.abnormal) << c.address << ": status " << r.status << ", " << r.err;
    EXPECT_EQ(r.out, "") << c.address;
    EXPECT_EQ(r.err.rfind("Fatal error: " + c.message, 0), 0u) << c.address << ": " << r.err;
  }
  auto refused = harness::run(exe, {}, {{"VORN_DEBUG_SOCKET", "127.0.0.1:" + port}});
  if (!harness::emulator().empty()) {
    EXPECT_NE(refused.err.find("\nWSA error code: 10061"), std::string::npos) << refused.err;
  }
  // Without the variable, nothing is attempted.
  auto plain = harness::run(exe);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "ran");
}

TEST(Debugger, LocalSocket) {
  if (!harness::emulator().empty()) GTEST_SKIP() << "wine has no local (AF_UNIX) sockets";
  std::string exe = harness::make_core_executable("local", program_text);
  auto r = debug(exe, "break local.vn:5\nrun\nprint y\ncontinue\nkill\n",
                 {"--socket", exe + ".socket"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Breakpoint at local.vn:5:15 in Local.square"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("y = 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program ended with status 0\n"), std::string::npos) << r.out;
}

TEST(Debugger, BacktraceContinuesInTheParentFiber) {
  std::string exe = harness::make_core_executable("fibers", R"((define (body x)
  (let ((z (+ x 1)))
    (print_int z)
    z))
(print_int (Effect.try_with body 41 (lambda (eff) None)))
)");
  auto r = debug(exe, "break fibers.vn:3\nrun\nbacktrace\nprint z\ncontinue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The body runs on the handler's fiber; above its outermost frame is the module's frame,
  // on the main fiber, where the handler was installed.
  auto frames = lines_starting(r.out, "#");
  ASSERT_EQ(frames.size(), 2u) << r.out;
  EXPECT_EQ(frames[0].rfind("#0  fibers.vn:3:4 in Fibers.body (", 0), 0u) << r.out;
  EXPECT_NE(frames[0].find(") on fiber 1"), std::string::npos) << r.out;
  EXPECT_EQ(frames[1].rfind("#1  fibers.vn:5:11 in Fibers (", 0), 0u) << r.out;
  EXPECT_EQ(frames[1].find(" on fiber "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("z = 42\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program ended with status 0\n"), std::string::npos) << r.out;
}

TEST(Debugger, ProgramDoesNotPassTheAddressOn) {
  // Programs the debugged one starts would otherwise try to connect too (and die of an empty
  // address).
  std::string exe = harness::make_core_executable("child_env", R"(
(print_string (match (Sys.getenv_opt "VORN_DEBUG_SOCKET") (None "unset") ((Some s) "set")))
)");
  auto r = debug(exe, "run\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("unset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program ended with status 0\n"), std::string::npos) << r.out;
}
