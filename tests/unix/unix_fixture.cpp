/*
 * Brings up the runtime and the Unix library once for the whole test process and turns raised
 * exceptions into text that tests can compare. Each test's SetUp goes through unix_test_start,
 * whose static flag makes later calls return at once. describe_unix and unix_error_text share one
 * format, so an expected error and a raised one match as plain strings.
 */
#include "unix_fixture.h"

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/fail.h"

VORN_PRIM value vorn_unix_startup(value unit);

void UnixTest::SetUp() {
  PrimitiveTest::SetUp();
  unix_test_start();
}

void unix_test_start() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_test_start_runtime();
  value exn = vorn_alloc_2(Object_tag, vorn_copy_string("Unix.Unix_error"), Val_int(-13));
  vorn_register_named_value(vorn_copy_string("Unix.Unix_error"), exn);
  vorn_unix_startup(Val_unit);
}

std::string describe_unix(value exn) {
  // The tag and size are checked before the fields are read. The constructor is then recognised by
  // its name, and other exceptions go to the general description.
  if (exn != 0 && Tag_val(exn) == 0 && Wosize_val(exn) == 4 &&
      std::string(String_val(Field(Field(exn, 0), 0))) == "Unix.Unix_error")
    return unix_error_text(vorn_unix_code_of_unix_error(Field(exn, 1)), text(Field(exn, 2)),
                           text(Field(exn, 3)));
  return vorn_test_describe(exn);
}

std::string unix_error_text(int code, const std::string &name, const std::string &arg) {
  return "Unix_error(" + std::to_string(code) + ", " + name + ", " + arg + ")";
}

std::string temp_path(const char *name) {
  char tmp[MAX_PATH + 1];
  GetTempPathA(sizeof tmp, tmp);
  // GetTempPathA ends its result with a backslash, so no separator is added.
  return std::string(tmp) + "vorn-unix-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

bool handle_is_open(HANDLE h) {
  DWORD flags;
  // The call fails on a handle that is not open; the flags themselves are not used.
  return GetHandleInformation(h, &flags) != 0;
}

bool handle_is_inheritable(HANDLE h) {
  DWORD flags;
  return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

std::wstring self_path() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  // The length excludes the terminator.
  return std::wstring(buf, n);
}
