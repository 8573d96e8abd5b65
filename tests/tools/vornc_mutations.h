// Random mutations of core-language sources (a character dropped, inserted, swapped, or the
// text cut short), for tests that the compiler meets any malformed input with a diagnostic.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiler.h"

namespace vornc_test {

// Compiles `rounds` mutations of `base`, each of one to three changes to one file drawing
// inserted characters from `alphabet`. A failure must be a diagnostic naming a source
// position; returns how many mutations failed.
inline int compile_mutations(const std::vector<vornc::source_file> &base,
                             const std::string &alphabet, unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  int failures = 0;
  for (int round = 0; round < rounds; round++) {
    auto files = base;
    auto &text = files[rng() % files.size()].text;
    for (int k = 0; k < 1 + int(rng() % 3); k++) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 2: std::swap(text[at], text[rng() % text.size()]); break;
      case 3: text.resize(at); break;
      }
      if (text.empty()) text = "(";
    }
    try {
      vornc::compile(files);
    } catch (const vorntool::tool_error &e) {
      failures++;
      EXPECT_NE(std::string(e.what()).find(".vn:"), std::string::npos) << e.what();
    }
  }
  return failures;
}

}  // namespace vornc_test
