// Decoding instructions and printing them as assembly.
#include "disassembler.h"

#include <algorithm>
#include <map>
#include <set>

namespace vorntool {

static uint32_t word_at(const std::string &code, size_t index) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; i--) w = (w << 8) | (uint8_t)code[4 * index + i];
  return w;
}

std::vector<decoded_instruction> decode_code(const std::string &code) {
  std::vector<decoded_instruction> out;
  size_t count = code.size() / 4;
  for (size_t pos = 0; pos < count;) {
    uint32_t w = word_at(code, pos);
    decoded_instruction ins{4 * (uint32_t)pos, opcode_of_word(w), {}, ""};
    uint64_t operands = 0;
    if (!ins.op) {
      ins.problem = "not an opcode";
    } else {
      const opcode_info &oi = info(*ins.op);
      operands = (uint64_t)oi.leading;
      if (pos + 1 + operands > count) {
        ins.problem = "operands past the end of the code";
      } else if (oi.shape == operand_shape::switch_) {
        uint32_t sizes = word_at(code, pos + 1);
        operands += (sizes & 0xFFFF) + (sizes >> 16);
      } else if (oi.shape == operand_shape::closurerec) {
        operands += word_at(code, pos + 1);
      }
      if (ins.problem.empty() && pos + 1 + operands > count) ins.problem = "operands past the end of the code";
    }
    if (!ins.problem.empty()) {
      ins.op.reset();
      ins.operands = {w};
      out.push_back(std::move(ins));
      pos++;
      continue;
    }
    for (uint64_t k = 0; k < operands; k++) ins.operands.push_back(word_at(code, pos + 1 + (size_t)k));
    out.push_back(std::move(ins));
    pos += 1 + (size_t)operands;
  }
  return out;
}

// The byte offset each offset operand is relative to, or -1 for operands that are no offset.
static std::vector<int64_t> offset_bases(const decoded_instruction &ins) {
  std::vector<int64_t> bases(ins.operands.size(), -1);
  if (!ins.op) return bases;
  const opcode_info &oi = info(*ins.op);
  int64_t first_operand = (int64_t)ins.offset + 4;
  switch (oi.shape) {
  case operand_shape::fixed:
    for (int k = 0; k < oi.leading; k++)
      if (oi.kinds[k] == operand_kind::offset) bases[k] = first_operand + 4 * k;
    break;
  case operand_shape::switch_:
    for (size_t k = 1; k < bases.size(); k++) bases[k] = first_operand + 4;
    break;
  case operand_shape::closurerec:
    for (size_t k = 2; k < bases.size(); k++) bases[k] = first_operand + 8;
    break;
  }
  return bases;
}

std::vector<int64_t> branch_targets(const decoded_instruction &ins) {
  std::vector<int64_t> targets;
  auto bases = offset_bases(ins);
  for (size_t k = 0; k < bases.size(); k++)
    if (bases[k] >= 0) targets.push_back(bases[k] + 4 * (int64_t)(int32_t)ins.operands[k]);
  return targets;
}

std::string code_event::position() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + "-" + std::to_string(end_line) + ":" +
         std::to_string(end_column);
}

std::string code_event::file_line() const { return file + ":" + std::to_string(line); }

bool described_after(opcode op) {
  switch (op) {
  case opcode::APPLY: case opcode::APPLY1: case opcode::APPLY2: case opcode::APPLY3:
  case opcode::C_CALL1: case opcode::C_CALL2: case opcode::C_CALL3: case opcode::C_CALL4:
  case opcode::C_CALL5: case opcode::C_CALLN: case opcode::PERFORM: case opcode::RESUME:
  case opcode::DIVINT: case opcode::MODINT:
    return true;
  default: return false;
  }
}

uint32_t end_of(const decoded_instruction &ins) {
  return ins.offset + 4 * (uint32_t)(ins.op ? 1 + ins.operands.size() : 1);
}

namespace {

// Instructions after which control never reaches the next one.
bool ends_flow(opcode op) {
  switch (op) {
  case opcode::BRANCH: case opcode::SWITCH: case opcode::RETURN: case opcode::APPTERM:
  case opcode::APPTERM1: case opcode::APPTERM2: case opcode::APPTERM3: case opcode::RAISE:
  case opcode::RERAISE: case opcode::RAISE_NOTRACE: case opcode::STOP: case opcode::RESUMETERM:
  case opcode::REPERFORMTERM:
    return true;
  default: return false;
  }
}

bool makes_closure(const decoded_instruction &ins) {
  return ins.op && (*ins.op == opcode::CLOSURE || *ins.op == opcode::CLOSUREREC);
}

class lister {
public:
  lister(const std::string &code, const code_names &names, const std::vector<code_event> &events)
      : instructions_(decode_code(code)), names_(names), events_(events), size_(code.size() / 4 * 4) {
    for (size_t i = 0; i < instructions_.size(); i++) starts_.emplace(instructions_[i].offset, i);
    for (const auto &ins : instructions_)
      for (int64_t t : branch_targets(ins))
        if (labelled(t)) labels_.insert(t);
    find_functions();
    attach_events();
    carry_events();
  }

