// The debugger link end to end: vorndbg starts a real executable under its control and drives
// it by breakpoints, steps, frames and values; addresses the runtime cannot connect to end the
// program at startup with their fatal error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "exec_image.h"
#include "harness.h"
#include "marshal.h"
#include "vorndbg_program.h"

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

// The byte offset of the last instruction of the executable's code whose listing line holds
// `mnemonic` (with its surrounding spaces), or empty.
std::string last_offset_of(const std::string &exe, const std::string &mnemonic) {
  auto dump = harness::run_host({VORN_VORNDUMP, exe});
  std::string offset;
  for (const std::string &line : lines_starting(dump.out, "    "))
    if (line.find(mnemonic) != std::string::npos) offset = line.substr(line.rfind("; ") + 2);
  return offset;
}

// A debugger written here from the wire format alone: requests are a byte followed by
// big-endian words; a report is a byte, the event count and four words of frame and code
// position. It listens on a loopback TCP port (which both trees' runtimes connect to), runs the
// program with that address on a thread of its own and accepts the program's connection.
class wire_debugger {
 public:
  struct report {
    char kind = 0;
    int32_t code = 0;  // the fragment loaded or unloaded
    int32_t event_count = 0, fiber = 0, distance = 0, fragment = 0, offset = 0;
  };

  explicit wire_debugger(const std::string &exe) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, (sockaddr *)&a, sizeof a) != 0 ||
        getsockname(listener, (sockaddr *)&a, &len) != 0 || listen(listener, 1) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    program_ = std::thread([this, exe, address] {
      outcome_ = harness::run(exe, {}, {{"VORN_DEBUG_SOCKET", address}});
      ended_ = true;
    });
    pollfd p = {listener, POLLIN, 0};
    while (fd_ < 0 && !ended_)
      if (poll(&p, 1, 50) > 0) fd_ = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd_ >= 0 && !greeted()) close_link();
  }
  ~wire_debugger() { finish(); }

  // Whether the program connected and greeted the debugger.
  bool connected() const { return fd_ >= 0; }

  // EVENT ('e') or BREAK ('B') at an offset of a code fragment, or its reset ('i').
  void position(char request, int32_t fragment, int32_t offset) {
    put(std::string(1, request) + be(fragment) + be(offset));
  }
  // The same in the program's code.
  void position(char request, const std::string &offset) {
    position(request, vorndbg::program_fragment, std::stoi(offset));
  }
  // Resumes the program for `events` events.
  void resume(int32_t events) { put("g" + be(events)); }
  // Any request: its letter and its bytes as the wire carries them.
  void request(char letter, const std::string &bytes) { put(std::string(1, letter) + bytes); }
  // The next bytes of a reply.
  std::string reply(size_t n) {
    std::string bytes;
    while (bytes.size() < n) bytes.push_back((char)byte());
    return bytes;
  }
  int32_t reply_word() { return word(); }
  static std::string be(int32_t w) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back((char)((uint32_t)w >> shift));
    return s;
  }
  // Resumes it and reads the report of its next stop.
  report go(int32_t events) {
    resume(events);
    report r;
    r.kind = (char)byte();
    if (r.kind == 'L' || r.kind == 'U') r.code = word();
    if (r.kind == 'D') throw std::runtime_error("unexpected debug information");
    r.event_count = word();
    r.fiber = word();
    r.distance = word();
    r.fragment = word();
    r.offset = word();
    return r;
  }
  void close_link() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes the link and waits for the program's end.
  harness::outcome finish() {
    close_link();
    if (program_.joinable()) program_.join();
    return outcome_;
  }

 private:
  void put(const std::string &bytes) {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
      throw std::runtime_error("the link to the program is broken");
  }
  uint8_t byte() {
    uint8_t b;
    ssize_t n;
    do n = read(fd_, &b, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) throw std::runtime_error("the program closed the link: " + finish().err);
    return b;
  }
  int32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w = (w << 8) | byte();
    return (int32_t)w;
  }
  // The first connection's -1, then the process id.
  bool greeted() {
    try {
      if (word() != -1) return false;
      word();
      return true;
    } catch (const std::runtime_error &) {
      return false;
    }
  }

  int fd_ = -1;
  std::thread program_;
  std::atomic<bool> ended_{false};
  harness::outcome outcome_;
};

