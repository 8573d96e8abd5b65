// The primitive table and shared libraries, and the primitives with which bytecode inspects
// its global data and environment, loads libraries, and makes code runnable and releases it.
#include "vorn/dynlink.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vorn/alloc.h"
#include "vorn/backtrace.h"
#include "vorn/bigarray.h"
#include "vorn/codefrag.h"
#include "vorn/debugger.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/host.h"
#include "vorn/instruct.h"
#include "vorn/intext.h"
#include "vorn/memory.h"
#include "vorn/prims.h"
#include "vorn/roots.h"
#include "vorn/signals.h"
#include "vorn/startup.h"
#include "vorn/startup_aux.h"

// Operating-system text from a narrow literal macro.
#define OS_TEXT(x) VORN_T(x)

ext_table vorn_prim_table;
ext_table vorn_prim_name_table;

// Handles of the loaded libraries, in load order.
static ext_table shared_libs;
// Storage of the path entries: split from VORN_LD_LIBRARY_PATH, the DLPT text, and those of
// the ld.conf files.
static char_os *shared_libs_buffer1 = nullptr;
static char_os *shared_libs_dlpt = nullptr;
static char_os *shared_libs_buffer2 = nullptr;
// The PRIM section; the names of vorn_prim_name_table point into it.
static char *prim_names_buffer = nullptr;

