// Loading the program's bytecode and threading it.
#include "vorn/fix_code.h"

#include <algorithm>

#include "vorn/array.h"
#include "vorn/codefrag.h"
#include "vorn/debugger.h"
#include "vorn/fiber.h"
#include "vorn/floats.h"
#include "vorn/instruct.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/prims.h"
#include "vorn/startup.h"
#include "vorn/str.h"

// Reads the program's bytecode into memory and overwrites each opcode word with the offset of its
// handler from a common base, leaving operands as they are. vorn_init_thread_code must come first,
// because every translation uses the table and base it stores. Loading then reads, registers and
// threads the code, in that order.
code_t vorn_start_code = nullptr;
asize_t vorn_code_size = 0;
void *const *vorn_instr_table = nullptr;
char *vorn_instr_base = nullptr;

static opcode_t threaded(opcode_t instr) {
  return (opcode_t)((char *)vorn_instr_table[instr] - vorn_instr_base);
}

// Every threaded word with the instruction it stands for, sorted by word: the way back from
// threaded code to its instructions.
struct threaded_handler {
  opcode_t word;
  int instr;
};
static threaded_handler handlers_by_word[VORN_HANDLER_COUNT];

static void sort_handlers_by_word() {
  for (int h = 0; h < VORN_HANDLER_COUNT; h++)
    handlers_by_word[h] = {threaded(h), h < FIRST_UNIMPLEMENTED_OP
                                            ? h
                                            : vorn_variant_base(h - FIRST_UNIMPLEMENTED_OP)};
  std::sort(handlers_by_word, handlers_by_word + VORN_HANDLER_COUNT,
            [](const threaded_handler &a, const threaded_handler &b) { return a.word < b.word; });
}

// The instruction a threaded word stands for, or -1 for a word that is none.
static int instruction_of(opcode_t word) {
  const threaded_handler *begin = handlers_by_word, *end = begin + VORN_HANDLER_COUNT;
  const threaded_handler *h = std::lower_bound(
      begin, end, word, [](const threaded_handler &a, opcode_t w) { return a.word < w; });
  return h != end && h->word == word ? h->instr : -1;
}

void vorn_init_thread_code(void *const *instr_table, char *instr_base) {
  vorn_instr_table = instr_table;
  vorn_instr_base = instr_base;
  sort_handlers_by_word();
}

// The number of words of the instruction at p, its opcode word included; 0 when its size
// word lies at or beyond end.
static asize_t instruction_words(const opcode_t *p, const opcode_t *end, opcode_t op) {
  switch (op) {
  case SWITCH: {
    if (p + 1 >= end) return 0;
    // Two 16-bit counts share this word: 0x00020003 gives 2 + 3 + 2 = 7 words.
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

// The primitive of each primitive-call variant; null for a fused sequence.
static void *const variant_primitives[VARIANT_COUNT] = {
#define VORN_FUSED(name, ...) nullptr,
#define VORN_PRIMCALL(name, opcode, prim) (void *)prim,
#include "vorn/superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
};

// The handler of the instruction op at p on its own: a call of a primitive that has a handler
// gets that one, every other instruction its opcode's. A call whose primitive number is not in
// the table (yet) stays a call.
static int own_handler(const opcode_t *p, const opcode_t *end, opcode_t op) {
  if ((op != C_CALL1 && op != C_CALL2) || p + 1 >= end) return op;
  uint32_t n = (uint32_t)p[1];
  if (n >= (uint32_t)vorn_prim_table.size) return op;
  void *prim = vorn_prim_table.contents[n];
  for (int v = 0; v < VARIANT_COUNT; v++)
    if (vorn_variant_call[v] == op && variant_primitives[v] == prim) return vorn_variant_handler(v);
  return op;
}

// Whether the instructions of the sequence start at p, unthreaded yet, and end by end.
static bool holds_sequence(const opcode_t *p, const opcode_t *end, const vorn_fused_sequence &s) {
  for (int i = 0; i < s.length; i++) {
    int element = s.elements[i], op = vorn_element_opcode(element);
    if (p >= end || *p != op) return false;
    if (element != op && own_handler(p, end, op) != element) return false;
    p += 1 + vorn_opcode_operands[op];
  }
  return p <= end;
}

// The threaded word of the instruction op at p: that of the first fused sequence that starts
// there, or its own.
static opcode_t threaded_at(const opcode_t *p, const opcode_t *end, opcode_t op, bool fusing) {
  if (fusing) {
    for (int v = 0; v < VARIANT_COUNT; v++)
      if (vorn_fused_sequences[v].length > 0 && vorn_variant_base(v) == op &&
          holds_sequence(p, end, vorn_fused_sequences[v]))
        return threaded(vorn_variant_handler(v));
  }
  return threaded(own_handler(p, end, op));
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
}

void vorn_set_instruction(code_t pos, opcode_t instr) { *pos = threaded(instr); }

bool vorn_starts_instruction(const opcode_t *code, const opcode_t *end, const opcode_t *pc,
                             opcode_t (*opcode_word)(const opcode_t *)) {
  const opcode_t *p = code;
  while (p < pc) {
    int instr = instruction_of(opcode_word(p));
    asize_t words = instr < 0 ? 0 : instruction_words(p, end, (opcode_t)instr);
    if (words == 0 || words > (asize_t)(end - p)) return false;
    p += words;
  }
  return p == pc && p < end;
}

int vorn_is_instruction(opcode_t word, opcode_t instr) {
  if (word == threaded(instr)) return 1;
  for (int v = 0; v < VARIANT_COUNT; v++)
    if (vorn_variant_base(v) == instr && word == threaded(vorn_variant_handler(v)))
      return 1;
  return 0;
}
