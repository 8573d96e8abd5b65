// The parser engine: an LALR automaton read from 16-bit tables and run as a co-routine of its
// caller. A call goes on from where the last one returned until the parse needs something of
// the caller (a token, a semantic action, larger stacks, the error function) and says which
// by its result; the caller answers with the matching command.
//
// Between calls the registers sp, state and errflag live in the environment: every return
// saves them and every command but START restores them. Slot sp of the four stacks belongs
// to the symbol shifted or reduced last; slot stackbase holds the state the parse started in.
// States on s_stack are tagged integers stored without the write barrier; semantic values and
// positions go through it. The engine neither allocates nor polls.
//
// errflag is 0 while parsing normally. An error sets it to 3, pops states until one shifts the
// error token and shifts it; each token shifted afterwards lowers it by one, and a token that
// cannot be shifted while it is 3 is discarded. Only at 0 is a new error reported to the
// caller's error function.
#include "vorn/parsing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/domain_state.h"
#include "vorn/startup_aux.h"
#include "vorn/table16.h"

static bool trace_on() { return vorn_params->parser_trace != 0 || vorn_state->parser_trace != 0; }

static void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fflush(stderr);
}

// Name `number` of a names list; "<unknown token>" past the end of the list.
static const char *token_name(value names, int number) {
  const char *name = String_val(names);
  for (; number > 0 && *name != 0; number--) name += strlen(name) + 1;
  return *name != 0 ? name : "<unknown token>";
}

static void trace_token(const parser_tables *tbl, int state, value token) {
  if (Is_long(token)) {
    fprintf(stderr, "State %d: read token %s\n", state, token_name(tbl->names_const, Int_val(token)));
  } else {
    fprintf(stderr, "State %d: read token %s(", state, token_name(tbl->names_block, Tag_val(token)));
    value arg = Field(token, 0);
    if (Is_long(arg))
      fprintf(stderr, "%ld", (long)Long_val(arg));
    else if (Tag_val(arg) == String_tag)
      fputs(String_val(arg), stderr);
    else if (Tag_val(arg) == Double_tag)
      fprintf(stderr, "%g", Double_val(arg));
    else
      fputs("_", stderr);
    fputs(")\n", stderr);
  }
  fflush(stderr);
}

// The entry of `table` at d + x, when d is a displacement (not 0), d + x a valid index and
// `check` holds x there.
static bool packed_entry(const parser_tables *tbl, int d, int x, int *entry) {
  intnat k = (intnat)d + x;
  if (d == 0 || k < 0 || k > Long_val(tbl->tablesize) || vorn_table16_signed(tbl->check, k) != x)
    return false;
  *entry = vorn_table16_signed(tbl->table, k);
  return true;
}

static int entry(value table16, intnat i) { return vorn_table16_signed(table16, i); }

static int stack_state(const parser_env *env, intnat sp) { return Int_val(Field(env->s_stack, sp)); }

