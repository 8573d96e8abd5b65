// Assembly snippets and the words they encode to, checked against the opcode table (every
// instruction decodes back with the operand count the threading pass uses) and against the
// offset rules of the instruction set (each branch target is the labelled instruction).
#include <gtest/gtest.h>

#include "assembler.h"
#include "disassembler.h"

using namespace vorntool;

namespace {

uint32_t W(opcode op) { return word_of(op); }
// The conversion wraps modulo 2^32, so neg(-1) is 0xFFFFFFFF, the word a negative operand or a
// backward offset takes in the code.
constexpr uint32_t neg(int v) { return (uint32_t)v; }

// These are the module's own words before linking: a snippet such as "l: BRANCHIFNOT l" stays at
// two words, with no STOP added after it. The diagnostics are checked before the code is read.
std::vector<uint32_t> words_of(const std::string &text) {
  diagnostics diags;
  module m = assemble(text, "snippet.vas", diags);
  diags.check();
  return m.code();
}

// Lays each word out low byte first, the form `decode_code` is given: 0x01020304 becomes 04 03 02
// 01.
std::string bytes_of(const std::vector<uint32_t> &words) {
  std::string s;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) s.push_back((char)(w >> (8 * i)));
  return s;
}

// The operand words the threading pass skips after the opcode at `code[pos]`.
size_t threaded_width(const std::vector<uint32_t> &code, size_t pos) {
  // The result counts the opcode word as well, so callers compare it with 1 plus the operand
  // count. The two variable-length opcodes take their length from the word after the opcode.
  auto op = (opcode)code[pos];
  // The size word holds the number of integer cases in its low half and of tag cases in its high
  // half. For `3 | 2 << 16` the width is 2 + 3 + 2 = 7: opcode, size word and five offsets.
  if (op == opcode::SWITCH) return 2 + (code[pos + 1] & 0xFFFF) + (code[pos + 1] >> 16);
  // Opcode, function count and variable count come before the offsets, so three functions give 3 +
  // 3 = 6 words.
  if (op == opcode::CLOSUREREC) return 3 + code[pos + 1];
  return 1 + info(op).leading;
}

struct snippet {
  const char *what;
  const char *text;
  std::vector<uint32_t> words;
  // Instructions without a target leave no empty entry here, so the outer index is not an
  // instruction index.
  std::vector<std::vector<int64_t>> targets;  // byte offsets, per instruction that has some
};

