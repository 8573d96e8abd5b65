// System primitives: files by name, the environment, arguments and executable names, time,
// seeds, configuration constants, shell commands and the exit sequence; and the error raisers
// shared by all primitives.
#include "vorn/sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/debugger.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/io.h"
#include "vorn/ints.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"
#include "vorn/signals.h"
#include "vorn/startup_aux.h"

// Defined by the startup sequence.
extern const char_os *vorn_runtime_standard_library_default;
// Replaces the runtime's built-in default when it is not null; see
// vorn_sys_const_standard_library_default.
extern char_os *vorn_standard_library_default;

// The program's arguments; a generational global root.
static value main_argv = Val_unit;

// ---- Error raisers ----

void vorn_sys_error(value arg) {
  // errno is read before anything else, because the calls below may change it. Callers must
  // therefore raise while errno still holds their own failure.
  int err = errno;
  char buf[512];
  const char *text = vorn_strerror(err, buf, sizeof buf);
  // An argument that is not a block, such as Val_unit, means there is no name to report, so the
  // message is the error text alone.
  if (!Is_block(arg)) vorn_raise_sys_error(vorn_copy_string(text));
  // The allocation of msg may move arg, so arg is registered, and its bytes are fetched again
  // through String_val afterwards.
  VORN_PARAM1(arg);
  (void)vorn__frame;  // the raise restores the chain
  mlsize_t arg_len = vorn_string_length(arg), text_len = strlen(text);
  // The result has the form "name: text". A 5-byte name and a 9-byte text need 5 + 2 + 9 = 16
  // bytes.
  value msg = vorn_alloc_string(arg_len + 2 + text_len);
  // Copying by length rather than up to a NUL keeps the whole name, including one that check_path
  // refused for holding a NUL.
  memcpy(Bytes_val(msg), String_val(arg), arg_len);
  memcpy(Bytes_val(msg) + arg_len, ": ", 2);
  memcpy(Bytes_val(msg) + arg_len + 2, text, text_len);
  vorn_raise_sys_error(msg);
}

// For channel input and output: a descriptor that would block gets its own exception, and any
// other errno becomes an ordinary Sys_error through vorn_sys_error.
void vorn_sys_io_error(value arg) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) vorn_raise_sys_blocked_io();
  vorn_sys_error(arg);
}

// ---- Names ----

static bool has_nul(value s) { return strlen(String_val(s)) != vorn_string_length(s); }

// A name that contains NUL names no file.
static void check_path(value name) {
  // C calls stop at the first NUL, so "a\0b" (length 3, strlen 1) would silently act on the file
  // "a". It is refused before any system call is made.
  if (has_nul(name)) {
    // No system call has failed here, so errno is set by hand; vorn_sys_error builds its text from
    // it.
    errno = ENOENT;
    vorn_sys_error(name);
  }
}

// The operating-system form of a checked name, from vorn_stat_alloc.
static char_os *os_path(value name) {
  check_path(name);
  return vorn_stat_strdup_to_os(String_val(name));
}

// Runs `call` on the name inside a blocking section; Sys_error with the name when it fails
// (-1). Returns the call's result.
template <typename Call> static int on_path(value name, Call call) {
  VORN_PARAM1(name);
  char_os *p = os_path(name);
  vorn_enter_blocking_section_holding(p);
  int r = call(p);
  vorn_leave_blocking_section();
  vorn_stat_free(p);
  if (r == -1) vorn_sys_error(name);
  VORN_RETURNT(int, r);
}

VORN_PRIM value vorn_sys_open(value path, value vflags, value vperm) {
  // The flag list is ORed together through vorn_os_open_flags, and the no-inherit flag is added
  // whatever the list holds.
  int flags = vorn_convert_flag_list(vflags, vorn_os_open_flags) | vorn_os_open_noinherit;
  int perm = Int_val(vperm);
  // The lambda captures plain integers by value, so nothing inside the blocking section reads a
  // heap value.
  return Val_int(on_path(path, [=](char_os *p) { return vorn_open_os_perm(p, flags, perm); }));
}

VORN_PRIM value vorn_sys_close(value fd) {
  vorn_enter_blocking_section();
  int r = vorn_close_os(Int_val(fd));
  vorn_leave_blocking_section();
  // Only a descriptor is known here, so the message carries no name.
  if (r == -1) vorn_sys_error(Val_unit);
  return Val_unit;
}

