// Printing exceptions and the uncaught-exception report.
#include "vorn/printexc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/fail.h"
#include "vorn/memory.h"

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

// Match_failure, Assert_failure and Undefined_recursive_module carry one tuple that is
// printed as the argument list.
static bool is_special_exception(value constructor) {
  if (!Is_block(vorn_global_data)) return false;
  return constructor == Field(vorn_global_data, MATCH_FAILURE_EXN) ||
         constructor == Field(vorn_global_data, ASSERT_FAILURE_EXN) ||
         constructor == Field(vorn_global_data, UNDEFINED_RECURSIVE_MODULE_EXN);
}

char *vorn_format_exception(value exn) {
  text_buffer buf;
  if (Tag_val(exn) != 0) {
    buf.add(String_val(Field(exn, 0)));
    return vorn_stat_strdup(buf.data);
  }
  buf.add(String_val(Field(Field(exn, 0), 0)));
  value args = exn;
  mlsize_t first = 1;
  if (Wosize_val(exn) == 2 && Is_block(Field(exn, 1)) && Tag_val(Field(exn, 1)) == 0 &&
      is_special_exception(Field(exn, 0))) {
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

void vorn_fatal_uncaught_exception(value exn) {
  char *text = vorn_format_exception(exn);
  fprintf(stderr, "Fatal error: exception %s\n", text);
  fflush(stderr);
  vorn_stat_free(text);
  exit(2);
}
