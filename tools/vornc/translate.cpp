// The checked tree to the lambda language (lambda.h). A match becomes a catch: its dispatch
// (one switch for flat patterns, else the decision trees of decision_tree.h) as the body, and
// each case's code a join point that the dispatch raises to, with the case's variables as
// arguments when they are loaded there. A case's guard, when false, raises to the tree of the
// cases after it. The scrutinee and the other values the translation keeps are variables
// without a name, which no debug event records.
#include "lambda.h"

#include <algorithm>
#include <map>

#include "decision_tree.h"
#include "program.h"

namespace vornc::lam {

ptr make(kind k, std::vector<ptr> args) {
  auto n = std::make_unique<node>();
  n->k = k;
  n->args = std::move(args);
  return n;
}

ptr constant(int32_t n) {
  ptr c = make(kind::constant);
  c->value = n;
  return c;
}

namespace {

ptr var(variable *v) {
  ptr n = make(kind::var);
  n->var = v;
  return n;
}

ptr field(ptr of, int index) {
  ptr n = make(kind::prim, {});
  n->args.push_back(std::move(of));
  n->oper = op::field;
  n->value = index;
  return n;
}

ptr prim2(op o, ptr a, ptr b) {
  ptr n = make(kind::prim);
  n->args.push_back(std::move(a));
  n->args.push_back(std::move(b));
  n->oper = o;
  return n;
}

ptr if_(ptr c, ptr a, ptr b) {
  ptr n = make(kind::if_);
  n->args.push_back(std::move(c));
  n->args.push_back(std::move(a));
  n->args.push_back(std::move(b));
  return n;
}

ptr raise_to(int label, std::vector<ptr> args = {}) {
  ptr n = make(kind::raise_static, std::move(args));
  n->label = label;
  return n;
}

ptr reraise(variable *v) {
  ptr n = make(kind::raise);
  n->args.push_back(var(v));
  n->value = 1;
  return n;
}

void set_site(node &n, const expr &e) {
  n.has_site = true;
  n.at = {e.where, e.end, e.defname};
}

struct translator {
  program &prog;
  module_code &out;

  // The node of e, which records that it translates e.
  ptr tr(expr &e) {
    ptr n = node_of(e);
    n->source = &e;
    return n;
  }
  ptr node_of(expr &e);

  variable *temporary(lambda *owner) {
    prog.variables.emplace_back();
    variable *v = &prog.variables.back();
    v->owner = owner;
    out.temporaries.insert(v);
    return v;
  }
  lambda *owner = nullptr;  // the function being translated

  int new_label() { return out.labels++; }

  const module_unit &module_named(const std::string &name) {
    for (auto &m : prog.modules)
      if (m.name == name) return m;
    throw std::logic_error("no module " + name);
  }

  // A local's value: through its box when boxed.
  ptr load(variable *v) {
    if (!v->boxed()) return var(v);
    return field(var(v), 0);
  }

  std::vector<ptr> all(std::vector<expr_ptr> &args, size_t first = 0) {
    std::vector<ptr> out;
    for (size_t i = first; i < args.size(); i++) out.push_back(tr(*args[i]));
    return out;
  }

  // The value `init` bound to v in `body`: boxed when v needs a box.
  ptr let(variable *v, ptr init, ptr body) {
    if (v->boxed()) {
      ptr box = make(kind::prim);
      box->args.push_back(std::move(init));
      box->oper = op::makeblock;
      init = std::move(box);
    }
    ptr n = make(kind::let);
    n->var = v;
    n->args.push_back(std::move(init));
    n->args.push_back(std::move(body));
    return n;
  }

