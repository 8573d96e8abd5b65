// The parser engine on tables generated (slr_tables.h) for arithmetic expressions with
// precedence, an empty rule and an error production: results and semantic values, positions
// of empty rules, error recovery, the two stack-growth returns, and the trace.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packed_tables.h"
#include "prim_support.h"
#include "slr_tables.h"
#include "vorn/floats.h"
#include "vorn/parsing.h"
#include "vorn/startup_aux.h"

namespace {

// Constant tokens by number, with their internal codes; NUM (tag 0) carries a number.
enum token_number { EOF_T, PLUS, TIMES, LPAREN, RPAREN, MINUS };
constexpr int internal_const[] = {VORN_PARSE_EOF_TOKEN, 257, 258, 259, 260, 261};
constexpr int NUM = 262;
const std::vector<std::string> const_names = {"EOF", "PLUS", "TIMES", "LPAREN", "RPAREN", "MINUS"};

enum nonterminal { ACCEPT, START_NT, SIGN, EXPR, TERM, FACTOR, NONTERMINALS };
constexpr int nt(nonterminal n) { return Nonterminal + n; }

// The grammar; each rule's semantic action is in `action` below.
const std::vector<grammar_rule> grammar = {
    {ACCEPT, {nt(START_NT)}},
    {START_NT, {nt(SIGN), nt(EXPR), VORN_PARSE_EOF_TOKEN}},  // 1: the value; ends the parse
    {SIGN, {}},                                              // 2: 1
    {SIGN, {internal_const[MINUS]}},                         // 3: -1
    {EXPR, {nt(EXPR), internal_const[PLUS], nt(TERM)}},      // 4: sum
    {EXPR, {nt(TERM)}},
    {TERM, {nt(TERM), internal_const[TIMES], nt(FACTOR)}},   // 6: product
    {TERM, {nt(FACTOR)}},
    {FACTOR, {NUM}},
    {FACTOR, {internal_const[LPAREN], nt(EXPR), internal_const[RPAREN]}},
    {FACTOR, {internal_const[LPAREN], VORN_PARSE_ERROR_TOKEN, internal_const[RPAREN]}},  // 1000
};

std::vector<unsigned char> names_list(const std::vector<std::string> &names) {
  std::vector<unsigned char> bytes;
  for (const std::string &n : names) {
    bytes.insert(bytes.end(), n.begin(), n.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  return bytes;
}

value int_array(const std::vector<int> &entries) {
  value a = vorn_alloc(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); i++) Field(a, i) = Val_int(entries[i]);
  return a;
}

value parser_tables_value(const lr_tables &t, const std::vector<std::string> &names) {
  rooted tbl(vorn_alloc(16, 0));
  auto set = [&](int field, value v) { Store_field(tbl.v, field, v); };
  set(1, int_array(std::vector<int>(std::begin(internal_const), std::end(internal_const))));
  set(2, int_array({NUM}));
  const std::vector<int> *tables16[] = {&t.lhs,    &t.len,    &t.defred, &t.dgoto,
                                        &t.sindex, &t.rindex, &t.gindex};
  for (int i = 0; i < 7; i++) set(3 + i, table16(*tables16[i]));
  set(10, Val_int((int)t.check.size() - 1));
  set(11, table16(t.table));
  set(12, table16(t.check));
  set(14, bytes_value(names_list(names)));
  set(15, bytes_value(names_list({"NUM"})));
  return tbl.v;
}

parser_env *env_of(value env) { return (parser_env *)env; }

// A parse starting at stack slot 0, whose state 0 and positions -7 to -3 stand for what
// precedes the input.
value new_env(int stacksize) {
  rooted env(vorn_alloc(16, 0));
  for (int i = 0; i < 4; i++) Store_field(env.v, i, vorn_alloc(stacksize, 0));
  parser_env *e = env_of(env.v);
  Field(e->symb_start_stack, 0) = Val_int(-7);
  Field(e->symb_end_stack, 0) = Val_int(-3);
  e->stacksize = Val_int(stacksize);
  e->curr_char = Val_int(-1);
  return env.v;
}

// Enlarges the four stacks by one slot, keeping their contents.
void grow_stacks(value env) {
  intnat size = Long_val(env_of(env)->stacksize);
  for (int i = 0; i < 4; i++) {
    value bigger = vorn_alloc(size + 1, 0);
    for (intnat j = 0; j < size; j++) Store_field(bigger, j, Field(Field(env, i), j));
    Store_field(env, i, bigger);
  }
  env_of(env)->stacksize = Val_long(size + 1);
}

// Token i of the input, as a token value: digits are NUM, spaces separate, the end is EOF.
value token_at(const std::string &input, size_t i) {
  if (i >= input.size()) return Val_int(EOF_T);
  char c = input[i];
  if (c >= '0' && c <= '9') return vorn_alloc_1(0, Val_int(c - '0'));
  return Val_int(c == '+' ? PLUS : c == '*' ? TIMES : c == '(' ? LPAREN : c == ')' ? RPAREN : MINUS);
}

// The semantic value of the rule being reduced; its right-hand side is at slots sp up.
value action(value env) {
  parser_env *e = env_of(env);
  auto rhs = [&](int i) { return Long_val(Field(e->v_stack, Long_val(e->sp) + i)); };
  switch (Int_val(e->rule_number)) {
  case 1: return Val_long(rhs(0) * rhs(1));
  case 2: return Val_int(1);
  case 3: return Val_int(-1);
  case 4: return Val_long(rhs(0) + rhs(2));
  case 6: return Val_long(rhs(0) * rhs(2));
  case 9: return Val_long(rhs(1));
  case 10: return Val_int(1000);
  default: return Val_long(rhs(0));
  }
}

struct parse_outcome {
  bool parsed = false;
  intnat result = 0;
  int error_calls = 0;
  std::vector<int> results;  // of every engine call
  std::vector<std::pair<int, int>> start_rule_positions;  // of the symbols of rule 1
};

// Drives a whole parse the way the library does, checking that the engine never allocates;
// token i spans positions 10i to 10i+5.
parse_outcome parse(value tables, const std::string &input, int stacksize) {
  rooted env(new_env(stacksize));
  rooted arg;
  parse_outcome out;
  input_codes cmd = input_codes::START;
  size_t next = 0;
  for (;;) {
    value *young_ptr = vorn_state->young_ptr;
    value r = vorn_parse_engine(tables, env.v, Val_int((int)cmd), arg.v);
    EXPECT_EQ(vorn_state->young_ptr, young_ptr) << "the engine allocated";
    out.results.push_back(Int_val(r));
    parser_env *e = env_of(env.v);
    switch ((parser_results)Int_val(r)) {
    case parser_results::READ_TOKEN:
      while (next < input.size() && input[next] == ' ') next++;
      arg.v = token_at(input, next);
      e = env_of(env.v);
      e->symb_start = Val_long(10 * (intnat)next);
      e->symb_end = Val_long(10 * (intnat)next + 5);
      next++;
      cmd = input_codes::TOKEN_READ;
      break;
    case parser_results::GROW_STACKS_1:
    case parser_results::GROW_STACKS_2:
      grow_stacks(env.v);
      cmd = Int_val(r) == (int)parser_results::GROW_STACKS_1 ? input_codes::STACKS_GROWN_1
                                                              : input_codes::STACKS_GROWN_2;
      break;
    case parser_results::COMPUTE_SEMANTIC_ACTION:
      if (e->rule_number == Val_int(1)) {
        for (int i = 0; i < 3; i++) {
          intnat slot = Long_val(e->sp) + i;
          out.start_rule_positions.push_back({Int_val(Field(e->symb_start_stack, slot)),
                                              Int_val(Field(e->symb_end_stack, slot))});
        }
        out.parsed = true;
        out.result = Long_val(action(env.v));
        return out;
      }
      arg.v = action(env.v);
      cmd = input_codes::SEMANTIC_ACTION_COMPUTED;
      break;
    case parser_results::CALL_ERROR_FUNCTION:
      out.error_calls++;
      cmd = input_codes::ERROR_DETECTED;
      break;
    case parser_results::RAISE_PARSE_ERROR: return out;
    }
  }
}

class Parsing : public PrimitiveTest {
protected:
  static const lr_tables &generated() {
    static const lr_tables t = slr_tables(NONTERMINALS, grammar);
    return t;
  }
  void SetUp() override {
    PrimitiveTest::SetUp();
    ASSERT_EQ(generated().conflicts, "");
    tables.emplace(parser_tables_value(generated(), const_names));
  }
  // Rooted once the runtime runs.
  std::optional<rooted> tables;
};

value call(value tables, value env, input_codes cmd, value arg = Val_unit) {
  return vorn_parse_engine(tables, env, Val_int((int)cmd), arg);
}

value result(parser_results r) { return Val_int((int)r); }

}  // namespace

TEST_F(Parsing, ExpressionsAndErrorRecovery) {
  struct {
    const char *input;
    bool parsed;
    intnat value;
    int error_calls;
  } cases[] = {
      {"1+2*3", true, 7, 0},
      {"2*3+4", true, 10, 0},
      {"-(1+2)*3", true, -9, 0},
      {"(1+)*2", true, 2000, 1},       // recovered in the parentheses
      {"(1 2 3)*2", true, 2000, 1},    // 2 and 3 discarded, reported once
      {"(1 2)+(3 4)", true, 2000, 2},  // three tokens shifted in between: reported again
      {"(1 2)(3)", false, 0, 1},       // an error right after recovering is not reported
      {"1+", false, 0, 1},             // no state shifts the error token
      {"(1", false, 0, 1},             // the end of input at error level 3
  };
  for (auto &c : cases) {
    parse_outcome out = parse(tables->v, c.input, 64);
    EXPECT_EQ(out.parsed, c.parsed) << c.input;
    EXPECT_EQ(out.result, c.value) << c.input;
    EXPECT_EQ(out.error_calls, c.error_calls) << c.input;
  }
}

TEST_F(Parsing, EmptyRuleSpansTheEndOfTheSymbolBelow) {
  // sign -> (empty) before the input: start and end are the end position of slot 0.
  std::vector<std::pair<int, int>> unsigned_sum = {{-3, -3}, {0, 25}, {30, 35}};
  EXPECT_EQ(parse(tables->v, "1+2", 64).start_rule_positions, unsigned_sum);
  std::vector<std::pair<int, int>> signed_sum = {{0, 5}, {10, 35}, {40, 45}};
  EXPECT_EQ(parse(tables->v, "-1+2", 64).start_rule_positions, signed_sum);
}

TEST_F(Parsing, ShiftIntoAFullStackGrowsBeforePushing) {
  rooted env(new_env(2));
  EXPECT_EQ(call(tables->v, env.v, input_codes::START), result(parser_results::READ_TOKEN));
  env_of(env.v)->symb_start = Val_int(40);
  env_of(env.v)->symb_end = Val_int(45);
  EXPECT_EQ(call(tables->v, env.v, input_codes::TOKEN_READ, Val_int(LPAREN)),
            result(parser_results::COMPUTE_SEMANTIC_ACTION));  // sign -> (empty), into slot 1
  EXPECT_EQ(call(tables->v, env.v, input_codes::SEMANTIC_ACTION_COMPUTED, Val_int(1)),
            result(parser_results::GROW_STACKS_1));
  parser_env *e = env_of(env.v);
  EXPECT_EQ(e->sp, Val_int(2));
  EXPECT_EQ(e->curr_char, Val_int(-1));
  int shifted = Int_val(e->state);
  grow_stacks(env.v);
  EXPECT_EQ(call(tables->v, env.v, input_codes::STACKS_GROWN_1), result(parser_results::READ_TOKEN));
  e = env_of(env.v);
  EXPECT_EQ(Field(e->s_stack, 2), Val_int(shifted));
  EXPECT_EQ(Field(e->v_stack, 2), Val_int(0));
  EXPECT_EQ(Field(e->symb_start_stack, 2), Val_int(40));
  EXPECT_EQ(Field(e->symb_end_stack, 2), Val_int(45));
}

TEST_F(Parsing, ReductionIntoAFullStackGrowsThenAsksForTheAction) {
  rooted env(new_env(1));
  EXPECT_EQ(call(tables->v, env.v, input_codes::START), result(parser_results::READ_TOKEN));
  rooted num(vorn_alloc_1(0, Val_int(5)));
  EXPECT_EQ(call(tables->v, env.v, input_codes::TOKEN_READ, num.v),
            result(parser_results::GROW_STACKS_2));
  parser_env *e = env_of(env.v);
  EXPECT_EQ(e->sp, Val_int(1));
  EXPECT_EQ(e->rule_number, Val_int(2));
  EXPECT_EQ(e->rule_len, Val_int(0));
  EXPECT_EQ(e->asp, Val_int(0));
  EXPECT_EQ(e->curr_char, Val_int(NUM));
  EXPECT_EQ(e->lval, Val_int(5));
  grow_stacks(env.v);
  EXPECT_EQ(call(tables->v, env.v, input_codes::STACKS_GROWN_2),
            result(parser_results::COMPUTE_SEMANTIC_ACTION));
  EXPECT_EQ(env_of(env.v)->sp, Val_int(1));
  EXPECT_EQ(env_of(env.v)->rule_number, Val_int(2));
}

TEST_F(Parsing, GrowingFromOneSlotKeepsEveryParse) {
  for (const char *input : {"1+2*3", "(1+2)*3", "-(1+)*2", "(1 2)+(3 4)", "1+"}) {
    parse_outcome small = parse(tables->v, input, 1), large = parse(tables->v, input, 64);
    EXPECT_EQ(small.parsed, large.parsed) << input;
    EXPECT_EQ(small.result, large.result) << input;
    EXPECT_EQ(small.error_calls, large.error_calls) << input;
    EXPECT_EQ(small.start_rule_positions, large.start_rule_positions) << input;
    auto count = [&](parser_results r) {
      return std::count(small.results.begin(), small.results.end(), (int)r);
    };
    EXPECT_GT(count(parser_results::GROW_STACKS_1), 0) << input;
  }
  std::vector<int> first = {0, 3, 4, 2};  // read; sign -> (empty) into a full stack; shift
  std::vector<int> results = parse(tables->v, "(1)", 1).results;
  EXPECT_EQ(std::vector<int>(results.begin(), results.begin() + 4), first);
}

namespace {

// What a parse writes on standard error, with the domain's trace flag set to `on`.
std::string traced_parse(value tables, const char *input, bool on) {
  vorn_set_parser_trace(Val_bool(on));
  testing::internal::CaptureStderr();
  parse(tables, input, 64);
  vorn_set_parser_trace(Val_false);
  return testing::internal::GetCapturedStderr();
}

// The trace of the first token of a parse, read in state 0.
std::string first_token_trace(value tables, value token) {
  rooted tok(token);
  rooted env(new_env(64));
  call(tables, env.v, input_codes::START);
  vorn_set_parser_trace(Val_true);
  testing::internal::CaptureStderr();
  call(tables, env.v, input_codes::TOKEN_READ, tok.v);
  vorn_set_parser_trace(Val_false);
  std::string trace = testing::internal::GetCapturedStderr();
  return trace.substr(0, trace.find('\n'));
}

}  // namespace

TEST_F(Parsing, TraceOfShiftsReductionsAndRecovery) {
  // State numbers are those of the generated automaton: 4 follows "(", 7 a term inside it,
  // 9 "( error" and 12 "expr +".
  EXPECT_EQ(traced_parse(tables->v, "(1 2 3)", true),
            "State 0: read token LPAREN\n"
            "State 0: reduce by rule 2\n"
            "State 3: shift to state 4\n"
            "State 4: read token NUM(1)\n"
            "State 4: shift to state 5\n"
            "State 5: reduce by rule 8\n"
            "State 8: reduce by rule 7\n"
            "State 7: read token NUM(2)\n"
            "Discarding state 7\n"
            "Recovering in state 4\n"
            "State 7: shift to state 9\n"
            "Discarding last token read\n"
            "State 9: read token NUM(3)\n"
            "Discarding last token read\n"
            "State 9: read token RPAREN\n"
            "State 9: shift to state 14\n"
            "State 14: reduce by rule 10\n"
            "State 8: reduce by rule 7\n"
            "State 7: read token EOF\n"
            "State 7: reduce by rule 5\n"
            "State 6: shift to state 11\n"
            "State 11: reduce by rule 1\n");
  EXPECT_EQ(traced_parse(tables->v, "1+", true),
            "State 0: read token NUM(1)\n"
            "State 0: reduce by rule 2\n"
            "State 3: shift to state 5\n"
            "State 5: reduce by rule 8\n"
            "State 8: reduce by rule 7\n"
            "State 7: read token PLUS\n"
            "State 7: reduce by rule 5\n"
            "State 6: shift to state 12\n"
            "State 12: read token EOF\n"
            "Discarding state 12\n"
            "Discarding state 6\n"
            "Discarding state 3\n"
            "Discarding state 0\n"
            "No more states to discard\n");
  EXPECT_EQ(traced_parse(tables->v, "(1 2 3)", false), "");
}

TEST_F(Parsing, TokenTraceShowsTheArgument) {
  struct {
    value (*token)();
    const char *trace;
  } cases[] = {
      {[] { return Val_int(PLUS); }, "State 0: read token PLUS"},
      {[] { return vorn_alloc_1(0, Val_int(-12)); }, "State 0: read token NUM(-12)"},
      {[] { return vorn_alloc_1(0, str("x1")); }, "State 0: read token NUM(x1)"},
      {[] { return vorn_alloc_1(0, vorn_copy_double(2.5)); }, "State 0: read token NUM(2.5)"},
      {[] { return vorn_alloc_1(0, vorn_alloc_1(0, Val_int(1))); }, "State 0: read token NUM(_)"},
  };
  for (auto &c : cases) EXPECT_EQ(first_token_trace(tables->v, c.token()), c.trace);

  // Names past the end of the list: the list's own end, and beyond it.
  rooted short_names(parser_tables_value(generated(), {"EOF", "PLUS", "TIMES", "LPAREN"}));
  EXPECT_EQ(first_token_trace(short_names.v, Val_int(LPAREN)), "State 0: read token LPAREN");
  EXPECT_EQ(first_token_trace(short_names.v, Val_int(RPAREN)), "State 0: read token <unknown token>");
  EXPECT_EQ(first_token_trace(short_names.v, Val_int(MINUS)), "State 0: read token <unknown token>");
}

TEST_F(Parsing, TraceSwitchAndRuntimeParameter) {
  vorn_set_parser_trace(Val_false);
  EXPECT_EQ(vorn_set_parser_trace(Val_true), Val_false);
  EXPECT_EQ(vorn_set_parser_trace(Val_true), Val_true);
  EXPECT_EQ(vorn_set_parser_trace(Val_false), Val_true);
  EXPECT_EQ(vorn_set_parser_trace(Val_false), Val_false);

  // The parameter keeps tracing on whatever the domain's flag says.
  uintnat &param = const_cast<vorn_params_record *>(vorn_params)->parser_trace;
  uintnat saved = param;
  param = 1;
  EXPECT_EQ(vorn_set_parser_trace(Val_false), Val_true);
  EXPECT_EQ(vorn_set_parser_trace(Val_false), Val_true);
  std::string trace = traced_parse(tables->v, "1", false);
  param = saved;
  EXPECT_EQ(trace.substr(0, trace.find('\n')), "State 0: read token NUM(1)");
  EXPECT_EQ(traced_parse(tables->v, "1", false), "");
}
