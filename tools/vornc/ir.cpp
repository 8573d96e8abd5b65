// The instruction builder: a PUSH waits for the next instruction so that PUSH and a load fuse into
// one PUSH... instruction, consecutive POPs and OFFSETINTs merge, a BRANCH to the label placed
// right after it disappears, a load of the stack slot the accumulator already holds is left out,
// and nothing is kept after an instruction that never falls through until the next label.
#include "ir.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vornc {

// Builds a linear list of instructions, labels and debug events, shortening it as it grows.
// Helpers such as acc, constant and getfield pick a compact opcode and pass it to emit, which
// drops unreachable code, updates accu_slot_, fuses a waiting PUSH, tries merged and only then
// appends. The fields pending_push_, reachable_ and accu_slot_ carry what is known from one call
// to the next, and place resets the last two. The finished stream is read through items and can be
// printed by listing.
operand imm(int32_t n) { return {operand::integer, n, {}}; }
operand lab(int label) { return {operand::label, label, {}}; }
operand prim(const std::string &name) { return {operand::primitive, 0, name}; }
operand global(const std::string &name) { return {operand::global, 0, name}; }

void code_builder::branch(opcode op, int label) { emit(op, {lab(label)}); }
void code_builder::compare_branch(opcode op, int32_t n, int label) {
  emit(op, {imm(n), lab(label)});
}

// Indexed by stack slot: entry n must be ACCn, because both acc and track_accu rely on the
// position.
static constexpr opcode acc_short_forms[] = {opcode::ACC0, opcode::ACC1, opcode::ACC2,
                                             opcode::ACC3, opcode::ACC4, opcode::ACC5,
                                             opcode::ACC6, opcode::ACC7};

// Conditional branches do not belong here, since the instruction after them can run. An opcode
// missing from the list merely keeps dead code, but one listed wrongly makes emit discard live
// code.
static bool never_falls_through(opcode op) {
  switch (op) {
  case opcode::BRANCH: case opcode::RETURN: case opcode::APPTERM: case opcode::APPTERM1:
  case opcode::APPTERM2: case opcode::APPTERM3: case opcode::RAISE: case opcode::RERAISE:
  case opcode::RAISE_NOTRACE: case opcode::STOP: case opcode::SWITCH: case opcode::RESUMETERM:
  case opcode::REPERFORMTERM:
    return true;
  default:
    return false;
  }
}

// The PUSH form of an instruction that loads the accumulator, if there is one.
static bool fused_push(opcode op, opcode &fused) {
  switch (op) {
  case opcode::ACC0: fused = opcode::PUSHACC0; return true;
  case opcode::ACC1: fused = opcode::PUSHACC1; return true;
  case opcode::ACC2: fused = opcode::PUSHACC2; return true;
  case opcode::ACC3: fused = opcode::PUSHACC3; return true;
  case opcode::ACC4: fused = opcode::PUSHACC4; return true;
  case opcode::ACC5: fused = opcode::PUSHACC5; return true;
  case opcode::ACC6: fused = opcode::PUSHACC6; return true;
  case opcode::ACC7: fused = opcode::PUSHACC7; return true;
  case opcode::ACC: fused = opcode::PUSHACC; return true;
  case opcode::ENVACC1: fused = opcode::PUSHENVACC1; return true;
  case opcode::ENVACC2: fused = opcode::PUSHENVACC2; return true;
  case opcode::ENVACC3: fused = opcode::PUSHENVACC3; return true;
  case opcode::ENVACC4: fused = opcode::PUSHENVACC4; return true;
  case opcode::ENVACC: fused = opcode::PUSHENVACC; return true;
  case opcode::CONST0: fused = opcode::PUSHCONST0; return true;
  case opcode::CONST1: fused = opcode::PUSHCONST1; return true;
  case opcode::CONST2: fused = opcode::PUSHCONST2; return true;
  case opcode::CONST3: fused = opcode::PUSHCONST3; return true;
  case opcode::CONSTINT: fused = opcode::PUSHCONSTINT; return true;
  case opcode::GETGLOBAL: fused = opcode::PUSHGETGLOBAL; return true;
  case opcode::GETGLOBALFIELD: fused = opcode::PUSHGETGLOBALFIELD; return true;
  case opcode::ATOM0: fused = opcode::PUSHATOM0; return true;
  case opcode::ATOM: fused = opcode::PUSHATOM; return true;
  case opcode::OFFSETCLOSUREM3: fused = opcode::PUSHOFFSETCLOSUREM3; return true;
  case opcode::OFFSETCLOSURE0: fused = opcode::PUSHOFFSETCLOSURE0; return true;
  case opcode::OFFSETCLOSURE3: fused = opcode::PUSHOFFSETCLOSURE3; return true;
  case opcode::OFFSETCLOSURE: fused = opcode::PUSHOFFSETCLOSURE; return true;
  // fused stays unset here, so emit may read it only after a true result.
  default: return false;
  }
}

