// Signals (the pending bitmap, the handler table, installation), the pending-action procedure
// and blocking sections.
//
// A delivered signal only sets its bit and interrupts every domain; whichever domain polls next
// clears the bit with compare-and-swap, so each recorded delivery runs its handler once, on a
// domain's own thread. Deliveries of one signal between two polls run the handler once.
#include "vorn/signals.h"

#include <cerrno>
#include <csignal>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/finalise.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/sys.h"

std::atomic<uintnat> vorn_pending_signals{0};
value vorn_signal_handlers = Val_unit;

static_assert(VORN_NSIG - 1 <= 8 * sizeof(uintnat), "the bitmap holds every platform signal");
static_assert(std::atomic<uintnat>::is_always_lock_free, "the bitmap is touched in signal context");

// Serialises installations across domains.
static vorn_plat_mutex signal_install_mutex;

// ---- Signal numbers ----

// Entry i: the platform number of language signal -(i+1), or -1 where the platform has none.
static const int posix_signals[30] = {
    SIGABRT, -1, SIGFPE, -1, SIGILL, SIGINT, -1, -1, -1, SIGSEGV, SIGTERM, -1, -1, -1, -1,
    -1,      -1, -1,     -1, -1,     -1,     -1, -1, -1, -1,      -1,      -1, -1, -1, -1};
static_assert(SIGABRT < VORN_NSIG && SIGFPE < VORN_NSIG && SIGILL < VORN_NSIG &&
              SIGINT < VORN_NSIG && SIGSEGV < VORN_NSIG && SIGTERM < VORN_NSIG);

int vorn_convert_signal_number(int n) {
  if (n < 0 && n >= -30) return posix_signals[-n - 1];
  return n;
}

int vorn_rev_convert_signal_number(int n) {
  for (int i = 0; i < 30; i++)
    if (posix_signals[i] == n) return -i - 1;
  return n;
}

VORN_PRIM value vorn_sys_convert_signal_number(value n) {
  return Val_int(vorn_convert_signal_number(Int_val(n)));
}

VORN_PRIM value vorn_sys_rev_convert_signal_number(value n) {
  return Val_int(vorn_rev_convert_signal_number(Int_val(n)));
}

// ---- Recording ----

static bool is_platform_signal(int n) { return n >= 1 && n < VORN_NSIG; }

void vorn_record_signal(int n) {
  if (!is_platform_signal(n)) return;
  vorn_pending_signals.fetch_or((uintnat)1 << (n - 1));
  vorn_interrupt_all_signal_safe();
}

// The handler the C runtime calls; the platform resets a handler to the default after each
// delivery, so it re-installs itself first.
static void handle_signal(int n) {
  int saved_errno = errno;
  signal(n, handle_signal);
  vorn_record_signal(n);
  errno = saved_errno;
}

void vorn_signal_pipe_command(char c) {
  if (c == 'C') vorn_record_signal(SIGINT);
  else if (c == 'T') raise(SIGTERM);
}

bool vorn_check_pending_signals() { return vorn_pending_signals.load() != 0; }

// ---- Installing ----

void vorn_init_signal_handling() {
  vorn_plat_mutex_init(&signal_install_mutex);
  vorn_signal_handlers = vorn_alloc_shr(VORN_NSIG, 0);
  for (int i = 0; i < VORN_NSIG; i++) Field(vorn_signal_handlers, i) = Val_unit;
  vorn_register_generational_global_root(&vorn_signal_handlers);
}

void vorn_init_signals() {}
void vorn_terminate_signals() {}
void vorn_init_signal_stack() {}
int vorn_free_signal_stack() { return 0; }

// Takes the installation lock without holding up stop-the-world sections while it is taken
// elsewhere.
static vorn_signal_action action_of(value action) {
  if (action == Val_int(0)) return SIG_DFL;
  if (action == Val_int(1)) return SIG_IGN;
  return handle_signal;
}

static void raise_if_exception(vorn_result r) {
  if (r.is_exception) vorn_raise(r.data);
}

VORN_PRIM value vorn_install_signal_handler(value signal, value action) {
  VORN_PARAM2(signal, action);
  VORN_LOCAL2(previous_closure, previous);
  int n = vorn_convert_signal_number(Int_val(signal));
  if (!is_platform_signal(n)) vorn_invalid_argument("Sys.signal: unavailable signal");
  vorn_plat_lock_non_blocking(&signal_install_mutex);
  vorn_signal_action old = vorn_win32_signal(n, action_of(action));
  if (old == SIG_ERR) {
    int err = errno;
    vorn_plat_unlock(&signal_install_mutex);
    errno = err;
    vorn_sys_error(Val_unit);
  }
  previous_closure = Field(vorn_signal_handlers, n);
  if (Is_block(action)) vorn_modify(&Field(vorn_signal_handlers, n), Field(action, 0));
  vorn_plat_unlock(&signal_install_mutex);

  if (old == handle_signal) {
    previous = vorn_alloc_small(1, 0);
    Field(previous, 0) = previous_closure;
  } else {
    previous = Val_int(old == SIG_IGN ? 1 : 0);
  }
  raise_if_exception(vorn_process_pending_signals_res());
  VORN_RETURN(previous);
}

