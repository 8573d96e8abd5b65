// Printing values after their types.
#include "vorndbg_values.h"

#include <set>
#include <stdexcept>

#include "data_text.h"
#include "marshal.h"

namespace vorndbg {

using vorntool::data;
using vorntool::data_kind;

namespace {

[[noreturn]] void malformed(const char *what) {
  throw std::runtime_error(std::string("DTYP: malformed ") + what);
}

bool is_int(const data &v) { return v && v->kind == data_kind::integer; }
bool is_string(const data &v) { return v && v->kind == data_kind::string; }
bool is_block(const data &v, uint8_t tag, size_t fields) {
  return v && v->kind == data_kind::block && v->tag == tag && v->fields.size() == fields;
}

std::vector<data> items(const data &v, const char *what) {
  auto l = vorntool::list_items(v);
  if (!l) malformed(what);
  return *l;
}

// Nesting deeper than this, and list elements after this many, are printed "...".
constexpr int max_depth = 12;
constexpr size_t max_items = 100;
// The deepest type description read (the compiler writes at most 64 levels).
constexpr int max_type_depth = 100;

} // namespace

void type_table::check(const data &t, int arity) {
  // Checked without recursion, so that the printer may recurse on descriptions it accepts.
  std::vector<std::pair<const data *, int>> todo = {{&t, 0}};
  while (!todo.empty()) {
    auto [at, level] = todo.back();
    const data &d = *at;
    todo.pop_back();
    if (level > max_type_depth) malformed("type description (nested too deep)");
    if (is_int(d) && d->integer == 0) continue;
    if (is_block(d, 1, 1) && is_int(d->fields[0]) && d->fields[0]->integer >= 0 &&
        d->fields[0]->integer < arity)
      continue;
    if (!d || d->kind != data_kind::block || d->tag != 0 || d->fields.empty() ||
        !is_string(d->fields[0]))
      malformed("type description");
    for (size_t i = 1; i < d->fields.size(); i++) todo.push_back({&d->fields[i], level + 1});
  }
}

void type_table::read(const std::string &section) {
  vorntool::unmarshalled u;
  try {
    u = vorntool::unmarshal(section);
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string("DTYP: ") + e.what());
  }
  if (u.length != section.size()) malformed("section (bytes after the declarations)");
  for (const data &d : items(u.value, "declarations")) {
    bool record = is_block(d, 1, 3);
    if (!record && !is_block(d, 0, 4)) malformed("declaration");
    if (!is_string(d->fields[0]) || !is_int(d->fields[1]) || d->fields[1]->integer < 0)
      malformed("declaration");
    data_type dt;
    dt.record = record;
    dt.arity = d->fields[1]->integer;
    if (!record)
      for (const data &c : items(d->fields[2], "constant constructors")) {
        if (!is_string(c)) malformed("constant constructor");
        dt.constant.push_back(c->bytes);
      }
    for (const data &b : items(d->fields[record ? 2 : 3], "constructors or fields")) {
      if (!is_block(b, 0, 2) || !is_string(b->fields[0])) malformed("constructor or field");
      std::vector<data> types =
          record ? std::vector<data>{b->fields[1]} : items(b->fields[1], "constructor fields");
      for (const data &t : types) check(t, dt.arity);
      dt.blocks.push_back({b->fields[0]->bytes, types});
    }
    types_.emplace(d->fields[0]->bytes, std::move(dt));
  }
}

struct type_table::printer {
  const type_table &table;
  std::set<const vorntool::data_node *> path;  // the blocks being printed, for cycles
  int depth = 0;

  using args = std::vector<data>;

  // The type a (checked) description stands for, its parameters replaced by `params`.
  static data resolve(const data &t, const args &params) {
    if (t->kind != data_kind::block) return t;
    if (t->tag == 1) {
      size_t i = (size_t)t->fields[0]->integer;
      return i < params.size() ? params[i] : vorntool::make_int(0);
    }
    if (params.empty()) return t;
    std::vector<data> fields = {t->fields[0]};
    for (size_t i = 1; i < t->fields.size(); i++) fields.push_back(resolve(t->fields[i], params));
    return vorntool::make_block(0, fields);
  }

  // The text, and whether it needs parentheses as a constructor's argument.
  struct text {
    std::string s;
    bool compound = false;
  };

  static text raw(const data &v) { return {vorntool::to_text(v), false}; }

  text print(const data &v, const data &t, const args &params) {
    data ty = resolve(t, params);
    if (ty->kind != data_kind::block) return raw(v);
    if (depth >= max_depth || path.count(v.get())) return {"...", false};
    depth++;
    path.insert(v.get());
    text out = typed(v, ty->fields[0]->bytes, args(ty->fields.begin() + 1, ty->fields.end()));
    path.erase(v.get());
    depth--;
    return out;
  }

  text element(const data &v, const args &a, size_t i) {
    return print(v, i < a.size() ? a[i] : vorntool::make_int(0), {});
  }

  text sequence(const std::string &open, const std::vector<text> &parts, bool more,
                const std::string &sep, const std::string &close) {
    std::string s = open;
    for (size_t i = 0; i < parts.size(); i++) s += (i ? sep : "") + parts[i].s;
    if (more) s += (parts.empty() ? "" : sep) + "...";
    return {s + close, false};
  }

