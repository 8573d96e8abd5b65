// Clocks and calendar conversion, process times, sleeping, the environment and the terminal
// test.
#include <cerrno>
#include <cmath>
#include <ctime>

#include "unix_fixture.h"
#include "vorn/floats.h"

VORN_PRIM value vorn_unix_time(value unit);
// The two clocks are read one after the other, so the test allows them to differ by up to two
// seconds and not by none.
VORN_PRIM value vorn_unix_gettimeofday(value unit);
VORN_PRIM value vorn_unix_gmtime(value t);
VORN_PRIM value vorn_unix_localtime(value t);
VORN_PRIM value vorn_unix_mktime(value tm);
VORN_PRIM value vorn_unix_times(value unit);
VORN_PRIM value vorn_unix_sleep(value seconds);
VORN_PRIM value vorn_unix_environment(value unit);
VORN_PRIM value vorn_unix_putenv(value name, value val);
VORN_PRIM value vorn_unix_unsetenv(value name);
VORN_PRIM value vorn_unix_isatty(value fd);

namespace {
// The calendar record's nine fields, the flag as 0 or 1.
std::vector<int> fields(value tm) {
  // Int_val also decodes the boolean in field 8, which is why Val_false comes out as 0 and can be
  // compared like the other numbers.
  std::vector<int> f;
  for (int i = 0; i < 9; i++) f.push_back(Int_val(Field(tm, i)));
  return f;
}

bool environment_holds(const std::string &entry) {
  // The environment is fetched again on each call, so a change made between two calls is seen. An
  // entry matches only as the whole "NAME=value" text.
  value env = vorn_unix_environment(Val_unit);
  for (mlsize_t i = 0; i < Wosize_val(env); i++)
    if (text(Field(env, i)) == entry) return true;
  return false;
}

// The length is passed along with the bytes, so a NUL inside the string reaches the primitive.
value bytes_value(const std::string &s) { return vorn_alloc_initialized_string(s.size(), s.data()); }
} // namespace

TEST_F(UnixTest, Clocks) {
  double t = Double_val(vorn_unix_time(Val_unit));
  double precise = Double_val(vorn_unix_gettimeofday(Val_unit));
  EXPECT_GT(t, 1.6e9);
  EXPECT_LT(std::fabs(precise - t), 2.0);
}

TEST_F(UnixTest, CalendarConversions) {
  // The order is seconds, minutes, hours, day of month, month from 0, year less 1900, weekday from
  // Sunday as 0, day of year from 0, then the flag.
  std::vector<int> epoch = {0, 0, 0, 1, 0, 70, 4, 0, 0};  // Thursday 1970-01-01
  EXPECT_EQ(fields(vorn_unix_gmtime(vorn_copy_double(0.0))), epoch);
  // Rounding down would give 23:59:59 on 31 December 1969 instead.
  EXPECT_EQ(fields(vorn_unix_gmtime(vorn_copy_double(-0.5))), epoch);  // truncated toward zero
  // February is month 1 and 2000 is year 100. The day of the year is 31 + 28 = 59, counted from 0,
  // and 2 is Tuesday.
  EXPECT_EQ(fields(vorn_unix_gmtime(vorn_copy_double(951782400.0))),   // 2000-02-29
            (std::vector<int>{0, 0, 0, 29, 1, 100, 2, 59, 0}));
  EXPECT_EQ(unix_raised([] { vorn_unix_gmtime(vorn_copy_double(-1e12)); }),
            unix_error_text(EINVAL, "gmtime"));
  EXPECT_EQ(unix_raised([] { vorn_unix_localtime(vorn_copy_double(-1e12)); }),
            unix_error_text(EINVAL, "localtime"));
}

