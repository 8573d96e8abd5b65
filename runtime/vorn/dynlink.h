// The primitive table, shared libraries and their search path.
#pragma once

#include "misc.h"
#include "value.h"

// Builds vorn_shared_libs_path (VORN_LD_LIBRARY_PATH, then the NUL-separated lib_path, then the
// ld.conf directories), loads the NUL-separated libs and binds every NUL-separated name of
// req_prims, in order, to a built-in primitive or a symbol of a loaded library. An unknown
// name is the fatal error "unknown C primitive `<name>'". Each text ends with an empty entry.
// lib_path and req_prims are kept: the path and the name table point into them.
void vorn_build_primitive_table(char_os *lib_path, char_os *libs, char *req_prims);
// Closes every loaded library, last first.
void vorn_free_shared_libs();
// Appends to `table` the directories listed by the ld.conf files of $NUVEXLIB, $VORNLIB and
// stdlib (each when set and not empty); returns the block the entries point into.
char_os *vorn_parse_ld_conf(const char_os *stdlib, ext_table *table);
// The full name of name + ".dll" found along path, or that name itself.
char_os *vorn_search_dll_in_path(ext_table *path, const char_os *name);
