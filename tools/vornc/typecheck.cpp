// Inference (Hindley–Milner with levels) over the resolved tree of a module: the top-level
// definitions in the order of their dependencies, each group of mutually dependent ones at
// once; `let`, `letrec` and definitions generalised when their expression is a value.
#include "typecheck.h"

#include "patterns.h"

#include <algorithm>
#include <set>

namespace vornc {

namespace {

// Top-level forms whose bodies refer to each other's definitions, in an order where every
// group comes after the groups it refers to (Tarjan's algorithm, without recursion).
std::vector<std::vector<size_t>> dependency_groups(const module_unit &m) {
  size_t n = m.inits.size();
  std::map<int, size_t> init_of_field;
  for (size_t i = 0; i < n; i++)
    if (m.inits[i].field >= 0) init_of_field[m.inits[i].field] = i;
  std::vector<std::vector<size_t>> uses(n);
  for (size_t i = 0; i < n; i++) {
    std::vector<const expr *> pending{m.inits[i].body.get()};
    while (!pending.empty()) {
      const expr *e = pending.back();
      pending.pop_back();
      if (e->kind == ekind::global && e->global.name == m.name) {
        auto it = init_of_field.find(e->global.field);
        if (it != init_of_field.end()) uses[i].push_back(it->second);
      }
      if (e->kind == ekind::lambda) pending.push_back(e->fn->body.get());
      for (auto &a : e->args) pending.push_back(a.get());
      for (auto &c : e->cases) {
        pending.push_back(c.body.get());
        if (c.guard) pending.push_back(c.guard.get());
      }
    }
  }
  std::vector<std::vector<size_t>> groups;
  std::vector<int> index(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<size_t> stack;
  int counter = 0;
  for (size_t root = 0; root < n; root++) {
    if (index[root] >= 0) continue;
    std::vector<std::pair<size_t, size_t>> walk{{root, 0}};  // node, next use to visit
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!walk.empty()) {
      auto &[v, next] = walk.back();
      if (next < uses[v].size()) {
        size_t w = uses[v][next++];
        if (index[w] < 0) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          walk.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      size_t done = v;
      walk.pop_back();
      if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
      if (low[done] == index[done]) {
        std::vector<size_t> group;
        size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          group.push_back(w);
        } while (w != done);
        std::sort(group.begin(), group.end());
        groups.push_back(std::move(group));
      }
    }
  }
  return groups;
}

using record_field_t = vornc::record_field;

struct checker {
  program &prog;
  module_unit &mod;
  type_store &ts;
  std::map<const variable *, type *> vars;
  // The variables of the annotations: one per variable the parser made for a top-level form.
  std::map<type *, type *> annotation_vars;
  int definition_level = 2;
  // Comparisons whose operands must be integers, characters, booleans or unit, resolved when
  // their type is generalised or the top-level form ends.
  std::vector<std::pair<type *, const expr *>> comparisons;

  checker(program &p, module_unit &m) : prog(p), mod(m), ts(p.types) {}

  type *base(const type_decl *d) { return ts.con(d); }

  [[noreturn]] static void fail(const position &at, const std::string &m) {
    throw compile_error(at, m);
  }

  // Unifies the type of e with the type expected there.
  void expect(const expr &e, type *actual, type *expected) {
    if (ts.unify(actual, expected)) return;
    type_printer p;
    std::string a = p.print(actual);
    fail(e.where, "this expression has type " + a + " but an expression was expected of type " +
                      p.print(expected));
  }

  // The type of e must be `expected`, which is known before e is inferred: the forms that build
  // values, and those whose value is one of their parts, take it down to their parts, so that a
  // mismatch is reported at the part that has the wrong type.
  type *check(const expr &e, type *expected) {
    type *t = infer(e, expected);
    expect(e, t, expected);
    return t;
  }

  type *annotation(type *t) { return ts.instantiate(t, annotation_vars, definition_level); }

  // The type of e, of which `expected`, when given, is the type expected of it.
  type *infer(const expr &e, type *expected = nullptr) {
    if (e.annotations.empty()) return infer_node(e, expected);
    type *declared = annotation(e.annotations.front());
    type *t = infer_node(e, declared);
    for (type *a : e.annotations) expect(e, t, a == e.annotations.front() ? declared : annotation(a));
    return t;
  }

