// The dumper's command line on a real executable: one part at a time, the code listed by
// function with its source positions, the primitives by origin.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

bool has_line(const std::string &text, const std::string &start, const std::string &part) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) return true;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return false;
}

} // namespace

TEST(Vorndump, CodeOfACoreProgramByFunctionWithPositions) {
  std::string exe = harness::make_core_executable("listed", R"((define (twice f x) (f (f x)))
(print_int (twice (lambda (y) (* y 3)) 2))
)");
  auto r = harness::run_host({VORN_VORNDUMP, "--code", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("CODE: ", 0), 0u) << r.out.substr(0, 200);
  EXPECT_EQ(r.out.find("\nPRIM: "), std::string::npos);
  EXPECT_TRUE(has_line(r.out, "; ---- function ", "twice at L")) << r.out;
  // The inner call of twice, and the program's call of print_int.
  EXPECT_TRUE(has_line(r.out, "    APPLY", "; * listed.vn:1:")) << r.out;
  EXPECT_TRUE(has_line(r.out, "    APPLY", "; * listed.vn:2:")) << r.out;

  auto prims = harness::run_host({VORN_VORNDUMP, "--prims", exe});
  ASSERT_EQ(prims.status, 0) << prims.err;
  EXPECT_EQ(prims.out.rfind("PRIM: ", 0), 0u);
  EXPECT_TRUE(has_line(prims.out, "  the runtime's standard primitives: 0-", "")) << prims.out;
}

TEST(Vorndump, HelpAndWrongOptions) {
  auto help = harness::run_host({VORN_VORNDUMP, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vorndump [options] FILE\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --code "), std::string::npos);
  for (std::vector<std::string> wrong : {std::vector<std::string>{"--cod", "x"}, {}, {"a", "b"}, {"--lib-prims"}}) {
    wrong.insert(wrong.begin(), VORN_VORNDUMP);
    auto r = harness::run_host(wrong);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: vorndump", 0), 0u) << r.err;
  }
}
