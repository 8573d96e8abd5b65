// Directories: creating, removing and changing into them, the current one, and listing one
// with a search pattern (findfirst, findnext, findclose), on which the library builds its
// directory reading.
#include <cerrno>
#include <direct.h>

#include "unixpath.h"
#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/host.h"

// The permissions have no meaning here.
VORN_PRIM value vorn_unix_mkdir(value path, value) {
  vorn_unix_path_call(path, "mkdir", _wmkdir);
  return Val_unit;
}

VORN_PRIM value vorn_unix_rmdir(value path) {
  vorn_unix_path_call(path, "rmdir", _wrmdir);
  return Val_unit;
}

VORN_PRIM value vorn_unix_chdir(value path) {
  vorn_unix_path_call(path, "chdir", _wchdir);
  return Val_unit;
}

VORN_PRIM value vorn_unix_getcwd(value) {
  wchar_t buf[MAX_PATH];
  if (_wgetcwd(buf, MAX_PATH) == nullptr) vorn_uerror("getcwd", 0);
  return vorn_copy_string_of_utf16(buf);
}

// ERROR_NO_MORE_FILES ends a listing; ERROR_FILE_NOT_FOUND is what an existing directory with
// no match gives at the first search, and ends it too.
static bool listing_ended(DWORD err) {
  return err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND;
}

// (first name, search handle)
VORN_PRIM value vorn_unix_findfirst(value pattern) {
  VORN_PARAM0;
  VORN_LOCAL2(name, handle);
  wchar_t *p = vorn_unix_wpath(pattern, "opendir");
  WIN32_FIND_DATAW entry;
  HANDLE h = FindFirstFileW(p, &entry);
  DWORD err = GetLastError();
  vorn_stat_free(p);
  if (h == INVALID_HANDLE_VALUE) {
    if (listing_ended(err)) vorn_raise_end_of_file();
    vorn_unix_win32_error(err, "opendir", 0);
  }
  name = vorn_copy_string_of_utf16(entry.cFileName);
  handle = vorn_win32_alloc_handle(h);
  VORN_RETURN(vorn_alloc_2(0, name, handle));
}

VORN_PRIM value vorn_unix_findnext(value handle) {
  WIN32_FIND_DATAW entry;
  if (!FindNextFileW(Handle_val(handle), &entry)) {
    DWORD err = GetLastError();
    if (err == ERROR_NO_MORE_FILES) vorn_raise_end_of_file();
    vorn_unix_win32_error(err, "readdir", 0);
  }
  return vorn_copy_string_of_utf16(entry.cFileName);
}

VORN_PRIM value vorn_unix_findclose(value handle) {
  if (!FindClose(Handle_val(handle))) vorn_unix_win32_error(GetLastError(), "closedir", 0);
  return Val_unit;
}
