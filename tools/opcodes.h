// The instruction set as the toolchain sees it: opcode numbers, names and operand counts come
// from the runtime's one list (runtime/vorn/opcodes.def); this file adds what each operand word
// means, which the assembler, the linker and the disassembler need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorntool {

enum class opcode : int32_t {
#define VORN_OPCODE(name, operands) name,
#include "vorn/opcodes.def"
#undef VORN_OPCODE
};

constexpr int opcode_count = 0
#define VORN_OPCODE(name, operands) +1
#include "vorn/opcodes.def"
#undef VORN_OPCODE
    ;
static_assert(opcode_count == 153);

// What an operand word holds.
enum class operand_kind : uint8_t {
  count,      // n: a non-negative count or index
  integer,    // i: a signed integer
  tag,        // t: a block tag, 0-255
  offset,     // ofs: a code offset in words, written as a label
  primitive,  // p: an index into the PRIM list, written as a primitive name
  global,     // a field of the global data, written as a global name
};

// How the operand words after the opcode word are laid out.
enum class operand_shape : uint8_t {
  fixed,       // exactly `leading` words, of the kinds listed
  switch_,     // sizes word (low 16 bits integer cases, high 16 bits tag cases), then the table
  closurerec,  // nfuncs, nvars, then nfuncs offsets
};

struct opcode_info {
  const char *name;
  int leading;  // operand words from opcodes.def (for SWITCH and CLOSUREREC, the leading words)
  operand_shape shape;
  std::array<operand_kind, 2> kinds;  // kinds of the leading words
};

const opcode_info &info(opcode op);
std::optional<opcode> opcode_by_name(std::string_view name);

// The opcode of an encoded word, when it is one.
std::optional<opcode> opcode_of_word(uint32_t word);

inline uint32_t word_of(opcode op) { return (uint32_t)op; }

} // namespace vorntool
