// From S-expressions to the resolved syntax tree: the forms of the language, scopes, globals,
// constructors and primitives, and the captured-variable lists of every function.
#include <algorithm>
#include <cctype>
#include <set>
#include <type_traits>

#include "formats.h"
#include "program.h"

namespace vornc {

program::program() {
  type *text = types.con(types.string_);
  type *where = types.con(types.tuple_, {text, types.con(types.int_), types.con(types.int_)});
  for (int i = 0; i < 12; i++) {
    auto &e = exceptions.emplace_back();
    e.name = predefined_exceptions[i];
    e.where = {e.name, -1};
    e.arity = predefined_arity[i];
    e.typed = true;
    if (e.arity) e.fields = {e.name == "Match_failure" || e.name == "Assert_failure" ||
                                     e.name == "Undefined_recursive_module"
                                 ? where
                                 : text};
    exception_names[e.name] = &e;
  }
}

const primitive *program::declare_primitive(const position &at, const std::string &name,
                                            int arity, bool own) {
  for (auto &p : primitives)
    if (p.name == name) {
      if (p.own != own)
        throw compile_error(at, "primitive " + name + " declared both as the program's own and not");
      if (p.arity != arity)
        throw compile_error(at, "primitive " + name + " declared with arity " +
                                    std::to_string(arity) + ", earlier with " +
                                    std::to_string(p.arity));
      return &p;
    }
  if (arity < 1) throw compile_error(at, "a primitive takes at least one argument");
  if (name[0] == '%') {
    const compiler_primitive *c = find_compiler_primitive(name);
    if (!c) throw compile_error(at, "unknown primitive of the compiler " + name);
    if (c->arity != arity || own)
      throw compile_error(at, name + " takes " + std::to_string(c->arity) + " argument" +
                                  (c->arity == 1 ? "" : "s") + " and is not the program's own");
  }
  primitives.push_back({name, arity, own});
  return &primitives.back();
}

const compiler_primitive *find_compiler_primitive(const std::string &name) {
  for (auto &c : compiler_primitives)
    if (name == c.name) return &c;
  return nullptr;
}

// Both kinds of slash end a directory, and the name stops at the first dot: "lib/array.test.vn"
// gives "Array". A file such as ".vn" gives an empty name, which add_module rejects.
std::string module_name_of_file(const std::string &file) {
  size_t slash = file.find_last_of("/\\");
  std::string base = file.substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  if (!base.empty()) base[0] = char(std::toupper(static_cast<unsigned char>(base[0])));
  return base;
}

namespace {

// One level of local names, linked to the enclosing level by a plain pointer, so an outer scope
// must outlive the inner ones. The search goes from the inside out, which makes inner names shadow
// outer ones; null means the name is not local and the caller goes on to constructors and globals.
struct scope {
  std::map<std::string, variable *> names;
  const scope *outer = nullptr;
  variable *find(const std::string &n) const {
    for (const scope *s = this; s; s = s->outer) {
      auto it = s->names.find(n);
      if (it != s->names.end()) return it->second;
    }
    return nullptr;
  }
};

// Which binary or unary operator symbols map to instructions, and their operand counts.
struct op_entry {
  const char *name;
  op oper;
  int arity;  // -1: two or more, folded left
  bool checked = false;  // an element access checking its index in checked modules
};
constexpr op_entry operators[] = {
    {"+", op::add, -1},      {"-", op::sub, -1},      {"*", op::mul, -1},
    {"/", op::div, 2},       {"mod", op::mod, 2},     {"land", op::land, -1},
    {"lor", op::lor, -1},    {"lxor", op::lxor, -1},  {"lsl", op::lsl, 2},
    {"lsr", op::lsr, 2},     {"asr", op::asr, 2},     {"=", op::eq, 2},
    {"<>", op::ne, 2},       {"<", op::lt, 2},        {"<=", op::le, 2},
    {">", op::gt, 2},        {">=", op::ge, 2},       {"ult", op::ult, 2},
    {"uge", op::uge, 2},     {"==", op::phys_eq, 2},  {"!=", op::phys_ne, 2},
    {"not", op::not_, 1},    {"neg", op::neg, 1},     {"is-int", op::isint, 1},
    {"vector-length", op::vlength, 1},                {"vector-ref", op::vget, 2, true},
    {"vector-set!", op::vset, 3, true},               {"string-ref", op::sget, 2, true},
    {"bytes-ref", op::sget, 2, true},                 {"bytes-set!", op::bset, 3, true},
    {"unsafe-vector-ref", op::vget, 2},               {"unsafe-vector-set!", op::vset, 3},
    {"unsafe-string-ref", op::sget, 2},               {"unsafe-bytes-ref", op::sget, 2},
    {"unsafe-bytes-set!", op::bset, 3},
    {"%perform", op::perform, 1},                     {"%resume", op::resume, 4},
    {"%reperform", op::reperform, 3},
};

struct parser {
  program &prog;
  module_unit &mod;
  lambda *current = nullptr;   // the function being parsed (null: module initialisation)
  int defining_field = -1;     // the field of the function definition being parsed
  std::string defname;         // the enclosing definition, for debug events
  std::map<std::string, bool> defined;  // module names defined so far (for init-time checks)

  parser(program &p, module_unit &m) : prog(p), mod(m) {}

  // Reports at the start of s. Being noreturn, it lets methods that return an expression end in a
  // call to it.
  [[noreturn]] static void fail(const sexp &s, const std::string &m) {
    throw compile_error(s.start, m);
  }

  // "no fields", "1 field", "2 fields".
  static std::string count(int n, const std::string &what) {
    return (n ? std::to_string(n) : std::string("no")) + " " + what + (n == 1 ? "" : "s");
  }

  // Copies the enclosing definition's name as it is at this moment, so defname has to be right
  // before the node is made, not merely before parsing ends.
  expr_ptr node(ekind k, const sexp &s) {
    auto e = std::make_unique<expr>();
    e->kind = k;
    e->where = s.start;
    e->end = s.end;
    e->defname = defname;
    return e;
  }

  expr_ptr integer(const sexp &s, int64_t v, source_form form = source_form::plain) {
    auto e = node(ekind::integer, s);
    e->integer = v;
    e->form = form;
    return e;
  }
  expr_ptr unit(const sexp &s) { return integer(s, 0, source_form::unit_literal); }
  expr_ptr missing_else(const sexp &s) { return integer(s, 0, source_form::missing_else); }
  expr_ptr constant_constructor(const sexp &s, const constructor *k) {
    auto e = integer(s, k->index, source_form::constant_constructor);
    e->ctor = k;
    return e;
  }
  expr_ptr exception_constant(const sexp &s, const exception_decl *x) {
    auto e = global(s, x->where);
    e->form = source_form::exception_constant;
    e->exn = x;
    return e;
  }

  // Adds a local name owned by the current function, so lambda_form must switch current before it
  // binds parameters. Capital letters are kept for constructors and modules, and dots for
  // qualified names. An existing entry of the same scope is silently replaced; callers that forbid
  // duplicates test for them first.
  variable *bind(scope &sc, const sexp &name) {
    if (name.kind != sexp_kind::symbol) fail(name, "variable name expected");
    if (name.text == "_" || std::isupper(static_cast<unsigned char>(name.text[0])) ||
        name.text.find('.') != std::string::npos)
      fail(name, "bad variable name " + name.text);
    auto &v = prog.variables.emplace_back();
    v.name = name.text;
    v.owner = current;
    sc.names[name.text] = &v;
    return &v;
  }

  // Records a use of v from inside a nested function. Each function between the use and the owner
  // gets v in its free list, because an inner closure can only take the value from the function
  // around it. If f owns x and h, inside g, inside f, uses it, both h and g list x and f does not.
  // The search keeps entries unique, in order of first use.
  void capture(variable *v) {
    if (v->owner == current) return;
    v->captured = true;
    for (lambda *l = current; l && l != v->owner; l = l->parent)
      if (std::find(l->free.begin(), l->free.end(), v) == l->free.end()) l->free.push_back(v);
  }

  // Module-level definitions (with their field) and externs, possibly qualified.
  module_unit *find_module(const std::string &name) {
    // The module being parsed is tested apart because add_module appends it to prog.modules only
    // when it is finished. Other modules are found only if they were linked earlier.
    if (name == mod.name) return &mod;
    for (auto &m : prog.modules)
      if (m.name == name) return &m;
    return nullptr;
  }

  struct global_name {
    module_unit *in = nullptr;
    int field = -1;
    const primitive *prim = nullptr;
    type *prim_type = nullptr;
  };

  global_name find_global(const sexp &s, const std::string &name) {
    std::string base = name;
    module_unit *m = &mod;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
      m = find_module(name.substr(0, dot));
      if (!m) unbound_module(s, name.substr(0, dot));
      base = name.substr(dot + 1);
    }
    global_name g = lookup_in(s, m, base);
    if (g.in || m != &mod) return g;
    for (auto it = mod.opens.rbegin(); it != mod.opens.rend(); ++it)
      if (module_unit *o = find_module(*it); o && (g = lookup_in(s, o, base)).in) return g;
    return g;
  }

  global_name lookup_in(const sexp &s, module_unit *m, const std::string &base) {
    global_name g;
    g.in = m;
    auto d = m->definitions.find(base);
    if (d != m->definitions.end()) {
      if (m == &mod && !current && !defined[base])
        fail(s, base + " is used before its definition");
      g.field = d->second;
      return g;
    }
    auto x = m->externs.find(base);
    if (x != m->externs.end()) {
      g.prim = x->second;
      g.prim_type = m->extern_types[base];
      return g;
    }
    g.in = nullptr;
    return g;
  }

  // What a constructor's name stands for: a constructor, or an exception or effect.
  struct constructor_name {
    const constructor *k = nullptr;
    const exception_decl *x = nullptr;
    explicit operator bool() const { return k || x; }
  };

  static constructor_name declared_in(const module_unit &m, const std::string &c) {
    constructor_name n;
    if (auto k = m.constructors.find(c); k != m.constructors.end()) n.k = k->second;
    if (auto x = m.exception_names.find(c); x != m.exception_names.end()) n.x = x->second;
    return n;
  }

  // The modules whose constructors C names unqualified, the first that has C winning: this
  // one, then those it opens, the last opened first.
  std::vector<const module_unit *> constructor_scope() {
    std::vector<const module_unit *> in{&mod};
    for (auto o = mod.opens.rbegin(); o != mod.opens.rend(); ++o)
      if (module_unit *m = find_module(*o)) in.push_back(m);
    return in;
  }

  // The module a qualified constructor M.C names, or null (unqualified: C alone in `base`).
  module_unit *constructor_module(const std::string &name, std::string &base) {
    size_t dot = name.rfind('.');
    base = name;
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return nullptr;
    module_unit *m = find_module(name.substr(0, dot));
    if (m) base = name.substr(dot + 1);
    return m;
  }

  // The constructor, exception or effect written at s: M.C of module M, or C of the modules of
  // constructor_scope(), or a predefined exception. Those of a type abstract outside its module
  // are not visible.
  constructor_name find_constructor_name(const sexp &s, const std::string &name) {
    std::string base;
    module_unit *q = constructor_module(name, base);
    std::vector<const module_unit *> in = q ? std::vector<const module_unit *>{q} : constructor_scope();
    if (!q && base != name) return {};  // A.C of no module A
    for (const module_unit *m : in)
      if (constructor_name n = declared_in(*m, base)) return n;
    for (const module_unit *m : in)
      if (auto h = m->hidden_constructors.find(base); h != m->hidden_constructors.end())
        fail(s, "constructor " + name + " is not visible here: its type " + h->second +
                    " is abstract outside its module");
    constructor_name n;
    if (auto x = prog.exception_names.find(base); !q && x != prog.exception_names.end()) n.x = x->second;
    return n;
  }
  const constructor *find_constructor(const sexp &s, const std::string &name) {
    return find_constructor_name(s, name).k;
  }
  const exception_decl *find_exception(const sexp &s, const std::string &name) {
    return find_constructor_name(s, name).x;
  }

