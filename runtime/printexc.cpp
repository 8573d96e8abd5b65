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

// Whether v has the form of an exception or an effect: a constructor (a block of tag
// Object_tag whose field 0 is its name), or a block of tag 0 whose field 0 is one.
static bool is_constructor(value v) {
  return Is_block(v) && Tag_val(v) == Object_tag && Wosize_val(v) >= 2 &&
         Is_block(Field(v, 0)) && Tag_val(Field(v, 0)) == String_tag;
}

static bool is_exception_form(value v) {
  return is_constructor(v) ||
         (Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) >= 1 && is_constructor(Field(v, 0)));
}

// Whether the constructor is Effect.Unhandled, whose argument is the effect performed.
static bool is_unhandled_effect(value constructor) {
  const value *unhandled = vorn_named_value("Effect.Unhandled");
  return unhandled != nullptr && *unhandled == constructor;
}

static void add_exception(text_buffer &buf, value exn);

static void add_argument(text_buffer &buf, value arg, bool is_effect) {
  if (Is_long(arg)) {
    char num[24];
    snprintf(num, sizeof num, "%ld", (long)Long_val(arg));
    buf.add(num);
  } else if (Tag_val(arg) == String_tag) {
    buf.add("\"");
    buf.add(String_val(arg));
    buf.add("\"");
  } else if (is_effect && is_exception_form(arg)) {
    add_exception(buf, arg);
  } else {
    buf.add("_");
  }
}

static void add_exception(text_buffer &buf, value exn) {
  if (Tag_val(exn) != 0) {
    buf.add(String_val(Field(exn, 0)));
    return;
  }
  value constructor = Field(exn, 0);
  buf.add(String_val(Field(constructor, 0)));
  // A special exception's one tuple argument is printed as the argument list.
  value args = exn;
  mlsize_t first = 1;
  if (Wosize_val(exn) == 2 && Is_block(Field(exn, 1)) && Tag_val(Field(exn, 1)) == 0 &&
      vorn_is_special_exception(constructor)) {
    args = Field(exn, 1);
    first = 0;
  }
  bool is_effect = Wosize_val(exn) == 2 && is_unhandled_effect(constructor);
  buf.add("(");
  for (mlsize_t i = first; i < Wosize_val(args); i++) {
    if (i > first) buf.add(", ");
    add_argument(buf, Field(args, i), is_effect);
  }
  buf.add(")");
}

char *vorn_format_exception(value exn) {
  text_buffer buf;
  buf.data[0] = 0;
  add_exception(buf, exn);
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
