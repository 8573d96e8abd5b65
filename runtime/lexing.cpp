// The lexer engines: a deterministic automaton over the bytes of a lexing buffer, read from
// 16-bit tables, that returns the action of the longest accepted prefix; the register variant
// also keeps the memory cells that record the positions of sub-matches.
//
// All the state of a token lives in the lexing buffer, so a token suspended for a refill
// resumes at the next call. Positions and memory cells are tagged integers, stored without the
// write barrier. Neither engine allocates or polls.
#include "vorn/lexing.h"

#include "vorn/fail.h"
#include "vorn/table16.h"

// The instructions at lex_code + pc: each pair (dst, src) stores cell src into cell dst, or
// `fill` when src is 0xFF (-1 for tag instructions, the current position for moves).
static void run_registers(value code, int pc, value mem, value fill) {
  const unsigned char *p = Bytes_val(code) + pc;
  for (;;) {
    int dst = *p++;
    if (dst == 0xFF) return;
    int src = *p++;
    Field(mem, dst) = src == 0xFF ? fill : Field(mem, src);
  }
}

static void run_tags(const lexing_table *tbl, value code_offsets, int state, value mem) {
  run_registers(tbl->lex_code, vorn_table16_unsigned(code_offsets, state), mem, Val_int(-1));
}

// The move instructions of the transition on c out of state, run with the position after c.
static void run_moves(const lexing_table *tbl, int state, int c, value mem, value pos) {
  int b = vorn_table16_unsigned(tbl->lex_base_code, state);
  int pc = vorn_table16_signed(tbl->lex_check_code, b + c) == state
               ? vorn_table16_unsigned(tbl->lex_trans_code, b + c)
               : vorn_table16_unsigned(tbl->lex_default_code, state);
  if (pc > 0) run_registers(tbl->lex_code, pc, mem, pos);
}

// The next byte of the buffer, advancing lex_curr_pos; VORN_LEX_EOF_CHAR at the end of the
// input; -1 when the buffer is exhausted before it.
static int next_char(lexer_buffer *lb) {
  if (Long_val(lb->lex_curr_pos) >= Long_val(lb->lex_buffer_len))
    return Bool_val(lb->lex_eof_reached) ? VORN_LEX_EOF_CHAR : -1;
  int c = Byte_u(lb->lex_buffer, Long_val(lb->lex_curr_pos));
  lb->lex_curr_pos = Val_long(Long_val(lb->lex_curr_pos) + 1);
  return c;
}

template <bool registers> static value lex_run(value tables, value start_state, value lexbuf) {
  const lexing_table *tbl = (const lexing_table *)tables;
  lexer_buffer *lb = (lexer_buffer *)lexbuf;
  int state = Int_val(start_state);
  if (state >= 0) {
    lb->lex_start_pos = lb->lex_last_pos = lb->lex_curr_pos;
    lb->lex_last_action = Val_int(-1);
  } else {
    state = -state - 1;  // resuming after a refill
  }
  for (;;) {
    int base = vorn_table16_signed(tbl->lex_base, state);
    if (base < 0) {
      if constexpr (registers) run_tags(tbl, tbl->lex_base_code, state, lb->lex_mem);
      return Val_int(-base - 1);
    }
    int backtrk = vorn_table16_signed(tbl->lex_backtrk, state);
    if (backtrk >= 0) {
      if constexpr (registers) run_tags(tbl, tbl->lex_backtrk_code, state, lb->lex_mem);
      lb->lex_last_pos = lb->lex_curr_pos;
      lb->lex_last_action = Val_int(backtrk);
    }
    int c = next_char(lb);
    if (c < 0) return Val_int(-state - 1);
    int next = vorn_table16_signed(tbl->lex_check, base + c) == state
                   ? vorn_table16_signed(tbl->lex_trans, base + c)
                   : vorn_table16_signed(tbl->lex_default, state);
    if (next < 0) {
      lb->lex_curr_pos = lb->lex_last_pos;
      if (lb->lex_last_action == Val_int(-1)) vorn_failwith("lexing: empty token");
      return lb->lex_last_action;
    }
    if constexpr (registers) run_moves(tbl, state, c, lb->lex_mem, lb->lex_curr_pos);
    // The automaton consumed the end of the input: the next token asks the refill function again.
    if (c == VORN_LEX_EOF_CHAR) lb->lex_eof_reached = Val_false;
    state = next;
  }
}

VORN_PRIM value vorn_lex_engine(value tables, value start_state, value lexbuf) {
  return lex_run<false>(tables, start_state, lexbuf);
}

VORN_PRIM value vorn_new_lex_engine(value tables, value start_state, value lexbuf) {
  return lex_run<true>(tables, start_state, lexbuf);
}
