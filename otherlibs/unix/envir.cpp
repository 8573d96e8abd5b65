// The process environment, and the terminal test.
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

// Every entry ("name=value"), in the system's order.
VORN_PRIM value vorn_unix_environment(value) {
  VORN_PARAM0;
  VORN_LOCAL2(res, entry);
  wchar_t *block = GetEnvironmentStringsW();
  if (block == nullptr) VORN_RETURN(vorn_atom(0));
  mlsize_t n = 0;
  // The block holds strings back to back and ends with an empty one, so each step skips the text
  // and its terminator: A=1, B=2 and the empty string count 2.
  for (const wchar_t *p = block; *p != 0; p += wcslen(p) + 1) n++;
  res = vorn_alloc(n, 0);
  mlsize_t i = 0;
  for (const wchar_t *p = block; *p != 0; p += wcslen(p) + 1, i++) {
    // The copy is held in a rooted local before the store, so res is read only after this
    // allocation.
    entry = vorn_copy_string_of_utf16(p);
    Store_field(res, i, entry);
  }
  FreeEnvironmentStringsW(block);
  VORN_RETURN(res);
}

// A variable's name is not empty and holds neither NUL nor "=", which would end it early.
static bool bad_name(value name) {
  return vorn_string_length(name) == 0 || vorn_unix_holds_nul(name) ||
         strchr(String_val(name), '=') != nullptr;
}

// The C runtime keeps the string it is given as the environment entry.
VORN_PRIM value vorn_unix_putenv(value name, value val) {
  if (bad_name(name) || vorn_unix_holds_nul(val)) vorn_unix_error(EINVAL, "putenv", name);
  char *entry = vorn_stat_strconcat(3, String_val(name), "=", String_val(val));
  wchar_t *wentry = vorn_stat_strdup_to_utf16(entry);
  vorn_stat_free(entry);
  if (_wputenv(wentry) == -1) {
    vorn_stat_free(wentry);
    vorn_uerror("putenv", name);
  }
  return Val_unit;
}

VORN_PRIM value vorn_unix_unsetenv(value name) {
  if (bad_name(name)) vorn_unix_error(EINVAL, "unsetenv", name);
  wchar_t *wname = vorn_stat_strdup_to_utf16(String_val(name));
  errno_t err = _wputenv_s(wname, L"");
  vorn_stat_free(wname);
  if (err != 0) vorn_unix_error(err, "unsetenv", name);
  return Val_unit;
}

VORN_PRIM value vorn_unix_isatty(value fd) {
  // The test needs a C-runtime number, so a descriptor without one gets it here and keeps it.
  return Val_bool(vorn_win32_isatty(vorn_win32_CRT_fd_of_filedescr(fd)));
}
