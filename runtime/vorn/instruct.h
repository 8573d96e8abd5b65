// Opcode numbers, from the instruction list. The names are the bare opcode names (ATOM, STOP,
// ...), so this header is never included together with the Win32 headers.
#pragma once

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
