// vorndbg: a command-line debugger for bytecode programs. It listens on a socket, starts the
// program with VORN_DEBUG_SOCKET naming it, and drives the program through the link: event
// points at every debug event (so that stepping counts events), breakpoints, frames, values.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data_text.h"
#include "marshal.h"
#include "vorndbg_link.h"
#include "vorndbg_program.h"

namespace {

using vorndbg::code_pos;
using vorndbg::event_info;
using vorndbg::frame_pos;
using vorndbg::raw_value;
using vorndbg::report;

const char usage[] =
    "usage: vorndbg [options] PROGRAM [ARGUMENT...]\n"
    "  --emulator CMD  start the program as CMD PROGRAM ARGUMENT... (e.g. a wine launcher)\n"
    "  --socket PATH   listen on the local socket PATH (default: a TCP port of 127.0.0.1)\n"
    "  -x FILE         read the commands from FILE instead of standard input\n";

struct options {
  std::string emulator, socket_path, commands;
  std::vector<std::string> argv;  // the program and its arguments
};

// Exits at once with status 2 without unwinding the stack, so no destructor of a caller's local
// runs and the catch blocks of run and main are not involved.
[[noreturn]] void fail(const std::string &message) {
  std::cerr << "vorndbg: " << message << "\n";
  exit(2);
}

// Option parsing ends at the first word that does not begin with a dash, so the program keeps its
// own dashed arguments: "-x cmds prog -v" gives argv {prog, -v}.
options parse_options(int argc, char **argv) {
  options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    // Each option takes exactly one argument, so this check can come before the option's name is
    // looked at.
    if (i + 1 >= argc) fail(std::string("missing argument of ") + a + "\n" + usage);
    if (a == "--emulator") o.emulator = argv[++i];
    else if (a == "--socket") o.socket_path = argv[++i];
    else if (a == "-x") o.commands = argv[++i];
    else fail("unknown option " + a + "\n" + usage);
  }
  if (i >= argc) fail(std::string("no program\n") + usage);
  o.argv.assign(argv + i, argv + argc);
  return o;
}

// ---- The listening socket and the program's process ----

struct listener {
  int fd = -1;
  std::string address;  // what VORN_DEBUG_SOCKET is set to
};

listener listen_on(const std::string &path) {
  listener l;
  if (!path.empty()) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The bound is strict because one byte of sun_path must remain for the terminating zero, which
    // the zero-initialised address already holds.
    if (path.size() >= sizeof a.sun_path) fail("socket path too long: " + path);
    memcpy(a.sun_path, path.data(), path.size());
    // bind fails when the name already exists, for instance when an earlier run left its socket
    // behind. The result is ignored, since normally there is nothing to remove.
    unlink(path.c_str());
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0 || bind(l.fd, (sockaddr *)&a, sizeof a) != 0)
      fail("cannot listen on " + path + ": " + strerror(errno));
    l.address = path;
  } else {
    // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads the chosen
    // port back into the address, and that is what the program is told.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0 || bind(l.fd, (sockaddr *)&a, sizeof a) != 0 ||
        getsockname(l.fd, (sockaddr *)&a, &len) != 0)
      fail(std::string("cannot listen on a TCP port: ") + strerror(errno));
    l.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  if (listen(l.fd, 1) != 0) fail(std::string("cannot listen: ") + strerror(errno));
  return l;
}

pid_t start_program(const options &o, const std::string &address) {
  std::vector<std::string> words;
  if (!o.emulator.empty()) words.push_back(o.emulator);
  words.insert(words.end(), o.argv.begin(), o.argv.end());
  // These pointers refer to the storage of the strings in words, so words must not change from
  // here until execvp, which also needs the closing null pointer.
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The child inherits a copy of unflushed output, and writing to std::cerr there flushes
  // std::cout, so buffered text would appear twice if execvp failed.
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // Set after the fork, so the variable exists in the program's environment and not in the
    // debugger's own.
    setenv("VORN_DEBUG_SOCKET", address.c_str(), 1);
    execvp(argv[0], argv.data());
    std::cerr << "vorndbg: cannot start " << argv[0] << ": " << strerror(errno) << "\n";
    // _exit skips the exit handlers and stream buffers inherited from the debugger. The parent
    // finds the status in accept_program and reports "status 127".
    _exit(127);
  }
  return pid;
}

// The waitpid calls here do not ask for stopped children, so a status that is not a normal exit is
// a death by signal.
std::string status_text(int wstatus) {
  if (WIFEXITED(wstatus)) return "status " + std::to_string(WEXITSTATUS(wstatus));
  return "signal " + std::to_string(WTERMSIG(wstatus));
}