// The file's mode, or -1 with errno set.
static int stat_mode(value name, unsigned *mode) {
  char_os *p = vorn_stat_strdup_to_os(String_val(name));
  vorn_enter_blocking_section_holding(p);
  int r = vorn_stat_mode_os(p, mode);
  vorn_leave_blocking_section();
  vorn_stat_free(p);
  return r;
}

VORN_PRIM value vorn_sys_file_exists(value name) {
  unsigned mode;
  // Never raises for a bad name: a NUL in it, or a failure of the stat call for whatever reason,
  // gives false. The NUL test comes first so that a truncated name is not looked up.
  return Val_bool(!has_nul(name) && stat_mode(name, &mode) == 0);
}

static bool has_type(value name, unsigned type) {
  check_path(name);
  unsigned mode;
  if (stat_mode(name, &mode) == -1) vorn_sys_error(name);
  // The top four bits hold one file type code, not independent flags, so they are compared as a
  // whole: 0x41FF & 0xF000 = 0x4000, a directory.
  return (mode & 0xF000) == type;
}

VORN_PRIM value vorn_sys_is_directory(value name) { return Val_bool(has_type(name, 0x4000)); }
VORN_PRIM value vorn_sys_is_regular_file(value name) { return Val_bool(has_type(name, 0x8000)); }

VORN_PRIM value vorn_sys_remove(value name) {
  on_path(name, vorn_win32_unlink);
  return Val_unit;
}

VORN_PRIM value vorn_sys_rename(value oldname, value newname) {
  check_path(oldname);
  check_path(newname);
  char_os *o = vorn_stat_strdup_to_os(String_val(oldname));
  char_os *n = vorn_stat_strdup_to_os(String_val(newname));
  vorn_enter_blocking_section_holding(o, n);
  int r = vorn_win32_rename(o, n);
  vorn_leave_blocking_section();
  vorn_stat_free(o);
  vorn_stat_free(n);
  if (r == -1) vorn_sys_error(Val_unit);
  return Val_unit;
}

VORN_PRIM value vorn_sys_chdir(value name) {
  on_path(name, vorn_chdir_os);
  return Val_unit;
}

VORN_PRIM value vorn_sys_rmdir(value name) {
  on_path(name, vorn_rmdir_os);
  return Val_unit;
}

VORN_PRIM value vorn_sys_mkdir(value name, value perm) {
  // Converted before on_path, so the lambda holds a plain int.
  int mode = Int_val(perm);
  on_path(name, [=](char_os *p) { return vorn_mkdir_os(p, mode); });
  return Val_unit;
}

VORN_PRIM value vorn_sys_getcwd(value) {
  char_os *dir = vorn_getcwd_os();
  if (dir == nullptr) vorn_sys_error(Val_unit);
  // The directory text belongs to this function and is freed once it has been copied into the
  // heap.
  value v = vorn_copy_string_of_os(dir);
  vorn_stat_free(dir);
  return v;
}

VORN_PRIM value vorn_sys_read_directory(value name) {
  VORN_PARAM1(name);
  char_os *p = os_path(name);
  ext_table entries;
  vorn_ext_table_init(&entries, 50);
  // The table is still empty: its array is all it holds.
  vorn_enter_blocking_section_holding(p, entries.contents);
  int r = vorn_read_directory(p, &entries);
  vorn_leave_blocking_section();
  vorn_stat_free(p);
  if (r == -1) {
    int err = errno;
    vorn_ext_table_free(&entries, 1);
    errno = err;
    vorn_sys_error(name);
  }
  vorn_ext_table_add(&entries, nullptr);
  value result = vorn_copy_string_array((const char *const *)entries.contents);
  vorn_ext_table_free(&entries, 1);
  VORN_RETURN(result);
}

// ---- The environment ----

// The variable's value as a string, or unit when it is absent (or the name holds NUL).
static value getenv_value(value name) {
  if (has_nul(name)) return Val_unit;
  char_os *n = vorn_stat_strdup_to_os(String_val(name));
  char_os *v = vorn_win32_getenv(n);
  vorn_stat_free(n);
  // Unit is not a block while every string is, even an empty one, so callers use Is_block to tell
  // an absent variable from one set to "".
  if (v == nullptr) return Val_unit;
  value s = vorn_copy_string_of_os(v);
  vorn_stat_free(v);
  return s;
}

