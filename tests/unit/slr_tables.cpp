// An SLR(1) table generator for the parser engine's tests (slr_tables.h).
#include "slr_tables.h"

#include <algorithm>
#include <map>
#include <set>

#include "packed_tables.h"

namespace {

// An LR(0) item: the dot stands before rhs[dot], and a dot equal to the length of rhs marks a
// completed rule. The defaulted ordering lets items live in a std::set and lets whole item sets be
// compared for equality.
struct item {
  int rule, dot;
  auto operator<=>(const item &) const = default;
};
using item_set = std::set<item>;

bool is_terminal(int symbol) { return symbol < Nonterminal; }

// Holds the grammar analysis and the automaton. The rules are kept by reference, so the caller's
// vector must outlive the generator. FOLLOW may be read only after first_and_follow, and the
// states only after automaton.
struct generator {
  int nonterminals;
  const std::vector<grammar_rule> &rules;
  std::vector<bool> nullable;
  std::vector<std::set<int>> first, follow;  // by nonterminal
  std::vector<item_set> states;
  std::vector<std::map<int, int>> transitions;  // by state: symbol -> state

  generator(int n, const std::vector<grammar_rule> &r)
      : nonterminals(n), rules(r), nullable(n), first(n), follow(n), transitions() {}

  // FIRST of rhs[from..] into out; whether that suffix derives the empty string.
  bool first_of(const std::vector<int> &rhs, size_t from, std::set<int> &out) const {
    // The scan stops at the first symbol that cannot vanish. With from at the end of rhs the loop
    // does not run and the answer is true, which is what a symbol in last position needs below.
    for (size_t i = from; i < rhs.size(); i++) {
      if (is_terminal(rhs[i])) {
        out.insert(rhs[i]);
        return false;
      }
      int a = rhs[i] - Nonterminal;
      out.insert(first[a].begin(), first[a].end());
      if (!nullable[a]) return false;
    }
    return true;
  }

  void first_and_follow() {
    // Repeats until a whole pass adds nothing. It ends because the sets only grow and a nullable
    // flag is never cleared.
    for (bool changed = true; changed;) {
      changed = false;
      for (const grammar_rule &r : rules) {
        size_t before = first[r.lhs].size();
        bool empty = first_of(r.rhs, 0, first[r.lhs]);
        if (empty && !nullable[r.lhs]) nullable[r.lhs] = true, changed = true;
        changed |= first[r.lhs].size() != before;
      }
    }
    // FOLLOW needs its own loop after the first one, since it reads the finished FIRST sets and
    // nullable flags.
    for (bool changed = true; changed;) {
      changed = false;
      for (const grammar_rule &r : rules)
        for (size_t i = 0; i < r.rhs.size(); i++) {
          if (is_terminal(r.rhs[i])) continue;
          std::set<int> &f = follow[r.rhs[i] - Nonterminal];
          size_t before = f.size();
          // For a rule A -> x B y, FIRST of y goes into FOLLOW of B, and FOLLOW of A joins it when
          // y can derive the empty string or is absent.
          if (first_of(r.rhs, i + 1, f)) f.insert(follow[r.lhs].begin(), follow[r.lhs].end());
          changed |= f.size() != before;
        }
    }
  }

  item_set closure(item_set set) const {
    for (bool changed = true; changed;) {
      changed = false;
      // The loop runs over a copy because the body inserts into the set; items added now are
      // expanded by the next pass.
      for (const item &it : item_set(set)) {
        const std::vector<int> &rhs = rules[it.rule].rhs;
        if (it.dot == (int)rhs.size() || is_terminal(rhs[it.dot])) continue;
        for (size_t r = 0; r < rules.size(); r++)
          if (rules[r].lhs == rhs[it.dot] - Nonterminal) changed |= set.insert({(int)r, 0}).second;
      }
    }
    return set;
  }