  // The parts of the type expected of a value built from them, where it is of that shape (`made`
  // with fresh variables in place of the parts).
  void expect_shape(type *made, type *expected) {
    if (expected) ts.unify(made, expected);  // if it cannot be, the whole is reported
  }

  type *infer_node(const expr &e, type *expected) {
    switch (e.kind) {
    case ekind::integer: return literal(e, expected);
    case ekind::string_const: return base(ts.string_);
    case ekind::float_const: return base(ts.float_);
    case ekind::var: return ts.instantiate(vars.at(e.var));
    case ekind::global: return global(e);
    case ekind::set_var:
      check(*e.args[0], vars.at(e.var));
      return base(ts.unit_);
    case ekind::set_global: return assign_global(e);
    case ekind::lambda: return function(*e.fn);
    case ekind::let: return let(e, expected);
    case ekind::letrec: return letrec(e, expected);
    case ekind::if_: return conditional(e, expected);
    case ekind::seq: {
      type *t = nullptr;
      for (size_t i = 0; i < e.args.size(); i++)
        t = infer(*e.args[i], i + 1 == e.args.size() ? expected : nullptr);
      return t;
    }
    case ekind::while_:
      check(*e.args[0], base(ts.bool_));
      infer(*e.args[1]);
      return base(ts.unit_);
    case ekind::for_:
      check(*e.args[0], base(ts.int_));
      check(*e.args[1], base(ts.int_));
      vars[e.var] = base(ts.int_);
      infer(*e.args[2]);
      return base(ts.unit_);
    case ekind::prim:  // an operator, or one of the compiler's primitives declared by an extern
      return e.prim ? declared_call(e) : primitive(e, expected);
    case ekind::ccall: return declared_call(e);
    case ekind::apply:
      if (e.form == source_form::handler || e.form == source_form::shallow_handler) return handler(e);
      if (e.args.size() == 1) return apply_to_unit(*e.args[0]);
      return apply(e, *e.args[0], infer(*e.args[0]), 1);
    case ekind::match: return match(e, expected);
    case ekind::raise:
      check(*e.args[0], base(ts.exn_));
      return ts.fresh();
    case ekind::try_: return handlers(e);
    case ekind::and_:
    case ekind::or_:
      check(*e.args[0], base(ts.bool_));
      check(*e.args[1], base(ts.bool_));
      return base(ts.bool_);
    }
    return ts.fresh();
  }

  // A primitive applied to all its operands.
  type *declared_call(const expr &e) {
    if (!e.declared) return untyped(e, 0);
    return apply(e, e, ts.instantiate(e.declared), 0);
  }

  // The operands of something without types (a primitive declared by arity): any type.
  type *untyped(const expr &e, size_t first) {
    for (size_t i = first; i < e.args.size(); i++) infer(*e.args[i]);
    return ts.fresh();
  }

  type *literal(const expr &e, type *expected) {
    switch (e.form) {
    case source_form::char_literal: return base(ts.char_);
    case source_form::bool_literal: return base(ts.bool_);
    case source_form::unit_literal:
    case source_form::missing_else: return base(ts.unit_);
    case source_form::constant_constructor: return construct(e.ctor, e, 0, expected);
    case source_form::list_end: return construct(list_constructor(e, 0), e, 0, expected);
    default: return base(ts.int_);
    }
  }

  // The Nil or Cons visible where (list ...) is written, which it builds.
  const constructor *list_constructor(const expr &e, int arity) {
    const constructor *k = e.ctor;
    if (!k || k->arity != arity || k->siblings_constant != 1 || k->siblings_block != 1)
      fail(e.where, "(list ...) builds lists of the constructors Nil and (Cons head tail) of "
                    "one type, which are not declared so");
    return k;
  }


  // A constructor applied to the operands of e from `first` on.
  type *construct(const constructor *k, const expr &e, size_t first, type *expected) {
    if (!k || !k->result) return untyped(e, first);
    std::map<type *, type *> fresh;
    type *r = ts.instantiate(k->result, fresh, ts.level);
    expect_shape(r, expected);
    for (size_t i = first; i < e.args.size(); i++)
      check(*e.args[i], ts.instantiate(k->fields[i - first], fresh, ts.level));
    return r;
  }

  // An exception value, or an effect to perform (of a result unknown when declared by arity).
  type *exception_type(const exception_decl *x) {
    if (!x->effect) return base(ts.exn_);
    return ts.con(ts.eff_, {x->typed ? x->effect_result : ts.fresh()});
  }

