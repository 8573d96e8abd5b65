// Opcode numbers, from the instruction list. The names are the bare opcode names (ATOM, STOP,
// ...), so this header is never included together with the Win32 headers.
#pragma once

#include <initializer_list>

enum vorn_opcode : int {
#define VORN_OPCODE(name, operands) name,
#include "opcodes.def"
#undef VORN_OPCODE
  FIRST_UNIMPLEMENTED_OP
};

static_assert(FIRST_UNIMPLEMENTED_OP == 153);

// Operand words after each opcode word (for SWITCH and CLOSUREREC, the leading size words).
constexpr int vorn_opcode_operands[FIRST_UNIMPLEMENTED_OP] = {
#define VORN_OPCODE(name, operands) operands,
#include "opcodes.def"
#undef VORN_OPCODE
};

constexpr const char *vorn_opcode_names[FIRST_UNIMPLEMENTED_OP] = {
#define VORN_OPCODE(name, operands) #name,
#include "opcodes.def"
#undef VORN_OPCODE
};

// Handlers beyond the opcodes (superinstructions.def): the fused sequences, then the primitive
// calls specialised by their primitive. Each stands for the instruction it replaces, its base:
// the first of its sequence, or the call. The interpreter's handler table holds them after the
// opcodes', at FIRST_UNIMPLEMENTED_OP + their number.
enum vorn_handler_variant : int {
#define VORN_FUSED(name, ...) VARIANT_##name,
#define VORN_PRIMCALL(name, opcode) VARIANT_##name,
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
  VARIANT_COUNT
};

constexpr int vorn_variant_handler(int variant) { return (int)FIRST_UNIMPLEMENTED_OP + variant; }
constexpr int VORN_HANDLER_COUNT = vorn_variant_handler(VARIANT_COUNT);

// A fused sequence: its opcodes, of fixed sizes.
struct vorn_fused_sequence {
  int length;
  int opcodes[6];
  constexpr vorn_fused_sequence(std::initializer_list<int> ops) : length(0), opcodes{} {
    for (int op : ops) opcodes[length++] = op;
  }
};

// Indexed by variant; the primitive calls have an empty sequence (they are not fused).
constexpr vorn_fused_sequence vorn_fused_sequences[VARIANT_COUNT] = {
#define VORN_FUSED(name, ...) vorn_fused_sequence{__VA_ARGS__},
#define VORN_PRIMCALL(name, opcode) vorn_fused_sequence{},
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

constexpr int vorn_variant_base[VARIANT_COUNT] = {
#define VORN_FUSED(name, first, ...) first,
#define VORN_PRIMCALL(name, opcode) opcode,
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

constexpr bool vorn_fused_sequences_are_fixed() {
  for (const vorn_fused_sequence &s : vorn_fused_sequences) {
    if (s.length == 1) return false;
    for (int i = 0; i < s.length; i++)
      if (s.opcodes[i] == SWITCH || s.opcodes[i] == CLOSUREREC) return false;
    if (s.length > 0 && (s.opcodes[0] == BRANCHIF || s.opcodes[0] == BRANCHIFNOT ||
                         s.opcodes[0] == CHECK_SIGNALS))
      return false;
  }
  return true;
}
static_assert(vorn_fused_sequences_are_fixed(),
              "a fused sequence has two instructions or more, of fixed sizes, and does not begin "
              "with what a comparison looks for after it");
