// Type representation, unification with levels, schemes and printing.
#include "types.h"

namespace vornc {

type *repr(type *t) {
  while (t->kind == type::var && t->link) t = t->link;
  return t;
}

bool polymorphic(type *t) {
  t = repr(t);
  if (t->kind == type::var) return t->level == generic_level;
  for (type *a : t->args)
    if (polymorphic(a)) return true;
  return false;
}

type_store::type_store() {
  int_ = new_decl("int", 0);
  char_ = new_decl("char", 0);
  bool_ = new_decl("bool", 0);
  unit_ = new_decl("unit", 0);
  float_ = new_decl("float", 0);
  string_ = new_decl("string", 0);
  bytes_ = new_decl("bytes", 0);
  exn_ = new_decl("exn", 0);
  floatarray_ = new_decl("floatarray", 0);
  arrow_ = new_decl("->", 2);
  tuple_ = new_decl("*", -1);
  list_ = new_decl("list", 1);
  array_ = new_decl("array", 1);
  ref_ = new_decl("ref", 1);
  option_ = new_decl("option", 1);
  result_ = new_decl("result", 2);
  eff_ = new_decl("eff", 1);
  cont_ = new_decl("cont", 2);
}

type_decl *type_store::new_decl(const std::string &name, int arity) {
  auto &d = decls_.emplace_back();
  d.name = name;
  d.arity = arity;
  return &d;
}

type *type_store::new_var(int level) {
  auto &t = types_.emplace_back();
  t.level = level;
  return &t;
}

type *type_store::con(const type_decl *d, std::vector<type *> args) {
  auto &t = types_.emplace_back();
  t.kind = type::con;
  t.decl = d;
  t.args = std::move(args);
  return &t;
}

type *type_store::arrows(const std::vector<type *> &from, type *to) {
  for (size_t i = from.size(); i-- > 0;) to = arrow(from[i], to);
  return to;
}

type *type_store::expand(type *t) {
  t = repr(t);
  while (t->kind == type::con && t->decl->body) {
    // The body is written in the declaration's generic parameters, and names no others.
    std::map<type *, type *> subst;
    for (size_t i = 0; i < t->args.size(); i++) subst[t->decl->params[i]] = t->args[i];
    t = repr(copy(t->decl->body, subst, false, level));
  }
  return t;
}

// Whether variable v occurs in t; lowers the levels of t's variables to v's on the way.
bool type_store::occurs_adjust(type *v, type *t) {
  t = repr(t);
  if (t == v) return true;
  if (t->kind == type::var) {
    if (t->level > v->level) {
      trail_.push_back({t, t->level});
      t->level = v->level;
    }
    return false;
  }
  for (type *a : t->args)
    if (occurs_adjust(v, a)) return true;
  return false;
}

bool type_store::unify(type *a, type *b) {
  trail_.clear();
  if (unify_step(a, b)) return true;
  for (size_t i = trail_.size(); i-- > 0;) {
    type *t = trail_[i].t;
    if (t->link)
      t->link = nullptr;
    else
      t->level = trail_[i].level;
  }
  return false;
}

bool type_store::unify_step(type *a, type *b) {
  a = repr(a);
  b = repr(b);
  if (a == b) return true;
  if (a->kind == type::var || b->kind == type::var) {
    if (a->kind != type::var) std::swap(a, b);
    if (occurs_adjust(a, b)) return false;
    a->link = b;
    trail_.push_back({a, a->level});
    return true;
  }
  if (a->decl != b->decl) {
    if (a->decl->body || b->decl->body) return unify_step(expand(a), expand(b));
    return false;
  }
  if (a->args.size() != b->args.size()) return false;
  for (size_t i = 0; i < a->args.size(); i++)
    if (!unify_step(a->args[i], b->args[i])) return false;
  return true;
}

void type_store::generalise(type *t) {
  t = repr(t);
  if (t->kind == type::var) {
    if (t->level > level && t->level != generic_level) t->level = generic_level;
    return;
  }
  for (type *a : t->args) generalise(a);
}

type *type_store::copy(type *t, std::map<type *, type *> &fresh, bool rigid, int var_level) {
  t = repr(t);
  if (t->kind == type::var) {
    if (t->level != generic_level) return t;
    auto it = fresh.find(t);
    if (it != fresh.end()) return it->second;
    type *n = rigid ? con(new_decl("'" + std::to_string(fresh.size()), 0)) : new_var(var_level);
    fresh[t] = n;
    return n;
  }
  bool changed = false;
  std::vector<type *> args;
  for (type *a : t->args) {
    args.push_back(copy(a, fresh, rigid, var_level));
    changed |= args.back() != repr(a);
  }
  return changed ? con(t->decl, std::move(args)) : t;
}

type *type_store::instantiate(type *t) {
  std::map<type *, type *> fresh;
  return copy(t, fresh, false, level);
}

type *type_store::instantiate(type *t, std::map<type *, type *> &fresh, int var_level) {
  return copy(t, fresh, false, var_level);
}

type *type_store::skolemise(type *t) {
  std::map<type *, type *> fresh;
  return copy(t, fresh, true, level);
}

// Printing: arrows (right-associative) bind loosest, then tuples, then applications written
// after their arguments ("int list", "(int, string) result").
std::string type_printer::print(type *t) { return print(t, 0); }

std::string type_printer::variable(type *t) {
  auto it = names_.find(t);
  if (it != names_.end()) return it->second;
  size_t n = names_.size();
  std::string name = "'";
  name += char('a' + n % 26);
  if (n >= 26) name += std::to_string(n / 26);
  return names_[t] = name;
}

std::string type_printer::print(type *t, int precedence) {
  t = repr(t);
  if (t->kind == type::var) return variable(t);
  const type_decl *d = t->decl;
  auto wrap = [&](int own, const std::string &s) { return precedence > own ? "(" + s + ")" : s; };
  if (d->name == "->") {
    std::string from = print(t->args[0], 1);  // named first, as read
    return wrap(0, from + " -> " + print(t->args[1], 0));
  }
  if (d->arity < 0) {
    std::string s;
    for (size_t i = 0; i < t->args.size(); i++) s += (i ? " * " : "") + print(t->args[i], 2);
    return wrap(1, s);
  }
  if (t->args.empty()) return d->name;
  if (t->args.size() == 1) return print(t->args[0], 3) + " " + d->name;
  std::string s = "(";
  for (size_t i = 0; i < t->args.size(); i++) s += (i ? ", " : "") + print(t->args[i], 0);
  return s + ") " + d->name;
}

std::string type_printer::sexpr(type *t) {
  t = repr(t);
  if (t->kind == type::var) return variable(t);
  const type_decl *d = t->decl;
  if (t->args.empty()) return d->name;
  std::string s = "(" + (d->arity < 0 ? std::string("*") : d->name);
  while (d->name == "->" && repr(t->args[1])->kind == type::con &&
         repr(t->args[1])->decl == d) {  // curried: one arrow
    s += " " + sexpr(t->args[0]);
    t = repr(t->args[1]);
  }
  for (type *a : t->args) s += " " + sexpr(a);
  return s + ")";
}

} // namespace vornc
