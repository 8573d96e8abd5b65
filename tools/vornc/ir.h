// The compiler's instruction stream before assembly: opcodes with operands, labels and debug
// events, built through one builder that picks the short forms and drops dead code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module.h"
#include "opcodes.h"
#include "sexpr.h"

namespace vornc {

using vorntool::opcode;

struct operand {
  enum kind_t { integer, label, primitive, global } kind = integer;
  int32_t value = 0;  // the integer, or the label number
  std::string name;   // the primitive or global name
};

// A debug event: the source range and definition name of the code position it is placed at.
struct debug_event {
  position start, end;
  std::string defname;
  int stack_size = -1;  // the frame's depth at the event
  std::vector<vorntool::debug_variable> variables;
  bool before = false;  // the start of a statement, before its code (else after a call)
};

struct item {
  enum kind_t { instruction, label, event } kind = instruction;
  opcode op = opcode::STOP;
  std::vector<operand> operands;
  int label_number = 0;
  debug_event ev;
  position where;  // the source of the instruction, when known (for diagnostics of the linker)
};

// The builder also keeps the depth of the frame, in words: each instruction's effect on the stack
// is applied as it is emitted (also in dead code, which is dropped, so that the slots of what
// follows stay where the generator counts them). A branch records the depth at its target; a
// label that code falls into checks that depth, one that nothing falls into takes it. Code that
// never falls through (a tail position) gives back its slots with `drop`. A mismatch is a fault
// of the generator, reported as std::logic_error.
class code_builder {
 public:
  int new_label() {
    label_depths_.push_back(-1);
    return labels_++;
  }
  void place(int label);
  void emit(opcode op, std::vector<operand> operands = {}, const position &where = {});
  void event(const debug_event &ev);
  // A statement starts: its event goes before the next instruction that is not merged into
  // the one before, but after the push pending there (the event's depth counts it), which may
  // be fused with that instruction; so the event changes no instruction.
  void statement(const debug_event &ev);

  // Instructions with the operand forms the code generator uses most; they choose short forms.
  void acc(int n);
  void envacc(int n);
  void constant(int32_t n);
  void pop(int n);
  void push() { emit(opcode::PUSH); }
  void getfield(int n);
  void setfield(int n);
  void offsetclosure(int n);
  void offsetint(int32_t n);  // n a small offset
  void branch(opcode op, int label);
  void compare_branch(opcode op, int32_t n, int label);

  int depth() const { return depth_; }
  int deepest() const { return deepest_; }  // since start_frame
  void start_frame(int words) { depth_ = deepest_ = words; }
  // The slots of a tail position given back: the code there does not fall through.
  void drop(int words);
  // Checks that the frame is `words` deep (at the end of a function: its parameters).
  void check_depth(int words, const char *where) const;

  bool reachable() const { return reachable_; }
  // Whether the accumulator holds the stack slot at distance n from the top (counting a
  // pending PUSH): then acc(n) emits nothing.
  bool accu_holds(int n) const { return accu_slot_ == n; }
  // The start of a function: code that is reached from elsewhere, with no label of its own.
  void entry() {
    flush_push();
    statement_.reset();
    reachable_ = true;
    accu_slot_ = -1;
  }
  // The position of the next item, for code inserted there later, which may change the
  // accumulator.
  size_t mark() {
    flush_push();
    accu_slot_ = -1;
    return items_.size();
  }
  void insert(size_t at, const std::vector<item> &code) {
    items_.insert(items_.begin() + std::ptrdiff_t(at), code.begin(), code.end());
  }
  const std::vector<item> &items();

  // Out-of-line code (an error path): what is emitted from begin_cold(label), which places the
  // label, to end_cold() goes to a side section, and the code around it goes on as if it were
  // not there; place_cold() appends the section where no code falls into it.
  void begin_cold(int label);
  void end_cold();
  bool has_cold() const { return !cold_.empty(); }
  void place_cold();

 private:
  void flush_push();
  bool merged(opcode op, const std::vector<operand> &operands);
  void track_accu(opcode op, const std::vector<operand> &operands);
  void track_depth(opcode op, const std::vector<operand> &operands);
  void reach(int label, int depth);
  void place_statement();
  bool pending_push_ = false;
  std::optional<debug_event> statement_;
  // The distance from the top of the stack slot whose value the accumulator holds, or -1: known
  // only along straight-line code since the last label.
  int accu_slot_ = -1;
  bool reachable_ = true;
  int labels_ = 0;
  std::vector<int> label_depths_;  // -1 while no branch and no placement gave it
  int depth_ = 0, deepest_ = 0;
  std::vector<item> items_;
  std::vector<item> cold_;
  int saved_accu_slot_ = -1, saved_depth_ = 0;
  bool saved_reachable_ = true;
};

// The code with each jump to a label where a BRANCH stands going to that BRANCH's target
// instead, a conditional branch over a BRANCH to the code right after it inverted to go where
// the BRANCH goes, and a BRANCH left out where nothing reaches it any more.
std::vector<item> thread_branches(const std::vector<item> &items);

// Whether OFFSETINT can add n: 2n and the sum of two such offsets fit in a machine word.
bool small_offset(int64_t n);

operand imm(int32_t n);
operand lab(int label);
operand prim(const std::string &name);
operand global(const std::string &name);

// One instruction per line: "ACC 3", "BRANCH L2", "L2:" (and "EVENT ..." lines when asked).
std::string listing(const std::vector<item> &items, bool with_events = false);

} // namespace vornc
