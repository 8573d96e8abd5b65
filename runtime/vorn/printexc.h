// Printing exceptions and the uncaught-exception report.
#pragma once

#include "value.h"

// The exception as text ("Name(arg, ...)"), at most 255 characters, from vorn_stat_alloc.
char *vorn_format_exception(value exn);
// Reports an exception that escaped the program and ends the process with status 2.
VORN_NORETURN void vorn_fatal_uncaught_exception(value exn);
