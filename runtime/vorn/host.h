// The host layer: every operating-system facility the rest of the runtime uses, behind one
// interface. win32.cpp implements it for Windows, posix.cpp for the development host, where
// operating-system text is UTF-8 and needs no conversion.
#pragma once

#include "config.h"
#include "misc.h"
#include "value.h"

// Error texts.
char *vorn_strerror(int errnum, char *buf, asize_t size);

// Memory aligned on 8 bytes, for the runtime memory pool.
void *vorn_aligned_malloc8(asize_t sz);
void *vorn_aligned_realloc8(void *p, asize_t sz);
void vorn_aligned_free8(void *p);

// Text conversion between runtime text (UTF-8) and operating-system text, into memory from
// vorn_stat_alloc; null when memory is exhausted or the text cannot be converted.
char_os *vorn_stat_strdup_noexc_to_os(const char *s);
char *vorn_stat_strdup_noexc_of_os(const char_os *s);

// The command line, the executable and the environment.
void vorn_expand_command_line(int *argc, char_os ***argv);
char_os *vorn_executable_name();
char_os *vorn_secure_getenv(const char_os *name);
// Splits a list of directories into the table; returns the copy its entries point into.
char_os *vorn_decompose_path(ext_table *tbl, const char_os *path);
// The full name of `name` found in the table's directories, or a copy of `name`.
char_os *vorn_search_in_path(ext_table *tbl, const char_os *name);
char_os *vorn_search_exe_in_path(const char_os *name);
// The standard-library directory: `dflt` resolved against the executable's directory when it
// is relative to it ("." or "..", or starting with "./" or "../"), else a copy of `dflt`.
char_os *vorn_locate_standard_library(const char_os *exe_name, const char_os *dflt,
                                      char_os **root);

// Files, through the C runtime's descriptors (binary mode).
int vorn_open_os(const char_os *path, int flags);
// The separator the host's paths use between a directory and a name.
extern const char_os vorn_dir_sep[];

// ---- Text conversion (raising forms) ----
//
// Runtime text is UTF-8. On Windows, UTF-8 that is not valid is read in the ANSI code page
// instead, and text that cannot be converted either way raises Sys_error with the system's
// message; UTF-16 that is not valid raises Sys_error (no fallback). The _noexc forms return
// null instead of raising Out_of_memory or Sys_error.
char_os *vorn_stat_strdup_to_os(const char *s);
char *vorn_stat_strdup_of_os(const char_os *s);
// Counted conversions; size 0 gives an empty allocation; the produced length (in units, without
// a terminator) is stored through out_size when it is not null.
char_os *vorn_stat_char_array_to_os(const char *s, asize_t size, asize_t *out_size);
char *vorn_stat_char_array_of_os(const char_os *s, asize_t size, asize_t *out_size);
// A new string value holding the UTF-8 form of operating-system text.
value vorn_copy_string_of_os(const char_os *s);
#ifdef _WIN32
// The Windows names of the conversions.
int vorn_win32_multi_byte_to_wide_char(const char *s, int len, wchar_t *out, int outlen);
int vorn_win32_wide_char_to_multi_byte(const wchar_t *s, int len, char *out, int outlen);
#define vorn_stat_strdup_to_utf16 vorn_stat_strdup_to_os
#define vorn_stat_strdup_noexc_to_utf16 vorn_stat_strdup_noexc_to_os
#define vorn_stat_strdup_of_utf16 vorn_stat_strdup_of_os
#define vorn_stat_strdup_noexc_of_utf16 vorn_stat_strdup_noexc_of_os
#define vorn_stat_char_array_to_utf16 vorn_stat_char_array_to_os
#define vorn_stat_char_array_of_utf16 vorn_stat_char_array_of_os
#define vorn_copy_string_of_utf16 vorn_copy_string_of_os
// Sys_error with the system's message for a Win32 error code, or "unknown error #%d".
VORN_NORETURN void vorn_win32_sys_error(int code);
// The errno value of a Win32 (or Winsock) error code; 0 when the table has none.
int vorn_posixerr_of_win32err(unsigned int code);
#endif