  type *global(const expr &e) {
    if (e.form == source_form::exception_constant) {
      if (e.exn->arity && !e.exn->typed) return ts.fresh();  // the constructor itself
      if (e.exn->arity)
        fail(e.where, "exception " + e.exn->name + " expects " + std::to_string(e.exn->arity) +
                          " argument" + (e.exn->arity == 1 ? "" : "s"));
      return exception_type(e.exn);
    }
    return ts.instantiate(definition_type(e.global));
  }

  std::string definition_name(const global_ref &g) {
    for (module_unit &m : prog.modules)
      if (m.name == g.name)
        for (auto &[n, f] : m.definitions)
          if (f == g.field) return n;
    return "";
  }

  // The scheme of a module definition; an untyped module's definitions have any type.
  type *definition_type(const global_ref &g) {
    for (module_unit &m : prog.modules)
      if (m.name == g.name) {
        auto it = m.definition_types.find(g.field);
        if (it != m.definition_types.end()) return it->second;
      }
    return ts.fresh();
  }

  // The definitions a module assigns itself are never generalised; one of another module may be
  // assigned only if its type is not polymorphic, or two uses could see it at two types.
  type *assign_global(const expr &e) {
    type *t = definition_type(e.global);
    if (polymorphic(t)) {
      type_printer p;
      fail(e.where, e.global.name + "." + definition_name(e.global) + " has the polymorphic type " +
                        p.print(t) + " and cannot be assigned");
    }
    check(*e.args[0], t);
    return base(ts.unit_);
  }

  type *function(const lambda &l) {
    std::vector<type *> params;
    for (variable *p : l.params) {
      type *t = p->unit_parameter ? base(ts.unit_) : p->annotation ? annotation(p->annotation)
                                                                   : ts.fresh();
      vars[p] = t;
      params.push_back(t);
    }
    return ts.arrows(params, infer(*l.body));
  }

  // Applies a function of type f (the value of expression `fn`) to the operands of e from
  // `first` on: curried, so that each operand is given to the result of the previous one.
  type *apply(const expr &e, const expr &fn, type *f, size_t first) {
    type *whole = f;
    for (size_t i = first; i < e.args.size(); i++) {
      type *t = ts.expand(f);
      if (t->kind == type::var) {
        type *arrow = ts.arrow(ts.fresh(), ts.fresh());
        ts.unify(t, arrow);
        t = arrow;
      } else if (t->decl != ts.arrow_) {
        type_printer p;
        if (i == first)
          fail(fn.where, "this expression has type " + p.print(whole) +
                             "; it is not a function, it cannot be applied");
        fail(fn.where, "this function has type " + p.print(whole) +
                           "; it is applied to too many arguments");
      }
      check(*e.args[i], t->args[0]);
      f = t->args[1];
    }
    return f;
  }

  // (f), which passes unit.
  type *apply_to_unit(const expr &fn) {
    type *result = ts.fresh();
    check(fn, ts.arrow(base(ts.unit_), result));
    return result;
  }

  // The let's variable is polymorphic when its expression is a value and it is never assigned.
  void bind(variable *v, type *t, const expr &init) {
    if (!v->assigned && value(init)) generalise(t);
    settle(t);
    vars[v] = t;
  }

  void generalise(type *t) {
    resolve_comparisons(false);
    ts.generalise(t);
  }

  // The variables of a bound type that are not generalised are each one type for good, which
  // later uses may decide: they go down to the level of the binding, so that no later binding
  // (a function using them, in a let or a later top-level group of this module or another)
  // generalises them with its own.
  void settle(type *t) {
    t = repr(t);
    if (t->kind == type::var && t->level != generic_level) t->level = std::min(t->level, ts.level);
    for (type *a : t->args) settle(a);
  }

  // Values: what evaluating creates nothing mutable and calls nothing.
  static bool value(const expr &e) {
    switch (e.kind) {
    case ekind::integer:
    case ekind::string_const:
    case ekind::float_const:
    case ekind::var:
    case ekind::global:
    case ekind::lambda: return true;
    case ekind::let: return value(*e.args[0]) && value(*e.args[1]);
    case ekind::prim:
      if (e.oper != op::makeblock ||
          (e.form != source_form::constructor_block && e.form != source_form::list_cell &&
           e.form != source_form::exception_block && e.form != source_form::tuple &&
           (e.form != source_form::record_build || e.record->has_mutable)))
        return false;
      return std::all_of(e.args.begin(), e.args.end(), [](auto &a) { return value(*a); });
    default: return false;
    }
  }

