// The lexer engines on hand-written automata packed into their tables: the longest match and
// its fallback, the end of input, refills in the middle of a token, the empty-token failure,
// and the tag and move instructions of the register variant.
#include <gtest/gtest.h>

#include <string>

#include "packed_tables.h"
#include "prim_support.h"
#include "vorn/lexing.h"

namespace {

// One state of an automaton.
struct lex_state {
  int final_action = -1;  // >= 0: reaching the state ends the token with this action
  int accept = -1;        // the action of the prefix read so far (lex_backtrk), -1 for none
  packed_row next;        // transitions (character, state); other characters go to otherwise
  int otherwise = -1;
  // Register instructions, as offsets into the code (which starts with an empty list at 0).
  int tags = 0;           // run on reaching a final state, or on accepting in this one
  packed_row moves;       // (character, offset) of the instructions run on a transition
};

// The tables of an automaton: transitions and instruction rows each packed into their own
// table/check pair; the base of a final state is -action-1 and its code base its tags.
value lexing_tables(const std::vector<lex_state> &states, const std::vector<unsigned char> &code) {
  std::vector<packed_row> trans_rows, code_rows;
  for (const lex_state &s : states) {
    trans_rows.push_back(s.final_action >= 0 ? packed_row{} : s.next);
    code_rows.push_back(s.moves);
  }
  packed_rows trans = pack_rows(trans_rows, 0, true, VORN_LEX_EOF_CHAR + 1);
  packed_rows codes = pack_rows(code_rows, 0, true, VORN_LEX_EOF_CHAR + 1);
  std::vector<int> base, backtrk, otherwise, base_code, backtrk_code, default_code;
  for (size_t i = 0; i < states.size(); i++) {
    const lex_state &s = states[i];
    bool final = s.final_action >= 0;
    base.push_back(final ? -s.final_action - 1 : trans.displacement[i]);
    backtrk.push_back(s.accept);
    otherwise.push_back(s.otherwise);
    base_code.push_back(final ? s.tags : codes.displacement[i]);
    backtrk_code.push_back(final ? 0 : s.tags);
    default_code.push_back(0);
  }
  const std::vector<int> *tables16[] = {&base,      &backtrk,      &otherwise,    &trans.table,
                                        &trans.check, &base_code,  &backtrk_code, &default_code,
                                        &codes.table, &codes.check};
  rooted t(vorn_alloc(11, 0));
  for (int i = 0; i < 10; i++) Store_field(t.v, i, table16(*tables16[i]));
  Store_field(t.v, 10, bytes_value(code));
  return t.v;
}

lex_state final_state(int action, int tags = 0) {
  lex_state s;
  s.final_action = action;
  s.tags = tags;
  return s;
}

lex_state inner_state(int accept, packed_row next, int tags = 0, packed_row moves = {}) {
  lex_state s;
  s.accept = accept;
  s.next = std::move(next);
  s.tags = tags;
  s.moves = std::move(moves);
  return s;
}

packed_row range(int from, int to, int next) {
  packed_row row;
  for (int c = from; c <= to; c++) row.push_back({c, next});
  return row;
}

// Actions: 0 the word a, 1 the word abc, 2 a number, 3 a blank, 4 the end of input.
std::vector<lex_state> words_and_numbers() {
  packed_row first = range('0', '9', 4);
  first.insert(first.end(), {{'a', 1}, {' ', 5}, {VORN_LEX_EOF_CHAR, 6}});
  return {inner_state(-1, first),
          inner_state(0, {{'b', 2}}),
          inner_state(-1, {{'c', 3}}),
          final_state(1),
          inner_state(2, range('0', '9', 4)),
          final_state(3),
          final_state(4)};
}

// A buffer holding `contents` in room for `room` bytes, positioned at `pos`.
value lexbuf(const std::string &contents, bool eof, int pos = 0, int cells = 0, size_t room = 16) {
  rooted mem(vorn_alloc(cells, 0));
  for (int i = 0; i < cells; i++) Field(mem.v, i) = Val_int(7);
  rooted buf(vorn_alloc_string(room));
  memcpy(Bytes_val(buf.v), contents.data(), contents.size());
  value b = vorn_alloc(12, 0);
  lexer_buffer *lb = (lexer_buffer *)b;
  Store_field(b, 1, buf.v);
  lb->lex_buffer_len = Val_int((int)contents.size());
  lb->lex_start_pos = lb->lex_curr_pos = lb->lex_last_pos = Val_int(pos);
  lb->lex_last_action = Val_int(-1);
  lb->lex_eof_reached = Val_bool(eof);
  Store_field(b, 9, mem.v);
  return b;
}

lexer_buffer *fields(value lb) { return (lexer_buffer *)lb; }

// Appends bytes to the buffer, as a refill does.
void refill(value lb, const std::string &more, bool eof = false) {
  lexer_buffer *b = fields(lb);
  memcpy(Bytes_val(b->lex_buffer) + Long_val(b->lex_buffer_len), more.data(), more.size());
  b->lex_buffer_len = Val_long(Long_val(b->lex_buffer_len) + (intnat)more.size());
  b->lex_eof_reached = Val_bool(eof);
}

std::vector<int> cells(value lb) {
  value mem = fields(lb)->lex_mem;
  std::vector<int> out;
  for (mlsize_t i = 0; i < Wosize_val(mem); i++) out.push_back(Int_val(Field(mem, i)));
  return out;
}

using engine = value (*)(value, value, value);
const std::pair<engine, const char *> engines[] = {{vorn_lex_engine, "plain"},
                                                   {vorn_new_lex_engine, "registers"}};

using Lexing = PrimitiveTest;

}  // namespace

