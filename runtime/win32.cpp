// Windows host layer: UTF-8 runtime text against the UTF-16 Win32 interface, the command line,
// the executable's location, environment and path search.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <wchar.h>

#include "vorn/host.h"
#include "vorn/memory.h"

const char_os vorn_dir_sep[] = L"\\";

char *vorn_strerror(int errnum, char *buf, asize_t size) {
  if (strerror_s(buf, size, errnum) != 0) snprintf(buf, size, "unknown error #%d", errnum);
  return buf;
}

void *vorn_aligned_malloc8(asize_t sz) { return _aligned_malloc(sz, 8); }
void *vorn_aligned_realloc8(void *p, asize_t sz) { return _aligned_realloc(p, sz, 8); }
void vorn_aligned_free8(void *p) { _aligned_free(p); }

// Text conversion.

// UTF-8 to UTF-16, strictly; text that is not UTF-8 is read in the ANSI code page instead.
// Returns the number of units written (or needed when out is null), 0 on failure.
static int multi_byte_to_wide_char(const char *s, int len, wchar_t *out, int outlen) {
  if (len == 0) return 0;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, len, out, outlen);
  if (n == 0) n = MultiByteToWideChar(CP_ACP, 0, s, len, out, outlen);
  return n;
}

static int wide_char_to_multi_byte(const wchar_t *s, int len, char *out, int outlen) {
  if (len == 0) return 0;
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, len, out, outlen, nullptr, nullptr);
}

wchar_t *vorn_stat_strdup_noexc_to_os(const char *s) {
  int len = (int)strlen(s) + 1;
  int n = multi_byte_to_wide_char(s, len, nullptr, 0);
  if (n == 0) return nullptr;
  wchar_t *w = (wchar_t *)vorn_stat_alloc_noexc(n * sizeof(wchar_t));
  if (w == nullptr) return nullptr;
  multi_byte_to_wide_char(s, len, w, n);
  return w;
}

char *vorn_stat_strdup_noexc_of_os(const wchar_t *s) {
  int len = (int)wcslen(s) + 1;
  int n = wide_char_to_multi_byte(s, len, nullptr, 0);
  if (n == 0) return nullptr;
  char *u = (char *)vorn_stat_alloc_noexc(n);
  if (u == nullptr) return nullptr;
  wide_char_to_multi_byte(s, len, u, n);
  return u;
}

// Command line.

namespace {
// The expanded argument vector under construction.
struct arg_vector {
  int argc = 0;
  int argvsize = 0;
  wchar_t **argv = nullptr;

  void add(wchar_t *arg) {
    if (argc + 1 >= argvsize) {
      argvsize = argvsize == 0 ? 16 : 2 * argvsize;
      argv = (wchar_t **)realloc(argv, sizeof(wchar_t *) * argvsize);
      if (argv == nullptr) vorn_fatal_error("out of memory while expanding command line");
    }
    argv[argc++] = arg;
  }
};
} // namespace

// Adds every name matching the wildcard pattern, each after the pattern's directory part;
// a pattern that matches nothing is kept as typed.
static void expand_pattern(arg_vector *out, wchar_t *pattern) {
  struct _wfinddata64i32_t entry;
  intptr_t handle = _wfindfirst64i32(pattern, &entry);
  if (handle == -1) {
    out->add(pattern);
    return;
  }
  size_t prefix = 0;
  for (size_t i = 0; pattern[i] != 0; i++)
    if (pattern[i] == L'\\' || pattern[i] == L'/' || pattern[i] == L':') prefix = i + 1;
  do {
    size_t name_len = wcslen(entry.name);
    wchar_t *arg = (wchar_t *)malloc((prefix + name_len + 1) * sizeof(wchar_t));
    if (arg == nullptr) vorn_fatal_error("out of memory while expanding command line");
    wmemcpy(arg, pattern, prefix);
    wmemcpy(arg + prefix, entry.name, name_len + 1);
    out->add(arg);
  } while (_wfindnext64i32(handle, &entry) != -1);
  _findclose(handle);
}

void vorn_expand_command_line(int *argcp, wchar_t ***argvp) {
  arg_vector out;
  for (int i = 0; i < *argcp; i++) {
    wchar_t *arg = (*argvp)[i];
    if (wcspbrk(arg, L"*?") != nullptr)
      expand_pattern(&out, arg);
    else
      out.add(arg);
  }
  out.add(nullptr);
  *argcp = out.argc - 1;
  *argvp = out.argv;
}

wchar_t *vorn_executable_name() {
  DWORD size = MAX_PATH;
  for (;;) {
    wchar_t *name = (wchar_t *)vorn_stat_alloc(size * sizeof(wchar_t));
    DWORD n = GetModuleFileNameW(nullptr, name, size);
    if (n == 0) {
      vorn_stat_free(name);
      return nullptr;
    }
    if (n < size) return name;
    vorn_stat_free(name);
    size *= 2;
  }
}

wchar_t *vorn_secure_getenv(const wchar_t *name) { return _wgetenv(name); }

// Paths.

wchar_t *vorn_decompose_path(ext_table *tbl, const wchar_t *path) {
  if (path == nullptr) return nullptr;
  wchar_t *copy = vorn_stat_wcsdup(path);
  for (wchar_t *p = copy;;) {
    wchar_t *q = wcschr(p, L';');
    if (q != nullptr) *q = 0;
    if (*p != 0) vorn_ext_table_add(tbl, p);
    if (q == nullptr) break;
    p = q + 1;
  }
  return copy;
}