// The words an instruction pushes (negative: pops) as the generator counts them: an application
// pops its arguments (and the return frame of PUSH_RETADDR), a tail call and a RESUMETERM or
// REPERFORMTERM too, so that the frame is as deep after them as before their operands.
static int stack_effect(opcode op, const std::vector<operand> &operands) {
  auto n = [&](size_t i) { return operands[i].value; };
  switch (op) {
  case opcode::PUSH: case opcode::PUSHACC0: case opcode::PUSHACC1: case opcode::PUSHACC2:
  case opcode::PUSHACC3: case opcode::PUSHACC4: case opcode::PUSHACC5: case opcode::PUSHACC6:
  case opcode::PUSHACC7: case opcode::PUSHACC: case opcode::PUSHENVACC1:
  case opcode::PUSHENVACC2: case opcode::PUSHENVACC3: case opcode::PUSHENVACC4:
  case opcode::PUSHENVACC: case opcode::PUSHCONST0: case opcode::PUSHCONST1:
  case opcode::PUSHCONST2: case opcode::PUSHCONST3: case opcode::PUSHCONSTINT:
  case opcode::PUSHGETGLOBAL: case opcode::PUSHGETGLOBALFIELD: case opcode::PUSHATOM0:
  case opcode::PUSHATOM: case opcode::PUSHOFFSETCLOSUREM3: case opcode::PUSHOFFSETCLOSURE0:
  case opcode::PUSHOFFSETCLOSURE3: case opcode::PUSHOFFSETCLOSURE:
    return 1;
  case opcode::POP: return -n(0);
  case opcode::ADDINT: case opcode::SUBINT: case opcode::MULINT: case opcode::DIVINT:
  case opcode::MODINT: case opcode::ANDINT: case opcode::ORINT: case opcode::XORINT:
  case opcode::LSLINT: case opcode::LSRINT: case opcode::ASRINT: case opcode::EQ:
  case opcode::NEQ: case opcode::LTINT: case opcode::LEINT: case opcode::GTINT:
  case opcode::GEINT: case opcode::ULTINT: case opcode::UGEINT: case opcode::GETVECTITEM:
  case opcode::GETSTRINGCHAR: case opcode::GETBYTESCHAR: case opcode::SETFIELD0:
  case opcode::SETFIELD1: case opcode::SETFIELD2: case opcode::SETFIELD3: case opcode::SETFIELD:
  case opcode::SETFLOATFIELD: case opcode::MAKEBLOCK2: case opcode::C_CALL2:
  case opcode::APPLY1: case opcode::APPTERM1:
    return -1;
  case opcode::SETVECTITEM: case opcode::SETBYTESCHAR: case opcode::MAKEBLOCK3:
  case opcode::C_CALL3: case opcode::APPLY2: case opcode::APPTERM2: case opcode::REPERFORMTERM:
    return -2;
  case opcode::C_CALL4: case opcode::APPLY3: case opcode::APPTERM3: case opcode::RESUME:
  case opcode::RESUMETERM:
    return -3;
  case opcode::C_CALL5: return -4;
  case opcode::C_CALLN: case opcode::MAKEBLOCK: case opcode::MAKEFLOATBLOCK: return 1 - n(0);
  case opcode::CLOSURE: return n(0) > 0 ? 1 - n(0) : 0;
  case opcode::CLOSUREREC: return n(0) - (n(1) > 0 ? n(1) - 1 : 0);
  case opcode::APPLY: return -n(0) - 3;
  case opcode::APPTERM: return -n(0);
  case opcode::PUSH_RETADDR: return 3;
  case opcode::PUSHTRAP: return 4;
  case opcode::POPTRAP: return -4;
  default: return 0;
  }
}

