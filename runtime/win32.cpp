// Windows host layer: UTF-8 runtime text against the UTF-16 Win32 interface, the command line,
// the executable's location, environment and path search.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlwapi.h>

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

// Gives the runtime one set of host calls over Win32 and the C runtime, with UTF-8 text inside and
// UTF-16 at the system boundary. Most text passes through two static converters: the noexc
// wrappers return null on failure, while the vorn_win32_ wrappers raise through
// vorn_win32_sys_error. File and descriptor calls report failure through errno, and several
// translate Win32 codes with one shared table. Some calls depend on earlier ones: the TLS slot is
// taken by a constructor, sockets need vorn_host_start_sockets, and the console setup reads
// version numbers stored by vorn_probe_win32_version.
const char_os vorn_dir_sep[] = L"\\";

// Returns buf in both cases, so the call can be used directly as an argument; size must leave room
// for the terminator.
char *vorn_strerror(int errnum, char *buf, asize_t size) {
  if (strerror_s(buf, size, errnum) != 0) snprintf(buf, size, "unknown error #%d", errnum);
  return buf;
}

// These blocks carry the C runtime's own alignment bookkeeping, so they may only be resized or
// released by the two functions below, not by realloc or free.
void *vorn_aligned_malloc8(asize_t sz) { return _aligned_malloc(sz, 8); }
void *vorn_aligned_realloc8(void *p, asize_t sz) { return _aligned_realloc(p, sz, 8); }
void vorn_aligned_free8(void *p) { _aligned_free(p); }

// A function of a system library that only rare primitives need, looked up on first use: linked
// in, shell32 (with the libraries it brings) would be loaded by every process at start, which
// costs more than the runtime's own start. Only the system directory is searched. Null when the
// library or the function is missing; callers keep the result in a function-local static.
template <typename F> static F late_bound(const wchar_t *library, const char *name) {
  HMODULE h = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The module is not released afterwards, so the returned pointer stays usable for the life of
  // the process.
  return h != nullptr ? (F)(void *)GetProcAddress(h, name) : nullptr;
}

// Text conversion.

// UTF-8 to UTF-16, strictly; text that is not UTF-8 is read in the ANSI code page instead.
// Returns the number of units written (or needed when out is null), 0 on failure.
static int multi_byte_to_wide_char(const char *s, int len, wchar_t *out, int outlen) {
  // Win32 treats a zero length as an error, so empty text is answered here. A caller that passes a
  // nonzero length can then read 0 as failure.
  if (len == 0) return 0;
  // The measuring call and the writing call see the same bytes, so both settle on the same code
  // page and the measured size fits. Without MB_ERR_INVALID_CHARS bad bytes would become
  // replacement characters and the fallback below would not run.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, len, out, outlen);
  if (n == 0) n = MultiByteToWideChar(CP_ACP, 0, s, len, out, outlen);
  return n;
}

// The strict flag makes an unpaired surrogate fail with 0. Windows file names may contain one, so
// callers have to expect failure even for names the system returned.
static int wide_char_to_multi_byte(const wchar_t *s, int len, char *out, int outlen) {
  if (len == 0) return 0;
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, len, out, outlen, nullptr, nullptr);
}

wchar_t *vorn_stat_strdup_noexc_to_os(const char *s) {
  // Counting the terminator makes the converter write it too, and keeps the length at 1 or more,
  // so an empty string does not look like a failure.
  int len = (int)strlen(s) + 1;
  int n = multi_byte_to_wide_char(s, len, nullptr, 0);
  if (n == 0) return nullptr;
  wchar_t *w = (wchar_t *)vorn_stat_alloc_noexc(n * sizeof(wchar_t));
  if (w == nullptr) return nullptr;
  multi_byte_to_wide_char(s, len, w, n);
  return w;
}

// Mirror of the function above: null means either that the text could not be converted or that
// memory ran out. The caller owns the result.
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
    // Growing while one slot is still spare means 16 slots hold 15 entries, and the sixteenth
    // makes it 32. The size doubles each time, so long expansions cost few reallocations.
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
  // The search handle stays open until _findclose below. Only the early return above the loop
  // skips that, since no handle was obtained there.
  intptr_t handle = _wfindfirst64i32(pattern, &entry);
  if (handle == -1) {
    out->add(pattern);
    return;
  }
  // The search returns bare names, so the directory part is copied from the pattern: "src\*.c"
  // gives a prefix of 4 and "C:*.c" a prefix of 2, each ending just after the last separator.
  size_t prefix = 0;
  for (size_t i = 0; pattern[i] != 0; i++)
    if (pattern[i] == L'\\' || pattern[i] == L'/' || pattern[i] == L':') prefix = i + 1;
  do {
    size_t name_len = wcslen(entry.name);
    wchar_t *arg = (wchar_t *)malloc((prefix + name_len + 1) * sizeof(wchar_t));
    if (arg == nullptr) vorn_fatal_error("out of memory while expanding command line");
    wmemcpy(arg, pattern, prefix);
    // The extra unit copies the terminator along with the name.
    wmemcpy(arg + prefix, entry.name, name_len + 1);
    out->add(arg);
  } while (_wfindnext64i32(handle, &entry) != -1);
  _findclose(handle);
}

// Replaces both outputs with a new vector. Arguments without a wildcard, and patterns without a
// match, are shared with the old vector, so those strings must outlive the new one; expanded names
// are separate malloc blocks.
void vorn_expand_command_line(int *argcp, wchar_t ***argvp) {
  arg_vector out;
  for (int i = 0; i < *argcp; i++) {
    wchar_t *arg = (*argvp)[i];
    if (wcspbrk(arg, L"*?") != nullptr)
      expand_pattern(&out, arg);
    else
      out.add(arg);
  }
  // The null entry ends the vector as C expects, and is taken off the count again on the next
  // line.
  out.add(nullptr);
  *argcp = out.argc - 1;
  *argvp = out.argv;
}