  std::unique_ptr<function> fn_of(lambda &l) {
    auto f = std::make_unique<function>();
    f->name = l.name;
    f->params = l.params;
    f->free = l.free;
    f->start = {l.body->where, l.body->end, l.body->defname};
    lambda *saved = owner;
    owner = &l;
    ptr body = tr(*l.body);
    // A boxed parameter gets its box at the function's start.
    std::vector<ptr> start;
    for (variable *p : l.params)
      if (p->boxed()) {
        ptr box = make(kind::prim);
        box->args.push_back(var(p));
        box->oper = op::makeblock;
        ptr set = make(kind::assign);
        set->var = p;
        set->args.push_back(std::move(box));
        start.push_back(std::move(set));
      }
    if (!start.empty()) {  // the body's statement starts before the boxes
      start.push_back(std::move(body));
      body = make(kind::seq, std::move(start));
      body->source = l.body.get();
    }
    f->body = std::move(body);
    owner = saved;
    return f;
  }

  ptr set_var(expr &e) {
    variable *v = e.var;
    ptr value = tr(*e.args[0]);
    if (!v->boxed()) {
      ptr n = make(kind::assign);
      n->var = v;
      n->args.push_back(std::move(value));
      return n;
    }
    ptr n = make(kind::prim);
    n->args.push_back(var(v));
    n->args.push_back(std::move(value));
    n->oper = op::setfield;
    n->value = 0;
    return n;
  }

  ptr apply(expr &e) {
    std::vector<ptr> args = all(e.args);
    if (args.size() == 1) args.push_back(constant(0));  // a call without arguments passes unit
    ptr n = make(kind::apply, std::move(args));
    set_site(*n, e);
    return n;
  }

  // A field of a flat float record: (. r f), (set-field! r f v) and the fields `with` copies.
  static bool flat_field(const expr &e) {
    return e.form == source_form::record_field && e.field->owner->flat;
  }

  // An array of floats is flat; one whose elements may be floats is made flat by the runtime
  // when they are.
  ptr array_literal(expr &e, ptr block) {
    if (e.form != source_form::array_literal || !e.element || e.args.empty()) return block;
    if (prog.types.expand(e.element)->decl == prog.types.float_) {
      block->oper = op::makefloatblock;
      return block;
    }
    if (!may_be_float(e.element)) return block;
    ptr n = make(kind::ccall);
    n->args.push_back(std::move(block));
    n->name = "vorn_make_array";
    n->where = e.where;
    set_site(*n, e);
    return n;
  }

  ptr prim(expr &e) {
    ptr n = make(kind::prim, all(e.args));
    n->oper = e.oper;
    n->value = int32_t(e.integer);
    if (e.oper == op::div || e.oper == op::mod || e.oper == op::perform || e.oper == op::resume ||
        e.oper == op::reperform)
      set_site(*n, e);
    if (const char *p = access_primitive(e)) {
      n->k = kind::ccall;
      n->name = p;
      n->where = e.where;
      set_site(*n, e);
    } else if (e.oper == op::vset && e.bounds_checked) {
      n->pop = prim_op::checked_store;
      n->name = "vorn_array_set_addr";
      n->where = e.where;
      set_site(*n, e);
    }
    if (e.oper == op::makeblock && e.form == source_form::record_build && e.record->flat) {
      n->oper = op::makefloatblock;
      return n;
    }
    if (flat_field(e)) n->oper = e.oper == op::field ? op::floatfield : op::setfloatfield;
    if (e.oper == op::makeblock) return array_literal(e, std::move(n));
    return n;
  }

  // Whether values of type t may be floats: unknown and abstract types may.
  bool may_be_float(type *t) {
    t = prog.types.expand(t);
    return t->kind == type::var || t->decl == prog.types.float_ || t->decl->abstract;
  }

  // Element accesses. In a checked module the runtime's primitives check the index unless the
  // access is named unsafe, and an array whose elements may be floats may be a flat float
  // array, which only the generic primitives read. A checked store into an array known to hold
  // no floats is checked inline (see prim_op::checked_store); the other accesses, and those of
  // untyped modules, are instructions (null here).
  const char *access_primitive(const expr &e) {
    bool generic = e.element && may_be_float(e.element);
    switch (e.oper) {
    case op::vget:
      if (e.bounds_checked) return generic ? "vorn_array_get" : "vorn_array_get_addr";
      return generic ? "vorn_array_unsafe_get" : nullptr;
    case op::vset:
      if (e.bounds_checked) {
        if (e.element && !generic) return nullptr;
        return generic ? "vorn_array_set" : "vorn_array_set_addr";
      }
      return generic ? "vorn_array_unsafe_set" : nullptr;
    case op::sget:
      if (!e.bounds_checked) return nullptr;
      return e.form == source_form::bytes_access ? "vorn_bytes_get" : "vorn_string_get";
    case op::bset: return e.bounds_checked ? "vorn_bytes_set" : nullptr;
    default: return nullptr;
    }
  }

