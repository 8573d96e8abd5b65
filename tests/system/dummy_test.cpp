// dummy.exe, the poisoned runtime (Windows tree only: VORN_DUMMY names it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

// Runs the program named by VORN_DUMMY without arguments, with plain and wildcard ones and with an
// option: the output and status 1 must not depend on them. Skipped when the variable is unset.
TEST(Dummy, PrintsItsTwoLinesAndFails) {
  const char *dummy = getenv("VORN_DUMMY");
  if (dummy == nullptr) GTEST_SKIP() << "dummy.exe is a Windows program";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"a", "b c", "*.none"}, {"--help"}}) {
    auto r = harness::run(dummy, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The poisoned runtime has been invoked!\n"
                     "This suggests something is wrong in stdlib/header\n");
    EXPECT_EQ(r.err, "");
  }
}