  type *let(const expr &e, type *expected) {
    ts.level++;
    type *t = infer(*e.args[0]);
    ts.level--;
    bind(e.var, t, *e.args[0]);
    return infer(*e.args[1], expected);
  }

  type *letrec(const expr &e, type *expected) {
    ts.level++;
    for (variable *v : e.vars) vars[v] = ts.fresh();
    for (size_t i = 0; i < e.vars.size(); i++) check(*e.args[i], vars[e.vars[i]]);
    ts.level--;
    for (variable *v : e.vars) generalise(vars[v]);
    return infer(*e.args.back(), expected);
  }

  // if, with the chain of ifs in its else branches (as cond makes) followed in a loop. A
  // missing branch is unit, and so must the other one be. The branches have the type expected
  // of the whole.
  type *conditional(const expr &first, type *expected) {
    type *result = ts.fresh();
    expect_shape(result, expected);
    const expr *e = &first;
    for (;;) {
      check(*e->args[0], base(ts.bool_));
      const expr &yes = *e->args[1], &no = *e->args[2];
      if (yes.form == source_form::missing_else || no.form == source_form::missing_else) {
        check(yes.form == source_form::missing_else ? no : yes, base(ts.unit_));
        expect(*e, base(ts.unit_), result);
        return result;
      }
      check(yes, result);
      if (no.kind != ekind::if_ || !no.annotations.empty()) {
        check(no, result);
        return result;
      }
      e = &no;
    }
  }

  type *comparison(const expr &e) {
    type *t = ts.fresh();
    check(*e.args[0], t);
    check(*e.args[1], t);
    comparisons.push_back({t, &e});
    return base(ts.bool_);
  }

  // Integer comparisons compare words: of integers, characters, booleans or unit. An operand
  // type still unknown when it would be generalised (or at the end of the top-level form, with
  // `all`) is int.
  void resolve_comparisons(bool all) {
    std::vector<std::pair<type *, const expr *>> left;
    for (auto &[t, e] : comparisons) {
      type *r = ts.expand(t);
      if (r->kind == type::var && (all || r->level > ts.level)) {
        ts.unify(r, base(ts.int_));
        r = ts.expand(r);
      }
      if (r->kind == type::var) {
        left.push_back({t, e});
        continue;
      }
      if (r->decl != ts.int_ && r->decl != ts.char_ && r->decl != ts.bool_ && r->decl != ts.unit_) {
        type_printer p;
        fail(e->where, "this comparison compares integers, characters or booleans, not values "
                       "of type " + p.print(t) + " (equal and compare compare structures, == "
                       "physical identity)");
      }
    }
    comparisons = std::move(left);
  }

  [[noreturn]] void raw(const expr &e) {
    fail(e.where, "raw block operations and effect instructions are allowed only in modules "
                  "marked (%untyped)");
  }

  type *operands(const expr &e, std::initializer_list<type *> ts_, type *result) {
    size_t i = 0;
    for (type *t : ts_) check(*e.args[i++], t);
    return result;
  }

  type *primitive(const expr &e, type *expected) {
    type *int_t = base(ts.int_), *bool_t = base(ts.bool_), *unit_t = base(ts.unit_),
         *char_t = base(ts.char_);
    switch (e.oper) {
    case op::neg: return operands(e, {int_t}, int_t);
    case op::add: case op::sub: case op::mul: case op::div: case op::mod: case op::land:
    case op::lor: case op::lxor: case op::lsl: case op::lsr: case op::asr:
      return operands(e, {int_t, int_t}, int_t);
    case op::eq: case op::ne: case op::lt: case op::le: case op::gt: case op::ge:
      return comparison(e);
    case op::ult: case op::uge: return operands(e, {int_t, int_t}, bool_t);
    case op::phys_eq: case op::phys_ne: {
      type *t = ts.fresh();
      return operands(e, {t, t}, bool_t);
    }
    case op::not_: return operands(e, {bool_t}, bool_t);
    case op::makeblock: return block(e, expected);
    case op::vlength: return operands(e, {ts.con(ts.array_, {ts.fresh()})}, int_t);
    case op::vget: {
      type *x = e.element = ts.fresh();
      return operands(e, {ts.con(ts.array_, {x}), int_t}, x);
    }
    case op::vset: {
      type *x = e.element = ts.fresh();
      return operands(e, {ts.con(ts.array_, {x}), int_t, x}, unit_t);
    }
    case op::sget:
      return operands(e, {base(e.form == source_form::bytes_access ? ts.bytes_ : ts.string_), int_t},
                      char_t);
    case op::bset: return operands(e, {base(ts.bytes_), int_t, char_t}, unit_t);
    case op::makefloatblock:
      for (auto &a : e.args) check(*a, base(ts.float_));
      return ts.con(ts.array_, {base(ts.float_)});
    case op::identity: raw(e);
    case op::perform: {
      type *x = ts.fresh();
      return operands(e, {ts.con(ts.eff_, {x})}, x);
    }
    case op::field:
    case op::setfield:
      if (e.form == source_form::record_field) return record_field(e);
      raw(e);
    case op::isint: case op::floatfield:
    case op::setfloatfield: case op::resume: case op::reperform: raw(e);
    }
    raw(e);
  }

