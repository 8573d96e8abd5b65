// The Unix library's tests: the running runtime with the library started and Unix_error
// registered, what a call raised, and small Win32 helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "prim_support.h"
#include "unixsupport.h"

// Starts the runtime and the library once per process, with Unix_error registered.
void unix_test_start();

class UnixTest : public PrimitiveTest {
protected:
  void SetUp() override;
};

// "Unix_error(CODE, name, arg)" with the error's code for a raised Unix_error, otherwise as
// vorn_test_describe says; "" when nothing was raised.
std::string describe_unix(value exn);
template <typename F> std::string unix_raised(F f) {
  return describe_unix(vorn_test_raised(std::move(f)));
}
std::string unix_error_text(int code, const std::string &name, const std::string &arg = "");

// A file name unique to this process in the temporary directory.
std::string temp_path(const char *name);
// Whether the handle is open and marked inheritable.
bool handle_is_open(HANDLE h);
bool handle_is_inheritable(HANDLE h);

// The path of this test program, which serves as a child program (main.cpp).
std::wstring self_path();
