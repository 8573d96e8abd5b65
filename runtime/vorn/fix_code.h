// Loading bytecode and rewriting it into threaded code.
//
// A threaded opcode word holds the address of its handler in the interpreter minus
// vorn_instr_base (0 in this 32-bit build, so the word is the address itself); operand words
// are never changed. Opcode words of FIRST_UNIMPLEMENTED_OP or more, negative ones included,
// become STOP. The first word of a frequent sequence may get the handler of the whole
// sequence instead, and a primitive call the handler of its primitive (superinstructions.def):
// such a word still counts as the instruction it replaced for vorn_is_instruction. Once
// threaded, an opcode word changes only where the debugger sets or clears a point.
#pragma once

#include "value.h"

extern code_t vorn_start_code;
extern asize_t vorn_code_size;
// The interpreter's handler addresses, indexed by opcode and then by variant (instruct.h), and
// the base they are stored against.
extern void *const *vorn_instr_table;
extern char *vorn_instr_base;

void vorn_init_thread_code(void *const *instr_table, char *instr_base);
// Threads len bytes of code in place (len rounded down to whole words). A call gets the handler
// of its primitive from vorn_prim_table, so code is threaded once the primitives it calls are
// in the table.
void vorn_thread_code(code_t code, asize_t len);
// Reads len bytes of bytecode from fd into vorn_start_code (fatal "truncated bytecode file"
// when fewer arrive) and registers them as a code fragment digested now; startup threads them
// once it has built the primitive table.
void vorn_load_code(int fd, asize_t len);
// Stores the threaded form of opcode instr at pos.
void vorn_set_instruction(code_t pos, opcode_t instr);
// Whether an instruction of the threaded code [code, end) starts at pc, reading the code from
// its start, each opcode word as opcode_word gives it (the debugger's give the words its points
// replaced).
bool vorn_starts_instruction(const opcode_t *code, const opcode_t *end, const opcode_t *pc,
                             opcode_t (*opcode_word)(const opcode_t *));
// Whether the threaded word is opcode instr.
int vorn_is_instruction(opcode_t word, opcode_t instr);
