// The operand kinds of every opcode, checked at compile time against the operand counts of the
// runtime's instruction list.
#include "opcodes.h"

#include <string>
#include <unordered_map>

namespace vorntool {

namespace {

using k = operand_kind;

// The list is expanded once for the counts and once for the names, in the order that numbers the
// enum, so entry n of either array belongs to the opcode whose value is n.
constexpr int leading_words[opcode_count] = {
#define VORN_OPCODE(name, operands) operands,
#include "vorn/opcodes.def"
#undef VORN_OPCODE
};

constexpr const char *names[opcode_count] = {
#define VORN_OPCODE(name, operands) #name,
#include "vorn/opcodes.def"
#undef VORN_OPCODE
};

constexpr operand_shape shape_of(opcode op) {
  switch (op) {
  case opcode::SWITCH: return operand_shape::switch_;
  case opcode::CLOSUREREC: return operand_shape::closurerec;
  default: return operand_shape::fixed;
  }
}

// Operand kinds. Every opcode not named here takes counts only.
constexpr std::array<operand_kind, 2> kinds_of(opcode op) {
  using enum opcode;
  // An opcode with fewer than two operands still gets two kinds; the unused places must hold
  // count, which kinds_agree_with_counts enforces. Operand order matters: C_CALLN takes its count
  // before the primitive, while C_CALL1 to C_CALL5 start with the primitive.
  switch (op) {
  case PUSH_RETADDR: case BRANCH: case BRANCHIF: case BRANCHIFNOT: case PUSHTRAP:
    return {k::offset, k::count};
  case CLOSURE: return {k::count, k::offset};
  case C_CALL1: case C_CALL2: case C_CALL3: case C_CALL4: case C_CALL5:
    return {k::primitive, k::count};
  case C_CALLN: return {k::count, k::primitive};
  case GETGLOBAL: case PUSHGETGLOBAL: case SETGLOBAL: return {k::global, k::count};
  case GETGLOBALFIELD: case PUSHGETGLOBALFIELD: return {k::global, k::count};
  case BEQ: case BNEQ: case BLTINT: case BLEINT: case BGTINT: case BGEINT: case BULTINT:
  case BUGEINT:
    return {k::integer, k::offset};
  case OFFSETCLOSURE: case PUSHOFFSETCLOSURE: case CONSTINT: case PUSHCONSTINT: case OFFSETINT:
  case OFFSETREF:
    return {k::integer, k::count};
  case ATOM: case PUSHATOM: case MAKEBLOCK1: case MAKEBLOCK2: case MAKEBLOCK3:
    return {k::tag, k::count};
  case MAKEBLOCK: return {k::count, k::tag};
  case GETPUBMET: return {k::integer, k::integer};
  default: return {k::count, k::count};
  }
}

// Looks at the leading words alone, so a kind standing in an unused place does not count as
// present.
constexpr bool has_kind(opcode op, operand_kind kind) {
  auto kinds = kinds_of(op);
  for (int i = 0; i < leading_words[(int)op]; i++)
    if (kinds[i] == kind) return true;
  return false;
}

// Every opcode named in kinds_of with a non-count kind must have operand words for it, and no
// opcode has more leading words than the table describes.
constexpr bool kinds_agree_with_counts() {
  for (int i = 0; i < opcode_count; i++) {
    opcode op = (opcode)i;
    // The kinds array has two places, so a larger count is rejected before anything indexes by it.
    if (leading_words[i] > 2) return false;
    auto kinds = kinds_of(op);
    // Visits the unused places. SWITCH has one leading word, so only kinds[1] is checked;
    // CLOSUREREC has two, so nothing is.
    for (int w = leading_words[i]; w < 2; w++)
      if (kinds[w] != k::count) return false;
  }
  return has_kind(opcode::BRANCH, k::offset) && has_kind(opcode::C_CALLN, k::primitive) &&
         leading_words[(int)opcode::SWITCH] == 1 && leading_words[(int)opcode::CLOSUREREC] == 2;
}
// A mismatch between the runtime's list and kinds_of stops the build here.
static_assert(kinds_agree_with_counts());

constexpr std::array<opcode_info, opcode_count> make_table() {
  std::array<opcode_info, opcode_count> t{};
  for (int i = 0; i < opcode_count; i++)
    t[i] = {names[i], leading_words[i], shape_of((opcode)i), kinds_of((opcode)i)};
  return t;
}

constexpr std::array<opcode_info, opcode_count> table = make_table();

} // namespace

// The index is not checked, so op must be a real opcode; a raw word goes through opcode_of_word
// first.
const opcode_info &info(opcode op) { return table[(int)op]; }

std::optional<opcode> opcode_by_name(std::string_view name) {
  // Built on the first call and shared by later ones; the keys are exact, case-sensitive names.
  static const std::unordered_map<std::string, opcode> by_name = [] {
    std::unordered_map<std::string, opcode> m;
    for (int i = 0; i < opcode_count; i++) m.emplace(names[i], (opcode)i);
    return m;
  }();
  auto it = by_name.find(std::string(name));
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

std::optional<opcode> opcode_of_word(uint32_t word) {
  // The unsigned comparison needs no lower bound: with 153 opcodes, 152 is the last word accepted
  // and 0xFFFFFFFF yields nullopt.
  if (word >= (uint32_t)opcode_count) return std::nullopt;
  return (opcode)word;
}

} // namespace vorntool
