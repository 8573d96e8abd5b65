// Dispatch counts, in a runtime built with VORN_DISPATCH_COUNTS: how often the interpreter
// dispatched at each code address, for choosing the sequences the threader fuses.
//
// At exit, when the environment variable VORN_DISPATCH_COUNTS names a file, one line per
// address dispatched at is appended to it: the count, then the names of the instruction there
// and of those that follow it in the code, up to the first that does not go on with the next
// instruction (a jump, return, tail call, raise or stop) or the sixth. What the file holds is
// therefore the weight of every sequence that starts at a dispatch.
#include "vorn/dispatch_counts.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/fix_code.h"
#include "vorn/instruct.h"

namespace {

// An open-addressing table of addresses; an empty slot has address null.
struct slot {
  code_t pc;
  uint64_t count;
};
constexpr uintnat table_size = 1 << 20;
slot *table;

// The opcode of a threaded word, or -1.
int opcode_of(opcode_t word) {
  for (int op = 0; op < FIRST_UNIMPLEMENTED_OP; op++)
    if (vorn_is_instruction(word, op)) return op;
  return -1;
}

bool ends_sequence(int op) {
  switch (op) {
  case BRANCH: case SWITCH: case RETURN: case APPTERM: case APPTERM1: case APPTERM2:
  case APPTERM3: case APPLY: case APPLY1: case APPLY2: case APPLY3: case RAISE: case RERAISE:
  case RAISE_NOTRACE: case STOP: case GRAB: case RESTART: case CLOSUREREC: case PERFORM:
  case RESUME: case RESUMETERM: case REPERFORMTERM: case EVENT: case BREAK:
    return true;
  default:
    return op < 0;
  }
}

void dump() {
  const char *path = getenv("VORN_DISPATCH_COUNTS");
  if (path == nullptr || table == nullptr) return;
  FILE *f = fopen(path, "a");
  if (f == nullptr) return;
  for (uintnat i = 0; i < table_size; i++) {
    if (table[i].pc == nullptr) continue;
    fprintf(f, "%llu", (unsigned long long)table[i].count);
    code_t pc = table[i].pc;
    for (int n = 0; n < 6; n++) {
      int op = opcode_of(*pc);
      fprintf(f, " %s", op < 0 ? "?" : vorn_opcode_names[op]);
      if (ends_sequence(op)) break;
      pc += 1 + vorn_opcode_operands[op];
    }
    fputc('\n', f);
  }
  fclose(f);
}

} // namespace

void vorn_count_dispatch(code_t pc) {
  if (table == nullptr) {
    table = (slot *)calloc(table_size, sizeof(slot));
    if (table == nullptr) abort();
    atexit(dump);
  }
  uintnat i = ((uintnat)pc >> 2) * 2654435761u & (table_size - 1);
  while (table[i].pc != pc && table[i].pc != nullptr) i = (i + 1) & (table_size - 1);
  table[i].pc = pc;
  table[i].count++;
}
