// The startup sequence: finding the program appended to the executable, reading its sections
// and bringing the runtime up to run it.
#include "vorn/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vorn/backtrace.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/debugger.h"
#include "vorn/dynlink.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/floats.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/interp.h"
#include "vorn/intext.h"
#include "vorn/io.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/printexc.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/signals.h"
#include "vorn/startup_aux.h"
#include "vorn/sys.h"

// Finds the bytecode program at the end of an executable file, loads its sections and runs it,
// with vorn_main driving the whole sequence. The trailer at the very end gives the number of
// sections, the table before it gives their names and lengths, and a section is found by adding up
// lengths backwards from the end. One file descriptor serves all the reads, so each read depends
// on the seek just before it. Parameters stored in the file can switch the allocator to a pool, so
// they are handled before the other sections.
ext_table vorn_shared_libs_path;
const char_os *vorn_runtime_standard_library_default = VORN_T("../lib/nuvex");
char_os *vorn_runtime_standard_library_effective = nullptr;
char_os *vorn_standard_library_default = nullptr;
static char magicstr[EXEC_MAGIC_LENGTH + 1];

// Errors found before the program starts: the message and status 127.
VORN_NORETURN static void startup_error(const char *fmt, const char_os *name) {
  char *text = vorn_stat_strdup_noexc_of_os(name);
  fprintf(stderr, fmt, text != nullptr ? text : "?");
  fputc('\n', stderr);
  fflush(stderr);
  exit(127);
}

// The bytes 00 00 01 02 give 258. The first byte is widened before the shift because shifting it
// by 24 as a signed int could overflow.
static uint32_t read_be32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// One read may deliver less than was asked, so this loops until n bytes have arrived. At end of
// file or on an error it returns the shorter count, which callers must compare with n.
asize_t vorn_read_exactly(int fd, void *buf, asize_t n) {
  asize_t got = 0;
  while (got < n) {
    int r = read(fd, (char *)buf + got, (unsigned)(n - got));
    if (r <= 0) break;
    got += (asize_t)r;
  }
  return got;
}

int vorn_read_trailer(int fd, exec_trailer *trail) {
  unsigned char buf[TRAILER_SIZE];
  // Seeking back from the end fails when the file is shorter than a trailer.
  if (lseek(fd, -TRAILER_SIZE, SEEK_END) == -1) return BAD_BYTECODE;
  if (vorn_read_exactly(fd, buf, TRAILER_SIZE) < TRAILER_SIZE) return BAD_BYTECODE;
  trail->num_sections = read_be32(buf);
  memcpy(trail->magic, buf + 4, EXEC_MAGIC_LENGTH);
  memcpy(magicstr, trail->magic, EXEC_MAGIC_LENGTH);
  magicstr[EXEC_MAGIC_LENGTH] = 0;
  if (memcmp(trail->magic, EXEC_MAGIC, EXEC_MAGIC_LENGTH) != 0) return WRONG_MAGIC;
  return 0;
}

// Returns an open descriptor that the caller owns, or an error code, which open_program recognises
// by its being negative. No descriptor stays open on failure.
int vorn_attempt_open(char_os **name, exec_trailer *trail, int do_open_script) {
  (void)do_open_script;
  char *u8 = vorn_stat_strdup_noexc_of_os(*name);
  vorn_gc_message(0x100, "Opening bytecode executable %s\n", u8 != nullptr ? u8 : "?");
  vorn_stat_free(u8);
  int fd = vorn_open_os(*name, O_RDONLY);
  if (fd == -1) {
    // Saved at once, since printing the message may change errno.
    int err = errno;
    vorn_gc_message(0x100, "Cannot open file\n");
    return err == EMFILE ? NO_FDS : FILE_NOT_FOUND;
  }
  int err = vorn_read_trailer(fd, trail);
  if (err != 0) {
    close(fd);
    vorn_gc_message(0x100, "Not a bytecode executable\n");
    return err;
  }
  return fd;
}