  // The known name nearest to an unbound one (by edit distance, within a third of its length),
  // for the message: the variables in scope, then the module's names and those it opens.
  std::string nearest_name(const std::string &n, const scope &sc) {
    std::vector<std::string> known;
    std::string prefix;
    module_unit *m = &mod;
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0 && (m = find_module(n.substr(0, dot))))
      prefix = n.substr(0, dot + 1);
    if (!m) return "";
    auto names_of = [&](const module_unit &u) {
      for (auto &[d, f] : u.definitions) known.push_back(prefix + d);
      for (auto &[d, x] : u.externs) known.push_back(prefix + d);
    };
    if (prefix.empty()) {
      for (const scope *s = &sc; s; s = s->outer)
        for (auto &[v, x] : s->names) known.push_back(v);
      for (auto &o : mod.opens)
        if (module_unit *u = find_module(o)) names_of(*u);
    }
    names_of(*m);
    return nearest(n, known);
  }

  // The name of `known` nearest to n (by edit distance, within a third of its length), or "";
  // names longer than anyone types are not compared, so that the search stays short.
  static std::string nearest(const std::string &n, const std::vector<std::string> &known) {
    constexpr size_t longest = 64;
    std::string best;
    size_t best_distance = n.size() / 3 + 1;
    if (n.size() > longest) return best;
    for (auto &k : known) {
      size_t gap = k.size() > n.size() ? k.size() - n.size() : n.size() - k.size();
      if (k.size() > longest || gap >= best_distance) continue;  // no nearer than the best
      if (size_t d = edit_distance(n, k); d < best_distance) {
        best_distance = d;
        best = k;
      }
    }
    return best;
  }

  // " (did you mean k?)" for the known name k nearest to n, if any.
  static std::string suggestion(const std::string &n, const std::vector<std::string> &known) {
    std::string near = nearest(n, known);
    return near.empty() ? "" : " (did you mean " + near + "?)";
  }

  [[noreturn]] void unbound_module(const sexp &s, const std::string &n) {
    std::vector<std::string> known;
    for (auto &m : prog.modules) known.push_back(m.name);
    fail(s, "unbound module " + n + suggestion(n, known));
  }

  // n, no constructor, with the nearest of the constructors and exceptions visible here
  // (qualified as n is).
  [[noreturn]] void unknown_constructor(const sexp &s, const std::string &n) {
    std::string base;
    module_unit *q = constructor_module(n, base);
    std::string prefix = n.substr(0, n.size() - base.size());
    std::vector<std::string> known;
    for (const module_unit *m : q ? std::vector<const module_unit *>{q} : constructor_scope()) {
      for (auto &[k, c] : m->constructors) known.push_back(prefix + k);
      for (auto &[x, d] : m->exception_names) known.push_back(prefix + x);
    }
    if (!q)
      for (auto &[x, d] : prog.exception_names) known.push_back(x);
    std::string hint = suggestion(n, known);
    for (size_t i = 0; !q && hint.empty() && i < prog.modules.size(); i++)
      if (declared_in(prog.modules[i], n))
        hint = " (did you mean " + prog.modules[i].name + "." + n + "?)";
    fail(s, "unknown constructor " + n + hint);
  }

