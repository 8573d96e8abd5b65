// Linking only the library modules a program needs.
#include <gtest/gtest.h>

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
