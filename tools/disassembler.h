// Disassembling CODE into the assembler's syntax: branch targets become labels L<byte offset>,
// primitive and global operands their names where known. A listing of well-formed code
// assembles back to the same words (what it adds are comments); a word that is no instruction
// is listed as .word.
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

// The byte offset just past an instruction.
uint32_t end_of(const decoded_instruction &ins);

// Instructions described by the debug event at their return address, the instruction after
// them: calls, and the integer divisions, which raise Division_by_zero from there.
bool described_after(opcode op);

struct code_names {
  std::vector<std::string> primitives;                // by number
  std::unordered_map<uint32_t, std::string> globals;  // by slot
};

// A debug event, as the listing shows it.
struct code_event {
  uint32_t offset;  // bytes from the start of the code
  std::string module, definition;
  std::string file;
  int line, column, end_line, end_column;

  std::string position() const;   // "FILE:LINE:COLUMN-LINE:COLUMN"
  std::string file_line() const;  // "FILE:LINE"
};

// The listing, in code order, cut into the program's top level and its functions (the code
// reached from each closure's entry without calls), each piece under a comment line naming it
// ("; ---- function twice at L120 (module Main)"): label lines and one instruction per line,
// each followed by "; <offset>" and, with events, the source position in effect there.
//
// An event belongs to the instruction it describes: a call (and an integer division, which
// raises from there) is described by the event at its return address, the instruction after
// it; any other instruction by the event at its own address. An instruction with an event
// shows its position after a "*"; one without shows the file and line of the last event before
// it in the same piece of code, if any (the line it continues; the events give no finer
// position for it).
std::string disassemble(const std::string &code, const code_names &names,
                        const std::vector<code_event> &events = {});

} // namespace vorntool
