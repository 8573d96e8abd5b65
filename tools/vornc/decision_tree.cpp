// Decision trees from the clause matrix. A row is a case (one per alternative of its
// or-patterns) with the cells it still has to test, each a pattern at a path; the patterns that
// match every value (variables, _, tuples, records) leave no cell but record where their
// variables are. The tree tests the path of the first row's first cell: for each pattern found
// there, the rows that agree with it, or have no cell there, go on with its fields as new cells;
// the rows without a cell there go on when none matches. The first row without cells matches.
#include "decision_tree.h"

#include <map>

namespace vornc {

namespace {

struct cell {
  field_path at;
  const match_case *pattern;
};

struct row {
  std::vector<cell> cells;
  size_t case_index = 0;
  std::map<const variable *, field_path> bound;
  std::map<const variable *, const variable *> renamed;  // joined variable -> an alternative's
};

int field_offset(const match_case &c) { return c.kind == match_case::exception ? 1 : 0; }

// The cells of p's nested patterns, its variables recorded.
std::vector<cell> open_fields(row &r, const match_case &p, const field_path &at) {
  std::vector<cell> cells;
  for (size_t i = 0; i < p.fields.size() || i < p.sub.size(); i++) {
    field_path f = at;
    f.push_back(int(i) + field_offset(p));
    if (i < p.fields.size() && p.fields[i]) r.bound[p.fields[i]] = f;
    if (i < p.sub.size() && p.sub[i]) cells.push_back({f, p.sub[i].get()});
  }
  return cells;
}

struct too_large {};

// Rows beyond this many make a tree too large (or-patterns multiply them).
constexpr size_t row_limit = 500;

// Leaves only cells that test something in r (in order), one row per alternative of an
// or-pattern, into `out`.
void settle(row r, std::vector<row> &out) {
  for (size_t k = 0; k < r.cells.size();) {
    cell c = r.cells[k];
    const match_case &p = *c.pattern;
    if (p.binder) r.bound[p.binder] = c.at;
    if (p.kind == match_case::alternatives) {
      for (size_t i = 0; i < p.sub.size(); i++) {
        row choice = r;
        choice.cells[k].pattern = p.sub[i].get();
        for (size_t j = 0; j < p.joined.size(); j++)
          choice.renamed[p.joined[j]] = p.per_alternative[i][j];
        settle(std::move(choice), out);
      }
      return;
    }
    if (!p.catch_all()) {
      k++;
      continue;
    }
    std::vector<cell> fields = open_fields(r, p, c.at);
    r.cells.erase(r.cells.begin() + std::ptrdiff_t(k));
    r.cells.insert(r.cells.begin() + std::ptrdiff_t(k), fields.begin(), fields.end());
  }
  if (out.size() == row_limit) throw too_large{};
  out.push_back(std::move(r));
}

// Whether two patterns test for the same values at their top.
bool same_head(const match_case &a, const match_case &b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
  case match_case::integer: case match_case::block: return a.value == b.value;
  case match_case::exception: return a.exn == b.exn;
  case match_case::text: return a.characters == b.characters;
  default: return false;
  }
}

const cell *cell_at(const row &r, const field_path &at) {
  for (auto &c : r.cells)
    if (c.at == at) return &c;
  return nullptr;
}

// The rows that go on when the value at `at` matches the top of `head`.
std::vector<row> specialise(const std::vector<row> &rows, const field_path &at,
                            const match_case &head) {
  std::vector<row> out;
  for (const row &r : rows) {
    const cell *c = cell_at(r, at);
    if (!c) {
      out.push_back(r);
      continue;
    }
    if (!same_head(*c->pattern, head)) continue;
    row next = r;
    size_t k = size_t(c - r.cells.data());
    std::vector<cell> fields = open_fields(next, *c->pattern, at);
    next.cells.erase(next.cells.begin() + std::ptrdiff_t(k));
    next.cells.insert(next.cells.begin() + std::ptrdiff_t(k), fields.begin(), fields.end());
    settle(std::move(next), out);
  }
  return out;
}

// The rows that go on when the value at `at` matches none of the patterns there.
std::vector<row> without_test(const std::vector<row> &rows, const field_path &at) {
  std::vector<row> out;
  for (const row &r : rows)
    if (!cell_at(r, at)) out.push_back(r);
  return out;
}

// Whether the patterns are constructors of one declared type, told apart by one SWITCH.
bool one_type(const std::vector<const match_case *> &heads) {
  for (auto *h : heads)
    if (!h->ctor || (h->kind != match_case::integer && h->kind != match_case::block) ||
        h->ctor->type != heads[0]->ctor->type)
      return false;
  return true;
}

struct builder {
  const std::vector<match_case> &cases;
  int budget;

  field_path binding(const row &r, const variable *v) {
    for (auto it = r.renamed.find(v); it != r.renamed.end(); it = r.renamed.find(v)) v = it->second;
    return r.bound.at(v);
  }

  std::unique_ptr<decision> build(const std::vector<row> &rows) {
    if (--budget < 0) throw too_large{};
    auto d = std::make_unique<decision>();
    if (rows.empty()) return d;
    const row &first = rows[0];
    if (first.cells.empty()) {
      d->kind = decision::leaf;
      d->case_index = first.case_index;
      for (variable *v : case_variables(cases[first.case_index]))
        d->bindings.push_back(binding(first, v));
      return d;
    }
    d->at = first.cells[0].at;
    for (const row &r : rows) {
      const cell *c = cell_at(r, d->at);
      if (!c) continue;
      bool seen = false;
      for (auto *h : d->heads) seen = seen || same_head(*h, *c->pattern);
      if (!seen) d->heads.push_back(c->pattern);
    }
    bool shape = one_type(d->heads);
    const constructor *k = d->heads[0]->ctor;
    if (shape && k->siblings_constant + k->siblings_block == 1)
      return build(specialise(rows, d->at, *d->heads[0]));  // nothing to test
    d->kind = shape ? decision::shape : decision::tests;
    for (auto *h : d->heads) d->children.push_back(build(specialise(rows, d->at, *h)));
    if (!shape || int(d->heads.size()) < k->siblings_constant + k->siblings_block)
      d->otherwise = build(without_test(rows, d->at));
    return d;
  }
};

void collect_variables(const match_case &c, std::vector<variable *> &out) {
  if (c.binder) out.push_back(c.binder);
  if (c.kind == match_case::alternatives) {
    out.insert(out.end(), c.joined.begin(), c.joined.end());
    return;
  }
  for (size_t i = 0; i < c.fields.size() || i < c.sub.size(); i++) {
    if (i < c.fields.size() && c.fields[i]) out.push_back(c.fields[i]);
    if (i < c.sub.size() && c.sub[i]) collect_variables(*c.sub[i], out);
  }
}

} // namespace

std::vector<variable *> case_variables(const match_case &c) {
  std::vector<variable *> out;
  collect_variables(c, out);
  return out;
}

std::unique_ptr<decision> decision_tree(const std::vector<match_case> &cases, size_t first,
                                        int budget) {
  std::vector<row> rows;
  builder b{cases, budget};
  try {
    for (size_t i = first; i < cases.size(); i++) {
      row r;
      r.cells.push_back({{}, &cases[i]});
      r.case_index = i;
      settle(std::move(r), rows);
    }
    return b.build(rows);
  } catch (const too_large &) {
    return nullptr;
  }
}

} // namespace vornc