// ---- Running handlers ----

static constexpr vorn_result no_exception = {0, Val_unit};

// Clears bit `mask` of the bitmap, whose last value read is `seen`; false if another domain
// cleared it first.
static bool take_signal(uintnat &seen, uintnat mask) {
  while (seen & mask)
    if (vorn_pending_signals.compare_exchange_weak(seen, seen & ~mask)) return true;
  return false;
}

// A signal recorded while no handler is installed (the console or the signal pipe can do that)
// is dropped.
static vorn_result execute_signal_res(int n) {
  value handler = Field(vorn_signal_handlers, n);
  if (!Is_block(handler)) return no_exception;
  return vorn_callback_res(handler, Val_int(vorn_rev_convert_signal_number(n)));
}

vorn_result vorn_process_pending_signals_res() {
  uintnat seen = vorn_pending_signals.load();
  for (int n = 1; n < VORN_NSIG && seen != 0; n++) {
    if (!take_signal(seen, (uintnat)1 << (n - 1))) continue;
    vorn_result r = execute_signal_res(n);
    if (r.is_exception) return r;
    seen = vorn_pending_signals.load();
  }
  return no_exception;
}

// ---- Pending actions ----

static bool interrupted(vorn_domain_state *d) {
  return (uintnat)d->young_ptr < vorn_young_limit(d) || d->action_pending;
}

int vorn_check_pending_actions() { return interrupted(vorn_domain_state_checked()); }

static vorn_result run_finalisers() { return Result_encoded(vorn_final_do_calls_res()); }

// The steps of the pending actions that run program code, in order; the first that raises
// stops the others.
static vorn_result (*const callback_steps[])() = {vorn_process_pending_signals_res,
                                                  vorn_memprof_run_callbacks_res, run_finalisers};

vorn_result vorn_do_pending_actions_res() {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_handle_gc_interrupt();
  d->action_pending = 0;
  for (vorn_result (*step)() : callback_steps) {
    vorn_result r = step();
    if (r.is_exception) {
      // What remains runs at the next poll.
      vorn_set_action_pending(d);
      return r;
    }
  }
  // Join: the external interrupt (vorn_process_external_interrupt) is processed here.
  return no_exception;
}

vorn_result vorn_process_pending_actions_res() {
  if (!vorn_check_pending_actions()) return no_exception;
  return vorn_do_pending_actions_res();
}

void vorn_process_pending_actions() { raise_if_exception(vorn_process_pending_actions_res()); }

value vorn_process_pending_actions_exn() {
  vorn_result r = vorn_process_pending_actions_res();
  return r.is_exception ? Make_exception_result(r.data) : r.data;
}

vorn_result vorn_process_pending_actions_with_root_res(value root) {
  VORN_PARAM1(root);
  vorn_result r = vorn_process_pending_actions_res();
  if (!r.is_exception) r.data = root;
  VORN_RETURNT(vorn_result, r);
}

VORN_PRIM value vorn_process_pending_actions_with_root(value root) {
  vorn_result r = vorn_process_pending_actions_with_root_res(root);
  raise_if_exception(r);
  return r.data;
}

// ---- Blocking sections ----

void vorn_enter_blocking_section_default() {
  vorn_bt_exit_nuvex();
  vorn_release_domain_lock();
}

void vorn_leave_blocking_section_default() {
  vorn_bt_enter_nuvex();
  vorn_acquire_domain_lock();
}

void (*vorn_enter_blocking_section_hook)() = vorn_enter_blocking_section_default;
void (*vorn_leave_blocking_section_hook)() = vorn_leave_blocking_section_default;

// Enters the section, or returns the exception of a signal handler without entering it.
static vorn_result enter_blocking_section_res() {
  for (;;) {
    vorn_domain_state *d = vorn_domain_state_checked();
    if (interrupted(d)) {
      // Asynchronous exceptions are delivered before blocking, not after.
      vorn_handle_gc_interrupt();
      vorn_result r = vorn_process_pending_signals_res();
      if (r.is_exception) return r;
    }
    vorn_enter_blocking_section_hook();
    if (vorn_young_limit(d) != (uintnat)-1) return no_exception;
    // An interrupt arrived while leaving: serve it first.
    vorn_leave_blocking_section_hook();
  }
}

void vorn_enter_blocking_section() { raise_if_exception(enter_blocking_section_res()); }

void vorn_enter_blocking_section_holding(void *held1, void *held2) {
  vorn_result r = enter_blocking_section_res();
  if (!r.is_exception) return;
  vorn_stat_free(held1);
  vorn_stat_free(held2);
  vorn_raise(r.data);
}

void vorn_enter_blocking_section_no_pending() { vorn_enter_blocking_section_hook(); }

void vorn_leave_blocking_section() {
  int saved_errno = errno;
  vorn_leave_blocking_section_hook();
  vorn_domain_state *d = vorn_get_domain_state();
  if (d == nullptr) vorn_bad_vorn_state();
  // Signals that arrived meanwhile run at the next poll, not here.
  if (vorn_check_pending_signals()) vorn_set_action_pending(d);
  errno = saved_errno;
}