  // Edits (a character inserted, removed or replaced, or two adjacent ones swapped) from a to b.
  static size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
      for (size_t j = 1; j <= b.size(); j++) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    return d[a.size()][b.size()];
  }

  [[noreturn]] void unbound(const sexp &s, const std::string &n, const scope &sc) {
    std::string base;
    if (constructor_module(n, base) || n.find('.') == std::string::npos)
      if (std::isupper(static_cast<unsigned char>(base[0]))) unknown_constructor(s, n);
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      if (module_unit *m = find_module(n.substr(0, dot)); m && m->private_names.count(n.substr(dot + 1)))
        fail(s, n + " is not in the interface of " + m->name);
    } else {
      for (auto &o : mod.opens)
        if (module_unit *m = find_module(o); m && m->private_names.count(n))
          fail(s, "unbound name " + n + " (" + m->name + "." + n + " is not in the interface of " +
                      m->name + ")");
    }
    std::string near = nearest_name(n, sc);
    fail(s, "unbound name " + n + (near.empty() ? "" : " (did you mean " + near + "?)"));
  }

  // Types. The names of the built-in types are reserved; other names are the module's own
  // declarations, those of the modules it opens, or qualified (M.t).
  const type_decl *builtin_type(const std::string &n) {
    type_store &t = prog.types;
    for (const type_decl *d : {t.int_, t.char_, t.bool_, t.unit_, t.float_, t.string_, t.bytes_,
                               t.exn_, t.floatarray_, t.array_, t.eff_, t.cont_})
      if (d->name == n) return d;
    return nullptr;
  }

  const type_decl *find_type(const sexp &s, const std::string &n) {
    if (const type_decl *d = builtin_type(n)) return d;
    return find_declared(s, n, &module_unit::types, "type");
  }

  // An entry of one of the modules' tables: M.n of module M, or n of this module or of one it
  // opens, the last opened first; an error names it as `what`.
  template <typename T>
  T find_declared(const sexp &s, const std::string &n, std::map<std::string, T> module_unit::*table,
                  const char *what) {
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < n.size()) {
      module_unit *m = find_module(n.substr(0, dot));
      if (!m) unbound_module(s, n.substr(0, dot));
      auto it = (m->*table).find(n.substr(dot + 1));
      if (it == (m->*table).end()) unbound_entry(s, n, {m}, table, what);
      return it->second;
    }
    if (auto it = (mod.*table).find(n); it != (mod.*table).end()) return it->second;
    for (auto o = mod.opens.rbegin(); o != mod.opens.rend(); ++o)
      if (module_unit *m = find_module(*o))
        if (auto it = (m->*table).find(n); it != (m->*table).end()) return it->second;
    std::vector<module_unit *> visible{&mod};
    for (auto &o : mod.opens)
      if (module_unit *m = find_module(o)) visible.push_back(m);
    unbound_entry(s, n, visible, table, what);
  }

  // n, of none of the tables of `in`, with the nearest of their names (qualified as n is).
  template <typename T>
  [[noreturn]] void unbound_entry(const sexp &s, const std::string &n,
                                  const std::vector<module_unit *> &in,
                                  std::map<std::string, T> module_unit::*table, const char *what) {
    size_t dot = n.rfind('.');
    std::string prefix = dot == std::string::npos ? "" : n.substr(0, dot + 1);
    std::vector<std::string> known;
    for (module_unit *m : in)
      for (auto &[k, v] : m->*table) known.push_back(prefix + k);
    if (std::is_same_v<T, type_decl *> && prefix.empty())  // the built-in types
      for (const char *b : {"int", "char", "bool", "unit", "float", "string", "bytes", "exn",
                            "floatarray", "array", "eff", "cont"})
        known.push_back(b);
    fail(s, std::string("unbound ") + what + " " + n + suggestion(n, known));
  }

  // A type expression. Its variables are looked up in `vars`; a new one is added when
  // `new_vars` (annotations), an error otherwise (declarations name only their parameters).
  type *type_expr(const sexp &t, std::map<std::string, type *> &vars, bool new_vars) {
    type_store &ts = prog.types;
    if (t.kind == sexp_kind::symbol && t.text.size() > 1 && t.text[0] == '\'') {
      auto it = vars.find(t.text);
      if (it != vars.end()) return it->second;
      if (!new_vars) fail(t, "type variable " + t.text + " is not bound here");
      return vars[t.text] = ts.new_var(generic_level);
    }
    if (t.kind == sexp_kind::symbol) return applied_type(t, t, {});
    if (!t.is_list() || t.items.empty() || t.items[0].kind != sexp_kind::symbol)
      fail(t, "type expected");
    const std::string &h = t.items[0].text;
    std::vector<type *> args;
    for (size_t i = 1; i < t.items.size(); i++) args.push_back(type_expr(t.items[i], vars, new_vars));
    if (h == "->") {
      if (args.size() < 2) fail(t, "a function type has arguments and a result: (-> t ... r)");
      type *r = args.back();
      args.pop_back();
      return ts.arrows(args, r);
    }
    if (h == "*") {
      if (args.size() < 2) fail(t, "a tuple type has at least two components: (* t1 t2 ...)");
      return ts.con(ts.tuple_, std::move(args));
    }
    return applied_type(t, t.items[0], std::move(args));
  }

  type *applied_type(const sexp &t, const sexp &name, std::vector<type *> args) {
    const type_decl *d = find_type(name, name.text);
    if (d->arity != int(args.size()))
      fail(t, "type " + name.text + " expects " + count(d->arity, "argument") + ", got " +
                  std::to_string(args.size()));
    return prog.types.con(d, std::move(args));
  }

  // The variables of the annotations of one top-level form.
  std::map<std::string, type *> annotation_vars;
  type *annotation_type(const sexp &t) { return type_expr(t, annotation_vars, true); }

  expr_ptr global(const sexp &s, global_ref where) {
    auto e = node(ekind::global, s);
    e->global = where;
    return e;
  }

  expr_ptr symbol(const sexp &s, const scope &sc) {
    const std::string &n = s.text;
    if (n == "true") return integer(s, 1, source_form::bool_literal);
    if (n == "false") return integer(s, 0, source_form::bool_literal);
    if (variable *v = sc.find(n)) {
      capture(v);
      auto e = node(ekind::var, s);
      e->var = v;
      return e;
    }
    if (auto *c = find_constructor(s, n)) {
      if (c->arity != 0)
        fail(s, "constructor " + n + " expects " + count(c->arity, "argument") +
                    ": it is applied, (" + n + " e ...)");
      return constant_constructor(s, c);
    }
    if (auto *x = find_exception(s, n)) return exception_constant(s, x);
    global_name g = find_global(s, n);
    if (g.prim) return eta_expand(s, g.prim, g.prim_type, nullptr);
    if (g.in) {
      auto e = global(s, {g.in->name, g.field});
      if (g.in == &mod && g.field == defining_field && current && !current->parent) e->fn = current;
      return e;
    }
    for (auto &o : operators)
      if (n == o.name && o.oper < op::perform) return eta_expand(s, nullptr, nullptr, &o);
    if (printf_entry(s))
      fail(s, n + " is not a value: it is applied to a literal format string, (" + n +
                  " \"...\" arg ...)");
    unbound(s, n, sc);
  }

  // Printf's formatting functions (Printf.printf, or printf where Printf is opened and the name
  // means nothing else), which the compiler applies to their literal format: the library's
  // function that outputs one piece of text (none: sprintf, which joins them), or null.
  const char *printf_entry(const sexp &s) {
    static const std::map<std::string, const char *> entries = {
        {"printf", "Printf.output_stdout"},
        {"eprintf", "Printf.output_stderr"},
        {"sprintf", ""},
        {"fprintf", "Printf.output"},
    };
    const std::string &n = s.text;
    bool qualified = n.rfind("Printf.", 0) == 0;
    auto it = entries.find(qualified ? n.substr(7) : n);
    if (it == entries.end()) return nullptr;
    if (!qualified && std::find(mod.opens.begin(), mod.opens.end(), "Printf") == mod.opens.end())
      return nullptr;
    if (find_constructor_name(s, n)) return nullptr;
    if (global_name g = find_global(s, n); g.in || g.prim) return nullptr;
    return it->second;
  }

  static sexp atom_like(const sexp &at, sexp_kind kind, const std::string &text, int64_t n = 0) {
    sexp a = symbol_like(at, text);
    a.kind = kind;
    a.integer = n;
    return a;
  }

  static sexp call_like(const sexp &at, const std::string &f, std::vector<sexp> args) {
    sexp c = list_of(symbol_like(at, f));
    for (sexp &a : args) c.items.push_back(std::move(a));
    return c;
  }

  // The text of one piece of a format, its conversion applied to the argument x.
  static sexp piece_text(const sexp &at, const format_piece &p, const std::string &x) {
    sexp text = atom_like(at, sexp_kind::string, p.text);
    if (!p.type) return text;
    sexp arg = symbol_like(at, x);
    if (p.type == std::string("int")) return call_like(at, "Printf.of_int", {text, arg});
    if (p.type == std::string("float")) return call_like(at, "Printf.of_float", {text, arg});
    if (p.letter == 'c') arg = call_like(at, "Printf.of_char", {arg});
    if (p.letter == 'b') arg = call_like(at, "Printf.of_bool", {arg});
    if (p.width == 0) return arg;
    return call_like(at, p.left ? "Printf.pad_right" : "Printf.pad_left",
                     {atom_like(at, sexp_kind::integer, "", p.width), arg});
  }

  //   (printf "format" a ...)  is  ((lambda ((x0 t0) ...) body) a ...)
  // with a parameter of the type of each conversion of the format, so that the function is
  // curried and checked, and a body that outputs each piece of text in turn (fprintf's channel
  // is the first parameter), or for sprintf joins them. Given all its arguments, it is the let
  // of its parameters to them, whose arguments see only the names around the call.
  expr_ptr printf_call(const sexp &s, const std::string &output, const scope &sc) {
    const std::string &name = s.items[0].text;
    bool channel = output == "Printf.output";
    size_t at = channel ? 2 : 1;
    if (s.items.size() <= at)
      fail(s, name + " expects " + (channel ? "a channel and " : "") + "a literal format string");
    const sexp &format = s.items[at];
    if (format.kind != sexp_kind::string)
      fail(format, "the format of " + name +
                      " must be a literal string (its conversions are checked when compiling)");
    std::vector<format_piece> pieces;
    try {
      pieces = format_pieces(format.text);
    } catch (const format_error &e) {
      throw compile_error(e.at < format.characters.size() ? format.characters[e.at] : format.start,
                          e.what());
    }
    sexp params = list_of(s, false), texts = list_of(s, false);
    if (channel)
      params.items.push_back(call_like(s, "channel", {symbol_like(s, "Pervasives.out_channel")}));
    for (const format_piece &p : pieces) {
      std::string x = "x" + std::to_string(params.items.size());
      if (p.type) params.items.push_back(call_like(format, x, {symbol_like(format, p.type)}));
      sexp text = piece_text(format, p, x);
      if (output.empty()) {
        texts.items.push_back(text);
      } else {
        sexp out = call_like(s, output, {});
        if (channel) out.items.push_back(symbol_like(s, "channel"));
        out.items.push_back(text);
        texts.items.push_back(out);
      }
    }
    sexp body;
    if (output.empty() && texts.items.size() == 1)
      body = texts.items[0];
    else if (output.empty() && texts.items.empty())
      body = atom_like(format, sexp_kind::string, "");
    else if (output.empty())
      body = call_like(s, "Printf.concat", {call_like(s, "list", texts.items)});
    else
      body = texts.items.empty() ? list_of(s, false) : call_like(s, "begin", texts.items);
    std::vector<sexp> args;
    for (size_t i = 1; i < s.items.size(); i++)
      if (i != at) args.push_back(s.items[i]);
    if (!params.items.empty() && args.size() == params.items.size())
      return expression(call_like(s, "let", {bindings(params, args), body}), sc);
    sexp applied = list_of(s, false);
    applied.items.push_back(params.items.empty() ? body : call_like(s, "lambda", {params, body}));
    for (sexp &a : args) applied.items.push_back(std::move(a));
    if (applied.items.size() == 1) return expression(applied.items[0], sc);
    return expression(applied, sc);
  }

  // The bindings of the parameters (x t) to the arguments of a whole application, (x (: a t))
  // from the last to the first, which evaluates the arguments in the order of an application.
  static sexp bindings(const sexp &params, const std::vector<sexp> &args) {
    sexp b = list_of(params, false);
    for (size_t i = args.size(); i-- > 0;) {
      const sexp &p = params.items[i];
      b.items.push_back(call_like(p, p.items[0].text,
                                  {call_like(args[i], ":", {args[i], p.items[1]})}));
    }
    return b;
  }

  // A call of a primitive (without its operands): a C call, or the operation of one of the
  // compiler's own primitives, typed as declared.
  expr_ptr primitive_call(const sexp &s, const primitive *p, type *declared) {
    const compiler_primitive *c = find_compiler_primitive(p->name);
    auto e = node(c ? ekind::prim : ekind::ccall, s);
    e->prim = p;
    e->declared = declared;
    if (c) {
      e->oper = c->oper;
      e->integer = c->index;
    }
    return e;
  }

  // What an operator's node must remember of its name: bytes (not a string) read, and the
  // index checked (element accesses not named unsafe, in checked modules).
  void operator_forms(expr &e, const op_entry &o) {
    std::string name = o.name;
    if (name == "bytes-ref" || name == "unsafe-bytes-ref") e.form = source_form::bytes_access;
    e.bounds_checked = o.checked && !mod.untyped;
  }

  // A function named `name`, written at s, inside the current one.
  lambda &new_lambda(const sexp &s, const std::string &name) {
    auto &l = prog.lambdas.emplace_back();
    l.name = name;
    l.parent = current;
    l.where = s.start;
    return l;
  }

  // A primitive or an operator used as a value becomes a function of its arity.
  expr_ptr eta_expand(const sexp &s, const primitive *p, type *declared, const op_entry *o) {
    lambda &l = new_lambda(s, defname);
    lambda *saved = current;
    current = &l;
    scope sc;
    auto call = p ? primitive_call(s, p, declared) : node(ekind::prim, s);
    if (o) call->oper = o->oper;
    if (o) operator_forms(*call, *o);
    int arity = p ? p->arity : o->arity < 0 ? 2 : o->arity;
    for (int i = 0; i < arity; i++) {
      auto &v = prog.variables.emplace_back();
      v.name = "x" + std::to_string(i);
      v.owner = current;
      l.params.push_back(&v);
      auto a = node(ekind::var, s);
      a->var = &v;
      call->args.push_back(std::move(a));
    }
    l.body = std::move(call);
    current = saved;
    auto e = node(ekind::lambda, s);
    e->fn = &l;
    return e;
  }

  // Places a literal in the module's block, after the fields that declare reserved for
  // definitions: with three definitions, the first constant gets field 3. Equal strings in one
  // module share a field and therefore one object, while every float literal takes a new field.
  expr_ptr constant_field(const sexp &s, field_init init, ekind k) {
    int field;
    if (init.kind == field_init::string) {
      auto it = mod.string_constants.find(init.text);
      if (it != mod.string_constants.end()) {
        field = it->second;
      } else {
        field = int(mod.fields.size());
        mod.string_constants[init.text] = field;
        mod.fields.push_back(init);
      }
    } else {
      field = int(mod.fields.size());
      mod.fields.push_back(init);
    }
    auto e = node(k, s);
    e->global = {mod.name, field};
    return e;
  }

  expr_ptr expression(const sexp &s, const scope &sc) {
    switch (s.kind) {
    case sexp_kind::integer: return integer(s, s.integer);
    case sexp_kind::character: return integer(s, s.integer, source_form::char_literal);
    case sexp_kind::string: {
      field_init f;
      f.kind = field_init::string;
      f.text = s.text;
      return constant_field(s, f, ekind::string_const);
    }
    case sexp_kind::floating: {
      field_init f;
      f.kind = field_init::floating;
      f.number = s.floating;
      return constant_field(s, f, ekind::float_const);
    }
    case sexp_kind::symbol: return symbol(s, sc);
    case sexp_kind::list: break;
    }
    if (s.items.empty()) return unit(s);
    const sexp &head = s.items[0];
    if (head.kind == sexp_kind::symbol && !sc.find(head.text)) {
      if (auto e = special_form(s, head.text, sc)) return e;
      if (const char *entry = printf_entry(head)) return printf_call(s, entry, sc);
    }
    auto e = node(ekind::apply, s);
    for (size_t i = 1; i < s.items.size(); i++) e->args.push_back(expression(s.items[i], sc));
    e->args.insert(e->args.begin(), expression(head, sc));
    return e;
  }

  void expect_items(const sexp &s, size_t min, size_t max, const char *what) {
    if (s.items.size() < min || s.items.size() > max) fail(s, std::string("malformed ") + what);
  }

  // Parses the items from index from on as a sequence. A single expression is returned as it is,
  // without a seq node; none at all is an error, so (begin) is rejected.
  expr_ptr body(const sexp &s, size_t from, const scope &sc) {
    if (from >= s.items.size()) fail(s, "empty body");
    if (from + 1 == s.items.size()) return expression(s.items[from], sc);
    auto e = node(ekind::seq, s);
    for (size_t i = from; i < s.items.size(); i++) e->args.push_back(expression(s.items[i], sc));
    return e;
  }

  expr_ptr operands(expr_ptr e, const sexp &s, size_t from, const scope &sc) {
    for (size_t i = from; i < s.items.size(); i++) e->args.push_back(expression(s.items[i], sc));
    return e;
  }

  expr_ptr primitive_op(const sexp &s, const op_entry &o, const scope &sc) {
    size_t n = s.items.size() - 1;
    if (o.oper == op::sub && n == 1) {
      auto e = node(ekind::prim, s);
      e->oper = op::neg;
      return operands(std::move(e), s, 1, sc);
    }
    if (o.arity == -1 ? n < 2 : int(n) != o.arity)
      fail(s, std::string(o.name) + " expects " +
                  (o.arity == -1 ? std::string("at least 2 arguments") : count(o.arity, "argument")) +
                  ", got " + std::to_string(n));
    auto e = node(ekind::prim, s);
    e->oper = o.oper;
    operator_forms(*e, o);
    e->args.push_back(expression(s.items[1], sc));
    for (size_t i = 2; i < s.items.size(); i++) {
      e->args.push_back(expression(s.items[i], sc));
      if (o.arity == -1 && i + 1 < s.items.size()) {
        auto outer = node(ekind::prim, s);
        outer->oper = o.oper;
        outer->args.push_back(std::move(e));
        e = std::move(outer);
      }
    }
    return e;
  }

  // Accepts a literal in the source, not an expression that evaluates to one. The limit is
  // exclusive: 256 allows 0 to 255.
  int literal_index(const sexp &s, int limit, const char *what) {
    if (s.kind != sexp_kind::integer || s.integer < 0 || s.integer >= limit)
      fail(s, std::string(what) + " must be an integer from 0 to " + std::to_string(limit - 1));
    return int(s.integer);
  }

  expr_ptr block_op(const sexp &s, op oper, int64_t index, size_t from, const scope &sc,
                    source_form form) {
    auto e = node(ekind::prim, s);
    e->oper = oper;
    e->form = form;
    e->integer = index;
    return operands(std::move(e), s, from, sc);
  }

  expr_ptr lambda_form(const sexp &s, const sexp &params, size_t body_from, const scope &sc,
                       const std::string &name) {
    if (!params.is_list()) fail(params, "parameter list expected");
    lambda &l = new_lambda(s, name);
    lambda *saved = current;
    std::string saved_def = defname;
    current = &l;
    defname = name;
    scope inner{{}, &sc};
    for (auto &p : params.items) {
      // (x t): a parameter x of type t
      bool annotated = p.is_list() && p.items.size() == 2;
      const sexp &name = annotated ? p.items[0] : p;
      if (name.kind == sexp_kind::symbol && inner.names.count(name.text))
        fail(name, "duplicate parameter " + name.text);
      l.params.push_back(bind(inner, name));
      if (annotated) l.params.back()->annotation = annotation_type(p.items[1]);
    }
    if (params.items.empty()) {  // a function of no parameters takes unit
      auto &v = prog.variables.emplace_back();
      v.owner = current;
      v.unit_parameter = true;
      l.params.push_back(&v);
    }
    l.body = body(s, body_from, inner);
    current = saved;
    defname = saved_def;
    auto e = node(ekind::lambda, s);
    e->fn = &l;
    return e;
  }

  // A function g bound inside M.f is called M.f.g.
  std::string nested_name(const sexp &n) {
    return (defname.empty() ? mod.name : defname) + "." + n.text;
  }

  expr_ptr let_form(const sexp &s, const std::string &form, const scope &sc) {
    if (s.items.size() < 3 || !s.items[1].is_list()) fail(s, "malformed " + form);
    const auto &bindings = s.items[1].items;
    for (auto &b : bindings)
      if (!b.is_list() || b.items.size() != 2 || b.items[0].kind != sexp_kind::symbol)
        fail(b, "malformed binding in " + form);
    if (form == "letrec") return letrec_form(s, sc);
    // let: every initialiser sees the outer scope; let*: each sees the previous bindings.
    auto inner = std::make_unique<scope>();
    inner->outer = &sc;
    std::vector<std::pair<variable *, expr_ptr>> bound;
    // Scopes point at one another and at elements of this container, so it must be a deque: a
    // vector would move them as it grows.
    std::deque<scope> chain;
    const scope *visible = &sc;
    for (auto &b : bindings) {
      expr_ptr init = initialiser(b, *visible);
      chain.emplace_back();
      chain.back().outer = visible;
      variable *v = bind(chain.back(), b.items[0]);
      bound.emplace_back(v, std::move(init));
      // For let, visible stays at the outer scope, so an initialiser cannot see its siblings even
      // though the resulting nodes are nested.
      if (form == "let*") visible = &chain.back();
    }
    // The body sees all bindings; for let, later names shadow earlier ones as written.
    scope all{{}, &sc};
    for (auto &[v, init] : bound) all.names[v->name] = v;
    expr_ptr result = body(s, 2, form == "let*" && !chain.empty() ? chain.back() : all);
    // Builds the nest from the last binding outwards: (let ((a 1) (b 2)) e) becomes a let of a
    // around a let of b around e, which evaluates the initialisers in written order.
    for (size_t i = bound.size(); i-- > 0;) {
      auto e = node(ekind::let, s);
      e->var = bound[i].first;
      e->args.push_back(std::move(bound[i].second));
      e->args.push_back(std::move(result));
      result = std::move(e);
    }
    return result;
  }

  // Gives a directly bound lambda the name of its binding instead of that of the enclosing
  // definition. This applies only while lambda still means the form and is not a local variable.
  expr_ptr initialiser(const sexp &b, const scope &sc) {
    const sexp &init = b.items[1];
    if (init.is_list() && init.items.size() >= 3 && init.items[0].is_symbol("lambda") &&
        !sc.find("lambda"))
      return lambda_form(init, init.items[1], 2, sc, nested_name(b.items[0]));
    return expression(init, sc);
  }

  expr_ptr letrec_form(const sexp &s, const scope &sc) {
    auto e = node(ekind::letrec, s);
    scope inner{{}, &sc};
    // All names are bound before the first function is parsed, so the functions can refer to one
    // another whatever their order. They are immutable, which makes set! on them an error.
    for (auto &b : s.items[1].items) {
      if (inner.names.count(b.items[0].text)) fail(b, "duplicate name " + b.items[0].text);
      e->vars.push_back(bind(inner, b.items[0]));
      e->vars.back()->immutable = true;
    }
    for (auto &b : s.items[1].items) {
      const sexp &init = b.items[1];
      if (!init.is_list() || init.items.size() < 3 || !init.items[0].is_symbol("lambda"))
        fail(init, "letrec binds functions only");
      // args[i] is the function for vars[i], and the body comes after the last of them.
      e->args.push_back(lambda_form(init, init.items[1], 2, inner, nested_name(b.items[0])));
    }
    e->args.push_back(body(s, 2, inner));
    return e;
  }

  expr_ptr if_form(const sexp &s, const scope &sc) {
    expect_items(s, 3, 4, "if");
    auto e = node(ekind::if_, s);
    e->args.push_back(expression(s.items[1], sc));
    e->args.push_back(expression(s.items[2], sc));
    e->args.push_back(s.items.size() == 4 ? expression(s.items[3], sc) : missing_else(s));
    return e;
  }

  // (cond (c e...) ... (else e...)): nested ifs, built from the last clause.
  expr_ptr cond_form(const sexp &s, const scope &sc) {
    for (size_t i = 1; i < s.items.size(); i++) {
      const sexp &c = s.items[i];
      if (!c.is_list() || c.items.size() < 2) fail(c, "malformed cond clause");
      if (c.items[0].is_symbol("else") && i + 1 != s.items.size())
        fail(c, "else must be the last cond clause");
    }
    expr_ptr result = missing_else(s);
    for (size_t i = s.items.size(); i-- > 1;) {
      const sexp &c = s.items[i];
      if (c.items[0].is_symbol("else")) {
        result = body(c, 1, sc);
        continue;
      }
      auto e = node(ekind::if_, c);
      e->args.push_back(expression(c.items[0], sc));
      e->args.push_back(body(c, 1, sc));
      e->args.push_back(std::move(result));
      result = std::move(e);
    }
    return result;
  }

  expr_ptr set_form(const sexp &s, const scope &sc) {
    expect_items(s, 3, 3, "set!");
    const sexp &target = s.items[1];
    if (target.kind != sexp_kind::symbol) fail(target, "set! needs a variable name");
    if (variable *v = sc.find(target.text)) {
      if (v->immutable) fail(target, target.text + " cannot be assigned");
      v->assigned = true;
      capture(v);
      auto e = node(ekind::set_var, s);
      e->var = v;
      e->args.push_back(expression(s.items[2], sc));
      return e;
    }
    global_name g = find_global(target, target.text);
    if (!g.in || g.prim) unbound(target, target.text, sc);
    auto e = node(ekind::set_global, s);
    e->global = {g.in->name, g.field};
    g.in->assigned.insert(g.field);
    e->args.push_back(expression(s.items[2], sc));
    return e;
  }

  expr_ptr for_form(const sexp &s, bool down, const scope &sc) {
    if (s.items.size() < 3 || !s.items[1].is_list() || s.items[1].items.size() != 3)
      fail(s, down ? "malformed for-down" : "malformed for");
    const auto &h = s.items[1].items;
    auto e = node(ekind::for_, s);
    e->for_down = down;
    // Both bounds are parsed before the loop variable is bound, so they cannot refer to it. args
    // holds the first bound, the second bound and the body.
    e->args.push_back(expression(h[1], sc));
    e->args.push_back(expression(h[2], sc));
    scope inner{{}, &sc};
    e->var = bind(inner, h[0]);
    e->var->immutable = true;
    e->args.push_back(body(s, 2, inner));
    return e;
  }

  // Patterns of match and try: literals, constructors, exceptions, "_" and variables. With
  // `continuation`, the case is an effect case of handle, (pattern k [(when guard)] e ...): its
  // body is (Some (lambda (k) e ...)), and the guard sees the pattern's variables, not k.
  match_case pattern_case(const sexp &c, const scope &sc, const void *&type_seen,
                          expr &m, const sexp *continuation = nullptr) {
    if (!c.is_list() || c.items.size() < 2) fail(c, "malformed case");
    const sexp &p = c.items[0];
    match_case mc;
    scope inner{{}, &sc};
    auto typed = [&](const constructor *k) {
      if (type_seen && m.match_type != k->type)
        fail(p, "constructors of different types in one match");
      type_seen = k;
      m.match_typed = true;
      m.match_type = k->type;
      m.match_constants = k->siblings_constant;
      m.match_blocks = k->siblings_block;
    };
    pattern(p, mc, inner, typed);
    if (!continuation) {
      const sexp &g = c.items.size() > 2 ? c.items[1] : c;
      bool guarded = g.is_list() && g.items.size() == 2 && g.items[0].is_symbol("when");
      if (guarded) mc.guard = expression(g.items[1], inner);
      mc.body = body(c, guarded ? 2 : 1, inner);
      return mc;
    }
    const sexp &g = c.items.size() > 3 ? c.items[2] : c;
    bool guarded = g.is_list() && g.items.size() == 2 && g.items[0].is_symbol("when");
    if (guarded) mc.guard = expression(g.items[1], inner);
    auto some = node(ekind::prim, c);
    some->oper = op::makeblock;
    some->form = source_form::constructor_block;
    some->ctor = option_constructor(c, "Some");
    some->integer = some->ctor->index;
    some->args.push_back(lambda_form(c, list_of(*continuation), guarded ? 3 : 2, inner, defname));
    mc.body = std::move(some);
    return mc;
  }

  // One pattern, into mc (without body), its variables bound in `inner`; `typed` is told the
  // constructor of a pattern at the top of a case.
  template <class F> void pattern(const sexp &p, match_case &mc, scope &inner, F typed) {
    mc.where = p.start;
    if (p.kind == sexp_kind::integer || p.kind == sexp_kind::character) {
      mc.kind = match_case::integer;
      mc.value = int(p.integer);
      mc.character = p.kind == sexp_kind::character;
    } else if (p.kind == sexp_kind::string) {
      mc.kind = match_case::text;
      mc.characters = p.text;
      field_init f;
      f.kind = field_init::string;
      f.text = p.text;
      mc.constant = constant_field(p, f, ekind::string_const);
    } else if (p.kind == sexp_kind::symbol) {
      if (p.text == "true" || p.text == "false") {
        mc.kind = match_case::integer;
        mc.value = p.text == "true";
        mc.boolean = true;
      } else if (p.text == "_") {
        mc.kind = match_case::any;
      } else if (auto *k = find_constructor(p, p.text)) {
        if (k->arity) fail(p, "constructor " + p.text + " expects fields");
        typed(k);
        mc.ctor = k;
        mc.kind = match_case::integer;
        mc.value = k->index;
      } else if (auto *x = find_exception(p, p.text)) {
        if (x->arity) fail(p, "exception " + p.text + " expects fields");
        mc.kind = match_case::exception;
        mc.exn = x;
      } else if (std::isupper(static_cast<unsigned char>(p.text[0]))) {
        unknown_constructor(p, p.text);
      } else {
        mc.kind = match_case::any;
        mc.binder = bind_once(inner, p);
      }
    } else if (p.is_list() && !p.items.empty() && p.items[0].kind == sexp_kind::symbol) {
      const std::string &n = p.items[0].text;
      if (n == "as") {
        if (p.items.size() != 3) fail(p, "malformed alias: (as pattern name)");
        pattern(p.items[1], mc, inner, typed);
        if (mc.binder) fail(p.items[1], "an alias of a variable: write the variable alone");
        mc.binder = bind_once(inner, p.items[2]);
      } else if (n == "or") {
        alternatives(p, mc, inner, typed);
      } else if (n == "tuple") {
        if (p.items.size() < 3) fail(p, "a tuple pattern has at least two components");
        mc.kind = match_case::tuple;
        fields(p, p.items.size() - 1, n, mc, inner);
      } else if (n == "record") {
        record_pattern(p, mc, inner);
      } else if (auto *k = find_constructor(p.items[0], n)) {
        if (!k->arity) fail(p, "constructor " + n + " has no fields");
        typed(k);
        mc.ctor = k;
        mc.kind = match_case::block;
        mc.value = k->index;
        fields(p, k->arity, n, mc, inner);
      } else if (auto *x = find_exception(p.items[0], n)) {
        if (!x->arity) fail(p, "exception " + n + " has no fields");
        mc.kind = match_case::exception;
        mc.exn = x;
        fields(p, x->arity, n, mc, inner);
      } else {
        unknown_constructor(p.items[0], n);
      }
    } else {
      fail(p, "bad pattern");
    }
  }

  // (or p ...): the value matching any of the patterns, which bind the same names. Each
  // alternative binds variables of its own; the case sees one variable of each name, whose
  // value is taken from the alternative that matches.
  template <class F> void alternatives(const sexp &p, match_case &mc, scope &inner, F typed) {
    if (p.items.size() < 3) fail(p, "an or-pattern has at least two alternatives: (or p1 p2 ...)");
    mc.kind = match_case::alternatives;
    std::map<std::string, variable *> first;
    for (size_t i = 1; i < p.items.size(); i++) {
      scope alone{{}, &inner};
      mc.sub.push_back(std::make_unique<match_case>());
      pattern(p.items[i], *mc.sub.back(), alone, typed);
      if (i == 1) first = alone.names;
      for (auto &[name, v] : first)
        if (!alone.names.count(name))
          fail(p.items[i], "this alternative does not bind " + name + ", which the first binds");
      for (auto &[name, v] : alone.names)
        if (!first.count(name))
          fail(p.items[i], "this alternative binds " + name + ", which the first does not");
      auto &own = mc.per_alternative.emplace_back();
      for (auto &[name, v] : alone.names) own.push_back(v);
    }
    for (auto &[name, v] : first) {
      if (inner.names.count(name)) fail(p, "duplicate name " + name + " in pattern");
      auto &joined = prog.variables.emplace_back();
      joined.name = name;
      joined.owner = current;
      inner.names[name] = &joined;
      mc.joined.push_back(&joined);
    }
  }

  variable *bind_once(scope &inner, const sexp &name) {
    if (name.kind == sexp_kind::symbol && inner.names.count(name.text))
      fail(name, "duplicate name " + name.text + " in pattern");
    return bind(inner, name);
  }

  // The pattern of field i of mc: a variable, _, or a nested pattern.
  void field_pattern(const sexp &f, size_t i, match_case &mc, scope &inner) {
    if (f.is_symbol("_")) return;
    if (f.kind == sexp_kind::symbol && f.text != "true" && f.text != "false" &&
        !std::isupper(static_cast<unsigned char>(f.text[0]))) {
      mc.fields[i] = bind_once(inner, f);
      return;
    }
    mc.sub.resize(mc.fields.size());
    mc.sub[i] = std::make_unique<match_case>();
    pattern(f, *mc.sub[i], inner, [](const constructor *) {});
  }

  void fields(const sexp &list, size_t arity, const std::string &name, match_case &mc,
              scope &inner) {
    if (list.items.size() - 1 != arity)
      fail(list, "pattern " + name + " expects " + count(int(arity), "field") + ", got " +
                     std::to_string(list.items.size() - 1));
    mc.fields.resize(arity);
    for (size_t i = 1; i < list.items.size(); i++) field_pattern(list.items[i], i - 1, mc, inner);
  }

  // (record (f p) ...): the fields named, of one record type, each with its pattern.
  void record_pattern(const sexp &p, match_case &mc, scope &inner) {
    if (p.items.size() < 2) fail(p, "a record pattern names at least one field: (record (f x) ...)");
    mc.kind = match_case::record;
    std::vector<bool> named;
    for (size_t i = 1; i < p.items.size(); i++) {
      const sexp &b = p.items[i];
      if (!b.is_list() || b.items.size() != 2) fail(b, "malformed field pattern: (field x)");
      const record_field *f = find_field(b.items[0]);
      if (mc.rec && f->owner != mc.rec)
        fail(b.items[0], "field " + f->name + " is not a field of " + mc.rec->name);
      if (!mc.rec) {
        mc.fields.resize((mc.rec = f->owner)->fields.size());
        named.resize(mc.fields.size());
      }
      if (named[size_t(f->index)]) fail(b.items[0], "field " + f->name + " is named twice");
      named[size_t(f->index)] = true;
      field_pattern(b.items[1], size_t(f->index), mc, inner);
    }
  }

  // Whether a pattern is an exception, any value, or alternatives of such patterns.
  static bool matches_exceptions(const match_case &c) {
    if (c.kind != match_case::alternatives)
      return c.kind == match_case::exception || c.kind == match_case::any;
    return std::all_of(c.sub.begin(), c.sub.end(),
                       [](const auto &a) { return matches_exceptions(*a); });
  }

  void cases(expr &e, const sexp &s, size_t from, const scope &sc, bool exceptions_only) {
    const void *type_seen = nullptr;
    bool has_int = false, has_exn = false, has_any = false, has_tuple = false;
    for (size_t i = from; i < s.items.size(); i++) {
      match_case mc = pattern_case(s.items[i], sc, type_seen, e);
      if (has_any) fail(s.items[i], "case after a catch-all pattern is never used");
      has_int |= mc.kind == match_case::integer && !type_seen;
      has_exn |= mc.kind == match_case::exception;
      has_tuple |= mc.kind == match_case::tuple || mc.kind == match_case::record;
      has_any |= mc.irrefutable();
      if (exceptions_only && !matches_exceptions(mc))
        fail(s.items[i], "a handler matches exceptions only");
      e.cases.push_back(std::move(mc));
    }
    if ((has_exn && (type_seen || has_int)) || (type_seen && has_int) ||
        (has_tuple && (has_exn || has_int || type_seen)))
      fail(s, "patterns of different kinds in one match");
    if (e.cases.empty()) fail(s, "no cases");
    if (!has_any && !exceptions_only) e.cases.push_back(match_failure(s));
  }

  // (handle body (value v e ...) (exception pattern e ...) ... ((Effect x ...) k e ...) ...):
  // body run under a deep handler, as
  //   (Effect.match_with (lambda () body) () (lambda (v) e ...) exception-function
  //                      effect-function)
  // where the exception function matches the exception cases and re-raises what they do not
  // match (with no value case the value is the body's), and the effect function gives
  // (Some (lambda (k) e ...)) for the effects of the cases and None for the others. The checker
  // types the form by its own rule, each effect case with its effect's types.
  expr_ptr handle_form(const sexp &s, const scope &sc) {
    if (s.items.size() < 2) fail(s, "malformed handle: (handle body case ...)");
    auto e = handler_call(s, "match_with", source_form::handler, sc);
    sexp body = s;
    body.items.resize(2);
    e->args.push_back(lambda_form(body, list_of(s, false), 1, sc, defname));
    e->args.push_back(unit(s));
    handler_cases(*e, s, 2, sc);
    return e;
  }

  // (continue-with k v case ...) and (discontinue-with k exn case ...): the shallow
  // continuation k resumed with the value v (or made to raise exn) under a handler of the cases
  // of handle, which takes the fiber's next effect, its value or its exception, and is then
  // gone: an effect case's continuation is shallow too. The call of Effect.continue_with (or
  // discontinue_with) with the three functions of the cases.
  expr_ptr shallow_form(const sexp &s, const std::string &h, const scope &sc) {
    if (s.items.size() < 3) fail(s, "malformed " + h + ": (" + h + " k value case ...)");
    bool raising = h == "discontinue-with";
    auto e = handler_call(s, raising ? "discontinue_with" : "continue_with",
                          source_form::shallow_handler, sc);
    e->integer = raising;
    e->args.push_back(expression(s.items[1], sc));
    e->args.push_back(expression(s.items[2], sc));
    handler_cases(*e, s, 3, sc);
    return e;
  }

  // The application of Effect's function `f` that runs a handler.
  expr_ptr handler_call(const sexp &s, const char *f, source_form form, const scope &sc) {
    module_unit *effect = find_module("Effect");
    if (!effect || !effect->definitions.count(f))
      fail(s, s.items[0].text + " needs the module Effect, linked before this one");
    auto e = node(ekind::apply, s);
    e->form = form;
    e->args.push_back(expression(symbol_like(s, std::string("Effect.") + f), sc));
    return e;
  }

  // The value, exception and effect functions of the cases of a handler, s's items from
  // `from` on. An effect case ((Effect x ...) k [(when guard)] e ...) names its effect, or is
  // x or _, which takes every effect (the effect function then never gives None).
  void handler_cases(expr &e, const sexp &s, size_t from, const scope &sc) {
    const sexp *value = nullptr;
    sexp exceptions = list_of(s);  // the exception cases without their keyword
    exceptions.items.clear();
    std::vector<const sexp *> effects;
    for (size_t i = from; i < s.items.size(); i++) {
      const sexp &c = s.items[i];
      if (!c.is_list() || c.items.size() < 3)
        fail(c, "malformed handler case: (value v e ...), (exception pattern e ...) or "
                "(Effect k e ...)");
      if (c.items[0].is_symbol("value")) {
        if (value) fail(c, "a second value case");
        value = &c;
      } else if (c.items[0].is_symbol("exception")) {
        exceptions.items.push_back(c);
        exceptions.items.back().items.erase(exceptions.items.back().items.begin());
      } else {
        effects.push_back(&c);
      }
    }
    if (value)
      e.args.push_back(lambda_form(*value, list_of(value->items[1]), 2, sc, defname));
    else
      e.args.push_back(synthetic_lambda(s, [&](variable *v) { return var_node(s, v); }));
    e.args.push_back(synthetic_lambda(s, [&](variable *x) {
      if (exceptions.items.empty()) {
        auto r = node(ekind::raise, s);
        r->raise_kind = 1;
        r->args.push_back(var_node(s, x));
        return r;
      }
      auto m = node(ekind::match, s);
      m->args.push_back(var_node(s, x));
      cases(*m, exceptions, 0, sc, true);
      return m;
    }));
    e.args.push_back(synthetic_lambda(s, [&](variable *x) {
      auto m = node(ekind::match, s);
      m->args.push_back(var_node(s, x));
      const void *type_seen = nullptr;
      for (const sexp *c : effects) {
        if (!m->cases.empty() && m->cases.back().irrefutable())
          fail(*c, "case after a catch-all pattern is never used");
        match_case mc = pattern_case(*c, sc, type_seen, *m, &c->items[1]);
        if (mc.kind != match_case::any && (mc.kind != match_case::exception || !mc.exn->effect))
          fail(c->items[0], "an effect case names its effect: ((Effect x ...) k e ...), or is "
                            "x or _ for every effect");
        m->cases.push_back(std::move(mc));
      }
      if (!m->cases.empty() && m->cases.back().irrefutable()) return m;
      match_case none;
      none.where = s.start;
      none.body = constant_constructor(s, option_constructor(s, "None"));
      m->cases.push_back(std::move(none));
      return m;
    }));
  }

  // The prelude's None or Some, which handle builds.
  const constructor *option_constructor(const sexp &s, const char *name) {
    auto *none = find_constructor(s, "None"), *some = find_constructor(s, "Some");
    if (!none || !some || none->arity != 0 || some->arity != 1 || none->type != some->type)
      fail(s, "handle needs the constructors None and (Some x) of one type, which are not "
              "declared so");
    return name == std::string("None") ? none : some;
  }


  // A list of the one item `item` (or an empty one), at its position.
  static sexp list_of(const sexp &item, bool with_item = true) {
    sexp l;
    l.kind = sexp_kind::list;
    l.start = item.start;
    l.end = item.end;
    if (with_item) l.items.push_back(item);
    return l;
  }

  static sexp symbol_like(const sexp &at, const std::string &text) {
    sexp n;
    n.kind = sexp_kind::symbol;
    n.start = at.start;
    n.end = at.end;
    n.text = text;
    return n;
  }

  expr_ptr var_node(const sexp &s, variable *v) {
    capture(v);
    auto e = node(ekind::var, s);
    e->var = v;
    return e;
  }

  // A function of one parameter, which no name reaches, whose body `make` builds.
  template <class F> expr_ptr synthetic_lambda(const sexp &s, F make) {
    lambda &l = new_lambda(s, defname);
    lambda *saved = current;
    current = &l;
    auto &v = prog.variables.emplace_back();
    v.owner = current;
    l.params.push_back(&v);
    l.body = make(&v);
    current = saved;
    auto e = node(ekind::lambda, s);
    e->fn = &l;
    return e;
  }

  // The catch-all case a match without one gets: raise Match_failure (file, line, column).
  match_case match_failure(const sexp &s) {
    field_init file;
    file.kind = field_init::string;
    file.text = *s.start.file;
    // The exception's argument is a block of file, line and column. The column is stored one lower
    // than in the source position: 5 becomes 4.
    auto where = node(ekind::prim, s);
    where->oper = op::makeblock;
    where->args.push_back(constant_field(s, file, ekind::string_const));
    where->args.push_back(integer(s, s.start.line));
    where->args.push_back(integer(s, s.start.column - 1));
    auto exn = node(ekind::prim, s);
    exn->oper = op::makeblock;
    // The raised value is a block with the exception's own slot first and its argument second, the
    // layout construct uses for exceptions with arguments.
    exn->args.push_back(global(s, {"Match_failure", -1}));
    exn->args.push_back(std::move(where));
    auto r = node(ekind::raise, s);
    r->args.push_back(std::move(exn));
    match_case mc;
    mc.kind = match_case::any;
    mc.where = s.start;
    // Tells this case apart from a catch-all written in the source.
    mc.synthetic = true;
    mc.body = std::move(r);
    return mc;
  }

  expr_ptr special_form(const sexp &s, const std::string &h, const scope &sc) {
    if (h == "lambda") {
      expect_items(s, 3, size_t(-1), "lambda");
      return lambda_form(s, s.items[1], 2, sc, defname);
    }
    if (h == "let" || h == "let*" || h == "letrec") return let_form(s, h, sc);
    if (h == "if") return if_form(s, sc);
    if (h == "cond") return cond_form(s, sc);
    if (h == "when" || h == "unless") {
      expect_items(s, 3, size_t(-1), h.c_str());
      auto e = node(ekind::if_, s);
      e->args.push_back(expression(s.items[1], sc));
      e->args.push_back(body(s, 2, sc));
      e->args.push_back(missing_else(s));
      if (h == "unless") std::swap(e->args[1], e->args[2]);
      return e;
    }
    if (h == "begin") return body(s, 1, sc);
    if (h == ":") {
      expect_items(s, 3, 3, "type annotation (: expression type)");
      auto e = expression(s.items[1], sc);
      e->annotations.push_back(annotation_type(s.items[2]));
      return e;
    }
    if (h == "set!") return set_form(s, sc);
    if (h == "while") {
      expect_items(s, 3, size_t(-1), "while");
      auto e = node(ekind::while_, s);
      e->args.push_back(expression(s.items[1], sc));
      e->args.push_back(body(s, 2, sc));
      return e;
    }
    if (h == "for" || h == "for-down") return for_form(s, h == "for-down", sc);
    if (h == "and" || h == "or") {
      expect_items(s, 3, size_t(-1), h.c_str());
      expr_ptr e = expression(s.items.back(), sc);
      for (size_t i = s.items.size() - 1; i-- > 1;) {
        auto n = node(h == "and" ? ekind::and_ : ekind::or_, s);
        n->args.push_back(expression(s.items[i], sc));
        n->args.push_back(std::move(e));
        e = std::move(n);
      }
      return e;
    }
    if (h == "handle") return handle_form(s, sc);
    if (h == "continue-with" || h == "discontinue-with") return shallow_form(s, h, sc);
    if (h == "match") {
      expect_items(s, 3, size_t(-1), "match");
      auto e = node(ekind::match, s);
      e->args.push_back(expression(s.items[1], sc));
      cases(*e, s, 2, sc, false);
      return e;
    }
    if (h == "try") {
      expect_items(s, 3, size_t(-1), "try");
      auto e = node(ekind::try_, s);
      e->args.push_back(expression(s.items[1], sc));
      cases(*e, s, 2, sc, true);
      return e;
    }
    if (h == "raise" || h == "reraise" || h == "raise-notrace") {
      expect_items(s, 2, 2, h.c_str());
      auto e = node(ekind::raise, s);
      e->raise_kind = h == "raise" ? 0 : h == "reraise" ? 1 : 2;
      e->args.push_back(expression(s.items[1], sc));
      return e;
    }
    if (h == "block") {
      expect_items(s, 3, size_t(-1), "block");
      return block_op(s, op::makeblock, literal_index(s.items[1], 256, "a block tag"), 2, sc,
                      source_form::raw_block);
    }
    if (h == "array")  // () is the atom of tag 0
      return block_op(s, op::makeblock, 0, 1, sc, source_form::array_literal);
    if (h == "list") {
      // Cells of tag 0 (head, tail) ending with 0, the runtime's representation of lists; the
      // first is the whole list, the others are where their elements are.
      // Nil and Cons are those visible here, which the checker requires to be of one type.
      const constructor *nil = find_constructor(s, "Nil"), *cons = find_constructor(s, "Cons");
      expr_ptr l = integer(s, 0, source_form::list_end);
      l->ctor = nil;
      for (size_t i = s.items.size(); i-- > 1;) {
        auto cell = node(ekind::prim, i == 1 ? s : s.items[i]);
        cell->oper = op::makeblock;
        cell->form = source_form::list_cell;
        cell->ctor = nil && cons && nil->type == cons->type ? cons : nullptr;
        cell->args.push_back(expression(s.items[i], sc));
        cell->args.push_back(std::move(l));
        l = std::move(cell);
      }
      return l;
    }
    if (h == "float-array") {
      expect_items(s, 2, size_t(-1), "float-array");
      return block_op(s, op::makefloatblock, 0, 1, sc, source_form::array_literal);
    }
    if (h == "field" || h == "float-field") {
      expect_items(s, 3, 3, h.c_str());
      auto e = block_op(s, h == "field" ? op::field : op::floatfield,
                        literal_index(s.items[2], 1 << 22, "a field index"), 1, sc,
                        source_form::raw_block);
      e->args.pop_back();
      return e;
    }
    if (h == "tuple") {
      expect_items(s, 3, size_t(-1), "tuple: (tuple e1 e2 ...)");
      return block_op(s, op::makeblock, 0, 1, sc, source_form::tuple);
    }
    if (h == "record") return record_expr(s, sc);
    if (h == ".") {
      expect_items(s, 3, 3, "field access: (. e field)");
      return field_op(s, op::field, *find_field(s.items[2]), sc);
    }
    if (h == "with") return with_expr(s, sc);
    if (h == "set-field!" && s.items.size() == 4 && s.items[2].kind == sexp_kind::symbol) {
      const record_field &f = *find_field(s.items[2]);
      if (!f.is_mutable) fail(s.items[2], "field " + f.name + " is not mutable");
      return field_op(s, op::setfield, f, sc);
    }
    if (h == "set-field!" || h == "set-float-field!") {
      expect_items(s, 4, 4, h.c_str());
      auto e = node(ekind::prim, s);
      e->oper = h == "set-field!" ? op::setfield : op::setfloatfield;
      e->form = source_form::raw_block;
      e->integer = literal_index(s.items[2], 1 << 22, "a field index");
      e->args.push_back(expression(s.items[1], sc));
      e->args.push_back(expression(s.items[3], sc));
      return e;
    }
    for (auto &o : operators)
      if (h == o.name) return primitive_op(s, o, sc);
    if (std::isupper(static_cast<unsigned char>(h[0])))
      if (auto e = construct(s, h, sc)) return e;
    global_name g = find_global(s.items[0], h);
    if (g.prim) {
      size_t n = s.items.size() - 1;
      if (int(n) != g.prim->arity)
        fail(s, "primitive " + h + " expects " + count(g.prim->arity, "argument") + ", got " +
                    std::to_string(n));
      return operands(primitive_call(s, g.prim, g.prim_type), s, 1, sc);
    }
    return nullptr;
  }

  // A field of a record type: f, of the module's own records or of one it opens, or M.f.
  const record_field *find_field(const sexp &s) {
    if (s.kind != sexp_kind::symbol) fail(s, "field name expected");
    size_t dot = s.text.rfind('.');
    if (dot != std::string::npos && dot > 0)
      if (module_unit *m = find_module(s.text.substr(0, dot)))
        if (auto h = m->hidden_fields.find(s.text.substr(dot + 1)); h != m->hidden_fields.end())
          fail(s, "field " + s.text + " is not visible here: its type " + h->second +
                      " is abstract outside its module");
    return find_declared(s, s.text, &module_unit::record_fields, "field");
  }

  // (. e f) and (set-field! e f v): the field's word of the record.
  expr_ptr field_op(const sexp &s, op oper, const record_field &f, const scope &sc) {
    auto e = node(ekind::prim, s);
    e->oper = oper;
    e->form = source_form::record_field;
    e->field = &f;
    e->integer = f.index;
    e->args.push_back(expression(s.items[1], sc));
    if (oper == op::setfield) e->args.push_back(expression(s.items[3], sc));
    return e;
  }

  // The (f e) bindings of record and with, from item `from` on: the fields named, all of one
  // record type, each once, with their expressions in the order of the record's words.
  std::vector<const sexp *> field_bindings(const sexp &s, size_t from, const record_type *&rec) {
    std::vector<const sexp *> values;
    for (size_t i = from; i < s.items.size(); i++) {
      const sexp &b = s.items[i];
      if (!b.is_list() || b.items.size() != 2) fail(b, "malformed field binding: (field e)");
      const record_field *f = find_field(b.items[0]);
      if (rec && f->owner != rec)
        fail(b.items[0], "field " + f->name + " is not a field of " + rec->name);
      if (!rec) values.resize((rec = f->owner)->fields.size());
      if (values[size_t(f->index)]) fail(b.items[0], "field " + f->name + " is given twice");
      values[size_t(f->index)] = &b.items[1];
    }
    return values;
  }

  // (record (f e) ...): every field given.
  expr_ptr record_expr(const sexp &s, const scope &sc) {
    expect_items(s, 2, size_t(-1), "record: (record (field e) ...)");
    const record_type *rec = nullptr;
    auto values = field_bindings(s, 1, rec);
    for (size_t i = 0; i < values.size(); i++)
      if (!values[i]) fail(s, "field " + rec->fields[i].name + " of " + rec->name + " is not given");
    auto e = node(ekind::prim, s);
    e->oper = op::makeblock;
    e->form = source_form::record_build;
    e->record = rec;
    for (const sexp *v : values) e->args.push_back(expression(*v, sc));
    return e;
  }

  // (with r (f e) ...): a copy of the record r with the fields given replaced; r is evaluated
  // first, into a variable no name reaches.
  expr_ptr with_expr(const sexp &s, const scope &sc) {
    expect_items(s, 3, size_t(-1), "with: (with record (field e) ...)");
    const record_type *rec = nullptr;
    auto values = field_bindings(s, 2, rec);
    auto e = node(ekind::let, s);
    e->args.push_back(expression(s.items[1], sc));
    auto &v = prog.variables.emplace_back();
    v.name = "with";
    v.owner = current;
    e->var = &v;
    auto copy = node(ekind::prim, s);
    copy->oper = op::makeblock;
    copy->form = source_form::record_build;
    copy->record = rec;
    for (size_t i = 0; i < values.size(); i++) {
      if (values[i]) {
        copy->args.push_back(expression(*values[i], sc));
        continue;
      }
      auto old = node(ekind::var, s);
      old->var = &v;
      auto f = node(ekind::prim, s);
      f->oper = op::field;
      f->form = source_form::record_field;
      f->field = &rec->fields[i];
      f->integer = int(i);
      f->args.push_back(std::move(old));
      copy->args.push_back(std::move(f));
    }
    e->args.push_back(std::move(copy));
    return e;
  }

  expr_ptr construct(const sexp &s, const std::string &h, const scope &sc) {
    size_t n = s.items.size() - 1;
    if (auto *k = find_constructor(s.items[0], h)) {
      if (int(n) != k->arity)
        fail(s, "constructor " + h + " expects " + count(k->arity, "argument") + ", got " +
                    std::to_string(n));
      if (!n) return constant_constructor(s, k);
      auto e = block_op(s, op::makeblock, k->index, 1, sc, source_form::constructor_block);
      e->ctor = k;
      return e;
    }
    if (auto *x = find_exception(s.items[0], h)) {
      if (int(n) != x->arity)
        fail(s, "exception " + h + " expects " + count(x->arity, "argument") + ", got " +
                    std::to_string(n));
      if (!n) return exception_constant(s, x);
      auto e = node(ekind::prim, s);
      e->oper = op::makeblock;
      e->form = source_form::exception_block;
      e->exn = x;
      e->integer = 0;
      e->args.push_back(global(s, x->where));
      return operands(std::move(e), s, 1, sc);
    }
    return nullptr;  // an ordinary application of a capitalised name
  }

  // Top level.
  void declare(const sexp &f) {
    if (!f.is_list() || f.items.empty() || f.items[0].kind != sexp_kind::symbol) return;
    const std::string &h = f.items[0].text;
    if (h == "define") {
      if (f.items.size() < 3) fail(f, "malformed define");
      const sexp &target = f.items[1].is_list() && !f.items[1].items.empty()
                               ? f.items[1].items[0] : f.items[1];
      if (target.kind != sexp_kind::symbol || std::isupper(static_cast<unsigned char>(target.text[0])) ||
          target.text.find('.') != std::string::npos)
        fail(target, "bad definition name");
      define_name(target);
    } else if (h == "extern") {
      extern_form(f);
    } else if (h == "exception" || h == "effect") {
      exception_form(f, h == "effect");
    } else if (h == "data") {
      data_form(f);
    } else if (h == "type") {
      type_form(f);
    } else if (h == "val") {
      val_form(f);
    } else if (h == "interface") {
      interface_form(f);
    } else if (h == "open") {
      if (f.items.size() != 2 || f.items[1].kind != sexp_kind::symbol || !find_module(f.items[1].text) ||
          f.items[1].text == mod.name)
        fail(f, "open needs the name of a module linked before this one");
      mod.opens.push_back(f.items[1].text);
    }
  }

  // (extern name (-> t1 ... tn r) "prim" [own]): a primitive of n arguments; an untyped module
  // may give the arity alone.
  void extern_form(const sexp &f) {
    bool typed = f.items.size() >= 3 && f.items[2].is_list();
    if (f.items.size() < 4 || f.items.size() > 5 || f.items[1].kind != sexp_kind::symbol ||
        !(typed || f.items[2].kind == sexp_kind::integer) || f.items[3].kind != sexp_kind::string ||
        (f.items.size() == 5 && !f.items[4].is_symbol("own")))
      fail(f, "malformed extern: (extern name (-> type ... result) \"primitive\" [own])");
    if (!typed && !mod.untyped)
      fail(f.items[2], "an extern declares the type of the primitive: (-> type ... result)");
    const std::string &name = f.items[1].text;
    if (mod.externs.count(name) || mod.definitions.count(name))
      fail(f.items[1], "duplicate definition of " + name);
    type *t = nullptr;
    int arity = int(f.items[2].integer);
    if (typed) {
      const sexp &ts = f.items[2];
      if (ts.items.empty() || !ts.items[0].is_symbol("->"))
        fail(ts, "the type of a primitive is a function type (-> type ... result)");
      std::map<std::string, type *> vars;
      t = type_expr(ts, vars, true);
      arity = int(ts.items.size()) - 2;
    }
    mod.externs[name] = prog.declare_primitive(f.start, f.items[3].text, arity, f.items.size() == 5);
    mod.extern_types[name] = t;
  }

  void val_form(const sexp &f) {
    if (f.items.size() != 3 || f.items[1].kind != sexp_kind::symbol)
      fail(f, "malformed val: (val name type)");
    std::map<std::string, type *> vars;
    declared_vals.push_back({&f.items[1], type_expr(f.items[2], vars, true)});
  }

  // (interface item ...), each item a definition or extern other modules see, name or
  // (val name type), or a type of the module abstract to them, (type name) or
  // (type (name 'a ...)).
  void interface_form(const sexp &f) {
    if (mod.has_interface) fail(f, "a second interface of the module");
    mod.has_interface = true;
    for (size_t i = 1; i < f.items.size(); i++) {
      const sexp &item = f.items[i];
      if (item.is_list() && item.items.size() == 3 && item.items[0].is_symbol("val") &&
          item.items[1].kind == sexp_kind::symbol) {
        val_form(item);
        interface_name(item.items[1]);
      } else if (item.is_list() && item.items.size() == 2 && item.items[0].is_symbol("type")) {
        abstract_type(item.items[1]);
      } else if (item.kind == sexp_kind::symbol) {
        interface_name(item);
      } else {
        fail(item, "malformed interface item: name, (val name type), (type name) or "
                   "(type (name 'a ...))");
      }
    }
  }

  std::vector<const sexp *> interface_names;  // checked once every definition is known
  void interface_name(const sexp &name) {
    if (!mod.interface_names.insert(name.text).second)
      fail(name, name.text + " is named twice in the interface");
    interface_names.push_back(&name);
  }

  void abstract_type(const sexp &head) {
    const sexp &name = head.is_list() && !head.items.empty() ? head.items[0] : head;
    auto it = name.kind == sexp_kind::symbol ? mod.types.find(name.text) : mod.types.end();
    if (it == mod.types.end())
      fail(name, "the interface makes abstract a type this module does not declare");
    int params = head.is_list() ? int(head.items.size()) - 1 : 0;
    for (int i = 1; i <= params; i++)
      if (head.items[size_t(i)].kind != sexp_kind::symbol || head.items[size_t(i)].text[0] != '\'')
        fail(head.items[size_t(i)], "type parameter expected (a 'name)");
    if (params != it->second->arity)
      fail(head, "type " + name.text + " has " + std::to_string(it->second->arity) +
                     " parameter" + (it->second->arity == 1 ? "" : "s") + ", not " +
                     std::to_string(params));
    auto &abstract = mod.abstract_types;
    if (std::find(abstract.begin(), abstract.end(), it->second) != abstract.end())
      fail(name, "type " + name.text + " is named twice in the interface");
    abstract.push_back(it->second);
  }

  // (val name type) forms and the names of the interface, checked once every definition is
  // known.
  std::vector<std::pair<const sexp *, type *>> declared_vals;
  void resolve_vals() {
    for (const sexp *name : interface_names)
      if (!mod.definitions.count(name->text) && !mod.externs.count(name->text))
        fail(*name, "the interface names " + name->text + ", which this module does not define");
    for (auto &[name, t] : declared_vals) {
      auto it = mod.definitions.find(name->text);
      if (it == mod.definitions.end()) fail(*name, "val of " + name->text + ", which this module does not define");
      if (!mod.declared_types.emplace(it->second, t).second)
        fail(*name, "a second val of " + name->text);
    }
  }

  void define_name(const sexp &name) {
    if (mod.definitions.count(name.text) || mod.externs.count(name.text))
      fail(name, "duplicate definition of " + name.text);
    // Reserves the next field of the module's block, so definitions are numbered in source order,
    // ahead of any constants.
    mod.definitions[name.text] = int(mod.fields.size());
    mod.fields.emplace_back();
  }

  // (exception Name type ...), (effect Name type ... result); untyped modules may declare
  // (exception Name arity) and (effect Name arity) instead.
  void exception_form(const sexp &f, bool effect) {
    bool by_arity = mod.untyped && f.items.size() == 3 && f.items[2].kind == sexp_kind::integer;
    if (f.items.size() < 2 || f.items.size() > 203 || f.items[1].kind != sexp_kind::symbol ||
        !std::isupper(static_cast<unsigned char>(f.items[1].text[0])) ||
        (by_arity && (f.items[2].integer < 0 || f.items[2].integer > 200)) ||
        (effect && !by_arity && f.items.size() < 3))
      fail(f, effect ? "malformed effect declaration: (effect Name type ... result)"
                     : "malformed exception declaration: (exception Name type ...)");
    const std::string &n = f.items[1].text;
    if (declared_in(mod, n)) fail(f.items[1], "constructor " + n + " is already declared");
    auto &x = prog.exceptions.emplace_back();
    x.name = n;
    x.effect = effect;
    if (by_arity) {
      x.arity = int(f.items[2].integer);
    } else {
      std::map<std::string, type *> none;
      for (size_t i = 2; i < f.items.size(); i++) x.fields.push_back(type_expr(f.items[i], none, false));
      if (effect) {
        x.effect_result = x.fields.back();
        x.fields.pop_back();
      }
      x.arity = int(x.fields.size());
      x.typed = true;
    }
    x.where = {mod.name + "." + n, -1};
    mod.exceptions.push_back(x.where.name);
    mod.exception_names[n] = &x;
  }

  // The name and parameters of a type declaration: name or (name 'a ...).
  type_decl *declared_type(const sexp &f) {
    const sexp &head = f.items.size() >= 2 ? f.items[1] : f;
    const sexp &name = head.is_list() && !head.items.empty() ? head.items[0] : head;
    auto it = name.kind == sexp_kind::symbol ? mod.types.find(name.text) : mod.types.end();
    if (it == mod.types.end()) fail(f, "malformed type declaration");
    return it->second;
  }

  // The first pass over a module's type declarations: their names, so that they may refer to
  // each other.
  void declare_type_name(const sexp &f) {
    if (!f.is_list() || f.items.size() < 2 ||
        !(f.items[0].is_symbol("type") ||
          (f.items[0].is_symbol("data") && (!mod.untyped || f.items[1].is_list()))))
      return;
    const sexp &head = f.items[1];
    const sexp &name = head.is_list() && !head.items.empty() ? head.items[0] : head;
    if (name.kind != sexp_kind::symbol || name.text.empty() ||
        !std::islower(static_cast<unsigned char>(name.text[0])) ||
        name.text.find('.') != std::string::npos)
      fail(name, "type name expected (a lower-case name)");
    if (builtin_type(name.text)) fail(name, "type " + name.text + " is built in");
    if (mod.types.count(name.text)) fail(name, "duplicate type " + name.text);
    std::vector<type *> params;
    std::set<std::string> seen;
    for (size_t i = 1; head.is_list() && i < head.items.size(); i++) {
      const sexp &p = head.items[i];
      if (p.kind != sexp_kind::symbol || p.text.size() < 2 || p.text[0] != '\'' ||
          !seen.insert(p.text).second)
        fail(p, "type parameter expected (a distinct 'name)");
      params.push_back(prog.types.new_var(generic_level));
    }
    std::string qualified = mod.name == "Pervasives" ? name.text : mod.name + "." + name.text;
    type_decl *d = prog.types.new_decl(qualified, int(params.size()));
    d->params = params;
    mod.types[name.text] = d;
  }

  std::map<std::string, type *> parameters_of(const sexp &f, const type_decl *d) {
    std::map<std::string, type *> vars;
    const sexp &head = f.items[1];
    for (size_t i = 1; head.is_list() && i < head.items.size(); i++)
      vars[head.items[i].text] = d->params[i - 1];
    return vars;
  }

  // (type name t) and (type (name 'a ...) t): an abbreviation; without t, an abstract type;
  // with (record ...), a record type.
  void type_form(const sexp &f) {
    if (f.items.size() > 3) fail(f, "malformed type declaration: (type (name 'a ...) [type])");
    type_decl *d = declared_type(f);
    d->abstract = f.items.size() < 3;
    if (d->abstract) return;
    auto vars = parameters_of(f, d);
    const sexp &t = f.items[2];
    if (t.is_list() && !t.items.empty() && t.items[0].is_symbol("record"))
      record_form(t, d, vars);
    else
      d->body = type_expr(t, vars, false);
  }

  // (record (f t) (mutable g t) ...): the fields, in the order of the words of the block.
  void record_form(const sexp &r, const type_decl *d, std::map<std::string, type *> &vars) {
    if (r.items.size() < 2) fail(r, "a record has at least one field: (record (name type) ...)");
    auto &rec = prog.records.emplace_back();
    rec.name = d->name;
    rec.result = prog.types.con(d, d->params);
    for (size_t i = 1; i < r.items.size(); i++) {
      const sexp &f = r.items[i];
      bool is_mutable = f.is_list() && f.items.size() == 3 && f.items[0].is_symbol("mutable");
      size_t name_at = is_mutable ? 1 : 0;
      const sexp *name = f.is_list() && f.items.size() == name_at + 2 ? &f.items[name_at] : nullptr;
      if (!name || name->kind != sexp_kind::symbol || name->text.empty() ||
          !std::islower(static_cast<unsigned char>(name->text[0])) ||
          name->text.find('.') != std::string::npos)
        fail(f, "malformed field: (name type) or (mutable name type)");
      if (mod.record_fields.count(name->text) ||
          std::any_of(rec.fields.begin(), rec.fields.end(),
                      [&](const record_field &g) { return g.name == name->text; }))
        fail(*name, "field " + name->text + " is already declared in this module");
      record_field field;
      field.name = name->text;
      field.index = int(i) - 1;
      field.is_mutable = is_mutable;
      field.field = type_expr(f.items.back(), vars, false);
      field.owner = &rec;
      rec.has_mutable |= is_mutable;
      rec.fields.push_back(field);
    }
    for (auto &field : rec.fields) mod.record_fields[field.name] = &field;
  }

  void data_form(const sexp &f) {
    if (f.items.size() < 3 || !(f.items[1].kind == sexp_kind::symbol || f.items[1].is_list()))
      fail(f, "malformed data declaration: (data (type 'a ...) Constructor (Constructor type ...) ...)");
    // An untyped module's declarations written (data name ...) name their fields, not types.
    const type_decl *decl = mod.untyped && !f.items[1].is_list() ? nullptr : declared_type(f);
    std::map<std::string, type *> vars;
    if (decl) vars = parameters_of(f, decl);
    int constants = 0, blocks = 0;
    std::vector<constructor> made;
    for (size_t i = 2; i < f.items.size(); i++) {
      const sexp &c = f.items[i];
      const sexp &name = c.is_list() && !c.items.empty() ? c.items[0] : c;
      if (name.kind != sexp_kind::symbol || !std::isupper(static_cast<unsigned char>(name.text[0])))
        fail(c, "constructor name expected");
      if (declared_in(mod, name.text) ||
          std::any_of(made.begin(), made.end(), [&](auto &k) { return k.name == name.text; }))
        fail(name, "constructor " + name.text + " is already declared");
      constructor k;
      k.name = name.text;
      k.arity = c.is_list() ? int(c.items.size()) - 1 : 0;
      if (c.is_list() && k.arity == 0) fail(c, "write a constant constructor without parentheses");
      k.index = k.arity ? blocks++ : constants++;
      if (blocks > 246) fail(c, "too many constructors with fields");
      if (decl) {
        k.result = prog.types.con(decl, decl->params);
        for (int j = 1; j <= k.arity; j++) k.fields.push_back(type_expr(c.items[j], vars, false));
      }
      made.push_back(k);
    }
    int type = int(prog.constructors.size()) + 1;
    for (auto &k : made) {
      k.type = type;
      k.siblings_constant = constants;
      k.siblings_block = blocks;
      mod.constructors[k.name] = &prog.constructors.emplace_back(k);
    }
  }

  // An abbreviation that stands, through others, for a type containing itself is refused:
  // expanding it would not end.
  void check_abbreviations(const sexp &f) {
    if (!f.is_list() || f.items.size() != 3 || !f.items[0].is_symbol("type")) return;
    const type_decl *d = declared_type(f);
    if (!d->body) return;  // a record type
    std::set<const type_decl *> path;
    if (cyclic(d->body, d, path)) fail(f, "the type abbreviation " + d->name + " is cyclic");
  }

  // Once the module's abbreviations are known: its records whose fields are all floats are
  // flat. A field of a type parameter or an abstract type is a word, whatever it holds.
  void mark_flat_records(size_t first) {
    for (size_t i = first; i < prog.records.size(); i++) {
      record_type &r = prog.records[i];
      r.flat = std::all_of(r.fields.begin(), r.fields.end(), [&](const record_field &f) {
        type *t = prog.types.expand(f.field);
        return t->kind == type::con && t->decl == prog.types.float_;
      });
    }
  }

  bool cyclic(type *t, const type_decl *start, std::set<const type_decl *> &path) {
    t = repr(t);
    if (t->kind != type::con) return false;
    if (t->decl == start) return true;
    for (type *a : t->args)
      if (cyclic(a, start, path)) return true;
    if (!t->decl->body || !path.insert(t->decl).second) return false;
    bool found = cyclic(t->decl->body, start, path);
    path.erase(t->decl);
    return found;
  }

  void toplevel(const sexp &f) {
    defname = mod.name;
    annotation_vars.clear();
    if (f.is_list() && !f.items.empty() && f.items[0].kind == sexp_kind::symbol) {
      const std::string &h = f.items[0].text;
      if (h == "extern" || h == "exception" || h == "effect" || h == "data" || h == "type" ||
          h == "val" || h == "open" || h == "interface" || h == "%untyped")
        return;
      if (h == "define") {
        bool function = f.items[1].is_list();
        const sexp &name = function ? f.items[1].items[0] : f.items[1];
        defname = mod.name + "." + name.text;
        module_init init;
        init.field = mod.definitions[name.text];
        scope empty;
        if (function) {
          sexp params = f.items[1];
          params.items.erase(params.items.begin());
          defined[name.text] = true;  // a function may call itself
          defining_field = init.field;
          init.body = lambda_form(f, params, 2, empty, defname);
          defining_field = -1;
        } else {
          if (f.items.size() != 3) fail(f, "malformed define");
          if (f.items[2].is_list() && f.items[2].items.size() >= 3 &&
              f.items[2].items[0].is_symbol("lambda"))
            defined[name.text] = true;
          init.body = expression(f.items[2], empty);
          defined[name.text] = true;
        }
        mod.inits.push_back(std::move(init));
        return;
      }
    }
    module_init init;
    scope empty;
    init.body = expression(f, empty);
    mod.inits.push_back(std::move(init));
  }
};

