// The warnings of a match, from the usefulness of patterns: a case is never used when no value
// it matches escapes the cases before it (those without guard), and a match may fail when a
// value escapes them all, which is then shown. Patterns become trees of constructors over
// families: a declared type, bool, a tuple or record (one constructor each), and the open ones
// (integers, characters, strings, exceptions), whose constructors are never all named.
#include "patterns.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vornc {

namespace {

struct pat;
using pat_ptr = std::shared_ptr<const pat>;

struct pat {
  enum kind_t { wild, con, alternatives } kind = wild;
  // con: the family (a declared type's id, or one of the kinds below) and the constructor in it
  enum family_t { bool_family = -1, tuple_family = -2, record_family = -3, int_family = -4,
                  char_family = -5, string_family = -6, exn_family = -7, effect_family = -8 };
  int family = 0;
  std::string key;    // the constructor: its name, or the literal as written
  int arity = 0;
  std::vector<pat_ptr> args;  // con: fields; alternatives: the patterns
  const record_type *rec = nullptr;  // record_family
};

using row = std::vector<pat_ptr>;

const pat_ptr wildcard = std::make_shared<pat>();

std::string literal_text(const std::string &s) { return "\"" + s + "\""; }

std::string char_text(int c) {
  if (c == ' ') return "#\\space";
  if (c > ' ' && c < 127) return std::string("#\\") + char(c);
  const char *hex = "0123456789abcdef";
  return std::string("#\\x") + hex[c / 16] + hex[c % 16];
}

pat_ptr constructed(int family, std::string key, std::vector<pat_ptr> args) {
  auto p = std::make_shared<pat>();
  p->kind = pat::con;
  p->family = family;
  p->key = std::move(key);
  p->arity = int(args.size());
  p->args = std::move(args);
  return p;
}

struct analysis {
  const program &prog;
  // Steps and depth of the search, so that no match takes long or exhausts the compiler's
  // stack: beyond them, no warning.
  long budget = 200000;
  int depth = 0;
  static constexpr int max_depth = 500;

  // The pattern tree of a case's pattern (its guard aside).
  pat_ptr of(const match_case &c) {
    std::vector<pat_ptr> fields;
    for (size_t i = 0; i < c.fields.size(); i++)
      fields.push_back(i < c.sub.size() && c.sub[i] ? of(*c.sub[i]) : wildcard);
    switch (c.kind) {
    case match_case::any: return wildcard;
    case match_case::tuple: return constructed(pat::tuple_family, "tuple", fields);
    case match_case::record: {
      auto p = constructed(pat::record_family, c.rec->name, fields);
      std::const_pointer_cast<pat>(p)->rec = c.rec;
      return p;
    }
    case match_case::integer:
      if (c.ctor) return constructed(c.ctor->type, c.ctor->name, {});
      if (c.boolean) return constructed(pat::bool_family, c.value ? "true" : "false", {});
      if (c.character) return constructed(pat::char_family, char_text(c.value), {});
      return constructed(pat::int_family, std::to_string(c.value), {});
    case match_case::block: return constructed(c.ctor->type, c.ctor->name, fields);
    case match_case::exception: {
      while (int(fields.size()) < c.exn->arity) fields.push_back(wildcard);
      return constructed(c.exn->effect ? pat::effect_family : pat::exn_family, c.exn->name, fields);
    }
    case match_case::text: return constructed(pat::string_family, literal_text(c.characters), {});
    case match_case::alternatives: {
      auto p = std::make_shared<pat>();
      p->kind = pat::alternatives;
      for (auto &a : c.sub) p->args.push_back(of(*a));
      return p;
    }
    }
    return wildcard;
  }

  // The constructors of a closed family (empty for the open ones), as patterns of wildcards.
  std::vector<pat_ptr> signature(const pat &c) {
    std::vector<pat_ptr> out;
    auto wilds = [](int n) { return std::vector<pat_ptr>(size_t(n), wildcard); };
    if (c.family == pat::bool_family) {
      out.push_back(constructed(c.family, "false", {}));
      out.push_back(constructed(c.family, "true", {}));
    } else if (c.family == pat::tuple_family || c.family == pat::record_family) {
      auto k = constructed(c.family, c.key, wilds(c.arity));
      std::const_pointer_cast<pat>(k)->rec = c.rec;
      out.push_back(k);
    } else if (c.family >= 0) {
      std::vector<const constructor *> ks;
      for (const constructor &k : prog.constructors)
        if (k.type == c.family) ks.push_back(&k);
      std::sort(ks.begin(), ks.end(), [](const constructor *a, const constructor *b) {
        return std::make_pair(a->arity != 0, a->index) < std::make_pair(b->arity != 0, b->index);
      });
      for (const constructor *k : ks) out.push_back(constructed(c.family, k->name, wilds(k->arity)));
    }
    return out;
  }

  // A constructor of c's open family that none of `named` is, as a pattern.
  pat_ptr unnamed(const pat &c, const std::set<std::string> &named) {
    auto fresh = [&](const std::string &k) { return !named.count(k); };
    switch (c.family) {
    case pat::int_family:
      for (int n = 0;; n++)
        if (fresh(std::to_string(n))) return constructed(c.family, std::to_string(n), {});
    case pat::char_family:
      for (int k = 0; k < 256; k++)
        if (fresh(char_text((k + 'a') % 256))) return constructed(c.family, char_text((k + 'a') % 256), {});
      return wildcard;
    case pat::string_family:
      for (int n = 0;; n++) {
        std::string s = n ? "s" + std::to_string(n) : "";
        if (fresh(literal_text(s))) return constructed(c.family, literal_text(s), {});
      }
    case pat::exn_family:
    case pat::effect_family:
      for (auto &x : prog.exceptions)
        if (x.effect == (c.family == pat::effect_family) && fresh(x.name))
          return constructed(c.family, x.name, std::vector<pat_ptr>(size_t(x.arity), wildcard));
      return wildcard;
    default: return wildcard;
    }
  }