  // --- matches -------------------------------------------------------------------------------

  // The value at `path` (steps of field_step) from the scrutinee.
  static ptr at_path(variable *root, const field_path &path) {
    ptr v = var(root);
    for (int f : path) {
      v = field(std::move(v), f < 0 ? -1 - f : f);
      if (f < 0) v->oper = op::floatfield;
    }
    return v;
  }

  ptr exception_of(const exception_decl &x) {
    ptr g = make(kind::global);
    g->global = x.where;
    return g;
  }

  // Whether the value at `path` is the exception x (of an exception value, its constructor).
  ptr is_exception(const exception_decl &x, variable *root, const field_path &path) {
    ptr v = at_path(root, path);
    if (x.arity) v = field(std::move(v), 0);
    return prim2(op::eq, std::move(v), exception_of(x));
  }

  // A condition made of the tests of c at `path` and its nested patterns, or null when c
  // matches every value there.
  ptr test(const match_case &c, variable *root, field_path &path) {
    ptr top = test_top(c, root, path);
    if (c.kind == match_case::alternatives) return top;
    std::vector<ptr> tests;
    if (top) tests.push_back(std::move(top));
    for (size_t i = 0; i < c.sub.size(); i++) {
      if (!c.sub[i]) continue;
      path.push_back(field_step(c, i));
      if (ptr t = test(*c.sub[i], root, path)) tests.push_back(std::move(t));
      path.pop_back();
    }
    if (tests.empty()) return nullptr;
    ptr all = std::move(tests.back());
    tests.pop_back();
    while (!tests.empty()) {
      ptr both = make(kind::and_);
      both->args.push_back(std::move(tests.back()));
      both->args.push_back(std::move(all));
      all = std::move(both);
      tests.pop_back();
    }
    return all;
  }

  // The test of the top of the pattern c (of an or-pattern, of all of it): whether one of its
  // alternatives matches, `(if a 1 (if b 1 c))`.
  ptr test_top(const match_case &c, variable *root, field_path &path) {
    switch (c.kind) {
    case match_case::integer:
      if (c.ctor && c.ctor->siblings_block > 0) return shape_test(*c.ctor, root, path);
      return prim2(op::eq, at_path(root, path), constant(c.value));
    case match_case::block:
      if (c.ctor->siblings_constant > 0 || c.ctor->siblings_block > 1)
        return shape_test(*c.ctor, root, path);
      return nullptr;
    case match_case::exception: return is_exception(*c.exn, root, path);
    case match_case::text: {
      ptr n = make(kind::ccall);
      n->args.push_back(at_path(root, path));
      n->args.push_back(tr(*c.constant));
      n->name = "vorn_string_equal";
      n->where = c.where;
          set_site(*n, *c.constant);
      return n;
    }
    case match_case::alternatives: {
      ptr any;
      for (size_t i = c.sub.size(); i-- > 0;) {
        ptr t = test(*c.sub[i], root, path);
        if (!t) t = constant(1);
        any = any ? if_(std::move(t), constant(1), std::move(any)) : std::move(t);
      }
      return any;
    }
    case match_case::any: case match_case::tuple: case match_case::record: break;
    }
    return nullptr;
  }

  // Whether the constructor at `path` is k: a switch on the constructor, 1 for k, else 0.
  ptr shape_test(const constructor &k, variable *root, const field_path &path) {
    ptr n = make(kind::switch_);
    n->args.push_back(at_path(root, path));
      n->sw = std::make_unique<switch_info>();
    switch_info &s = *n->sw;
    s.constants = k.siblings_constant;
    s.blocks = k.siblings_block;
    s.table.assign(size_t(s.constants + s.blocks), -1);
    s.table[size_t(k.arity ? k.siblings_constant + k.index : k.index)] = 0;
    s.actions.push_back(constant(1));
    s.fallback = constant(0);
    return n;
  }

