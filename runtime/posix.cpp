// Host layer of the development build on Linux: operating-system text is UTF-8 already, so
// conversions are copies, and paths use '/'.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn/host.h"
#include "vorn/memory.h"

const char_os vorn_dir_sep[] = "/";

char *vorn_strerror(int errnum, char *buf, asize_t size) {
  // The GNU strerror_r may return a static text instead of filling buf.
  const char *text = strerror_r(errnum, buf, size);
  if (text != buf) {
    strncpy(buf, text, size - 1);
    buf[size - 1] = 0;
  }
  return buf;
}

void *vorn_aligned_malloc8(asize_t sz) { return malloc(sz); }
void *vorn_aligned_realloc8(void *p, asize_t sz) { return realloc(p, sz); }
void vorn_aligned_free8(void *p) { free(p); }

char *vorn_stat_strdup_noexc_to_os(const char *s) { return vorn_stat_strdup_noexc(s); }
char *vorn_stat_strdup_noexc_of_os(const char *s) { return vorn_stat_strdup_noexc(s); }

// The shell has already expanded wildcards.
void vorn_expand_command_line(int *, char ***) {}

char *vorn_executable_name() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return nullptr;
  buf[n] = 0;
  return vorn_stat_strdup(buf);
}

char *vorn_secure_getenv(const char *name) { return secure_getenv(name); }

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
  vorn_stat_free(storage);
  vorn_ext_table_free(&path, 0);
  return found;
}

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
  char *result = vorn_stat_strdup(resolved);
  free(resolved);
  return result;
}

int vorn_open_os(const char *path, int flags) { return open(path, flags); }

// ---- Address space for the collector's heaps (reserve, commit, decommit, release) ----

#include <sys/mman.h>

#include "vorn/platform.h"

void *vorn_host_mem_map(asize_t size, int reserve_only) {
  void *mem = mmap(nullptr, size, reserve_only ? PROT_NONE : PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (reserve_only ? MAP_NORESERVE : 0), -1, 0);
  return mem == MAP_FAILED ? nullptr : mem;
}

bool vorn_host_mem_commit(void *mem, asize_t size) {
  return mmap(mem, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
              0) != MAP_FAILED;
}

void vorn_host_mem_decommit(void *mem, asize_t size) {
  mmap(mem, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

void vorn_host_mem_unmap(void *mem, asize_t size) { munmap(mem, size); }
