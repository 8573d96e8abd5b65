// Helpers of the primitives' unit tests, on the tests' running runtime.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/minor_gc.h"

// The running runtime with an empty minor heap, so that the few blocks a test allocates
// without registering them do not move under it.
class PrimitiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    vorn_test_start_runtime();
    vorn_minor_collection();
  }
};

// What f raised, as vorn_test_describe says it ("" when nothing).
template <typename F> std::string raised_text(F f) {
  return vorn_test_describe(vorn_test_raised(std::move(f)));
}

inline value str(const char *s) { return vorn_copy_string(s); }
inline std::string text(value s) { return std::string(String_val(s), vorn_string_length(s)); }
