// Clocks, calendar conversion, process times and sleeping.
#include <cerrno>
#include <ctime>

#include "milliseconds.h"
#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/floats.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

// FILETIME counts 100 ns units since 1601-01-01; the Unix epoch comes this many units later.
constexpr uint64_t filetime_of_epoch = 116444736000000000ULL;
constexpr double filetime_units_per_second = 1e7;

static uint64_t filetime_value(FILETIME ft) {
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

extern "C" double vorn_unix_time_unboxed(value) { return (double)_time64(nullptr); }

VORN_PRIM value vorn_unix_time(value unit) { return vorn_copy_double(vorn_unix_time_unboxed(unit)); }

extern "C" double vorn_unix_gettimeofday_unboxed(value) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (double)(filetime_value(ft) - filetime_of_epoch) / filetime_units_per_second;
}

VORN_PRIM value vorn_unix_gettimeofday(value unit) {
  return vorn_copy_double(vorn_unix_gettimeofday_unboxed(unit));
}

// The calendar record: seconds, minutes, hours, day of month, month (0-11), years since
// 1900, day of week (0 = Sunday), day of year (0-365), daylight saving.
static value alloc_tm(const tm *t) {
  return vorn_alloc_9(0, Val_int(t->tm_sec), Val_int(t->tm_min), Val_int(t->tm_hour),
                      Val_int(t->tm_mday), Val_int(t->tm_mon), Val_int(t->tm_year),
                      Val_int(t->tm_wday), Val_int(t->tm_yday), Val_bool(t->tm_isdst > 0));
}

typedef tm *(*calendar_conversion)(const __time64_t *);

// The time truncated toward zero to whole seconds.
static value calendar(value t, calendar_conversion convert, const char *cmdname) {
  __time64_t clock = (__time64_t)Double_val(t);
  const tm *result = convert(&clock);
  if (result == nullptr) vorn_unix_error(EINVAL, cmdname, 0);
  return alloc_tm(result);
}

VORN_PRIM value vorn_unix_gmtime(value t) { return calendar(t, _gmtime64, "gmtime"); }
VORN_PRIM value vorn_unix_localtime(value t) { return calendar(t, _localtime64, "localtime"); }

// The time of a local calendar record, with the record normalised; whether daylight saving
// applies is left to the C runtime.
VORN_PRIM value vorn_unix_mktime(value t) {
  VORN_PARAM0;
  VORN_LOCAL2(seconds, normalised);
  tm c = {};
  c.tm_sec = Int_val(Field(t, 0));
  c.tm_min = Int_val(Field(t, 1));
  c.tm_hour = Int_val(Field(t, 2));
  c.tm_mday = Int_val(Field(t, 3));
  c.tm_mon = Int_val(Field(t, 4));
  c.tm_year = Int_val(Field(t, 5));
  c.tm_wday = Int_val(Field(t, 6));
  c.tm_yday = Int_val(Field(t, 7));
  c.tm_isdst = -1;
  __time64_t clock = _mktime64(&c);
  if (clock == -1) vorn_unix_error(ERANGE, "mktime", 0);
  normalised = alloc_tm(&c);
  seconds = vorn_copy_double((double)clock);
  VORN_RETURN(vorn_alloc_2(0, seconds, normalised));
}

// User and system time of this process in seconds; children's times are not kept (0.0).
VORN_PRIM value vorn_unix_times(value) {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("times", 0);
  }
  value res = vorn_alloc_float_array(4);
  Store_double_flat_field(res, 0, filetime_value(user) / filetime_units_per_second);
  Store_double_flat_field(res, 1, filetime_value(kernel) / filetime_units_per_second);
  Store_double_flat_field(res, 2, 0.0);
  Store_double_flat_field(res, 3, 0.0);
  return res;
}

// A negative duration does not sleep.
VORN_PRIM value vorn_unix_sleep(value seconds) {
  DWORD ms = vorn_unix_milliseconds(Double_val(seconds), 0);
  vorn_enter_blocking_section();
  Sleep(ms);
  vorn_leave_blocking_section();
  return Val_unit;
}