// Returns a string the caller must free with vorn_stat_free, or null if the system cannot give the
// name.
wchar_t *vorn_executable_name() {
  DWORD size = MAX_PATH;
  for (;;) {
    wchar_t *name = (wchar_t *)vorn_stat_alloc(size * sizeof(wchar_t));
    DWORD n = GetModuleFileNameW(nullptr, name, size);
    if (n == 0) {
      vorn_stat_free(name);
      return nullptr;
    }
    // A truncated name is reported as exactly the buffer size, so only a smaller count proves that
    // the name is whole. Otherwise the buffer doubles, from 260 to 520 units and so on.
    if (n < size) return name;
    vorn_stat_free(name);
    size *= 2;
  }
}

// The result belongs to the C runtime and must not be freed, unlike that of vorn_win32_getenv,
// which returns a fresh copy.
wchar_t *vorn_secure_getenv(const wchar_t *name) { return _wgetenv(name); }

// Paths.

wchar_t *vorn_decompose_path(ext_table *tbl, const wchar_t *path) {
  if (path == nullptr) return nullptr;
  // The copy is cut up in place, and the table is given pointers into it. The caller gets the copy
  // back and should keep it for as long as it uses those entries.
  wchar_t *copy = vorn_stat_wcsdup(path);
  for (wchar_t *p = copy;;) {
    wchar_t *q = wcschr(p, L';');
    if (q != nullptr) *q = 0;
    // Empty parts are dropped: "a;;b" adds "a" and "b" only.
    if (*p != 0) vorn_ext_table_add(tbl, p);
    if (q == nullptr) break;
    p = q + 1;
  }
  return copy;
}

// Returns a fresh string in every case, so the caller can free it without knowing whether the
// search succeeded. A name with a slash or backslash is taken as a path and returned unsearched.
wchar_t *vorn_search_in_path(ext_table *tbl, const wchar_t *name) {
  // The UTF-8 forms here serve only the trace messages; a name that cannot be converted is shown
  // as "?" and the search goes on.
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
      // Only a regular file counts, so a directory of the same name earlier in the path does not
      // hide the file.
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

// Leaves the search to Windows, which adds ".exe" only when the name has no extension. If nothing
// is found the result is a copy of the name as given.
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
    // On success the count leaves out the terminator and is below size. When the buffer is too
    // small it is the size required, so the next round can allocate enough at once.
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
    // The same test as in vorn_search_exe_in_path. The loop repeats in case the path grows between
    // two calls, for instance when the current directory changes.
    if (n < size) return buf;
    vorn_stat_free(buf);
    size = n + 1;
  }
}

// Only an explicit dot form counts as relative to the executable: "..\lib" does, while "lib" and
// "C:\lib" are used as given.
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
  // GetFullPathNameW turns forward slashes into backslashes, so one search finds the end of the
  // directory part.
  wchar_t *slash = wcsrchr(full, L'\\');
  if (slash != nullptr) *slash = 0;
  wchar_t *candidate = vorn_stat_wcsconcat(3, full, L"\\", dflt);
  // Asking for no access rights is enough to query the name, and FILE_FLAG_BACKUP_SEMANTICS is
  // required to open a directory at all. The open also serves as the test that the path exists.
  HANDLE h = CreateFileW(candidate, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  vorn_stat_free(candidate);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_stat_free(full);
    return vorn_stat_wcsdup(dflt);
  }
  // Asking the open handle for its name resolves the dot parts and any links on the way.
  wchar_t *resolved = query_path([&](wchar_t *buf, DWORD size) {
    return GetFinalPathNameByHandleW(h, buf, size, FILE_NAME_NORMALIZED);
  });
  CloseHandle(h);
  *root = full;
  if (resolved == nullptr) return vorn_stat_wcsdup(dflt);
  wchar_t *result;
  // The answer carries the "\\?\" prefix. The network form is tested first because the shorter
  // prefix matches it too: "\\?\UNC\srv\lib" becomes "\\srv\lib", where dropping only 4 units
  // would leave "UNC\srv\lib".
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

