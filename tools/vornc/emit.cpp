// The lambda language (lambda.h) to instructions for the accumulator machine. Locals live on
// the stack and are reached with ACC at their distance from the top (the builder tracks the
// depth of the frame and checks it at labels and at the end of each function); captured
// variables are fields of the closure (ENVACC), functions of the same recursive group are
// reached with OFFSETCLOSURE. Operands are evaluated right to left, so that the first one ends
// in the accumulator. Each node's code leaves the frame as deep as it found it.
//
// The machine grows a stack only when a function is applied, keeping `stack_reserve_words`
// words free below the stack pointer then; a frame deeper than that makes room itself, at its
// start (see make_room).
#include "emit.h"
#include "debugtypes.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace vornc {

namespace {

using lam::kind;
using lam::node;

struct location {
  enum kind_t { stack, env, rec } kind = stack;
  int index = 0;  // stack slot, environment field, or closure offset in words
  int order = 0;  // when it was bound, in this function
};

struct pending_function {
  const lam::function *fn;
  int label;
  std::vector<variable *> env;        // environment fields, from `env_start`
  int env_start = 2;
  std::vector<variable *> siblings;   // the recursive group, by position
  int position = 0;                   // this function's place in the group
};

// A join point of a catch being generated.
struct join {
  const lam::handler *h = nullptr;
  int label = -1;       // its code's label
  int depth = 0;        // the frame's depth at the catch
  int raises = 0;       // the raises that go there
  bool placed = false;  // its code is placed (eagerly, at a raise)
  bool branched = false;  // a raise branches there: its code goes after the catch's body
  bool tail = false;    // the catch's: where the code goes on after the handler
  int end = -1;
};

// The words an instruction may write below the frame's depth as the builder counts it: the
// pending-action frame of a poll is the largest (a primitive-call frame with C_CALLN's pushed
// accumulator is 3, an allocation frame 3, a return frame pushed by APPLY1-3 3, PERFORM's 4
// words and the event frame a debugger writes 4).
constexpr int transient_words = 6;

// n as a 31-bit integer, wrapped as the machine's tagged arithmetic wraps.
int32_t wrap(int64_t n) { return int32_t(uint32_t(n) << 1) >> 1; }

bool is_prim(const node &n, op o) {
  return n.k == kind::prim && n.pop == lam::prim_op::tree && n.oper == o;
}

// The read of a boxed variable's value: field 0 of its box.
bool boxed_read(const node &n) {
  return is_prim(n, op::field) && n.value == 0 && n.args[0]->k == kind::var &&
         n.args[0]->var->boxed();
}

// Whether n reads the value of v (through its box when boxed).
bool reads(const node &n, const variable *v) {
  if (v->boxed()) return boxed_read(n) && n.args[0]->var == v;
  return n.k == kind::var && n.var == v;
}

// Nodes without effects and without code of their own beyond a load.
bool pure(const node &n) {
  switch (n.k) {
  case kind::constant: case kind::global: case kind::self: case kind::var: case kind::function:
    return true;
  default:
    return boxed_read(n);
  }
}

bool leaf(const node &n) {
  return n.k == kind::constant || n.k == kind::var || n.k == kind::global || n.k == kind::self ||
         boxed_read(n);
}

// The value of an integer node made of constants and + - * neg land lor lxor, wrapped to 31
// bits as the machine wraps it.
bool constant_int(const node &e, int32_t &n) {
  if (e.k == kind::constant) {
    n = e.value;
    return true;
  }
  if (e.k != kind::prim || e.pop != lam::prim_op::tree) return false;
  int32_t x, y = 0;
  switch (e.oper) {
  case op::neg:
    if (!constant_int(*e.args[0], x)) return false;
    n = wrap(-int64_t(x));
    return true;
  case op::add: case op::sub: case op::mul: case op::land: case op::lor: case op::lxor:
    if (!constant_int(*e.args[0], x) || !constant_int(*e.args[1], y)) return false;
    break;
  default:
    return false;
  }
  int64_t a = x, b = y;
  n = wrap(e.oper == op::add ? a + b : e.oper == op::sub ? a - b : e.oper == op::mul ? a * b
           : e.oper == op::land ? a & b : e.oper == op::lor ? a | b : a ^ b);
  return true;
}

// Whether value is v + c, c + v or v - c for a constant c (returned, wrapped).
bool stepped(const node &value, const variable *v, int32_t &c) {
  if (!is_prim(value, op::add) && !is_prim(value, op::sub)) return false;
  const node &a = *value.args[0], &b = *value.args[1];
  if (reads(a, v) && constant_int(b, c)) {
    if (value.oper == op::sub) c = wrap(-int64_t(c));
    return true;
  }
  return value.oper == op::add && reads(b, v) && constant_int(a, c);
}

bool commutative(op o, opcode &instr) {
  switch (o) {
  case op::add: instr = opcode::ADDINT; return true;
  case op::mul: instr = opcode::MULINT; return true;
  case op::land: instr = opcode::ANDINT; return true;
  case op::lor: instr = opcode::ORINT; return true;
  case op::lxor: instr = opcode::XORINT; return true;
  default: return false;
  }
}

bool mirror(opcode instr, opcode &mirrored) {
  switch (instr) {
  case opcode::ADDINT: case opcode::MULINT: case opcode::ANDINT: case opcode::ORINT:
  case opcode::XORINT: case opcode::EQ: case opcode::NEQ:
    mirrored = instr;
    return true;
  case opcode::LTINT: mirrored = opcode::GTINT; return true;
  case opcode::GTINT: mirrored = opcode::LTINT; return true;
  case opcode::LEINT: mirrored = opcode::GEINT; return true;
  case opcode::GEINT: mirrored = opcode::LEINT; return true;
  default: return false;
  }
}

bool short_test(const node &e) {
  if (e.k != kind::prim) return leaf(e);
  return std::all_of(e.args.begin(), e.args.end(), [](const lam::ptr &a) { return leaf(*a); });
}

// The raises in n that go to `label` (with a work list: chains of ifs in else branches may be
// long).
int count_raises(const node &root, int label) {
  int count = 0;
  std::vector<const node *> pending{&root};
  while (!pending.empty()) {
    const node &n = *pending.back();
    pending.pop_back();
    count += n.k == kind::raise_static && n.label == label;
    for (auto &a : n.args) pending.push_back(a.get());
    if (n.sw) {
      for (auto &a : n.sw->actions) pending.push_back(a.get());
      if (n.sw->fallback) pending.push_back(n.sw->fallback.get());
    }
    for (auto &h : n.handlers) pending.push_back(h.body.get());
  }
  return count;
}

struct emitter {
  program &prog;
  code_builder code;
  std::deque<pending_function> queue;
  std::map<variable *, location> where;
  std::map<int, join> joins;
  int bindings = 0;
  const std::set<const variable *> *temporaries;

