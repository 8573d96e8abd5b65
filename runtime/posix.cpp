// Host layer of the development build on Linux: operating-system text is UTF-8 already, so
// conversions are copies, and paths use '/'.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn/host.h"
#include "vorn/memory.h"

// Maps the runtime's host interface onto Linux and glibc calls, mostly as thin wrappers that hand
// back the system's own result. Strings given to callers are generally fresh copies from the
// vorn_stat allocator, even where the system call returned malloc memory or a pointer into the
// environment. The heap functions work on one address range that is reserved first and then
// changed in place, and the futex functions are the sleeping half of the latches and barriers in
// the platform layer. Page-size setup has to run before sizes are rounded for mapping.
const char_os vorn_dir_sep[] = "/";

char *vorn_strerror(int errnum, char *buf, asize_t size) {
  // The GNU strerror_r may return a static text instead of filling buf.
  const char *text = strerror_r(errnum, buf, size);
  // A static text is copied so that the result is always buf; size must be at least 1 for the
  // terminator.
  if (text != buf) {
    strncpy(buf, text, size - 1);
    buf[size - 1] = 0;
  }
  return buf;
}

// Plain malloc suffices, since its alignment already covers 8 bytes.
void *vorn_aligned_malloc8(asize_t sz) { return malloc(sz); }
void *vorn_aligned_realloc8(void *p, asize_t sz) { return realloc(p, sz); }
void vorn_aligned_free8(void *p) { free(p); }

char *vorn_stat_strdup_noexc_to_os(const char *s) { return vorn_stat_strdup_noexc(s); }
char *vorn_stat_strdup_noexc_of_os(const char *s) { return vorn_stat_strdup_noexc(s); }

// The shell has already expanded wildcards.
void vorn_expand_command_line(int *, char ***) {}

char *vorn_executable_name() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return nullptr;
  buf[n] = 0;
  return vorn_stat_strdup(buf);
}

char *vorn_secure_getenv(const char *name) { return secure_getenv(name); }

// Cuts the copy in place and stores pointers into it, so the caller must keep the returned block
// as long as it uses the table. Empty parts are dropped: "/bin::/usr/bin" adds "/bin" and
// "/usr/bin".
char *vorn_decompose_path(ext_table *tbl, const char *path) {
  if (path == nullptr) return nullptr;
  char *copy = vorn_stat_strdup(path);
  for (char *p = copy;;) {
    char *q = strchr(p, ':');
    if (q != nullptr) *q = 0;
    if (*p != 0) vorn_ext_table_add(tbl, p);
    if (q == nullptr) break;
    p = q + 1;
  }
  return copy;
}

static bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A name containing a slash skips the search. The result is a separate block owned by the caller,
// and when nothing matches it is a copy of name, so a failed search cannot be told from the result
// alone.
char *vorn_search_in_path(ext_table *tbl, const char *name) {
  if (strchr(name, '/') == nullptr) {
    for (int i = 0; i < tbl->size; i++) {
      const char *dir = (const char *)tbl->contents[i];
      if (*dir == 0) continue;
      char *candidate = vorn_stat_strconcat(3, dir, "/", name);
      vorn_gc_message(0x100, "Searching %s\n", candidate);
      if (is_regular_file(candidate)) return candidate;
      vorn_stat_free(candidate);
    }
    vorn_gc_message(0x100, "%s not found in search path\n", name);
  }
  return vorn_stat_strdup(name);
}

char *vorn_search_exe_in_path(const char *name) {
  ext_table path;
  vorn_ext_table_init(&path, 8);
  char *storage = vorn_decompose_path(&path, getenv("PATH"));
  char *found = vorn_search_in_path(&path, name);
  // Safe to release only after the search, because the table entries point into storage; found is
  // a block of its own.
  vorn_stat_free(storage);
  vorn_ext_table_free(&path, 0);
  return found;
}