wchar_t *vorn_search_in_path(ext_table *tbl, const wchar_t *name) {
  char *u8name = vorn_stat_strdup_noexc_of_os(name);
  if (wcspbrk(name, L"/\\") == nullptr) {
    for (int i = 0; i < tbl->size; i++) {
      const wchar_t *dir = (const wchar_t *)tbl->contents[i];
      if (*dir == 0) continue;
      wchar_t *candidate = vorn_stat_wcsconcat(3, dir, L"\\", name);
      char *u8 = vorn_stat_strdup_noexc_of_os(candidate);
      vorn_gc_message(0x100, "Searching %s\n", u8 != nullptr ? u8 : "?");
      vorn_stat_free(u8);
      struct _stat64 st;
      if (_wstat64(candidate, &st) == 0 && (st.st_mode & _S_IFREG)) {
        vorn_stat_free(u8name);
        return candidate;
      }
      vorn_stat_free(candidate);
    }
    vorn_gc_message(0x100, "%s not found in search path\n", u8name != nullptr ? u8name : "?");
  }
  vorn_stat_free(u8name);
  return vorn_stat_wcsdup(name);
}

wchar_t *vorn_search_exe_in_path(const wchar_t *name) {
  DWORD size = wcslen(name) + 1 > 256 ? (DWORD)wcslen(name) + 1 : 256;
  for (;;) {
    wchar_t *full = (wchar_t *)vorn_stat_alloc(size * sizeof(wchar_t));
    wchar_t *filepart;
    DWORD n = SearchPathW(nullptr, name, L".exe", size, full, &filepart);
    if (n == 0) {
      vorn_stat_free(full);
      char *u8 = vorn_stat_strdup_noexc_of_os(name);
      vorn_gc_message(0x100, "%s not found in search path\n", u8 != nullptr ? u8 : "?");
      vorn_stat_free(u8);
      return vorn_stat_wcsdup(name);
    }
    if (n < size) return full;
    vorn_stat_free(full);
    size = n + 1;
  }
}

// The result of a Win32 call that writes a path into a buffer of `size` units and returns the
// length it wrote, or the size it needs when the buffer is too small; null on failure.
template <typename Query> static wchar_t *query_path(Query query) {
  DWORD size = MAX_PATH + 1;
  for (;;) {
    wchar_t *buf = (wchar_t *)vorn_stat_alloc(size * sizeof(wchar_t));
    DWORD n = query(buf, size);
    if (n == 0) {
      vorn_stat_free(buf);
      return nullptr;
    }
    if (n < size) return buf;
    vorn_stat_free(buf);
    size = n + 1;
  }
}

static bool is_relative_to_executable(const wchar_t *p) {
  return wcscmp(p, L".") == 0 || wcscmp(p, L"..") == 0 || wcsncmp(p, L"./", 2) == 0 ||
         wcsncmp(p, L".\\", 2) == 0 || wcsncmp(p, L"../", 3) == 0 || wcsncmp(p, L"..\\", 3) == 0;
}

wchar_t *vorn_locate_standard_library(const wchar_t *exe_name, const wchar_t *dflt,
                                      wchar_t **root) {
  if (!is_relative_to_executable(dflt)) return vorn_stat_wcsdup(dflt);
  wchar_t *full = query_path([&](wchar_t *buf, DWORD size) {
    return GetFullPathNameW(exe_name, size, buf, nullptr);
  });
  if (full == nullptr) return vorn_stat_wcsdup(dflt);
  wchar_t *slash = wcsrchr(full, L'\\');
  if (slash != nullptr) *slash = 0;
  wchar_t *candidate = vorn_stat_wcsconcat(3, full, L"\\", dflt);
  HANDLE h = CreateFileW(candidate, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  vorn_stat_free(candidate);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_stat_free(full);
    return vorn_stat_wcsdup(dflt);
  }
  wchar_t *resolved = query_path([&](wchar_t *buf, DWORD size) {
    return GetFinalPathNameByHandleW(h, buf, size, FILE_NAME_NORMALIZED);
  });
  CloseHandle(h);
  *root = full;
  if (resolved == nullptr) return vorn_stat_wcsdup(dflt);
  wchar_t *result;
  if (wcsncmp(resolved, L"\\\\?\\UNC\\", 8) == 0)
    result = vorn_stat_wcsconcat(2, L"\\\\", resolved + 8);
  else if (wcsncmp(resolved, L"\\\\?\\", 4) == 0)
    result = vorn_stat_wcsdup(resolved + 4);
  else
    result = vorn_stat_wcsdup(resolved);
  vorn_stat_free(resolved);
  return result;
}

int vorn_open_os(const wchar_t *path, int flags) { return _wopen(path, flags | _O_BINARY); }

// ---- Address space for the collector's heaps (reserve, commit, decommit, release) ----

#include "vorn/platform.h"

void *vorn_host_mem_map(asize_t size, int reserve_only) {
  if (reserve_only) return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

bool vorn_host_mem_commit(void *mem, asize_t size) {
  return VirtualAlloc(mem, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void vorn_host_mem_decommit(void *mem, asize_t size) { VirtualFree(mem, size, MEM_DECOMMIT); }

void vorn_host_mem_unmap(void *mem, asize_t) { VirtualFree(mem, 0, MEM_RELEASE); }