  emitter(program &p, const lam::module_code &m) : prog(p), temporaries(&m.temporaries) {}

  int depth() const { return code.depth(); }

  // Joins of branches: an end label is placed only where code falls into it or a branch goes
  // there, so that what follows code that never falls through stays unreachable.
  std::set<int> reached_ends;
  void branch_end(int label) {
    if (code.reachable()) reached_ends.insert(label);
    code.branch(opcode::BRANCH, label);
  }
  void place_end(int label) {
    if (code.reachable() || reached_ends.count(label)) code.place(label);
  }

  void bind(variable *v, location::kind_t kind, int index) { where[v] = {kind, index, bindings++}; }

  // A debug event at the current depth, with the variables in scope (not the translation's): the closure's fields
  // and, of the variables bound to a stack slot below the depth, the one bound last (the others
  // belong to scopes that have ended).
  debug_event event_of(const lam::site &s) {
    debug_event ev{s.start, s.end, s.defname, depth(), {}};
    std::map<int, std::pair<int, variable *>> slots;
    std::map<int, variable *> fields;
    for (auto &[v, l] : where) {
      if (temporaries->count(v)) continue;
      if (l.kind == location::env) fields[l.index] = v;
      if (l.kind != location::stack || l.index >= depth()) continue;
      auto &s = slots[l.index];
      if (s.second == nullptr || l.order > s.first) s = {l.order, v};
    }
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
      ev.variables.push_back({it->second.second->name, false, depth() - 1 - it->first,
                              describe_type(prog.types, it->second.second->inferred)});
    for (auto &[index, v] : fields)
      ev.variables.push_back({v->name, true, index, describe_type(prog.types, v->inferred)});
    return ev;
  }

  // The lines of the function where a statement starts.
  std::set<int> statement_lines;

  // The first node generated on a line that translates an expression of the tree starts a
  // statement there.
  void statement(const node &n) {
    if (!n.source) return;
    const expr &e = *n.source;
    if (e.where.line > 0 && statement_lines.insert(e.where.line).second)
      code.statement(event_of({e.where, e.end, e.defname}));
  }

  void event(const node &n) { code.event(event_of(n.at)); }

  // Loads a variable's word.
  void load(variable *v) {
    location l = where.at(v);
    switch (l.kind) {
    case location::stack: code.acc(depth() - 1 - l.index); break;
    case location::env: code.envacc(l.index); break;
    case location::rec: code.offsetclosure(l.index); break;
    }
  }

  void bind_pushed(variable *v) {
    code.push();
    bind(v, location::stack, depth() - 1);
  }

  void push_args(std::vector<lam::ptr> &args, size_t first) {
    for (size_t i = args.size(); i-- > first + 1;) {
      comp(*args[i], false);
      code.push();
    }
    comp(*args[first], false);
  }

  void finish(bool tail) {
    if (tail) code.emit(opcode::RETURN, {imm(depth())});
  }

  void get_global(const global_ref &g) {
    if (g.field < 0) code.emit(opcode::GETGLOBAL, {global(g.name)});
    else code.emit(opcode::GETGLOBALFIELD, {global(g.name), imm(g.field)});
  }

  void comp(node &e, bool tail) {
    statement(e);
    switch (e.k) {
    case kind::constant: code.constant(e.value); break;
    case kind::global: get_global(e.global); break;
    case kind::self: code.offsetclosure(0); break;
    case kind::var: load(e.var); break;
    case kind::assign: assign(e); break;
    case kind::set_global:
      comp(*e.args[0], false);
      code.push();
      code.emit(opcode::GETGLOBAL, {global(e.global.name)});
      code.setfield(e.global.field);
      break;
    case kind::function: closure(e); break;
    case kind::let: let(e, tail); return;
    case kind::alias:
      bind(e.var, location::stack, where.at(e.args[0]->var).index);
      comp(*e.args[1], tail);
      return;
    case kind::letrec: letrec(e, tail); return;
    case kind::if_: if_(e, tail); return;
    case kind::and_:
    case kind::or_: logical(e, tail); return;
    case kind::seq:
      for (size_t i = 0; i + 1 < e.args.size(); i++) effect(*e.args[i]);
      comp(*e.args.back(), tail);
      return;
    case kind::while_:
    case kind::for_: effect(e); code.constant(0); break;
    case kind::prim: prim(e, tail); return;
    case kind::ccall: c_call(e, e.name); break;
    case kind::apply: apply(e, tail); return;
    case kind::switch_: switch_(e, tail); return;
    case kind::catch_: catch_(e, tail); return;
    case kind::raise_static: raise_static(e); return;
    case kind::try_: try_(e, tail); return;
    case kind::raise:
      comp(*e.args[0], false);
      if (e.has_site) event(e);  // a match's own reraise records none
      code.emit(e.value == 0   ? opcode::RAISE
                : e.value == 1 ? opcode::RERAISE
                               : opcode::RAISE_NOTRACE);
      return;
    }
    finish(tail);
  }