  // The value the pattern c at `path`, which matches, binds to v; null when c does not bind v.
  ptr value_of(const match_case &c, const variable *v, variable *root, field_path &path) {
    if (c.binder == v) return at_path(root, path);
    if (c.kind == match_case::alternatives) {
      for (size_t j = 0; j < c.joined.size(); j++)
        if (c.joined[j] == v) return alternative(c, j, root, path);
      return nullptr;
    }
    for (size_t i = 0; i < c.fields.size() || i < c.sub.size(); i++) {
      path.push_back(field_step(c, i));
      ptr found;
      if (i < c.fields.size() && c.fields[i] == v) found = at_path(root, path);
      else if (i < c.sub.size() && c.sub[i]) found = value_of(*c.sub[i], v, root, path);
      path.pop_back();
      if (found) return found;
    }
    return nullptr;
  }

  // The value of the or-pattern c's j-th variable: that of the first alternative that matches,
  // tested again (the last one untested, since one does).
  ptr alternative(const match_case &c, size_t j, variable *root, field_path &path) {
    ptr value;
    for (size_t i = c.sub.size(); i-- > 0;) {
      ptr here = value_of(*c.sub[i], c.per_alternative[i][j], root, path);
      if (!value) {
        value = std::move(here);
        continue;
      }
      ptr t = test(*c.sub[i], root, path);
      value = t ? if_(std::move(t), std::move(here), std::move(value)) : std::move(here);
    }
    return value;
  }

  // The values of the variables of the flat or nested pattern c at `path`, in the order they
  // are bound.
  void field_values(match_case &c, variable *root, field_path &path,
                    std::vector<std::pair<variable *, ptr>> &out) {
    if (c.kind == match_case::alternatives) {
      for (size_t j = 0; j < c.joined.size(); j++)
        out.push_back({c.joined[j], alternative(c, j, root, path)});
      return;
    }
    for (size_t i = 0; i < c.fields.size(); i++) {
      if (!c.fields[i]) continue;
      path.push_back(field_step(c, i));
      out.push_back({c.fields[i], at_path(root, path)});
      path.pop_back();
    }
    for (size_t i = 0; i < c.sub.size(); i++) {
      if (!c.sub[i]) continue;
      path.push_back(field_step(c, i));
      match_case &s = *c.sub[i];
      if (s.binder) out.push_back({s.binder, at_path(root, path)});
      field_values(s, root, path, out);
      path.pop_back();
    }
  }

  // The code of one case whose pattern matched the scrutinee `root`: its variables bound, the
  // guard (to the join point `rejected` when false) and the body.
  ptr case_code(match_case &c, variable *root, int rejected) {
    std::vector<std::pair<variable *, ptr>> bound;
    field_path path;
    field_values(c, root, path, bound);
    ptr body = tr(*c.body);
    if (c.guard) body = if_(tr(*c.guard), std::move(body), raise_to(rejected));
    if (c.binder) {
      if (c.binder->boxed()) {
        bound.push_back({c.binder, var(root)});
      } else {
        ptr a = make(kind::alias);
        a->var = c.binder;
        a->args.push_back(var(root));
        a->args.push_back(std::move(body));
        body = std::move(a);
      }
    }
    for (size_t i = bound.size(); i-- > 0;)
      body = let(bound[i].first, std::move(bound[i].second), std::move(body));
    return body;
  }

  static bool exhaustive(const expr &e) {
    if (!e.match_typed) return false;
    std::vector<bool> seen(size_t(e.match_constants + e.match_blocks));
    for (auto &c : e.cases) {
      if (!c.flat() || c.guard) continue;
      if (c.kind == match_case::integer) seen[size_t(c.value)] = true;
      if (c.kind == match_case::block) seen[size_t(e.match_constants + c.value)] = true;
    }
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  }

