// Printing exceptions and the uncaught-exception report.
#pragma once

#include "value.h"

// Abort instead of exiting with status 2 after reporting an uncaught exception.
extern int vorn_abort_on_uncaught_exn;

// The exception as text ("Name(arg, ...)"), at most 255 characters, from vorn_stat_alloc.
char *vorn_format_exception(value exn);
// Reports an exception that escaped the program and ends the process with status 2: through
// the named value "Printexc.handle_uncaught_exception" when the program registered one, else
// "Fatal error: exception <text>" (after running "Pervasives.do_at_exit") and, when recording
// is on, the backtrace.
VORN_NORETURN void vorn_fatal_uncaught_exception(value exn);