// The labels an instruction jumps to (at the depth before it): branches, a SWITCH's table, and
// the handler of PUSHTRAP and return address of PUSH_RETADDR, reached once their frame is gone.
static void branch_targets(opcode op, const std::vector<operand> &operands,
                           std::vector<int> &labels) {
  switch (op) {
  case opcode::BRANCH: case opcode::BRANCHIF: case opcode::BRANCHIFNOT: case opcode::PUSHTRAP:
  case opcode::PUSH_RETADDR:
    labels.push_back(operands[0].value);
    return;
  case opcode::BEQ: case opcode::BNEQ: case opcode::BLTINT: case opcode::BLEINT:
  case opcode::BGTINT: case opcode::BGEINT: case opcode::BULTINT: case opcode::BUGEINT:
    labels.push_back(operands[1].value);
    return;
  case opcode::SWITCH:
    for (size_t i = 1; i < operands.size(); i++) labels.push_back(operands[i].value);
    return;
  default: return;
  }
}

static void depth_fault(const std::string &what, int expected, int found) {
  throw std::logic_error("vornc: frame depth " + std::to_string(found) + " where " + what +
                         " has " + std::to_string(expected));
}

void code_builder::reach(int label, int depth) {
  int &known = label_depths_.at(size_t(label));
  if (known < 0) known = depth;
  else if (known != depth) depth_fault("a branch to label L" + std::to_string(label), known, depth);
}

void code_builder::track_depth(opcode op, const std::vector<operand> &operands) {
  if (reachable_) {
    std::vector<int> targets;
    branch_targets(op, operands, targets);
    for (int l : targets) reach(l, depth_);
  }
  depth_ += stack_effect(op, operands);
  deepest_ = std::max(deepest_, depth_);
}

void code_builder::drop(int words) {
  if (reachable_) throw std::logic_error("vornc: frame slots dropped where code falls through");
  depth_ -= words;
}

void code_builder::check_depth(int words, const char *where) const {
  if (depth_ != words) depth_fault(where, words, depth_);
}

void code_builder::flush_push() {
  if (!pending_push_) return;
  pending_push_ = false;
  item it;
  it.op = opcode::PUSH;
  items_.push_back(it);
  place_statement();  // one that started with the push pending
}

void code_builder::place(int label) {
  flush_push();
  int &known = label_depths_.at(size_t(label));
  if (known < 0) known = depth_;
  else if (!reachable_) depth_ = known;
  else if (known != depth_) depth_fault("label L" + std::to_string(label), known, depth_);
  // A BRANCH to this label, followed only by labels, falls through to it anyway.
  for (size_t i = items_.size(); i-- > 0;) {
    item &before = items_[i];
    if (before.kind == item::label) continue;
    if (before.kind == item::instruction && before.op == opcode::BRANCH &&
        before.operands[0].value == label)
      items_.erase(items_.begin() + std::ptrdiff_t(i));
    break;
  }
  item it;
  it.kind = item::label;
  it.label_number = label;
  items_.push_back(it);
  reachable_ = true;
  accu_slot_ = -1;
}