  // The cases of a match or handler on the value of `root`; an exception no case matches is
  // raised again.
  ptr cases(expr &e, variable *root) {
    if (!e.cases.empty() && e.cases.back().synthetic && exhaustive(e)) e.cases.pop_back();
    bool flat = std::all_of(e.cases.begin(), e.cases.end(),
                            [](const match_case &c) { return c.simple(); });
    if (flat) return flat_cases(e, root);
    if (ptr t = tree_cases(e, root)) return t;
    return sequential_cases(e, root);
  }

  // One dispatch on the top of the scrutinee to each case's code.
  ptr flat_cases(expr &e, variable *root) {
    ptr n = make(kind::catch_);
    int fallback = -1;
    for (auto &c : e.cases) {
      handler h;
      h.label = new_label();
      h.body = case_code(c, root, -1);
      if (c.catch_all() && fallback < 0) fallback = h.label;
      n->handlers.push_back(std::move(h));
    }
    if (fallback < 0) {
      handler h;
      h.label = fallback = new_label();
      h.body = reraise(root);
      n->handlers.push_back(std::move(h));
    }
    n->args.push_back(dispatch(e, n->handlers, fallback, root));
    return n;
  }

  ptr dispatch(expr &e, std::vector<handler> &hs, int fallback, variable *root) {
    ptr n = make(kind::switch_);
    n->args.push_back(var(root));
    n->sw = std::make_unique<switch_info>();
    switch_info &s = *n->sw;
    auto action = [&](size_t i) {
      s.actions.push_back(raise_to(hs[i].label));
      return int(s.actions.size()) - 1;
    };
    if (e.match_typed) {
      s.constants = e.match_constants;
      s.blocks = e.match_blocks;
      s.table.assign(size_t(s.constants + s.blocks), -1);
      for (size_t i = e.cases.size(); i-- > 0;) {
        auto &c = e.cases[i];
        if (c.kind == match_case::integer) s.table[size_t(c.value)] = action(i);
        if (c.kind == match_case::block) s.table[size_t(s.constants + c.value)] = action(i);
      }
      s.fallback = raise_to(fallback);
      return n;
    }
    s.by_constructor = false;
    for (size_t i = 0; i < e.cases.size(); i++)
      if (e.cases[i].kind == match_case::integer) {
        s.values.push_back(e.cases[i].value);
        action(i);
      }
    ptr rest = raise_to(fallback);
    for (size_t i = e.cases.size(); i-- > 0;) {
      auto &c = e.cases[i];
      if (c.kind != match_case::exception) continue;
      rest = if_(is_exception(*c.exn, root, {}), raise_to(hs[i].label), std::move(rest));
    }
    s.fallback = std::move(rest);
    return n;
  }

  // The decision trees of the cases (decision_tree.h): that of all cases, the body of the
  // catch, and for each case with a guard that of the cases after it, a join point where the
  // guard goes when false. A leaf raises to its case's code with its variables, whose join
  // point is eager (placed at the first leaf). Null when a tree would be too large.
  ptr tree_cases(expr &e, variable *root) {
    constexpr int budget = 2000;
    std::map<size_t, std::unique_ptr<decision>> trees;
    std::map<size_t, int> starts;
    for (size_t i = 0; i <= e.cases.size(); i++) {
      if (i > 0 && !e.cases[i - 1].guard) continue;
      if (!(trees[i] = decision_tree(e.cases, i, budget))) return nullptr;
      starts[i] = new_label();
    }
    std::vector<int> bodies(e.cases.size());
    for (auto &b : bodies) b = new_label();
    ptr n = make(kind::catch_);
    for (auto &[first, tree] : trees) {
      ptr code = decide(*tree, e, root, bodies);
      if (first == 0) {
        n->args.push_back(std::move(code));
        continue;
      }
      handler h;
      h.label = starts[first];
      h.body = std::move(code);
      n->handlers.push_back(std::move(h));
    }
    for (size_t i = 0; i < e.cases.size(); i++) {
      match_case &c = e.cases[i];
      handler h;
      h.label = bodies[i];
      h.params = case_variables(c);
      h.eager = true;
      ptr body = tr(*c.body);
      if (c.guard) body = if_(tr(*c.guard), std::move(body), raise_to(starts.at(i + 1)));
      h.body = std::move(body);
      n->handlers.push_back(std::move(h));
    }
    return n;
  }