  // The rows with their first column's alternatives spread, one row each.
  static std::vector<row> spread(const std::vector<row> &rows) {
    std::vector<row> out;
    std::vector<row> pending(rows.rbegin(), rows.rend());
    while (!pending.empty()) {
      row r = std::move(pending.back());
      pending.pop_back();
      if (r.empty() || r[0]->kind != pat::alternatives) {
        out.push_back(std::move(r));
        continue;
      }
      for (size_t i = r[0]->args.size(); i-- > 0;) {
        row alt = r;
        alt[0] = r[0]->args[i];
        pending.push_back(std::move(alt));
      }
    }
    return out;
  }

  // The rows whose first column is c (its fields in its place) or a wildcard (as many
  // wildcards); with c null, the rows whose first column is a wildcard, without it.
  static std::vector<row> specialise(const std::vector<row> &rows, const pat *c) {
    std::vector<row> out;
    for (const row &r : rows) {
      const pat &head = *r[0];
      row rest;
      if (head.kind == pat::wild) {
        if (c) rest.assign(size_t(c->arity), wildcard);
      } else if (!c || head.key != c->key || head.family != c->family) {
        continue;
      } else {
        rest = head.args;
      }
      rest.insert(rest.end(), r.begin() + 1, r.end());
      out.push_back(std::move(rest));
    }
    return out;
  }

  // A vector of values that q matches and no row does (patterns standing for values), if any.
  std::optional<row> useful(const std::vector<row> &given, const row &q) {
    if (--budget < 0 || depth >= max_depth) {
      budget = -1;
      return std::nullopt;
    }
    depth++;
    auto w = search(given, q);
    depth--;
    return w;
  }

  std::optional<row> search(const std::vector<row> &given, const row &q) {
    if (q.empty()) return given.empty() ? std::optional<row>(row{}) : std::nullopt;
    if (q[0]->kind == pat::alternatives) {
      for (auto &a : q[0]->args) {
        row alt = q;
        alt[0] = a;
        if (auto w = useful(given, alt)) return w;
      }
      return std::nullopt;
    }
    std::vector<row> rows = spread(given);
    if (q[0]->kind == pat::con) return useful_constructor(rows, q, *q[0]);
    std::map<std::string, pat_ptr> heads;  // the constructors of the first column
    for (const row &r : rows)
      if (r[0]->kind == pat::con) heads.emplace(r[0]->key, r[0]);
    if (!heads.empty()) {
      std::vector<pat_ptr> all = signature(*heads.begin()->second);
      if (!all.empty() && std::all_of(all.begin(), all.end(), [&](const pat_ptr &k) {
            return heads.count(k->key);
          })) {
        for (const pat_ptr &k : all) {
          row with = q;
          with[0] = k;
          if (auto w = useful_constructor(rows, with, *k)) return w;
        }
        return std::nullopt;
      }
    }
    auto w = useful(specialise(rows, nullptr), row(q.begin() + 1, q.end()));
    if (!w) return std::nullopt;
    pat_ptr first = wildcard;
    if (!heads.empty()) {
      std::set<std::string> named;
      for (auto &[k, p] : heads) named.insert(k);
      std::vector<pat_ptr> all = signature(*heads.begin()->second);
      first = unnamed(*heads.begin()->second, named);
      for (const pat_ptr &k : all)
        if (!named.count(k->key)) {
          first = k;
          break;
        }
    }
    w->insert(w->begin(), first);
    return w;
  }

  std::optional<row> useful_constructor(const std::vector<row> &rows, const row &q, const pat &c) {
    row inner = q[0]->args;
    inner.insert(inner.end(), q.begin() + 1, q.end());
    auto w = useful(specialise(rows, &c), inner);
    if (!w) return std::nullopt;
    std::vector<pat_ptr> fields(w->begin(), w->begin() + c.arity);
    auto made = constructed(c.family, c.key, fields);
    std::const_pointer_cast<pat>(made)->rec = c.rec;
    row out{made};
    out.insert(out.end(), w->begin() + c.arity, w->end());
    return out;
  }
};

// A pattern standing for the values it matches, as written in a program (a record with the
// fields that are not wildcards).
std::string print(const pat &p) {
  if (p.kind == pat::wild) return "_";
  if (p.kind == pat::alternatives) return print(*p.args[0]);
  if (p.family == pat::record_family) {
    std::string s = "(record";
    for (size_t i = 0; i < p.args.size(); i++)
      if (p.args[i]->kind != pat::wild) s += " (" + p.rec->fields[i].name + " " + print(*p.args[i]) + ")";
    return s == "(record" ? "_" : s + ")";
  }
  if (p.args.empty()) return p.key;
  std::string s = "(" + p.key;
  for (auto &a : p.args) s += " " + print(*a);
  return s + ")";
}

} // namespace

void warn_match(program &prog, const expr &e) {
  analysis a{prog};
  std::vector<row> rows;
  for (auto &c : e.cases) {
    if (c.synthetic) continue;
    row r{a.of(c)};
    if (!a.useful(rows, r) && a.budget > 0)
      prog.warnings.emplace_back(c.where, "this case is never used: the cases before it match all its values");
    if (!c.guard) rows.push_back(r);
  }
  if (e.cases.empty() || !e.cases.back().synthetic) return;
  auto w = a.useful(rows, {wildcard});
  if (w && a.budget > 0)
    prog.warnings.emplace_back(e.where, "this match is not exhaustive; for example, " +
                                            print(*(*w)[0]) + " is not matched");
}

} // namespace vornc