  type *block(const expr &e, type *expected) {
    switch (e.form) {
    case source_form::constructor_block: return construct(e.ctor, e, 0, expected);
    case source_form::list_cell: return construct(list_constructor(e, 2), e, 0, expected);
    case source_form::exception_block: {  // the first operand is the exception's slot
      if (!e.exn->typed) untyped(e, 1);
      for (size_t i = 1; e.exn->typed && i < e.args.size(); i++)
        check(*e.args[i], e.exn->fields[i - 1]);
      return exception_type(e.exn);
    }
    case source_form::tuple: {
      std::vector<type *> parts;
      for (size_t i = 0; i < e.args.size(); i++) parts.push_back(ts.fresh());
      type *t = ts.con(ts.tuple_, parts);
      expect_shape(t, expected);
      for (size_t i = 0; i < e.args.size(); i++) check(*e.args[i], parts[i]);
      return t;
    }
    case source_form::record_build: {
      std::map<type *, type *> fresh;
      type *r = ts.instantiate(e.record->result, fresh, ts.level);
      expect_shape(r, expected);
      for (size_t i = 0; i < e.args.size(); i++)
        check(*e.args[i], ts.instantiate(e.record->fields[i].field, fresh, ts.level));
      return r;
    }
    case source_form::array_literal: {
      type *x = e.element = ts.fresh();
      type *t = ts.con(ts.array_, {x});
      expect_shape(t, expected);
      for (auto &a : e.args) check(*a, x);
      return t;
    }
    default: raw(e);
    }
  }

  // (. r f), (set-field! r f v).
  type *record_field(const expr &e) {
    std::map<type *, type *> fresh;
    const record_field_t &f = *e.field;
    check(*e.args[0], ts.instantiate(f.owner->result, fresh, ts.level));
    type *t = ts.instantiate(f.field, fresh, ts.level);
    if (e.oper == op::field) return t;
    check(*e.args[1], t);
    return base(ts.unit_);
  }

  // A pattern matching values of type t; binds its variables.
  void pattern(const match_case &c, type *t) {
    type *p = nullptr;
    std::vector<type *> fields;
    switch (c.kind) {
    case match_case::any:
      if (c.binder) vars[c.binder] = t;
      return;
    case match_case::tuple:
      for (size_t i = 0; i < c.fields.size(); i++) fields.push_back(ts.fresh());
      p = ts.con(ts.tuple_, fields);
      break;
    case match_case::record: {
      std::map<type *, type *> fresh;
      for (auto &f : c.rec->fields) fields.push_back(ts.instantiate(f.field, fresh, ts.level));
      p = ts.instantiate(c.rec->result, fresh, ts.level);
      break;
    }
    case match_case::integer:
      p = c.ctor ? constructor_type(c.ctor, fields)
                 : base(c.character ? ts.char_ : c.boolean ? ts.bool_ : ts.int_);
      break;
    case match_case::block: p = constructor_type(c.ctor, fields); break;
    case match_case::exception:
      p = exception_type(c.exn);
      if (c.exn->typed) fields = c.exn->fields;
      break;
    case match_case::text: p = base(ts.string_); break;
    case match_case::alternatives:
      for (auto &a : c.sub) pattern(*a, t);
      for (size_t j = 0; j < c.joined.size(); j++) {
        type *x = vars.at(c.per_alternative[0][j]);
        for (size_t i = 1; i < c.sub.size(); i++) {
          type *y = vars.at(c.per_alternative[i][j]);
          if (ts.unify(x, y)) continue;
          type_printer pr;
          std::string a = pr.print(y);
          fail(c.sub[i]->where, "this alternative binds " + c.joined[j]->name +
                                    " to a value of type " + a +
                                    " but the first binds it to one of type " + pr.print(x));
        }
        vars[c.joined[j]] = x;
      }
      return;
    }
    if (c.binder) vars[c.binder] = t;  // an alias
    if (!ts.unify(p, t)) {
      type_printer pr;
      std::string a = pr.print(p);
      fail(c.where, "this pattern matches values of type " + a +
                        " but a pattern was expected which matches values of type " + pr.print(t));
    }
    for (size_t i = 0; i < c.fields.size(); i++) {
      type *f = i < fields.size() ? fields[i] : ts.fresh();
      if (c.fields[i]) vars[c.fields[i]] = f;
      if (i < c.sub.size() && c.sub[i]) pattern(*c.sub[i], f);
    }
  }