TEST_F(UnixTest, MktimeNormalisesAndInvertsLocaltime) {
  // 2000-01-01 00:90:00 local time is 01:30.
  rooted tm(vorn_alloc_9(0, Val_int(0), Val_int(90), Val_int(0), Val_int(1), Val_int(0),
                         Val_int(100), Val_int(0), Val_int(0), Val_false));
  rooted res(vorn_unix_mktime(tm.v));
  // The result is a pair, with the time in field 0 and the normalised record in field 1. Only
  // eight fields are compared with constants, because the daylight saving flag depends on the
  // machine's time zone.
  std::vector<int> normalised = fields(Field(res.v, 1));
  EXPECT_EQ(std::vector<int>(normalised.begin(), normalised.begin() + 8),
            (std::vector<int>{0, 30, 1, 1, 0, 100, 6, 0}));
  // All nine fields are compared here, since both records come from the same zone rules.
  EXPECT_EQ(fields(vorn_unix_localtime(Field(res.v, 0))), normalised);
  // A year field of -1000 means the year 900.
  rooted out_of_range(vorn_alloc_9(0, Val_int(0), Val_int(0), Val_int(0), Val_int(1), Val_int(0),
                                   Val_int(-1000), Val_int(0), Val_int(0), Val_false));
  EXPECT_EQ(unix_raised([&] { vorn_unix_mktime(out_of_range.v); }), unix_error_text(ERANGE, "mktime"));
}

TEST_F(UnixTest, ProcessTimesAndSleeping) {
  vorn_unix_sleep(vorn_copy_double(0.01));
  vorn_unix_sleep(vorn_copy_double(-3.0));  // returns at once
  value times = vorn_unix_times(Val_unit);
  // The fields are raw doubles and not pointers to boxed floats, so the tag has to be right before
  // Double_flat_field reads them.
  ASSERT_EQ(Tag_val(times), (tag_t)Double_array_tag);
  // A short run may have used no measurable processor time, so zero is accepted.
  EXPECT_GE(Double_flat_field(times, 0), 0.0);
  EXPECT_GE(Double_flat_field(times, 1), 0.0);
  EXPECT_EQ(Double_flat_field(times, 2), 0.0);
  EXPECT_EQ(Double_flat_field(times, 3), 0.0);
}

TEST_F(UnixTest, EnvironmentVariables) {
  vorn_unix_putenv(str("VORN_UNIX_TEST_VAR"), str("v\xc3\xa9"));
  EXPECT_TRUE(environment_holds("VORN_UNIX_TEST_VAR=v\xc3\xa9"));
  vorn_unix_unsetenv(str("VORN_UNIX_TEST_VAR"));
  EXPECT_FALSE(environment_holds("VORN_UNIX_TEST_VAR=v\xc3\xa9"));
  EXPECT_EQ(GetEnvironmentVariableA("VORN_UNIX_TEST_VAR", nullptr, 0), 0u);
  std::string nul_name("A\0B", 3);
  EXPECT_EQ(unix_raised([&] { vorn_unix_putenv(bytes_value(nul_name), str("x")); }),
            unix_error_text(EINVAL, "putenv", nul_name));
  EXPECT_EQ(unix_raised([&] { vorn_unix_putenv(str("VORN_UNIX_TEST_VAR"), bytes_value(nul_name)); }),
            unix_error_text(EINVAL, "putenv", "VORN_UNIX_TEST_VAR"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_unsetenv(bytes_value(nul_name)); }),
            unix_error_text(EINVAL, "unsetenv", nul_name));
  // A name with "=" would set another variable to the rest; an empty one names none.
  for (const char *name : {"VORN_UNIX_TEST_VAR=x", "", "=VORN_UNIX_TEST_VAR"}) {
    EXPECT_EQ(unix_raised([&] { vorn_unix_putenv(str(name), str("y")); }),
              unix_error_text(EINVAL, "putenv", name));
    EXPECT_EQ(unix_raised([&] { vorn_unix_unsetenv(str(name)); }),
              unix_error_text(EINVAL, "unsetenv", name));
  }
  EXPECT_EQ(GetEnvironmentVariableA("VORN_UNIX_TEST_VAR", nullptr, 0), 0u);
}

TEST_F(UnixTest, FilesAreNoTerminals) {
  std::string path = temp_path("isatty");
  // The file is deleted when its last handle closes, so CloseHandle below is also the cleanup.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  value fd = vorn_win32_alloc_handle(f);
  EXPECT_EQ(vorn_unix_isatty(fd), Val_false);
  CloseHandle(f);
}
