// The host layer: every operating-system facility the rest of the runtime uses, behind one
// interface. win32.cpp implements it for Windows, posix.cpp for the development host, where
// operating-system text is UTF-8 and needs no conversion.
#pragma once

#include "config.h"
#include "misc.h"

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