  // The LR(0) automaton, states numbered in the order they are found.
  void automaton() {
    states.push_back(closure({{0, 0}}));
    // An index is used because states grows during the loop. One transitions entry is appended per
    // iteration, which keeps both vectors numbered alike.
    for (size_t s = 0; s < states.size(); s++) {
      // Groups the items by the symbol after their dot, with the dot moved past it. The grouping
      // is finished before push_back below can relocate the states.
      std::map<int, item_set> kernels;
      for (const item &it : states[s])
        if (it.dot < (int)rules[it.rule].rhs.size())
          kernels[rules[it.rule].rhs[it.dot]].insert({it.rule, it.dot + 1});
      transitions.emplace_back();
      for (auto &[symbol, kernel] : kernels) {
        item_set target = closure(kernel);
        // If the set is new, find returns the end, whose offset is exactly the index that
        // push_back will give it. The transition must be stored first, as push_back can invalidate
        // the iterator.
        auto found = std::find(states.begin(), states.end(), target);
        transitions[s][symbol] = (int)(found - states.begin());
        if (found == states.end()) states.push_back(target);
      }
    }
  }
};

}  // namespace

lr_tables slr_tables(int nonterminals, const std::vector<grammar_rule> &rules) {
  generator g(nonterminals, rules);
  g.first_and_follow();
  g.automaton();
  lr_tables t;
  t.states = (int)g.states.size();
  for (const grammar_rule &r : rules) {
    t.lhs.push_back(r.lhs);
    t.len.push_back((int)r.rhs.size());
  }
  // Shift and reduction rows belong to a state and have terminals as columns; goto rows belong to
  // a nonterminal and have the source state as column.
  std::vector<packed_row> shifts(t.states), reductions(t.states), gotos(nonterminals);
  for (int s = 0; s < t.states; s++) {
    std::map<int, int> reduce_on;
    std::set<int> completed;
    for (const item &it : g.states[s])
      if (it.rule != 0 && it.dot == (int)rules[it.rule].rhs.size()) {
        completed.insert(it.rule);
        for (int terminal : g.follow[rules[it.rule].lhs]) {
          if (reduce_on.count(terminal) != 0)
            t.conflicts += "reduce/reduce in state " + std::to_string(s) + "\n";
          // After a conflict the higher-numbered rule wins, since items are visited in rule order.
          reduce_on[terminal] = it.rule;
        }
      }
    for (auto [symbol, target] : g.transitions[s]) {
      if (!is_terminal(symbol)) {
        gotos[symbol - Nonterminal].push_back({s, target});
        continue;
      }
      if (reduce_on.count(symbol) != 0)
        t.conflicts += "shift/reduce in state " + std::to_string(s) + "\n";
      shifts[s].push_back({symbol, target});
    }
    // A state that can only reduce by one rule does so whatever the lookahead, even one that
    // FOLLOW does not hold (the start rule, whose right-hand side ends with the end of input).
    bool only_reduces = shifts[s].empty() && completed.size() == 1;
    // Such a state gets no reduction row; its rule is stored here instead.
    t.defred.push_back(only_reduces ? *completed.begin() : 0);
    if (!only_reduces)
      for (auto [terminal, rule] : reduce_on) reductions[s].push_back({terminal, rule});
  }
  // Each nonterminal's most frequent target is its default goto; the others stay in its row.
  for (packed_row &row : gotos) {
    // With targets 5, 5 and 9 the default is 5 and only the entry for 9 stays in the row. On a tie
    // the smallest target wins, because max_element returns the first maximum of the ordered map.
    // A nonterminal without gotos gets 0.
    std::map<int, int> count;
    for (auto [from, target] : row) count[target]++;
    int common = count.empty() ? 0
                               : std::max_element(count.begin(), count.end(), [](auto a, auto b) {
                                   return a.second < b.second;
                                 })->first;
    t.dgoto.push_back(common);
    std::erase_if(row, [&](auto entry) { return entry.second == common; });
  }
  // The order of the rows fixes how the displacements are split below. With 10 states and 4
  // nonterminals, 0 to 9 are shifts, 10 to 19 reductions and 20 to 23 gotos.
  std::vector<packed_row> rows = shifts;
  rows.insert(rows.end(), reductions.begin(), reductions.end());
  rows.insert(rows.end(), gotos.begin(), gotos.end());
  packed_rows packed = pack_rows(rows, 1, false, 0);
  auto d = packed.displacement.begin();
  t.sindex.assign(d, d + t.states);
  t.rindex.assign(d + t.states, d + 2 * t.states);
  t.gindex.assign(d + 2 * t.states, packed.displacement.end());
  t.table = packed.table;
  t.check = packed.check;
  return t;
}