  // A node whose value is not used: pure ones leave no code, and loops, conditionals and the
  // bodies of sequences and lets leave no unit behind.
  void effect(node &e) {
    if (!pure(e)) statement(e);
    switch (e.k) {
    case kind::seq:
      for (auto &a : e.args) effect(*a);
      return;
    case kind::let:
      comp(*e.args[0], false);
      if (!code.reachable()) return;
      bind_pushed(e.var);
      effect(*e.args[1]);
      code.pop(1);
      return;
    case kind::alias:
      bind(e.var, location::stack, where.at(e.args[0]->var).index);
      effect(*e.args[1]);
      return;
    case kind::if_: effect_if(e); return;
    case kind::and_:
    case kind::or_: {
      int end = code.new_label();
      branch_if(*e.args[0], e.k == kind::or_, end);
      effect(*e.args[1]);
      code.place(end);
      return;
    }
    case kind::while_: while_(e); return;
    case kind::for_: for_(e); return;
    case kind::assign:
      if (!update_in_place(e)) assign(e);
      return;
    default:
      if (!pure(e)) comp(e, false);
    }
  }

  // A conditional whose value is not used; a chain of ifs in else branches is one loop. A branch
  // without code (the missing one of `when` and `unless`) costs no jump.
  void effect_if(node &e) {
    int end = code.new_label();
    for (node *cur = &e;; cur = cur->args[2].get()) {
      node &then = *cur->args[1], &otherwise = *cur->args[2];
      bool last = otherwise.k != kind::if_;
      if (last && pure(then)) {
        branch_if(*cur->args[0], true, end);
        effect(otherwise);
        break;
      }
      int next = last && pure(otherwise) ? end : code.new_label();
      branch_if(*cur->args[0], false, next);
      effect(then);
      if (next == end) break;
      code.branch(opcode::BRANCH, end);
      code.place(next);
      if (last) {
        effect(otherwise);
        break;
      }
    }
    code.place(end);
  }

  void assign(node &e) {
    comp(*e.args[0], false);
    code.emit(opcode::ASSIGN, {imm(depth() - 1 - where.at(e.var).index)});
  }

  // (set! v (op v x)) for a local v on top of the stack and a commutative integer operation (or
  // v - c, c a constant): x goes to the accumulator, the operation takes v from the stack, and
  // the result is pushed in its place, so that the accumulator still holds v for what follows.
  // When v is the second operand, x must have no effects, since it is then evaluated first.
  bool update_in_place(node &e) {
    variable *v = e.var;
    node &value = *e.args[0];
    location l = where.at(v);
    if (v->boxed() || l.kind != location::stack || l.index != depth() - 1 ||
        value.k != kind::prim || value.pop != lam::prim_op::tree)
      return false;
    int32_t c;
    if (stepped(value, v, c)) {
      code.constant(c);
      step_top(opcode::ADDINT);
      return true;
    }
    opcode instr;
    if (!commutative(value.oper, instr)) return false;
    if (reads(*value.args[0], v)) comp(*value.args[1], false);
    else if (reads(*value.args[1], v) && pure(*value.args[0])) comp(*value.args[0], false);
    else return false;
    step_top(instr);
    return true;
  }

  // The accumulator combined with the top of the stack by instr, the result replacing it.
  void step_top(opcode instr) {
    code.emit(instr);
    code.push();
  }

  // Loads the environment of a closure (first variable in the accumulator, the others pushed
  // so that sp[0] is the second) and returns how many there are.
  int load_env(const std::vector<variable *> &env) {
    for (size_t i = env.size(); i-- > 1;) {
      load(env[i]);
      code.push();
    }
    if (!env.empty()) load(env[0]);
    return int(env.size());
  }

  void closure(node &e) {
    const lam::function *fn = e.fns[0].get();
    pending_function f{fn, code.new_label(), fn->free, 2, {}, 0};
    int n = load_env(f.env);
    code.emit(opcode::CLOSURE, {imm(n), lab(f.label)});
    queue.push_back(std::move(f));
  }

  void let(node &e, bool tail) {
    comp(*e.args[0], false);
    if (!code.reachable()) return;  // the value raises: the body is never reached
    bind_pushed(e.var);
    comp(*e.args[1], tail);
    if (tail) code.drop(1);
    else code.pop(1);
  }

  void letrec(node &e, bool tail) {
    size_t n = e.vars.size();
    std::vector<variable *> env;
    for (size_t k = 0; k < n; k++)
      for (variable *v : e.fns[k]->free)
        if (std::find(e.vars.begin(), e.vars.end(), v) == e.vars.end() &&
            std::find(env.begin(), env.end(), v) == env.end())
          env.push_back(v);
    std::vector<operand> ops{imm(int(n)), imm(int(env.size()))};
    for (size_t k = 0; k < n; k++) {
      pending_function f{e.fns[k].get(), code.new_label(), env, int(3 * n - 1 - 3 * k), e.vars,
                         int(k)};
      ops.push_back(lab(f.label));
      queue.push_back(std::move(f));
    }
    load_env(env);
    code.emit(opcode::CLOSUREREC, ops);
    // The block of function 0 and the infix pointers of the others are pushed in order.
    for (size_t k = 0; k < n; k++) bind(e.vars[k], location::stack, depth() - int(n) + int(k));
    comp(*e.args[0], tail);
    if (tail) code.drop(int(n));
    else code.pop(int(n));
  }