TEST_F(Lexing, LongestMatchAndEndOfInput) {
  struct {
    const char *input;
    bool eof;
    int pos, action, end;  // token start, action, lex_curr_pos after it
    bool eof_after;
  } cases[] = {
      {"abd", true, 0, 0, 1, true},   // a wins over the failed attempt at abc
      {"abc", true, 0, 1, 3, true},
      {"ab", true, 0, 0, 1, true},    // the end of input blocks abc: back to a
      {"a42 ", false, 1, 2, 3, false},
      {" x", false, 0, 3, 1, false},
      {"42", true, 0, 2, 2, true},    // accepting at the end: no transition on the end
      {"42", true, 2, 4, 2, false},   // the end of input consumed: eof_reached cleared
  };
  rooted tables(lexing_tables(words_and_numbers(), {0xFF}));
  for (auto [run, name] : engines)
    for (auto &c : cases) {
      rooted lb(lexbuf(c.input, c.eof, c.pos));
      value *young_ptr = vorn_state->young_ptr;
      EXPECT_EQ(run(tables.v, Val_int(0), lb.v), Val_int(c.action)) << name << " " << c.input;
      EXPECT_EQ(vorn_state->young_ptr, young_ptr) << name << " allocated";
      EXPECT_EQ(fields(lb.v)->lex_start_pos, Val_int(c.pos)) << name << " " << c.input;
      EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(c.end)) << name << " " << c.input;
      EXPECT_EQ(fields(lb.v)->lex_eof_reached, Val_bool(c.eof_after)) << name << " " << c.input;
    }
}

TEST_F(Lexing, EmptyTokenFailsAtTokenStart) {
  rooted tables(lexing_tables(words_and_numbers(), {0xFF}));
  for (auto [run, name] : engines) {
    rooted lb(lexbuf("a x", true, 2));
    EXPECT_EQ(raised_text([&] { run(tables.v, Val_int(0), lb.v); }), "Failure: lexing: empty token")
        << name;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(2)) << name;
  }
}

