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
    "  -x FILE         read the commands from FILE instead of standard input\n"
    "  -d DIR          look for source files in DIR too (repeatable; after the program's own\n"
    "                  directory)\n";

struct options {
  std::string emulator, socket_path, commands;
  std::vector<std::string> source_dirs;
  std::vector<std::string> argv;  // the program and its arguments
};

// Exits at once with status 2 without unwinding the stack, so no destructor of a caller's local
// runs and the catch blocks of run and main are not involved.
[[noreturn]] void fail(const std::string &message) {
  std::cerr << "vorndbg: " << message << "\n";
  exit(2);
}

options parse_options(int argc, char **argv) {
  options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) fail(std::string("missing argument of ") + a + "\n" + usage);
    if (a == "--emulator") o.emulator = argv[++i];
    else if (a == "--socket") o.socket_path = argv[++i];
    else if (a == "-x") o.commands = argv[++i];
    else if (a == "-d") o.source_dirs.push_back(argv[++i]);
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

// ---- Source files ----

std::string dirname_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The lines of the program's source files, found as named, else in the directories given and
// the program's own.
class sources {
 public:
  explicit sources(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // Line n (from 1) of the file, or none when the file or the line is not found.
  std::optional<std::string> line(const std::string &file, int n) {
    const std::vector<std::string> &lines = lines_of(file);
    if (n < 1 || (size_t)n > lines.size()) return std::nullopt;
    return lines[(size_t)n - 1];
  }

 private:
  const std::vector<std::string> &lines_of(const std::string &file) {
    auto it = files_.find(file);
    if (it != files_.end()) return it->second;
    std::vector<std::string> &lines = files_[file];
    std::ifstream in(file);
    for (size_t i = 0; !in && file[0] != '/' && i < dirs_.size(); i++)
      in.open(dirs_[i] + "/" + file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::vector<std::string> dirs_;
  std::map<std::string, std::vector<std::string>> files_;
};

// ---- The session ----

// A decimal (or 0x hexadecimal) number, the whole of the text.
std::optional<int32_t> number(const std::string &text) {
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  errno = 0;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  long n = strtol(text.c_str(), &end, hex ? 16 : 10);
  if (*end != 0 || errno != 0 || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return (int32_t)n;
}

class session {
 public:
  session(vorndbg::link &l, const vorndbg::program_info &p, sources &src, pid_t pid)
      : link_(l), prog_(p), src_(src), pid_(pid) {}

  // Event points at every debug event of the program and at every call an event describes,
  // so that steps stop before calls too.
  void prepare() {
    for (const event_info &e : prog_.events()) {
      link_.set_event(at(e.offset));
      if (e.call) link_.set_event(at(*e.call));
    }
  }

  // Runs one command line; false once the session is to end.
  bool command(const std::string &line) {
    std::istringstream in(line);
    std::string name, args;
    if (!(in >> name)) return true;
    std::getline(in >> std::ws, args);
    const command_info *c = find_command(name);
    if (c == nullptr) std::cout << "unknown command " << name << " (help lists them)\n";
    else (this->*c->run)(args);
    return !quit_;
  }

  bool has_ended() const { return ended_; }

 private:
  using handler = void (session::*)(const std::string &);
  struct command_info {
    std::vector<std::string> names;  // the full name first, then the short forms
    const char *arguments, *what;
    handler run;
  };
  static const std::vector<command_info> commands_;

  static const command_info *find_command(const std::string &name) {
    for (const command_info &c : commands_)
      for (const std::string &n : c.names)
        if (n == name) return &c;
    return nullptr;
  }

  static constexpr int32_t max_events = 0x7fffffff;
  // The type of what an uncaught exception leaves in the accumulator.
  const vorntool::data exception_type = vorntool::make_block(0, {vorntool::make_string("exn")});

  static code_pos at(uint32_t offset) { return {vorndbg::program_fragment, (int32_t)offset}; }

  struct breakpoint {
    uint32_t offset;
    vorndbg::place where;
  };

  // The place the program stopped at: a breakpoint's, for a stop at one, else the program's.
  vorndbg::place place_of(code_pos pc, bool at_breakpoint) const {
    if (pc.fragment != vorndbg::program_fragment) return {};
    if (at_breakpoint)
      for (const auto &[n, b] : breakpoints_)
        if (b.offset == (uint32_t)pc.offset) return b.where;
    return prog_.stop_at((uint32_t)pc.offset);
  }

  // The place a caller's frame stands at (the return address of its call).
  vorndbg::place caller_place(code_pos pc) const {
    if (pc.fragment != vorndbg::program_fragment) return {};
    return prog_.place_at((uint32_t)pc.offset);
  }

  static std::string where(code_pos pc, const vorndbg::place &p) {
    std::string position = "fragment " + std::to_string(pc.fragment) + ", offset " +
                           std::to_string(pc.offset);
    if (p.event == nullptr) return "(" + position + ")";
    return vorndbg::describe(*p.event) + " (" + position + ")";
  }

  // The source line of a place, as "LINE\tTEXT", when the file is found.
  void show_source_line(const vorndbg::place &p) {
    if (p.event == nullptr) return;
    if (std::optional<std::string> text = src_.line(p.event->file, p.event->line))
      std::cout << p.event->line << "\t" << *text << "\n";
  }

  // ---- Breakpoints ----

  // The file a line without one is in: the selected frame's, else the program's main file.
  const std::string &current_file() const {
    return place_.event != nullptr ? place_.event->file : prog_.main_file();
  }

  // A location: @OFFSET, [FILE:]LINE.
  std::optional<breakpoint> location(const std::string &text) const {
    if (!text.empty() && text[0] == '@') {
      std::optional<int32_t> offset = number(text.substr(1));
      if (!offset || *offset < 0 || !prog_.starts_instruction((uint32_t)*offset))
        return std::nullopt;
      return breakpoint{(uint32_t)*offset, prog_.place_at((uint32_t)*offset)};
    }
    size_t colon = text.rfind(':');
    std::string file = colon == std::string::npos ? current_file() : text.substr(0, colon);
    std::optional<int32_t> line = number(text.substr(colon + 1));
    if (!line) return std::nullopt;
    auto start = prog_.line_start(file, *line);
    if (!start) return std::nullopt;
    return breakpoint{start->first, start->second};
  }

  void set_breakpoint(const std::string &text) {
    std::optional<breakpoint> b = location(text);
    if (!b) {
      std::cout << "no code at " << text << "\n";
      return;
    }
    if (!running()) return;
    link_.set_breakpoint(at(b->offset));
    breakpoints_[++last_breakpoint_] = *b;
    std::cout << "Breakpoint " << last_breakpoint_ << " at " << where(at(b->offset), b->where)
              << "\n";
  }

  void remove_breakpoint(std::map<int, breakpoint>::iterator it) {
    uint32_t offset = it->second.offset;
    int n = it->first;
    breakpoints_.erase(it);
    std::cout << "Deleted breakpoint " << n << "\n";
    if (ended_) return;
    for (auto &[k, b] : breakpoints_)
      if (b.offset == offset) return;  // another breakpoint stays there
    link_.reset_instruction(at(offset));
    if (prog_.place_at(offset).event != nullptr) link_.set_event(at(offset));
  }

  // delete N...: those breakpoints; delete: all.
  void delete_breakpoints(const std::string &args) {
    std::istringstream in(args);
    std::string word;
    if (!(in >> word)) {
      while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.begin());
      return;
    }
    do {
      std::optional<int32_t> n = number(word);
      auto it = n ? breakpoints_.find(*n) : breakpoints_.end();
      if (it == breakpoints_.end()) std::cout << "no breakpoint " << word << "\n";
      else remove_breakpoint(it);
    } while (in >> word);
  }

  void info(const std::string &args) {
    if (args == "breakpoints" || args == "break" || args == "b") {
      if (breakpoints_.empty()) std::cout << "No breakpoints.\n";
      for (const auto &[n, b] : breakpoints_)
        std::cout << n << "\t" << where(at(b.offset), b.where) << "\n";
    } else if (args == "locals") {
      print_locals("");
    } else {
      std::cout << "info breakpoints, info locals\n";
    }
  }

  // ---- Running ----

  // Resumes for n events, going through the reports that do not stop; the stop, or none once
  // the program has ended (its end printed).
  std::optional<report> go(int32_t n) {
    for (;;) {
      std::cout.flush();
      report r = link_.go(n);
      switch (r.kind) {
      case report::event:
      case report::breakpoint:
      case report::trap: return r;
      case report::uncaught_exception:
        show("Uncaught exception", link_.accu(), exception_type);
        end();
        return std::nullopt;
      case report::exited:
        std::cout << "Program exits\n";
        end();
        return std::nullopt;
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

  void end() {
    link_.release();
    ended();
  }

  // The program has ended: its status.
  void ended() {
    ended_ = true;
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    std::cout << "Program ended with " << status_text(wstatus) << "\n";
  }

  // Makes the stop the selected frame 0 and prints it.
  void stopped(const report &r) {
    stop_ = frame_ = r.frame;
    at_breakpoint_ = r.kind == report::breakpoint;
    selected_ = 0;
    list_next_ = 0;
    place_ = place_of(r.frame.pc, at_breakpoint_);
    if (r.kind == report::trap) {
      std::cout << "Trap barrier reached\n";
      return;
    }
    std::cout << (at_breakpoint_ ? "Breakpoint at " : "Stopped at ") << where(r.frame.pc, place_)
              << "\n";
    show_source_line(place_);
  }

  bool running() {
    if (ended_) std::cout << "The program has ended.\n";
    return !ended_;
  }

  // How many times to repeat a command: its argument, 1 when there is none.
  static std::optional<int32_t> count(const std::string &args) {
    if (args.empty()) return 1;
    std::optional<int32_t> n = number(args);
    if (!n || *n < 1) std::cout << "not a count: " << args << "\n";
    return n && *n >= 1 ? n : std::nullopt;
  }

  void resume(const std::string &) {
    if (!running()) return;
    if (std::optional<report> r = go(max_events)) stopped(*r);
  }

  // Where a stop stands: its activation (fiber, and the distance of the frame's bottom from the
  // fiber's high end, the same at every stop of one activation and smaller in its callers;
  // none when not known) and its source line.
  struct activation {
    int32_t fiber = 0;
    std::optional<int32_t> base;
    const event_info *event = nullptr;

    bool same_line(const activation &o) const {
      return event != nullptr && o.event != nullptr && event->line == o.event->line &&
             event->file == o.event->file;
    }
  };
  static activation activation_of(const frame_pos &f, const vorndbg::place &p) {
    std::optional<int32_t> size = p.stack_size();
    return {f.fiber, size ? std::optional<int32_t>(f.distance - *size) : std::nullopt, p.event};
  }

  enum class until { new_line, line_here, out };

  // Whether a stop at `a` ends a run from `from`: at a new line (of any activation), at a new
  // line of this activation or of its callers, or once the activation has returned. One that
  // cannot be told ends it.
  static bool ends_run(until u, const activation &from, const activation &a) {
    if (!a.base || !from.base) return true;
    bool same = a.fiber == from.fiber && *a.base == *from.base;
    bool outer = a.fiber < from.fiber || (a.fiber == from.fiber && *a.base < *from.base);
    switch (u) {
    case until::new_line: return !same || !a.same_line(from);
    case until::line_here: return outer || (same && !a.same_line(from));
    case until::out: return outer;
    }
    return true;
  }

  // Runs from the activation `from` to the first stop that ends the run; breakpoints and traps
  // end it too. None once the program has ended.
  std::optional<report> run_until(until u, const activation &from) {
    for (;;) {
      std::optional<report> r = go(1);
      if (!r || r->kind != report::event ||
          ends_run(u, from, activation_of(r->frame, place_of(r->frame.pc, false))))
        return r;
    }
  }

  // step and next, n times; a stop other than at an event ends them.
  void run_lines(const std::string &args, until u) {
    std::optional<int32_t> n = count(args);
    if (!n || !running()) return;
    for (int32_t k = 0; k < *n; k++) {
      activation from = activation_of(stop_, place_of(stop_.pc, at_breakpoint_));
      std::optional<report> r = run_until(u, from);
      if (!r) return;
      stopped(*r);
      if (r->kind != report::event) return;
    }
  }

  void step(const std::string &args) { run_lines(args, until::new_line); }
  void next(const std::string &args) { run_lines(args, until::line_here); }

  void finish(const std::string &) {
    if (!running()) return;
    activation from = activation_of(frame_, place_);
    if (!from.base) {
      std::cout << "the frame's size is not known\n";
      return;
    }
    std::cout << "Run till exit from ";
    print_frame(selected_, frame_, place_);
    std::optional<report> r = run_until(until::out, from);
    if (!r) return;
    stopped(*r);
    // Stopped at the return address of a call: the accumulator holds its result.
    const vorndbg::place returned = caller_place(r->frame.pc);
    if (r->kind == report::event && returned.event != nullptr && returned.event->call &&
        returned.extra_words == 0)
      show("Value returned", link_.accu());
  }

  void kill(const std::string &) {
    if (!running()) return;
    link_.stop();
    ended();
  }

  void quit(const std::string &) {
    quit_ = true;
    if (!ended_) kill("");
  }

  // ---- Frames ----

  // A frame of the backtrace; frames on fibers other than the outermost say which.
  static void print_frame(int n, const frame_pos &f, const vorndbg::place &p) {
    std::cout << "#" << n << "  " << where(f.pc, p);
    if (f.fiber > 0) std::cout << " on fiber " << f.fiber;
    std::cout << "\n";
  }

  // The frame above f (at place p) in the link's walk, which stands at f; none at the top.
  std::optional<frame_pos> up_from(const vorndbg::place &p) {
    std::optional<int32_t> size = p.stack_size();
    return size ? link_.up_frame(*size) : std::nullopt;
  }

  void backtrace(const std::string &) {
    if (!running()) return;
    frame_pos f = link_.initial_frame();
    vorndbg::place p = place_of(f.pc, at_breakpoint_);
    for (int n = 0;; n++) {
      print_frame(n, f, p);
      if (!p.stack_size()) {
        if (f.pc.fragment == vorndbg::program_fragment)
          std::cout << "(the frames above are not known)\n";
        break;
      }
      std::optional<frame_pos> up = up_from(p);
      if (!up) break;
      f = *up;
      p = caller_place(f.pc);
    }
    link_.set_frame(frame_.fiber, frame_.distance);
  }

  void select_frame(int64_t n) {
    if (!running()) return;
    if (n < 0) {
      std::cout << "no frame " << n << "\n";
      return;
    }
    frame_pos f = link_.initial_frame();
    vorndbg::place p = place_of(f.pc, at_breakpoint_);
    for (int64_t k = 0; k < n; k++) {
      std::optional<frame_pos> up = up_from(p);
      if (!up) {
        std::cout << "no frame " << n << "\n";
        link_.set_frame(frame_.fiber, frame_.distance);
        return;
      }
      f = *up;
      p = caller_place(f.pc);
    }
    frame_ = f;
    place_ = p;
    selected_ = (int)n;
    list_next_ = 0;
    print_frame(selected_, f, p);
    show_source_line(p);
  }

  void frame(const std::string &args) {
    std::optional<int32_t> n = args.empty() ? std::optional<int32_t>(selected_) : number(args);
    if (!n) std::cout << "not a frame number: " << args << "\n";
    else select_frame(*n);
  }

  void up(const std::string &args) {
    if (std::optional<int32_t> n = count(args)) select_frame((int64_t)selected_ + *n);
  }

  void down(const std::string &args) {
    if (std::optional<int32_t> n = count(args)) select_frame((int64_t)selected_ - *n);
  }

  // list: ten lines around the selected frame's line, then the ten after the last listed;
  // list [FILE:]LINE: around that line.
  void list(const std::string &args) {
    if (!args.empty()) {
      size_t colon = args.rfind(':');
      std::optional<int32_t> line = number(args.substr(colon == std::string::npos ? 0 : colon + 1));
      if (!line) {
        std::cout << "not a line: " << args << "\n";
        return;
      }
      list_file_ = colon == std::string::npos ? current_file() : args.substr(0, colon);
      list_next_ = std::max(1, *line - 5);
    } else if (list_next_ == 0) {
      if (place_.event == nullptr) {
        std::cout << "no source position here\n";
        return;
      }
      list_file_ = place_.event->file;
      list_next_ = std::max(1, place_.event->line - 5);
    }
    int shown = 0;
    for (; shown < 10; shown++, list_next_++) {
      std::optional<std::string> text = src_.line(list_file_, list_next_);
      if (!text) break;
      std::cout << list_next_ << "\t" << *text << "\n";
    }
    if (shown == 0) {
      std::cout << "no line " << list_next_ << " in " << list_file_ << "\n";
      list_next_ = 0;  // the next listing is the selected frame's
    }
  }

  // ---- Values ----

  // v as its type describes it (null: not known). A cyclic value's nodes live as long as
  // the message they were read from.
  std::string value_text(raw_value v, const vorntool::data &type) {
    if (v & 1) return prog_.types().print(vorntool::make_int((int32_t)v >> 1), type);
    std::optional<std::string> message = link_.marshal(v);
    if (!message) return "<abstract>";
    vorntool::unmarshalled u = vorntool::unmarshal(*message);
    return prog_.types().print(u.value, type);
  }

  void show(const std::string &name, raw_value v, const vorntool::data &type = {}) {
    std::cout << name << " = " << value_text(v, type) << "\n";
  }

  // The reads ask only for words the program has: local i of the selected frame inside its
  // fiber's stack, field i of its closure up to the last one a variable there names (the
  // closure has at least those), a field of the global data. None for others.
  std::optional<raw_value> local(int32_t i) {
    if (i < 0 || (int64_t)i + 3 >= frame_.distance) return std::nullopt;
    return link_.local(i);
  }

  std::optional<raw_value> environment(int32_t i) {
    if (i < 0 || place_.event == nullptr) return std::nullopt;
    for (const auto &v : place_.event->variables)
      if (v.in_env && v.index >= i) return link_.environment(i);
    return std::nullopt;
  }

  std::optional<raw_value> global(int32_t i) {
    if (i < 0 || i >= prog_.global_count()) return std::nullopt;
    return link_.global(i);
  }

  std::optional<raw_value> read(const vorntool::debug_variable &v) {
    int i = place_.index_of(v);
    return v.in_env ? environment(i) : local(i);
  }

  void show(const std::string &name, std::optional<raw_value> v, const vorntool::data &type = {}) {
    if (v) show(name, *v, type);
    else std::cout << name << " is not in the program\n";
  }

  void print_variable(const std::string &name) {
    if (!running()) return;
    if (place_.event != nullptr)
      for (const auto &v : place_.event->variables)
        if (v.name == name) {
          show(name, read(v), v.type);
          return;
        }
    std::cout << "no variable " << name << " here\n";
  }

  void print_locals(const std::string &) {
    if (!running()) return;
    if (place_.event != nullptr)
      for (const auto &v : place_.event->variables) show(v.name, read(v), v.type);
  }

  void print_slot(const std::string &args, const char *kind,
                  std::optional<raw_value> (session::*get)(int32_t)) {
    std::optional<int32_t> n = number(args);
    if (!n) std::cout << "not a number: " << args << "\n";
    else if (running()) show(std::string(kind) + " " + args, (this->*get)(*n));
  }
  void print_local(const std::string &args) { print_slot(args, "local", &session::local); }
  void print_env(const std::string &args) { print_slot(args, "env", &session::environment); }

  void print_accu(const std::string &) {
    if (running()) show("accu", link_.accu());
  }

  void print_global(const std::string &name) {
    std::optional<int32_t> slot = prog_.global_slot(name);
    if (!slot) slot = number(name);
    if (!slot) std::cout << "no global " << name << "\n";
    else if (running()) show("global " + name, global(*slot));
  }

  void help(const std::string &args) {
    if (!args.empty()) {
      const command_info *c = find_command(args);
      if (c == nullptr) std::cout << "unknown command " << args << "\n";
      else std::cout << usage_of(*c) << "\n  " << c->what << "\n";
      return;
    }
    for (const command_info &c : commands_) {
      std::string u = usage_of(c);
      std::cout << u << std::string(u.size() < 34 ? 34 - u.size() : 1, ' ')
                << first_sentence(c.what) << "\n";
    }
    std::cout << "help COMMAND explains one.\n";
  }

  static std::string usage_of(const command_info &c) {
    std::string u = c.names[0];
    if (*c.arguments) u += std::string(" ") + c.arguments;
    for (size_t i = 1; i < c.names.size(); i++) u += (i == 1 ? " (" : ", ") + c.names[i];
    return c.names.size() > 1 ? u + ")" : u;
  }

  static std::string first_sentence(const std::string &text) {
    size_t dot = text.find(". ");
    return dot == std::string::npos ? text : text.substr(0, dot + 1);
  }

  vorndbg::link &link_;
  const vorndbg::program_info &prog_;
  sources &src_;
  frame_pos stop_;   // frame 0 of the last stop
  bool at_breakpoint_ = false;
  frame_pos frame_;  // the selected frame
  vorndbg::place place_;
  int selected_ = 0;
  std::map<int, breakpoint> breakpoints_;
  int last_breakpoint_ = 0;
  std::string list_file_;
  int list_next_ = 0;
  pid_t pid_;
  bool ended_ = false, quit_ = false;
};

const std::vector<session::command_info> session::commands_ = {
    {{"help", "h"}, "[COMMAND]", "Lists the commands, or explains one.", &session::help},
    {{"break", "b"}, "[FILE:]LINE | @OFFSET",
     "Sets a breakpoint on a source line (of a file whose name ends with FILE) or at a byte "
     "offset of the program's code. On a line it stops before the first call of that line (or "
     "of the next line with code), else at the line's first debug event.",
     &session::set_breakpoint},
    {{"delete", "d"}, "[N...]", "Deletes breakpoints N..., or all of them.",
     &session::delete_breakpoints},
    {{"info", "i"}, "breakpoints | locals",
     "Lists the breakpoints, or the variables of the selected frame.", &session::info},
    {{"run", "r"}, "", "Runs the program to the next breakpoint or its end.", &session::resume},
    {{"continue", "c"}, "", "Runs the program to the next breakpoint or its end.",
     &session::resume},
    {{"step", "s"}, "[N]",
     "Runs to the next source line, into calls; N times. The program stops before and after "
     "each call, so a line is reached at its first call, or after its first division or raise. "
     "A breakpoint on the way stops it.",
     &session::step},
    {{"next", "n"}, "[N]",
     "Runs to the next source line of the current function or its callers, over calls; N "
     "times. A breakpoint on the way stops it.",
     &session::next},
    {{"finish", "fin"}, "",
     "Runs until the selected frame returns, and prints the value it returned. A breakpoint "
     "on the way stops it.",
     &session::finish},
    {{"backtrace", "bt", "where"}, "", "Prints the frames, innermost first.",
     &session::backtrace},
    {{"frame", "f"}, "[N]", "Selects frame N of the backtrace (the selected one when no N).",
     &session::frame},
    {{"up"}, "[N]", "Selects the frame N (1) above the selected one: its caller.", &session::up},
    {{"down"}, "[N]", "Selects the frame N (1) below the selected one.", &session::down},
    {{"list", "l"}, "[[FILE:]LINE]",
     "Lists ten source lines around the selected frame's line or around LINE; again, the ten "
     "after them. Files are found as named, else in the -d directories and the program's.",
     &session::list},
    {{"print", "p"}, "NAME", "Prints a variable of the selected frame.",
     &session::print_variable},
    {{"locals"}, "", "Prints every variable of the selected frame.", &session::print_locals},
    {{"local"}, "N", "Prints local N of the selected frame (0 the top of its stack).",
     &session::print_local},
    {{"env"}, "N",
     "Prints field N of the selected frame's closure, up to the last field a variable there "
     "names.",
     &session::print_env},
    {{"accu"}, "", "Prints the accumulator at the stop.", &session::print_accu},
    {{"global"}, "NAME | N", "Prints a field of the global data, by its symbol or number.",
     &session::print_global},
    {{"kill", "k"}, "", "Ends the program.", &session::kill},
    {{"quit", "q"}, "", "Ends the program, and the session.", &session::quit},
};

int run(const options &o) {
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
  close(l.fd);
  if (!o.socket_path.empty()) unlink(o.socket_path.c_str());
  if (fd < 0) {
    std::cout << "The program ended before connecting, with " << status_text(wstatus) << "\n";
    return 1;
  }
  std::vector<std::string> dirs = {dirname_of(o.argv[0])};
  dirs.insert(dirs.end(), o.source_dirs.begin(), o.source_dirs.end());
  sources src(dirs);
  bool ended = false;
  {
    vorndbg::link link(fd);
    // Without an emulator the program is the process started here: anything else that
    // connected first is not let in.
    if (o.emulator.empty() && link.pid() != pid) {
      kill(pid, SIGKILL);
      fail("process " + std::to_string(link.pid()) + " connected in place of the program");
    }
    std::cout << "Program started (process " << link.pid() << ")\n";
    session s(link, prog, src, pid);
    try {
      s.prepare();
      std::string line, last;
      while (true) {
        if (interactive) std::cout << "(vorndbg) " << std::flush;
        if (!std::getline(commands, line)) line = "quit";
        // At the terminal, an empty line repeats the last command (a step, a listing).
        if (interactive && line.find_first_not_of(" \t") == std::string::npos) line = last;
        last = line;
        if (!s.command(line)) break;
      }
    } catch (const std::runtime_error &e) {
      std::cout << "vorndbg: " << e.what() << "\n";
    }
    ended = s.has_ended();
  }
  if (!ended) {
    waitpid(pid, &wstatus, 0);
    std::cout << "Program ended with " << status_text(wstatus) << "\n";
  }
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