// A loop whose head, the last CHECK_SIGNALS of the code, runs once per pass (i = 0, 1, 2).
const char loop_text[] = "(let ((i 0) (n 3))\n  (while (< i n) (print_int i) (set! i (+ i 1))))\n";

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
                 "frame 2\n"
                 "print total\n"
                 "print i\n"
                 "delete 1\n"
                 "continue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string &o = r.out;
  EXPECT_EQ(lines_starting(o, "Breakpoint at ").size(), 2u) << o;
  EXPECT_NE(o.find("Breakpoint 1 at debugged.vn:4:5 in Debugged.square"), std::string::npos) << o;
  // The innermost frame first, each at its source position: square, sum's loop, the module.
  // The walk ends at the module's frame: the next line is the frame command's.
  auto frames = lines_starting(o, "#");
  ASSERT_EQ(frames.size(), 4u) << o;
  EXPECT_EQ(frames[0].rfind("#0  debugged.vn:4:5 in Debugged.square (", 0), 0u) << o;
  EXPECT_EQ(frames[1].rfind("#1  debugged.vn:11:28 in Debugged.sum (", 0), 0u) << o;
  EXPECT_EQ(frames[2].rfind("#2  debugged.vn:13:12 in Debugged (", 0), 0u) << o;
  // The first hit has x = 1, the second x = 2 (the breakpoint was restored in between).
  EXPECT_NE(o.find("x = 1\ny = 1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("x = 2\n"), std::string::npos) << o;
  EXPECT_NE(o.find("y = 4\n"), std::string::npos) << o;
  // One step: into the call, at the entry of inc.
  EXPECT_NE(o.find("Stopped at debugged.vn:1:17 in Debugged.inc ("), std::string::npos) << o;
  // The caller's caller: the loop's counter and the running total (1 after square 1).
  EXPECT_EQ(frames[3].rfind("#2  debugged.vn:11:28 in Debugged.sum (", 0), 0u) << o;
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

// A session with the line commands: a breakpoint on a line stops before the line's output, the
// source is listed from the file next to the program, next goes over a call, up and down move
// between frames, finish prints what the function returned, step goes to the next line and into
// a call; malformed arguments get a message and change nothing.
TEST(Debugger, SessionOfLineCommands) {
  const char text[] = R"((define (greet name)
  (let ((text (^ "hello " name)))
    (print_endline text)
    (* 2 (String.length text))))
(define (total n)
  (let ((a (greet "one")))
    (+ a (* n (greet "two")))))
(print_endline "start")
(print_int (total 2))
(print_newline ())
)";
  std::string exe = harness::make_core_executable("session", text);
  vorntool::write_file(exe.substr(0, exe.rfind('/')) + "/session.vn", text, false);
  auto r = debug(exe,
                 "help\n"
                 "help finish\n"
                 "break session.vn:3\n"
                 "b 09\n"
                 "b session.vn:x\n"
                 "info breakpoints\n"
                 "delete 2 7\n"
                 "i b\n"
                 "run\n"
                 "list\n"
                 "p text\n"
                 "print name\n"
                 "next\n"
                 "up\n"
                 "p n\n"
                 "up 9\n"
                 "down\n"
                 "finish\n"
                 "step x\n"
                 "step\n"
                 "s\n"
                 "bt\n"
                 "c\n"
                 "delete\n"
                 "info breakpoints\n"
                 "c\n"
                 "bt\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string &o = r.out;
  for (const char *command : {"help", "break", "delete", "info", "run", "continue", "step", "next",
                              "finish", "backtrace", "frame", "up", "down", "list", "print",
                              "locals", "kill", "quit"})
    EXPECT_FALSE(lines_starting(o, std::string(command) + " ").empty()) << command << "\n" << o;
  EXPECT_NE(o.find("\nfinish (fin)\n  Runs until the selected frame returns"), std::string::npos)
      << o;
  // A line without a file is in the program's file, not in the library's; numbers are decimal.
  EXPECT_NE(o.find("Breakpoint 1 at session.vn:3:5 in Session.greet ("), std::string::npos) << o;
  EXPECT_NE(o.find("Breakpoint 2 at session.vn:9:1 in Session ("), std::string::npos) << o;
  EXPECT_NE(o.find("no code at session.vn:x\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\n1\tsession.vn:3:5 in Session.greet (fragment 3, offset "), std::string::npos)
      << o;
  EXPECT_NE(o.find("\n2\tsession.vn:9:1 in Session (fragment 3, offset "), std::string::npos) << o;
  EXPECT_NE(o.find("Deleted breakpoint 2\nno breakpoint 7\n"), std::string::npos) << o;
  // The first stop: line 3 has not printed yet, the module's first line has.
  size_t stop = o.find("Breakpoint at session.vn:3:5 in Session.greet (");
  ASSERT_NE(stop, std::string::npos) << o;
  EXPECT_LT(o.find("start\n"), stop) << o;
  EXPECT_GT(o.find("hello one\n"), stop) << o;
  EXPECT_EQ(o.find("\n2\tsession.vn:9:1", stop), std::string::npos) << o;
  // The stop's source line, then the listing around it: the file's ten lines.
  EXPECT_NE(o.find("\n3\t    (print_endline text)\n1\t(define (greet name)\n2\t"), std::string::npos)
      << o;
  EXPECT_NE(o.find("\n10\t(print_newline ())\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\ntext = \"hello one\"\nname = \"one\"\n"), std::string::npos) << o;
  // next: over print_endline (its output comes first) to line 4.
  size_t next = o.find("Stopped at session.vn:4:5 in Session.greet (");
  ASSERT_NE(next, std::string::npos) << o;
  EXPECT_LT(o.find("hello one\n"), next) << o;
  // up: the caller, at the call; up 9: no such frame, the selection stays; down: back.
  EXPECT_NE(o.find("\n#1  session.vn:6:12 in Session.total ("), std::string::npos) << o;
  EXPECT_NE(o.find("\nn = 2\nno frame 10\n#0  session.vn:4:5 in Session.greet ("),
            std::string::npos)
      << o;
  // finish: back in the caller, with twice the length of "hello one".
  EXPECT_NE(o.find("Run till exit from #0  session.vn:4:5 in Session.greet ("), std::string::npos)
      << o;
  EXPECT_NE(o.find("Stopped at session.vn:6:12 in Session.total ("), std::string::npos) << o;
  EXPECT_NE(o.find("\nValue returned = 18\n"), std::string::npos) << o;
  EXPECT_NE(o.find("not a count: x\n"), std::string::npos) << o;
  // step: to the next line, at its start; again: into the call, at its first line.
  EXPECT_NE(o.find("Stopped at session.vn:7:5 in Session.total ("), std::string::npos) << o;
  EXPECT_NE(o.find("Stopped at session.vn:2:3 in Session.greet ("), std::string::npos) << o;
  auto frames = lines_starting(o, "#");
  ASSERT_EQ(frames.size(), 5u) << o;  // up, down, then the backtrace
  EXPECT_EQ(frames[2].rfind("#0  session.vn:2:3 in Session.greet (", 0), 0u) << o;
  EXPECT_EQ(frames[3].rfind("#1  session.vn:7:15 in Session.total (", 0), 0u) << o;
  EXPECT_EQ(frames[4].rfind("#2  session.vn:9:12 in Session (", 0), 0u) << o;
  // The breakpoint again, for "two"; deleted, the program runs to its end: 18 + 2 * 18.
  EXPECT_EQ(lines_starting(o, "Breakpoint at ").size(), 2u) << o;
  EXPECT_NE(o.find("Deleted breakpoint 1\nNo breakpoints.\n"), std::string::npos) << o;
  EXPECT_NE(o.find("54\nProgram exits\nProgram ended with status 0\nThe program has ended.\n"),
            std::string::npos)
      << o;
}

// The variables of the second function of a recursive set, which reads them from its closure
// past its own place in the block; a closure's code pointer, which is no value, prints as
// abstract; fields and locals past the closure, the stack or the global data are not asked for.
// The program runs on unharmed (the breakpoint at the function's start stops each time).
TEST(Debugger, ClosureFieldsAndWordsThatAreNoValues) {
  std::string exe = harness::make_core_executable("closures", R"((let ((a 10) (b 20) (c 30))
  (letrec ((even (lambda (n) (if (= n 0) (+ a b) (odd (- n 1)))))
           (odd (lambda (n) (if (= n 0) (begin (print_int c) (+ a b)) (even (- n 1))))))
    (print_int (even 3))))
)");
  auto r = debug(exe,
                 "break closures.vn:3\n"
                 "run\n"
                 "locals\n"
                 "env 0\n"
                 "env 99999\n"
                 "local 99999\n"
                 "local -1\n"
                 "global 99999\n"
                 "global -1\n"
                 "continue\n"
                 "continue\n"
                 "delete\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string &o = r.out;
  EXPECT_NE(o.find("Breakpoint at closures.vn:3:29 in Closures.odd ("), std::string::npos) << o;
  EXPECT_NE(o.find("\nn = 2\na = 10\nb = 20\nc = 30\n"
                   "env 0 = <abstract>\n"
                   "env 99999 is not in the program\n"
                   "local 99999 is not in the program\n"
                   "local -1 is not in the program\n"
                   "global 99999 is not in the program\n"
                   "global -1 is not in the program\n"),
            std::string::npos)
      << o;
  // Deleted after the end, the breakpoint asks nothing of the program.
  EXPECT_NE(o.find("3030Program exits\nProgram ended with status 0\nDeleted breakpoint 1\n"),
            std::string::npos)
      << o;
  EXPECT_EQ(o.find("vorndbg: "), std::string::npos) << o;
}

// Values print as the program wrote them, after the types the compiler inferred: records with
// their field names, constructors, lists, options, tuples, arrays, strings quoted and escaped,
// characters; a cyclic record stops at "..."; a polymorphic parameter prints as it is stored,
// cycle and all.
TEST(Debugger, ValuesPrintAfterTheirTypes) {
  std::string exe = harness::make_core_executable("typed", R"((data (tree 'a) Leaf (Node (tree 'a) 'a (tree 'a)))
(type person (record (name string) (age int)))
(data shape Circle Square (Rect int int))
(type node (record (mutable next (option node))))
(define (id x) (print_endline "id") x)
(define (show p (t (tree int)) (s shape) (l (list int)) (o (option (list shape))) (c char)
              (a (array float)))
  (let ((pair (tuple (. p age) (Some Circle))) (neg (Some -2)) (cyc (record (next None)))
        (errs (list Not_found (Failure "bad"))))
    (set-field! cyc next (Some cyc))
    (id cyc)
    0))
(show (record (name "x\"y\n") (age 3)) (Node Leaf 1 (Node Leaf 2 Leaf)) (Rect 2 3) (list 1 2)
      (Some (list Square Circle)) #\' (array 1.5 -2.0))
)");
  auto r = debug(exe, "break typed.vn:10\nrun\nprint cyc\nnext\nlocals\nstep\nlocals\ncontinue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string &o = r.out;
  // A line without a call stops before its code runs: the record is not yet changed.
  EXPECT_NE(o.find("Breakpoint at typed.vn:10:5 in Typed.show (fragment 3, offset "),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("\ncyc = {next = None}\nStopped at typed.vn:11:5 in Typed.show ("),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("\nStopped at typed.vn:5:1 in Typed.id ("), std::string::npos) << o;
  for (const char *line : {"p = {name = \"x\\\"y\\n\"; age = 3}\n",
                           "t = Node (Leaf, 1, Node (Leaf, 2, Leaf))\n", "s = Rect (2, 3)\n",
                           "l = [1; 2]\n", "o = Some [Square; Circle]\n", "c = '\\''\n",
                           "a = [|1.5; -2.0|]\n", "pair = (3, Some Circle)\n", "neg = Some (-2)\n",
                           "cyc = {next = Some ...}\n",
                           "errs = [Not_found; Failure \"bad\"]\n",
                           "x = &1 {0: {0: *1}}\n"})
    EXPECT_NE(o.find(std::string("\n") + line), std::string::npos) << line << o;
}

// The debugger's own sections of the program's file are outside input: every malformed form is
// an error that names the section, before the program starts.
TEST(Debugger, MalformedDebuggerSectionsAreErrors) {
  using namespace vorntool;
  auto variant = [](data constructor_fields) {
    return make_list({make_block(0, {make_string("t"), make_int(1), make_list({}),
                                     make_list({make_block(0, {make_string("C"),
                                                               constructor_fields})})})});
  };
  data deep = make_int(0);
  for (int i = 0; i < 200; i++) deep = make_block(0, {make_string("list"), deep});
  std::string one_unit = std::string("\0\0\0\1\0\0\0\0", 8);
  struct {
    std::string section, bytes, error;
  } cases[] = {
      {"DTYP", "garbage", "DTYP: "},
      {"DTYP", marshal(make_int(5)), "DTYP: malformed declarations"},
      {"DTYP", marshal(make_list({make_block(2, {make_string("t"), make_int(0), make_list({})})})),
       "DTYP: malformed declaration"},
      {"DTYP", marshal(variant(make_int(3))), "DTYP: malformed constructor fields"},
      {"DTYP", marshal(variant(make_list({make_block(1, {make_int(1)})}))),
       "DTYP: malformed type description"},
      {"DTYP", marshal(variant(make_list({make_block(0, {make_int(1)})}))),
       "DTYP: malformed type description"},
      {"DTYP", marshal(variant(make_list({deep}))),
       "DTYP: malformed type description (nested too deep)"},
      {"DTYP", marshal(make_list({})) + "x", "DTYP: malformed section"},
      {"DBGS", std::string("\0\0\0\1", 4), "DBGS: truncated"},
      {"DBGS", one_unit + marshal(make_list({make_int(1)})) + marshal(make_list({})),
       "DBGS: malformed debug event"},
  };
  auto sections = harness::core_sections("dsec", "(print_int 1)\n");
  for (const auto &c : cases) {
    auto changed = sections;
    auto it = std::find_if(changed.begin(), changed.end(),
                           [&](const section &s) { return s.name == c.section; });
    ASSERT_NE(it, changed.end()) << c.section;
    it->data = c.bytes;
    auto r = debug(harness::make_executable("dsec", harness::program(changed)), "run\n");
    EXPECT_EQ(r.status, 2) << c.error << r.out << r.err;
    EXPECT_EQ(r.err.rfind("vorndbg: " + c.error, 0), 0u) << c.error << "\n" << r.err;
    EXPECT_EQ(r.out.find("Program started"), std::string::npos) << r.out;
  }
}

TEST(Debugger, BreakpointByCodeOffsetAndUncaughtException) {
  std::string exe = harness::make_core_executable("raising", R"((define (fail n)
  (if (= n 0)
      (raise (Failure "deep"))
      (begin (fail (- n 1)) 0)))
(fail 2)
)");
  auto r = debug(exe, "break raising.vn:3\nrun\nbacktrace\ncontinue\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The breakpoint is before the raise, in the third activation of fail.
  auto frames = lines_starting(r.out, "#");
  ASSERT_GE(frames.size(), 4u) << r.out;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(frames[(size_t)i].find(" in Raising.fail ("), std::string::npos) << r.out;
  EXPECT_NE(frames[3].find(" in Raising ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Uncaught exception = Failure \"deep\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program ended with status 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Fatal error: exception Failure(\"deep\")"), std::string::npos) << r.err;

  // The same stop, asked for by the code offset that the first breakpoint reported.
  size_t at = r.out.find("offset ");
  ASSERT_NE(at, std::string::npos);
  std::string offset = r.out.substr(at + 7, r.out.find(')', at) - at - 7);
  auto again = debug(exe, "break @" + offset + "\nrun\nkill\n");
  EXPECT_NE(again.out.find("Breakpoint at raising.vn:3:7 in Raising.fail ("), std::string::npos)
      << again.out;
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
  EXPECT_NE(r.out.find("Breakpoint at local.vn:5:5 in Local.square"), std::string::npos) << r.out;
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
  EXPECT_EQ(frames[0].rfind("#0  fibers.vn:3:5 in Fibers.body (", 0), 0u) << r.out;
  EXPECT_NE(frames[0].find(") on fiber 1"), std::string::npos) << r.out;
  EXPECT_EQ(frames[1].rfind("#1  fibers.vn:5:12 in Fibers (", 0), 0u) << r.out;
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

// Deleting the breakpoint or event point the program is stopped at, then going on: the
// instruction it stood for runs, the point stops nothing more, and one set again at the same
// address after the reset stops again.
TEST(Debugger, ResetWhileStoppedAtThePointRunsTheInstructionItReplaced) {
  std::string exe = harness::make_core_executable("reset", loop_text);
  std::string poll = last_offset_of(exe, " CHECK_SIGNALS ");
  ASSERT_FALSE(poll.empty());
  struct point {
    char request;   // EVENT or BREAK
    int32_t count;  // events to run at each go
    char stop;      // the report of a stop there
  } points[] = {{'B', 0, 'b'}, {'e', 1, 'e'}};
  for (const point &p : points) {
    SCOPED_TRACE(std::string(1, p.request));
    wire_debugger d(exe);
    ASSERT_TRUE(d.connected()) << d.finish().err;
    d.position(p.request, poll);
    for (int pass = 0; pass < 2; pass++) {
      auto r = d.go(p.count);
      ASSERT_EQ(r.kind, p.stop) << pass;
      EXPECT_EQ(std::to_string(r.offset), poll);
      d.position('i', poll);
      if (pass == 0) d.position(p.request, poll);
    }
    EXPECT_EQ(d.go(p.count).kind, 'x');
    d.resume(0);
    auto o = d.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(o.abnormal) << o.err;
    EXPECT_EQ(o.out, "012");
  }
}

// The debugger goes away while the program is running and has a report still to send: the
// program ends with the error of writing to the closed link, not killed by a signal.
TEST(Debugger, ClosedLinkEndsTheProgramWithAnError) {
  std::string exe = harness::make_core_executable("abandoned", loop_text);
  std::string poll = last_offset_of(exe, " CHECK_SIGNALS ");
  ASSERT_FALSE(poll.empty());
  wire_debugger d(exe);
  ASSERT_TRUE(d.connected()) << d.finish().err;
  d.position('B', poll);
  d.resume(0);
  auto o = d.finish();
  EXPECT_FALSE(o.abnormal) << "status " << o.status << ": " << o.err;
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.err.rfind("Fatal error: exception Sys_error(", 0), 0u) << o.err;
}

// With a debugger attached, event points stand at the raise and at the calls: the program's own
// backtrace still tells the raise from a primitive's and from the calls.
TEST(Debugger, BacktraceUnderTheDebuggerTellsTheRaise) {
  std::string exe = harness::make_core_executable("traced", R"((Printexc.record_backtrace true)
(define (f x) (raise (Failure "boom")))
(define (g y) (f y) 0)
(try (g 1) ((Failure _) (Printexc.print_backtrace stdout) 0))
)");
  auto r = debug(exe, "run\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nRaised at Traced.f in file "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nCalled from Traced.g in file "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Raised by primitive operation"), std::string::npos) << r.out;
}

// A breakpoint in code that is then unloaded is forgotten with it: code loaded later, at the
// same address when the allocator hands the block back, runs its own first instruction at a
// breakpoint set there.
TEST(Debugger, BreakpointsOfUnloadedCodeAreForgotten) {
  std::string exe = harness::make_core_executable("reloaded", R"(
(type bigarray)
(type bytecode)
(extern ba_create (-> int int (array int) bigarray) "vorn_ba_create")
(extern ba_set1 (-> bigarray int int unit) "vorn_ba_set_1")
(extern reify (-> bigarray unit (option string) (* bytecode (-> unit int))) "vorn_reify_bytecode")
(extern release (-> bytecode unit) "vorn_static_release_bytecode")
(define (run a b)
  (let ((code (ba_create 8 0 (array 2))))
    (ba_set1 code 0 a)
    (ba_set1 code 1 b)
    (match (reify code () None)
      ((tuple bytecode closure)
       (print_int (closure ()))
       (release bytecode)))))
(run 103 42)   ; CONSTINT 42
(run 101 101)  ; CONST2 CONST2
)");
  wire_debugger d(exe);
  ASSERT_TRUE(d.connected()) << d.finish().err;
  for (int run = 0; run < 2; run++) {
    auto loaded = d.go(0);
    ASSERT_EQ(loaded.kind, 'L') << run;
    d.position('B', loaded.code, 0);
    auto stop = d.go(0);
    ASSERT_EQ(stop.kind, 'b') << run;
    EXPECT_EQ(stop.fragment, loaded.code);
    auto unloaded = d.go(0);
    EXPECT_EQ(unloaded.kind, 'U') << run;
    EXPECT_EQ(unloaded.code, loaded.code);
  }
  EXPECT_EQ(d.go(0).kind, 'x');
  d.resume(0);
  auto o = d.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "422");
}

namespace {

// A counted loop of three passes up to a limit held in a slot, each adding floats.
const char float_loop_text[] = R"((define (run n)
  (let ((x 0.5))
    (for (i 1 n) (set! x (+. x 1.0)) (print_int i))
    (print_int (int_of_float x))))
(run 3)
)";

