// Opening files with the language's open flags, and pipes.
#include <cerrno>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

// What each open flag (O_RDONLY ... O_KEEPEXEC) contributes to the access rights, the share
// mode, the creation bits and the inheritance.
static const int access_table[15] = {(int)GENERIC_READ, GENERIC_WRITE,
                                     (int)(GENERIC_READ | GENERIC_WRITE), 0, FILE_APPEND_DATA};
// Holds only the optional delete sharing; vorn_unix_open adds read and write sharing to every
// open.
static const int share_table[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, FILE_SHARE_DELETE};
enum : int { CREATE_BIT = 0x100, TRUNCATE_BIT = 0x200, EXCLUSIVE_BIT = 0x400 };
static const int create_table[15] = {0, 0, 0, 0, 0, CREATE_BIT, TRUNCATE_BIT, EXCLUSIVE_BIT};
enum : int { CLOEXEC_BIT = 1, KEEPEXEC_BIT = 2 };
static const int inherit_table[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, CLOEXEC_BIT, KEEPEXEC_BIT};

// The order of the tests matters: create, truncate and exclusive together (0x700) must give
// CREATE_NEW, so that an existing file fails the open instead of being emptied. Create with
// truncate (0x300) gives CREATE_ALWAYS, and exclusive without create has no effect.
static DWORD disposition(int create) {
  if ((create & CREATE_BIT) && (create & EXCLUSIVE_BIT)) return CREATE_NEW;
  if ((create & CREATE_BIT) && (create & TRUNCATE_BIT)) return CREATE_ALWAYS;
  if (create & TRUNCATE_BIT) return TRUNCATE_EXISTING;
  if (create & CREATE_BIT) return OPEN_ALWAYS;
  return OPEN_EXISTING;
}

// Close-on-exec wins when both flags are given; with neither, the process-wide default decides.
static bool inheritable(int inherit) {
  if (inherit & CLOEXEC_BIT) return false;
  if (inherit & KEEPEXEC_BIT) return true;
  return !vorn_unix_cloexec_default;
}

VORN_PRIM value vorn_unix_open(value path, value flags, value perm) {
  vorn_unix_check_path(path, "open");
  DWORD access = (DWORD)vorn_convert_flag_list(flags, access_table);
  DWORD share = (DWORD)vorn_convert_flag_list(flags, share_table) | FILE_SHARE_READ | FILE_SHARE_WRITE;
  int create = vorn_convert_flag_list(flags, create_table);
  // Of the permissions only the owner's write bit counts, and only when creating: 0444 & 0200 is 0
  // and gives a read-only file, while 0644 gives a normal one.
  DWORD attributes = (create & CREATE_BIT) && !(Int_val(perm) & 0200) ? FILE_ATTRIBUTE_READONLY
                                                                       : FILE_ATTRIBUTE_NORMAL;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable(vorn_convert_flag_list(flags, inherit_table))};
  wchar_t *wpath = vorn_stat_strdup_to_utf16(String_val(path));
  HANDLE h = CreateFileW(wpath, access, share, &sa, disposition(create), attributes, nullptr);
  // Read at once, since freeing the path could overwrite the error.
  DWORD err = GetLastError();
  vorn_stat_free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_win32_maperr(err);
    vorn_uerror("open", path);
  }
  // An append open starts with its position at the end of the file.
  if (access & FILE_APPEND_DATA) {
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
      vorn_win32_maperr(GetLastError());
      // No descriptor owns the handle yet, so it must be closed before raising, and after the
      // error has been read.
      CloseHandle(h);
      vorn_uerror("open", path);
    }
  }
  return vorn_win32_alloc_handle(h);
}

VORN_PRIM value vorn_unix_pipe(value cloexec) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, !vorn_unix_cloexec_p(cloexec)};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &sa, 4096)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("pipe", 0);
  }
  VORN_PARAM0;
  // Allocating the second descriptor may move the first, hence the roots.
  VORN_LOCAL2(read_end, write_end);
  read_end = vorn_win32_alloc_handle(r);
  write_end = vorn_win32_alloc_handle(w);
  VORN_RETURN(vorn_alloc_2(0, read_end, write_end));
}
