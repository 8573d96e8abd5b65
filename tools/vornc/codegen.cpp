// Code generation for the accumulator machine. Locals live on the stack and are reached with
// ACC at their distance from the top (the builder tracks the depth of the frame); captured
// variables are fields of the closure (ENVACC), functions of the same recursive group are
// reached with OFFSETCLOSURE. A variable both assigned and captured lives in a one-field block.
// Operands are evaluated right to left, so the first one ends in the accumulator.
//
// The machine grows a stack only when a function is applied, keeping `stack_reserve_words` words free
// below the stack pointer then; a frame deeper than that makes room itself, at its start (see
// make_room).
#include "codegen.h"
#include "debugtypes.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "decision_tree.h"

namespace vornc {

namespace {

struct location {
  enum kind_t { stack, env, rec } kind = stack;
  int index = 0;  // stack slot, environment field, or closure offset in words
  int order = 0;  // when it was bound, in this function
};

struct pending_function {
  lambda *fn;
  int label;
  std::vector<variable *> env;        // environment fields, from `env_start`
  int env_start = 2;
  std::vector<variable *> siblings;   // the recursive group, by position
  int position = 0;                   // this function's place in the group
};

// The words an instruction may write below the frame's depth as the builder counts it: the
// pending-action frame of a poll is the largest (a primitive-call frame with C_CALLN's pushed
// accumulator is 3, an allocation frame 3, a return frame pushed by APPLY1-3 3, PERFORM's 4
// words and the event frame a debugger writes 4).
constexpr int transient_words = 6;

struct generator {
  program &prog;
  code_builder code;
  std::deque<pending_function> queue;
  std::map<variable *, location> where;
  int bindings = 0;

  explicit generator(program &p) : prog(p) {}

  int depth() const { return code.depth(); }

  [[noreturn]] static void fail(const expr &e, const std::string &m) {
    throw compile_error(e.where, m);
  }

  void bind(variable *v, location::kind_t kind, int index) { where[v] = {kind, index, bindings++}; }

