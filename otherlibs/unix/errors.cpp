// Unix-style errors: Windows and Winsock codes mapped to errno values, the language's error
// values, the Unix_error exception and the error texts.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/roots.h"

// The code of each constant constructor of the error type, in constructor order: the C
// runtime's errno values, then the negated Winsock codes and the negated Windows
// arithmetic-overflow error.
static constexpr int error_table[] = {
    7,      13,     11,     9,      16,     10,     36,     33,     17,     14,
    27,     4,      22,     5,      21,     24,     31,     38,     23,     19,
    2,      8,      39,     12,     28,     40,     20,     41,     25,     6,
    1,      32,     34,     30,     29,     3,      18,     -10035, -10036, -10037,
    -10038, -10039, -10040, -10041, -10042, -10043, -10044, -10045, -10046, -10047,
    -10048, -10049, -10050, -10051, -10052, -10053, -10054, -10055, -10056, -10057,
    -10058, -10059, -10060, -10061, -10064, -10065, -10062, -534,
};
static constexpr int error_count = sizeof error_table / sizeof error_table[0];
static_assert(error_count == 68);

// Unix.Unix_error, found through its named value on first use.
static std::atomic<const value *> unix_error_exn{nullptr};

void vorn_win32_maperr(DWORD code) {
  int err = vorn_posixerr_of_win32err(code);
  errno = err != 0 ? err : -(int)code;
}

value vorn_unix_cst_to_constr(int n, const int *table, int size, int deflt) {
  for (int i = 0; i < size; i++)
    if (n == table[i]) return Val_int(i);
  return Val_int(deflt);
}

value vorn_unix_error_of_code(int code) {
  value err = vorn_unix_cst_to_constr(code, error_table, error_count, -1);
  if (err == Val_int(-1)) return vorn_alloc_1(0, Val_int(code));
  return err;
}

int vorn_unix_code_of_unix_error(value err) {
  if (Is_block(err)) return Int_val(Field(err, 0));
  return error_table[Long_val(err)];
}

static const value *unix_error_constructor() {
  const value *exn = unix_error_exn.load();
  if (exn == nullptr) {
    exn = vorn_named_value("Unix.Unix_error");
    if (exn == nullptr)
      vorn_invalid_argument("Exception Unix.Unix_error not initialized, please link unix.vla");
    unix_error_exn.exchange(exn);
  }
  return exn;
}

// Raising restores the chain of local roots, so the ones registered here need no return.
void vorn_unix_error(int errcode, const char *cmdname, value cmdarg) {
  VORN_LOCAL3(err, name, arg);
  if (cmdarg != 0) arg = cmdarg;
  const value *exn = unix_error_constructor();
  err = vorn_unix_error_of_code(errcode);
  name = vorn_copy_string(cmdname);
  if (cmdarg == 0) arg = vorn_copy_string("");
  value args[3] = {err, name, arg};
  vorn_raise_with_args(*exn, 3, args);
}

void vorn_uerror(const char *cmdname, value cmdarg) { vorn_unix_error(errno, cmdname, cmdarg); }

void vorn_unix_win32_error(DWORD code, const char *cmdname, value cmdarg) {
  vorn_win32_maperr(code);
  vorn_uerror(cmdname, cmdarg);
}

bool vorn_unix_holds_nul(value s) { return strlen(String_val(s)) != vorn_string_length(s); }

void vorn_unix_check_path(value path, const char *cmdname) {
  if (vorn_unix_holds_nul(path)) vorn_unix_error(ENOENT, cmdname, path);
}

// The system's text of a Windows error, or "unknown error #<code>" with the negative code.
static value windows_error_text(int code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           (DWORD)-code, 0, buf, 512, nullptr);
  if (n == 0) {
    char text[32];
    snprintf(text, sizeof text, "unknown error #%d", code);
    return vorn_copy_string(text);
  }
  buf[n < 512 ? n : 511] = 0;
  return vorn_copy_string_of_utf16(buf);
}

VORN_PRIM value vorn_unix_error_message(value err) {
  int code = vorn_unix_code_of_unix_error(err);
  if (code > 0) return vorn_copy_string(strerror(code));
  return windows_error_text(code);
}