  std::string listing() {
    std::string out;
    for (size_t i = 0; i < instructions_.size(); i++) {
      const decoded_instruction &ins = instructions_[i];
      if (i == 0 || owner_[i] != owner_[i - 1]) out += heading(i);
      if (labels_.count(ins.offset)) out += "L" + std::to_string(ins.offset) + ":\n";
      note_.clear();
      std::string text = "    " + instruction(ins);
      if (text.size() < 40) text.resize(40, ' ');
      if (!events_.empty()) {
        std::string position = own_[i] >= 0   ? "* " + events_[(size_t)own_[i]].position()
                               : shown_[i] >= 0 ? "  " + events_[(size_t)shown_[i]].file_line()
                                                : "";
        if (position.size() < 30) position.resize(30, ' ');
        text += " ; " + position;
      }
      out += text + " ; " + std::to_string(ins.offset) + note_ + "\n";
    }
    return out;
  }

private:
  static constexpr int top_level = 0, unreached = -1;

  bool labelled(int64_t target) const { return target >= 0 && target < (int64_t)size_ && starts_.count(target); }

  // Each instruction's owner: the top level (reached from the start of the code), a function
  // (reached from the entry of a closure made by CLOSURE or CLOSUREREC, entries_[k] for owner
  // k), or none (-1). Flow follows the branches and falls through, but does not enter the
  // closures an instruction makes nor leave the code, and stops at another entry; the RESTART
  // just before a function's entry is the function's.
  void find_functions() {
    owner_.assign(instructions_.size(), unreached);
    if (instructions_.empty()) return;
    std::map<int64_t, uint32_t> made;  // entry -> the first instruction making its closure
    for (const auto &ins : instructions_)
      for (int64_t t : makes_closure(ins) ? branch_targets(ins) : std::vector<int64_t>())
        if (t != 0 && labelled(t)) made.emplace(t, ins.offset);
    entries_ = {{0, 0}};
    entries_.insert(entries_.end(), made.begin(), made.end());
    for (size_t k = 0; k < entries_.size(); k++) owner_[starts_.at(entries_[k].first)] = (int)k;
    for (size_t k = 0; k < entries_.size(); k++) {
      size_t entry = starts_.at(entries_[k].first);
      std::vector<size_t> todo = successors(entry);
      while (!todo.empty()) {
        size_t i = todo.back();
        todo.pop_back();
        if (owner_[i] != unreached) continue;
        owner_[i] = (int)k;
        for (size_t next : successors(i)) todo.push_back(next);
      }
      if (entry > 0 && instructions_[entry - 1].op == opcode::RESTART && owner_[entry - 1] == unreached)
        owner_[entry - 1] = (int)k;
    }
  }

  std::vector<size_t> successors(size_t i) const {
    const decoded_instruction &ins = instructions_[i];
    std::vector<size_t> next;
    if (!makes_closure(ins))
      for (int64_t t : branch_targets(ins))
        if (labelled(t)) next.push_back(starts_.at(t));
    if (i + 1 < instructions_.size() && !(ins.op && ends_flow(*ins.op))) next.push_back(i + 1);
    return next;
  }

  // own_[i]: the event describing instruction i, or -1. Events at one address go first to a
  // call ending there, then to the instruction starting there.
  void attach_events() {
    own_.assign(instructions_.size(), -1);
    std::map<int64_t, size_t> ends;  // end offset -> instruction
    for (size_t i = 0; i < instructions_.size(); i++) ends.emplace(end_of(instructions_[i]), i);
    for (size_t e = 0; e < events_.size(); e++) {
      auto call = ends.find(events_[e].offset);
      if (call != ends.end() && own_[call->second] < 0) {
        const decoded_instruction &c = instructions_[call->second];
        if (c.op && described_after(*c.op)) {
          own_[call->second] = (int)e;
          continue;
        }
      }
      auto at = starts_.find(events_[e].offset);
      if (at != starts_.end() && own_[at->second] < 0) own_[at->second] = (int)e;
    }
  }

