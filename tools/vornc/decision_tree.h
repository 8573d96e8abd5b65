// Decision trees for matches: the cases as a matrix of patterns by columns (the values at paths
// of fields from the scrutinee), each test made once on the way to the case that matches.
#pragma once

#include <memory>
#include <vector>

#include "ast.h"

namespace vornc {

// The steps from the scrutinee: a word's index, or -1 - i for float i of a flat float record.
using field_path = std::vector<int>;

// The step from a value the pattern c matches to its field i.
int field_step(const match_case &c, size_t i);

struct decision {
  enum kind_t {
    fail,   // no case matches
    leaf,   // case `case_index` matches; its variables are at `bindings`
    shape,  // the constructor of a declared type at `at`: one SWITCH
    tests,  // a test of `at` per head in turn (integers, exceptions, strings, mixed patterns)
  } kind = fail;
  size_t case_index = 0;
  std::vector<field_path> bindings;  // in the order of case_variables
  field_path at;
  // shape, tests: the patterns tested (their tops only) and what follows each; `otherwise`
  // follows when none matches (null for a shape test naming every constructor).
  std::vector<const match_case *> heads;
  std::vector<std::unique_ptr<decision>> children;
  std::unique_ptr<decision> otherwise;
};

// The variables a case binds, in the order of a leaf's bindings: aliases, fields, nested
// patterns' variables, and of an or-pattern the variables it joins.
std::vector<variable *> case_variables(const match_case &c);

// The tree of the cases from `first` on, or null when it would have more than `budget` nodes,
// cost too much work to build, or its or-patterns too many combinations of alternatives.
std::unique_ptr<decision> decision_tree(const std::vector<match_case> &cases, size_t first,
                                        int budget);

} // namespace vornc