  // The label a raise without arguments can branch to as it stands (nothing to pop, no code to
  // place there), or -1.
  int direct_target(const node &e) {
    if (e.k != kind::raise_static || !e.args.empty()) return -1;
    join &j = joins.at(e.label);
    if (j.depth != depth() || places_eagerly(e, j)) return -1;
    j.branched = true;
    return code_label(j);
  }

  int code_label(join &j) {
    if (j.label < 0) j.label = code.new_label();
    return j.label;
  }

  bool places_eagerly(const node &raise, const join &j) {
    return j.h->eager && !j.placed && !j.branched && raise.value <= lam::eager_depth;
  }

  // Conditional branches: jump to `label` when `e` is `when`, fall through otherwise.
  void branch_if(node &e, bool when, int label) {
    if (e.k == kind::constant) {
      if ((e.value != 0) == when) code.branch(opcode::BRANCH, label);
      return;
    }
    if (is_prim(e, op::not_)) {
      branch_if(*e.args[0], !when, label);
      return;
    }
    if (e.k == kind::and_ || e.k == kind::or_) {
      bool is_and = e.k == kind::and_;
      if (is_and != when) {  // and-false or or-true: either operand decides
        branch_if(*e.args[0], when, label);
        branch_if(*e.args[1], when, label);
      } else {
        int skip = code.new_label();
        branch_if(*e.args[0], !when, skip);
        branch_if(*e.args[1], when, label);
        code.place(skip);
      }
      return;
    }
    if (e.k == kind::if_ && e.args[1]->k == kind::constant) {
      // (if c k b): when c, k decides; else b.
      int other = code.new_label(), done = code.new_label();
      branch_if(*e.args[0], false, other);
      branch_if(*e.args[1], when, label);
      code.branch(opcode::BRANCH, done);
      code.place(other);
      branch_if(*e.args[2], when, label);
      code.place(done);
      return;
    }
    if (e.k == kind::switch_ && constant_switch(e)) {
      switch_branch(e, when, label);
      return;
    }
    if (e.k == kind::prim && compare_branch(e, when, label)) return;
    comp(e, false);
    code.branch(when ? opcode::BRANCHIF : opcode::BRANCHIFNOT, label);
  }

  static bool constant_switch(const node &e) {
    const lam::switch_info &s = *e.sw;
    if (!s.by_constructor || !s.fallback || s.fallback->k != kind::constant) return false;
    return std::all_of(s.actions.begin(), s.actions.end(),
                       [](const lam::ptr &a) { return a->k == kind::constant; });
  }

  // A switch on a constructor whose cases are constants, as a condition: one SWITCH going to
  // `label` for the constructors whose value is `when`, on for the others.
  void switch_branch(node &e, bool when, int label) {
    const lam::switch_info &s = *e.sw;
    int on = code.new_label();
    auto target = [&](const node &v) { return (v.value != 0) == when ? label : on; };
    comp(*e.args[0], false);
    std::vector<operand> ops{imm(s.constants | (s.blocks << 16))};
    for (int a : s.table) ops.push_back(lab(target(a < 0 ? *s.fallback : *s.actions[size_t(a)])));
    code.emit(opcode::SWITCH, ops);
    code.place(on);
  }

  // x OP c (or c OP x) with an integer constant: one compare-and-branch instruction, which
  // compares the constant with the accumulator.
  bool compare_branch(node &e, bool when, int label) {
    if (e.pop != lam::prim_op::tree) return false;
    op o = e.oper;
    if (o != op::eq && o != op::ne && o != op::lt && o != op::le && o != op::gt && o != op::ge &&
        o != op::phys_eq && o != op::phys_ne)
      return false;
    // Compare-and-branch instructions compare untagged words: for a physical comparison, whose
    // operand may be a block, only 0 is a constant no block's untagged word can equal.
    bool physical = o == op::phys_eq || o == op::phys_ne;
    if (o == op::phys_eq) o = op::eq;
    if (o == op::phys_ne) o = op::ne;
    int32_t c;
    node *x;
    if (constant_int(*e.args[1], c) && (!physical || c == 0)) {
      x = e.args[0].get();
    } else if (constant_int(*e.args[0], c) && (!physical || c == 0)) {
      x = e.args[1].get();
      o = o == op::lt ? op::gt : o == op::gt ? op::lt : o == op::le ? op::ge
          : o == op::ge ? op::le : o;
    } else {
      return false;
    }
    if (!when)
      o = o == op::eq ? op::ne : o == op::ne ? op::eq : o == op::lt ? op::ge
          : o == op::ge ? op::lt : o == op::le ? op::gt : op::le;
    // Branch when x o c, i.e. when c o' x for the instruction's operand order.
    opcode b = o == op::eq ? opcode::BEQ : o == op::ne ? opcode::BNEQ
               : o == op::lt ? opcode::BGTINT : o == op::le ? opcode::BGEINT
               : o == op::gt ? opcode::BLTINT : opcode::BLEINT;
    comp(*x, false);
    code.compare_branch(b, c, label);
    return true;
  }

