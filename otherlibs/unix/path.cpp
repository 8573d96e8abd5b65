// Operations on files by name: access checks, permissions, renaming and removing, canonical
// names and file times.
#include <cerrno>
#include <io.h>

#include "unixpath.h"
#include "vorn/alloc.h"
#include "vorn/host.h"

wchar_t *vorn_unix_wpath(value path, const char *cmdname) {
  vorn_unix_check_path(path, cmdname);
  return vorn_stat_strdup_to_utf16(String_val(path));
}

// Permissions R_OK, W_OK, X_OK, F_OK; the C runtime has no execute right, which is checked
// as the right to read.
static const int access_permission_table[4] = {4, 2, 4, 0};

VORN_PRIM value vorn_unix_access(value path, value perms) {
  int mode = vorn_convert_flag_list(perms, access_permission_table);
  vorn_unix_path_call(path, "access", [=](wchar_t *p) { return _waccess(p, mode); });
  return Val_unit;
}

VORN_PRIM value vorn_unix_chmod(value path, value perm) {
  int mode = Int_val(perm);
  vorn_unix_path_call(path, "chmod", [=](wchar_t *p) { return _wchmod(p, mode); });
  return Val_unit;
}

VORN_PRIM value vorn_unix_rename(value oldpath, value newpath) {
  vorn_unix_path2_call(oldpath, newpath, true, "rename", vorn_win32_rename);
  return Val_unit;
}

VORN_PRIM value vorn_unix_unlink(value path) {
  vorn_unix_path_call(path, "unlink", vorn_win32_unlink);
  return Val_unit;
}

// The final name of an open handle, as the system gives it (with its "\\?\" prefix).
static wchar_t *final_path_name(HANDLE h) {
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
  if (n == 0) return nullptr;
  wchar_t *name = (wchar_t *)vorn_stat_alloc_noexc(n * sizeof(wchar_t));
  if (name == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD m = GetFinalPathNameByHandleW(h, name, n, VOLUME_NAME_DOS);
  if (m == 0 || m >= n) {
    DWORD err = m == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    vorn_stat_free(name);
    SetLastError(err);
    return nullptr;
  }
  return name;
}

VORN_PRIM value vorn_unix_realpath(value path) {
  wchar_t *resolved = nullptr;
  vorn_unix_path_call(path, "realpath", [&](wchar_t *p) {
    HANDLE h = CreateFileW(p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return vorn_unix_win32_result(FALSE);
    resolved = final_path_name(h);
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return vorn_unix_win32_result(resolved != nullptr);
  });
  value res = vorn_copy_string_of_utf16(resolved);
  vorn_stat_free(resolved);
  return res;
}

// FILETIME counts 100 ns units since 1601-01-01; the Unix epoch comes this many units later.
constexpr int64_t filetime_of_epoch = 116444736000000000LL;

static FILETIME filetime_of_seconds(double t) {
  uint64_t units = (uint64_t)((int64_t)(t * 1e7) + filetime_of_epoch);
  FILETIME ft;
  ft.dwLowDateTime = (DWORD)units;
  ft.dwHighDateTime = (DWORD)(units >> 32);
  return ft;
}

// Both times 0.0 set both to now.
VORN_PRIM value vorn_unix_utimes(value path, value atime, value mtime) {
  FILETIME access, modification;
  if (Double_val(atime) == 0.0 && Double_val(mtime) == 0.0) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &access);
    modification = access;
  } else {
    access = filetime_of_seconds(Double_val(atime));
    modification = filetime_of_seconds(Double_val(mtime));
  }
  vorn_unix_path_call(path, "utimes", [&](wchar_t *p) {
    HANDLE h = CreateFileW(p, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return vorn_unix_win32_result(FALSE);
    BOOL ok = SetFileTime(h, nullptr, &access, &modification);
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return vorn_unix_win32_result(ok);
  });
  return Val_unit;
}