// The connection of the program, or none when it ended first (its status in *wstatus).
int accept_program(int listen_fd, pid_t pid, int *wstatus) {
  // Waits for a connection in slices of 50 ms and looks after each empty slice whether the process
  // is gone. Blocking in accept alone would hang forever if the program could not be started or
  // never connected.
  for (;;) {
    pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (waitpid(pid, wstatus, WNOHANG) == pid) return -1;
  }
}

// ---- The session ----

class session {
 public:
  // Keeps references only: the link and the program information must outlive the session.
  session(vorndbg::link &l, const vorndbg::program_info &p) : link_(l), prog_(p) {}

  // Event points at every debug event of the program.
  void prepare() {
    for (const event_info &e : prog_.events()) link_.set_event(at(e.offset));
  }

  // Runs one command; false once the program has ended.
  bool command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    // A blank line is no command and leaves the session going.
    if (!(in >> cmd)) return true;
    std::string arg;
    in >> arg;
    // Only the first two words of the line matter. "run" and "continue" are the same command,
    // "step" without a number means one event, and "frame" without a number means frame 0.
    if (cmd == "break" || cmd == "b") set_breakpoint(arg);
    else if (cmd == "delete" || cmd == "d") delete_breakpoint(arg);
    else if (cmd == "run" || cmd == "continue" || cmd == "c") return resume(max_events);
    else if (cmd == "step" || cmd == "s") return resume(arg.empty() ? 1 : std::stoi(arg));
    else if (cmd == "backtrace" || cmd == "bt") backtrace();
    else if (cmd == "frame") select_frame(arg.empty() ? 0 : std::stoi(arg));
    else if (cmd == "print" || cmd == "p") print_variable(arg);
    else if (cmd == "locals") print_locals();
    else if (cmd == "local") show("local " + arg, link_.local(std::stoi(arg)));
    else if (cmd == "env") show("env " + arg, link_.environment(std::stoi(arg)));
    else if (cmd == "accu") show("accu", link_.accu());
    else if (cmd == "global") print_global(arg);
    else if (cmd == "kill" || cmd == "quit" || cmd == "q") {
      // Once ended_ is set the program serves no more requests, so the stop request is sent only
      // before that.
      if (!ended_) link_.stop();
      ended_ = true;
      return false;
    } else std::cout << "unknown command " << cmd << "\n";
    return true;
  }

 private:
  // The largest count a word of the link can carry, so that in practice a breakpoint or another
  // report stops the program before the events run out.
  static constexpr int32_t max_events = 0x7fffffff;

  static code_pos at(uint32_t offset) { return {vorndbg::program_fragment, (int32_t)offset}; }

  // Null in two cases: the code lies in another fragment, for which prog_ has no events, or no
  // event stands at exactly this offset.
  const event_info *event_of(code_pos pc) const {
    return pc.fragment == vorndbg::program_fragment ? prog_.event_at((uint32_t)pc.offset)
                                                    : nullptr;
  }

  // The fragment and offset are always given, and the source place is put in front when there is
  // an event. Without one the text is, for example, "(fragment 2, offset 12)".
  std::string where(code_pos pc) const {
    std::string place = "fragment " + std::to_string(pc.fragment) + ", offset " +
                        std::to_string(pc.offset);
    const event_info *e = event_of(pc);
    return e != nullptr ? vorndbg::describe(*e) + " (" + place + ")" : "(" + place + ")";
  }

  // A location: @OFFSET, [FILE:]LINE.
  std::optional<uint32_t> location(const std::string &text) const {
    // Base 0 lets stoul accept hexadecimal too: @0x40 and @64 are the same offset. The offset is
    // taken as given, whether or not an event stands there.
    if (!text.empty() && text[0] == '@') return (uint32_t)std::stoul(text.substr(1), nullptr, 0);
    // The last colon separates the line, so the file part may itself contain colons. Without a
    // colon, npos + 1 wraps to 0 and the whole text is the line number, with an empty file name
    // that matches every file.
    size_t colon = text.rfind(':');
    std::string file = colon == std::string::npos ? "" : text.substr(0, colon);
    const event_info *e = prog_.event_on_line(file, std::stoi(text.substr(colon + 1)));
    if (e == nullptr) return std::nullopt;
    return e->offset;
  }

  void set_breakpoint(const std::string &text) {
    std::optional<uint32_t> offset = location(text);
    if (!offset) {
      std::cout << "no code at " << text << "\n";
      return;
    }
    link_.set_breakpoint(at(*offset));
    // Numbers start at 1 and are not reused after a deletion. Two numbers may share one offset,
    // which delete_breakpoint takes into account.
    breakpoints_[++last_breakpoint_] = *offset;
    std::cout << "Breakpoint " << last_breakpoint_ << " at " << where(at(*offset)) << "\n";
  }

  void delete_breakpoint(const std::string &text) {
    auto it = breakpoints_.find(std::stoi(text));
    if (it == breakpoints_.end()) {
      std::cout << "no breakpoint " << text << "\n";
      return;
    }
    // Copied before the erase, which invalidates the iterator. The entry must be gone before the
    // loop, or the loop would find the deleted breakpoint itself and always return early.
    uint32_t offset = it->second;
    breakpoints_.erase(it);
    for (auto &[n, o] : breakpoints_)
      if (o == offset) return;  // another breakpoint stays there
    link_.reset_instruction(at(offset));
    // Resetting the instruction leaves no event point there either, so an offset that has an event
    // gets its point back; otherwise stepping would no longer count it.
    if (prog_.event_at(offset) != nullptr) link_.set_event(at(offset));
    std::cout << "Deleted breakpoint " << text << "\n";
  }

  // Resumes for n events; false once the program has ended.
  bool resume(int32_t n) {
    // After release or stop nothing may be asked of the program any more, so this guard comes
    // before any request.
    if (ended_) {
      std::cout << "The program has ended.\n";
      return false;
    }
    for (;;) {
      // go blocks until the program reports, so what has been printed so far must be shown first.
      std::cout.flush();
      report r = link_.go(n);
      // A stop selects the frame it happened in, dropping an earlier choice made with "frame".
      frame_ = r.frame;
      switch (r.kind) {
      case report::event: std::cout << "Stopped at " << where(r.frame.pc) << "\n"; return true;
      case report::breakpoint:
        std::cout << "Breakpoint at " << where(r.frame.pc) << "\n";
        return true;
      case report::trap: std::cout << "Trap barrier reached\n"; return true;
      case report::uncaught_exception:
        // The accumulator holds the exception here. It must be read, and marshalled by show,
        // before release lets the program run to its end.
        show("Uncaught exception", link_.accu());
        ended_ = true;
        link_.release();
        return false;
      case report::exited:
        std::cout << "Program exits\n";
        ended_ = true;
        link_.release();
        return false;
      case report::debug_info: std::cout << "Debug information added\n"; break;
      case report::code_loaded:
        std::cout << "Code loaded: fragment " << r.fragment << "\n";
        break;
      case report::code_unloaded:
        std::cout << "Code unloaded: fragment " << r.fragment << "\n";
        break;
      }
      n = r.event_count;  // reports that do not stop count no event
    }
  }

  // The frame size of the frame at pc, when its event says.
  std::optional<int32_t> frame_size(code_pos pc) const {
    const event_info *e = event_of(pc);
    // A negative stack_size counts as unknown. Without the size up_frame cannot be asked for the
    // caller, so walks end at such a frame.
    if (e == nullptr || e->stack_size < 0) return std::nullopt;
    return e->stack_size;
  }

  // A frame of the backtrace; frames on fibers other than the outermost say which.
  void print_frame(int n, const frame_pos &f) const {
    std::cout << "#" << n << "  " << where(f.pc);
    if (f.fiber > 0) std::cout << " on fiber " << f.fiber;
    std::cout << "\n";
  }

  void backtrace() {
    // Each initial_frame and up_frame moves the frame that the program itself treats as current,
    // and up_frame starts from that one, so the calls must follow each other without another frame
    // request between them.
    frame_pos f = link_.initial_frame();
    for (int n = 0;; n++) {
      print_frame(n, f);
      std::optional<int32_t> size = frame_size(f.pc);
      if (!size) {
        // Outside the program's own fragment no event is expected and the walk just ends; inside
        // it, a missing size is worth telling the user.
        if (f.pc.fragment != vorndbg::program_fragment) break;
        std::cout << "(the frames above are not known)\n";
        break;
      }
      std::optional<frame_pos> up = link_.up_frame(*size);
      if (!up) break;
      f = *up;
    }
    // Puts the program back on the selected frame. Otherwise a later "print" would look up the
    // name in frame_ but read its value from the last frame of the walk.
    link_.set_frame(frame_.fiber, frame_.distance);
  }

  // Frame 0 is where the program stopped, and each step goes to the caller. frame_ changes only
  // when all n steps succeed; on failure the program is returned to the old selection.
  void select_frame(int n) {
    frame_pos f = link_.initial_frame();
    for (int k = 0; k < n; k++) {
      std::optional<int32_t> size = frame_size(f.pc);
      std::optional<frame_pos> up = size ? link_.up_frame(*size) : std::nullopt;
      if (!up) {
        std::cout << "no frame " << n << "\n";
        link_.set_frame(frame_.fiber, frame_.distance);
        return;
      }
      f = *up;
    }
    // No set_frame is needed: the walk has left the program on this very frame.
    frame_ = f;
    print_frame(n, f);
  }

  // The lowest bit marks an integer, stored in the bits above it: 7 prints as 3, and 0xFFFFFFFF as
  // -1 because the shift is signed. Anything else is a handle, whose contents the program must
  // send as a marshal message.
  std::string value_text(raw_value v) {
    if (v & 1) return std::to_string((int32_t)v >> 1);
    std::optional<std::string> message = link_.marshal(v);
    if (!message) return "<abstract>";
    return vorntool::to_text(vorntool::unmarshal(*message).value);
  }

  void show(const std::string &name, raw_value v) {
    std::cout << name << " = " << value_text(v) << "\n";
  }

  // Names are resolved by the event at the selected frame's position, and the first match wins.
  // The pointer leads into prog_'s events.
  const vorntool::debug_variable *variable(const std::string &name) const {
    const event_info *e = event_of(frame_.pc);
    if (e == nullptr) return nullptr;
    for (const auto &v : e->variables)
      if (v.name == name) return &v;
    return nullptr;
  }

  void print_variable(const std::string &name) {
    const vorntool::debug_variable *v = variable(name);
    if (v == nullptr) {
      std::cout << "no variable " << name << " here\n";
      return;
    }
    // The index counts in the closure's environment or on the stack of the current frame,
    // depending on in_env.
    show(name, v->in_env ? link_.environment(v->index) : link_.local(v->index));
  }

  // Without an event at the frame's position the variables are unknown, and nothing is printed.
  void print_locals() {
    const event_info *e = event_of(frame_.pc);
    if (e == nullptr) return;
    for (const auto &v : e->variables)
      show(v.name, v.in_env ? link_.environment(v.index) : link_.local(v.index));
  }

  void print_global(const std::string &name) {
    std::optional<int32_t> slot = prog_.global_slot(name);
    // The table of names goes first; a word it lacks that starts with a digit is read as a slot
    // number. The cast matters because isdigit is undefined for negative char values.
    if (!slot && !name.empty() && isdigit((unsigned char)name[0])) slot = std::stoi(name);
    if (!slot) {
      std::cout << "no global " << name << "\n";
      return;
    }
    show("global " + name, link_.global(*slot));
  }

  vorndbg::link &link_;
  const vorndbg::program_info &prog_;
  // The selected frame. It must agree with the program's own current frame, since names are looked
  // up through this one and values are read through the other.
  frame_pos frame_;
  // Breakpoint number to code offset in the program's fragment.
  std::map<int, uint32_t> breakpoints_;
  int last_breakpoint_ = 0;
  // Set together with release or stop, after which no request may follow.
  bool ended_ = false;
};