  // A chain of ifs in else branches (a cond) is compiled in one loop, not by recursion. A
  // branch that raises to a join point as it stands is the conditional branch there.
  void if_(node &e, bool tail) {
    int end = tail ? -1 : code.new_label();
    for (node *cur = &e;; cur = cur->args[2].get()) {
      int to = direct_target(*cur->args[1]);
      if (to >= 0) {
        branch_if(*cur->args[0], true, to);
      } else {
        int otherwise = direct_target(*cur->args[2]);
        bool jumps = otherwise >= 0;
        if (!jumps) otherwise = code.new_label();
        branch_if(*cur->args[0], false, otherwise);
        comp(*cur->args[1], tail);
        if (jumps) break;
        if (!tail) branch_end(end);
        code.place(otherwise);
      }
      if (cur->args[2]->k != kind::if_) {
        comp(*cur->args[2], tail);
        break;
      }
    }
    if (!tail) place_end(end);
  }

  void logical(node &e, bool tail) {
    // As a value: (and a b) is (if a b false), (or a b) is (if a true b).
    int decided = code.new_label(), end = code.new_label();
    branch_if(*e.args[0], e.k == kind::or_, decided);
    comp(*e.args[1], tail);
    if (!tail) branch_end(end);
    code.place(decided);
    code.constant(e.k == kind::or_ ? 1 : 0);
    finish(tail);
    if (!tail) place_end(end);
  }

  // A test made of one operation on variables and constants is repeated at the loop's end, where
  // it follows the body's code straight (and may find its operand in the accumulator); another
  // is placed there once and entered by a branch.
  void while_(node &e) {
    node &test = *e.args[0];
    bool repeated = short_test(test);
    int body = code.new_label(), test_label = code.new_label(), exit = code.new_label();
    if (repeated) branch_if(test, false, exit);
    else code.branch(opcode::BRANCH, test_label);
    code.place(body);
    code.emit(opcode::CHECK_SIGNALS);
    effect(*e.args[1]);
    if (!repeated) code.place(test_label);
    branch_if(test, true, body);
    code.place(exit);
  }

  // The counter is on top of the stack; below it, unless the limit is a constant, a slot holds
  // the value just past the limit, wrapped as the counter wraps. The loop is entered only when
  // its range is not empty; the back edge steps the counter and goes on while it differs from
  // the value past the limit, so that a range may end at either end of the integers.
  void for_(node &e) {
    int step = e.down ? -1 : 1;
    int32_t lo = 0, hi = 0;
    bool constant_lo = constant_int(*e.args[0], lo), constant_hi = constant_int(*e.args[1], hi);
    if (constant_lo && constant_hi && (int64_t(hi) - lo) * step < 0) return;
    int past = -1;
    if (!constant_hi) {
      comp(*e.args[1], false);
      code.offsetint(step);
      code.push();
      past = depth() - 1;
    }
    comp(*e.args[0], false);
    bind_pushed(e.var);
    int counter = where.at(e.var).index;
    int body = code.new_label(), exit = code.new_label();
    if (constant_hi && !constant_lo) {
      code.acc(depth() - 1 - counter);  // leave when limit < counter (limit > counter going down)
      code.compare_branch(e.down ? opcode::BGTINT : opcode::BLTINT, hi, exit);
    } else if (!constant_hi) {
      code.acc(depth() - 1 - past);  // the limit itself
      code.offsetint(-step);
      code.push();
      code.acc(depth() - 1 - counter);
      code.emit(e.down ? opcode::LTINT : opcode::GTINT);
      code.branch(opcode::BRANCHIF, exit);
    }
    code.place(body);
    code.emit(opcode::CHECK_SIGNALS);
    effect(*e.args[2]);
    // The counter steps in place and stays in the accumulator for the test.
    code.constant(step);
    step_top(opcode::ADDINT);
    if (constant_hi) {
      code.compare_branch(opcode::BNEQ, wrap(int64_t(hi) + step), body);
    } else {
      code.push();
      code.acc(depth() - 1 - past);
      code.emit(opcode::NEQ);
      code.branch(opcode::BRANCHIF, body);
    }
    code.place(exit);
    code.pop(constant_hi ? 1 : 2);
  }

  // When the accumulator already holds the first operand, a local, and the second has no
  // effects, the operands swap (with the mirrored operation) so that the first is pushed as it
  // stands.
  void binary(node &e, opcode instr) {
    opcode mirrored;
    if (in_accu(*e.args[0]) && pure(*e.args[1]) && mirror(instr, mirrored)) {
      code.push();
      comp(*e.args[1], false);
      instr = mirrored;
    } else {
      push_args(e.args, 0);
    }
    code.emit(instr);
  }

  bool in_accu(const node &e) {
    if (e.k != kind::var) return false;
    location l = where.at(e.var);
    return l.kind == location::stack && code.accu_holds(depth() - 1 - l.index);
  }

