// The system primitives' C side: the error raisers every primitive uses, startup of the
// argument vector, and the exit sequence.
#pragma once

#include "value.h"

// Sys_error with errno's text, after `arg` and ": " when arg is a string (not unit).
VORN_NORETURN void vorn_sys_error(value arg);
// Sys_blocked_io for EAGAIN and EWOULDBLOCK, else vorn_sys_error(arg).
VORN_NORETURN void vorn_sys_io_error(value arg);

// Startup: the console, the executable names and the program's arguments (main_argv).
void vorn_sys_init(const char_os *proc_self_exe, const char_os *exe_name, char_os **argv);

// The common exit path: statistics when asked (verbosity 0x400), teardown, exit(code).
VORN_NORETURN void vorn_do_exit(int code);