  // `tests`: the decisions that lead to d (a leaf's raise records it, see handler::eager).
  ptr decide(const decision &d, expr &e, variable *root, const std::vector<int> &bodies,
             int tests = 0) {
    switch (d.kind) {
    case decision::fail: return reraise(root);
    case decision::leaf: {
      std::vector<variable *> vars = case_variables(e.cases[d.case_index]);
      std::vector<ptr> args;
      for (size_t j = 0; j < vars.size(); j++) {
        ptr v = at_path(root, d.bindings[j]);
        if (vars[j]->boxed()) {
          ptr box = make(kind::prim);
          box->args.push_back(std::move(v));
          box->oper = op::makeblock;
          v = std::move(box);
        }
        args.push_back(std::move(v));
      }
      ptr r = raise_to(bodies[d.case_index], std::move(args));
      r->value = tests;
      return r;
    }
    case decision::shape: {
      const constructor &k = *d.heads[0]->ctor;
      ptr n = make(kind::switch_);
      n->args.push_back(at_path(root, d.at));
      n->sw = std::make_unique<switch_info>();
      switch_info &s = *n->sw;
      s.constants = k.siblings_constant;
      s.blocks = k.siblings_block;
      s.table.assign(size_t(s.constants + s.blocks), -1);
      for (size_t i = 0; i < d.heads.size(); i++) {
        const match_case *h = d.heads[i];
        int entry = h->kind == match_case::integer ? h->ctor->index
                                                    : k.siblings_constant + h->ctor->index;
        s.table[size_t(entry)] = int(i);
        s.actions.push_back(decide(*d.children[i], e, root, bodies, tests + 1));
      }
      if (d.otherwise) s.fallback = decide(*d.otherwise, e, root, bodies, tests + 1);
      return n;
    }
    case decision::tests: break;
    }
    bool integers = d.heads.size() > 1 &&
                    std::all_of(d.heads.begin(), d.heads.end(), [](const match_case *h) {
                      return h->kind == match_case::integer;
                    });
    if (integers) {
      ptr n = make(kind::switch_);
      n->args.push_back(at_path(root, d.at));
      n->sw = std::make_unique<switch_info>();
      n->sw->by_constructor = false;
      for (size_t i = 0; i < d.heads.size(); i++) {
        n->sw->values.push_back(d.heads[i]->value);
        n->sw->actions.push_back(decide(*d.children[i], e, root, bodies, tests + 1));
      }
      n->sw->fallback = decide(*d.otherwise, e, root, bodies, tests + 1);
      return n;
    }
    ptr rest = decide(*d.otherwise, e, root, bodies, tests + 1);
    for (size_t i = d.heads.size(); i-- > 0;) {
      field_path path = d.at;
      ptr t = test_top(*d.heads[i], root, path);
      ptr child = decide(*d.children[i], e, root, bodies, tests + 1);
      rest = t ? if_(std::move(t), std::move(child), std::move(rest)) : std::move(child);
    }
    return rest;
  }

  // When the trees would be too large: the cases in turn, each testing its whole pattern and
  // going on to the next one (a join point) when it fails; none after an irrefutable one.
  ptr sequential_cases(expr &e, variable *root) {
    ptr n = make(kind::catch_);
    ptr *attempt = nullptr;
    for (match_case &c : e.cases) {
      int next = new_label();
      field_path path;
      ptr t = test(c, root, path);
      ptr code = case_code(c, root, next);
      ptr here = t ? if_(std::move(t), std::move(code), raise_to(next)) : std::move(code);
      if (attempt) *attempt = std::move(here);
      else n->args.push_back(std::move(here));
      if (c.irrefutable()) return n;
      handler h;
      h.label = next;
      n->handlers.push_back(std::move(h));
      attempt = &n->handlers.back().body;
    }
    *attempt = reraise(root);
    return n;
  }

