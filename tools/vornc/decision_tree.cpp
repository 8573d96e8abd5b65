// Decision trees from the clause matrix. A row is a case (one per alternative of its
// or-patterns) with the cells it still has to test, each a pattern at a path; the patterns that
// match every value (variables, _, tuples, records) leave no cell but record where their
// variables are. The tree tests the path of the first row's first cell: for each pattern found
// there, the rows that agree with it, or have no cell there, go on with its fields as new cells;
// the rows without a cell there go on when none matches. The first row without cells matches.
#include "decision_tree.h"

#include <algorithm>
#include <map>

namespace vornc {

int field_step(const match_case &c, size_t i) {
  if (c.kind == match_case::record && c.rec->flat) return -1 - int(i);
  return int(i) + (c.kind == match_case::exception ? 1 : 0);
}

namespace {

struct too_large {};

// Beyond this much work (rows and cells looked at, summed over the tree's nodes) a tree is too
// large; and beyond this many rows (or-patterns multiply them).
constexpr long work_limit = 1000000;
constexpr size_t row_limit = 500;

// The paths met, each once: a cell names its path by its index here.
struct path_table {
  std::vector<field_path> paths{{}};
  std::map<std::pair<int, int>, int> children;  // (path, field) -> path
  int child(int parent, int field) {
    auto [it, added] = children.try_emplace({parent, field}, int(paths.size()));
    if (added) {
      field_path p = paths[size_t(parent)];
      p.push_back(field);
      paths.push_back(std::move(p));
    }
    return it->second;
  }
};

struct cell {
  int at;
  const match_case *pattern;
};

struct row {
  std::vector<cell> cells;
  size_t case_index = 0;
  std::vector<std::pair<const variable *, int>> bound;                 // variable -> path
  std::vector<std::pair<const variable *, const variable *>> renamed;  // joined -> alternative's
};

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

// Whether the patterns are constructors of one declared type, told apart by one SWITCH.
bool one_type(const std::vector<const match_case *> &heads) {
  for (auto *h : heads)
    if (!h->ctor || (h->kind != match_case::integer && h->kind != match_case::block) ||
        h->ctor->type != heads[0]->ctor->type)
      return false;
  return true;
}

const cell *cell_at(const row &r, int at) {
  for (auto &c : r.cells)
    if (c.at == at) return &c;
  return nullptr;
}

struct builder {
  const std::vector<match_case> &cases;
  int budget;
  long work = 0;
  path_table paths;

  // The cells of p's nested patterns, its variables recorded.
  std::vector<cell> open_fields(row &r, const match_case &p, int at) {
    std::vector<cell> cells;
    for (size_t i = 0; i < p.fields.size() || i < p.sub.size(); i++) {
      int f = paths.child(at, field_step(p, i));
      if (i < p.fields.size() && p.fields[i]) r.bound.push_back({p.fields[i], f});
      if (i < p.sub.size() && p.sub[i]) cells.push_back({f, p.sub[i].get()});
    }
    return cells;
  }

  // Leaves only cells that test something in r (in order), one row per alternative of an
  // or-pattern, into `out`.
  void settle(row r, std::vector<row> &out) {
    for (size_t k = 0; k < r.cells.size();) {
      cell c = r.cells[k];
      const match_case &p = *c.pattern;
      if (p.binder) r.bound.push_back({p.binder, c.at});
      if (p.kind == match_case::alternatives) {
        for (size_t i = 0; i < p.sub.size(); i++) {
          row choice = r;
          choice.cells[k].pattern = p.sub[i].get();
          for (size_t j = 0; j < p.joined.size(); j++)
            choice.renamed.push_back({p.joined[j], p.per_alternative[i][j]});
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

  // The rows that go on when the value at `at` matches the top of `head`.
  std::vector<row> specialise(const std::vector<row> &rows, int at, const match_case &head) {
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
  static std::vector<row> without_test(const std::vector<row> &rows, int at) {
    std::vector<row> out;
    for (const row &r : rows)
      if (!cell_at(r, at)) out.push_back(r);
    return out;
  }

  // The path of v's value in the row that matched.
  int binding(const row &r, const variable *v) {
    for (;;) {
      auto it = std::find_if(r.renamed.begin(), r.renamed.end(),
                             [&](const auto &p) { return p.first == v; });
      if (it == r.renamed.end()) break;
      v = it->second;
    }
    auto it = std::find_if(r.bound.begin(), r.bound.end(),
                           [&](const auto &p) { return p.first == v; });
    return it->second;
  }

  std::unique_ptr<decision> build(const std::vector<row> &rows) {
    work += long(rows.size());
    for (const row &r : rows) work += long(r.cells.size() + r.bound.size() + r.renamed.size());
    if (--budget < 0 || work > work_limit) throw too_large{};
    auto d = std::make_unique<decision>();
    if (rows.empty()) return d;
    const row &first = rows[0];
    if (first.cells.empty()) {
      d->kind = decision::leaf;
      d->case_index = first.case_index;
      for (variable *v : case_variables(cases[first.case_index]))
        d->bindings.push_back(paths.paths[size_t(binding(first, v))]);
      return d;
    }
    int at = first.cells[0].at;
    d->at = paths.paths[size_t(at)];
    for (const row &r : rows) {
      const cell *c = cell_at(r, at);
      if (!c) continue;
      bool seen = false;
      for (auto *h : d->heads) seen = seen || same_head(*h, *c->pattern);
      if (!seen) d->heads.push_back(c->pattern);
    }
    bool shape = one_type(d->heads);
    const constructor *k = d->heads[0]->ctor;
    if (shape && k->siblings_constant + k->siblings_block == 1)
      return build(specialise(rows, at, *d->heads[0]));  // nothing to test
    d->kind = shape ? decision::shape : decision::tests;
    for (auto *h : d->heads) d->children.push_back(build(specialise(rows, at, *h)));
    if (!shape || int(d->heads.size()) < k->siblings_constant + k->siblings_block)
      d->otherwise = build(without_test(rows, at));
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
  builder b{cases, budget, 0, {}};
  try {
    std::vector<row> rows;
    for (size_t i = first; i < cases.size(); i++) {
      row r;
      r.cells.push_back({0, &cases[i]});
      r.case_index = i;
      b.settle(std::move(r), rows);
    }
    return b.build(rows);
  } catch (const too_large &) {
    return nullptr;
  }
}

} // namespace vornc