VORN_PRIM value vorn_parse_engine(value tables, value envv, value cmd, value arg) {
  const parser_tables *tbl = (const parser_tables *)tables;
  parser_env *env = (parser_env *)envv;
  bool tracing = trace_on();
  intnat sp, asp;
  int state, errflag, n, m, next, s1, lhs;
  parser_results result;

  if ((input_codes)Int_val(cmd) == input_codes::START) {
    sp = Long_val(env->sp);
    state = 0;
    errflag = 0;
    goto loop;
  }
  sp = Long_val(env->sp);
  state = Int_val(env->state);
  errflag = Int_val(env->errflag);
  switch ((input_codes)Int_val(cmd)) {
  case input_codes::TOKEN_READ: goto token;
  case input_codes::STACKS_GROWN_1: goto push;
  case input_codes::STACKS_GROWN_2: result = parser_results::COMPUTE_SEMANTIC_ACTION; goto save;
  case input_codes::SEMANTIC_ACTION_COMPUTED: goto action_done;
  case input_codes::ERROR_DETECTED: goto recover;
  default: result = parser_results::RAISE_PARSE_ERROR; goto save;  // no such command
  }

token:
  if (Is_block(arg)) {
    env->curr_char = Field(tbl->transl_block, Tag_val(arg));
    vorn_modify(&env->lval, Field(arg, 0));
  } else {
    env->curr_char = Field(tbl->transl_const, Int_val(arg));
    vorn_modify(&env->lval, Val_int(0));
  }
  if (tracing) trace_token(tbl, state, arg);
  goto testshift;

loop:
  n = entry(tbl->defred, state);
  if (n != 0) goto reduce;
  if (Int_val(env->curr_char) >= 0) goto testshift;
  result = parser_results::READ_TOKEN;
  goto save;

testshift:
  if (packed_entry(tbl, entry(tbl->sindex, state), Int_val(env->curr_char), &next)) goto shift;
  if (packed_entry(tbl, entry(tbl->rindex, state), Int_val(env->curr_char), &n)) goto reduce;
  if (errflag > 0) goto recover;
  result = parser_results::CALL_ERROR_FUNCTION;
  goto save;

recover:
  if (errflag < 3) {
    errflag = 3;
    for (;;) {
      s1 = stack_state(env, sp);
      if (packed_entry(tbl, entry(tbl->sindex, s1), VORN_PARSE_ERROR_TOKEN, &next)) {
        if (tracing) trace("Recovering in state %d\n", s1);
        goto shift_recover;
      }
      if (tracing) trace("Discarding state %d\n", s1);
      if (sp <= Long_val(env->stackbase)) {
        if (tracing) trace("No more states to discard\n");
        result = parser_results::RAISE_PARSE_ERROR;
        goto save;
      }
      sp--;
    }
  }
  if (Int_val(env->curr_char) == VORN_PARSE_EOF_TOKEN) {
    result = parser_results::RAISE_PARSE_ERROR;
    goto save;
  }
  if (tracing) trace("Discarding last token read\n");
  env->curr_char = Val_int(-1);
  goto loop;

shift:
  env->curr_char = Val_int(-1);
  if (errflag > 0) errflag--;
shift_recover:
  if (tracing) trace("State %d: shift to state %d\n", state, next);
  state = next;
  sp++;
  if (sp >= Long_val(env->stacksize)) {
    result = parser_results::GROW_STACKS_1;
    goto save;
  }
push:
  Field(env->s_stack, sp) = Val_int(state);
  Store_field(env->v_stack, sp, env->lval);
  Store_field(env->symb_start_stack, sp, env->symb_start);
  Store_field(env->symb_end_stack, sp, env->symb_end);
  goto loop;

reduce:
  if (tracing) trace("State %d: reduce by rule %d\n", state, n);
  m = entry(tbl->len, n);
  env->asp = Val_long(sp);
  env->rule_number = Val_int(n);
  env->rule_len = Val_int(m);
  sp = sp - m + 1;
  lhs = entry(tbl->lhs, n);
  s1 = stack_state(env, sp - 1);
  if (!packed_entry(tbl, entry(tbl->gindex, lhs), s1, &state)) state = entry(tbl->dgoto, lhs);
  result = sp < Long_val(env->stacksize) ? parser_results::COMPUTE_SEMANTIC_ACTION
                                         : parser_results::GROW_STACKS_2;
  goto save;

action_done:
  Field(env->s_stack, sp) = Val_int(state);
  Store_field(env->v_stack, sp, arg);
  asp = Long_val(env->asp);
  Store_field(env->symb_end_stack, sp, Field(env->symb_end_stack, asp));
  // An empty right-hand side starts where it ends: at the end of the symbol below.
  if (sp > asp) Store_field(env->symb_start_stack, sp, Field(env->symb_end_stack, asp));
  goto loop;

save:
  env->sp = Val_long(sp);
  env->state = Val_int(state);
  env->errflag = Val_int(errflag);
  return Val_int((int)result);
}

VORN_PRIM value vorn_set_parser_trace(value flag) {
  value previous = Val_bool(trace_on());
  vorn_state->parser_trace = Bool_val(flag);
  return previous;
}