  type *constructor_type(const constructor *k, std::vector<type *> &fields) {
    if (!k->result) return ts.fresh();
    std::map<type *, type *> fresh;
    for (type *f : k->fields) fields.push_back(ts.instantiate(f, fresh, ts.level));
    return ts.instantiate(k->result, fresh, ts.level);
  }

  // The cases' bodies have the type `result` (of the handler), or the type expected of the match.
  type *match(const expr &e, type *expected, type *result = nullptr) {
    type *scrutinee = infer(*e.args[0]);
    if (!result) result = ts.fresh();
    expect_shape(result, expected);
    for (auto &c : e.cases) {
      if (c.synthetic) continue;
      pattern(c, scrutinee);
      if (c.guard) check(*c.guard, base(ts.bool_));
      check(*c.body, result);
    }
    warn_match(prog, e);
    return result;
  }

  // (handle ...), as the parser builds it: the body's value goes to the value case, its
  // exceptions to the exception cases, and each effect case binds the fields of its effect and
  // a continuation that takes the effect's result and gives the handler's; every case has the
  // handler's type. Effect.match_with, which runs it, is not looked at. The shallow forms
  // (continue-with k v ...) and (discontinue-with k exn ...) resume a k of type
  // (Effect.shallow 'a 'b) with a v of type 'a (or an exception): the value case takes the 'b
  // the fiber returns, and an effect case's continuation is an (Effect.shallow r 'b).
  type *handler(const expr &e) {
    type *body = ts.fresh(), *result = ts.fresh();
    bool shallow = e.form == source_form::shallow_handler;
    if (shallow) {
      type *resumed = ts.fresh();
      check(*e.args[1], effect_type(e, "shallow", {resumed, body}));
      check(*e.args[2], e.integer ? base(ts.exn_) : resumed);
    } else {
      case_function(*e.args[1]->fn, base(ts.unit_), body);
    }
    case_function(*e.args[3]->fn, body, result);
    case_function(*e.args[4]->fn, base(ts.exn_), result);
    auto continuation = [&](type *answer) {
      return shallow ? effect_type(e, "shallow", {answer, body}) : ts.con(ts.cont_, {answer, result});
    };
    for (auto &c : e.args[5]->fn->body->cases) {
      if (c.body->form == source_form::constant_constructor) continue;  // None: declined
      if (c.kind == match_case::any) {  // every effect, of a result no value has
        if (c.binder) vars[c.binder] = effect_type(e, "performed", {});
        if (c.guard) check(*c.guard, base(ts.bool_));
        case_function(*c.body->args[0]->fn, continuation(effect_type(e, "answer", {})), result);
        continue;
      }
      const exception_decl &x = *c.exn;
      if (c.binder) vars[c.binder] = exception_type(&x);  // (as (Eff ...) e): the effect
      for (size_t i = 0; i < c.fields.size(); i++)
        if (c.fields[i]) vars[c.fields[i]] = x.typed ? x.fields[i] : ts.fresh();
      if (c.guard) check(*c.guard, base(ts.bool_));
      type *answer = x.typed ? x.effect_result : ts.fresh();
      case_function(*c.body->args[0]->fn, continuation(answer), result);
    }
    return result;
  }

