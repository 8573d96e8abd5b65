// The Unix library's common ground: descriptors over Win32 handles and Winsock sockets, the
// close-on-exec setting as handle inheritance, and Unix-style error reporting.
//
// A descriptor is a custom block ("_handle") holding a filedescr. It owns its handle or socket
// until vorn_unix_close (or dup2's in-place replacement); collecting it closes nothing. Its
// crt_fd is the C-runtime descriptor bound to the handle: -1 while there is none, -2 while one
// thread is creating it, then the number for good; only that field changes concurrently.
//
// Errors are carried in errno: a Windows or Winsock error with a POSIX equivalent as that
// errno value, any other as the negated Windows code (vorn_win32_maperr).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "vorn/custom.h"
#include "vorn/value.h"

enum filedescr_kind : int { KIND_HANDLE = 0, KIND_SOCKET = 1 };

struct filedescr {
  union {
    HANDLE handle;
    SOCKET socket;
  } fd;
  filedescr_kind kind;
  int crt_fd;    // accessed atomically
  int flags_fd;  // bit 0: the socket is in blocking mode
};
static_assert(sizeof(filedescr) == 16);

constexpr int FLAGS_FD_IS_BLOCKING = 1;

#define Filedescr_val(v) ((filedescr *)Data_custom_val(v))
#define Handle_val(v) (Filedescr_val(v)->fd.handle)
#define Socket_val(v) (Filedescr_val(v)->fd.socket)
#define Descr_kind_val(v) (Filedescr_val(v)->kind)

// New descriptor values: no C-runtime descriptor yet, blocking.
value vorn_win32_alloc_handle(HANDLE h);
value vorn_win32_alloc_socket(SOCKET s);

// The descriptor's C-runtime number, created on first use: binary mode, and marked not to be
// passed on by the C runtime's own spawning when the handle is not inheritable. Raises
// Unix_error(…, "channel_of_descr", "") when the C runtime refuses.
int vorn_win32_CRT_fd_of_filedescr(value fd);
// The number once it exists, -1 while there is none; never creates one.
int vorn_win32_get_CRT_fd(value fd);

// ---- Errors ----

// errno = the POSIX code of the Windows error, or its negation when it has none.
void vorn_win32_maperr(DWORD code);
// Raises Unix_error(error of errcode, cmdname, cmdarg); cmdarg is a string value, or 0 for "".
VORN_NORETURN void vorn_unix_error(int errcode, const char *cmdname, value cmdarg);
// The same with errno.
VORN_NORETURN void vorn_uerror(const char *cmdname, value cmdarg);
// The same with the errno of a Windows or Winsock error code.
VORN_NORETURN void vorn_unix_win32_error(DWORD code, const char *cmdname, value cmdarg);
// The language's error value of a code (a constant constructor, or EUNKNOWNERR code), and back.
value vorn_unix_error_of_code(int code);
int vorn_unix_code_of_unix_error(value err);
// Index of the first entry of the table equal to n, else the default; as a tagged integer.
value vorn_unix_cst_to_constr(int n, const int *table, int size, int deflt);
// Unix_error(ENOENT, cmdname, path) when the string holds a NUL before its end.
void vorn_unix_check_path(value path, const char *cmdname);
// Whether the string holds a NUL before its end.
bool vorn_unix_holds_nul(value s);

// ---- Processes ----

// The longest command line that a new process receives whole, in UTF-16 units with its
// terminating NUL; the system cuts a longer one.
constexpr size_t vorn_unix_max_command_line = 32767;

// ---- Close-on-exec and inheritance ----

// The setting used when an operation's close-on-exec option is absent (false: descriptors
// are inheritable unless the caller asks otherwise).
extern const bool vorn_unix_cloexec_default;
// The close-on-exec setting of an option value (None, or Some b).
bool vorn_unix_cloexec_p(value opt);
// 0, or -1 with errno set by the mapping above.
int vorn_win32_set_inherit(HANDLE h, bool inherit);
// Every socket of the library: INVALID_SOCKET with errno set on failure.
SOCKET vorn_win32_socket(int domain, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                         bool inherit);

VORN_PRIM value vorn_unix_error_message(value err);
VORN_PRIM value vorn_unix_filedescr_of_fd(value fd);
VORN_PRIM value vorn_unix_close(value fd);
