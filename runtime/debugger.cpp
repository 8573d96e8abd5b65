// The runtime side of the debugger link, as far as it exists: the state of a runtime with no
// debugger connected.
#include "vorn/debugger.h"

#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/misc.h"

int vorn_debugger_in_use = 0;
intnat vorn_event_count = 0;

void vorn_debugger_init() {
  const char_os *address = vorn_secure_getenv(VORN_T("VORN_DEBUG_SOCKET"));
  if (address == nullptr) return;
  char *text = vorn_stat_strdup_noexc_of_os(address);
  vorn_fatal_error("cannot connect to debugger at %s: the debugger link is not available",
                   text != nullptr ? text : "?");
}

void vorn_debugger(event_kind, value) {}

// Only a debugger places EVENT and BREAK, saving the word it replaced; without one there is
// no saved word.
opcode_t vorn_debugger_saved_instruction(code_t pc) {
  vorn_fatal_error("no instruction saved for EVENT or BREAK at %p: no debugger is connected",
                   (void *)pc);
}