// Resolves a relative default against the executable's directory. For /opt/v/bin/run and
// "../lib/v" the candidate is /opt/v/bin/../lib/v, the result /opt/v/lib/v, and root becomes
// /opt/v/bin. In the fallback cases the default is returned unresolved and root is left untouched.
char *vorn_locate_standard_library(const char *exe_name, const char *dflt, char **root) {
  bool relative = strcmp(dflt, ".") == 0 || strcmp(dflt, "..") == 0 ||
                  strncmp(dflt, "./", 2) == 0 || strncmp(dflt, "../", 3) == 0;
  char *full = relative ? realpath(exe_name, nullptr) : nullptr;
  if (full == nullptr) return vorn_stat_strdup(dflt);
  *strrchr(full, '/') = 0;
  char *candidate = vorn_stat_strconcat(3, full, "/", dflt);
  char *resolved = realpath(candidate, nullptr);
  vorn_stat_free(candidate);
  if (resolved == nullptr) {
    free(full);
    return vorn_stat_strdup(dflt);
  }
  *root = vorn_stat_strdup(full);
  free(full);
  // realpath allocates with malloc, so its text is copied into the vorn_stat allocator and
  // released with free.
  char *result = vorn_stat_strdup(resolved);
  free(resolved);
  return result;
}

// Passes no mode, so flags must not contain O_CREAT; vorn_open_os_perm is the variant for creating
// files.
int vorn_open_os(const char *path, int flags) { return open(path, flags); }

// ---- Address space for the collector's heaps (reserve, commit, decommit, release) ----

#include <sys/mman.h>

#include "vorn/platform.h"

static void *map_pages(asize_t size, int reserve_only) {
  void *mem = mmap(nullptr, size, reserve_only ? PROT_NONE : PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (reserve_only ? MAP_NORESERVE : 0), -1, 0);
  return mem == MAP_FAILED ? nullptr : mem;
}

// Committed mappings of a few pages (the shared heap's pools) are cut from mappings of
// Small_map_chunk bytes: every mapping takes the process's address-space lock for writing,
// which stalls the page faults of all other threads, and the domains of a minor collection
// grow their heaps at the same moment. A slice is released alone (munmap takes any whole
// pages of a mapping); the tail of a chunk too short for a request is released at once.
constexpr asize_t Small_map_max = 64 * 1024, Small_map_chunk = 1024 * 1024;
static pthread_mutex_t small_map_lock = PTHREAD_MUTEX_INITIALIZER;
static char *small_map_next = nullptr, *small_map_end = nullptr;

static void *map_small(asize_t size) {
  pthread_mutex_lock(&small_map_lock);
  if ((asize_t)(small_map_end - small_map_next) < size) {
    char *chunk = (char *)map_pages(Small_map_chunk, 0);
    if (chunk == nullptr) {
      pthread_mutex_unlock(&small_map_lock);
      return nullptr;
    }
    if (small_map_next != small_map_end) munmap(small_map_next, small_map_end - small_map_next);
    small_map_next = chunk;
    small_map_end = chunk + Small_map_chunk;
  }
  void *mem = small_map_next;
  small_map_next += size;
  pthread_mutex_unlock(&small_map_lock);
  return mem;
}

void *vorn_host_mem_map(asize_t size, int reserve_only) {
  if (!reserve_only && size <= Small_map_max && size % vorn_plat_pagesize == 0)
    return map_small(size);
  return map_pages(size, reserve_only);
}

bool vorn_host_mem_commit(void *mem, asize_t size) {
  // MAP_FIXED replaces whatever is mapped in the range, so committed pages start zeroed and
  // earlier contents are lost. mem must be page-aligned.
  return mmap(mem, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
              0) != MAP_FAILED;
}