void code_builder::event(const debug_event &ev) {
  if (!reachable_) return;
  // Keeps the event after the PUSH it follows. A load emitted next can then no longer fuse with
  // that PUSH.
  flush_push();
  item it;
  it.kind = item::event;
  it.ev = ev;
  items_.push_back(it);
}

void code_builder::statement(const debug_event &ev) {
  if (!reachable_ || statement_) return;  // the first of statements starting at one place
  statement_ = ev;
  statement_->before = true;
}

void code_builder::place_statement() {
  if (!statement_) return;
  item it;
  it.kind = item::event;
  it.ev = std::move(*statement_);
  statement_.reset();
  items_.push_back(std::move(it));
}

void code_builder::emit(opcode op, std::vector<operand> operands, const position &where) {
  track_depth(op, operands);
  if (!reachable_) return;
  if (op == opcode::PUSH || op == opcode::PUSHACC0) {
    flush_push();
    place_statement();
    pending_push_ = true;
    accu_slot_ = 0;
    return;
  }
  track_accu(op, operands);
  opcode fused;
  bool fuses = pending_push_ && fused_push(op, fused);
  if (fuses) {
    pending_push_ = false;
    op = fused;
  } else {
    flush_push();
  }
  if (merged(op, operands)) return;
  if (!fuses) place_statement();
  item it;
  it.op = op;
  it.operands = std::move(operands);
  it.where = where;
  items_.push_back(std::move(it));
  if (fuses) place_statement();  // after the push it took in, which the statement's depth counts
  if (never_falls_through(op)) reachable_ = false;
}

// Only loads of a slot and moves of the stack pointer keep track of what the accumulator holds;
// every other instruction, ASSIGN included, may change it.
void code_builder::track_accu(opcode op, const std::vector<operand> &operands) {
  for (int n = 0; n < 8; n++)
    if (op == acc_short_forms[n]) {
      accu_slot_ = n;
      return;
    }
  // Popping renumbers the slots: after ACC5 and POP 2 the accumulator holds slot 3, so acc(3) adds
  // nothing. If the held slot itself is popped, the knowledge is lost.
  if (op == opcode::ACC) accu_slot_ = operands[0].value;
  else if (op == opcode::POP && accu_slot_ >= operands[0].value) accu_slot_ -= operands[0].value;
  else accu_slot_ = -1;
}

// POP n after POP m is POP n+m; OFFSETINT after OFFSETINT adds up (both vanish when the sum is
// 0), while the sum stays a small offset.
bool code_builder::merged(opcode op, const std::vector<operand> &operands) {
  if (op != opcode::POP && op != opcode::OFFSETINT) return false;
  // A label or event in between prevents merging; across a label, jumps to it would otherwise miss
  // the second instruction's effect.
  if (items_.empty() || items_.back().kind != item::instruction || items_.back().op != op)
    return false;
  // A reference into the stored item, so assigning the sum rewrites the earlier instruction in
  // place: POP 2 then POP 3 leaves POP 5.
  int32_t &last = items_.back().operands[0].value;
  int32_t sum = last + operands[0].value;
  if (op == opcode::OFFSETINT) {
    // Out of range, the two stay separate and emit appends the second.
    if (!small_offset(sum)) return false;
    if (sum == 0) {
      items_.pop_back();
      return true;
    }
  }
  last = sum;
  return true;
}

// Both bounds are exclusive: 536870911 is small, 536870912 is not.
bool small_offset(int64_t n) { return n > -(1 << 29) && n < (1 << 29); }

// Adding 0 emits nothing, which also leaves accu_slot_ intact.
void code_builder::offsetint(int32_t n) {
  if (n != 0) emit(opcode::OFFSETINT, {imm(n)});
}

void code_builder::acc(int n) {
  // A skipped load leaves a waiting PUSH pending, so a later load can still fuse with it.
  if (accu_holds(n)) return;
  if (n < 8) emit(acc_short_forms[n]);
  else emit(opcode::ACC, {imm(n)});
}

