// The linker: the order of the PRIM list, the global data with the predefined exceptions,
// global references across modules, and the SYMB and DBUG sections.
#include <gtest/gtest.h>

#include "assembler.h"
#include "linker.h"
#include "marshal.h"

using namespace vorntool;

namespace {

// The texts are named m0.vas, m1.vas and so on by position, and the expected error messages below
// rely on these names. One diagnostics object serves all the texts and is checked after the last
// one.
std::vector<module> modules_of(const std::vector<std::string> &texts) {
  diagnostics diags;
  std::vector<module> modules;
  for (size_t i = 0; i < texts.size(); i++) modules.push_back(assemble(texts[i], "m" + std::to_string(i) + ".vas", diags));
  diags.check();
  return modules;
}

program link_texts(const std::vector<std::string> &texts, const primitive_lists &prims = {}) {
  return link(modules_of(texts), prims);
}

// Returns the text of the `tool_error`, or an empty string if linking succeeds, so a test that
// expects an error fails when none is raised. Other exception types pass through.
std::string link_errors(const std::vector<std::string> &texts, const primitive_lists &prims = {}) {
  try {
    link_texts(texts, prims);
  } catch (const tool_error &e) {
    return e.what();
  }
  return "";
}

// The operand of the C_CALL1 instructions, in code order.
std::vector<uint32_t> called(const program &p) {
  std::vector<uint32_t> numbers;
  // This scans words, not instructions. `++i` steps over the operand so that it is not taken for
  // another call, but operands of other instructions are not skipped, so use it on code where none
  // of them can equal the C_CALL1 word. The bound `i + 1` keeps the operand read inside the
  // vector.
  for (size_t i = 0; i + 1 < p.code.size(); i++)
    if (p.code[i] == word_of(opcode::C_CALL1)) numbers.push_back(p.code[++i]);
  return numbers;
}

// The standard names are in byte-wise order because the linker refuses any other. `vorn_u1` is
// listed by both libraries, yet must get only one number.
const primitive_lists made_up = {
    {"vorn_a", "vorn_b", "vorn_c", "vorn_d"},
    {{"libone", {"vorn_u1", "vorn_u2", "vorn_u3"}}, {"libtwo", {"vorn_v1", "vorn_u1"}}},
};

TEST(Linker, PrimitiveOrder) {
  // Standard primitives all come first in their own order; library primitives and then the
  // program's own follow in the order the code first refers to them.
  program p = link_texts({".primitive vorn_o1\n.primitive vorn_o2\n.primitive vorn_unused\n"
                          "C_CALL1 vorn_o2\nC_CALL1 vorn_c\nC_CALL1 vorn_u3\n",
                          "C_CALL1 vorn_v1\nC_CALL1 vorn_u1\nC_CALL1 vorn_o1\nC_CALL1 vorn_u3\nC_CALL1 vorn_a\n"},
                         made_up);
  // The four standard names take 0 to 3 whether they are called or not. Library names follow by
  // first call: u3 is 4, v1 is 5, u1 is 6. Then come the declared ones, o2 as 7 and o1 as 8,
  // although o1 is declared first. `vorn_unused` and `vorn_u2` are never called and get no number.
  std::vector<std::string> expected = {"vorn_a",  "vorn_b",  "vorn_c",  "vorn_d", "vorn_u3",
                                       "vorn_v1", "vorn_u1", "vorn_o2", "vorn_o1"};
  EXPECT_EQ(p.primitives, expected);
  EXPECT_EQ(called(p), (std::vector<uint32_t>{7, 2, 4, 5, 6, 8, 4, 0}));
  // Each name ends in a NUL. The literal adds one more of its own, which `sizeof prim - 1`
  // removes.
  const char prim[] = "vorn_a\0vorn_b\0vorn_c\0vorn_d\0vorn_u3\0vorn_v1\0vorn_u1\0vorn_o2\0vorn_o1\0";
  EXPECT_EQ(p.prim_section(), std::string(prim, sizeof prim - 1));
}

TEST(Linker, PrimitiveOrderWithoutLibraryReferences) {
  program p = link_texts({"C_CALL1 vorn_d\nC_CALLN 7, vorn_b\n"}, made_up);
  // The whole standard list is kept even though the code calls only two of its entries.
  EXPECT_EQ(p.primitives, made_up.standard);
  // C_CALLN carries the argument count first and the primitive number second. The final STOP is
  // added by the linker, as the text has none.
  EXPECT_EQ(p.code, (std::vector<uint32_t>{word_of(opcode::C_CALL1), 3, word_of(opcode::C_CALLN), 7, 1,
                                           word_of(opcode::STOP)}));
}

TEST(Linker, PrimitiveListErrors) {
  EXPECT_EQ(link_errors({"STOP"}, {{"vorn_b", "vorn_a"}, {}}),
            "the standard primitive list is not in byte-wise order at 'vorn_a'");
  EXPECT_EQ(link_errors({".primitive vorn_u2"}, made_up), "m0.vas:1:12: primitive 'vorn_u2' is provided by the library libone");
  EXPECT_EQ(link_errors({"C_CALL1 vorn_x\nC_CALL2 vorn_x\nC_CALL1 vorn_y"}, made_up),
            "m0.vas:1:9: unknown primitive 'vorn_x'\nm0.vas:3:9: unknown primitive 'vorn_y'");
  EXPECT_EQ(link_errors({"C_CALL1 vorn_x\nC_CALL1 vorn_y"}),
            "m0.vas:1:9: unknown primitive 'vorn_x' (no list of the runtime's primitives was given: "
            "--runtime-prims FILE)");
}

TEST(Linker, PredefinedExceptionsInTheGlobalData) {
  program p = link_texts({"STOP"});
  const char *names[] = {"Out_of_memory", "Sys_error", "Failure", "Invalid_argument", "End_of_file",
                         "Division_by_zero", "Not_found", "Match_failure", "Stack_overflow",
                         "Sys_blocked_io", "Assert_failure", "Undefined_recursive_module"};
  // The result is held in a variable because `g` refers into it.
  unmarshalled data_value = unmarshal(p.data_section());
  const data &g = data_value.value;
  ASSERT_EQ(g->kind, data_kind::block);
  EXPECT_EQ(g->tag, 0);
  // Fatal, since the loop below indexes twelve fields.
  ASSERT_EQ(g->fields.size(), 12u);
  for (int i = 0; i < 12; i++) {
    // Each exception is an object block of its name and a negative number: Out_of_memory has -1 in
    // slot 0, Undefined_recursive_module has -12 in slot 11.
    EXPECT_TRUE(equal(g->fields[i], make_block(object_tag, {make_string(names[i]), make_int(-(i + 1))}))) << names[i];
    EXPECT_EQ(p.symbols[i].name, names[i]);
    EXPECT_EQ(p.symbols[i].slot, (uint32_t)i);
  }
  // The message starts with the block of 12 fields and Out_of_memory (tag 248: a 32-bit header).
  std::string d = p.data_section().substr(marshal_small_header_size);
  // A header word is the field count times 0x400, plus 0x300, plus the tag. Twelve fields of tag 0
  // give 0x3300, and two fields of tag 248 give 0x0BF8. The lengths are passed explicitly because
  // the literals contain NUL bytes.
  EXPECT_EQ(d.substr(0, 10), std::string("\x08\x00\x00\x33\x00\x08\x00\x00\x0B\xF8", 10));
  // 0x2D is 0x20 plus the name's 13 characters, and 00 FF is the number -1 in one byte.
  EXPECT_EQ(d.substr(10, 16), std::string("\x2DOut_of_memory\x00\xFF", 16));
}

TEST(Linker, GlobalsAcrossModules) {
  program p = link_texts({".global a\n.const b \"two\"\n.exception E\nGETGLOBAL c\n",
                          ".const c 3\n.exception F \"M.F\"\nSETGLOBAL a\nGETGLOBALFIELD b, 1\nPUSHGETGLOBAL Not_found\n"});
  // Slots go on after the twelve predefined ones in module order: a is 12, b 13, E 14, c 15, F 16.
  // The first module can refer to `c` although only the second defines it, so references are
  // resolved once all slots are known.
  EXPECT_EQ(p.code, (std::vector<uint32_t>{word_of(opcode::GETGLOBAL), 15, word_of(opcode::SETGLOBAL), 12,
                                           word_of(opcode::GETGLOBALFIELD), 13, 1,
                                           word_of(opcode::PUSHGETGLOBAL), 6, word_of(opcode::STOP)}));
  const data &g = p.global_data;
  ASSERT_EQ(g->fields.size(), 17u);
  // A `.global` without a value starts out as unit until the code sets it.
  EXPECT_TRUE(equal(g->fields[12], unit()));
  EXPECT_TRUE(equal(g->fields[13], make_string("two")));
  // Exception numbers continue from the predefined -12 and count exceptions, not slots: E is -13
  // in slot 14 and F is -14 in slot 16. F carries its quoted name "M.F" in the data.
  EXPECT_TRUE(equal(g->fields[14], make_exception("E", -13)));
  EXPECT_TRUE(equal(g->fields[15], make_int(3)));
  EXPECT_TRUE(equal(g->fields[16], make_exception("M.F", -14)));
  ASSERT_EQ(p.symbols.size(), 17u);
  EXPECT_EQ(p.symbols[15].name, "c");
  EXPECT_EQ(p.symbols[15].slot, 15u);
}

TEST(Linker, GlobalErrors) {
  // The position is that of the second definition, in the later module.
  EXPECT_EQ(link_errors({".global a", ".global a"}), "m1.vas:1:9: duplicate global 'a'");
  EXPECT_EQ(link_errors({"GETGLOBAL b"}), "m0.vas:1:11: undefined global 'b'");
}

// Builds modules through the interface instead of from text, since this constant has no name.
// `finish` is called on each module before it is moved into the list.
TEST(Linker, AnonymousConstantsOfTheLibrary) {
  module m("lib");
  int slot = m.constant(make_string("anonymous"));
  m.emit(opcode::GETGLOBAL, {operand::slot_of(slot)});
  diagnostics diags;
  m.finish(diags);
  module first("first");
  first.define_global("g");
  first.finish(diags);
  std::vector<module> modules;
  modules.push_back(std::move(first));
  modules.push_back(std::move(m));
  program p = link(modules, {});
  // `first` emits no code, so word 1 is the GETGLOBAL operand of `lib`. Its global takes slot 12,
  // which moves the constant to 13.
  EXPECT_EQ(p.code[1], 13u);
  EXPECT_EQ(p.symbols.size(), 13u);  // the anonymous slot has no name
}

TEST(Linker, SymbolTable) {
  program p = link_texts({".global x\n.const y 1"});
  unmarshalled s = unmarshal(p.symb_section());
  std::vector<data> entries;
  // The expected entries come from `p.symbols`, so this checks how the table is written and not
  // which symbols it holds. The leading 14 is the slot count: twelve predefined plus x and y.
  for (const symbol &sym : p.symbols) entries.push_back(make_block(0, {make_string(sym.name), make_int((int32_t)sym.slot)}));
  EXPECT_TRUE(equal(s.value, make_block(0, {make_int(14), make_list(entries)})));
}

TEST(Linker, DebugSection) {
  // Only the second module has `.loc` lines, so only it contributes events.
  program p = link_texts({"CONST0\nCONST1\n", ".module Second\nCONST2\n.loc \"s.ml\" 1:2 1:7 \"f\"\nSTOP\n.loc \"s.ml\" 2:0 3:1\nSTOP"});
  std::string d = p.dbug_section();
  ASSERT_GE(d.size(), 8u);
  EXPECT_EQ(d.substr(0, 8), std::string("\0\0\0\1\0\0\0\x08", 8));  // one unit, at byte 8
  unmarshalled events = unmarshal(d, 8);
  auto pos = [](const data &file, int line, int cnum) { return make_block(0, {file, make_int(line), make_int(0), make_int(cnum)}); };
  data file = make_string("s.ml"), module_name = make_string("Second");
  // Event positions count from the start of the module's own code. The first STOP is one word into
  // Second and so has 4, though it is byte 12 of the linked code. The second `.loc` names no
  // function, and the module name takes its place.
  data expected = make_list({
      make_block(0, {make_int(4), module_name, make_block(0, {pos(file, 1, 2), pos(file, 1, 7)}), make_int(0), make_string("f")}),
      make_block(0, {make_int(8), module_name, make_block(0, {pos(file, 2, 0), pos(file, 3, 1)}), make_int(0), make_string("Second")}),
  });
  EXPECT_TRUE(equal(events.value, expected));
  // The file name is one shared string.
  const data &first = events.value->fields[0];
  // Compares the nodes themselves, as `equal` would also accept two separate copies.
  EXPECT_EQ(first->fields[2]->fields[0]->fields[0], first->fields[2]->fields[1]->fields[0]);
  // A second message follows the events directly and is found by their length. The check after it
  // shows that nothing comes behind.
  unmarshalled dirs = unmarshal(d, 8 + events.length);
  EXPECT_TRUE(equal(dirs.value, make_int(0)));
  EXPECT_EQ(8 + events.length + dirs.length, d.size());

  auto names = [](const std::vector<section> &s) {
    std::string all;
    for (const auto &x : s) all += x.name;
    return all;
  };
  // DBUG comes last and is left out on request, or when no module has events.
  EXPECT_EQ(names(p.sections()), "CODEPRIMDATASYMBDBUG");
  EXPECT_EQ(names(p.sections(false)), "CODEPRIMDATASYMB");
  EXPECT_EQ(names(link_texts({"STOP"}).sections()), "CODEPRIMDATASYMB");
}

TEST(Linker, CodeEndsWithStopAndIsLittleEndian) {
  program p = link_texts({"CONSTINT 0x01020304"});
  // The operand 0x01020304 appears low byte first, and STOP is appended although the text does not
  // end with it.
  EXPECT_EQ(p.code_section(), std::string("\x67\0\0\0\x04\x03\x02\x01\x8F\0\0\0", 12));
}

} // namespace
