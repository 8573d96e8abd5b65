// Module interfaces: a checked module's tables reduced to what its (interface ...) names, its
// abstract types put in place of their representations, and printed as declarations.
#include "interface.h"

#include <algorithm>

namespace vornc {

namespace {

// Whether values of type t may be floats, as the code generator asks of arrays: an abstract
// type stands for its representation in this.
bool may_be_float(type_store &ts, type *t) {
  t = ts.expand(t);
  return t->kind == type::var || t->decl == ts.float_ || t->decl->abstract;
}

struct sealer {
  type_store &ts;
  // The module's types as other modules see them: an abstract type in place of each type the
  // interface makes abstract, and a new abbreviation in place of each one that names those.
  std::map<const type_decl *, type_decl *> sealed;

  bool mentions_sealed(type *t) {
    t = repr(t);
    if (t->kind == type::con && sealed.count(t->decl)) return true;
    for (type *a : t->args)
      if (mentions_sealed(a)) return true;
    return false;
  }

  // t with the sealed types in place of their representations (t itself when it names none).
  type *outside(type *t) {
    if (!t) return t;
    t = repr(t);
    if (t->kind == type::var) return t;
    bool changed = false;
    std::vector<type *> args;
    for (type *a : t->args) {
      args.push_back(outside(a));
      changed |= args.back() != repr(a);
    }
    auto it = sealed.find(t->decl);
    if (it == sealed.end() && !changed) return t;
    return ts.con(it == sealed.end() ? t->decl : it->second, std::move(args));
  }
};

} // namespace

void seal_module(program &p, module_unit &m) {
  type_store &ts = p.types;
  sealer s{ts, {}};
  std::set<const type_decl *> own;
  for (auto &[name, d] : m.types) own.insert(d);
  for (type_decl *d : m.abstract_types) {
    if (d->abstract) continue;  // no representation to hide
    type_decl *a = ts.new_decl(d->name, d->arity);
    a->params = d->params;
    a->abstract = may_be_float(ts, ts.con(d, d->params));
    s.sealed[d] = a;
  }
  std::set<const type_decl *> abstract;
  for (auto &[d, a] : s.sealed) abstract.insert(d);
  // The module's abbreviations keep their bodies (its code is generated with them).
  for (bool more = !s.sealed.empty(); more;) {
    more = false;
    for (auto &[name, d] : m.types)
      if (d->body && !s.sealed.count(d) && s.mentions_sealed(d->body)) {
        type_decl *a = s.sealed[d] = ts.new_decl(d->name, d->arity);
        a->params = d->params;
        more = true;
      }
  }
  for (auto &[d, a] : s.sealed)
    if (!abstract.count(d)) a->body = s.outside(d->body);
  auto is_own = [&](type *t) { return t && own.count(repr(t)->decl); };
  // The constructors and fields of a sealed type keep their types, which no module sees.
  auto is_sealed = [&](type *t) { return abstract.count(repr(t)->decl) > 0; };
  for (constructor &k : p.constructors) {
    if (!is_own(k.result)) continue;
    if (is_sealed(k.result)) {
      m.constructors.erase(k.name);
      m.hidden_constructors[k.name] = k.result->decl->name;
      continue;
    }
    for (type *&f : k.fields) f = s.outside(f);
    k.result = s.outside(k.result);
  }
  for (record_type &r : p.records) {
    if (!is_own(r.result)) continue;
    if (is_sealed(r.result)) {
      for (auto &f : r.fields) {
        m.record_fields.erase(f.name);
        m.hidden_fields[f.name] = r.name;
      }
      continue;
    }
    for (auto &f : r.fields) f.field = s.outside(f.field);
    r.result = s.outside(r.result);
  }
  for (exception_decl &x : p.exceptions)
    if (x.where.name == m.name + "." + x.name) {
      for (type *&f : x.fields) f = s.outside(f);
      x.effect_result = s.outside(x.effect_result);
    }
  for (auto &[name, d] : m.types)
    if (auto it = s.sealed.find(d); it != s.sealed.end()) d = it->second;
  for (auto &[field, t] : m.definition_types) t = s.outside(t);
  for (auto &[name, t] : m.extern_types) t = s.outside(t);
  if (!m.has_interface) return;
  auto hidden = [&](auto &entry) {
    if (m.interface_names.count(entry.first)) return false;
    m.private_names.insert(entry.first);
    return true;
  };
  std::erase_if(m.definitions, hidden);
  std::erase_if(m.externs, hidden);
}

namespace {

struct interface_printer {
  const program &p;
  const module_unit &m;
  std::string out;