void code_builder::envacc(int n) {
  static constexpr opcode short_forms[] = {opcode::ENVACC1, opcode::ENVACC2, opcode::ENVACC3,
                                           opcode::ENVACC4};
  // Environment slots with short forms start at 1, hence the n - 1.
  if (n >= 1 && n <= 4) emit(short_forms[n - 1]);
  else emit(opcode::ENVACC, {imm(n)});
}

void code_builder::constant(int32_t n) {
  static constexpr opcode short_forms[] = {opcode::CONST0, opcode::CONST1, opcode::CONST2,
                                           opcode::CONST3};
  // Negative constants take the general form too.
  if (n >= 0 && n <= 3) emit(short_forms[n]);
  else emit(opcode::CONSTINT, {imm(n)});
}

void code_builder::pop(int n) {
  if (n > 0) emit(opcode::POP, {imm(n)});
}

// n must not be negative, since any value below 4 indexes the table; field 4 is the first to need
// an operand.
void code_builder::getfield(int n) {
  static constexpr opcode short_forms[] = {opcode::GETFIELD0, opcode::GETFIELD1,
                                           opcode::GETFIELD2, opcode::GETFIELD3};
  if (n < 4) emit(short_forms[n]);
  else emit(opcode::GETFIELD, {imm(n)});
}

void code_builder::setfield(int n) {
  static constexpr opcode short_forms[] = {opcode::SETFIELD0, opcode::SETFIELD1,
                                           opcode::SETFIELD2, opcode::SETFIELD3};
  if (n < 4) emit(short_forms[n]);
  else emit(opcode::SETFIELD, {imm(n)});
}

// Only the offsets -3, 0 and 3 have opcodes of their own.
void code_builder::offsetclosure(int n) {
  if (n == -3) emit(opcode::OFFSETCLOSUREM3);
  else if (n == 0) emit(opcode::OFFSETCLOSURE0);
  else if (n == 3) emit(opcode::OFFSETCLOSURE3);
  else emit(opcode::OFFSETCLOSURE, {imm(n)});
}

void code_builder::begin_cold(int label) {
  flush_push();
  saved_accu_slot_ = accu_slot_;
  saved_reachable_ = reachable_;
  saved_depth_ = depth_;
  items_.swap(cold_);
  reachable_ = false;  // the label is reached by its branches only
  place(label);
}

void code_builder::end_cold() {
  flush_push();
  items_.swap(cold_);
  accu_slot_ = saved_accu_slot_;
  reachable_ = saved_reachable_;
  depth_ = saved_depth_;
}

void code_builder::place_cold() {
  flush_push();
  items_.insert(items_.end(), cold_.begin(), cold_.end());
  cold_.clear();
  reachable_ = false;
}

const std::vector<item> &code_builder::items() {
  // Without this a PUSH emitted last would be missing from the stream. Once written out, it can no
  // longer fuse with a later load.
  flush_push();
  return items_;
}

// The label operands that jumps go to: those of branches and of SWITCH tables, not handlers,
// return addresses or function entries, whose places matter beyond the code there.
static bool jump_target(const item &it, size_t operand) {
  switch (it.op) {
  case opcode::BRANCH: case opcode::BRANCHIF: case opcode::BRANCHIFNOT: case opcode::SWITCH:
  case opcode::BEQ: case opcode::BNEQ: case opcode::BLTINT: case opcode::BLEINT:
  case opcode::BGTINT: case opcode::BGEINT: case opcode::BULTINT: case opcode::BUGEINT:
    return it.operands[operand].kind == operand::label;
  default: return false;
  }
}

// The conditional branch taken exactly when `op` is not taken, if there is one.
static bool inverse_branch(opcode op, opcode &inverse) {
  static constexpr std::pair<opcode, opcode> pairs[] = {
      {opcode::BRANCHIF, opcode::BRANCHIFNOT}, {opcode::BEQ, opcode::BNEQ},
      {opcode::BLTINT, opcode::BGEINT},        {opcode::BLEINT, opcode::BGTINT},
      {opcode::BULTINT, opcode::BUGEINT}};
  for (auto [a, b] : pairs) {
    if (op == a) inverse = b;
    else if (op == b) inverse = a;
    else continue;
    return true;
  }
  return false;
}

