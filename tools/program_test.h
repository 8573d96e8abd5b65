// Program tests: the expectations written inline in a test program's comments (syntax in
// tools/README.md), and their comparison with what a run produced.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorntool {

struct program_expectations {
  std::string out, err;  // standard output and standard error, exactly
  int status = 0;
  bool abnormal = false;  // ended by abnormal termination instead of an exit status
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> absent_prims;  // compiled as primitives that are not available
  std::string input;                      // standard input (empty: none)
};

// Reads the `; expect...:`, `; stdin...:`, `; args:`, `; env:` and `; absent-prims:` lines of a program;
// throws tool_error for a malformed one.
program_expectations read_expectations(const std::string &text, const std::string &file);

struct program_outcome {
  int status = 0;
  bool abnormal = false;
  std::string out, err;
};

// The differences between what was expected and what happened, one per line; empty when the
// run met every expectation.
std::string compare_outcome(const program_expectations &expected, const program_outcome &actual);

} // namespace vorntool