static void *map_pages(asize_t size, int reserve_only) {
  if (reserve_only) return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// Committed mappings of a few pages (the shared heap's pools) are cut from chunks of
// Small_map_chunk bytes, reserved and committed at once: a mapping of its own takes a whole
// allocation granule of address space (four times a pool) and a system call, which dominated
// the growth of a heap. A slice released is decommitted; a chunk is released once all its
// pages are, the tail too short for a request counting as released when the next chunk is
// taken. Every granule of a chunk names the chunk's first granule, where the count of the
// chunk's pages still in use is kept; a granule outside any chunk names granule 0, where
// nothing is ever mapped.
constexpr asize_t Small_map_max = 64 * 1024, Small_map_chunk = 1024 * 1024;
constexpr unsigned Granule_bits = 16;
static_assert(sizeof(void *) == 4, "the chunk tables cover a 32-bit address space");
static SRWLOCK small_map_lock = SRWLOCK_INIT;
static char *small_map_next = nullptr, *small_map_end = nullptr;
static uint16_t chunk_of_granule[1u << (32 - Granule_bits)];
static uint16_t chunk_pages_in_use[1u << (32 - Granule_bits)];

static uintnat granule(const void *mem) { return (uintnat)mem >> Granule_bits; }

// Releases pages of a chunk, the lock held.
static void release_slice(char *mem, asize_t size) {
  uintnat first = chunk_of_granule[granule(mem)];
  chunk_pages_in_use[first] -= (uint16_t)(size / vorn_plat_pagesize);
  if (chunk_pages_in_use[first] != 0) {
    VirtualFree(mem, size, MEM_DECOMMIT);
    return;
  }
  for (uintnat g = first; g < first + (Small_map_chunk >> Granule_bits); g++) chunk_of_granule[g] = 0;
  VirtualFree((void *)(first << Granule_bits), 0, MEM_RELEASE);
}

static void *map_small(asize_t size) {
  AcquireSRWLockExclusive(&small_map_lock);
  if ((asize_t)(small_map_end - small_map_next) < size) {
    char *chunk = (char *)map_pages(Small_map_chunk, 0);
    if (chunk == nullptr) {
      ReleaseSRWLockExclusive(&small_map_lock);
      return nullptr;
    }
    if (small_map_next != small_map_end) release_slice(small_map_next, small_map_end - small_map_next);
    uintnat first = granule(chunk);
    for (uintnat g = first; g < first + (Small_map_chunk >> Granule_bits); g++)
      chunk_of_granule[g] = (uint16_t)first;
    chunk_pages_in_use[first] = (uint16_t)(Small_map_chunk / vorn_plat_pagesize);
    small_map_next = chunk;
    small_map_end = chunk + Small_map_chunk;
  }
  void *mem = small_map_next;
  small_map_next += size;
  ReleaseSRWLockExclusive(&small_map_lock);
  return mem;
}

void *vorn_host_mem_map(asize_t size, int reserve_only) {
  if (!reserve_only && size <= Small_map_max && size % vorn_plat_pagesize == 0)
    return map_small(size);
  return map_pages(size, reserve_only);
}

bool vorn_host_mem_commit(void *mem, asize_t size) {
  return VirtualAlloc(mem, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// The addresses stay reserved and can be committed again, but the contents are lost and the pages
// come back as zeros.
void vorn_host_mem_decommit(void *mem, asize_t size) { VirtualFree(mem, size, MEM_DECOMMIT); }

void vorn_host_mem_unmap(void *mem, asize_t size) {
  if (chunk_of_granule[granule(mem)] == 0) {
    VirtualFree(mem, 0, MEM_RELEASE);
    return;
  }
  AcquireSRWLockExclusive(&small_map_lock);
  release_slice((char *)mem, size);
  ReleaseSRWLockExclusive(&small_map_lock);
}

// ---- Threads: futex words over the address-wait primitives, sleeping, processors ----

void vorn_host_futex_wait(std::atomic<vorn_plat_futex_word> *word, vorn_plat_futex_word expected) {
  // Returns at once if the word no longer equals expected, which closes the gap between the
  // caller's check and the sleep. It may also wake for no reason, so callers must test the word
  // again.
  WaitOnAddress((volatile VOID *)word, &expected, sizeof expected, INFINITE);
}

void vorn_host_futex_wake_all(std::atomic<vorn_plat_futex_word> *word) {
  WakeByAddressAll((PVOID)word);
}

void vorn_host_sleep_msec(unsigned msec) { Sleep(msec); }

int vorn_host_processor_count() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // GetSystemInfo counts the processors of the current processor group, not those of other groups
  // on very large machines.
  return (int)si.dwNumberOfProcessors;
}

// ---- The current domain's state: a TLS slot taken before any runtime code runs ----

#include <winternl.h>

#include "vorn/domain_state.h"

static_assert(offsetof(TEB, TlsSlots) == 0xe10, "vorn_state_read reads the slots at this offset");

// The TEB's own array holds slots 0 to 63, so the starting value names none of them until the
// constructor below stores a real index.
unsigned long vorn_state_tls_index = 64;

[[gnu::constructor]] static void allocate_state_slot() {
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) vorn_fatal_error("no thread-local storage slot for the domain state");
  vorn_state_tls_index = index;
}

// TlsGetValue also reaches slots beyond the array in the TEB, and gives null on a thread that has
// stored no state. It resets the thread's last error on success, so read GetLastError before
// calling this.
vorn_domain_state *vorn_state_read_slow() {
  return (vorn_domain_state *)TlsGetValue(vorn_state_tls_index);
}

void vorn_state_write(vorn_domain_state *state) { TlsSetValue(vorn_state_tls_index, state); }

// ---- Text conversion: raising forms and string values ----

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

int vorn_win32_multi_byte_to_wide_char(const char *s, int len, wchar_t *out, int outlen) {
  // Empty text must leave before the call, or its result of 0 would be raised as an error.
  if (len == 0) return 0;
  int n = multi_byte_to_wide_char(s, len, out, outlen);
  if (n == 0) vorn_win32_sys_error(GetLastError());
  return n;
}

int vorn_win32_wide_char_to_multi_byte(const wchar_t *s, int len, char *out, int outlen) {
  if (len == 0) return 0;
  int n = wide_char_to_multi_byte(s, len, out, outlen);
  if (n == 0) vorn_win32_sys_error(GetLastError());
  return n;
}

// Converts by explicit length, so embedded zero characters survive. *out_size leaves out the added
// terminator: the two UTF-8 bytes of "é" give a size of 1 in a block of 2 units. Failure raises
// instead of returning null.
wchar_t *vorn_stat_char_array_to_os(const char *s, asize_t size, asize_t *out_size) {
  int n = vorn_win32_multi_byte_to_wide_char(s, (int)size, nullptr, 0);
  wchar_t *w = (wchar_t *)vorn_stat_alloc((n + 1) * sizeof(wchar_t));
  vorn_win32_multi_byte_to_wide_char(s, (int)size, w, n);
  w[n] = 0;
  if (out_size != nullptr) *out_size = (asize_t)n;
  return w;
}

char *vorn_stat_char_array_of_os(const wchar_t *s, asize_t size, asize_t *out_size) {
  int n = vorn_win32_wide_char_to_multi_byte(s, (int)size, nullptr, 0);
  char *u = (char *)vorn_stat_alloc(n + 1);
  vorn_win32_wide_char_to_multi_byte(s, (int)size, u, n);
  u[n] = 0;
  if (out_size != nullptr) *out_size = (asize_t)n;
  return u;
}

wchar_t *vorn_stat_strdup_to_os(const char *s) {
  return vorn_stat_char_array_to_os(s, strlen(s), nullptr);
}

char *vorn_stat_strdup_of_os(const wchar_t *s) {
  return vorn_stat_char_array_of_os(s, wcslen(s), nullptr);
}

// Measures first so that the string value is allocated at its final length and filled in place,
// with no temporary buffer.
value vorn_copy_string_of_os(const wchar_t *s) {
  int len = (int)wcslen(s);
  int n = vorn_win32_wide_char_to_multi_byte(s, len, nullptr, 0);
  value str = vorn_alloc_string((mlsize_t)n);
  vorn_win32_wide_char_to_multi_byte(s, len, (char *)Bytes_val(str), n);
  return str;
}

// ---- Win32 errors ----

void vorn_win32_sys_error(int code) {
  wchar_t wbuf[512];
  char text[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           (DWORD)code, 0, wbuf, 512, nullptr);
  // One byte is held back for the terminator added below. A message that is missing, or does not
  // fit once converted, gives 0 and falls back to the bare number.
  int m = n == 0 ? 0 : wide_char_to_multi_byte(wbuf, (int)n, text, sizeof text - 1);
  if (m == 0)
    snprintf(text, sizeof text, "unknown error #%d", code);
  else
    text[m] = 0;
  vorn_raise_sys_error(vorn_copy_string(text));
}

namespace {
// One entry covers win_code up to win_code + range inclusive, so range 0 stands for a single code;
// a range of -1 ends the table.
struct error_entry {
  unsigned long win_code;
  int range;
  int posix_code;
};
} // namespace

static constexpr error_entry win_error_table[] = {
    {1, 0, 22},     {2, 0, 2},      {3, 0, 2},      {4, 0, 24},     {1142, 0, 31},
    {5, 0, 13},     {6, 0, 9},      {7, 0, 12},     {8, 0, 12},     {9, 0, 12},
    {10, 0, 7},     {11, 0, 8},     {12, 0, 22},    {13, 0, 22},    {15, 0, 2},
    {16, 0, 13},    {17, 0, 18},    {18, 0, 2},     {33, 0, 13},    {53, 0, 2},
    {65, 0, 13},    {67, 0, 2},     {80, 0, 17},    {82, 0, 13},    {83, 0, 13},
    {87, 0, 22},    {89, 0, 11},    {108, 0, 13},   {109, 0, 32},   {232, 0, 32},
    {112, 0, 28},   {114, 0, 9},    {128, 0, 10},   {129, 0, 10},   {130, 0, 9},
    {131, 0, 22},   {132, 0, 13},   {145, 0, 41},   {158, 0, 13},   {161, 0, 2},
    {164, 0, 11},   {167, 0, 13},   {183, 0, 17},   {206, 0, 2},    {215, 0, 11},
    {1816, 0, 12},  {188, 14, 8},   {19, 17, 13},   {1314, 0, 1},   {10022, 0, 22},
    {10013, 0, 13}, {10009, 0, 9},  {10014, 0, 14}, {10004, 0, 4},  {10024, 0, 24},
    {10063, 0, 38}, {10066, 0, 41}, {0, -1, 0},
};
static_assert(sizeof win_error_table / sizeof win_error_table[0] == 58);

// The first matching entry wins. Code 25 has no entry of its own but lies in 19 to 36, so it gives
// 13. An unknown code gives 0, which callers must not take for an errno value.
int vorn_posixerr_of_win32err(unsigned int code) {
  for (const error_entry *e = win_error_table; e->range != -1; e++)
    if (code >= e->win_code && code <= e->win_code + (unsigned)e->range) return e->posix_code;
  return 0;
}

// The errno value for a failed Win32 call, EINVAL when the table has none.
static int errno_of_win32(DWORD code) {
  // Winsock codes pass through here too, which is why the table also has entries above 10000.
  int err = vorn_posixerr_of_win32err(code);
  return err != 0 ? err : EINVAL;
}

// ---- Formatting ----

const char vorn_int64_printf_modifier[] = "I64";

// Formats into buf with the C runtime's `print`, which reports only a result that fits; the full
// length is counted by `count`, a second formatting pass, only when it does not fit (then buf
// holds the result cut to size - 1 characters).
template <typename C>
static int format_counted(int (*print)(C *, size_t, const C *, va_list),
                          int (*count)(const C *, va_list), C *buf, asize_t size, const C *fmt,
                          va_list args) {
  va_list again;
  va_copy(again, args);
  int n = size > 0 ? print(buf, size, fmt, args) : -1;
  if (n < 0 || (asize_t)n >= size) {
    n = count(fmt, again);
    if (size > 0) buf[size - 1] = 0;
  }
  va_end(again);
  return n;
}

int vorn_snprintf(char *buf, asize_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = format_counted<char>(_vsnprintf, _vscprintf, buf, size, fmt, args);
  va_end(args);
  return n;
}

int vorn_snwprintf(wchar_t *buf, asize_t size, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = format_counted<wchar_t>(_vsnwprintf, _vscwprintf, buf, size, fmt, args);
  va_end(args);
  return n;
}

// ---- Files and directories ----

const int vorn_os_open_flags[9] = {_O_RDONLY, _O_WRONLY, _O_APPEND | _O_WRONLY, _O_CREAT,
                                   _O_TRUNC,  _O_EXCL,   _O_BINARY,             _O_TEXT, 0};
const int vorn_os_open_noinherit = _O_NOINHERIT;

// Unlike vorn_open_os, this adds no binary flag, so the caller's flags decide the translation
// mode.
int vorn_open_os_perm(const wchar_t *path, int flags, int perm) { return _wopen(path, flags, perm); }
int vorn_close_os(int fd) { return _close(fd); }

// *mode is written only on success.
int vorn_stat_mode_os(const wchar_t *path, unsigned *mode) {
  struct _stat64 st;
  if (_wstat64(path, &st) == -1) return -1;
  *mode = st.st_mode;
  return 0;
}

int vorn_chdir_os(const wchar_t *path) { return _wchdir(path); }
int vorn_rmdir_os(const wchar_t *path) { return _wrmdir(path); }
int vorn_mkdir_os(const wchar_t *path, int) { return _wmkdir(path); }

wchar_t *vorn_getcwd_os() {
  wchar_t *buf = (wchar_t *)vorn_stat_alloc(4096 * sizeof(wchar_t));
  if (_wgetcwd(buf, 4096) != nullptr) return buf;
  // Freeing the buffer may change errno, so the cause of the failure is put back for the caller.
  int err = errno;
  vorn_stat_free(buf);
  errno = err;
  return nullptr;
}

int vorn_system_os(const wchar_t *cmd) {
  // Output still buffered in this process must go out first, or it would appear after the
  // command's own output.
  _flushall();
  return _wsystem(cmd);
}

// Adds the names in dir, without "." and "..", as UTF-8 strings that the table then holds. Returns
// 0 or -1 with errno set. On a failure part way, names already added stay in the table.
int vorn_read_directory(const wchar_t *dir, ext_table *tbl) {
  size_t len = wcslen(dir);
  // A separator is added only where needed: "src" becomes "src\*.*", while "C:" becomes "C:*.*"
  // and keeps its meaning of the current directory on that drive.
  const wchar_t *suffix =
      len > 0 && (dir[len - 1] == L'/' || dir[len - 1] == L'\\' || dir[len - 1] == L':')
          ? L"*.*"
          : L"\\*.*";
  wchar_t *pattern = vorn_stat_wcsconcat(2, dir, suffix);
  struct _wfinddata64i32_t entry;
  intptr_t handle = _wfindfirst64i32(pattern, &entry);
  vorn_stat_free(pattern);
  if (handle == -1) {
    // A search without a match gives ENOENT both for a missing directory and for one with no
    // entries at all, such as an empty drive root. The attributes tell them apart, and the latter
    // is a success with no names.
    if (errno == ENOENT) return GetFileAttributesW(dir) != INVALID_FILE_ATTRIBUTES ? 0 : -1;
    return -1;
  }
  do {
    if (wcscmp(entry.name, L".") == 0 || wcscmp(entry.name, L"..") == 0) continue;
    char *name = vorn_stat_strdup_noexc_of_os(entry.name);
    if (name == nullptr || vorn_ext_table_add_noexc(tbl, name) == -1) {
      vorn_stat_free(name);
      _findclose(handle);
      errno = ENOMEM;
      return -1;
    }
  } while (_wfindnext64i32(handle, &entry) != -1);
  _findclose(handle);
  return 0;
}

static bool is_directory(const wchar_t *path) {
  DWORD attrs = GetFileAttributesW(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Gives rename the POSIX behaviour of replacing an existing target. MoveFileExW does that for
// files, but not for directories, which take the longer route below.
int vorn_win32_rename(const wchar_t *oldpath, const wchar_t *newpath) {
  // COPY_ALLOWED lets a file move to another volume by copy and delete, and WRITE_THROUGH holds
  // the return until the move has reached the disk.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  BOOL ok;
  if (is_directory(oldpath) && GetFileAttributesW(newpath) != INVALID_FILE_ATTRIBUTES) {
    if (!is_directory(newpath)) {
      errno = ENOTDIR;
      return -1;
    }
    ok = MoveFileExW(oldpath, newpath, flags);
    // A directory replaces an empty one only once that is gone, and never one inside itself
    // (taken to be inside when the test is not available).
    static const auto is_prefix = late_bound<decltype(&PathIsPrefixW)>(L"shlwapi", "PathIsPrefixW");
    if (!ok && is_prefix != nullptr && !is_prefix(oldpath, newpath)) {
      // RemoveDirectoryW removes only an empty directory. A target with contents survives, and the
      // second move then fails and supplies the error.
      RemoveDirectoryW(newpath);
      ok = MoveFileExW(oldpath, newpath, flags);
    }
  } else {
    ok = MoveFileExW(oldpath, newpath, flags);
  }
  if (ok) return 0;
  errno = errno_of_win32(GetLastError());
  return -1;
}

// Whether the path is a symbolic link, read from its reparse data.
static bool is_symbolic_link(const wchar_t *path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the handle would refer to the
  // target and show no link data.
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 16 KB is the largest reparse buffer Windows allows. Keeping it per thread spares the stack and
  // lets threads call this at once.
  alignas(8) static thread_local unsigned char data[16384];
  DWORD got;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got,
                            nullptr);
  CloseHandle(h);
  DWORD tag;
  memcpy(&tag, data, sizeof tag);
  // The tag is the first field of the data. Comparing it keeps out other reparse points, such as
  // junctions, which are not treated as symbolic links here.
  return ok && got >= sizeof tag && tag == IO_REPARSE_TAG_SYMLINK;
}

int vorn_win32_unlink(const wchar_t *path) {
  int r = _wunlink(path);
  // A symbolic link to a directory cannot be removed by _wunlink, which reports EACCES. _wrmdir
  // then removes the link and leaves its target alone; a real directory fails the link test and
  // keeps the first error.
  if (r == -1 && errno == EACCES) {
    DWORD attrs = GetFileAttributesW(path);
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        is_symbolic_link(path)) {
      r = _wrmdir(path);
      if (r == -1) errno = EACCES;
    }
  }
  return r;
}

// Reads the process environment directly and returns a fresh copy the caller must free. Null
// stands for an unset variable and for lack of memory alike.
wchar_t *vorn_win32_getenv(const wchar_t *name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return nullptr;
  wchar_t *buf = (wchar_t *)vorn_stat_alloc_noexc(size * sizeof(wchar_t));
  if (buf == nullptr) return nullptr;
  // An empty value also returns a length of 0, so the last error is cleared first to tell it from
  // a variable removed since the first call. A count of size or more means the value grew in
  // between: "abc" measures 4 and must then return 3.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, buf, size);
  if (n >= size || (n == 0 && GetLastError() != ERROR_SUCCESS)) {
    vorn_stat_free(buf);
    return nullptr;
  }
  return buf;
}

// ---- Descriptors ----

int vorn_read_fd(int fd, int flags, void *buf, int n) {
  int r;
  // The transfer may wait for long, so it runs inside a blocking section; each path, failed or
  // not, must reach the matching leave below.
  vorn_enter_blocking_section_no_pending();
  if (flags & VORN_FD_FROM_SOCKET) {
    // Winsock reports errors through its own call and not errno, so they are translated here to
    // let callers treat sockets and files alike.
    r = recv((SOCKET)_get_osfhandle(fd), (char *)buf, n, 0);
    if (r == SOCKET_ERROR) {
      errno = errno_of_win32(WSAGetLastError());
      r = -1;
    }
  } else {
    r = _read(fd, buf, (unsigned)n);
    // A large read can be refused with ENOMEM where a smaller one succeeds. The retry may return
    // fewer bytes than asked, which callers of a read must accept anyway.
    if (r == -1 && errno == ENOMEM && n > 16384) r = _read(fd, buf, 16384);
  }
  vorn_leave_blocking_section();
  return r;
}

// Follows the same pattern as vorn_read_fd and may likewise write fewer than n bytes; the caller
// continues from the returned count.
int vorn_write_fd(int fd, int flags, void *buf, int n) {
  int r;
  vorn_enter_blocking_section_no_pending();
  if (flags & VORN_FD_FROM_SOCKET) {
    r = send((SOCKET)_get_osfhandle(fd), (const char *)buf, n, 0);
    if (r == SOCKET_ERROR) {
      errno = errno_of_win32(WSAGetLastError());
      r = -1;
    }
  } else {
    r = _write(fd, buf, (unsigned)n);
  }
  vorn_leave_blocking_section();
  return r;
}

int64_t vorn_lseek_os(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

bool vorn_fd_is_text_mode(int fd) {
  // The C runtime reveals the mode only as the result of changing it, so text mode is set and the
  // old mode put back. Another thread using the descriptor meanwhile could see the wrong mode.
  int old = _setmode(fd, _O_TEXT);
  if (old != -1 && old != _O_TEXT) _setmode(fd, old);
  return old != _O_BINARY;
}

int vorn_fd_set_binary_mode(int fd, bool binary) {
  return _setmode(fd, binary ? _O_BINARY : _O_TEXT) == -1 ? -1 : 0;
}

// Whether a pipe is the terminal of an msys or cygwin console, by its name.
static bool is_pty_pipe(HANDLE h) {
  // FILE_NAME_INFO declares room for one character of the name; rest directly after it supplies
  // the space for the others.
  struct {
    FILE_NAME_INFO info;
    wchar_t rest[511];
  } buf;
  if (!GetFileInformationByHandleEx(h, FileNameInfo, &buf, sizeof buf)) return false;
  // The length is in bytes and the name has no terminator, so it is copied to an array with room
  // for one. A name such as "\msys-1234-pty0-to-master" passes the test below.
  size_t units = buf.info.FileNameLength / sizeof(wchar_t);
  wchar_t name[513];
  if (units >= sizeof name / sizeof name[0]) units = sizeof name / sizeof name[0] - 1;
  wmemcpy(name, buf.info.FileName, units);
  name[units] = 0;
  return wcsstr(name, L"-pty") != nullptr &&
         (wcsstr(name, L"msys-") != nullptr || wcsstr(name, L"cygwin-") != nullptr);
}

bool vorn_win32_isatty(int fd) {
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  switch (GetFileType(h)) {
  // Other character devices, such as NUL, have this type too; only a console answers
  // GetConsoleMode.
  case FILE_TYPE_CHAR: return GetConsoleMode(h, &mode) != 0;
  case FILE_TYPE_PIPE: return is_pty_pipe(h);
  default: return false;
  }
}

int vorn_num_rows_fd(int) { return -1; }

// ---- Stream sockets ----

static void cleanup_sockets() { WSACleanup(); }

// Must run before any other socket call here. The matching cleanup is left to process exit.
void vorn_host_start_sockets() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) vorn_fatal_error("WSAStartup failed");
  atexit(cleanup_sockets);
}