// Bounded formatting with the standard contract: the length the full text needs; a text that
// does not fit is cut, with a NUL in the last unit of the buffer.
int vorn_snprintf(char *buf, asize_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vorn_snwprintf(wchar_t *buf, asize_t size, const wchar_t *fmt, ...);

// The length modifier of 64-bit integers in the C runtime's printf formats.
extern const char vorn_int64_printf_modifier[];

// ---- Files and directories, by operating-system name ----
//
// These return -1 with errno set on failure, like the C runtime calls they wrap.

// The C runtime's open flags for positions 0..8 of the language's open-flag list (read only,
// write only, append, create, truncate, exclusive, binary, text, non-blocking), and the flag
// that keeps a descriptor from child processes.
extern const int vorn_os_open_flags[9];
extern const int vorn_os_open_noinherit;
int vorn_open_os_perm(const char_os *path, int flags, int perm);
int vorn_close_os(int fd);
// The file's mode bits (type in mode & 0xF000: 0x4000 directory, 0x8000 regular file).
int vorn_stat_mode_os(const char_os *path, unsigned *mode);
int vorn_chdir_os(const char_os *path);
int vorn_rmdir_os(const char_os *path);
int vorn_mkdir_os(const char_os *path, int perm);
// The current directory, from vorn_stat_alloc; null with errno set on failure.
char_os *vorn_getcwd_os();
// Flushes the C runtime's streams, then runs the command through the shell; its exit status.
int vorn_system_os(const char_os *cmd);
// Adds the UTF-8 names of the directory's entries except "." and "..", each from
// vorn_stat_alloc, to the table: 0, or -1 with errno set.
int vorn_read_directory(const char_os *dir, ext_table *tbl);
// Rename replacing an existing target; remove a file (or a symbolic link to a directory).
int vorn_win32_rename(const char_os *oldpath, const char_os *newpath);
int vorn_win32_unlink(const char_os *path);
// The variable's value, from vorn_stat_alloc, or null when absent.
char_os *vorn_win32_getenv(const char_os *name);

// ---- Descriptors ----

// Channel flag of descriptors that wrap sockets (reads and writes use recv/send).
#define VORN_FD_FROM_SOCKET 1
// One read or write for a channel, inside a blocking section that runs no pending actions:
// the count transferred, 0 at end of file, or -1 with errno set.
int vorn_read_fd(int fd, int flags, void *buf, int n);
int vorn_write_fd(int fd, int flags, void *buf, int n);
// The 64-bit file position after the seek, or -1 with errno set.
int64_t vorn_lseek_os(int fd, int64_t offset, int whence);
// Whether the descriptor is in the C runtime's text (CR-LF translating) mode; an invalid
// descriptor counts as text mode. Leaves the mode as it was.
bool vorn_fd_is_text_mode(int fd);
// Puts the descriptor in binary or text mode: 0, or -1 with errno set.
int vorn_fd_set_binary_mode(int fd, bool binary);
bool vorn_win32_isatty(int fd);
// Terminal rows of the descriptor; -1 when not available.
int vorn_num_rows_fd(int fd);

// ---- Stream sockets, for the debugger link ----

// A socket address in the form the host's socket calls take.
struct vorn_sock_address {
  int domain;  // AF_UNIX (1) or an internet family
  int len;     // bytes of `bytes` in use
  alignas(8) unsigned char bytes[128];
};
// Starts the host's socket library and arranges its clean-up at exit; a fatal error when it
// cannot start.
void vorn_host_start_sockets();
// Resolves host and a numeric port for a stream socket: 1 with the first address found in
// *addr; 0 when nothing is found; -1 when resolution fails, with the system's error number in
// *err and its text in `text` (empty when the system has none).
int vorn_host_resolve_stream(const char *host, const char *port, vorn_sock_address *addr,
                             unsigned long *err, char *text, asize_t size);
// A stream socket connected to addr, as a C-runtime descriptor in binary mode, with the
// channel flags its reads and writes need in *chan_flags. A failure is the fatal error
// "cannot connect to debugger at NAME" followed by the system's error.
int vorn_host_connect_stream(const vorn_sock_address *addr, const char *name, int *chan_flags);
// The process's identifier.
long vorn_host_process_id();
// Removes the environment variable (on Windows by assigning it the empty value), so that
// child processes do not see it.
void vorn_host_clear_env(const char_os *name);

// ---- Clocks, seeds, the console and directories ----

// Processor time of the process in milliseconds; -1 on failure.
intnat vorn_win32_clock();
// Monotonic time in nanoseconds.
uint64_t vorn_time_counter();
// At startup: page size, allocation granularity and the monotonic clock's period.
void vorn_init_os_params();
// Fills data (room for 12 words) with seed material; returns the number of words filled.
int vorn_win32_random_seed(intnat data[12]);
// The console: the system's version, switching the console to UTF-8 at start and back at exit.
void vorn_probe_win32_version();
void vorn_setup_win32_terminal();
void vorn_restore_win32_terminal();
// The per-user and machine-wide data directories as a language list of strings.
value vorn_win32_xdg_defaults();
// The temporary directory as a string value.
value vorn_win32_get_temp_path();
#ifdef _WIN32
// The file version of kernel32, probed at startup.
extern uint16_t vorn_win32_major, vorn_win32_minor, vorn_win32_build, vorn_win32_revision;
#endif

// ---- Shared file mappings and the process ----

struct vorn_shared_file_mapping {
  void *view;
  uint64_t size;
  intptr_t file, mapping;  // the host's handles
};
enum class vorn_mapping_failure { none, open, mapping, view };
// Creates the file (replacing an existing one) with `size` bytes and maps all of it for
// reading and writing, shared with other processes; on failure, the step that failed.
vorn_mapping_failure vorn_map_new_shared_file(const char_os *path, uint64_t size,
                                              vorn_shared_file_mapping *m);
void vorn_unmap_shared_file(vorn_shared_file_mapping *m);
intnat vorn_process_id();

// ---- Signals ----

typedef void (*vorn_signal_action)(int);
// The C runtime's signal(); on Windows SIGINT is served by the console control handler instead,
// which keeps the action. The previous action, or SIG_ERR with errno set.
vorn_signal_action vorn_win32_signal(int sig, vorn_signal_action action);
// When the environment variable VORNSIGPIPE names the read end of a pipe (a handle, or a
// descriptor on the development host, in hexadecimal), starts the signal-pipe thread: it reads
// the pipe a byte at a time into vorn_signal_pipe_command and ends the process with status 2 at
// end of file or on a read error.
void vorn_start_signal_thread();
#ifdef _WIN32
// The console control handler: Ctrl-C and Ctrl-Break go to the system (the default action), are
// swallowed (ignore), or record SIGINT (a handler); other events go to the system.
int __stdcall vorn_win32_console_ctrl_handler(unsigned long event);
#endif

// ---- The dynamic-library loader ----

void *vorn_dlopen(const char_os *path, int global);
void vorn_dlclose(void *handle);
void *vorn_dlsym(void *handle, const char *name);
void *vorn_globalsym(const char *name);
// The loader's last error text (static storage).
const char *vorn_dlerror();

// ---- Locale ----

// Makes the numeric locale that the float conversions set ("C") a setting of the calling
// thread only, where the C runtime can do so.
void vorn_host_per_thread_locale();