// The byte offsets of the last run of listing lines holding these mnemonics, one after the
// other, in the executable's code; empty when there is none.
std::vector<std::string> last_run_of(const std::string &exe, const std::vector<std::string> &names) {
  auto dump = harness::run_host({VORN_VORNDUMP, exe});
  std::vector<std::string> lines = lines_starting(dump.out, "    "), found;
  for (size_t i = 0; i + names.size() <= lines.size(); i++) {
    size_t k = 0;
    while (k < names.size() && lines[i + k].find(" " + names[k] + " ") != std::string::npos) k++;
    if (k < names.size()) continue;
    found.clear();
    for (k = 0; k < names.size(); k++)
      found.push_back(lines[i + k].substr(lines[i + k].rfind("; ") + 2));
  }
  return found;
}

// Stops at `offset` until the program exits: the number of stops there.
int stops_at(wire_debugger &d, const std::string &offset, char request, int32_t count) {
  d.position(request, offset);
  int stops = 0;
  for (;;) {
    auto r = d.go(count);
    if (r.kind == 'x') break;
    EXPECT_EQ(std::to_string(r.offset), offset);
    stops++;
  }
  d.resume(0);
  return stops;
}

} // namespace

// The step of a counted loop is a sequence the interpreter may run as one: a breakpoint or an
// event point on any of its words stops there at each pass, and the program's output is
// unchanged.
TEST(Debugger, PointsOnEveryWordOfALoopStep) {
  std::string exe = harness::make_core_executable("stepped", float_loop_text);
  auto step = last_run_of(exe, {"CONST1", "ADDINT", "PUSH", "PUSHACC2", "NEQ", "BRANCHIF"});
  ASSERT_EQ(step.size(), 6u);
  for (const std::string &offset : step) {
    for (char request : {'B', 'e'}) {
      SCOPED_TRACE(offset + " " + request);
      wire_debugger d(exe);
      ASSERT_TRUE(d.connected()) << d.finish().err;
      EXPECT_EQ(stops_at(d, offset, request, 1), 3);
      auto o = d.finish();
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, "1233");
    }
  }
}