static void resolve_failed(int, unsigned long *err, char *text, asize_t size) {
  *err = (unsigned long)WSAGetLastError();
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, *err, 0,
                           text, size < 512 ? (DWORD)size : 512, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
  text[n] = 0;
}

#include "host_resolve.inc"

int vorn_host_connect_stream(const vorn_sock_address *addr, const char *name, int *chan_flags) {
  // Flags of 0 make a non-overlapped socket, suited to the plain blocking calls made through its
  // descriptor. Failures here end the process and do not return to the caller.
  SOCKET s = WSASocketW(addr->domain, SOCK_STREAM, 0, nullptr, 0, 0);
  if (s == INVALID_SOCKET ||
      connect(s, (const struct sockaddr *)addr->bytes, addr->len) == SOCKET_ERROR)
    vorn_fatal_error("cannot connect to debugger at %s\nWSA error code: %d",
                     name != nullptr ? name : "(none)", WSAGetLastError());
  // The socket gets a C runtime descriptor so that it travels like a file. The flag set below
  // makes vorn_read_fd and vorn_write_fd use recv and send for it.
  int fd = _open_osfhandle((intptr_t)s, _O_BINARY);
  if (fd == -1)
    vorn_fatal_error("cannot connect to debugger at %s\nerror: %s", name, strerror(errno));
  *chan_flags = VORN_FD_FROM_SOCKET;
  return fd;
}