  void prim(node &e, bool tail) {
    int32_t c;
    if (constant_int(e, c)) {
      code.constant(c);
      finish(tail);
      return;
    }
    if (e.pop == lam::prim_op::checked_store) {
      checked_vector_store(e);
      finish(tail);
      return;
    }
    switch (e.oper) {
    case op::add:
    case op::sub: {
      // A small constant operand is added with OFFSETINT, whose neighbours merge.
      bool add = e.oper == op::add;
      if (constant_int(*e.args[1], c) && small_offset(c)) {
        comp(*e.args[0], false);
        code.offsetint(add ? c : -c);
      } else if (add && constant_int(*e.args[0], c) && small_offset(c)) {
        comp(*e.args[1], false);
        code.offsetint(c);
      } else {
        binary(e, add ? opcode::ADDINT : opcode::SUBINT);
      }
      break;
    }
    case op::mul: binary(e, opcode::MULINT); break;
    case op::div:
    case op::mod:
      push_args(e.args, 0);
      code.emit(e.oper == op::div ? opcode::DIVINT : opcode::MODINT);
      event(e);
      break;
    case op::land: binary(e, opcode::ANDINT); break;
    case op::lor: binary(e, opcode::ORINT); break;
    case op::lxor: binary(e, opcode::XORINT); break;
    case op::lsl: binary(e, opcode::LSLINT); break;
    case op::lsr: binary(e, opcode::LSRINT); break;
    case op::asr: binary(e, opcode::ASRINT); break;
    case op::eq:
    case op::phys_eq: binary(e, opcode::EQ); break;
    case op::ne:
    case op::phys_ne: binary(e, opcode::NEQ); break;
    case op::lt: binary(e, opcode::LTINT); break;
    case op::le: binary(e, opcode::LEINT); break;
    case op::gt: binary(e, opcode::GTINT); break;
    case op::ge: binary(e, opcode::GEINT); break;
    case op::ult: binary(e, opcode::ULTINT); break;
    case op::uge: binary(e, opcode::UGEINT); break;
    case op::not_: comp(*e.args[0], false); code.emit(opcode::BOOLNOT); break;
    case op::neg: comp(*e.args[0], false); code.emit(opcode::NEGINT); break;
    case op::isint: comp(*e.args[0], false); code.emit(opcode::ISINT); break;
    case op::identity: comp(*e.args[0], false); break;
    case op::makeblock: makeblock(e); break;
    case op::makefloatblock: {
      int n = int(e.args.size());
      push_args(e.args, 0);
      code.emit(opcode::MAKEFLOATBLOCK, {imm(n)});
      break;
    }
    case op::field: comp(*e.args[0], false); code.getfield(e.value); break;
    case op::floatfield:
      comp(*e.args[0], false);
      code.emit(opcode::GETFLOATFIELD, {imm(e.value)});
      break;
    case op::setfield: setfield(e); break;
    case op::setfloatfield:
      push_args(e.args, 0);
      code.emit(opcode::SETFLOATFIELD, {imm(e.value)});
      break;
    case op::vlength: comp(*e.args[0], false); code.emit(opcode::VECTLENGTH); break;
    case op::vget: binary(e, opcode::GETVECTITEM); break;
    case op::sget: binary(e, opcode::GETSTRINGCHAR); break;
    case op::vset:
    case op::bset:
      push_args(e.args, 0);
      code.emit(e.oper == op::vset ? opcode::SETVECTITEM : opcode::SETBYTESCHAR);
      break;
    case op::perform:
      comp(*e.args[0], false);
      code.emit(opcode::PERFORM);
      event(e);
      break;
    case op::resume:
      // Stack for RESUME: accu = fiber, then the function, its argument, the last fiber.
      push_args(e.args, 0);
      if (tail) {
        code.emit(opcode::RESUMETERM, {imm(depth())});
        return;
      }
      code.emit(opcode::RESUME);
      event(e);
      break;
    case op::reperform:
      if (!tail) throw compile_error(e.at.start, "%reperform must be in tail position");
      push_args(e.args, 0);
      code.emit(opcode::REPERFORMTERM, {imm(depth())});
      return;
    }
    finish(tail);
  }

  // A box stepped by a constant is changed in place (OFFSETREF, which leaves unit).
  void setfield(node &e) {
    node &box = *e.args[0];
    int32_t c;
    if (e.value == 0 && box.k == kind::var && box.var->boxed() &&
        stepped(*e.args[1], box.var, c) && small_offset(c)) {
      load(box.var);
      code.emit(opcode::OFFSETREF, {imm(c)});
      return;
    }
    push_args(e.args, 0);
    code.setfield(e.value);
  }

  void makeblock(node &e) {
    int n = int(e.args.size());
    int tag = e.value;
    if (n == 0) {
      if (tag == 0) code.emit(opcode::ATOM0);
      else code.emit(opcode::ATOM, {imm(tag)});
      return;
    }
    push_args(e.args, 0);
    static constexpr opcode short_forms[] = {opcode::MAKEBLOCK1, opcode::MAKEBLOCK2,
                                             opcode::MAKEBLOCK3};
    if (n <= 3) code.emit(short_forms[n - 1], {imm(tag)});
    else code.emit(opcode::MAKEBLOCK, {imm(n), imm(tag)});
  }

  // The primitive `name` applied to the operands of e.
  void c_call(node &e, const std::string &name) {
    push_args(e.args, 0);
    call_primitive(e, name);
  }

  // The primitive `name` applied to the operands of e, the first in the accumulator and the
  // others on the stack.
  void call_primitive(node &e, const std::string &name) {
    int n = int(e.args.size());
    static constexpr opcode forms[] = {opcode::C_CALL1, opcode::C_CALL2, opcode::C_CALL3,
                                       opcode::C_CALL4, opcode::C_CALL5};
    if (n <= 5) code.emit(forms[n - 1], {vornc::prim(name)}, e.where);
    else code.emit(opcode::C_CALLN, {imm(n), vornc::prim(name)}, e.where);
    event(e);
  }

  // The array's length compared with the index, unsigned so that a negative index fails too,
  // then the store. Out of bounds, the store goes out of line to the checked primitive, which
  // raises, its event at the access. An array that is a load is loaded again after the test;
  // another is kept on the stack meanwhile.
  void checked_vector_store(node &e) {
    node &array = *e.args[0];
    bool reload = leaf(array) && array.k != kind::constant;
    push_args(e.args, 0);
    if (!reload) code.push();
    code.emit(opcode::VECTLENGTH);
    code.push();
    code.acc(reload ? 1 : 2);
    code.emit(opcode::UGEINT);
    int out_of_bounds = code.new_label();
    code.branch(opcode::BRANCHIF, out_of_bounds);
    auto load_array = [&] {
      if (reload) {
        comp(array, false);
      } else {
        code.acc(0);
        code.pop(1);
      }
    };
    code.begin_cold(out_of_bounds);
    load_array();
    call_primitive(e, e.name);
    code.end_cold();
    load_array();
    code.emit(opcode::SETVECTITEM);
  }