// Fails when an expression (not counting the bodies of the functions in it, which are compiled
// apart, nor chains of ifs in else branches, compiled in a loop) is deeper than the compiler's
// phases may recurse.
void check_depth(const expr &root) {
  std::vector<std::pair<const expr *, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [e, depth] = pending.back();
    pending.pop_back();
    if (depth > max_expression_depth)
      throw compile_error(e->where, "expression nested too deeply (more than " +
                                        std::to_string(max_expression_depth) + " levels)");
    for (size_t i = 0; i < e->args.size(); i++)  // an else branch continues its if's chain
      pending.push_back({e->args[i].get(), depth + (e->kind == ekind::if_ && i == 2 ? 0 : 1)});
    for (auto &c : e->cases) {
      pending.push_back({c.body.get(), depth + 1});
      if (c.guard) pending.push_back({c.guard.get(), depth + 1});
    }
  }
}

} // namespace

// (extern name arity "prim") as (define (name x1 ... xN) (raise (Failure "prim is not available"))),
// positioned at the extern form; with a type (-> t1 ... tN r), the parameters are (xi ti) and
// the raise is annotated with r, so that the function has the declared type.
static sexp absent_primitive_function(const sexp &f) {
  auto node = [&](sexp_kind kind, const std::string &text) {
    sexp n;
    n.kind = kind;
    n.start = f.start;
    n.end = f.end;
    n.text = text;
    return n;
  };
  auto list = [&](std::vector<sexp> items) {
    sexp n = node(sexp_kind::list, "");
    n.items = std::move(items);
    return n;
  };
  const sexp &type = f.items[2];
  bool typed = type.is_list();
  int64_t arity = typed ? int64_t(type.items.size()) - 2 : type.integer;
  std::vector<sexp> head = {f.items[1]};
  for (int64_t i = 1; i <= arity; i++) {
    sexp x = node(sexp_kind::symbol, "x" + std::to_string(i));
    head.push_back(typed ? list({x, type.items[size_t(i)]}) : x);
  }
  sexp failure = list({node(sexp_kind::symbol, "Failure"),
                       node(sexp_kind::string, f.items[3].text + " is not available")});
  sexp raise = list({node(sexp_kind::symbol, "raise"), std::move(failure)});
  if (typed) raise = list({node(sexp_kind::symbol, ":"), std::move(raise), type.items.back()});
  return list({node(sexp_kind::symbol, "define"), list(std::move(head)), std::move(raise)});
}