// A statement's event changes no instruction: the passes below look through it.
static bool is_statement(const item &it) { return it.kind == item::event && it.ev.before; }

static size_t past_statements(const std::vector<item> &code, size_t i) {
  while (i < code.size() && is_statement(code[i])) i++;
  return i;
}

// A conditional branch over a BRANCH, to a label right after that BRANCH: the condition
// inverted, going to the BRANCH's target (a statement whose code was that BRANCH is gone).
static std::vector<item> invert_short_branches(std::vector<item> &code) {
  std::vector<item> out;
  for (size_t i = 0; i < code.size(); i++) {
    item &it = code[i];
    opcode inverse;
    size_t k = past_statements(code, i + 1);
    if (it.kind == item::instruction && inverse_branch(it.op, inverse) && k < code.size() &&
        code[k].kind == item::instruction && code[k].op == opcode::BRANCH) {
      bool lands = false;
      for (size_t j = k + 1;
           j < code.size() && (code[j].kind == item::label || is_statement(code[j])); j++)
        lands = lands ||
                (code[j].kind == item::label && code[j].label_number == it.operands.back().value);
      if (lands) {
        it.op = inverse;
        it.operands.back() = code[k].operands[0];
        i = k;
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<item> thread_branches(const std::vector<item> &items) {
  // label -> the target of the BRANCH that follows it (after other labels and statements only)
  std::map<int, int> forward;
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].kind != item::label) continue;
    size_t j = i;
    while (j < items.size() && (items[j].kind == item::label || is_statement(items[j]))) j++;
    if (j < items.size() && items[j].kind == item::instruction && items[j].op == opcode::BRANCH)
      forward[items[i].label_number] = items[j].operands[0].value;
  }
  auto final_target = [&](int label) {
    for (size_t steps = 0; steps <= forward.size(); steps++) {  // a cycle of BRANCHes stays
      auto it = forward.find(label);
      if (it == forward.end() || it->second == label) break;
      label = it->second;
    }
    return label;
  };
  std::vector<item> threaded = items;
  for (item &it : threaded)
    for (size_t k = 0; k < it.operands.size(); k++)
      if (it.kind == item::instruction && jump_target(it, k))
        it.operands[k].value = final_target(it.operands[k].value);
  std::vector<item> out = invert_short_branches(threaded);
  std::map<int, int> uses;
  for (item &it : out)
    for (auto &o : it.operands)
      if (it.kind == item::instruction && o.kind == operand::label) uses[o.value]++;
  // A BRANCH after code that does not fall through, behind labels no jump names, is dead.
  std::vector<item> kept;
  bool falls = true;
  for (item &it : out) {
    if (it.kind == item::label && uses.count(it.label_number)) falls = true;
    if (it.kind == item::instruction && it.op == opcode::BRANCH && !falls) continue;
    if (it.kind == item::instruction) falls = !never_falls_through(it.op);
    kept.push_back(std::move(it));
  }
  return kept;
}

std::string listing(const std::vector<item> &items, bool with_events) {
  std::string out;
  for (auto &it : items) {
    if (it.kind == item::label) {
      out += "L" + std::to_string(it.label_number) + ":\n";
    } else if (it.kind == item::event) {
      if (with_events)
        out += (it.ev.before ? "STATEMENT " : "EVENT ") + it.ev.defname + " " +
               std::to_string(it.ev.start.line) + ":" + std::to_string(it.ev.start.column) + "\n";
    } else {
      out += vorntool::info(it.op).name;
      for (auto &o : it.operands)
        out += o.kind == operand::label     ? " L" + std::to_string(o.value)
               : o.kind == operand::integer ? " " + std::to_string(o.value)
                                            : " " + o.name;
      out += "\n";
    }
  }
  return out;
}

} // namespace vornc