long vorn_host_process_id() { return (long)GetCurrentProcessId(); }

void vorn_host_clear_env(const wchar_t *name) {
  size_t len = wcslen(name);
  // Two extra units hold "=" and the terminator. Assigning nothing, as in "NAME=", is how _wputenv
  // removes a variable.
  wchar_t *assignment = (wchar_t *)vorn_stat_alloc((len + 2) * sizeof(wchar_t));
  wmemcpy(assignment, name, len);
  assignment[len] = L'=';
  assignment[len + 1] = 0;
  _wputenv(assignment);
  vorn_stat_free(assignment);
}

// ---- Clocks, seeds and the console ----

static uint64_t clock_period_nsec = 1;
uint16_t vorn_win32_major, vorn_win32_minor, vorn_win32_build, vorn_win32_revision;
// Stays 0 unless setup really changed the code page, which tells the restore function whether
// there is anything to undo.
static UINT startup_codepage = 0;

intnat vorn_win32_clock() {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return -1;
  uint64_t k = ((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
  uint64_t u = ((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime;
  // Process times count units of 100 nanoseconds, so 10000 of them make a millisecond: 15000000
  // units become 1500. Kernel and user time are added, so this is processor time and not elapsed
  // time.
  return (intnat)((k + u) / 10000);
}

uint64_t vorn_time_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // The period is set by vorn_init_os_params; before that the result is in raw ticks. At 10
  // million ticks a second it is 100, so 5 ticks give 500 nanoseconds.
  return (uint64_t)now.QuadPart * clock_period_nsec;
}

void vorn_init_os_params() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  vorn_plat_pagesize = si.dwPageSize;
  vorn_plat_mmap_alignment = si.dwAllocationGranularity;
  LARGE_INTEGER freq;
  if (QueryPerformanceFrequency(&freq) && freq.QuadPart > 0)
    clock_period_nsec = 1000000000ull / (uint64_t)freq.QuadPart;
}

extern "C" int __cdecl rand_s(unsigned int *r);

// Fills data and returns how many entries are set: 3 when each random draw succeeds, otherwise the
// draws that worked plus five values from the clocks and process id. That is at most 7, within the
// 12 given.
int vorn_win32_random_seed(intnat data[12]) {
  int n = 0;
  for (int i = 0; i < 3; i++) {
    unsigned int r;
    if (rand_s(&r) == 0) data[n++] = (intnat)r;
  }
  if (n == 3) return 3;
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  LARGE_INTEGER pc;
  QueryPerformanceCounter(&pc);
  data[n] = (intnat)t.dwLowDateTime;
  data[n + 1] = (intnat)t.dwHighDateTime;
  data[n + 2] = (intnat)GetCurrentProcessId();
  data[n + 3] = (intnat)pc.LowPart;
  data[n + 4] = (intnat)pc.HighPart;
  return n + 5;
}

// Reads the version from kernel32's own file resource, because the usual version calls may report
// an older system to a program whose manifest does not name the newer one. On failure the globals
// keep their 0.
void vorn_probe_win32_version() {
  DWORD ignored;
  DWORD size = GetFileVersionInfoSizeW(L"kernel32", &ignored);
  if (size == 0) return;
  void *info = malloc(size);
  if (info == nullptr) return;
  VS_FIXEDFILEINFO *ffi;
  UINT len;
  if (GetFileVersionInfoW(L"kernel32", 0, size, info) &&
      VerQueryValueW(info, L"\\", (void **)&ffi, &len) && len >= sizeof *ffi) {
    // ffi points into info, so the numbers must be copied out before the block is freed.
    vorn_win32_major = HIWORD(ffi->dwFileVersionMS);
    vorn_win32_minor = LOWORD(ffi->dwFileVersionMS);
    vorn_win32_build = HIWORD(ffi->dwFileVersionLS);
    vorn_win32_revision = LOWORD(ffi->dwFileVersionLS);
  }
  free(info);
}

void vorn_setup_win32_terminal() {
  // The version is 0 until vorn_probe_win32_version has succeeded, so without that call the
  // console is left as it was.
  if (vorn_win32_major <= 9) return;
  UINT cp = GetConsoleOutputCP();
  if (cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) startup_codepage = cp;
}

void vorn_restore_win32_terminal() {
  // The code page belongs to the console, which other programs share and which outlives this
  // process, so the earlier one is put back.
  if (startup_codepage != 0) SetConsoleOutputCP(startup_codepage);
}

// ---- Per-user directories and the temporary directory ----

#include <shlobj.h>

value vorn_win32_xdg_defaults() {
  const KNOWNFOLDERID *const folders[] = {&FOLDERID_LocalAppData, &FOLDERID_RoamingAppData,
                                          &FOLDERID_ProgramData};
  static const auto known_folder_path =
      late_bound<decltype(&SHGetKnownFolderPath)>(L"shell32", "SHGetKnownFolderPath");
  static const auto task_mem_free = late_bound<decltype(&CoTaskMemFree)>(L"ole32", "CoTaskMemFree");
  VORN_PARAM0;
  VORN_LOCAL2(result, dir);
  result = Val_emptylist;
  if (known_folder_path == nullptr || task_mem_free == nullptr) VORN_RETURN(result);
  // Each folder goes to the front of the list, so walking backwards leaves the result in the order
  // of the array. A folder that cannot be found is left out.
  for (int i = 2; i >= 0; i--) {
    wchar_t *path;
    if (known_folder_path(*folders[i], 0, nullptr, &path) != S_OK) continue;
    // Copying first lets the shell's block go back to its own allocator before anything below can
    // raise.
    wchar_t *copy = vorn_stat_wcsdup_noexc(path);
    task_mem_free(path);
    if (copy == nullptr) vorn_raise_out_of_memory();
    dir = vorn_copy_string_of_os(copy);
    vorn_stat_free(copy);
    result = vorn_alloc_2(0, dir, result);
  }
  VORN_RETURN(result);
}

typedef DWORD(WINAPI *temp_path_function)(DWORD, LPWSTR);
static temp_path_function get_temp_path;
static INIT_ONCE get_temp_path_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK resolve_get_temp_path(PINIT_ONCE, PVOID, PVOID *) {
  // GetTempPath2W exists only on newer systems, so it is looked up at run time, with the older
  // function of the same signature as fallback.
  FARPROC f = GetProcAddress(GetModuleHandleW(L"kernel32"), "GetTempPath2W");
  get_temp_path = f != nullptr ? (temp_path_function)(void *)f : GetTempPathW;
  return TRUE;
}

value vorn_win32_get_temp_path() {
  // The resolver runs once even if several threads arrive together, and the others wait until the
  // pointer is set.
  InitOnceExecuteOnce(&get_temp_path_once, resolve_get_temp_path, nullptr, nullptr);
  wchar_t buf[MAX_PATH + 1];
  DWORD n = get_temp_path(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the size that would be needed, not a length written, so buf holds
  // no usable path then.
  if (n == 0 || n > MAX_PATH) vorn_win32_sys_error(GetLastError());
  return vorn_copy_string_of_os(buf);
}

// ---- Shared file mappings and the process ----

vorn_mapping_failure vorn_map_new_shared_file(const wchar_t *path, uint64_t size,
                                              vorn_shared_file_mapping *m) {
  // CREATE_ALWAYS empties a file already at this path. On a later failure the handles are closed
  // and *m is left alone, but the file stays on disk.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return vorn_mapping_failure::open;
  // Creating the mapping also extends the empty file to size. The size travels as two halves:
  // 0x100001000 gives 1 and 0x1000.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, (DWORD)(size >> 32),
                                      (DWORD)size, nullptr);
  if (mapping == nullptr) {
    CloseHandle(file);
    return vorn_mapping_failure::mapping;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, (SIZE_T)size);
  if (view == nullptr) {
    CloseHandle(mapping);
    CloseHandle(file);
    return vorn_mapping_failure::view;
  }
  *m = {view, size, (intptr_t)file, (intptr_t)mapping};
  return vorn_mapping_failure::none;
}

// Expects a mapping filled in by vorn_map_new_shared_file, and must be called once for it because
// the handles are closed but not cleared.
void vorn_unmap_shared_file(vorn_shared_file_mapping *m) {
  UnmapViewOfFile(m->view);
  CloseHandle((HANDLE)m->mapping);
  CloseHandle((HANDLE)m->file);
}

intnat vorn_process_id() { return (intnat)GetCurrentProcessId(); }

// ---- Signals: the console control handler and the signal pipe ----

#include <atomic>
#include <csignal>
#include <process.h>

#include "vorn/sys.h"

// SIGINT is never given to the C runtime: Ctrl-C and Ctrl-Break reach the process through the
// console control handler, installed at the first request, which applies the action kept here.
static bool ctrl_handler_installed = false;
// Windows runs the console handler on a thread of its own, so the action is atomic and can be
// changed while an event arrives.
static std::atomic<vorn_signal_action> ctrl_handler_action{SIG_DFL};

BOOL WINAPI vorn_win32_console_ctrl_handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  vorn_signal_action action = ctrl_handler_action.load();
  // FALSE passes the event to the next handler, and the system's default one ends the process.
  // TRUE stops it here, which is also how SIG_IGN takes effect.
  if (action == SIG_DFL) return FALSE;
  if (action != SIG_IGN) vorn_record_signal(SIGINT);
  return TRUE;
}

// Returns the previous action, as signal does; for SIGINT the first call gives SIG_DFL. Between
// installing the handler and the exchange the action is still the default, so an early Ctrl-C
// behaves as before.
vorn_signal_action vorn_win32_signal(int sig, vorn_signal_action action) {
  if (sig != SIGINT) return signal(sig, action);
  if (!ctrl_handler_installed) {
    SetConsoleCtrlHandler(vorn_win32_console_ctrl_handler, TRUE);
    ctrl_handler_installed = true;
  }
  return ctrl_handler_action.exchange(action);
}

static void __cdecl signal_thread(void *pipe) {
  for (;;) {
    char c;
    DWORD n;
    // A closed or broken pipe means no more commands can come, and the process then exits with
    // code 2.
    if (!ReadFile((HANDLE)pipe, &c, 1, &n, nullptr) || n == 0) vorn_do_exit(2);
    vorn_signal_pipe_command(c);
  }
}

void vorn_start_signal_thread() {
  const wchar_t *handle = _wgetenv(L"VORNSIGPIPE");
  if (handle == nullptr) return;
  // The variable holds a handle value in hexadecimal, so "1A4" is handle 420. Without the variable
  // no thread is started.
  _beginthread(signal_thread, 4096, (void *)(uintptr_t)wcstoull(handle, nullptr, 16));
}

// ---- The dynamic-library loader ----

static thread_local char dl_error_text[512];

// The names a loaded module exports, from its PE export directory.
static void print_exports(HMODULE h) {
  // A module handle is the address the image is loaded at, and the offsets in its headers count
  // from there, so each table is found by adding base.
  const unsigned char *base = (const unsigned char *)h;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0) return;
  const IMAGE_EXPORT_DIRECTORY *exp = (const IMAGE_EXPORT_DIRECTORY *)(base + dir.VirtualAddress);
  const DWORD *names = (const DWORD *)(base + exp->AddressOfNames);
  // Goes through the name table only, so functions exported by number alone are not listed.
  for (DWORD i = 0; i < exp->NumberOfNames; i++) printf("%s\n", (const char *)(base + names[i]));
  fflush(stdout);
}

