// Random programs compiled and run: vorn_program_fuzz generates COUNT programs from the seeds
// SEED, SEED + 1, ... (program_gen.h), compiles each with the standard library and runs it
// twice: on the runtime image given with --image, with runtime parameters chosen by the seed
// (VORNRUNPARAM: small heaps, the heap verified), and with the default ones on the image given
// with --compare-image, or the same image. A program the compiler refuses (a fault of the
// generator or of the checker), a crash, a sanitizer report, a fatal error of the runtime, a
// timeout, an exit other than success or an uncaught exception's report, or different outcomes
// of the two runs fail: the seed and the reason are printed and the program is kept as
// fuzz_SEED.vn in the --keep directory (default: the current one). `vorn_program_fuzz --print
// SEED` prints the program of a seed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "build.h"
#include "compiler.h"
#include "exec_image.h"
#include "library.h"
#include "program_gen.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vorn_program_fuzz --stdlib DIR --runtime-prims FILE --image RUNTIME\n"
    "                         [--compare-image RUNTIME] [--keep DIR] [--timeout SECONDS] COUNT SEED\n"
    "       vorn_program_fuzz --print SEED\n";

struct options {
  std::string stdlib, runtime_prims, image, compare_image, keep = ".", timeout = "60", print;
  std::vector<std::string> positional;
};

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string *into = a == "--stdlib" ? &o.stdlib
                        : a == "--runtime-prims" ? &o.runtime_prims
                        : a == "--image" ? &o.image
                        : a == "--compare-image" ? &o.compare_image
                        : a == "--keep" ? &o.keep
                        : a == "--timeout" ? &o.timeout
                        : a == "--print" ? &o.print
                        : nullptr;
    if (into && i + 1 < argc) *into = argv[++i];
    else if (!into && a[0] != '-') o.positional.push_back(a);
    else return false;
  }
  if (!o.print.empty()) return o.positional.empty();
  return o.positional.size() == 2 && !o.stdlib.empty() && !o.runtime_prims.empty() && !o.image.empty();
}

uint64_t number(const std::string &text) {
  size_t end = 0;
  uint64_t n = std::stoull(text, &end);
  if (end != text.size()) throw std::runtime_error("not a number: " + text);
  return n;
}

struct outcome {
  bool timed_out = false;
  int signal = 0;  // the signal that ended the process, or 0
  int status = 0;
  std::string out, err;
  bool operator==(const outcome &) const = default;
};

// The runtime's parameters a program runs with, chosen by its seed: small heaps, which collect
// often, and the heap's verification at each cycle. None of them may change what a program does.
const char *const settings[] = {"", "s=4k", "s=16k,o=10", "s=2k,o=1", "s=4k,V=1"};

// Runs `exe` without arguments with the runtime parameters `params`, its output collected,
// killed after `seconds`.
outcome run(const std::string &exe, const char *params, int seconds) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null_fd}) close(fd);
    setenv("VORNRUNPARAM", params, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(exe.c_str(), exe.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  outcome o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *bufs[2] = {&o.out, &o.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, (int)left.count()) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, (size_t)n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  else o.status = WEXITSTATUS(wstatus);
  return o;
}

// What is wrong with an outcome, or "": a program exits normally, or with status 2 after the
// report of an uncaught exception (whose argument may hold newlines), and writes nothing else
// on standard error.
std::string fault(const outcome &o) {
  if (o.timed_out) return "timed out";
  if (o.signal != 0) return "killed by signal " + std::to_string(o.signal);
  const std::string report = "Fatal error: exception ";
  bool uncaught = o.status == 2 && o.err.compare(0, report.size(), report) == 0 && o.err.back() == '\n';
  if ((o.status == 0 && o.err.empty()) || uncaught) return "";
  return "exit status " + std::to_string(o.status);
}

std::string describe(const outcome &o) {
  return "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) +
         (o.timed_out ? ", timed out" : "") + "\n--- stdout\n" + o.out + "\n--- stderr\n" + o.err;
}

// The program of a seed is compiled, and kept, as this file (the module Fuzz_SEED).
std::string file_name(uint64_t seed) { return "fuzz_" + std::to_string(seed) + ".vn"; }

// The failure of the program of `seed`, or "".
std::string check(const options &o, const vorntool::primitive_lists &prims, const std::string &dir,
                  uint64_t seed, const std::string &text) {
  std::string tail;
  try {
    auto modules = vornc::compile(vornc::with_standard_library(o.stdlib, {{file_name(seed), text}}));
    tail = vorntool::program_tail(vorntool::link(modules, prims).sections());
  } catch (const std::exception &e) {
    return std::string("refused by the compiler: ") + e.what();
  }
  int seconds = (int)number(o.timeout);
  struct {
    std::string image, params;
  } runs[2] = {{o.image, settings[seed % std::size(settings)]},
               {o.compare_image.empty() ? o.image : o.compare_image, ""}};
  outcome outcomes[2];
  std::string names[2];
  for (int i = 0; i < 2; i++) {
    std::string exe = dir + "/program" + std::to_string(i);
    vorntool::write_file(exe, vorntool::read_file(runs[i].image) + tail, true);
    outcomes[i] = run(exe, runs[i].params.c_str(), seconds);
    names[i] = runs[i].image + " (VORNRUNPARAM=" + runs[i].params + ")";
    std::string f = fault(outcomes[i]);
    if (!f.empty()) return f + " on " + names[i] + ": " + describe(outcomes[i]);
  }
  if (!(outcomes[0] == outcomes[1]))
    return "the runs disagree:\n" + names[0] + ": " + describe(outcomes[0]) + "\n" + names[1] + ": " +
           describe(outcomes[1]);
  return "";
}

int fuzz(const options &o) {
  uint64_t count = number(o.positional[0]), first = number(o.positional[1]);
  vorntool::primitive_lists prims = vorntool::read_primitive_lists(o.runtime_prims, {});
  std::string dir = std::filesystem::temp_directory_path() / ("vorn-program-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int failures = 0;
  for (uint64_t seed = first; seed < first + count; seed++) {
    std::string text = progen::generate(seed);
    std::string f = check(o, prims, dir, seed, text);
    if (f.empty()) continue;
    failures++;
    std::string kept = o.keep + "/" + file_name(seed);
    vorntool::write_file(kept, text, false);
    std::cout << "seed " << seed << " failed (program kept as " << kept << "): " << f << "\n" << std::flush;
  }
  std::filesystem::remove_all(dir);
  std::cout << "programs: " << count << ", failures: " << failures << "\n";
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<options>(argc, argv, "vorn_program_fuzz", usage, parse, [](const options &o) {
    if (!o.print.empty()) {
      std::cout << progen::generate(number(o.print));
      return 0;
    }
    return fuzz(o);
  });
}
