// The table-driven lexer engines: the lexing buffer and automaton table layouts they read.
#pragma once

#include "value.h"

// The lexing buffer, a record of the library. The engines read and write the positions and
// the memory cells; the refill closure and the position records are the caller's.
struct lexer_buffer {
  value refill_buff;      // the refill closure
  value lex_buffer;       // the bytes (a string)
  value lex_buffer_len;   // tagged: number of valid bytes in lex_buffer
  value lex_abs_pos;      // tagged: absolute offset of the buffer's start
  value lex_start_pos;    // tagged: start of the current token
  value lex_curr_pos;     // tagged: next byte to read
  value lex_last_pos;     // tagged: position after the last accepted prefix
  value lex_last_action;  // tagged: action of the last accepted prefix, -1 when none
  value lex_eof_reached;  // boolean: the refill function reported end of input
  value lex_mem;          // block of tagged positions, the memory cells
  value lex_start_p;      // token start position record
  value lex_curr_p;       // current position record
};
static_assert(sizeof(lexer_buffer) == 12 * sizeof(value));

// The automaton: a block of 11 tables of 16-bit entries (vorn/table16.h). The first five are
// signed and indexed by state or by base + character; of the _code tables, the first four hold
// unsigned offsets into lex_code and lex_check_code is signed like lex_check. lex_code holds
// the register instructions: byte pairs (dst, src) ended by a single 0xFF in the dst place.
struct lexing_table {
  value lex_base;
  value lex_backtrk;
  value lex_default;
  value lex_trans;
  value lex_check;
  value lex_base_code;
  value lex_backtrk_code;
  value lex_default_code;
  value lex_trans_code;
  value lex_check_code;
  value lex_code;
};
static_assert(sizeof(lexing_table) == 11 * sizeof(value));

// The character the automaton reads at the end of the input, when lex_eof_reached is set.
constexpr int VORN_LEX_EOF_CHAR = 256;

// Runs the automaton from start_state over lexbuf. Returns the tagged action number (>= 0) of
// the longest accepted prefix, or -(state)-1 when the buffer is exhausted before the end of
// input: the caller refills the buffer and calls again with that number, which resumes the
// same token. Raises Failure "lexing: empty token" when no prefix is accepted.
VORN_PRIM value vorn_lex_engine(value tables, value start_state, value lexbuf);
// The same, also running the register instructions that keep the memory cells of sub-match
// positions.
VORN_PRIM value vorn_new_lex_engine(value tables, value start_state, value lexbuf);
