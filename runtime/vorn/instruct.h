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
#define VORN_PRIMCALL(name, opcode, prim) VARIANT_##name,
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
  VARIANT_COUNT
};

constexpr int vorn_variant_handler(int variant) { return (int)FIRST_UNIMPLEMENTED_OP + variant; }
constexpr int VORN_HANDLER_COUNT = vorn_variant_handler(VARIANT_COUNT);

// The handler numbers of the primitive calls, by name; in a fused sequence, such a name is a
// call of its primitive.
enum vorn_call_handler : int {
#define VORN_FUSED(name, ...)
#define VORN_PRIMCALL(name, opcode, prim) name = vorn_variant_handler(VARIANT_##name),
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

// The call opcode of each primitive-call variant; -1 for a fused sequence.
constexpr int vorn_variant_call[VARIANT_COUNT] = {
#define VORN_FUSED(name, ...) -1,
#define VORN_PRIMCALL(name, opcode, prim) opcode,
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

// The opcode of an element of a fused sequence: an opcode, or the handler of a primitive call.
constexpr int vorn_element_opcode(int element) {
  return element < FIRST_UNIMPLEMENTED_OP ? element
                                          : vorn_variant_call[element - FIRST_UNIMPLEMENTED_OP];
}

// A fused sequence: its elements, of fixed sizes.
struct vorn_fused_sequence {
  int length;
  int elements[8];
  constexpr vorn_fused_sequence(std::initializer_list<int> ops) : length(0), elements{} {
    for (int op : ops) elements[length++] = op;
  }
};

// Indexed by variant; the primitive calls have an empty sequence (they are not fused).
constexpr vorn_fused_sequence vorn_fused_sequences[VARIANT_COUNT] = {
#define VORN_FUSED(name, ...) vorn_fused_sequence{__VA_ARGS__},
#define VORN_PRIMCALL(name, opcode, prim) vorn_fused_sequence{},
#include "superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

// The instruction a variant stands for.
constexpr int vorn_variant_base(int variant) {
  return vorn_variant_call[variant] >= 0
             ? vorn_variant_call[variant]
             : vorn_element_opcode(vorn_fused_sequences[variant].elements[0]);
}

constexpr bool vorn_fused_sequences_are_fixed() {
  for (const vorn_fused_sequence &s : vorn_fused_sequences) {
    if (s.length == 1) return false;
    for (int i = 0; i < s.length; i++) {
      int e = s.elements[i];
      if (e < 0 || e >= VORN_HANDLER_COUNT || vorn_element_opcode(e) < 0) return false;
      if (vorn_element_opcode(e) == SWITCH || vorn_element_opcode(e) == CLOSUREREC) return false;
    }
    if (s.length > 0 && (s.elements[0] == BRANCHIF || s.elements[0] == BRANCHIFNOT ||
                         s.elements[0] == CHECK_SIGNALS))
      return false;
  }
  return true;
}
static_assert(vorn_fused_sequences_are_fixed(),
              "a fused sequence has two elements or more, opcodes or primitive calls of fixed "
              "sizes, and does not begin with what a comparison looks for after it");
