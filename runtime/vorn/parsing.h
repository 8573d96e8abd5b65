// The resumable parser engine: the parser table and environment layouts it reads, its
// commands and results, and the per-domain trace switch.
#pragma once

#include "value.h"

// The tables of a generated parser: a block of 16 fields. The 16-bit tables (vorn/table16.h)
// are signed; transl_const and transl_block are arrays of tagged internal token codes.
struct parser_tables {
  value actions;         // array of semantic-action closures (the caller's)
  value transl_const;    // internal code of each constant token, by its number
  value transl_block;    // internal code of each non-constant token, by its tag
  value lhs;             // nonterminal of each rule
  value len;             // length of each rule's right-hand side
  value defred;          // default reduction of each state, 0 for none
  value dgoto;           // default goto of each nonterminal
  value sindex;          // shift displacements, by state
  value rindex;          // reduce displacements, by state
  value gindex;          // goto displacements, by nonterminal
  value tablesize;       // tagged: largest valid index of table and check
  value table;
  value check;
  value error_function;  // closure (the caller's)
  value names_const;     // token names: NUL-terminated, one after another, ended by ""
  value names_block;
};
static_assert(sizeof(parser_tables) == 16 * sizeof(value));

// The state of one parse: a block of 16 values. The four stacks have stacksize slots; the
// engine keeps its registers in sp, state and errflag between calls.
struct parser_env {
  value s_stack;           // tagged states
  value v_stack;           // semantic values
  value symb_start_stack;  // start positions
  value symb_end_stack;    // end positions
  value stacksize;         // tagged capacity of the four stacks
  value stackbase;         // tagged lowest stack index of this parse
  value curr_char;         // tagged internal code of the lookahead, -1 when none
  value lval;              // semantic value of the lookahead
  value symb_start;        // positions of the lookahead, set by the caller
  value symb_end;
  value asp;               // tagged: the reduction being performed
  value rule_len;
  value rule_number;
  value sp;                // tagged: the engine's saved registers
  value state;
  value errflag;
};
static_assert(sizeof(parser_env) == 16 * sizeof(value));

// The commands of vorn_parse_engine.
enum class input_codes : int {
  START = 0,
  TOKEN_READ = 1,
  STACKS_GROWN_1 = 2,
  STACKS_GROWN_2 = 3,
  SEMANTIC_ACTION_COMPUTED = 4,
  ERROR_DETECTED = 5,
};

// Its results: what the caller does before calling again.
enum class parser_results : int {
  READ_TOKEN = 0,               // read a token, set symb_start and symb_end; TOKEN_READ
  RAISE_PARSE_ERROR = 1,        // give up with the parse error
  GROW_STACKS_1 = 2,            // enlarge the four stacks, update stacksize; STACKS_GROWN_1
  GROW_STACKS_2 = 3,            // the same; STACKS_GROWN_2
  COMPUTE_SEMANTIC_ACTION = 4,  // run the action of rule_number; SEMANTIC_ACTION_COMPUTED
  CALL_ERROR_FUNCTION = 5,      // call error_function; ERROR_DETECTED
};

// Internal token codes: the end of the input and the error token.
constexpr int VORN_PARSE_EOF_TOKEN = 0;
constexpr int VORN_PARSE_ERROR_TOKEN = 256;

// Runs the parse in env until it needs something of the caller; arg is the token for
// TOKEN_READ, the semantic value for SEMANTIC_ACTION_COMPUTED, otherwise ignored. Returns a
// tagged parser_results.
VORN_PRIM value vorn_parse_engine(value tables, value env, value cmd, value arg);
// Sets the calling domain's trace flag; returns whether tracing was on (by the flag or by the
// runtime parameter p).
VORN_PRIM value vorn_set_parser_trace(value flag);
