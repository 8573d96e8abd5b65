// The runtime side of the debugger link: a debugger program named by VORN_DEBUG_SOCKET is
// connected at startup and then controls the program at every event the runtime reports.
#pragma once

#include "value.h"

enum event_kind : int {
  EVENT_COUNT = 0,
  BREAKPOINT = 1,
  PROGRAM_START = 2,
  PROGRAM_EXIT = 3,
  TRAP_BARRIER = 4,
  UNCAUGHT_EXC = 5,
  DEBUG_INFO_ADDED = 6,
  CODE_LOADED = 7,
  CODE_UNLOADED = 8,
};

// Set once a debugger is connected.
extern int vorn_debugger_in_use;
// EVENT instructions still to execute before the next stop.
extern intnat vorn_event_count;
// The debugger's fork mode: stored, since this runtime never forks.
extern int vorn_debugger_fork_mode;

// Connects when VORN_DEBUG_SOCKET asks for it (every failure is a fatal error).
void vorn_debugger_init();
// Reports an event to the connected debugger and serves its requests until it resumes the
// program; nothing without a debugger.
void vorn_debugger(event_kind event, value param);
// The threaded word at pc as the program's code has it: the word that EVENT or BREAK replaced
// there, if the debugger stored one of them.
opcode_t vorn_debugger_original_instruction(code_t pc);
// The threaded word that an executing EVENT or BREAK at pc stands for: the one it replaced, or
// the one written back by a reset while the program was stopped there. A fatal error when
// there is none (EVENT or BREAK in the program's own code).
opcode_t vorn_debugger_saved_instruction(code_t pc);
