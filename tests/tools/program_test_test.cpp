// The inline expectations of program tests and the comparison of a run with them.
#include <gtest/gtest.h>

#include "diagnostics.h"
#include "program_test.h"

using namespace vorntool;

TEST(ProgramTest, ReadsExpectations) {
  program_expectations e = read_expectations(
      "; A program.\n"
      "; expect: first line\n"
      ";expect:\n"
      "; expect-text: no newline\\t\\x41\n"
      "   ; expect-stderr: warning\n"
      "; expect-stderr-text: \\\\\n"
      "; expect-status: 3\n"
      "; args: one two\\x20words\n"
      "; env: NAME=a=b\n"
      "; absent-prims: vorn_later  vorn_never\n"
      "; stdin: a line\n"
      "; stdin-text: \\r\\n\n"
      "; an expected failure is no expectation\n"
      "CONST0 ; expect: not a comment line\n",
      "p.vas");
  EXPECT_EQ(e.out, "first line\n\nno newline\tA");
  EXPECT_EQ(e.err, "warning\n\\");
  EXPECT_EQ(e.status, 3);
  EXPECT_FALSE(e.abnormal);
  EXPECT_EQ(e.args, (std::vector<std::string>{"one", "two words"}));
  ASSERT_EQ(e.env.size(), 1u);
  EXPECT_EQ(e.env[0], (std::pair<std::string, std::string>{"NAME", "a=b"}));
  EXPECT_EQ(e.absent_prims, (std::vector<std::string>{"vorn_later", "vorn_never"}));
  EXPECT_EQ(e.input, "a line\n\r\n");
  EXPECT_TRUE(read_expectations("; expect-status: abnormal", "p.vas").abnormal);
}

TEST(ProgramTest, MalformedExpectations) {
  for (const char *text : {"; expect-status: two", "; expect-status: 256", "; expect-outptu: x", "; env: =x",
                           "; expect-text: \\q", "; stdin-txt: x"}) {
    EXPECT_THROW(read_expectations(text, "p.vas"), tool_error) << text;
  }
  try {
    read_expectations("\n; expect-sdterr: x", "p.vas");
  } catch (const tool_error &e) {
    EXPECT_STREQ(e.what(), "p.vas:2:3: unknown expectation 'expect-sdterr'");
  }
}

TEST(ProgramTest, ComparesStatusAndStreams) {
  program_expectations e;
  e.out = "hi\n";
  EXPECT_EQ(compare_outcome(e, {0, false, "hi\n", ""}), "");
  EXPECT_EQ(compare_outcome(e, {2, false, "hi\n", ""}), "expected status 0, got status 2\n");
  EXPECT_EQ(compare_outcome(e, {3, true, "hi\n", ""}),
            "expected status 0, got abnormal termination (status 3)\n");
  EXPECT_EQ(compare_outcome(e, {0, false, "", "boom\n"}),
            "standard output: expected \"hi\\n\"\n                    got \"\"\n"
            "standard error: expected \"\"\n                   got \"boom\\n\"\n");
  e.abnormal = true;
  EXPECT_EQ(compare_outcome(e, {134, true, "hi\n", ""}), "");
}