int run(const options &o) {
  // Read before anything is started, so an unreadable executable leaves no socket and no process
  // behind.
  vorndbg::program_info prog(o.argv[0]);
  std::ifstream script;
  if (!o.commands.empty()) {
    script.open(o.commands);
    if (!script) fail("cannot read " + o.commands);
  }
  std::istream &commands = o.commands.empty() ? std::cin : script;
  bool interactive = o.commands.empty() && isatty(0);

  listener l = listen_on(o.socket_path);
  pid_t pid = start_program(o, l.address);
  int wstatus = 0;
  int fd = accept_program(l.fd, pid, &wstatus);
  // One connection is all that is served. The connected socket does not depend on the listener or
  // on its name in the file system, so both can go.
  close(l.fd);
  if (!o.socket_path.empty()) unlink(o.socket_path.c_str());
  if (fd < 0) {
    std::cout << "The program ended before connecting, with " << status_text(wstatus) << "\n";
    return 1;
  }
  {
    // This scope closes the link before the waitpid below. After an error the program may still be
    // waiting for a request, and with the socket open both sides would wait for each other.
    vorndbg::link link(fd);
    // Without an emulator the program is the process started here: anything else that
    // connected first is not let in.
    if (o.emulator.empty() && link.pid() != pid) {
      kill(pid, SIGKILL);
      fail("process " + std::to_string(link.pid()) + " connected in place of the program");
    }
    std::cout << "Program started (process " << link.pid() << ")\n";
    session s(link, prog);
    s.prepare();
    std::string line;
    try {
      while (true) {
        if (interactive) std::cout << "(vorndbg) " << std::flush;
        // The end of the input acts as "kill", so a script without a final command does not leave
        // the program waiting.
        if (!std::getline(commands, line)) line = "kill";
        if (!s.command(line)) break;
      }
    } catch (const std::runtime_error &e) {
      std::cout << "vorndbg: " << e.what() << "\n";
    }
  }
  waitpid(pid, &wstatus, 0);
  std::cout << "Program ended with " << status_text(wstatus) << "\n";
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Writing to a socket whose other end is closed would kill the debugger by default. With the
  // signal ignored, write returns an error, which link::flush turns into an exception.
  signal(SIGPIPE, SIG_IGN);
  options o = parse_options(argc, argv);
  try {
    return run(o);
  } catch (const std::exception &e) {
    fail(e.what());
  }
}