  // shown_[i]: the event whose position instruction i shows: its own, else the last one before
  // it in the same piece of code (a run of instructions of one owner); -1 when none is.
  void carry_events() {
    shown_.assign(instructions_.size(), -1);
    for (size_t i = 0; i < instructions_.size(); i++)
      shown_[i] = own_[i] >= 0 ? own_[i] : i > 0 && owner_[i] == owner_[i - 1] ? shown_[i - 1] : -1;
  }

  // The comment line that opens the piece of code starting at instruction i.
  std::string heading(size_t i) {
    int owner = owner_[i];
    const code_event *event = nullptr;
    for (size_t k = i; k < instructions_.size() && owner_[k] == owner && !event; k++)
      if (own_[k] >= 0) event = &events_[(size_t)own_[k]];
    if (owner == unreached) return "; ---- code reached from no entry\n";
    if (owner == top_level) return "; ---- top level" + (event ? " of module " + event->module : "") + "\n";
    auto [entry, made] = entries_[(size_t)owner];
    return "; ---- function " + (event ? event->definition + " " : "") + "at L" + std::to_string(entry) +
           " (its closure made at " + std::to_string(made) + ")\n";
  }

  std::string target_text(uint32_t word, int64_t base) {
    int64_t target = base + 4 * (int64_t)(int32_t)word;
    if (labelled(target)) return "L" + std::to_string(target);
    note_ += ", #" + std::to_string((int32_t)word) + " -> " + std::to_string(target) +
             (target >= 0 && target < (int64_t)size_ ? " (inside an instruction)" : " (outside the code)");
    return "#" + std::to_string((int32_t)word);
  }

  std::string operand_text(operand_kind kind, uint32_t word, int64_t base) {
    switch (kind) {
    case operand_kind::count: return word <= (uint32_t)INT32_MAX ? std::to_string(word) : "#" + std::to_string(word);
    case operand_kind::integer: return std::to_string((int32_t)word);
    case operand_kind::tag: return word <= 255 ? std::to_string(word) : "#" + std::to_string(word);
    case operand_kind::offset: return target_text(word, base);
    case operand_kind::primitive:
      if (word < names_.primitives.size()) return names_.primitives[word];
      note_ += ", primitive " + std::to_string(word) + " is not in PRIM";
      return "#" + std::to_string(word);
    case operand_kind::global:
      if (auto g = names_.globals.find(word); g != names_.globals.end()) return g->second;
      return "#" + std::to_string(word);
    }
    return "?";
  }

  std::string instruction(const decoded_instruction &ins) {
    if (!ins.op) {
      note_ += ", " + ins.problem;
      return ".word " + std::to_string((int32_t)ins.operands[0]);
    }
    const opcode_info &oi = info(*ins.op);
    auto bases = offset_bases(ins);
    std::string text = oi.name;
    auto list = [&](size_t from, size_t to, operand_kind kind) {
      std::string s;
      for (size_t k = from; k < to; k++) s += (k > from ? ", " : "") + operand_text(kind, ins.operands[k], bases[k]);
      return s;
    };
    switch (oi.shape) {
    case operand_shape::fixed:
      for (int k = 0; k < oi.leading; k++)
        text += (k ? ", " : " ") + operand_text(oi.kinds[k], ins.operands[k], bases[k]);
      return text;
    case operand_shape::switch_: {
      size_t ints = ins.operands[0] & 0xFFFF;
      std::string cases = list(1, 1 + ints, operand_kind::offset);
      std::string tags = list(1 + ints, ins.operands.size(), operand_kind::offset);
      return text + " " + cases + (cases.empty() ? "| " : " | ") + tags;
    }
    case operand_shape::closurerec:
      return text + " " + operand_text(operand_kind::count, ins.operands[1], -1) + ", " +
             list(2, ins.operands.size(), operand_kind::offset);
    }
    return text;
  }

  std::vector<decoded_instruction> instructions_;
  const code_names &names_;
  const std::vector<code_event> &events_;
  size_t size_;
  std::map<int64_t, size_t> starts_;  // offset -> instruction
  std::set<int64_t> labels_;
  std::vector<std::pair<int64_t, uint32_t>> entries_;  // the top level's and each function's entry,
                                                      // with where its closure is made
  std::vector<int> owner_, own_, shown_;
  std::string note_;
};

} // namespace

std::string disassemble(const std::string &code, const code_names &names,
                        const std::vector<code_event> &events) {
  return lister(code, names, events).listing();
}

} // namespace vorntool
