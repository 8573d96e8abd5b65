// Loading the program's bytecode and threading it.
#include "vorn/fix_code.h"

#include "vorn/codefrag.h"
#include "vorn/debugger.h"
#include "vorn/instruct.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/startup.h"

code_t vorn_start_code = nullptr;
asize_t vorn_code_size = 0;
void *const *vorn_instr_table = nullptr;
char *vorn_instr_base = nullptr;

void vorn_init_thread_code(void *const *instr_table, char *instr_base) {
  vorn_instr_table = instr_table;
  vorn_instr_base = instr_base;
}

static opcode_t threaded(opcode_t instr) {
  return (opcode_t)((char *)vorn_instr_table[instr] - vorn_instr_base);
}

// The number of words of the instruction at p, its opcode word included; 0 when its size
// word lies at or beyond end.
static asize_t instruction_words(const opcode_t *p, const opcode_t *end, opcode_t op) {
  switch (op) {
  case SWITCH: {
    if (p + 1 >= end) return 0;
    uint32_t sizes = (uint32_t)p[1];
    return 2 + (sizes & 0xFFFF) + (sizes >> 16);
  }
  case CLOSUREREC:
    if (p + 1 >= end) return 0;
    return 3 + (uint32_t)p[1];
  default:
    return 1 + (asize_t)vorn_opcode_operands[op];
  }
}

// Whether the instructions of the sequence start at p, unthreaded yet, and end by end.
static bool holds_sequence(const opcode_t *p, const opcode_t *end, const vorn_fused_sequence &s) {
  for (int i = 0; i < s.length; i++) {
    if (p >= end || *p != s.opcodes[i]) return false;
    p += 1 + vorn_opcode_operands[s.opcodes[i]];
  }
  return p <= end;
}

// The threaded word of the instruction op at p: its own handler, or that of the first fused
// sequence that starts there.
static opcode_t threaded_at(const opcode_t *p, const opcode_t *end, opcode_t op, bool fusing) {
  if (fusing) {
    for (int v = 0; v < VARIANT_COUNT; v++)
      if (vorn_variant_base[v] == op && vorn_fused_sequences[v].length > 0 &&
          holds_sequence(p, end, vorn_fused_sequences[v]))
        return threaded(vorn_variant_handler(v));
  }
  return threaded(op);
}

void vorn_thread_code(code_t code, asize_t len) {
  opcode_t *end = code + len / sizeof(opcode_t);
  // A debugger may set a breakpoint on any word, which a fused handler would run past.
  bool fusing = !vorn_debugger_in_use;
  for (opcode_t *p = code; p < end;) {
    opcode_t op = *p;
    if ((uint32_t)op >= FIRST_UNIMPLEMENTED_OP) op = STOP;
    *p = threaded_at(p, end, op, fusing);
    asize_t words = instruction_words(p, end, op);
    if (words == 0 || words > (asize_t)(end - p)) break;
    p += words;
  }
}

void vorn_load_code(int fd, asize_t len) {
  // The interpreter starts with the first word.
  if (len < sizeof(opcode_t)) vorn_fatal_error("section `%s' holds no instruction", "CODE");
  vorn_code_size = len;
  vorn_start_code = (code_t)vorn_stat_alloc(len);
  if (vorn_read_exactly(fd, vorn_start_code, len) != len)
    vorn_fatal_error("truncated bytecode file");
  vorn_register_code_fragment((char *)vorn_start_code, (char *)vorn_start_code + len,
                              DIGEST_NOW, nullptr);
  vorn_thread_code(vorn_start_code, len);
}

void vorn_set_instruction(code_t pos, opcode_t instr) { *pos = threaded(instr); }

int vorn_is_instruction(opcode_t word, opcode_t instr) {
  if (word == threaded(instr)) return 1;
  for (int v = 0; v < VARIANT_COUNT; v++)
    if (vorn_variant_base[v] == instr && word == threaded(vorn_variant_handler(v)))
      return 1;
  return 0;
}