static size_t os_length(const char_os *s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

static bool os_equal(const char_os *s, const char *ascii) {
  for (; *ascii != 0; s++, ascii++)
    if (*s != (char_os)*ascii) return false;
  return *s == 0;
}

static bool os_starts_with(const char_os *s, const char *ascii) {
  for (; *ascii != 0; s++, ascii++)
    if (*s != (char_os)*ascii) return false;
  return true;
}

// Calls f on each entry of a NUL-separated text, which ends with an empty entry.
template <typename C, typename F> static void for_each_entry(C *text, F f) {
  if (text == nullptr) return;
  for (C *p = text; *p != 0;) {
    size_t len = 0;
    while (p[len] != 0) len++;
    f(p);
    p += len + 1;
  }
}

char_os *vorn_search_dll_in_path(ext_table *path, const char_os *name) {
  char_os *dllname = vorn_stat_strconcat_os(2, name, VORN_T(".dll"));
  char_os *found = vorn_search_in_path(path, dllname);
  vorn_stat_free(dllname);
  return found;
}

// The library named by a DLLS entry; "-name" stands for "name-<host>-<runtime id>".
static void *open_shared_lib(const char_os *entry) {
  char_os *name = entry[0] == '-'
                      ? vorn_stat_strconcat_os(2, entry + 1,
                                               OS_TEXT("-" VORN_HOST "-" VORN_BYTECODE_RUNTIME_ID))
                      : vorn_stat_strdup_os(entry);
  char_os *realname = vorn_search_dll_in_path(&vorn_shared_libs_path, name);
  char *u8 = vorn_stat_strdup_noexc_of_os(realname);
  vorn_gc_message(0x100, "Loading shared library %s\n", u8 != nullptr ? u8 : "?");
  vorn_enter_blocking_section();
  void *handle = vorn_dlopen(realname, 1);
  vorn_leave_blocking_section();
  if (handle == nullptr)
    vorn_fatal_error("cannot load shared library %s\nReason: %s", u8 != nullptr ? u8 : "?",
                     vorn_dlerror());
  vorn_stat_free(u8);
  vorn_stat_free(realname);
  vorn_stat_free(name);
  return handle;
}

static vorn_c_primitive lookup_primitive(const char *name) {
  for (int i = 0; vorn_names_of_builtin_cprim[i] != nullptr; i++)
    if (strcmp(name, vorn_names_of_builtin_cprim[i]) == 0) return vorn_builtin_cprim[i];
  for (int i = 0; i < shared_libs.size; i++) {
    void *f = vorn_dlsym(shared_libs.contents[i], name);
    if (f != nullptr) return (vorn_c_primitive)f;
  }
  return nullptr;
}

void vorn_build_primitive_table(char_os *lib_path, char_os *libs, char *req_prims) {
  shared_libs_buffer1 = vorn_decompose_path(&vorn_shared_libs_path,
                                            vorn_secure_getenv(VORN_T("VORN_LD_LIBRARY_PATH")));
  shared_libs_dlpt = lib_path;
  for_each_entry(lib_path, [](char_os *dir) { vorn_ext_table_add(&vorn_shared_libs_path, dir); });
  shared_libs_buffer2 =
      vorn_parse_ld_conf(vorn_runtime_standard_library_effective, &vorn_shared_libs_path);
  vorn_ext_table_init(&shared_libs, 8);
  for_each_entry(libs, [](char_os *lib) { vorn_ext_table_add(&shared_libs, open_shared_lib(lib)); });
  vorn_ext_table_init(&vorn_prim_table, 384);
  vorn_ext_table_init(&vorn_prim_name_table, 384);
  prim_names_buffer = req_prims;
  for_each_entry(req_prims, [](char *name) {
    vorn_c_primitive prim = lookup_primitive(name);
    if (prim == nullptr) vorn_fatal_error("unknown C primitive `%s'", name);
    vorn_ext_table_add(&vorn_prim_table, (void *)prim);
    vorn_ext_table_add(&vorn_prim_name_table, name);
  });
}

void vorn_free_shared_libs() {
  for (int i = shared_libs.size - 1; i >= 0; i--) vorn_dlclose(shared_libs.contents[i]);
  vorn_ext_table_free(&shared_libs, 0);
}

// Reading ld.conf files.

// The directory a line of an ld.conf file in `location` names.
static char_os *ld_conf_entry(const char_os *location, const char_os *line) {
  if (os_equal(line, ".")) return vorn_stat_strdup_os(location);
  if (os_starts_with(line, "./") || os_starts_with(line, ".\\"))
    return vorn_stat_strconcat_os(2, location, line + 1);
  if (os_equal(line, "..") || os_starts_with(line, "../") || os_starts_with(line, "..\\"))
    return vorn_stat_strconcat_os(3, location, vorn_dir_sep, line);
  return vorn_stat_strdup_os(line);
}

// Adds the directories of location's ld.conf, if the file exists, to `entries`.
static void read_ld_conf(const char_os *dir, ext_table *entries) {
  char_os *location = vorn_stat_strdup_os(dir);
  size_t len = os_length(location);
  if (len > 1 && (location[len - 1] == '\\' || location[len - 1] == '/')) location[len - 1] = 0;
  char_os *conf = vorn_stat_strconcat_os(3, location, vorn_dir_sep, VORN_T("ld.conf"));
  char *u8conf = vorn_stat_strdup_noexc_of_os(conf);
  const char *shown = u8conf != nullptr ? u8conf : "?";
  unsigned mode;
  if (vorn_stat_mode_os(conf, &mode) == 0) {
    int fd = vorn_open_os(conf, O_RDONLY);
    if (fd == -1) vorn_fatal_error("cannot read loader config file %s", shown);
    int64_t size = vorn_lseek_os(fd, 0, SEEK_END);
    if (size < 0 || vorn_lseek_os(fd, 0, SEEK_SET) < 0)
      vorn_fatal_error("error while reading loader config file %s", shown);
    char *bytes = (char *)vorn_stat_alloc((asize_t)size + 1);
    if (vorn_read_exactly(fd, bytes, (asize_t)size) != (asize_t)size)
      vorn_fatal_error("error while reading loader config file %s", shown);
    bytes[size] = 0;
    close(fd);
    char_os *text = vorn_stat_strdup_to_os(bytes);
    vorn_stat_free(bytes);
    for (char_os *line = text; *line != 0;) {
      char_os *next = line;
      while (*next != 0 && *next != '\n') next++;
      char_os *after = *next == '\n' ? next + 1 : next;
      *next = 0;
      size_t n = os_length(line);
      while (n > 0 && line[n - 1] == '\r') line[--n] = 0;
      if (n > 0) vorn_ext_table_add(entries, ld_conf_entry(location, line));
      line = after;
    }
    vorn_stat_free(text);
  }
  vorn_stat_free(u8conf);
  vorn_stat_free(conf);
  vorn_stat_free(location);
}

char_os *vorn_parse_ld_conf(const char_os *stdlib, ext_table *table) {
  ext_table entries;
  vorn_ext_table_init(&entries, 8);
  const char_os *locations[] = {vorn_secure_getenv(VORN_T("NUVEXLIB")),
                                vorn_secure_getenv(VORN_T("VORNLIB")), stdlib};
  for (const char_os *location : locations)
    if (location != nullptr && *location != 0) read_ld_conf(location, &entries);
  size_t total = 0;
  for (int i = 0; i < entries.size; i++) total += os_length((char_os *)entries.contents[i]) + 1;
  char_os *block = (char_os *)vorn_stat_alloc((total > 0 ? total : 1) * sizeof(char_os));
  char_os *p = block;
  for (int i = 0; i < entries.size; i++) {
    size_t n = os_length((char_os *)entries.contents[i]) + 1;
    memcpy(p, entries.contents[i], n * sizeof(char_os));
    vorn_ext_table_add(table, p);
    p += n;
  }
  vorn_ext_table_free(&entries, 1);
  return block;
}

// Primitives of dynamic linking. Library handles and symbols travel as one-field abstract
// blocks.

static value alloc_pointer_block(void *p) {
  value b = vorn_alloc_small(1, Abstract_tag);
  Field(b, 0) = (value)p;
  return b;
}

VORN_PRIM value vorn_dynlink_open_lib(value filename) {
  vorn_gc_message(0x100, "Opening shared library %s\n", String_val(filename));
  char_os *path = vorn_stat_strdup_to_os(String_val(filename));
  vorn_enter_blocking_section();
  void *handle = vorn_dlopen(path, 1);
  vorn_leave_blocking_section();
  vorn_stat_free(path);
  if (handle == nullptr) vorn_failwith(vorn_dlerror());
  return alloc_pointer_block(handle);
}

VORN_PRIM value vorn_dynlink_close_lib(value handle) {
  vorn_dlclose((void *)Field(handle, 0));
  return Val_unit;
}

VORN_PRIM value vorn_dynlink_lookup_symbol(value handle, value symbol) {
  void *p = vorn_dlsym((void *)Field(handle, 0), String_val(symbol));
  return p == nullptr ? Val_unit : alloc_pointer_block(p);
}

VORN_PRIM value vorn_dynlink_add_primitive(value handle) {
  return Val_int(vorn_ext_table_add(&vorn_prim_table, (void *)Field(handle, 0)));
}

VORN_PRIM value vorn_dynlink_get_current_libs(value) {
  VORN_PARAM0;
  VORN_LOCAL2(libs, handle);
  libs = vorn_alloc((mlsize_t)shared_libs.size, 0);
  for (int i = 0; i < shared_libs.size; i++) {
    handle = alloc_pointer_block(shared_libs.contents[i]);
    vorn_modify(&Field(libs, i), handle);
  }
  VORN_RETURN(libs);
}

// A language list of the strings of a table, in table order; `of_os` converts the entries.
template <typename C> static value list_of_table(ext_table *tbl, value (*copy)(const C *)) {
  VORN_PARAM0;
  VORN_LOCAL3(list, str, cell);
  for (int i = tbl->size - 1; i >= 0; i--) {
    str = copy((const C *)tbl->contents[i]);
    cell = vorn_alloc_2(0, str, list);
    list = cell;
  }
  VORN_RETURN(list);
}

VORN_PRIM value vorn_dynlink_parse_ld_conf(value stdlib) {
  char_os *dir = vorn_stat_strdup_to_os(String_val(stdlib));
  ext_table tbl;
  vorn_ext_table_init(&tbl, 8);
  char_os *block = vorn_parse_ld_conf(dir, &tbl);
  vorn_stat_free(dir);
  value list = list_of_table<char_os>(&tbl, vorn_copy_string_of_os);
  vorn_ext_table_free(&tbl, 0);
  vorn_stat_free(block);
  return list;
}

// One marshalled section of the executable, read whole.
static value read_marshalled_section(int fd, int32_t len, const char *error) {
  char *data = (char *)vorn_stat_alloc((asize_t)len);
  if (vorn_read_exactly(fd, data, (asize_t)len) != (asize_t)len) {
    vorn_stat_free(data);
    close(fd);
    vorn_failwith(error);
  }
  value v = vorn_input_value_from_block(data, len);
  vorn_stat_free(data);
  return v;
}

VORN_PRIM value vorn_dynlink_get_bytecode_sections(value) {
  VORN_PARAM0;
  VORN_LOCAL5(res, symb, crcs, prims, paths);
  int fd = vorn_open_os(vorn_params->exe_name, O_RDONLY);
  if (fd == -1) vorn_failwith("Dynlink: Failed to re-open bytecode executable");
  exec_trailer trail;
  if (vorn_read_trailer(fd, &trail) != 0) {
    close(fd);
    vorn_failwith("Dynlink: Failed to re-read bytecode trailer");
  }
  vorn_read_section_descriptors(fd, &trail);
  symb = read_marshalled_section(fd, vorn_seek_section(fd, &trail, "SYMB"),
                                 "Dynlink: error reading SYMB");
  int32_t crcs_len = vorn_seek_optional_section(fd, &trail, "CRCS");
  if (crcs_len > 0) crcs = read_marshalled_section(fd, crcs_len, "Dynlink: error reading CRCS");
  close(fd);
  vorn_stat_free(trail.section);
  prims = list_of_table<char>(&vorn_prim_name_table, vorn_copy_string);
  paths = list_of_table<char_os>(&vorn_shared_libs_path, vorn_copy_string_of_os);
  res = vorn_alloc_small(4, 0);
  Field(res, 0) = symb;
  Field(res, 1) = crcs;
  Field(res, 2) = prims;
  Field(res, 3) = paths;
  // The tables are handed over: a later call sees them empty.
  vorn_ext_table_free(&vorn_prim_name_table, 0);
  vorn_ext_table_init(&vorn_prim_name_table, 1);
  vorn_stat_free(prim_names_buffer);
  prim_names_buffer = nullptr;
  vorn_ext_table_free(&vorn_shared_libs_path, 0);
  vorn_ext_table_init(&vorn_shared_libs_path, 1);
  vorn_stat_free(shared_libs_buffer1);
  vorn_stat_free(shared_libs_dlpt);
  vorn_stat_free(shared_libs_buffer2);
  shared_libs_buffer1 = shared_libs_dlpt = shared_libs_buffer2 = nullptr;
  VORN_RETURN(res);
}

// Primitives of bytecode inspection.

VORN_PRIM value vorn_get_global_data(value) { return vorn_global_data; }

VORN_PRIM value vorn_realloc_global(value size) {
  mlsize_t requested = (mlsize_t)Long_val(size);
  mlsize_t actual = Wosize_val(vorn_global_data);
  if (requested < actual) return Val_unit;
  mlsize_t grown = requested / 256 * 256 + 256;
  vorn_gc_message(0x08, "Growing global data to %u entries\n", (unsigned)grown);
  value data = vorn_alloc_shr(grown, 0);
  for (mlsize_t i = 0; i < actual; i++) vorn_initialize(&Field(data, i), Field(vorn_global_data, i));
  for (mlsize_t i = actual; i < grown; i++) Field(data, i) = Val_unit;
  vorn_modify_generational_global_root(&vorn_global_data, data);
  return Val_unit;
}

// The env that the interpreter saved in the frame of this primitive's call.
VORN_PRIM value vorn_get_current_environment(value) {
  return *vorn_domain_state_checked()->current_stack->sp;
}

// Rearranges the stack so that the interpreter, after unwinding this primitive's frame and
// later returning, enters the traced code: the seven top words move down four words, and
// above them go a pseudo return frame (pc, env, extra_args 0) and the argument.
VORN_PRIM value vorn_invoke_traced_function(value codeptr, value env, value arg) {
  stack_info *stack = vorn_domain_state_checked()->current_stack;
  value *osp = stack->sp;
  value *nsp = osp - 4;
  stack->sp = nsp;
  for (int i = 0; i < 7; i++) nsp[i] = osp[i];
  nsp[7] = Field(codeptr, 1);
  nsp[8] = env;
  nsp[9] = Val_int(0);
  nsp[10] = arg;
  return Val_unit;
}

// Makes a copy of the bytes of `code` (a bigarray) runnable: the copy ends with RETURN 1, is
// registered with its debug information as a code fragment (with the given digest, or that of
// its bytes) and threaded. Returns (a block holding the buffer's address and
// size, a closure of no arity starting at the buffer).
VORN_PRIM value vorn_reify_bytecode(value code, value debug_info, value digest_opt) {
  VORN_PARAM3(code, debug_info, digest_opt);
  VORN_LOCAL2(bytecode, closure);
  asize_t len = vorn_ba_byte_size(Vorn_ba_array_val(code));
  asize_t size = len + 2 * sizeof(opcode_t);
  code_t prog = (code_t)vorn_stat_alloc(size);
  memcpy(prog, Vorn_ba_data_val(code), len);
  // RETURN 1 after the last whole word; the bytes after it (len not a multiple of a word) zero.
  asize_t words = len / sizeof(opcode_t);
  memset(prog + words, 0, size - words * sizeof(opcode_t));
  prog[words] = RETURN;
  prog[words + 1] = 1;
  vorn_add_debug_info(prog, Val_long(size), debug_info);
  const unsigned char *digest =
      Is_block(digest_opt) ? (const unsigned char *)String_val(Field(digest_opt, 0)) : nullptr;
  // Without a given digest, the bytes are digested now, before threading: threaded words are
  // handler addresses of this process, and the debugger's points and GETPUBMET's method caches
  // change words later. The digest thus names the code itself, in any process.
  int fragnum = vorn_register_code_fragment((char *)prog, (char *)prog + size,
                                            digest != nullptr ? DIGEST_PROVIDED : DIGEST_NOW, digest);
  vorn_thread_code(prog, size);
  vorn_debugger(CODE_LOADED, Val_long(fragnum));
  closure = vorn_alloc_small(2, Closure_tag);
  Field(closure, 0) = (value)prog;
  Field(closure, 1) = Make_closinfo(0, 2);
  bytecode = vorn_alloc_small(2, Abstract_tag);
  Field(bytecode, 0) = (value)prog;
  Field(bytecode, 1) = (value)size;
  VORN_RETURN(vorn_alloc_2(0, bytecode, closure));
}

// Unregisters and frees code made runnable by reification: b holds the buffer's address.
VORN_PRIM value vorn_static_release_bytecode(value b) {
  code_t code = (code_t)Field(b, 0);
  vorn_remove_debug_info(code);
  code_fragment *cf = vorn_find_code_fragment_by_pc((char *)code);
  if (cf != nullptr) {
    vorn_debugger(CODE_UNLOADED, Val_long(cf->fragnum));
    vorn_remove_code_fragment(cf);
  }
  vorn_stat_free(code);
  return Val_unit;
}