void vorn_host_mem_decommit(void *mem, asize_t size) {
  // Mapping fresh inaccessible pages over the range drops the old memory but keeps the addresses,
  // so the range can be committed again later.
  mmap(mem, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

void vorn_host_mem_unmap(void *mem, asize_t size) { munmap(mem, size); }

// ---- Threads: futex words, sleeping, processors ----

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>

void vorn_host_futex_wait(std::atomic<vorn_plat_futex_word> *word, vorn_plat_futex_word expected) {
  // The kernel sleeps only if the word still equals expected, which closes the gap between the
  // caller's load and this call. The private form works within one process and must match the one
  // used for waking.
  syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void vorn_host_futex_wake_all(std::atomic<vorn_plat_futex_word> *word) {
  syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void vorn_host_sleep_msec(unsigned msec) {
  if (msec == 0) {
    sched_yield();
    return;
  }
  struct timespec t = {(time_t)(msec / 1000), (long)(msec % 1000) * 1000000L};
  // nanosleep stores the time left in t, so a signal resumes the sleep rather than restarting it.
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {}
}

int vorn_host_processor_count() { return (int)sysconf(_SC_NPROCESSORS_ONLN); }

// ---- The current domain's state ----

#include "vorn/domain_state.h"

// Null in each new thread until assigned; constinit guarantees that no run-time initialiser is
// needed before its first use.
constinit thread_local vorn_domain_state *vorn_state = nullptr;

// ---- Text, errors and formatting ----

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <dirent.h>
#include <dlfcn.h>

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/signals.h"

// Operating-system text is UTF-8: conversions are copies.
char *vorn_stat_strdup_to_os(const char *s) { return vorn_stat_strdup(s); }
char *vorn_stat_strdup_of_os(const char *s) { return vorn_stat_strdup(s); }

// Copies by length, so embedded zero bytes survive. The added terminator is not counted in
// out_size: 3 characters take 4 bytes and report 3.
static char *copy_chars(const char *s, asize_t size, asize_t *out_size) {
  char *copy = (char *)vorn_stat_alloc(size + 1);
  memcpy(copy, s, size);
  copy[size] = 0;
  if (out_size != nullptr) *out_size = size;
  return copy;
}
char *vorn_stat_char_array_to_os(const char *s, asize_t size, asize_t *out_size) {
  return copy_chars(s, size, out_size);
}
char *vorn_stat_char_array_of_os(const char *s, asize_t size, asize_t *out_size) {
  return copy_chars(s, size, out_size);
}
value vorn_copy_string_of_os(const char *s) { return vorn_copy_string(s); }

// Goes between the percent sign and the conversion letter, as in "%lld".
const char vorn_int64_printf_modifier[] = "ll";

int vorn_snprintf(char *buf, asize_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The result is the length the full text needs, so a value of size or more means the text was
  // cut.
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vorn_snwprintf(wchar_t *buf, asize_t size, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Unlike vsnprintf, this returns a negative value when the text does not fit.
  int n = vswprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

// ---- Files and directories ----

const int vorn_os_open_flags[9] = {O_RDONLY, O_WRONLY, O_APPEND | O_WRONLY, O_CREAT, O_TRUNC,
                                   O_EXCL,   0,        0,                   0};
const int vorn_os_open_noinherit = O_CLOEXEC;

int vorn_open_os_perm(const char *path, int flags, int perm) { return open(path, flags, perm); }
int vorn_close_os(int fd) { return close(fd); }

int vorn_stat_mode_os(const char *path, unsigned *mode) {
  struct stat st;
  if (stat(path, &st) == -1) return -1;
  *mode = st.st_mode;
  return 0;
}

int vorn_chdir_os(const char *path) { return chdir(path); }
int vorn_rmdir_os(const char *path) { return rmdir(path); }
int vorn_mkdir_os(const char *path, int perm) { return mkdir(path, (mode_t)perm); }

char *vorn_getcwd_os() {
  char *buf = (char *)vorn_stat_alloc(4096);
  if (getcwd(buf, 4096) != nullptr) return buf;
  // errno is saved because releasing the buffer may change it, and the caller needs getcwd's
  // reason.
  int err = errno;
  vorn_stat_free(buf);
  errno = err;
  return nullptr;
}

int vorn_system_os(const char *cmd) {
  // Flushes every output stream first, so that text already printed appears before the command's
  // own output.
  fflush(nullptr);
  return system(cmd);
}

// Adds the names in the order readdir gives them, unsorted. On failure the names already added
// stay in tbl for the caller to release.
int vorn_read_directory(const char *dir, ext_table *tbl) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char *name = vorn_stat_strdup_noexc(e->d_name);
    if (name == nullptr || vorn_ext_table_add_noexc(tbl, name) == -1) {
      vorn_stat_free(name);
      closedir(d);
      // Set after closedir, which could otherwise overwrite it.
      errno = ENOMEM;
      return -1;
    }
  }
  closedir(d);
  return 0;
}

int vorn_win32_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath); }
int vorn_win32_unlink(const char *path) { return unlink(path); }

char *vorn_win32_getenv(const char *name) {
  const char *v = getenv(name);
  // The copy stays valid when the environment changes later. Null means either an unset variable
  // or a failed allocation.
  return v == nullptr ? nullptr : vorn_stat_strdup_noexc(v);
}

// ---- Descriptors: no text mode on this host ----

int vorn_read_fd(int fd, int, void *buf, int n) {
  vorn_enter_blocking_section_no_pending();
  // The read may wait, hence the blocking section around it. Short counts, 0 at end of file and -1
  // on error are passed on without a retry.
  int r = (int)read(fd, buf, (size_t)n);
  vorn_leave_blocking_section();
  return r;
}

// A socket whose peer has gone fails with EPIPE instead of raising SIGPIPE, which would kill the
// process: the disposition of the signal is left as the program and its children expect it.
int vorn_write_fd(int fd, int flags, void *buf, int n) {
  vorn_enter_blocking_section_no_pending();
  int r = flags & VORN_FD_FROM_SOCKET ? (int)send(fd, buf, (size_t)n, MSG_NOSIGNAL)
                                      : (int)write(fd, buf, (size_t)n);
  vorn_leave_blocking_section();
  return r;
}

int64_t vorn_lseek_os(int fd, int64_t offset, int whence) { return lseek64(fd, offset, whence); }
bool vorn_fd_is_text_mode(int fd) { return fcntl(fd, F_GETFD) == -1; }
// There is no mode to switch, so the call only tests that the descriptor is open.
int vorn_fd_set_binary_mode(int fd, bool) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
bool vorn_win32_isatty(int fd) { return isatty(fd) != 0; }
int vorn_num_rows_fd(int) { return -1; }

// ---- Stream sockets ----

void vorn_host_start_sockets() {}

static void resolve_failed(int rc, unsigned long *err, char *text, asize_t size) {
  *err = (unsigned long)rc;
  vorn_snprintf(text, size, "%s", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
}

#include "host_resolve.inc"

int vorn_host_connect_stream(const vorn_sock_address *addr, const char *name, int *chan_flags) {
  int fd = socket(addr->domain, SOCK_STREAM, 0);
  if (fd == -1 || connect(fd, (const struct sockaddr *)addr->bytes, (socklen_t)addr->len) == -1)
    vorn_fatal_error("cannot connect to debugger at %s\nerror: %s", name, strerror(errno));
  *chan_flags = VORN_FD_FROM_SOCKET;
  return fd;
}

long vorn_host_process_id() { return (long)getpid(); }

void vorn_host_clear_env(const char *name) { unsetenv(name); }

// ---- Clocks, seeds, the console and directories ----

#include "vorn/platform.h"

intnat vorn_win32_clock() {
  struct timespec t;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == -1) return -1;
  // Processor time of the whole process in milliseconds: 2 s and 345678901 ns give 2345.
  return (intnat)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

uint64_t vorn_time_counter() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The starting point of the monotonic clock is arbitrary, so only differences between two
  // readings mean something.
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

void vorn_init_os_params() {
  // Replaces the 4096 default with the real page size, which fixed mappings and page rounding
  // depend on.
  vorn_plat_pagesize = (uintnat)sysconf(_SC_PAGESIZE);
  vorn_plat_mmap_alignment = vorn_plat_pagesize;
}

int vorn_win32_random_seed(intnat data[12]) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  data[0] = (intnat)t.tv_sec;
  data[1] = (intnat)t.tv_nsec;
  data[2] = (intnat)getpid();
  data[3] = (intnat)vorn_time_counter();
  // Tells the caller how many leading elements were filled; the other eight are left as they were.
  return 4;
}

void vorn_probe_win32_version() {}
void vorn_setup_win32_terminal() {}
void vorn_restore_win32_terminal() {}

value vorn_win32_xdg_defaults() { return Val_emptylist; }

value vorn_win32_get_temp_path() {
  const char *dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return vorn_copy_string(dir != nullptr && *dir != 0 ? dir : "/tmp");
}

// ---- Shared file mappings and the process ----

vorn_mapping_failure vorn_map_new_shared_file(const char *path, uint64_t size,
                                              vorn_shared_file_mapping *m) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd == -1) return vorn_mapping_failure::open;
  // Gives the emptied file its full length before mapping, since touching pages beyond the end of
  // a file raises SIGBUS.
  if (ftruncate(fd, (off_t)size) != 0) {
    close(fd);
    return vorn_mapping_failure::mapping;
  }
  void *view = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return vorn_mapping_failure::view;
  }
  *m = {view, size, fd, -1};
  return vorn_mapping_failure::none;
}