// A float addition has a handler of its own: a breakpoint set on it once it has run still stops
// at each later pass, and reset, the addition goes on as before.
TEST(Debugger, BreakpointOnAFloatOperationAfterItsFirstRun) {
  std::string exe = harness::make_core_executable("floats", float_loop_text);
  std::string add = last_offset_of(exe, " C_CALL2 vorn_add_float ");
  std::string poll = last_offset_of(exe, " CHECK_SIGNALS ");
  ASSERT_FALSE(add.empty());
  ASSERT_FALSE(poll.empty());
  wire_debugger d(exe);
  ASSERT_TRUE(d.connected()) << d.finish().err;
  d.position('B', poll);
  EXPECT_EQ(d.go(0).kind, 'b');
  EXPECT_EQ(d.go(0).kind, 'b');  // the second pass: the first has run its addition
  d.position('i', poll);
  d.position('B', add);
  auto r = d.go(0);
  ASSERT_EQ(r.kind, 'b');
  EXPECT_EQ(std::to_string(r.offset), add);
  d.position('i', add);
  EXPECT_EQ(d.go(0).kind, 'x');
  d.resume(0);
  auto o = d.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "1233");
}

// A function of a loop, given the last of three functions of a recursive set, which has no
// variables: their block holds each function's code pointer and arity word, and the third's
// address is 6 words into the block of 8. At the loop, the frame's locals are i, c, n, then the
// caller's return address.
const char handles_text[] = R"((define (f c n)
  (let ((i 0))
    (while (< i n) (print_int (c i)) (set! i (+ i 1)))
    i))
