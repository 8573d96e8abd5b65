#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace harness {

static std::string env_or_empty(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

const std::string &runtime_image() {
  static const std::string image = [] {
    std::string path = env_or_empty("VORN_RUNTIME");
    if (path.empty()) throw std::runtime_error("VORN_RUNTIME is not set");
    return path;
  }();
  return image;
}

static bool emulated() { return !env_or_empty("VORN_EMULATOR").empty(); }

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// The process's scratch directory, removed with everything in it when the process exits
// (kept when VORN_KEEP_SCRATCH is set, to look at what a test left).
static const std::string &scratch_dir() {
  static const std::string dir = [] {
    std::string base = env_or_empty("VORN_SCRATCH");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/vorn-system-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    if (env_or_empty("VORN_KEEP_SCRATCH").empty()) {
      // Its own copy: the handler runs after the static string below has been destroyed.
      static char *doomed = strdup(tmpl.c_str());
      atexit([] { nftw(doomed, remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    }
    return tmpl;
  }();
  return dir;
}

std::string make_executable(const std::string &name, const std::string &tail) {
  static const std::string image = vorntool::read_file(runtime_image());
  std::string path = scratch_dir() + "/" + name + (emulated() ? ".exe" : "");
  vorntool::write_file(path, image + tail, true);
  return path;
}

std::string make_scratch_directory(const std::string &name) {
  std::string dir = scratch_dir() + "/" + name;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + dir);
  return dir;
}

// Collects both pipes until the child has exited and the pipes are empty. Under wine, helper
// processes that the child started may keep the pipes open, so the end of the child, not the
// end of the pipes, ends the collection.
static int collect(pid_t pid, int out_fd, int err_fd, std::string &out, std::string &err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *bufs[2] = {&out, &err};
  int wstatus = 0;
  bool exited = false;
  for (;;) {
    int ready = poll(fds, 2, exited ? 0 : 20);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    bool got = false;
    for (int i = 0; i < 2 && ready > 0; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, (size_t)n);
        got = true;
      } else {
        fds[i].fd = -1;
      }
    }
    if (exited && !got) break;
    if (!exited) {
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
      exited = r == pid;
    }
  }
  close(out_fd);
  close(err_fd);
  return wstatus;
}

outcome run(const std::string &exe, const std::vector<std::string> &args, const environment &env,
            const std::string &input) {
  std::vector<std::string> argv;
  if (emulated()) argv.push_back(env_or_empty("VORN_EMULATOR"));
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_host(argv, env, input);
}

const std::string &emulator() {
  static const std::string e = env_or_empty("VORN_EMULATOR");
  return e;
}

outcome run_host(std::vector<std::string> argv_text, const environment &env, const std::string &input) {
  std::vector<char *> argv;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int in_fd = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    if (in_fd < 0) _exit(126);
    dup2(in_fd, 0);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // The runtime's own parameters come only from what the test sets.
    unsetenv("DODOZADOVOREZ");
    unsetenv("VORNRUNPARAM");
    // The runtime leaves its startup memory to the end of the process unless cleanup_on_exit
    // is set, so leak reports of whole-process runs say nothing.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const auto &[name, val] : env) setenv(name.c_str(), val.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(126);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  outcome result;
  int wstatus = collect(pid, out_pipe[0], err_pipe[0], result.out, result.err);
  if (WIFSIGNALED(wstatus)) {
    result.abnormal = true;
    result.status = 128 + WTERMSIG(wstatus);
  } else {
    result.status = WEXITSTATUS(wstatus);
    // The Windows C runtime's abort() ends the process with status 3.
    result.abnormal = emulated() && result.status == 3;
  }
  // Windows consoles write line ends as CR LF.
  for (std::string *s : {&result.out, &result.err}) {
    std::string clean;
    for (size_t i = 0; i < s->size(); i++)
      if (!((*s)[i] == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n')) clean.push_back((*s)[i]);
    *s = clean;
  }
  return result;
}

} // namespace harness