VORN_PRIM value vorn_sys_getenv(value name) {
  value v = getenv_value(name);
  if (!Is_block(v)) vorn_raise_not_found();
  return v;
}

VORN_PRIM value vorn_sys_unsafe_getenv(value name) { return vorn_sys_getenv(name); }

VORN_PRIM value vorn_sys_getenv_opt(value name) {
  value v = getenv_value(name);
  return Is_block(v) ? vorn_alloc_some(v) : Val_none;
}

// ---- Arguments and executable names ----

// A string of operating-system text, or unit for null.
static value string_of_os_or_unit(const char_os *s) {
  return s != nullptr ? vorn_copy_string_of_os(s) : Val_unit;
}

// Returns the registered array itself, not a copy, so a change made to its elements is seen by
// later callers.
VORN_PRIM value vorn_sys_argv(value) { return main_argv; }

VORN_PRIM value vorn_sys_get_argv(value) {
  VORN_PARAM0;
  VORN_LOCAL1(name);
  name = vorn_copy_string_of_os(vorn_params->exe_name);
  // main_argv is read only after the name has been allocated, since that allocation may move the
  // array and update the root.
  VORN_RETURN(vorn_alloc_2(0, name, main_argv));
}

VORN_PRIM value vorn_sys_modify_argv(value new_argv) {
  // The root is already registered as generational, so a new value has to go through this call for
  // the collector to learn that it may now point to a young block.
  vorn_modify_generational_global_root(&main_argv, new_argv);
  return Val_unit;
}

VORN_PRIM value vorn_sys_executable_name(value) {
  return vorn_copy_string_of_os(vorn_params->exe_name);
}

VORN_PRIM value vorn_sys_proc_self_exe(value) {
  value name = string_of_os_or_unit(vorn_params->proc_self_exe);
  return Is_block(name) ? vorn_alloc_some(name) : Val_none;
}

// Runs once at startup, before the argument and executable name primitives: until then main_argv
// is unit.
void vorn_sys_init(const char_os *proc_self_exe, const char_os *exe_name, char_os **argv) {
  vorn_probe_win32_version();
  vorn_setup_win32_terminal();
  vorn_init_exe_name(proc_self_exe, exe_name);
  // argv ends with a null pointer, which is not counted: {"prog", "x", null} gives n = 2.
  mlsize_t n = 0;
  while (argv[n] != nullptr) n++;
  VORN_PARAM0;
  VORN_LOCAL2(args, arg);
  args = vorn_alloc(n, 0);
  for (mlsize_t i = 0; i < n; i++) {
    // The string is allocated into a registered local before the store. Allocating it inside
    // Store_field could move args after the field's address had been computed.
    arg = vorn_copy_string_of_os(argv[i]);
    Store_field(args, i, arg);
  }
  // A plain assignment is enough because the root is not registered yet; until it is, the local
  // args keeps the array alive.
  main_argv = args;
  vorn_register_generational_global_root(&main_argv);
  VORN_RETURN0;
}

// ---- Commands, time and seeds ----

VORN_PRIM value vorn_sys_system_command(value cmd) {
  VORN_PARAM1(cmd);
  if (has_nul(cmd)) {
    errno = EINVAL;
    vorn_sys_error(cmd);
  }
  char_os *c = vorn_stat_strdup_to_os(String_val(cmd));
  vorn_enter_blocking_section_holding(c);
  int status = vorn_system_os(c);
  vorn_leave_blocking_section();
  vorn_stat_free(c);
  if (status == -1) vorn_sys_error(cmd);
  VORN_RETURN(Val_int(status));
}

// The clock counts milliseconds and the result is in seconds: 1500 gives 1.5.
VORN_PRIM double vorn_sys_time_unboxed(value) { return (double)vorn_win32_clock() / 1000.0; }
VORN_PRIM value vorn_sys_time(value unit) { return vorn_copy_double(vorn_sys_time_unboxed(unit)); }
// Children are not counted apart on this platform.
VORN_PRIM double vorn_sys_time_include_children_unboxed(value unit) {
  return vorn_sys_time_unboxed(unit);
}
VORN_PRIM value vorn_sys_time_include_children(value unit) {
  return vorn_sys_time(unit);
}