TEST_F(Lexing, RefillResumesTheSameToken) {
  rooted tables(lexing_tables(words_and_numbers(), {0xFF}));
  for (auto [run, name] : engines) {
    // Exhausted at the start of a token: nothing consumed.
    rooted lb(lexbuf("ab", false, 2));
    EXPECT_EQ(run(tables.v, Val_int(0), lb.v), Val_int(-1)) << name;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(2)) << name;

    // In state 4 (digits) after "4": the number goes on in the refilled bytes.
    lb.v = lexbuf("4", false);
    EXPECT_EQ(run(tables.v, Val_int(0), lb.v), Val_int(-5)) << name;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(1)) << name;
    refill(lb.v, "2 ");
    EXPECT_EQ(run(tables.v, Val_int(-5), lb.v), Val_int(2)) << name;
    EXPECT_EQ(fields(lb.v)->lex_start_pos, Val_int(0)) << name;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(2)) << name;

    // In state 2 after "ab", with a accepted: the fallback survives the refill.
    lb.v = lexbuf("ab", false);
    EXPECT_EQ(run(tables.v, Val_int(0), lb.v), Val_int(-3)) << name;
    refill(lb.v, "d");
    EXPECT_EQ(run(tables.v, Val_int(-3), lb.v), Val_int(0)) << name;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(1)) << name;

    // The refill reports the end: the end-of-input transition is taken.
    lb.v = lexbuf("", false);
    EXPECT_EQ(run(tables.v, Val_int(0), lb.v), Val_int(-1)) << name;
    refill(lb.v, "", true);
    EXPECT_EQ(run(tables.v, Val_int(-1), lb.v), Val_int(4)) << name;
    EXPECT_EQ(fields(lb.v)->lex_eof_reached, Val_false) << name;
  }
}

namespace {

// a+ b, action 0; a+ alone, action 1. Cells: 0 the position after the first a (move on it),
// 1 the position after b and 2 a copy of cell 0 (moves on b), 3 a copy of cell 0 at each
// acceptance of a+ (tags), 4 set to -1 on reaching the end of a+ b (tags).
std::vector<unsigned char> sub_match_code = {
    0xFF,                          // 0: nothing
    0, 0xFF, 0xFF,                 // 1: cell 0 <- position
    1, 0xFF, 2, 0, 0xFF,           // 4: cell 1 <- position; cell 2 <- cell 0
    3, 0, 0xFF,                    // 9: cell 3 <- cell 0
    4, 0xFF, 0xFF,                 // 12: cell 4 <- -1
};

std::vector<lex_state> sub_matches() {
  return {inner_state(-1, {{'a', 1}}, 0, {{'a', 1}}),
          inner_state(1, {{'a', 1}, {'b', 2}}, 9, {{'b', 4}}),
          final_state(0, 12)};
}

}  // namespace

TEST_F(Lexing, TagAndMoveInstructions) {
  rooted tables(lexing_tables(sub_matches(), sub_match_code));
  struct {
    const char *input;
    int action, end;
    std::vector<int> cells;
  } cases[] = {
      {"aab", 0, 3, {1, 3, 1, 1, -1}},
      {"aac", 1, 2, {1, 7, 7, 1, 7}},  // no move runs on the failed transition
  };
  for (auto &c : cases) {
    rooted lb(lexbuf(c.input, true, 0, 5));
    EXPECT_EQ(vorn_new_lex_engine(tables.v, Val_int(0), lb.v), Val_int(c.action)) << c.input;
    EXPECT_EQ(fields(lb.v)->lex_curr_pos, Val_int(c.end)) << c.input;
    EXPECT_EQ(cells(lb.v), c.cells) << c.input;
    // The plain engine reads the same automaton and leaves the cells alone.
    lb.v = lexbuf(c.input, true, 0, 5);
    EXPECT_EQ(vorn_lex_engine(tables.v, Val_int(0), lb.v), Val_int(c.action)) << c.input;
    EXPECT_EQ(cells(lb.v), std::vector<int>(5, 7)) << c.input;
  }
}

TEST_F(Lexing, MovesRecordPositionsAcrossARefill) {
  rooted tables(lexing_tables(sub_matches(), sub_match_code));
  rooted lb(lexbuf("xa", false, 1, 5));
  EXPECT_EQ(vorn_new_lex_engine(tables.v, Val_int(0), lb.v), Val_int(-2));
  EXPECT_EQ(cells(lb.v), (std::vector<int>{2, 7, 7, 2, 7}));
  refill(lb.v, "ab");
  EXPECT_EQ(vorn_new_lex_engine(tables.v, Val_int(-2), lb.v), Val_int(0));
  EXPECT_EQ(cells(lb.v), (std::vector<int>{2, 4, 2, 2, -1}));
  EXPECT_EQ(fields(lb.v)->lex_start_pos, Val_int(1));
}
