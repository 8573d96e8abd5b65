// The assembler: every error it reports, with its position, and the constant syntax.
#include <gtest/gtest.h>

#include <cmath>

#include "assembler.h"
#include "linker.h"

using namespace vorntool;

namespace {

// The diagnostics of assembling and linking `text` (as t.vas), one per line.
std::string errors_of(const std::string &text) {
  // Errors reach the caller by two routes. Those found while assembling collect in diags and are
  // thrown together by check, so link runs only on a module without any. Names that need the
  // primitive list, such as vorn_nope, can fail only in link, where vorn_known is the one
  // primitive provided. Either way the exception's text is the result, and an empty string means
  // success.
  try {
    diagnostics diags;
    std::vector<module> modules;
    modules.push_back(assemble(text, "t.vas", diags));
    diags.check();
    link(modules, primitive_lists{{"vorn_known"}, {}});
  } catch (const tool_error &e) {
    return e.what();
  }
  return "";
}

// expected is the complete text of the diagnostics, not a part of it, so an extra or repeated
// error also fails the case; what only labels the failure.
struct error_case {
  const char *what;
  const char *text;
  const char *expected;
};

// Positions are line:column, both counted from 1. In "MAKEBLOCK 1," the comma is column 12, and
// that is where the missing operand is reported; in ".const v {0: 1", 14 characters long, the
// missing brace is reported at column 15, just past the end. The immediate 1073741824 is 2^30, one
// above the largest accepted. A case with several errors expects them in source order, joined by
// newlines.
const error_case error_cases[] = {
    {"unknown mnemonic", "CONST0\nFOO 1", "t.vas:2:1: unknown mnemonic 'FOO'"},
    {"mnemonics are upper case", "const0", "t.vas:1:1: unknown mnemonic 'const0'"},
    {"too many operands", "BRANCH a, b\na: STOP", "t.vas:1:1: BRANCH takes 1 operand, got 2"},
    {"too few operands", "MAKEBLOCK 2", "t.vas:1:1: MAKEBLOCK takes 2 operands, got 1"},
    {"operand where none is taken", "STOP 1", "t.vas:1:1: STOP takes 0 operands, got 1"},
    {"missing operand", "MAKEBLOCK 1,", "t.vas:1:12: missing operand"},
    {"integer for a label", "BRANCH 3", "t.vas:1:8: operand 1 of BRANCH must be a label"},
    {"name for an integer", "ACC foo", "t.vas:1:5: operand 1 of ACC must be an integer"},
    {"integer for a primitive", "C_CALL1 12", "t.vas:1:9: operand 1 of C_CALL1 must be a primitive name"},
    {"integer for a global", "SETGLOBAL 1", "t.vas:1:11: operand 1 of SETGLOBAL must be a global name"},
    {"label for the offset of a compare-and-branch", "BEQ x, 1\nx: STOP",
     "t.vas:1:5: operand 1 of BEQ must be an integer"},
    {"negative count", "POP -1", "t.vas:1:5: operand -1 is not a non-negative integer"},
    {"tag out of range", "ATOM 256", "t.vas:1:6: operand 256 is not a tag (0-255)"},
    {"operand beyond a word", "CONSTINT 0x100000000", "t.vas:1:10: operand 4294967296 does not fit in a 32-bit word"},
    {"undefined label", "BRANCH nowhere", "t.vas:1:8: undefined label 'nowhere'"},
    {"undefined label reported once", "BRANCH x\nBRANCH x", "t.vas:1:8: undefined label 'x'"},
    {"undefined label in a SWITCH", "SWITCH a | b\na: STOP", "t.vas:1:12: undefined label 'b'"},
    {"duplicate label", "a: CONST0\na: STOP", "t.vas:2:1: duplicate label 'a' (first defined at line 1)"},
    {"SWITCH without its bar", "SWITCH a\na: STOP", "t.vas:1:1: SWITCH needs '|' between its integer cases and its tag cases"},
    {"CLOSUREREC without functions", "CLOSUREREC 1",
     "t.vas:1:1: CLOSUREREC takes the number of variables and at least one function label"},
    {"unknown primitive", "CONST0\nC_CALL1 vorn_nope", "t.vas:2:9: unknown primitive 'vorn_nope'"},
    {"own primitive that the runtime provides", ".primitive vorn_known",
     "t.vas:1:12: primitive 'vorn_known' is a standard primitive of the runtime"},
    {"undefined global", "GETGLOBAL nope", "t.vas:1:11: undefined global 'nope'"},
    {"duplicate global", ".global g\n.const g 1", "t.vas:2:8: duplicate global 'g' (first defined at line 1)"},
    {"global named like a predefined exception", ".global Not_found", "t.vas:1:9: duplicate global 'Not_found'"},
    {"unknown directive", ".foo", "t.vas:1:1: unknown directive '.foo'"},
    {"unterminated string", ".const s \"abc", "t.vas:1:10: unterminated string"},
    {"unknown escape", ".const s \"a\\q\"", "t.vas:1:12: unknown escape '\\q'"},
    {"immediate out of range", ".const big 1073741824", "t.vas:1:12: integer out of range"},
    {"malformed value", ".const v {0: 1", "t.vas:1:15: expected '}'"},
    {"reference to an undefined constant", ".const v $w", "t.vas:1:11: undefined constant 'w'"},
    {"stray text", "CONST0 )", "t.vas:1:1: CONST0 takes 0 operands, got 1"},
    {"unexpected character", "CONST0 @", "t.vas:1:8: unexpected character '@'"},
    {"every error of a run", "FOO\nBRANCH 1\nBAR",
     "t.vas:1:1: unknown mnemonic 'FOO'\nt.vas:2:8: operand 1 of BRANCH must be a label\nt.vas:3:1: unknown mnemonic 'BAR'"},
};

TEST(Assembler, Diagnostics) {
  // A failing case does not stop the loop, so one run shows all the cases that differ.
  for (const auto &c : error_cases) EXPECT_EQ(errors_of(c.text), c.expected) << c.what;
}

TEST(Assembler, UnreadableFile) {
  diagnostics diags;
  // Must return normally: the failure to read is recorded in diags, and only check turns it into
  // an exception.
  assemble_file("/nonexistent/x.vas", diags);
  EXPECT_THROW(diags.check(), tool_error);
}

TEST(Assembler, CommentsLabelsAndBlankLines) {
  EXPECT_EQ(errors_of("; a comment\n\n  start:   ; label alone\nCONST0 ; after\nend: STOP"), "");
}

// The lookup is dereferenced unchecked, so name must be defined in the module.
data slot(const module &m, const char *name) { return m.slots().at(*m.slot_named(name)).init; }

TEST(Assembler, Constants) {
  diagnostics diags;
  module m = assemble(
      ".const a 1\n"
      ".const b -2.5\n"
      ".const c \"x\\n\\x00\"\n"
      ".const d {3: 1, \"s\", {0:}}\n"
      ".const e [| 1, 2.5e1, -inf |]\n"
      ".const f [1, 2]\n"
      ".const g int64 -9223372036854775808\n"
      ".const h {0: $c, $c}\n"
      ".const i [||]\n"
      ".const j int32 -1\n"
      ".const k nativeint 7\n"
      ".const l nan\n"
      ".global z\n"
      ".exception E \"M.E\"\n",
      "c.vas", diags);
  diags.check();
  EXPECT_TRUE(equal(slot(m, "a"), make_int(1)));
  EXPECT_TRUE(equal(slot(m, "b"), make_float(-2.5)));
  // The length is given because the text ends in a NUL, which a plain C string would lose: x,
  // newline and NUL make 3 bytes.
  EXPECT_TRUE(equal(slot(m, "c"), make_string(std::string("x\n\0", 3))));
  EXPECT_TRUE(equal(slot(m, "d"), make_block(3, {make_int(1), make_string("s"), make_block(0, {})})));
  // The integer 1 in the source becomes a float here, and 2.5e1 is 25.
  EXPECT_TRUE(equal(slot(m, "e"), make_float_array({1, 25, -INFINITY})));
  EXPECT_TRUE(equal(slot(m, "f"), make_list({make_int(1), make_int(2)})));
  // The digits alone, 9223372036854775808, exceed INT64_MAX by one, so this value fits only when
  // its sign is taken into account.
  EXPECT_TRUE(equal(slot(m, "g"), make_int64(INT64_MIN)));
  data h = slot(m, "h");
  // Compared with EXPECT_EQ instead of equal: both uses of $c must be the constant's own node, not
  // a copy with the same contents.
  EXPECT_EQ(h->fields[0], slot(m, "c"));
  EXPECT_EQ(h->fields[1], slot(m, "c"));
  EXPECT_TRUE(equal(slot(m, "i"), make_float_array({})));
  EXPECT_TRUE(equal(slot(m, "j"), make_int32(-1)));
  EXPECT_TRUE(equal(slot(m, "k"), make_nativeint(7)));
  // NaN differs from itself, so comparing with an expected value could not work here.
  EXPECT_TRUE(std::isnan(slot(m, "l")->number));
  // A global declared without a value starts as unit.
  EXPECT_TRUE(equal(slot(m, "z"), unit()));
  EXPECT_EQ(m.slots().at(*m.slot_named("E")).exception, "M.E");
}

TEST(Assembler, ModuleNameAndEvents) {
  diagnostics diags;
  // An event takes the code offset reached where its .loc stands. CONST0 and STOP are one 4-byte
  // word each, so the two events fall at 4 and 8. The second names no function and falls back to
  // the module name, Main.
  module m = assemble(".module Main\nCONST0\n.loc \"m.ml\" 2:3 4:5 \"f\"\nSTOP\n.loc \"m.ml\" 6:0 6:1\n", "dir/x.vas", diags);
  diags.check();
  EXPECT_EQ(m.name(), "Main");
  ASSERT_EQ(m.events().size(), 2u);
  const debug_event &e = m.events()[0];
  EXPECT_EQ(e.offset, 4u);
  EXPECT_EQ(e.start.file, "m.ml");
  EXPECT_EQ(e.start.line, 2);
  // Columns are stored as a position in the file less the start of the line, so the 3 of 2:3 is a
  // difference.
  EXPECT_EQ(e.start.cnum - e.start.bol, 3);
  EXPECT_EQ(e.end.line, 4);
  EXPECT_EQ(e.end.cnum - e.end.bol, 5);
  EXPECT_EQ(e.defname, "f");
  EXPECT_EQ(m.events()[1].offset, 8u);
  EXPECT_EQ(m.events()[1].defname, "Main");

  diagnostics d2;
  // Without .module the name comes from the path: the directory and only the last extension go, so
  // prog.v1.vas gives prog.v1.
  EXPECT_EQ(assemble("STOP", "dir/prog.v1.vas", d2).name(), "prog.v1");
}

} // namespace
