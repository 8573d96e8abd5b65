// The runtime side of the debugger link.
//
// The link itself (connecting to VORN_DEBUG_SOCKET and serving requests) is not built yet: no
// connection is ever made, vorn_debugger_in_use stays false and reporting an event returns at
// once.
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

// Connects when VORN_DEBUG_SOCKET asks for it; fatal while the link is not available.
void vorn_debugger_init();
// Reports an event to the connected debugger; nothing without one.
void vorn_debugger(event_kind event, value param);
// The threaded word that EVENT or BREAK replaced at pc.
opcode_t vorn_debugger_saved_instruction(code_t pc);
