// Primitives of the signal programs: platform signals delivered through the C runtime from the
// domain's own thread, from another thread, and around blocking sections. Signal numbers are the
// language's.
#include <csignal>
#include <cstdlib>
#include <thread>

#include "vorn/signals.h"

static int platform_number(value n) { return vorn_convert_signal_number(Int_val(n)); }

VORN_PRIM value vorn_test_raise_signal(value n) {
  raise(platform_number(n));
  return Val_unit;
}

// The signal arrives from a thread of its own while the program goes on.
// The thread of the last such delivery, joined before the next one and at exit, so that no
// thread of the test is still ending while the process ends.
static std::thread raiser;

static void join_raiser() {
  if (raiser.joinable()) raiser.join();
}

VORN_PRIM value vorn_test_raise_signal_elsewhere(value n) {
  static bool joined_at_exit = atexit(join_raiser) == 0;
  (void)joined_at_exit;
  join_raiser();
  raiser = std::thread([signal = platform_number(n)] { raise(signal); });
  return Val_unit;
}

// The signal arrives while the domain is in a blocking section.
VORN_PRIM value vorn_test_raise_in_blocking_section(value n) {
  int signal = platform_number(n);
  vorn_enter_blocking_section();
  raise(signal);
  vorn_leave_blocking_section();
  return Val_unit;
}

// The signal is pending when the domain enters a blocking section: true when its handler had
// run by the time the section was entered.
VORN_PRIM value vorn_test_block_after_raise(value n) {
  raise(platform_number(n));
  vorn_enter_blocking_section();
  bool handled = vorn_pending_signals.load() == 0;
  vorn_leave_blocking_section();
  return Val_bool(handled);
}

VORN_PRIM value vorn_sys_system_command(value cmd);
VORN_PRIM value vorn_sys_file_exists(value name);
VORN_PRIM value vorn_sys_remove(value name);
VORN_PRIM value vorn_sys_read_directory(value name);

// The system primitive numbered `which` in the table called on the name, with the signal
// pending as it enters its blocking section.
VORN_PRIM value vorn_test_after_raise(value n, value which, value name) {
  static value (*const primitives[])(value) = {vorn_sys_system_command, vorn_sys_file_exists,
                                               vorn_sys_remove, vorn_sys_read_directory};
  raise(platform_number(n));
  return primitives[Int_val(which)](name);
}
