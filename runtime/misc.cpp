// Diagnostics, fatal errors and extensible tables.
#include "vorn/misc.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/memory.h"

// Reports fatal errors, collector messages and runtime warnings on stderr, and keeps growable
// arrays of untyped pointers. Two global words decide whether collector messages and warnings
// appear, while an optional hook can take over fatal reports. Table adds go through one
// non-raising routine, and its raising wrapper turns a negative index into an out-of-memory
// exception. A table must be initialised before its first add.
uintnat vorn_verb_gc = 0;
uintnat vorn_runtime_warnings = 0;
void (*vorn_fatal_error_hook)(const char *fmt, va_list args) = nullptr;

// An installed hook replaces the stderr report but not the ending: if it returns, abort still
// runs.
void vorn_fatal_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (vorn_fatal_error_hook != nullptr) {
    vorn_fatal_error_hook(fmt, args);
  } else {
    fputs("Fatal error: ", stderr);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    fflush(stderr);
  }
  va_end(args);
  abort();
}

// Unlike abort, exit runs the atexit handlers and gives the parent process status 2.
void vorn_fatal_error_arg(const char *fmt, const char *arg) {
  fprintf(stderr, fmt, arg);
  fflush(stderr);
  exit(2);
}

void vorn_fatal_error_arg2(const char *fmt1, const char *arg1, const char *fmt2, const char *arg2) {
  fprintf(stderr, fmt1, arg1);
  fprintf(stderr, fmt2, arg2);
  fflush(stderr);
  exit(2);
}

// One bit shared by level and the mask is enough: mask 3 passes level 2 but not level 4.
void vorn_gc_message(int level, const char *fmt, ...) {
  if ((vorn_verb_gc & (uintnat)level) == 0) return;
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fflush(stderr);
}

void vorn_gc_log(const char *fmt, ...) {
  if ((vorn_verb_gc & 0x800) == 0) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Longer text is cut to 511 characters plus the terminator.
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  vorn_domain_state *d = vorn_get_domain_state();
  fprintf(stderr, "[%02d] %s\n", d != nullptr ? d->id : -1, text);
  fflush(stderr);
}

int vorn_runtime_warnings_active() {
  static bool notice_printed = false;
  if (!vorn_runtime_warnings) return 0;
  if (!notice_printed) {
    fputs("[nuvex] (use Sys.enable_runtime_warnings to control these warnings)\n", stderr);
    notice_printed = true;
  }
  return 1;
}

VORN_PRIM value vorn_ml_enable_runtime_warnings(value enable) {
  vorn_runtime_warnings = Bool_val(enable);
  return Val_unit;
}

VORN_PRIM value vorn_ml_runtime_warnings_enabled(value) { return Val_bool(vorn_runtime_warnings); }

// Extensible tables.

static constexpr int ext_table_max_capacity = (1 << 30) - 1;

void vorn_ext_table_init(ext_table *tbl, int init_capacity) {
  tbl->size = 0;
  tbl->capacity = init_capacity;
  tbl->contents = (void **)vorn_stat_alloc(sizeof(void *) * (asize_t)init_capacity);
}

int vorn_ext_table_add_noexc(ext_table *tbl, void *data) {
  if (tbl->size >= tbl->capacity) {
    if (tbl->capacity >= ext_table_max_capacity) return -1;
    // Doubling stops at the maximum so that the int cannot overflow: 4 becomes 8, but 600000000
    // becomes 1073741823.
    int new_capacity = tbl->capacity <= ext_table_max_capacity / 2 ? 2 * tbl->capacity
                                                                   : ext_table_max_capacity;
    // Doubling zero would leave no room for the new entry.
    if (new_capacity == 0) new_capacity = 1;
    void **new_contents =
        (void **)vorn_stat_resize_noexc(tbl->contents, sizeof(void *) * (asize_t)new_capacity);
    // The table is still unchanged here, so its old entries stay usable after a failure.
    if (new_contents == nullptr) return -1;
    tbl->capacity = new_capacity;
    tbl->contents = new_contents;
  }
  int index = tbl->size++;
  tbl->contents[index] = data;
  return index;
}

int vorn_ext_table_add(ext_table *tbl, void *data) {
  int index = vorn_ext_table_add_noexc(tbl, data);
  if (index < 0) vorn_raise_out_of_memory();
  return index;
}

void vorn_ext_table_remove(ext_table *tbl, void *data) {
  int kept = 0;
  // Compacts in place and keeps the order: removing a from [a, b, a] leaves [b] and frees a once.
  for (int i = 0; i < tbl->size; i++)
    if (tbl->contents[i] != data) tbl->contents[kept++] = tbl->contents[i];
  if (kept < tbl->size) vorn_stat_free(data);
  tbl->size = kept;
}

// Keeps the array and its capacity for reuse.
void vorn_ext_table_clear(ext_table *tbl, int free_entries) {
  if (free_entries)
    for (int i = 0; i < tbl->size; i++) vorn_stat_free(tbl->contents[i]);
  tbl->size = 0;
}

void vorn_ext_table_free(ext_table *tbl, int free_entries) {
  vorn_ext_table_clear(tbl, free_entries);
  vorn_stat_free(tbl->contents);
  tbl->contents = nullptr;
  tbl->capacity = 0;
}