// An offset counts words from the word that holds it: in "forward branch" the offset 2 sits in
// word 1, so the target is word 3, byte 12. SWITCH and CLOSUREREC count all their offsets from the
// first one instead: with the SWITCH table starting at word 2, the offset 5 reaches word 7, byte
// 28. A raw `#-2` is emitted as given and may land on an operand, as byte 20 does in "raw
// operands".
const snippet snippets[] = {
    {"no operands", "ACC0\nPUSH\nRETURN 2\nSTOP", {W(opcode::ACC0), W(opcode::PUSH), W(opcode::RETURN), 2, W(opcode::STOP)}, {}},
    {"signed and unsigned operands", "CONSTINT -7\nPUSHACC 3\nMAKEBLOCK 3, 250\nGETPUBMET -1, 0x10",
     {W(opcode::CONSTINT), neg(-7), W(opcode::PUSHACC), 3, W(opcode::MAKEBLOCK), 3, 250, W(opcode::GETPUBMET), neg(-1), 16}, {}},
    {"forward branch", "BRANCH end\nCONST0\nend: STOP", {W(opcode::BRANCH), 2, W(opcode::CONST0), W(opcode::STOP)}, {{12}}},
    {"backward branch", "top: CONST0\nPOP 1\nBRANCHIF top",
     {W(opcode::CONST0), W(opcode::POP), 1, W(opcode::BRANCHIF), neg(-4)}, {{0}}},
    {"branch to itself", "l: BRANCHIFNOT l", {W(opcode::BRANCHIFNOT), neg(-1)}, {{0}}},
    {"compare and branch: the offset is the second operand", "BEQ 5, l\nl: STOP",
     {W(opcode::BEQ), 5, 1, W(opcode::STOP)}, {{12}}},
    {"compare and branch backward", "l: CONST0\nBUGEINT -2, l", {W(opcode::CONST0), W(opcode::BUGEINT), neg(-2), neg(-3)}, {{0}}},
    {"return address", "PUSH_RETADDR r\nAPPLY 1\nr: STOP", {W(opcode::PUSH_RETADDR), 3, W(opcode::APPLY), 1, W(opcode::STOP)}, {{16}}},
    {"trap handler", "PUSHTRAP h\nPOPTRAP\nh: STOP", {W(opcode::PUSHTRAP), 2, W(opcode::POPTRAP), W(opcode::STOP)}, {{12}}},
    {"closure: the offset is the second operand", "CLOSURE 2, f\nf: RETURN 1",
     {W(opcode::CLOSURE), 2, 1, W(opcode::RETURN), 1}, {{12}}},
    {"closure backward", "f: RETURN 1\nCLOSURE 0, f", {W(opcode::RETURN), 1, W(opcode::CLOSURE), 0, neg(-4)}, {{0}}},
    {"SWITCH with integer and tag cases, all relative to the first table word",
     "SWITCH a, b, c | d, e\na: CONST0\nb: CONST1\nc: CONST2\nd: CONST3\ne: STOP",
     {W(opcode::SWITCH), 3 | 2 << 16, 5, 6, 7, 8, 9, W(opcode::CONST0), W(opcode::CONST1), W(opcode::CONST2),
      W(opcode::CONST3), W(opcode::STOP)},
     {{28, 32, 36, 40, 44}}},
    {"SWITCH with tag cases only, backward", "t: CONST0\nSWITCH | t, u\nu: STOP",
     {W(opcode::CONST0), W(opcode::SWITCH), 2 << 16, neg(-3), 2, W(opcode::STOP)}, {{0, 20}}},
    {"SWITCH with integer cases only", "SWITCH x |\nx: STOP", {W(opcode::SWITCH), 1, 1, W(opcode::STOP)}, {{12}}},
    {"CLOSUREREC with three functions, all relative to the first offset word",
     "CLOSUREREC 2, f, g, h\nf: RETURN 1\ng: RETURN 2\nh: RETURN 3",
     {W(opcode::CLOSUREREC), 3, 2, 3, 5, 7, W(opcode::RETURN), 1, W(opcode::RETURN), 2, W(opcode::RETURN), 3},
     {{24, 32, 40}}},
    {"CLOSUREREC backward and forward", "f: RETURN 1\nCLOSUREREC 0, f, g\ng: STOP",
     {W(opcode::RETURN), 1, W(opcode::CLOSUREREC), 2, 0, neg(-5), 2, W(opcode::STOP)}, {{0, 28}}},
    {"raw operands", "C_CALLN 7, #2\nGETGLOBALFIELD #3, 1\nBRANCH #-2",
     {W(opcode::C_CALLN), 7, 2, W(opcode::GETGLOBALFIELD), 3, 1, W(opcode::BRANCH), neg(-2)}, {{20}}},
    {"raw words", ".word 0xFFFFFFFF\n.word 153", {0xFFFFFFFF, 153}, {}},
};

TEST(Encoding, SnippetsEncodeToTheirWords) {
  for (const auto &s : snippets) EXPECT_EQ(words_of(s.text), s.words) << s.what;
}

TEST(Encoding, InstructionsHaveTheOperandCountsOfTheOpcodeTable) {
  for (const auto &s : snippets) {
    // Raw words that start with no valid opcode have no entry in the table to compare with, so
    // that snippet is left out here.
    if (s.words.empty() || s.words[0] >= (uint32_t)opcode_count) continue;
    size_t pos = 0;
    for (const auto &ins : decode_code(bytes_of(s.words))) {
      // Fatal because `threaded_width` looks the word up as an opcode, and `pos` could not be
      // advanced correctly after a failed decode.
      ASSERT_TRUE(ins.op.has_value()) << s.what;
      EXPECT_EQ(4 * pos, ins.offset) << s.what;
      EXPECT_EQ(1 + ins.operands.size(), threaded_width(s.words, pos)) << s.what;
      pos += 1 + ins.operands.size();
    }
    // Equality shows that the decoder consumed the whole snippet, with no words left over at the
    // end.
    EXPECT_EQ(pos, s.words.size()) << s.what;
  }
}

TEST(Encoding, OffsetsReachTheLabelledInstructions) {
  for (const auto &s : snippets) {
    std::vector<std::vector<int64_t>> targets;
    for (const auto &ins : decode_code(bytes_of(s.words))) {
      auto t = branch_targets(ins);
      // Dropping the empty lists gives the result the same shape as `snippet::targets`. The raw
      // words also pass through here and must yield no targets.
      if (!t.empty()) targets.push_back(t);
    }
    EXPECT_EQ(targets, s.targets) << s.what;
  }
}

TEST(Encoding, EveryOpcodeIsAMnemonic) {
  for (int i = 0; i < opcode_count; i++) {
    auto op = (opcode)i;
    EXPECT_EQ(opcode_by_name(info(op).name), op);
  }
  // This name marks the end of the runtime's list and is not an instruction. The next check fixes
  // that lookup is case-sensitive.
  EXPECT_FALSE(opcode_by_name("FIRST_UNIMPLEMENTED_OP"));
  EXPECT_FALSE(opcode_by_name("const0"));
}

} // namespace