static bool is_absent_extern(const program &p, const sexp &f) {
  if (!f.is_list() || f.items.size() != 4 || !f.items[0].is_symbol("extern") ||
      f.items[1].kind != sexp_kind::symbol || f.items[3].kind != sexp_kind::string ||
      p.absent_primitives.count(f.items[3].text) == 0)
    return false;
  const sexp &type = f.items[2];
  return type.kind == sexp_kind::integer
             ? type.integer >= 1
             : type.is_list() && type.items.size() >= 3 && type.items[0].is_symbol("->");
}

void add_module(program &p, const std::string &file, const std::string &text) {
  const std::string *name = &p.file_names.emplace_back(file);
  std::vector<sexp> forms = read_source(name, text);
  for (auto &f : forms)
    if (is_absent_extern(p, f)) f = absent_primitive_function(f);
  module_unit m;
  m.name = module_name_of_file(file);
  m.file = name;
  position start;
  start.file = name;
  if (m.name.empty() || !std::isupper(static_cast<unsigned char>(m.name[0])))
    throw compile_error(start, "module file names must start with a letter");
  for (auto &other : p.modules)
    if (other.name == m.name) throw compile_error(start, "module " + m.name + " linked twice");
  // The prelude's names are visible everywhere after it.
  for (auto &other : p.modules)
    if (other.name == "Pervasives") m.opens.push_back(other.name);
  for (auto &f : forms)
    if (f.is_list() && !f.items.empty() && f.items[0].is_symbol("%untyped")) {
      if (f.items.size() != 1) throw compile_error(f.start, "malformed (%untyped)");
      m.untyped = true;
    }
  parser ps(p, m);
  size_t first_lambda = p.lambdas.size(), first_record = p.records.size();
  for (auto &f : forms) ps.declare_type_name(f);
  for (auto &f : forms) ps.declare(f);
  ps.resolve_vals();
  for (auto &f : forms) ps.check_abbreviations(f);
  ps.mark_flat_records(first_record);
  for (auto &f : forms) ps.toplevel(f);
  for (auto &init : m.inits) check_depth(*init.body);
  for (size_t i = first_lambda; i < p.lambdas.size(); i++) check_depth(*p.lambdas[i].body);
  p.modules.push_back(std::move(m));
}

} // namespace vornc