(print_int (f (letrec ((a (lambda (k) (b k))) (b (lambda (k) (c k))) (c (lambda (k) k))) c) 2))
)";

// Requests naming a frame, a slot, a field or a global that is not there, an integer where a
// block is read, or an address the program never sent, end the program with a fatal error
// naming the request (as a fatal error does, abnormally), instead of reading whatever memory
// the number or the word points at.
TEST(Debugger, MalformedRequestsAreFatalErrors) {
  std::string exe = harness::make_core_executable("probed", loop_text);
  std::string poll = last_offset_of(exe, " CHECK_SIGNALS ");
  ASSERT_FALSE(poll.empty());
  auto word = wire_debugger::be;
  const std::string integer("\x01\0\0\0", 4);  // the value 1 in the program's byte order
  const std::string address("\x10\0\0\0", 4);  // a block's address, were it one
  struct request {
    char letter;
    std::string bytes;
  } requests[] = {
      {'L', word(1 << 20)},       {'L', word(-1)},         {'E', word(1 << 20)},
      {'G', word(1 << 24)},       {'H', integer},          {'F', integer + word(0)},
      {'C', integer},             {'U', word(-64)},        {'S', word(0) + word(1 << 20)},
      {'H', address},             {'F', address + word(0)}, {'C', address},
      {'M', address},
  };
  for (const request &r : requests) {
    SCOPED_TRACE(std::string(1, r.letter) + " " + std::to_string(r.bytes.size()));
    wire_debugger d(exe);
    ASSERT_TRUE(d.connected()) << d.finish().err;
    d.position('B', poll);
    ASSERT_EQ(d.go(0).kind, 'b');
    d.request('0', "");  // the initial frame, whose position the program reports
    d.request(r.letter, r.bytes);
    auto o = d.finish();
    EXPECT_TRUE(o.abnormal) << "status " << o.status << ": " << o.err;
    EXPECT_EQ(o.err, std::string("Fatal error: debugger: malformed request '") + r.letter + "'\n");
  }
}