void *vorn_dlopen(const wchar_t *path, int) {
  HMODULE h = LoadLibraryExW(path, nullptr, 0);
  // The listing appears only when bit 0x100 of vorn_verb_gc is set, the same value the path
  // searches pass with their messages.
  if (h != nullptr && (vorn_verb_gc & 0x100)) print_exports(h);
  return (void *)h;
}

void vorn_dlclose(void *handle) { FreeLibrary((HMODULE)handle); }
void *vorn_dlsym(void *handle, const char *name) {
  return (void *)GetProcAddress((HMODULE)handle, name);
}
void *vorn_globalsym(const char *name) {
  // A null module name means the program's own executable, so only symbols it exports are found,
  // not those of loaded libraries.
  return (void *)GetProcAddress(GetModuleHandleW(nullptr), name);
}

// Call this right after the failure, on the same thread, since later Win32 calls may replace the
// code. The text is valid until the thread's next call here.
const char *vorn_dlerror() {
  DWORD code = GetLastError();
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     dl_error_text, sizeof dl_error_text, nullptr) == 0)
    snprintf(dl_error_text, sizeof dl_error_text, "error #%lu", (unsigned long)code);
  return dl_error_text;
}

// ---- Locale ----

#include <clocale>

// Affects only the calling thread, so each thread that needs a locale of its own must call it
// before setlocale.
void vorn_host_per_thread_locale() { _configthreadlocale(_ENABLE_PER_THREAD_LOCALE); }