  ptr match(expr &e) {
    variable *s = temporary(owner);
    ptr scrutinee = tr(*e.args[0]);
    ptr n = make(kind::let);
    n->var = s;
    n->args.push_back(std::move(scrutinee));
    n->args.push_back(cases(e, s));
    return n;
  }

  ptr try_(expr &e) {
    variable *x = temporary(owner);
    ptr n = make(kind::try_);
    n->var = x;
    n->args.push_back(tr(*e.args[0]));
    n->args.push_back(cases(e, x));
    return n;
  }
};

ptr translator::node_of(expr &e) {
  switch (e.kind) {
  case ekind::integer: return constant(int32_t(e.integer));
  case ekind::global:
    // A function reads itself from its own closure unless the definition is ever assigned.
    if (e.fn && !module_named(e.global.name).assigned.count(e.global.field))
      return make(kind::self);
    [[fallthrough]];
  case ekind::string_const:
  case ekind::float_const: {
    ptr n = make(kind::global);
    n->global = e.global;
    return n;
  }
  case ekind::var: return load(e.var);
  case ekind::set_var: return set_var(e);
  case ekind::set_global: {
    ptr n = make(kind::set_global, all(e.args));
    n->global = e.global;
    return n;
  }
  case ekind::lambda: {
    ptr n = make(kind::function);
    n->fns.push_back(fn_of(*e.fn));
    return n;
  }
  case ekind::let: {
    ptr init = tr(*e.args[0]);
    return let(e.var, std::move(init), tr(*e.args[1]));
  }
  case ekind::letrec: {
    ptr n = make(kind::letrec);
    n->vars = e.vars;
    for (size_t k = 0; k < e.vars.size(); k++) n->fns.push_back(fn_of(*e.args[k]->fn));
    n->args.push_back(tr(*e.args[e.vars.size()]));
    return n;
  }
  case ekind::if_: {
    // A chain of ifs in else branches (a cond) in a loop, as the other phases take it.
    ptr chain;
    ptr *rest = &chain;
    for (expr *cur = &e;; cur = cur->args[2].get()) {
      ptr n = make(kind::if_);
      n->args.push_back(tr(*cur->args[0]));
      n->args.push_back(tr(*cur->args[1]));
      n->args.emplace_back();
      *rest = std::move(n);
      rest = &(*rest)->args[2];
      if (cur->args[2]->kind != ekind::if_) {
        *rest = tr(*cur->args[2]);
        return chain;
      }
    }
  }
  case ekind::and_: return make(kind::and_, all(e.args));
  case ekind::or_: return make(kind::or_, all(e.args));
  case ekind::seq: return make(kind::seq, all(e.args));
  case ekind::while_: return make(kind::while_, all(e.args));
  case ekind::for_: {
    ptr n = make(kind::for_, all(e.args));
    n->var = e.var;
    n->down = e.for_down;
    return n;
  }
  case ekind::prim: return prim(e);
  case ekind::ccall: {
    ptr n = make(kind::ccall, all(e.args));
    n->name = e.prim->name;
    n->where = e.where;
    set_site(*n, e);
    return n;
  }
  case ekind::apply: return apply(e);
  case ekind::match: return match(e);
  case ekind::try_: return try_(e);
  case ekind::raise: {
    ptr n = make(kind::raise, all(e.args));
    n->value = e.raise_kind;
    set_site(*n, e);
    return n;
  }
  }
  throw std::logic_error("translate: unknown expression");
}

} // namespace

std::vector<module_code> translate(program &p) {
  std::vector<module_code> out;
  for (auto &m : p.modules) {
    out.emplace_back();
    out.back().name = m.name;
    translator t{p, out.back()};
    for (auto &init : m.inits)
      out.back().forms.push_back(
          {init.field, t.tr(*init.body), {init.body->where, init.body->end, init.body->defname}});
  }
  return out;
}

} // namespace vornc::lam