int vorn_read_section_descriptors_noexc(int fd, exec_trailer *trail) {
  // The table cannot be larger than the file, which a 32-bit offset addresses.
  uint64_t size = (uint64_t)trail->num_sections * SECTION_DESCRIPTOR_SIZE;
  if (size + TRAILER_SIZE > INT32_MAX ||
      lseek(fd, -(off_t)(size + TRAILER_SIZE), SEEK_END) == -1)
    return -1;
  unsigned char *raw = (unsigned char *)vorn_stat_alloc_noexc((asize_t)size);
  section_descriptor *table = (section_descriptor *)vorn_stat_alloc_noexc(
      (asize_t)(trail->num_sections * sizeof(section_descriptor)));
  if (raw == nullptr || table == nullptr || vorn_read_exactly(fd, raw, (asize_t)size) != size) {
    vorn_stat_free(raw);
    vorn_stat_free(table);
    return -1;
  }
  for (uint32_t i = 0; i < trail->num_sections; i++) {
    memcpy(table[i].name, raw + i * SECTION_DESCRIPTOR_SIZE, 4);
    table[i].len = read_be32(raw + i * SECTION_DESCRIPTOR_SIZE + 4);
  }
  vorn_stat_free(raw);
  trail->section = table;
  return 0;
}

void vorn_read_section_descriptors(int fd, exec_trailer *trail) {
  if (vorn_read_section_descriptors_noexc(fd, trail) != 0)
    vorn_fatal_error("cannot read section table");
}

int32_t vorn_seek_optional_section_noexc(int fd, exec_trailer *trail, const char *name) {
  uint64_t ofs = TRAILER_SIZE + (uint64_t)trail->num_sections * SECTION_DESCRIPTOR_SIZE;
  for (uint32_t i = trail->num_sections; i > 0; i--) {
    const section_descriptor &s = trail->section[i - 1];
    ofs += s.len;
    if (memcmp(s.name, name, 4) == 0) {
      // Lengths that reach before the start of the file describe no readable section.
      if (s.len > INT32_MAX || ofs > INT32_MAX || lseek(fd, -(off_t)ofs, SEEK_END) == -1)
        return -2;
      return (int32_t)s.len;
    }
  }
  return -1;
}

int32_t vorn_seek_optional_section(int fd, exec_trailer *trail, const char *name) {
  int32_t len = vorn_seek_optional_section_noexc(fd, trail, name);
  if (len == -2) vorn_fatal_error("error reading section %s", name);
  return len;
}

int32_t vorn_seek_section(int fd, exec_trailer *trail, const char *name) {
  int32_t len = vorn_seek_optional_section(fd, trail, name);
  if (len == -1) vorn_fatal_error("section `%s' is missing", name);
  return len;
}

// The bytes of a section followed by two NULs, or null when it is absent; *len_out, when not
// null, receives its length. Text sections are lists of NUL-separated entries whose last NUL
// may be left out: the two NULs end the last entry and then the list, with an empty entry.
static char *read_section(int fd, exec_trailer *trail, const char *name, asize_t *len_out) {
  int32_t len = vorn_seek_optional_section(fd, trail, name);
  if (len == -1) return nullptr;
  char *data = (char *)vorn_stat_alloc((asize_t)len + 2);
  if (vorn_read_exactly(fd, data, (asize_t)len) != (asize_t)len)
    vorn_fatal_error("error reading section %s", name);
  data[len] = data[len + 1] = 0;
  if (len_out != nullptr) *len_out = (asize_t)len;
  return data;
}

char_os *read_section_to_os(int fd, exec_trailer *trail, const char *name) {
  asize_t len;
  char *data = read_section(fd, trail, name, &len);
  if (data == nullptr) return nullptr;
  // The whole section and one NUL: the conversion adds the second.
  char_os *text = vorn_stat_char_array_to_os(data, len + 1, nullptr);
  vorn_stat_free(data);
  return text;
}

