// Printing exceptions and the uncaught-exception report.
#include "vorn/printexc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/backtrace.h"
#include "vorn/callback.h"
#include "vorn/debugger.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"

int vorn_abort_on_uncaught_exn = 0;

namespace {

// Text accumulated into a 256-byte buffer; whatever does not fit is cut.
struct text_buffer {
  char data[256];
  size_t len = 0;

  void add(const char *s) {
    while (*s != 0 && len < sizeof data - 1) data[len++] = *s++;
    data[len] = 0;
  }
};

} // namespace

char *vorn_format_exception(value exn) {
  text_buffer buf;
  buf.data[0] = 0;
  if (Tag_val(exn) != 0) {
    buf.add(String_val(Field(exn, 0)));
    return vorn_stat_strdup(buf.data);
  }
  buf.add(String_val(Field(Field(exn, 0), 0)));
  // A special exception's one tuple argument is printed as the argument list.
  value args = exn;
  mlsize_t first = 1;
  if (Wosize_val(exn) == 2 && Is_block(Field(exn, 1)) && Tag_val(Field(exn, 1)) == 0 &&
      vorn_is_special_exception(Field(exn, 0))) {
    args = Field(exn, 1);
    first = 0;
  }
  buf.add("(");
  for (mlsize_t i = first; i < Wosize_val(args); i++) {
    if (i > first) buf.add(", ");
    value arg = Field(args, i);
    if (Is_long(arg)) {
      char num[24];
      snprintf(num, sizeof num, "%ld", (long)Long_val(arg));
      buf.add(num);
    } else if (Tag_val(arg) == String_tag) {
      buf.add("\"");
      buf.add(String_val(arg));
      buf.add("\"");
    } else {
      buf.add("_");
    }
  }
  buf.add(")");
  return vorn_stat_strdup(buf.data);
}

static void default_fatal_uncaught_exception(value exn) {
  char *text = vorn_format_exception(exn);
  // The at-exit code runs without recording, so that the backtrace printed below is the
  // exception's own.
  vorn_domain_state *d = vorn_domain_state_checked();
  intnat saved_active = d->backtrace_active, saved_pos = d->backtrace_pos;
  d->backtrace_active = 0;
  const value *at_exit = vorn_named_value("Pervasives.do_at_exit");
  if (at_exit != nullptr) vorn_callback_exn(*at_exit, Val_unit);
  d->backtrace_active = saved_active;
  d->backtrace_pos = saved_pos;
  fprintf(stderr, "Fatal error: exception %s\n", text);
  vorn_stat_free(text);
  if (!vorn_debugger_in_use && d->backtrace_active) vorn_print_exception_backtrace();
  fflush(stderr);
}

void vorn_fatal_uncaught_exception(value exn) {
  const value *handler = vorn_named_value("Printexc.handle_uncaught_exception");
  // The printer's allocations are not the program's.
  vorn_memprof_update_suspended(true);
  if (handler != nullptr)
    vorn_callback2(*handler, exn, Val_bool(vorn_debugger_in_use));
  else
    default_fatal_uncaught_exception(exn);
  if (vorn_abort_on_uncaught_exn) abort();
  exit(2);
}
