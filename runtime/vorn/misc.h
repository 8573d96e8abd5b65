// Diagnostics and fatal errors shared by every subsystem, and extensible tables.
#pragma once

#include <cstdarg>

#include "config.h"

// Verbosity mask (runtime parameter v): 256 startup file messages, 1024 statistics at exit,
// 2048 the per-domain log, 4096 address-space mapping; the collector uses further bits.
extern uintnat vorn_verb_gc;
// Runtime warnings (runtime parameter W).
extern uintnat vorn_runtime_warnings;

// "Fatal error: <message>\n" on standard error, then abnormal termination. When the hook is
// set it is called with the format and arguments instead of printing.
extern void (*vorn_fatal_error_hook)(const char *fmt, va_list args);
VORN_NORETURN void vorn_fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The format applied to one string, then exit status 2.
VORN_NORETURN void vorn_fatal_error_arg(const char *fmt, const char *arg);
VORN_NORETURN void vorn_fatal_error_arg2(const char *fmt1, const char *arg1, const char *fmt2,
                                         const char *arg2);

// A message on standard error when `level` shares a bit with vorn_verb_gc.
void vorn_gc_message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "[%02d] <message>\n" with the current domain's index, when vorn_verb_gc has bit 2048.
void vorn_gc_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether runtime warnings are on; prints the one-time notice the first time it says yes.
int vorn_runtime_warnings_active();

// Extensible tables of untyped pointers, doubling when full.
struct ext_table {
  int size;
  int capacity;
  void **contents;
};

void vorn_ext_table_init(ext_table *tbl, int init_capacity);
// Append; returns the index used. Raises Out_of_memory past 2^30-1 entries or when the
// table cannot grow; the _noexc form returns -1 instead.
int vorn_ext_table_add(ext_table *tbl, void *data);
int vorn_ext_table_add_noexc(ext_table *tbl, void *data);
// Remove every entry equal to data, freeing data and closing the gap.
void vorn_ext_table_remove(ext_table *tbl, void *data);
void vorn_ext_table_clear(ext_table *tbl, int free_entries);
void vorn_ext_table_free(ext_table *tbl, int free_entries);