  std::string unqualified(const type_decl *d) {
    size_t dot = d->name.rfind('.');
    return dot == std::string::npos ? d->name : d->name.substr(dot + 1);
  }

  // name or (name 'a ...), its parameters named first.
  std::string head(type_printer &pr, const type_decl *d) {
    if (d->params.empty()) return unqualified(d);
    std::string s = "(" + unqualified(d);
    for (type *v : d->params) s += " " + pr.sexpr(v);
    return s + ")";
  }

  template <class F> void each_constructor(const type_decl *d, F f) {
    std::vector<const constructor *> ks;
    for (const constructor &k : p.constructors)
      if (k.result && repr(k.result)->decl == d) ks.push_back(&k);
    std::sort(ks.begin(), ks.end(), [](auto *a, auto *b) {
      return std::pair(a->arity > 0, a->index) < std::pair(b->arity > 0, b->index);
    });
    for (auto *k : ks) f(*k);
  }

  void type_declaration(const type_decl *d) {
    type_printer pr;
    std::string h = head(pr, d);
    if (d->body) {
      out += "(type " + h + " " + pr.sexpr(d->body) + ")\n";
      return;
    }
    for (const record_type &r : p.records)
      if (repr(r.result)->decl == d) {
        out += "(type " + h + " (record";
        for (auto &f : r.fields)
          out += std::string(f.is_mutable ? " (mutable " : " (") + f.name + " " + pr.sexpr(f.field) + ")";
        out += "))\n";
        return;
      }
    std::string cases;
    each_constructor(d, [&](const constructor &k) {
      if (!k.arity) {
        cases += " " + k.name;
        return;
      }
      cases += " (" + k.name;
      for (type *f : k.fields) cases += " " + pr.sexpr(f);
      cases += ")";
    });
    out += cases.empty() ? "(type " + h + ")\n" : "(data " + h + cases + ")\n";
  }

  void exception(const exception_decl &x) {
    out += std::string(x.effect ? "(effect " : "(exception ") + x.name;
    type_printer pr;
    if (!x.typed) out += " " + std::to_string(x.arity);
    for (type *f : x.fields) out += " " + pr.sexpr(f);
    if (x.typed && x.effect) out += " " + pr.sexpr(x.effect_result);
    out += ")\n";
  }

  // A value of an untyped module without (val name type) has any type at each use: 'a.
  void val(const std::string &name, type *t) {
    type_printer pr;
    out += "(val " + name + " " + (t ? pr.sexpr(t) : "'a") + ")\n";
  }

  std::string print() {
    for (auto &[name, d] : m.types) type_declaration(d);
    for (const exception_decl &x : p.exceptions)
      if (x.where.name == m.name + "." + x.name) exception(x);
    std::vector<std::pair<int, std::string>> fields;
    for (auto &[name, field] : m.definitions) fields.push_back({field, name});
    std::sort(fields.begin(), fields.end());
    for (auto &[field, name] : fields) {
      auto t = m.definition_types.find(field);
      val(name, t == m.definition_types.end() ? nullptr : t->second);
    }
    for (auto &[name, prim] : m.externs) val(name, m.extern_types.at(name));
    return out;
  }
};

} // namespace

std::string interface_text(const program &p, const module_unit &m) {
  return interface_printer{p, m, ""}.print();
}

} // namespace vornc
