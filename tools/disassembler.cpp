// Decoding instructions and printing them as assembly.
#include "disassembler.h"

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

namespace {

class lister {
public:
  lister(const std::string &code, const code_names &names)
      : instructions_(decode_code(code)), names_(names), size_(code.size() / 4 * 4) {
    for (const auto &ins : instructions_) starts_.insert(ins.offset);
    for (const auto &ins : instructions_)
      for (int64_t t : branch_targets(ins))
        if (labelled(t)) labels_.insert(t);
  }

  std::string listing() {
    std::string out;
    for (const auto &ins : instructions_) {
      if (labels_.count(ins.offset)) out += "L" + std::to_string(ins.offset) + ":\n";
      note_.clear();
      std::string text = "    " + instruction(ins);
      if (text.size() < 40) text.resize(40, ' ');
      out += text + " ; " + std::to_string(ins.offset) + note_ + "\n";
    }
    return out;
  }

private:
  bool labelled(int64_t target) const { return target >= 0 && target < (int64_t)size_ && starts_.count(target); }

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
  size_t size_;
  std::set<int64_t> starts_, labels_;
  std::string note_;
};

} // namespace

std::string disassemble(const std::string &code, const code_names &names) {
  return lister(code, names).listing();
}

} // namespace vorntool