  void apply(node &e, bool tail) {
    int n = int(e.args.size()) - 1;
    if (tail) {
      for (int i = n; i >= 1; i--) {
        comp(*e.args[size_t(i)], false);
        code.push();
      }
      comp(*e.args[0], false);
      static constexpr opcode forms[] = {opcode::APPTERM1, opcode::APPTERM2, opcode::APPTERM3};
      if (n <= 3) code.emit(forms[n - 1], {imm(depth())});
      else code.emit(opcode::APPTERM, {imm(n), imm(depth())});
      return;
    }
    int ret = -1;
    if (n > 3) {
      ret = code.new_label();
      code.branch(opcode::PUSH_RETADDR, ret);
    }
    for (int i = n; i >= 1; i--) {
      comp(*e.args[size_t(i)], false);
      code.push();
    }
    comp(*e.args[0], false);
    static constexpr opcode forms[] = {opcode::APPLY1, opcode::APPLY2, opcode::APPLY3};
    if (n <= 3) {
      code.emit(forms[n - 1]);
    } else {
      code.emit(opcode::APPLY, {imm(n)});
      code.place(ret);
    }
    event(e);
  }

  // The accumulator, an integer, to labels[i] when it is values[i]: one SWITCH when the values
  // are dense and not negative, after an unsigned range check, going to `fallback` for the
  // others (true); else a compare-and-branch each, falling through for the others (false).
  bool integer_dispatch(const std::vector<int32_t> &values, const std::vector<int> &labels,
                        int fallback) {
    int lo = 0, hi = -1;
    for (int32_t v : values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (values.size() >= 4 && lo >= 0 && hi < 3 * int(values.size())) {
      code.compare_branch(opcode::BULTINT, hi, fallback);  // hi < value, unsigned
      std::vector<int> table(size_t(hi + 1), fallback);
      for (size_t k = values.size(); k-- > 0;) table[size_t(values[k])] = labels[k];
      std::vector<operand> ops{imm(hi + 1)};
      for (int l : table) ops.push_back(lab(l));
      code.emit(opcode::SWITCH, ops);
      return true;
    }
    for (size_t k = 0; k < values.size(); k++)
      code.compare_branch(opcode::BEQ, values[k], labels[k]);
    return false;
  }

  // The label of a switch's case: the join point's when the case raises there as it stands,
  // else a new one for the case's code (`placed` false).
  int case_label(node &action, bool &placed) {
    int l = direct_target(action);
    placed = l < 0;
    return placed ? code.new_label() : l;
  }

  // A switch: the dispatch, then the code of each case that has any, then the fallback's.
  void switch_(node &e, bool tail) {
    lam::switch_info &s = *e.sw;
    if (!s.by_constructor && s.values.empty()) {  // the fallback alone (the exceptions' tests)
      comp(*e.args[0], false);
      comp(*s.fallback, tail);
      return;
    }
    int end = tail ? -1 : code.new_label();
    std::vector<int> labels(s.actions.size());
    std::vector<bool> own(s.actions.size());
    for (size_t i = 0; i < s.actions.size(); i++) {
      bool placed;
      labels[i] = case_label(*s.actions[i], placed);
      own[i] = placed;
    }
    bool own_fallback = false;
    int fallback = -1;
    if (s.fallback) {
      fallback = case_label(*s.fallback, own_fallback);
    }
    comp(*e.args[0], false);
    if (s.by_constructor) {
      std::vector<operand> ops{imm(s.constants | (s.blocks << 16))};
      for (int a : s.table) ops.push_back(lab(a < 0 ? fallback : labels[size_t(a)]));
      code.emit(opcode::SWITCH, ops);
    } else if (!integer_dispatch(s.values, labels, fallback)) {
      code.branch(opcode::BRANCH, fallback);
    }
    for (size_t i = 0; i < s.actions.size(); i++) {
      if (!own[i]) continue;
      code.place(labels[i]);
      comp(*s.actions[i], tail);
      if (!tail) branch_end(end);
    }
    if (own_fallback) {
      code.place(fallback);
      comp(*s.fallback, tail);
    }
    if (!tail) place_end(end);
  }

  // A catch: its body, then the code of each join point that something raises to and that is
  // not placed yet, in order. A handler's code goes on to the catch's end.
  void catch_(node &e, bool tail) {
    int end = tail ? -1 : code.new_label();
    int base = depth();
    for (auto &h : e.handlers) {
      join &j = joins[h.label];
      j = {&h, -1, base, count_raises(e, h.label), false, false, tail, end};
    }
    handler_code(*e.args[0], 0, tail, end);
    for (auto &h : e.handlers) {
      join &j = joins.at(h.label);
      if (j.placed || j.raises == 0) continue;
      j.placed = true;
      code.place(code_label(j));
      start_handler(h);
      handler_code(*h.body, int(h.params.size()), tail, end);
    }
    if (!tail) place_end(end);
  }

  void start_handler(const lam::handler &h) {
    int n = int(h.params.size());
    for (int i = 0; i < n; i++) bind(h.params[size_t(i)], location::stack, depth() - n + i);
  }

  // The code of a handler (or of a catch's body), with `bound` slots of its own on the stack,
  // which it pops before going on to the end (or gives back, in a tail position). Its lets add
  // to them, and a conditional whose else branch raises (a guard) goes to the end from its
  // then branch.
  void handler_code(node &e, int bound, bool tail, int end) {
    statement(e);
    if (e.k == kind::let) {
      comp(*e.args[0], false);
      if (!code.reachable()) return leave_handler(bound, tail, end);  // the value raises
      bind_pushed(e.var);
      handler_code(*e.args[1], bound + 1, tail, end);
      return;
    }
    if (e.k == kind::alias) {
      bind(e.var, location::stack, where.at(e.args[0]->var).index);
      handler_code(*e.args[1], bound, tail, end);
      return;
    }
    if (e.k == kind::if_ && e.args[2]->k == kind::raise_static) {
      int to = direct_target(*e.args[2]);
      int rejected = to >= 0 ? to : code.new_label();
      branch_if(*e.args[0], false, rejected);
      handler_code(*e.args[1], bound, tail, end);
      if (to < 0) {
        code.place(rejected);
        comp(*e.args[2], false);
      }
      return;
    }
    comp(e, tail);
    leave_handler(bound, tail, end);
  }

  void leave_handler(int bound, bool tail, int end) {
    if (tail) {
      code.drop(bound);
    } else {
      code.pop(bound);
      branch_end(end);
    }
  }

  // To a join point: its arguments pushed, the slots above the catch's popped, a branch; or the
  // join point's code placed here (an eager one, at its first raise). The frame is then counted
  // as before the raise, for the code that follows, which is unreachable.
  void raise_static(node &e) {
    join &j = joins.at(e.label);
    int before = depth();
    for (auto &a : e.args) {
      comp(*a, false);
      code.push();
    }
    int n = int(e.args.size());
    if (places_eagerly(e, j)) {
      j.placed = true;
      if (j.raises > 1) code.place(code_label(j));
      start_handler(*j.h);
      handler_code(*j.h->body, n, j.tail, j.end);
    } else {
      int extra = depth() - n - j.depth;
      if (extra > 0) {
        // The arguments are above the slots to pop: moved down first.
        if (n > 0) throw std::logic_error("vornc: a raise with arguments pops slots");
        code.pop(extra);
      }
      j.branched = true;
      code.branch(opcode::BRANCH, code_label(j));
    }
    code.drop(depth() - before);
  }

  void try_(node &e, bool tail) {
    int handler = code.new_label(), end = code.new_label();
    code.branch(opcode::PUSHTRAP, handler);
    comp(*e.args[0], false);
    code.emit(opcode::POPTRAP);
    if (tail) code.emit(opcode::RETURN, {imm(depth())});
    else code.branch(opcode::BRANCH, end);
    code.place(handler);
    bind_pushed(e.var);
    comp(*e.args[1], tail);
    if (tail) {
      code.drop(1);
    } else {
      code.pop(1);
      code.place(end);
    }
  }

  // Once the frame that started at `at`, with `entry` words of it on the stack, is generated:
  // when it may go deeper than the words the application left free, it asks for the stack it
  // needs at its start, through the accumulator, which the code there does not read. A function
  // applied to fewer arguments than it takes may have pushed the others (RESTART) after the
  // application's check, all but one.
  void make_room(size_t at, int entry, const debug_event &ev) {
    int needed = code.deepest() - entry + transient_words;
    int free = stack_reserve_words - std::max(entry - 1, 0);
    if (needed <= free) return;
    code_builder room;
    room.constant(needed);
    room.emit(opcode::C_CALL1, {vornc::prim("vorn_ensure_stack_capacity")}, ev.start);
    room.event(ev);
    code.insert(at, room.items());
  }

  void function(pending_function &f) {
    where.clear();
    statement_lines.clear();
    const lam::function *fn = f.fn;
    int n = int(fn->params.size());
    code.start_frame(n);
    for (int i = 0; i < n; i++) bind(fn->params[size_t(i)], location::stack, n - 1 - i);
    for (size_t j = 0; j < f.env.size(); j++) bind(f.env[j], location::env, f.env_start + int(j));
    for (size_t k = 0; k < f.siblings.size(); k++)
      bind(f.siblings[k], location::rec, 3 * (int(k) - f.position));
    code.entry();
    if (n > 1) code.emit(opcode::RESTART);
    code.place(f.label);
    if (n > 1) code.emit(opcode::GRAB, {imm(n - 1)});
    size_t start = code.mark();
    debug_event start_event = event_of(fn->start);
    comp(*fn->body, true);
    code.check_depth(n, "the end of a function");
    make_room(start, n, start_event);
  }

  // A module's top-level form; its value goes into the module's field `field`, if any.
  void init(lam::module_code::form &form, const std::string &module) {
    code.start_frame(0);
    statement_lines.clear();
    size_t start = code.mark();
    debug_event start_event = event_of(form.start);
    if (form.field < 0) {
      effect(*form.body);
    } else {
      comp(*form.body, false);
      code.push();
      code.emit(opcode::GETGLOBAL, {global(module)});
      code.setfield(form.field);
    }
    code.check_depth(0, "the end of a top-level form");
    make_room(start, 0, start_event);
  }
};

} // namespace

std::vector<std::vector<item>> emit(program &p, std::vector<lam::module_code> &modules) {
  std::vector<std::vector<item>> out;
  for (auto &m : modules) {
    emitter g(p, m);
    for (auto &form : m.forms) g.init(form, m.name);
    // The module's functions follow its initialisation, which jumps over them to the next
    // module's, and the out-of-line code of both follows the functions.
    if (!g.queue.empty() || g.code.has_cold()) {
      int end = g.code.new_label();
      g.code.branch(opcode::BRANCH, end);
      while (!g.queue.empty()) {
        pending_function f = std::move(g.queue.front());
        g.queue.pop_front();
        g.function(f);
      }
      g.code.place_cold();
      g.code.place(end);
    }
    out.push_back(thread_branches(g.code.items()));
  }
  return out;
}

} // namespace vornc
