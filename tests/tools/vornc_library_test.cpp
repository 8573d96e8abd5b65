// Linking only the library modules a program needs.
#include <gtest/gtest.h>

#include "diagnostics.h"
#include "library.h"

namespace {

// Reduces the files to their names, kept in order, so that the comparison also checks the link
// order.
std::vector<std::string> names(const std::vector<vornc::source_file> &files) {
  std::vector<std::string> out;
  for (auto &f : files) out.push_back(f.name);
  return out;
}

// Beta needs Alpha through a qualified name and Gamma through open. Gamma's string only looks like
// a reference to Beta and must not pull it in.
const std::vector<vornc::source_file> library = {
    {"lib/alpha.vn", "(define x 1)"},
    {"lib/beta.vn", "(define (y) (+ Alpha.x 1))"},
    {"lib/gamma.vn", "(open Alpha) (define z \"Beta.not_a_reference\")"},
    {"lib/delta.vn", "(define w 2.5)"},
};

} // namespace

TEST(VorncLibrary, NeededModulesFollowReferencesInLinkOrder) {
  struct {
    const char *program;
    // The modules in always are wanted even if the program never mentions them, and they bring
    // their own needs: Beta brings Alpha.
    std::vector<std::string> always, expected;
  } cases[] = {
      {"(Beta.y)", {}, {"lib/alpha.vn", "lib/beta.vn"}},
      {"(define q Gamma.z)", {}, {"lib/alpha.vn", "lib/gamma.vn"}},
      {"(open Delta)", {}, {"lib/delta.vn"}},
      {"(print_int 1)", {}, {}},
      {"(print_int 1)", {"Beta"}, {"lib/alpha.vn", "lib/beta.vn"}},
      {"(Missing.f)", {}, {}},
  };
  for (auto &c : cases)
    EXPECT_EQ(names(vornc::needed_modules(library, {{"main.vn", c.program}}, c.always)), c.expected)
        << c.program;
}

// Choosing the modules reads every source: a program the reader refuses is reported with its
// position, as the compiler reports it.
TEST(VorncLibrary, ReaderErrorsKeepTheirPosition) {
  struct {
    const char *program, *message;
  } cases[] = {
      {"(define x 1)\n  (print_int x", "main.vn:2:3: error: unclosed parenthesis"},
      {"(define y \"open", "main.vn:1:11: error: unterminated string"},
  };
  for (auto &c : cases) {
    try {
      vornc::needed_modules(library, {{"main.vn", c.program}}, {});
      ADD_FAILURE() << c.program;
    } catch (const vorntool::tool_error &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    vornc::needed_modules({{"lib/bad.vn", "(define z (+ 1 2)"}}, {{"main.vn", "(Bad.z)"}}, {});
    ADD_FAILURE();
  } catch (const vorntool::tool_error &e) {
    EXPECT_STREQ(e.what(), "lib/bad.vn:1:1: error: unclosed parenthesis");
  }
}