  // Effect's type `name` applied to args.
  type *effect_type(const expr &e, const char *name, std::vector<type *> args) {
    for (module_unit &m : prog.modules)
      if (m.name == "Effect")
        if (auto it = m.types.find(name); it != m.types.end() && it->second->arity == int(args.size()))
          return ts.con(it->second, std::move(args));
    fail(e.where, std::string("the module Effect declares no type ") + name + " of " +
                      std::to_string(args.size()) + " parameters");
  }

  // A function of one parameter written as a case of handle: the parameter of type `param`
  // (and of the type it is annotated with), the body of type `result`.
  void case_function(const lambda &l, type *param, type *result) {
    variable *p = l.params[0];
    if (p->annotation && !ts.unify(annotation(p->annotation), param)) {
      type_printer pr;
      std::string a = pr.print(annotation(p->annotation));
      fail(l.where, p->name + " is annotated with type " + a + " but has type " + pr.print(param));
    }
    vars[p] = param;
    if (l.body->kind == ekind::match && l.body->annotations.empty()) match(*l.body, nullptr, result);
    else check(*l.body, result);
  }

  type *handlers(const expr &e) {
    type *result = infer(*e.args[0]);
    for (auto &c : e.cases) {
      pattern(c, base(ts.exn_));
      if (c.guard) check(*c.guard, base(ts.bool_));
      check(*c.body, result);
    }
    return result;
  }

  // A group of top-level forms that refer to each other: their definitions are monomorphic
  // while the group is inferred, then generalised.
  void check_group(const std::vector<size_t> &group) {
    ts.level = definition_level;
    for (size_t i : group)
      if (mod.inits[i].field >= 0) mod.definition_types[mod.inits[i].field] = ts.fresh();
    for (size_t i : group) {
      const module_init &init = mod.inits[i];
      type *t = infer(*init.body);
      if (init.field >= 0) expect(*init.body, t, mod.definition_types[init.field]);
    }
    ts.level = definition_level - 1;
    for (size_t i : group) {
      const module_init &init = mod.inits[i];
      if (init.field >= 0 && !mod.assigned.count(init.field) && value(*init.body))
        generalise(mod.definition_types[init.field]);
    }
    for (size_t i : group)
      if (mod.inits[i].field >= 0) settle(mod.definition_types[mod.inits[i].field]);
    resolve_comparisons(true);
    for (size_t i : group) declared(mod.inits[i]);
  }


  // A definition with a (val name type) must be at least as general as the type declared,
  // which is then the definition's type: an instance of the inferred type is unified with the
  // declared one, its variables rigid.
  void declared(const module_init &init) {
    auto it = mod.declared_types.find(init.field);
    if (it == mod.declared_types.end()) return;
    type *inferred = mod.definition_types[init.field];
    type_printer p;
    std::string want = p.print(it->second), have = p.print(inferred);
    std::string name = definition_name({mod.name, init.field});
    std::vector<type *> shared;  // its variables that are not generalised
    not_generalised(inferred, shared);
    std::vector<std::string> shared_names;
    for (type *v : shared) shared_names.push_back(p.print(v));
    std::string mismatch = name + " is declared with type " + want + " but its definition has type " + have;
    if (!ts.unify(ts.instantiate(inferred), ts.skolemise(it->second))) fail(init.body->where, mismatch);
    // A variable of the declared type may not stand for one shared with other definitions.
    for (size_t i = 0; i < shared.size(); i++)
      if (rigid(shared[i]))
        fail(init.body->where, mismatch + ", whose " + shared_names[i] +
                                   " is one type, not generalised, not any type");
    mod.definition_types[init.field] = it->second;
  }

  void not_generalised(type *t, std::vector<type *> &out) {
    t = repr(t);
    if (t->kind == type::var && t->level != generic_level) out.push_back(t);
    for (type *a : t->args) not_generalised(a, out);
  }

  // Whether t names a variable of a declared type while it is compared (skolemise's rigid
  // constructors, whose names no declaration can have).
  static bool rigid(type *t) {
    t = repr(t);
    if (t->kind == type::con && t->decl->name[0] == '\'') return true;
    return std::any_of(t->args.begin(), t->args.end(), rigid);
  }
};

} // namespace

void check_module(program &p, module_unit &m) {
  if (m.untyped) {  // its vals are trusted
    for (auto &[field, t] : m.declared_types) m.definition_types[field] = t;
    return;
  }
  checker c(p, m);
  for (auto &group : dependency_groups(m)) c.check_group(group);
  for (auto &[v, t] : c.vars) const_cast<variable *>(v)->inferred = t;
}

} // namespace vornc