  // A debug event at the current depth, with the variables in scope: the closure's fields and,
  // of the variables bound to a stack slot below the depth, the one bound last (the others
  // belong to scopes that have ended).
  debug_event event_of(const expr &e) {
    debug_event ev{e.where, e.end, e.defname, depth(), {}};
    std::map<int, std::pair<int, variable *>> slots;
    std::map<int, variable *> fields;
    for (auto &[v, l] : where) {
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

  // Loads a variable's value (through its box when boxed, unless `raw`).
  void load(variable *v, bool raw = false) {
    location l = where.at(v);
    switch (l.kind) {
    case location::stack: code.acc(depth() - 1 - l.index); break;
    case location::env: code.envacc(l.index); break;
    case location::rec: code.offsetclosure(l.index); break;
    }
    if (v->boxed() && !raw) code.getfield(0);
  }

  // Pushes the accumulator as a new local for `v` (boxing it first when needed).
  void bind_pushed(variable *v) {
    if (v->boxed()) code.emit(opcode::MAKEBLOCK1, {imm(0)});
    code.push();
    bind(v, location::stack, depth() - 1);
  }

  void push_args(std::vector<expr_ptr> &args, size_t first) {
    for (size_t i = args.size(); i-- > first + 1;) {
      comp(*args[i], false);
      code.push();
    }
    comp(*args[first], false);
  }

  // The value of an integer expression made of literals and + - * neg land lor lxor, wrapped
  // to 31 bits as the machine wraps it.
  static bool constant_int(const expr &e, int32_t &n) {
    if (e.kind == ekind::integer) {
      n = int32_t(e.integer);
      return true;
    }
    if (e.kind != ekind::prim) return false;
    int64_t a, b;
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
    a = x;
    b = y;
    n = wrap(e.oper == op::add ? a + b : e.oper == op::sub ? a - b : e.oper == op::mul ? a * b
             : e.oper == op::land ? a & b : e.oper == op::lor ? a | b : a ^ b);
    return true;
  }

  void finish(bool tail) {
    if (tail) code.emit(opcode::RETURN, {imm(depth())});
  }

  // The lines of the function where a statement starts.
  std::set<int> statement_lines;

  // The first expression generated on a line starts a statement there.
  void statement(const expr &e) {
    if (e.where.line > 0 && statement_lines.insert(e.where.line).second)
      code.statement(event_of(e));
  }

  void comp(expr &e, bool tail) {
    statement(e);
    switch (e.kind) {
    case ekind::integer: code.constant(int32_t(e.integer)); break;
    case ekind::global:
      // A function reads itself from its own closure unless the definition is ever assigned.
      if (e.fn && !module_named(e.global.name).assigned.count(e.global.field)) {
        code.offsetclosure(0);
        break;
      }
      get_global(e.global);
      break;
    case ekind::string_const:
    case ekind::float_const:
      get_global(e.global);
      break;
    case ekind::var: load(e.var); break;
    case ekind::set_var: set_var(e); break;
    case ekind::set_global:
      comp(*e.args[0], false);
      code.push();
      code.emit(opcode::GETGLOBAL, {global(e.global.name)});
      code.setfield(e.global.field);
      break;
    case ekind::lambda: closure(e); break;
    case ekind::let: let(e, tail); return;
    case ekind::letrec: letrec(e, tail); return;
    case ekind::if_: if_(e, tail); return;
    case ekind::and_:
    case ekind::or_: logical(e, tail); return;
    case ekind::seq:
      for (size_t i = 0; i + 1 < e.args.size(); i++) effect(*e.args[i]);
      comp(*e.args.back(), tail);
      return;
    case ekind::while_:
    case ekind::for_: effect(e); code.constant(0); break;
    case ekind::prim: prim(e, tail); return;
    case ekind::ccall: ccall(e); break;
    case ekind::apply: apply(e, tail); return;
    case ekind::match: match(e, tail); return;
    case ekind::try_: try_(e, tail); return;
    case ekind::raise:
      comp(*e.args[0], false);
      code.event(event_of(e));
      code.emit(e.raise_kind == 0   ? opcode::RAISE
                : e.raise_kind == 1 ? opcode::RERAISE
                                    : opcode::RAISE_NOTRACE);
      return;
    }
    finish(tail);
  }

  const module_unit &module_named(const std::string &name) {
    for (auto &m : prog.modules)
      if (m.name == name) return m;
    throw std::logic_error("no module " + name);
  }

  void get_global(const global_ref &g) {
    if (g.field < 0) code.emit(opcode::GETGLOBAL, {global(g.name)});
    else code.emit(opcode::GETGLOBALFIELD, {global(g.name), imm(g.field)});
  }

  // Expressions without effects and without code of their own beyond a load.
  static bool pure(const expr &e) {
    switch (e.kind) {
    case ekind::integer: case ekind::string_const: case ekind::float_const: case ekind::var:
    case ekind::global: case ekind::lambda:
      return true;
    default:
      return false;
    }
  }

  // An expression whose value is not used: pure ones leave no code, and loops, conditionals and
  // the bodies of sequences and lets leave no unit behind.
  void effect(expr &e) {
    if (!pure(e)) statement(e);
    switch (e.kind) {
    case ekind::seq:
      for (auto &a : e.args) effect(*a);
      return;
    case ekind::let:
      comp(*e.args[0], false);
      bind_pushed(e.var);
      effect(*e.args[1]);
      code.pop(1);
      return;
    case ekind::if_: effect_if(e); return;
    case ekind::and_:
    case ekind::or_: {
      int end = code.new_label();
      branch_if(*e.args[0], e.kind == ekind::or_, end);
      effect(*e.args[1]);
      code.place(end);
      return;
    }
    case ekind::while_: while_(e); return;
    case ekind::for_: for_(e); return;
    case ekind::set_var:
      if (!update_in_place(e)) set_var(e);
      return;
    default:
      if (!pure(e)) comp(e, false);
    }
  }

  // A conditional whose value is not used; a chain of ifs in else branches is one loop. A branch
  // without code (the missing one of `when` and `unless`) costs no jump.
  void effect_if(expr &e) {
    int end = code.new_label();
    for (expr *cur = &e;; cur = cur->args[2].get()) {
      expr &then = *cur->args[1], &otherwise = *cur->args[2];
      bool last = otherwise.kind != ekind::if_;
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

  // A boxed variable stepped by a constant is changed in its box (OFFSETREF, which leaves unit).
  void set_var(expr &e) {
    variable *v = e.var;
    int32_t c;
    if (v->boxed() && stepped(*e.args[0], v, c) && small_offset(c)) {
      load(v, true);
      code.emit(opcode::OFFSETREF, {imm(c)});
      return;
    }
    comp(*e.args[0], false);
    if (v->boxed()) {
      code.push();
      load(v, true);
      code.setfield(0);
    } else {
      code.emit(opcode::ASSIGN, {imm(depth() - 1 - where.at(v).index)});
    }
  }

  // (set! v (op v x)) for a local v on top of the stack and a commutative integer operation (or
  // v - c, c a constant): x goes to the accumulator, the operation takes v from the stack, and the
  // result is pushed in its place, so that the accumulator still holds v for what follows. When v
  // is the second operand, x must have no effects, since it is then evaluated first.
  bool update_in_place(expr &e) {
    variable *v = e.var;
    expr &value = *e.args[0];
    location l = where.at(v);
    if (v->boxed() || l.kind != location::stack || l.index != depth() - 1 || value.kind != ekind::prim)
      return false;
    int32_t c;
    if (stepped(value, v, c)) {
      code.constant(c);
      step_top(opcode::ADDINT);
      return true;
    }
    opcode instr;
    if (!commutative(value.oper, instr)) return false;
    if (is_var(*value.args[0], v)) comp(*value.args[1], false);
    else if (is_var(*value.args[1], v) && pure(*value.args[0])) comp(*value.args[0], false);
    else return false;
    step_top(instr);
    return true;
  }

  // Whether value is v + c, c + v or v - c for a constant c (returned, wrapped).
  static bool stepped(const expr &value, const variable *v, int32_t &c) {
    if (value.kind != ekind::prim || (value.oper != op::add && value.oper != op::sub))
      return false;
    const expr &a = *value.args[0], &b = *value.args[1];
    if (is_var(a, v) && constant_int(b, c)) {
      if (value.oper == op::sub) c = wrap(-int64_t(c));
      return true;
    }
    return value.oper == op::add && is_var(b, v) && constant_int(a, c);
  }

  static bool is_var(const expr &e, const variable *v) {
    return e.kind == ekind::var && e.var == v;
  }

  // The accumulator combined with the top of the stack by instr, the result replacing it.
  void step_top(opcode instr) {
    code.emit(instr);
    code.push();
  }

  static bool commutative(op o, opcode &instr) {
    switch (o) {
    case op::add: instr = opcode::ADDINT; return true;
    case op::mul: instr = opcode::MULINT; return true;
    case op::land: instr = opcode::ANDINT; return true;
    case op::lor: instr = opcode::ORINT; return true;
    case op::lxor: instr = opcode::XORINT; return true;
    default: return false;
    }
  }

  // Loads the environment of a closure (first variable in the accumulator, the others pushed
  // so that sp[0] is the second) and returns how many there are.
  int load_env(const std::vector<variable *> &env) {
    for (size_t i = env.size(); i-- > 1;) {
      load(env[i], true);
      code.push();
    }
    if (!env.empty()) load(env[0], true);
    return int(env.size());
  }

  void closure(expr &e) {
    pending_function f{e.fn, code.new_label(), e.fn->free, 2, {}, 0};
    int n = load_env(f.env);
    code.emit(opcode::CLOSURE, {imm(n), lab(f.label)});
    queue.push_back(std::move(f));
  }

  void let(expr &e, bool tail) {
    comp(*e.args[0], false);
    bind_pushed(e.var);
    comp(*e.args[1], tail);
    if (tail) code.drop(1);
    else code.pop(1);
  }

  void letrec(expr &e, bool tail) {
    size_t n = e.vars.size();
    std::vector<variable *> env;
    for (size_t k = 0; k < n; k++)
      for (variable *v : e.args[k]->fn->free)
        if (std::find(e.vars.begin(), e.vars.end(), v) == e.vars.end() &&
            std::find(env.begin(), env.end(), v) == env.end())
          env.push_back(v);
    std::vector<operand> ops{imm(int(n)), imm(int(env.size()))};
    for (size_t k = 0; k < n; k++) {
      pending_function f{e.args[k]->fn, code.new_label(), env, int(3 * n - 1 - 3 * k),
                         e.vars, int(k)};
      ops.push_back(lab(f.label));
      queue.push_back(std::move(f));
    }
    load_env(env);
    code.emit(opcode::CLOSUREREC, ops);
    // The block of function 0 and the infix pointers of the others are pushed in order.
    for (size_t k = 0; k < n; k++) bind(e.vars[k], location::stack, depth() - int(n) + int(k));
    comp(*e.args[n], tail);
    if (tail) code.drop(int(n));
    else code.pop(int(n));
  }

  // Conditional branches: jump to `label` when `e` is `when`, fall through otherwise.
  void branch_if(expr &e, bool when, int label) {
    if (e.kind == ekind::integer) {
      if ((e.integer != 0) == when) code.branch(opcode::BRANCH, label);
      return;
    }
    if (e.kind == ekind::prim && e.oper == op::not_) {
      branch_if(*e.args[0], !when, label);
      return;
    }
    if (e.kind == ekind::and_ || e.kind == ekind::or_) {
      bool is_and = e.kind == ekind::and_;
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
    if (e.kind == ekind::prim && compare_branch(e, when, label)) return;
    comp(e, false);
    code.branch(when ? opcode::BRANCHIF : opcode::BRANCHIFNOT, label);
  }

  // x OP c (or c OP x) with an integer constant: one compare-and-branch instruction, which
  // compares the constant with the accumulator.
  bool compare_branch(expr &e, bool when, int label) {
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
    expr *x;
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

  // A chain of ifs in else branches (a cond) is compiled in one loop, not by recursion.
  void if_(expr &e, bool tail) {
    int end = tail ? -1 : code.new_label();
    for (expr *cur = &e;; cur = cur->args[2].get()) {
      int otherwise = code.new_label();
      branch_if(*cur->args[0], false, otherwise);
      comp(*cur->args[1], tail);
      if (!tail) code.branch(opcode::BRANCH, end);
      code.place(otherwise);
      if (cur->args[2]->kind != ekind::if_) {
        comp(*cur->args[2], tail);
        break;
      }
    }
    if (!tail) code.place(end);
  }

  void logical(expr &e, bool tail) {
    // As a value: (and a b) is (if a b false), (or a b) is (if a true b).
    int decided = code.new_label(), end = code.new_label();
    branch_if(*e.args[0], e.kind == ekind::or_, decided);
    comp(*e.args[1], tail);
    if (!tail) code.branch(opcode::BRANCH, end);
    code.place(decided);
    code.constant(e.kind == ekind::or_ ? 1 : 0);
    finish(tail);
    if (!tail) code.place(end);
  }

  // A test made of one operation on variables and constants is repeated at the loop's end, where
  // it follows the body's code straight (and may find its operand in the accumulator); another
  // is placed there once and entered by a branch.
  void while_(expr &e) {
    expr &test = *e.args[0];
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

  static bool leaf(const expr &e) {
    return e.kind == ekind::integer || e.kind == ekind::var || e.kind == ekind::global;
  }

  static bool short_test(const expr &e) {
    if (e.kind != ekind::prim) return leaf(e);
    return std::all_of(e.args.begin(), e.args.end(), [](const expr_ptr &a) { return leaf(*a); });
  }

  // The counter is on top of the stack; below it, unless the limit is a constant, a slot holds
  // the value just past the limit, wrapped as the counter wraps. The loop is entered only when
  // its range is not empty; the back edge steps the counter and goes on while it differs from
  // the value past the limit, so that a range may end at either end of the integers.
  void for_(expr &e) {
    int step = e.for_down ? -1 : 1;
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
      code.compare_branch(e.for_down ? opcode::BGTINT : opcode::BLTINT, hi, exit);
    } else if (!constant_hi) {
      code.acc(depth() - 1 - past);  // the limit itself
      code.offsetint(-step);
      code.push();
      code.acc(depth() - 1 - counter);
      code.emit(e.for_down ? opcode::LTINT : opcode::GTINT);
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
    int pushed = constant_hi ? 1 : 2;
    code.pop(pushed);
  }

  // n as a 31-bit integer, wrapped as the machine's tagged arithmetic wraps.
  static int32_t wrap(int64_t n) { return int32_t(uint32_t(n) << 1) >> 1; }

  // When the accumulator already holds the first operand, a local, and the second has no
  // effects, the operands swap (with the mirrored operation) so that the first is pushed as it
  // stands.
  void binary(expr &e, opcode instr) {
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

  bool in_accu(const expr &e) {
    if (e.kind != ekind::var || e.var->boxed()) return false;
    location l = where.at(e.var);
    return l.kind == location::stack && code.accu_holds(depth() - 1 - l.index);
  }

  static bool mirror(opcode instr, opcode &mirrored) {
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

  void prim(expr &e, bool tail) {
    int32_t c;
    if (constant_int(e, c)) {
      code.constant(c);
      finish(tail);
      return;
    }
    if (inline_check(e)) {
      checked_vector_store(e);
      finish(tail);
      return;
    }
    if (const char *p = access_primitive(e)) {
      c_call(e, p);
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
      code.event(event_of(e));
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
    case op::makeblock:
      if (e.form == source_form::record_build && e.record->flat) makefloatblock(e);
      else array_literal(e);
      break;
    case op::makefloatblock: makefloatblock(e); break;
    case op::field:
      comp(*e.args[0], false);
      if (flat_field(e)) code.emit(opcode::GETFLOATFIELD, {imm(int32_t(e.integer))});
      else code.getfield(int(e.integer));
      break;
    case op::floatfield:
      comp(*e.args[0], false);
      code.emit(opcode::GETFLOATFIELD, {imm(int32_t(e.integer))});
      break;
    case op::setfield:
      push_args(e.args, 0);
      if (flat_field(e)) code.emit(opcode::SETFLOATFIELD, {imm(int32_t(e.integer))});
      else code.setfield(int(e.integer));
      break;
    case op::setfloatfield:
      push_args(e.args, 0);
      code.emit(opcode::SETFLOATFIELD, {imm(int32_t(e.integer))});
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
      code.event(event_of(e));
      break;
    case op::resume:
      // Stack for RESUME: accu = fiber, then the function, its argument, the last fiber.
      push_args(e.args, 0);
      if (tail) {
        code.emit(opcode::RESUMETERM, {imm(depth())});
        return;
      }
      code.emit(opcode::RESUME);
      code.event(event_of(e));
      break;
    case op::reperform:
      if (!tail) fail(e, "%reperform must be in tail position");
      push_args(e.args, 0);
      code.emit(opcode::REPERFORMTERM, {imm(depth())});
      return;
    }
    finish(tail);
  }

  // A field of a flat float record: (. r f), (set-field! r f v) and the fields `with` copies.
  static bool flat_field(const expr &e) {
    return e.form == source_form::record_field && e.field->owner->flat;
  }

  // An array of floats is flat; one whose elements may be floats is made flat by the runtime
  // when they are.
  void array_literal(expr &e) {
    if (e.form != source_form::array_literal || !e.element || e.args.empty()) return makeblock(e);
    if (prog.types.expand(e.element)->decl == prog.types.float_) return makefloatblock(e);
    makeblock(e);
    if (!may_be_float(e.element)) return;
    code.emit(opcode::C_CALL1, {vornc::prim("vorn_make_array")}, e.where);
    code.event(event_of(e));
  }

  void makefloatblock(expr &e) {
    int n = int(e.args.size());
    push_args(e.args, 0);
    code.emit(opcode::MAKEFLOATBLOCK, {imm(n)});
  }

  void makeblock(expr &e) {
    int n = int(e.args.size());
    int tag = int(e.integer);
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

  void ccall(expr &e) { c_call(e, e.prim->name); }

  // The primitive `name` applied to the operands of e.
  void c_call(expr &e, const std::string &name) {
    push_args(e.args, 0);
    call_primitive(e, name);
  }

  // The primitive `name` applied to the operands of e, the first in the accumulator and the
  // others on the stack.
  void call_primitive(expr &e, const std::string &name) {
    int n = int(e.args.size());
    static constexpr opcode forms[] = {opcode::C_CALL1, opcode::C_CALL2, opcode::C_CALL3,
                                       opcode::C_CALL4, opcode::C_CALL5};
    if (n <= 5) {
      code.emit(forms[n - 1], {vornc::prim(name)}, e.where);
    } else {
      code.emit(opcode::C_CALLN, {imm(n), vornc::prim(name)}, e.where);
    }
    code.event(event_of(e));
  }

  // Element accesses. In a checked module the runtime's primitives check the index (raising
  // Invalid_argument "index out of bounds") unless the access is named unsafe, and an array
  // whose elements may be floats may be a flat float array, which only the generic primitives
  // read. The other accesses, and those of untyped modules, are instructions (null here).
  const char *access_primitive(const expr &e) {
    bool generic = e.element && may_be_float(e.element);
    switch (e.oper) {
    case op::vget:
      if (e.bounds_checked) return generic ? "vorn_array_get" : "vorn_array_get_addr";
      return generic ? "vorn_array_unsafe_get" : nullptr;
    case op::vset:
      if (e.bounds_checked) return generic ? "vorn_array_set" : "vorn_array_set_addr";
      return generic ? "vorn_array_unsafe_set" : nullptr;
    case op::sget:
      if (!e.bounds_checked) return nullptr;
      return e.form == source_form::bytes_access ? "vorn_bytes_get" : "vorn_string_get";
    case op::bset: return e.bounds_checked ? "vorn_bytes_set" : nullptr;
    default: return nullptr;
    }
  }

  // A checked store into an array that is no flat float array (its element type is known and no
  // float) is compiled inline: the array's length compared with the index, unsigned so that a
  // negative index fails too, then the instruction. (A read stays a call of the checked
  // primitive, which costs less than the five instructions of the test.)
  bool inline_check(const expr &e) {
    return e.oper == op::vset && e.bounds_checked && e.element && !may_be_float(e.element);
  }

  // Out of bounds, the store goes out of line to the checked primitive, which raises, its event
  // at the access. An array that is a variable or a global is loaded again after the test;
  // another is kept on the stack meanwhile.
  void checked_vector_store(expr &e) {
    expr &array = *e.args[0];
    bool reload = array.kind == ekind::var || array.kind == ekind::global;
    push_args(e.args, 0);
    if (!reload) {
      code.push();
    }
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
    call_primitive(e, "vorn_array_set_addr");
    code.end_cold();
    load_array();
    code.emit(opcode::SETVECTITEM);
  }

  // Whether values of type t may be floats: unknown and abstract types may.
  bool may_be_float(type *t) {
    t = prog.types.expand(t);
    return t->kind == type::var || t->decl == prog.types.float_ || t->decl->abstract;
  }

  void apply(expr &e, bool tail) {
    int n = int(e.args.size()) - 1;
    if (n == 0) {
      // A call without arguments passes unit.
      e.args.push_back(std::make_unique<expr>());
      e.args.back()->kind = ekind::integer;
      n = 1;
    }
    if (tail) {
      for (int i = n; i >= 1; i--) {
        comp(*e.args[i], false);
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
      comp(*e.args[i], false);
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
    code.event(event_of(e));
  }

  // The body of one case: its field bindings (read from the scrutinee at stack slot
  // `scrutinee`), its guard (which goes to `next` when false), the body, and the pops.
  void case_body(match_case &c, int scrutinee, bool tail, int end, int next = -1) {
    int bound = 0;
    std::vector<int> path;
    bind_fields(c, scrutinee, path, bound);
    if (c.binder) {
      if (c.binder->boxed()) {
        code.acc(depth() - 1 - scrutinee);
        bind_pushed(c.binder);
        bound++;
      } else {
        bind(c.binder, location::stack, scrutinee);
      }
    }
    int rejected = c.guard ? code.new_label() : -1;
    if (c.guard) branch_if(*c.guard, false, rejected);
    comp(*c.body, tail);
    if (!tail) {
      code.pop(bound);
      code.branch(opcode::BRANCH, end);
    }
    if (c.guard) {
      code.place(rejected);
      code.pop(bound);
      code.branch(opcode::BRANCH, next);
    } else if (tail) {
      code.drop(bound);
    }
  }

  // The value at `path` (steps of field_step) from the scrutinee at stack slot `root`.
  void load_path(int root, const std::vector<int> &path) {
    code.acc(depth() - 1 - root);
    for (int f : path)
      if (f < 0) code.emit(opcode::GETFLOATFIELD, {imm(-1 - f)});
      else code.getfield(f);
  }

  // Pushes the fields of the pattern c at `path` that are variables, and those of its nested
  // patterns.
  void bind_fields(match_case &c, int root, std::vector<int> &path, int &bound) {
    if (c.kind == match_case::alternatives) {
      for (size_t j = 0; j < c.joined.size(); j++) {
        load_alternative(c, j, root, path);
        bind_pushed(c.joined[j]);
        bound++;
      }
      return;
    }
    for (size_t i = 0; i < c.fields.size(); i++) {
      if (!c.fields[i]) continue;
      path.push_back(field_step(c, i));
      load_path(root, path);
      path.pop_back();
      bind_pushed(c.fields[i]);
      bound++;
    }
    for (size_t i = 0; i < c.sub.size(); i++) {
      if (!c.sub[i]) continue;
      path.push_back(field_step(c, i));
      match_case &s = *c.sub[i];
      if (s.binder) {
        load_path(root, path);
        bind_pushed(s.binder);
        bound++;
      }
      bind_fields(s, root, path, bound);
      path.pop_back();
    }
  }

  // Loads the value of the or-pattern c's j-th variable: that of the first alternative that
  // matches, tested again (the last one untested, since one does).
  void load_alternative(const match_case &c, size_t j, int root, std::vector<int> &path) {
    int done = code.new_label();
    for (size_t i = 0; i < c.sub.size(); i++) {
      if (i + 1 == c.sub.size()) {
        load_variable(*c.sub[i], c.per_alternative[i][j], root, path);
        break;
      }
      int next = code.new_label();
      test(*c.sub[i], root, path, next);
      load_variable(*c.sub[i], c.per_alternative[i][j], root, path);
      code.branch(opcode::BRANCH, done);
      code.place(next);
    }
    code.place(done);
  }

  // Loads the value that the pattern c at `path`, which matches, binds to v; whether c binds v.
  bool load_variable(const match_case &c, const variable *v, int root, std::vector<int> &path) {
    if (c.binder == v) {
      load_path(root, path);
      return true;
    }
    if (c.kind == match_case::alternatives) {
      for (size_t j = 0; j < c.joined.size(); j++)
        if (c.joined[j] == v) {
          load_alternative(c, j, root, path);
          return true;
        }
      return false;
    }
    for (size_t i = 0; i < c.fields.size() || i < c.sub.size(); i++) {
      path.push_back(field_step(c, i));
      bool found = i < c.fields.size() && c.fields[i] == v;
      if (found) load_path(root, path);
      else if (i < c.sub.size() && c.sub[i]) found = load_variable(*c.sub[i], v, root, path);
      path.pop_back();
      if (found) return true;
    }
    return false;
  }

  // Jumps to `fail` unless the value at `path` matches the pattern c and its nested ones.
  void test(const match_case &c, int root, std::vector<int> &path, int fail) {
    if (!test_top(c, root, path, fail)) return;
    for (size_t i = 0; i < c.sub.size(); i++) {
      if (!c.sub[i]) continue;
      path.push_back(field_step(c, i));
      test(*c.sub[i], root, path, fail);
      path.pop_back();
    }
  }

  // Jumps to `fail` unless the value at `path` matches the top of the pattern c (of an
  // or-pattern, all of it); whether its nested patterns remain to be tested.
  bool test_top(const match_case &c, int root, std::vector<int> &path, int fail) {
    switch (c.kind) {
    case match_case::integer:
      if (c.ctor && c.ctor->siblings_block > 0) {
        test_shape(*c.ctor, root, path, fail);
        break;
      }
      load_path(root, path);
      code.compare_branch(opcode::BNEQ, c.value, fail);
      break;
    case match_case::block:
      if (c.ctor->siblings_constant > 0 || c.ctor->siblings_block > 1)
        test_shape(*c.ctor, root, path, fail);
      break;
    case match_case::exception:
      get_global(c.exn->where);
      code.push();
      load_path(root, path);
      if (c.exn->arity) code.getfield(0);
      code.emit(opcode::EQ);
      code.branch(opcode::BRANCHIFNOT, fail);
      break;
    case match_case::text:
      comp(*c.constant, false);
      code.push();
      load_path(root, path);
      code.emit(opcode::C_CALL2, {vornc::prim("vorn_string_equal")}, c.where);
      code.event(event_of(*c.constant));
      code.branch(opcode::BRANCHIFNOT, fail);
      break;
    case match_case::alternatives: {
      int ok = code.new_label();
      for (size_t i = 0; i < c.sub.size(); i++) {
        int next = i + 1 < c.sub.size() ? code.new_label() : fail;
        test(*c.sub[i], root, path, next);
        if (next == fail) break;
        code.branch(opcode::BRANCH, ok);
        code.place(next);
      }
      code.place(ok);
      return false;
    }
    case match_case::any: case match_case::tuple: case match_case::record: break;
    }
    return true;
  }

  // One SWITCH on the value's constructor, to `fail` for all but k.
  void test_shape(const constructor &k, int root, std::vector<int> &path, int fail) {
    int ok = code.new_label();
    load_path(root, path);
    std::vector<operand> ops{imm(k.siblings_constant | (k.siblings_block << 16))};
    for (int i = 0; i < k.siblings_constant + k.siblings_block; i++)
      ops.push_back(lab(i == (k.arity ? k.siblings_constant + k.index : k.index) ? ok : fail));
    code.emit(opcode::SWITCH, ops);
    code.place(ok);
  }

  // A match with nested patterns as decision trees (decision_tree.h): the tree of all cases,
  // and for each case with a guard that of the cases after it, where the guard goes when
  // false. A leaf pushes its case's variables and goes on to the case's code, which the other
  // leaves of the case branch to (it has a label only then): placed at the first leaf that
  // reaches it when that is at most `inline_depth` tests deep, else after the trees (so that
  // the compiler's recursion through nested matches stays as deep as the expressions). False
  // when a tree would be too large.
  struct tree_match {
    expr &e;
    int scrutinee;
    bool tail;
    int end;
    std::map<size_t, int> starts;  // the trees by the first case they try
    std::vector<int> bodies;       // the label of each case's code, or -1
    std::vector<bool> placed;      // whether the code of each case is placed
    std::vector<int> leaves;       // how many leaves each case has in the trees
  };
  static constexpr int inline_depth = 8;

  bool tree_cases(expr &e, int scrutinee, bool tail, int end) {
    constexpr int budget = 2000;
    std::map<size_t, std::unique_ptr<decision>> trees;
    tree_match m{e, scrutinee, tail, end, {}, std::vector<int>(e.cases.size(), -1),
                 std::vector<bool>(e.cases.size()), std::vector<int>(e.cases.size())};
    for (size_t i = 0; i <= e.cases.size(); i++) {
      if (i > 0 && !e.cases[i - 1].guard) continue;
      if (!(trees[i] = decision_tree(e.cases, i, budget))) return false;
      count_leaves(*trees[i], m.leaves);
      m.starts[i] = code.new_label();
    }
    // The code of a tree does not fall through: what its last leaf pushed is given back.
    int base = depth();
    for (auto &[first, tree] : trees) {
      if (first > 0) code.place(m.starts[first]);
      decide(*tree, m, 0);
      code.drop(depth() - base);
    }
    for (size_t i = 0; i < e.cases.size(); i++) {
      if (m.bodies[i] < 0 || m.placed[i]) continue;
      std::vector<variable *> vars = case_variables(e.cases[i]);
      code.place(m.bodies[i]);
      tree_case(i, vars, m);
    }
    return true;
  }

  static void count_leaves(const decision &d, std::vector<int> &leaves) {
    if (d.kind == decision::leaf) leaves[d.case_index]++;
    for (auto &c : d.children) count_leaves(*c, leaves);
    if (d.otherwise) count_leaves(*d.otherwise, leaves);
  }

  // The code of a decision tree, `tests` deep in its match's tree.
  void decide(const decision &d, tree_match &m, int tests) {
    switch (d.kind) {
    case decision::fail:
      code.acc(depth() - 1 - m.scrutinee);
      code.emit(opcode::RERAISE);
      return;
    case decision::leaf: {
      std::vector<variable *> vars = case_variables(m.e.cases[d.case_index]);
      for (size_t j = 0; j < vars.size(); j++) {
        load_path(m.scrutinee, d.bindings[j]);
        if (vars[j]->boxed()) code.emit(opcode::MAKEBLOCK1, {imm(0)});
        code.push();
      }
      int &body = m.bodies[d.case_index];
      bool first = body < 0 && !m.placed[d.case_index];
      if (first && tests <= inline_depth) {
        if (m.leaves[d.case_index] > 1) {  // the label of the case's code, for the others
          body = code.new_label();
          code.place(body);
        }
        tree_case(d.case_index, vars, m);
        return;
      }
      if (body < 0) body = code.new_label();
      code.branch(opcode::BRANCH, body);
      return;
    }
    case decision::shape: decide_shape(d, m, tests + 1); return;
    case decision::tests: decide_tests(d, m, tests + 1); return;
    }
  }

  // The code of case i, at its label, its variables pushed: its guard, which goes to the tree
  // of the cases after it when false, and its body.
  void tree_case(size_t i, const std::vector<variable *> &vars, tree_match &m) {
    match_case &c = m.e.cases[i];
    m.placed[i] = true;
    int n = int(vars.size());
    for (int j = 0; j < n; j++) bind(vars[size_t(j)], location::stack, depth() - n + j);
    int rejected = c.guard ? code.new_label() : -1;
    if (c.guard) branch_if(*c.guard, false, rejected);
    comp(*c.body, m.tail);
    if (m.tail) {
      code.drop(n);
    } else {
      code.pop(n);
      code.branch(opcode::BRANCH, m.end);
    }
    if (c.guard) {
      code.place(rejected);
      code.pop(n);
      code.branch(opcode::BRANCH, m.starts.at(i + 1));
    }
  }

  // One SWITCH on the constructor at d.at, to the subtree of each constructor tested there and
  // to the other one for the rest.
  void decide_shape(const decision &d, tree_match &m, int tests) {
    const constructor &k = *d.heads[0]->ctor;
    std::vector<int> labels;
    int other = d.otherwise ? code.new_label() : -1;
    std::vector<int> table(size_t(k.siblings_constant + k.siblings_block), other);
    for (auto *h : d.heads) {
      labels.push_back(code.new_label());
      int entry = h->kind == match_case::integer ? h->ctor->index
                                                  : k.siblings_constant + h->ctor->index;
      table[size_t(entry)] = labels.back();
    }
    load_path(m.scrutinee, d.at);
    std::vector<operand> ops{imm(k.siblings_constant | (k.siblings_block << 16))};
    for (int l : table) ops.push_back(lab(l));
    code.emit(opcode::SWITCH, ops);
    for (size_t i = 0; i < labels.size(); i++) {
      code.place(labels[i]);
      decide(*d.children[i], m, tests);
    }
    if (other >= 0) {
      code.place(other);
      decide(*d.otherwise, m, tests);
    }
  }

  // Integers: one SWITCH when dense, else one compare-and-branch each; one integer and other
  // patterns are tested in turn.
  void decide_tests(const decision &d, tree_match &m, int tests) {
    bool integers = d.heads.size() > 1 &&
                    std::all_of(d.heads.begin(), d.heads.end(), [](const match_case *h) {
                      return h->kind == match_case::integer;
                    });
    if (integers) {
      std::vector<int32_t> values;
      std::vector<int> labels;
      for (auto *h : d.heads) {
        values.push_back(h->value);
        labels.push_back(code.new_label());
      }
      int other = code.new_label();
      load_path(m.scrutinee, d.at);
      if (!integer_dispatch(values, labels, other)) code.branch(opcode::BRANCH, other);
      for (size_t i = 0; i < labels.size(); i++) {
        code.place(labels[i]);
        decide(*d.children[i], m, tests);
      }
      code.place(other);
    } else {
      for (size_t i = 0; i < d.heads.size(); i++) {
        int next = code.new_label();
        std::vector<int> path = d.at;
        test_top(*d.heads[i], m.scrutinee, path, next);
        decide(*d.children[i], m, tests);
        code.place(next);
      }
    }
    decide(*d.otherwise, m, tests);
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

  // A match with nested patterns: the cases in turn, each testing its pattern and going on to
  // the next one at the first test that fails; after the last, an exception handler's
  // exception is raised again.
  void sequential_cases(expr &e, int scrutinee, bool tail, int end) {
    for (size_t i = 0; i < e.cases.size(); i++) {
      match_case &c = e.cases[i];
      int next = code.new_label();
      std::vector<int> path;
      test(c, scrutinee, path, next);
      case_body(c, scrutinee, tail, end, next);
      if (c.irrefutable()) return;  // nothing goes to the next case
      code.place(next);
    }
    code.acc(depth() - 1 - scrutinee);
    code.emit(opcode::RERAISE);
  }

  // Dispatch on the scrutinee in the accumulator (also at stack slot `scrutinee`) to the
  // case labels; jumps to `fallback` when no case matches.
  void dispatch(expr &e, std::vector<int> &labels, int fallback, int scrutinee) {
    auto &cases = e.cases;
    if (e.match_typed) {
      std::vector<int> table(size_t(e.match_constants + e.match_blocks), fallback);
      for (size_t i = cases.size(); i-- > 0;) {
        auto &c = cases[i];
        if (c.kind == match_case::integer) table[size_t(c.value)] = labels[i];
        if (c.kind == match_case::block) table[size_t(e.match_constants + c.value)] = labels[i];
      }
      std::vector<operand> ops{imm(e.match_constants | (e.match_blocks << 16))};
      for (int l : table) ops.push_back(lab(l));
      code.emit(opcode::SWITCH, ops);
      return;
    }
    std::vector<int32_t> values;
    std::vector<int> targets;
    for (size_t i = 0; i < cases.size(); i++)
      if (cases[i].kind == match_case::integer) {
        values.push_back(cases[i].value);
        targets.push_back(labels[i]);
      }
    if (integer_dispatch(values, targets, fallback)) return;
    for (size_t i = 0; i < cases.size(); i++) {
      auto &c = cases[i];
      if (c.kind != match_case::exception) continue;
      get_global(c.exn->where);
      code.push();
      code.acc(depth() - 1 - scrutinee);
      if (c.exn->arity) code.getfield(0);
      code.emit(opcode::EQ);
      code.branch(opcode::BRANCHIF, labels[i]);
    }
    code.branch(opcode::BRANCH, fallback);
  }

  // Whether a typed match names every constructor, so that its catch-all is never reached.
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

  void cases(expr &e, int scrutinee, bool tail, int end, bool reraise) {
    if (!e.cases.empty() && e.cases.back().synthetic && exhaustive(e)) e.cases.pop_back();
    if (!std::all_of(e.cases.begin(), e.cases.end(), [](const match_case &c) { return c.simple(); })) {
      if (!tree_cases(e, scrutinee, tail, end)) sequential_cases(e, scrutinee, tail, end);
      return;
    }
    std::vector<int> labels;
    int fallback = -1;
    for (auto &c : e.cases) {
      labels.push_back(code.new_label());
      if (c.catch_all() && fallback < 0) fallback = labels.back();
    }
    int reraise_label = -1;
    if (fallback < 0) fallback = reraise_label = code.new_label();
    code.acc(depth() - 1 - scrutinee);
    dispatch(e, labels, fallback, scrutinee);
    for (size_t i = 0; i < e.cases.size(); i++) {
      code.place(labels[i]);
      case_body(e.cases[i], scrutinee, tail, end);
    }
    if (reraise_label >= 0) {
      (void)reraise;
      code.place(reraise_label);
      code.acc(depth() - 1 - scrutinee);
      code.emit(opcode::RERAISE);
    }
  }

  void match(expr &e, bool tail) {
    comp(*e.args[0], false);
    if (!code.reachable()) return;  // the scrutinee raises: no case is reached
    code.push();
    int scrutinee = depth() - 1;
    int end = code.new_label();
    cases(e, scrutinee, tail, end, false);
    if (tail) {
      code.drop(1);
    } else {
      code.place(end);
      code.pop(1);
    }
  }

  void try_(expr &e, bool tail) {
    int handler = code.new_label(), end = code.new_label();
    code.branch(opcode::PUSHTRAP, handler);
    comp(*e.args[0], false);
    code.emit(opcode::POPTRAP);
    if (tail) code.emit(opcode::RETURN, {imm(depth())});
    else code.branch(opcode::BRANCH, end);
    code.place(handler);
    code.push();
    int scrutinee = depth() - 1;
    int after = code.new_label();
    cases(e, scrutinee, tail, after, true);
    if (tail) {
      code.drop(1);
    } else {
      code.place(after);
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
    lambda *fn = f.fn;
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
    debug_event start_event = event_of(*fn->body);
    for (int i = 0; i < n; i++) {
      variable *v = fn->params[size_t(i)];
      if (!v->boxed()) continue;
      code.acc(depth() - 1 - where.at(v).index);
      code.emit(opcode::MAKEBLOCK1, {imm(0)});
      code.emit(opcode::ASSIGN, {imm(depth() - 1 - where.at(v).index)});
    }
    comp(*fn->body, true);
    code.check_depth(n, "the end of a function");
    make_room(start, n, start_event);
  }

  // A module's top-level form; its value goes into the module's field `field`, if any.
  void init(const module_init &mi, const std::string &module) {
    code.start_frame(0);
    statement_lines.clear();
    size_t start = code.mark();
    debug_event start_event = event_of(*mi.body);
    if (mi.field < 0) {
      effect(*mi.body);
    } else {
      comp(*mi.body, false);
      code.push();
      code.emit(opcode::GETGLOBAL, {global(module)});
      code.setfield(mi.field);
    }
    code.check_depth(0, "the end of a top-level form");
    make_room(start, 0, start_event);
  }
};

} // namespace

std::vector<std::vector<item>> generate(program &p) {
  std::vector<std::vector<item>> out;
  for (auto &m : p.modules) {
    generator g(p);
    for (auto &init : m.inits) g.init(init, m.name);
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