// Takes a mapping that was made successfully, and only once, as the fields are not cleared. The
// file itself stays on disk.
void vorn_unmap_shared_file(vorn_shared_file_mapping *m) {
  munmap(m->view, (size_t)m->size);
  close((int)m->file);
}

intnat vorn_process_id() { return (intnat)getpid(); }

// ---- Signals: the signal pipe (a descriptor) ----

#include <csignal>
#include <pthread.h>

#include "vorn/sys.h"

vorn_signal_action vorn_win32_signal(int sig, vorn_signal_action action) {
  return signal(sig, action);
}

static void *signal_thread(void *pipe) {
  for (;;) {
    char c;
    // End of file, when the writing side has closed the pipe, ends the process just as a read
    // error does.
    if (read((int)(intptr_t)pipe, &c, 1) != 1) vorn_do_exit(2);
    vorn_signal_pipe_command(c);
  }
}

void vorn_start_signal_thread() {
  const char *fd = getenv("VORNSIGPIPE");
  if (fd == nullptr) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 65536);  // the thread may run the exit sequence
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The variable holds the descriptor in hexadecimal, so "1f" means 31. It travels inside the
  // pointer argument itself, leaving nothing to keep alive for the thread.
  pthread_create(&thread, &attr, signal_thread, (void *)(intptr_t)strtol(fd, nullptr, 16));
  pthread_attr_destroy(&attr);
}

// ---- The dynamic-library loader ----

void *vorn_dlopen(const char *path, int global) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  return dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
}
void vorn_dlclose(void *handle) { dlclose(handle); }
void *vorn_dlsym(void *handle, const char *name) { return dlsym(handle, name); }
// Searches the program and libraries in global scope, so a library opened with global 0 is not
// covered.
void *vorn_globalsym(const char *name) { return dlsym(RTLD_DEFAULT, name); }
const char *vorn_dlerror() {
  // dlerror clears its message when read, so a second call in a row gives the fallback text.
  const char *text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// ---- Locale: process-wide on this host; the float conversions set the "C" numeric locale ----

void vorn_host_per_thread_locale() {}