// Words the program sent name blocks for later requests, except those that name no block such a
// request may read: a code pointer, a string's bytes, fields past a function's block, or a
// frame's closure word that is a return address. Those requests are malformed.
TEST(Debugger, WordsThatNameNoBlockOfTheRequestAreMalformed) {
  std::string exe = harness::make_core_executable("handles", handles_text);
  std::string poll = last_offset_of(exe, " CHECK_SIGNALS ");
  ASSERT_FALSE(poll.empty());
  auto word = wire_debugger::be;
  const std::string field = std::string(1, '\0');  // F's reply: a word that is no float
  struct probe {
    const char *what;
    char letter;
    std::function<void(wire_debugger &)> ask;
  } probes[] = {
      {"the code pointer of the frame's closure", 'H',
       [&](wire_debugger &d) {
         d.request('E', word(0));
         d.request('H', d.reply(4));
       }},
      {"a field past the block of the function c", 'F',
       [&](wire_debugger &d) {
         d.request('L', word(1));
         std::string c = d.reply(4);
         d.request('F', c + word(1));  // its arity word, the last of the block
         EXPECT_EQ(d.reply(1), field);
         EXPECT_EQ(d.reply(4)[0] & 1, 1);
         d.request('F', c + word(2));
       }},
      {"the closure word of a frame one word below the caller's", 'E',
       [&](wire_debugger &d) {
         d.request('U', word(3));
         ASSERT_EQ(d.reply_word(), 0);
         int32_t distance = d.reply_word();
         d.reply(8);
         d.request('S', word(0) + word(distance + 1));
         d.request('E', word(0));
       }},
      {"the first bytes of the name of Not_found, \"Not_\"", 'H',
       [&](wire_debugger &d) {
         d.request('G', word(6));
         d.request('F', d.reply(4) + word(0));
         EXPECT_EQ(d.reply(1), field);
         std::string name = d.reply(4);
         d.request('H', name);
         EXPECT_EQ(d.reply_word() & 0xff, 252);  // String_tag
         d.request('F', name + word(0));
         EXPECT_EQ(d.reply(2), field + "N");
         d.request('H', d.reply(3).insert(0, "N"));
       }},
  };
  for (const probe &p : probes) {
    SCOPED_TRACE(p.what);
    wire_debugger d(exe);
    ASSERT_TRUE(d.connected()) << d.finish().err;
    d.position('B', poll);
    ASSERT_EQ(d.go(0).kind, 'b');
    d.request('0', "");
    d.reply(16);
    p.ask(d);
    auto o = d.finish();
    EXPECT_TRUE(o.abnormal) << "status " << o.status << ": " << o.err;
    EXPECT_EQ(o.err, std::string("Fatal error: debugger: malformed request '") + p.letter + "'\n");
  }
}

// A point on a word of the code that starts no instruction (here the jump offset of the loop's
// branch) would replace an operand: the request is malformed, as is a word past the code.
TEST(Debugger, PointsOnWordsThatStartNoInstructionAreMalformed) {
  std::string exe = harness::make_core_executable("operands", loop_text);
  std::string branch = last_offset_of(exe, " BRANCHIF ");
  ASSERT_FALSE(branch.empty());
  const std::pair<char, int32_t> points[] = {
      {'B', std::stoi(branch) + 4}, {'e', std::stoi(branch) + 4}, {'i', std::stoi(branch) + 4},
      {'B', std::stoi(branch) + 2}, {'B', 1 << 24},
  };
  for (auto [letter, offset] : points) {
    SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(offset));
    wire_debugger d(exe);
    ASSERT_TRUE(d.connected()) << d.finish().err;
    d.position(letter, vorndbg::program_fragment, offset);
    d.resume(0);
    auto o = d.finish();
    EXPECT_TRUE(o.abnormal) << "status " << o.status << ": " << o.err;
    EXPECT_EQ(o.err, std::string("Fatal error: debugger: malformed request '") + letter + "'\n");
  }
}
