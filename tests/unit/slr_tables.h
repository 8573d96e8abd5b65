// An SLR(1) table generator for the parser engine's tests: the LR(0) automaton of a grammar,
// FOLLOW sets as the lookaheads of its reductions, a default reduction for every state that
// only reduces by one rule, the most frequent target as each nonterminal's default goto, and
// the shift, reduce and goto rows packed into one table/check pair.
#pragma once

#include <string>
#include <vector>

// Symbols: terminals are their internal token codes (0 the end of input, 256 the error
// token); nonterminal n is Nonterminal + n.
constexpr int Nonterminal = 1000;

struct grammar_rule {
  int lhs;  // a nonterminal's number
  std::vector<int> rhs;
};

struct lr_tables {
  int states = 0;
  std::vector<int> lhs, len, defred, dgoto, sindex, rindex, gindex, table, check;
  std::string conflicts;  // empty when the grammar is SLR(1)
};

// Rule 0 is the augmented start rule, nonterminal 0 -> the start symbol; it is never reduced
// (the parse ends in the semantic action of a rule below it), so defred 0 means "none".
lr_tables slr_tables(int nonterminals, const std::vector<grammar_rule> &rules);
