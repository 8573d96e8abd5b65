// Exceptions as text, the raising helpers, named values and the forms of callbacks.
#include <gtest/gtest.h>

#include <string>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/fail.h"
#include "vorn/interp.h"
#include "vorn/memory.h"
#include "vorn/printexc.h"
#include "vorn/roots.h"

namespace {

// Turns exception values into text, raises them through helper functions and catches them, and
// looks values up by registered name. The fixture starts the runtime once for its suite, which the
// predefined exceptions need because they are read from the global data. The death test stays
// outside the fixture, since it wants a process where that data does not exist yet.
struct exceptions : ::testing::Test {
  static void SetUpTestSuite() { vorn_test_start_runtime(); }
};

// The text is copied before vorn_stat_free releases the buffer, which belongs to the caller.
std::string format(value exn) {
  char *text = vorn_format_exception(exn);
  std::string s = text;
  vorn_stat_free(text);
  return s;
}

value predefined(int slot) { return Field(vorn_global_data, slot); }

} // namespace

TEST_F(exceptions, FormatTable) {
  value tuple = vorn_alloc_3(0, vorn_copy_string("f.ml"), Val_int(3), Val_int(4));
  value fl = vorn_alloc_small(2, Double_tag);
  Store_double_val(fl, 2.5);
  // An exception identity made by hand: the name in the first field is what the formatter prints
  // before the arguments.
  value own = vorn_alloc_2(Object_tag, vorn_copy_string("My.Exn"), Val_int(-13));
  value args3[] = {Val_int(-7), vorn_copy_string("x"), fl};
  struct {
    value exn;
    const char *text;
  } cases[] = {
      {predefined(NOT_FOUND_EXN), "Not_found"},
      {vorn_exception_failure("boom"), "Failure(\"boom\")"},
      {vorn_exception_with_args(own, 3, args3), "My.Exn(-7, \"x\", _)"},
      // A special exception's tuple is its argument list; another's is one argument.
      {vorn_exception_with_arg(predefined(MATCH_FAILURE_EXN), tuple), "Match_failure(\"f.ml\", 3, 4)"},
      {vorn_exception_with_arg(predefined(ASSERT_FAILURE_EXN), tuple), "Assert_failure(\"f.ml\", 3, 4)"},
      {vorn_exception_with_arg(own, tuple), "My.Exn(_)"},
  };
  for (const auto &c : cases) EXPECT_EQ(format(c.exn), c.text);
  // At most 255 characters.
  std::string long_text(400, 'z');
  // The prefix Failure(" takes 9 characters, so at most 246 of the 400 z's fit in the 255.
  std::string cut = format(vorn_exception_failure(long_text.c_str()));
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(0, 10), "Failure(\"z");
}

TEST_F(exceptions, RaisingHelpersBuildThePredefinedExceptions) {
  struct {
    void (*raise)();
    std::string described;
  } cases[] = {
      {[] { vorn_failwith("no"); }, "Failure: no"},
      {[] { vorn_invalid_argument("bad"); }, "Invalid_argument: bad"},
      {[] { vorn_array_bound_error(); }, "Invalid_argument: index out of bounds"},
      {[] { vorn_raise_sys_error(vorn_copy_string("gone")); }, "Sys_error: gone"},
      {[] { vorn_raise_not_found(); }, "Not_found"},
      {[] { vorn_raise_end_of_file(); }, "End_of_file"},
      {[] { vorn_raise_zero_divide(); }, "Division_by_zero"},
      {[] { vorn_raise_stack_overflow(); }, "Stack_overflow"},
      {[] { vorn_raise_out_of_memory(); }, "Out_of_memory"},
      {[] { vorn_raise_sys_blocked_io(); }, "Sys_blocked_io"},
  };
  // vorn_test_catch hands its callback a single void *, so the row's function pointer travels as
  // that argument and is cast back before the call.
  for (const auto &c : cases) EXPECT_EQ(vorn_test_describe(vorn_test_catch([](void *f) { ((void (*)())f)(); }, (void *)c.raise)), c.described);
}

// Googletest runs suites whose names end in DeathTest first, so no fixture has started the runtime
// when the child process is made.
TEST(ExceptionsDeathTest, BeforeTheGlobalDataExists) {
  // In a fresh process, before any global data: the name (and text), status 2.
  EXPECT_EXIT(vorn_raise_not_found(), ::testing::ExitedWithCode(2),
              "Fatal error: exception Not_found during initialisation\n");
  EXPECT_EXIT(vorn_failwith("early"), ::testing::ExitedWithCode(2),
              "Fatal error: exception Failure\\(\"early\"\\)\n");
}

TEST_F(exceptions, NamedValues) {
  value one = vorn_copy_string("one");
  EXPECT_EQ(vorn_named_value("test.one"), nullptr);
  vorn_register_named_value(vorn_copy_string("test.one"), Val_int(1));
  const value *p = vorn_named_value("test.one");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, Val_int(1));
  // Registering again keeps the record and updates it in place.
  vorn_register_named_value(vorn_copy_string("test.one"), one);
  // The same address proves that a pointer obtained earlier stays usable and reads the new value.
  EXPECT_EQ(vorn_named_value("test.one"), p);
  EXPECT_STREQ(String_val(*p), "one");
  vorn_register_named_value(vorn_copy_string(""), Val_int(5));
  EXPECT_EQ(*vorn_named_value(""), Val_int(5));
  // The lambda becomes a plain function pointer and can't capture, hence a static counter, reset
  // for repeated runs. A total of 2 also shows that registering test.one twice left one record.
  static int seen;
  seen = 0;
  vorn_iterate_named_values([](value, const char *name) {
    if (std::string(name) == "test.one" || std::string(name) == "") seen++;
  });
  EXPECT_EQ(seen, 2);
}
