// Disassembling CODE into the assembler's syntax: branch targets become labels L<byte offset>,
// primitive and global operands their names where known. A listing of well-formed code
// assembles back to the same words; a word that is no instruction is listed as .word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcodes.h"

namespace vorntool {

struct decoded_instruction {
  uint32_t offset;                 // bytes from the start of the code
  std::optional<opcode> op;        // none: a raw word (not an opcode, or truncated operands)
  std::vector<uint32_t> operands;  // the operand words (for a raw word: the word itself)
  std::string problem;             // why a word is raw
};

// Splits code (32-bit little-endian words) into instructions, never reading past the end.
std::vector<decoded_instruction> decode_code(const std::string &code);

// The target byte offsets of an instruction's offset operands, in operand order.
std::vector<int64_t> branch_targets(const decoded_instruction &ins);

struct code_names {
  std::vector<std::string> primitives;                // by number
  std::unordered_map<uint32_t, std::string> globals;  // by slot
};

// The listing: label lines and one instruction per line, each followed by "; <offset>".
std::string disassemble(const std::string &code, const code_names &names);

} // namespace vorntool