// The program is the executable itself; when its path is unknown, argv[0] along the search
// path. A file that cannot be opened or has no valid trailer ends startup.
static int open_program(char_os **exe_name, char_os *proc_self_exe, char_os **argv,
                        exec_trailer *trail) {
  *exe_name = proc_self_exe != nullptr ? proc_self_exe : vorn_search_exe_in_path(argv[0]);
  int fd = vorn_attempt_open(exe_name, trail, 0);
  switch (fd) {
  case BAD_BYTECODE:
  case WRONG_MAGIC: startup_error("unable to open file '%s': no program is appended to it", *exe_name);
  case NO_FDS: startup_error("unable to open file '%s': too many files are open", *exe_name);
  case FILE_NOT_FOUND: startup_error("unable to open file '%s': it cannot be read", *exe_name);
  }
  return fd;
}

// The ORUN section turned cleanup_on_exit on: from now on the runtime's memory comes from the
// pool. Everything allocated so far was plain malloc memory; it is released, and what must
// survive is copied into the pool.
static void switch_to_pooled_allocation(int fd, exec_trailer *trail, char_os **proc_self_exe,
                                        char_os **exe_name) {
  // Both names may be the same pointer. It must then be freed once, and the alias is restored
  // after the switch.
  bool same_name = *exe_name == *proc_self_exe;
  // These temporary copies are made before the pool exists, so they are plain malloc memory and
  // are released with free below.
  char_os *saved_self = *proc_self_exe != nullptr ? vorn_stat_strdup_os(*proc_self_exe) : nullptr;
  char_os *saved_name = vorn_stat_strdup_os(*exe_name);
  int npaths = vorn_shared_libs_path.size;
  // At least one slot is requested because malloc(0) may return null, which would look like a
  // failure.
  void **saved_paths = (void **)malloc(sizeof(void *) * (npaths > 0 ? npaths : 1));
  if (saved_paths == nullptr) vorn_fatal_error("Fatal error: out of memory.\n");
  memcpy(saved_paths, vorn_shared_libs_path.contents, sizeof(void *) * npaths);

  vorn_stat_free(vorn_executable_dodozadovorez);
  vorn_stat_free(*proc_self_exe);
  if (!same_name) vorn_stat_free(*exe_name);
  vorn_stat_free(trail->section);
  vorn_stat_free(vorn_shared_libs_path.contents);

  // Blocks from before this point must already be released, since vorn_stat_free works on pool
  // memory from here on.
  vorn_stat_create_pool();

  *proc_self_exe = saved_self != nullptr ? vorn_stat_strdup_os(saved_self) : nullptr;
  *exe_name = same_name ? *proc_self_exe : vorn_stat_strdup_os(saved_name);
  free(saved_self);
  free(saved_name);
  // The file is still open, so the section table and the ORUN text are read again rather than
  // copied across.
  vorn_read_section_descriptors(fd, trail);
  vorn_executable_dodozadovorez = read_section_to_os(fd, trail, "ORUN");
  vorn_ext_table_init(&vorn_shared_libs_path, 8);
  for (int i = 0; i < npaths; i++) vorn_ext_table_add(&vorn_shared_libs_path, saved_paths[i]);
  free(saved_paths);
}

static void read_orun(int fd, exec_trailer *trail, char_os **proc_self_exe, char_os **exe_name) {
  // A text that is already set takes precedence over the one in the file.
  if (vorn_executable_dodozadovorez != nullptr) return;
  char_os *orun = read_section_to_os(fd, trail, "ORUN");
  if (orun == nullptr) return;
  vorn_executable_dodozadovorez = orun;
  // Must be read before parsing, which overwrites the record. If the environment had already asked
  // for cleanup, vorn_startup_aux created the pool and no switch is needed.
  uintnat was_pooling = vorn_params->cleanup_on_exit;
  vorn_parse_dodozadovorez();
  if (vorn_params->cleanup_on_exit && !was_pooling)
    switch_to_pooled_allocation(fd, trail, proc_self_exe, exe_name);
}

// Whether v is an exception constructor: a block of the object tag holding a name and an id.
static bool is_exception_constructor(value v) {
  return Is_block(v) && Tag_val(v) == Object_tag && Wosize_val(v) >= 2 &&
         Is_block(Field(v, 0)) && Tag_val(Field(v, 0)) == String_tag;
}