VORN_PRIM value vorn_sys_random_seed(value) {
  intnat data[12];
  int n = vorn_win32_random_seed(data);
  value seed = vorn_alloc((mlsize_t)n, 0);
  // Plain stores suffice: the elements are tagged integers, not pointers, and the block of at most
  // 12 fields is young.
  for (int i = 0; i < n; i++) Field(seed, i) = Val_long(data[i]);
  return seed;
}

// ---- Configuration ----

VORN_PRIM value vorn_sys_const_big_endian(value) { return Val_false; }
VORN_PRIM value vorn_sys_const_word_size(value) { return Val_int(32); }
// One bit of the 32-bit word is the integer tag, which leaves 31.
VORN_PRIM value vorn_sys_const_int_size(value) { return Val_int(31); }
VORN_PRIM value vorn_sys_const_max_wosize(value) { return Val_long(Max_wosize); }
VORN_PRIM value vorn_sys_io_buffer_size(value) { return Val_int(IO_BUFFER_SIZE); }
VORN_PRIM value vorn_sys_const_ostype_unix(value) { return Val_false; }
VORN_PRIM value vorn_sys_const_ostype_win32(value) { return Val_true; }
VORN_PRIM value vorn_sys_const_ostype_cygwin(value) { return Val_false; }
// The bytecode back end.
VORN_PRIM value vorn_sys_const_backend_type(value) { return Val_int(1); }
VORN_PRIM value vorn_sys_const_shared_libraries(value) { return Val_true; }

VORN_PRIM value vorn_sys_get_config(value) {
  VORN_PARAM0;
  VORN_LOCAL1(ostype);
  ostype = vorn_copy_string("Win32");
  // The word size and the endianness flag repeat vorn_sys_const_word_size and
  // vorn_sys_const_big_endian; change them together.
  VORN_RETURN(vorn_alloc_3(0, ostype, Val_int(32), Val_false));
}

VORN_PRIM value vorn_sys_const_standard_library_default(value) {
  return vorn_copy_string_of_os(vorn_standard_library_default != nullptr
                                    ? vorn_standard_library_default
                                    : vorn_runtime_standard_library_default);
}

VORN_PRIM value vorn_sys_get_stdlib_dirs(value dflt) {
  // dflt is copied out before anything is allocated on the heap, and is not used again, so it
  // needs no registration.
  char_os *d = vorn_stat_strdup_to_os(String_val(dflt));
  char_os *root = nullptr;
  char_os *effective = vorn_locate_standard_library(vorn_params->exe_name, d, &root);
  vorn_stat_free(d);
  VORN_PARAM0;
  // dir must survive the allocations made for exe_dir, hence both are registered.
  VORN_LOCAL2(dir, exe_dir);
  dir = vorn_copy_string_of_os(effective);
  vorn_stat_free(effective);
  if (root != nullptr) {
    exe_dir = vorn_copy_string_of_os(root);
    vorn_stat_free(root);
    // exe_dir first holds the bare string and then the option around it. When no root was found it
    // is Val_none.
    exe_dir = vorn_alloc_some(exe_dir);
  } else {
    exe_dir = Val_none;
  }
  VORN_RETURN(vorn_alloc_2(0, dir, exe_dir));
}

VORN_PRIM value vorn_sys_isatty(value chan) { return Val_bool(vorn_win32_isatty(Channel(chan)->fd)); }
VORN_PRIM value vorn_xdg_defaults(value) { return vorn_win32_xdg_defaults(); }
VORN_PRIM value vorn_sys_temp_dir_name(value) { return vorn_win32_get_temp_path(); }

// ---- Exit ----

void vorn_do_exit(int code) {
  // The signal pipe's thread ends the process holding no domain; it leaves out what needs one:
  // the statistics, the trace's teardown (its file stays), the debugger's last event (it sees
  // the connection close) and the shutdown.
  if (vorn_get_domain_state() != nullptr) {
    vorn_print_exit_gc_stats();
    vorn_runtime_events_destroy();
    vorn_debugger(PROGRAM_EXIT, Val_unit);
    if (vorn_params->cleanup_on_exit) vorn_shutdown();
  }
  vorn_restore_win32_terminal();
  vorn_terminate_signals();
  exit(code);
}

// No return value is needed: vorn_do_exit ends in exit and does not come back.
VORN_PRIM value vorn_sys_exit(value code) { vorn_do_exit(Int_val(code)); }
