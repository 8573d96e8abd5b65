// Finding and reading the program appended to the executable, and the startup sequence.
#pragma once

#include "exec.h"
#include "misc.h"
#include "value.h"

// The startup sequence; returns when the program's initialisation code has finished.
void vorn_main(char_os **argv);

int vorn_read_trailer(int fd, exec_trailer *trail);
// A descriptor on the file with its trailer read, or FILE_NOT_FOUND, BAD_BYTECODE,
// WRONG_MAGIC or NO_FDS. The third argument has no effect on this platform.
int vorn_attempt_open(char_os **name, exec_trailer *trail, int do_open_script);
// Reads the section table into trail->section: the fatal error "cannot read section table"
// when the file does not hold it; the _noexc form returns -1 instead (0 on success).
void vorn_read_section_descriptors(int fd, exec_trailer *trail);
int vorn_read_section_descriptors_noexc(int fd, exec_trailer *trail);
// The length of the last section of that name, the descriptor positioned at its start; or -1.
// A length reaching before the start of the file is the fatal error "error reading section
// <name>"; the _noexc form returns -2 instead.
int32_t vorn_seek_optional_section(int fd, exec_trailer *trail, const char *name);
int32_t vorn_seek_optional_section_noexc(int fd, exec_trailer *trail, const char *name);
int32_t vorn_seek_section(int fd, exec_trailer *trail, const char *name);
// A text section converted to operating-system text, or null when absent.
char_os *read_section_to_os(int fd, exec_trailer *trail, const char *name);

// Reads n bytes unless the file ends or fails first; returns how many arrived.
asize_t vorn_read_exactly(int fd, void *buf, asize_t n);

// Directories searched for shared libraries.
extern ext_table vorn_shared_libs_path;
// The build-time standard-library directory, the one actually used (resolved against the
// executable's location) and the program's default (its OSLD section, or null).
extern const char_os *vorn_runtime_standard_library_default;
extern char_os *vorn_runtime_standard_library_effective;
extern char_os *vorn_standard_library_default;