  text typed(const data &v, const std::string &name, const args &a) {
    bool block = v->kind == data_kind::block;
    if (name == "int" && is_int(v)) return {std::to_string(v->integer), v->integer < 0};
    if (name == "bool" && is_int(v) && (v->integer == 0 || v->integer == 1))
      return {v->integer ? "true" : "false", false};
    if (name == "unit" && is_int(v) && v->integer == 0) return {"()", false};
    if (name == "char" && is_int(v) && v->integer >= 0 && v->integer < 256) {
      std::string q = vorntool::quoted(std::string(1, (char)v->integer));
      if (q == "\"'\"") return {"'\\''", false};
      if (q == "\"\\\"\"") return {"'\"'", false};
      return {"'" + q.substr(1, q.size() - 2) + "'", false};
    }
    if (name == "float" && v->kind == data_kind::float_)
      return {vorntool::float_text(v->number), v->number < 0};
    if ((name == "string" || name == "bytes") && is_string(v))
      return {vorntool::quoted(v->bytes), false};
    if (name == "->" && block && v->tag == vorntool::closure_tag) return {"<fun>", false};
    if (name == "*" && block && v->tag == 0 && v->fields.size() == a.size() && !a.empty()) {
      std::vector<text> parts;
      for (size_t i = 0; i < a.size(); i++) parts.push_back(element(v->fields[i], a, i));
      return sequence("(", parts, false, ", ", ")");
    }
    if (name == "ref" && block && v->tag == 0 && v->fields.size() == 1)
      return {"{contents = " + element(v->fields[0], a, 0).s + "}", false};
    if ((name == "array" || name == "floatarray") && (block || v->kind == data_kind::float_array))
      return array(v, name == "array" ? a : args{}, name == "floatarray");
    if (name == "list" && (block || is_int(v))) return list(v, a);
    if (name == "exn") return exception(v);
    if (name == "option" && is_int(v) && v->integer == 0) return {"None", false};
    if (name == "option" && block && v->tag == 0 && v->fields.size() == 1)
      return constructed("Some", {element(v->fields[0], a, 0)});
    auto it = table.types_.find(name);
    if (it == table.types_.end()) return raw(v);
    return declared(v, it->second, a);
  }

  // An exception: its constructor (an object block holding its name), or a block of the
  // constructor and its arguments, whose types the debug information does not give.
  text exception(const data &v) {
    auto is_constructor = [](const data &c) {
      return c->kind == data_kind::block && c->tag == vorntool::object_tag &&
             !c->fields.empty() && is_string(c->fields[0]);
    };
    if (is_constructor(v)) return {v->fields[0]->bytes, false};
    if (v->kind != data_kind::block || v->tag != 0 || v->fields.empty() ||
        !is_constructor(v->fields[0]))
      return raw(v);
    std::vector<text> fields;
    for (size_t i = 1; i < v->fields.size(); i++)
      fields.push_back(print(v->fields[i], vorntool::make_int(0), {}));
    return constructed(v->fields[0]->fields[0]->bytes, fields);
  }

  text array(const data &v, const args &a, bool floats) {
    std::vector<text> parts;
    if (v->kind == data_kind::float_array) {
      for (size_t i = 0; i < v->numbers.size() && i < max_items; i++)
        parts.push_back({vorntool::float_text(v->numbers[i]), false});
      return sequence("[|", parts, v->numbers.size() > max_items, "; ", "|]");
    }
    if (floats || v->tag != 0) return raw(v);
    for (size_t i = 0; i < v->fields.size() && i < max_items; i++)
      parts.push_back(element(v->fields[i], a, 0));
    return sequence("[|", parts, v->fields.size() > max_items, "; ", "|]");
  }

  text list(const data &v, const args &a) {
    std::vector<text> parts;
    data cell = v;
    std::set<const vorntool::data_node *> cells;
    while (cell->kind == data_kind::block && cell->tag == 0 && cell->fields.size() == 2 &&
           parts.size() < max_items && cells.insert(cell.get()).second) {
      parts.push_back(element(cell->fields[0], a, 0));
      cell = cell->fields[1];
    }
    if (is_int(cell) && cell->integer == 0) return sequence("[", parts, false, "; ", "]");
    if (cell->kind == data_kind::block) return sequence("[", parts, true, "; ", "]");
    return raw(v);
  }

  static text constructed(const std::string &name, const std::vector<text> &fields) {
    if (fields.empty()) return {name, false};
    if (fields.size() == 1) {
      const text &f = fields[0];
      return {name + " " + (f.compound ? "(" + f.s + ")" : f.s), true};
    }
    std::string s = name + " (";
    for (size_t i = 0; i < fields.size(); i++) s += (i ? ", " : "") + fields[i].s;
    return {s + ")", true};
  }

  text declared(const data &v, const data_type &dt, const args &a) {
    if (dt.record) {
      if (v->kind != data_kind::block || v->tag != 0 || v->fields.size() != dt.blocks.size())
        return raw(v);
      std::string s = "{";
      for (size_t i = 0; i < dt.blocks.size(); i++)
        s += (i ? "; " : "") + dt.blocks[i].first + " = " +
             print(v->fields[i], dt.blocks[i].second[0], a).s;
      return {s + "}", false};
    }
    if (is_int(v) && v->integer >= 0 && (size_t)v->integer < dt.constant.size() &&
        !dt.constant[(size_t)v->integer].empty())
      return {dt.constant[(size_t)v->integer], false};
    if (v->kind != data_kind::block || v->tag >= dt.blocks.size()) return raw(v);
    const auto &[name, types] = dt.blocks[v->tag];
    if (name.empty() || v->fields.size() != types.size()) return raw(v);
    std::vector<text> fields;
    for (size_t i = 0; i < types.size(); i++) fields.push_back(print(v->fields[i], types[i], a));
    return constructed(name, fields);
  }
};

std::string type_table::print(const data &v, const data &t) const {
  if (!t) return vorntool::to_text(v);
  printer p{*this, {}, 0};
  return p.print(v, t, {}).s;
}

} // namespace vorndbg
