// The lambda language as text: one node a line, its operands indented below it.
#include <map>
#include <sstream>

#include "lambda.h"

namespace vornc::lam {

namespace {

const char *op_name(op o) {
  static const char *names[] = {
      "neg", "add", "sub", "mul", "div", "mod", "land", "lor", "lxor", "lsl", "lsr", "asr",
      "eq", "ne", "lt", "le", "gt", "ge", "ult", "uge", "phys_eq", "phys_ne", "not", "isint",
      "makeblock", "field", "setfield", "vlength", "vget", "vset", "sget", "bset", "floatfield",
      "setfloatfield", "makefloatblock", "perform", "resume", "reperform", "identity"};
  return names[int(o)];
}

struct printer {
  std::ostringstream out;
  std::map<const variable *, int> numbers;  // the variables without a name, numbered

  std::string name(const variable *v) {
    if (!v->name.empty()) return v->name;
    auto it = numbers.emplace(v, int(numbers.size())).first;
    return "$" + std::to_string(it->second);
  }

  void line(int indent, const std::string &text) {
    out << std::string(size_t(indent) * 2, ' ') << text << "\n";
  }

  void function(int indent, const lam::function &f) {
    std::string head = "function " + f.name + " (";
    for (size_t i = 0; i < f.params.size(); i++) head += (i ? " " : "") + name(f.params[i]);
    head += ")";
    if (!f.free.empty()) {
      head += " free";
      for (variable *v : f.free) head += " " + name(v);
    }
    line(indent, head);
    print(indent + 1, *f.body);
  }

  void operands(int indent, const node &n) {
    for (auto &a : n.args) print(indent, *a);
  }

  void print(int indent, const node &n) {
    switch (n.k) {
    case kind::constant: line(indent, std::to_string(n.value)); return;
    case kind::global:
      line(indent, "global " + n.global.name +
                       (n.global.field >= 0 ? "." + std::to_string(n.global.field) : ""));
      return;
    case kind::self: line(indent, "self"); return;
    case kind::var: line(indent, name(n.var)); return;
    case kind::function: function(indent, *n.fns[0]); return;
    case kind::letrec: {
      std::string head = "letrec";
      for (variable *v : n.vars) head += " " + name(v);
      line(indent, head);
      for (auto &f : n.fns) function(indent + 1, *f);
      print(indent, *n.args[0]);
      return;
    }
    case kind::let:
      line(indent, "let " + name(n.var));
      print(indent + 1, *n.args[0]);
      print(indent, *n.args[1]);
      return;
    case kind::alias:
      line(indent, "alias " + name(n.var) + " " + name(n.args[0]->var));
      print(indent, *n.args[1]);
      return;
    case kind::apply: line(indent, "apply"); break;
    case kind::prim:
      if (n.pop == prim_op::checked_store) line(indent, "checked_store " + n.name);
      else line(indent, std::string(op_name(n.oper)) + " " + std::to_string(n.value));
      break;
    case kind::ccall: line(indent, "ccall " + n.name); break;
    case kind::if_: {
      // A chain of ifs in else branches, one "else if" after the other.
      const node *cur = &n;
      line(indent, "if");
      for (;;) {
        print(indent + 1, *cur->args[0]);
        print(indent + 1, *cur->args[1]);
        cur = cur->args[2].get();
        if (cur->k != kind::if_) break;
        line(indent, "else if");
      }
      line(indent, "else");
      print(indent + 1, *cur);
      return;
    }
    case kind::and_: line(indent, "and"); break;
    case kind::or_: line(indent, "or"); break;
    case kind::switch_: {
      const switch_info &s = *n.sw;
      line(indent, s.by_constructor ? "switch constructors " + std::to_string(s.constants) +
                                          " " + std::to_string(s.blocks)
                                    : std::string("switch integers"));
      print(indent + 2, *n.args[0]);
      for (size_t i = 0; i < s.actions.size(); i++) {
        std::string cases;
        if (s.by_constructor) {
          for (size_t t = 0; t < s.table.size(); t++)
            if (s.table[t] == int(i))
              cases += (cases.empty() ? "" : " ") +
                       (int(t) < s.constants ? std::to_string(t)
                                             : "tag " + std::to_string(int(t) - s.constants));
        } else {
          cases = std::to_string(s.values[i]);
        }
        line(indent + 1, "case " + cases);
        print(indent + 2, *s.actions[i]);
      }
      if (s.fallback) {
        line(indent + 1, "default");
        print(indent + 2, *s.fallback);
      }
      return;
    }
    case kind::catch_:
      line(indent, "catch");
      print(indent + 1, *n.args[0]);
      for (auto &h : n.handlers) {
        std::string head = "with " + std::to_string(h.label) + " (";
        for (size_t i = 0; i < h.params.size(); i++) head += (i ? " " : "") + name(h.params[i]);
        line(indent, head + ")" + (h.eager ? " eager" : ""));
        print(indent + 1, *h.body);
      }
      return;
    case kind::raise_static:
      line(indent, "exit " + std::to_string(n.label));
      break;
    case kind::seq: line(indent, "seq"); break;
    case kind::assign: line(indent, "assign " + name(n.var)); break;
    case kind::set_global:
      line(indent, "set_global " + n.global.name + "." + std::to_string(n.global.field));
      break;
    case kind::while_: line(indent, "while"); break;
    case kind::for_: line(indent, std::string(n.down ? "for_down " : "for ") + name(n.var)); break;
    case kind::try_:
      line(indent, "try");
      print(indent + 1, *n.args[0]);
      line(indent, "with " + name(n.var));
      print(indent + 1, *n.args[1]);
      return;
    case kind::raise:
      line(indent, n.value == 0 ? "raise" : n.value == 1 ? "reraise" : "raise_notrace");
      break;
    }
    operands(indent + 1, n);
  }
};

} // namespace

std::string print(const module_code &m) {
  printer p;
  p.line(0, "module " + m.name);
  for (auto &f : m.forms) {
    p.line(0, f.field >= 0 ? "field " + std::to_string(f.field) : std::string("effect"));
    p.print(1, *f.body);
  }
  return p.out.str();
}

} // namespace vornc::lam