// Whether the global data holds the predefined exceptions in its first fields, where raising
// and the uncaught-exception report take them.
static bool holds_predefined_exceptions(value data) {
  if (!Is_block(data) || Tag_val(data) != 0 || Wosize_val(data) <= UNDEFINED_RECURSIVE_MODULE_EXN)
    return false;
  for (mlsize_t i = 0; i <= UNDEFINED_RECURSIVE_MODULE_EXN; i++)
    if (!is_exception_constructor(Field(data, i))) return false;
  return true;
}

// The program's DATA section: its global data, one marshalled value.
static void load_global_data(int fd, exec_trailer *trail) {
  vorn_seek_section(fd, trail, "DATA");
  channel *chan = vorn_open_descriptor_in(fd);
  value data = vorn_input_val(chan);
  if (!holds_predefined_exceptions(data))
    vorn_fatal_error("section `%s' does not hold the predefined exceptions", "DATA");
  vorn_modify_generational_global_root(&vorn_global_data, data);
  vorn_close_channel(chan);
}

// Ends the program after an exception escaped its code.
VORN_NORETURN static void uncaught_exception(value exn) {
  if (vorn_debugger_in_use) {
    // The debugger reads the exception as the accu at the saved sp: push it there, and pop it
    // before the at-exit code runs on the same stack.
    stack_info *stack = vorn_domain_state_checked()->current_stack;
    *--stack->sp = exn;
    vorn_debugger(UNCAUGHT_EXC, Val_unit);
    // Read back from the stack slot rather than reusing the old local, so a change made to the
    // slot meanwhile is kept.
    exn = *stack->sp++;
  }
  vorn_fatal_uncaught_exception(exn);
}

void vorn_main(char_os **argv) {
  vorn_parse_dodozadovorez();
  if (!vorn_startup_aux((int)vorn_params->cleanup_on_exit)) return;

  char_os *proc_self_exe = vorn_executable_name();
  vorn_ext_table_init(&vorn_shared_libs_path, 8);
  exec_trailer trail;
  char_os *exe_name;
  int fd = open_program(&exe_name, proc_self_exe, argv, &trail);
  vorn_read_section_descriptors(fd, &trail);
  read_orun(fd, &trail, &proc_self_exe, &exe_name);
  vorn_init_exe_name(proc_self_exe, exe_name);

  char_os *root = nullptr;
  vorn_runtime_standard_library_effective =
      vorn_locate_standard_library(exe_name, vorn_runtime_standard_library_default, &root);
  vorn_stat_free(root);
  vorn_standard_library_default = read_section_to_os(fd, &trail, "OSLD");

  vorn_init_codefrag();
  vorn_init_locale();
  vorn_init_custom_operations();
  vorn_init_os_params();
  vorn_init_gc();
  vorn_runtime_events_init();
  vorn_domain_state_checked()->external_raise = nullptr;
  vorn_init_signals();
  vorn_bytecode_interpreter(nullptr, 0, vorn_atom(0), 0);
  vorn_debugger_init();

  vorn_load_code(fd, (asize_t)vorn_seek_section(fd, &trail, "CODE"));
  vorn_init_debug_info();

  char_os *shared_lib_path = read_section_to_os(fd, &trail, "DLPT");
  char_os *shared_libs = read_section_to_os(fd, &trail, "DLLS");
  if (vorn_seek_optional_section(fd, &trail, "PRIM") == -1) vorn_fatal_error("no PRIM section");
  char *req_prims = read_section(fd, &trail, "PRIM", nullptr);
  vorn_build_primitive_table(shared_lib_path, shared_libs, req_prims);
  vorn_stat_free(shared_libs);
  // Threaded once the primitives are known: calls take on the handlers of their primitives.
  vorn_thread_code(vorn_start_code, vorn_code_size);

  load_global_data(fd, &trail);
  vorn_stat_free(trail.section);

  vorn_sys_init(proc_self_exe, exe_name, argv);
  vorn_load_main_debug_info();
  vorn_minor_collection();
  vorn_start_signal_thread();
  vorn_debugger(PROGRAM_START, Val_unit);
  value res = vorn_interprete(vorn_start_code, vorn_code_size);
  if (Is_exception_result(res)) uncaught_exception(Extract_exception(res));
  vorn_terminate_signals();
}
