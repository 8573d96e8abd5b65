// The toolchain's opcode table is the runtime's instruction list (runtime/vorn/instruct.h)
// with the operand kinds of the instruction set.
#include <gtest/gtest.h>

#include "opcodes.h"
#include "vorn/instruct.h"

using namespace vorntool;

TEST(Opcodes, SameListAsTheRuntime) {
  // Fatal, because the loop uses `opcode_count` as the bound for the runtime's arrays.
  ASSERT_EQ(opcode_count, (int)FIRST_UNIMPLEMENTED_OP);
  for (int i = 0; i < opcode_count; i++) {
    EXPECT_STREQ(info((opcode)i).name, vorn_opcode_names[i]);
    EXPECT_EQ(info((opcode)i).leading, vorn_opcode_operands[i]) << vorn_opcode_names[i];
  }
  // The loop only compares the two lists with each other. These fixed numbers also catch an
  // insertion or removal made in both alike, which would change the meaning of code already
  // encoded.
  EXPECT_EQ((int)opcode::GETSTRINGCHAR, 148);
  EXPECT_EQ((int)opcode::REPERFORMTERM, 152);
}

TEST(Opcodes, OperandKinds) {
  using k = operand_kind;
  struct kind_case {
    opcode op;
    std::vector<k> kinds;
  } cases[] = {
      {opcode::ACC, {k::count}},
      {opcode::BRANCH, {k::offset}},
      {opcode::PUSH_RETADDR, {k::offset}},
      {opcode::PUSHTRAP, {k::offset}},
      {opcode::CLOSURE, {k::count, k::offset}},
      {opcode::C_CALL3, {k::primitive}},
      {opcode::C_CALLN, {k::count, k::primitive}},
      {opcode::GETGLOBAL, {k::global}},
      {opcode::PUSHGETGLOBALFIELD, {k::global, k::count}},
      {opcode::SETGLOBAL, {k::global}},
      {opcode::BLTINT, {k::integer, k::offset}},
      {opcode::BUGEINT, {k::integer, k::offset}},
      {opcode::CONSTINT, {k::integer}},
      {opcode::OFFSETCLOSURE, {k::integer}},
      {opcode::MAKEBLOCK, {k::count, k::tag}},
      {opcode::PUSHATOM, {k::tag}},
      {opcode::GETPUBMET, {k::integer, k::integer}},
      {opcode::RESUMETERM, {k::count}},
      {opcode::STOP, {}},
  };
  for (const auto &c : cases) {
    const opcode_info &oi = info(c.op);
    // Fatal, because the next loop reads `kinds` up to this count. Comparing the count also
    // catches an operand that the list above leaves out.
    ASSERT_EQ(oi.leading, (int)c.kinds.size()) << oi.name;
    for (size_t i = 0; i < c.kinds.size(); i++) EXPECT_EQ(oi.kinds[i], c.kinds[i]) << oi.name << " " << i;
    EXPECT_EQ(oi.shape, operand_shape::fixed) << oi.name;
  }
  // These two have a length that depends on their own operands, so a fixed list of kinds cannot
  // describe them and readers of the table must treat them by shape.
  EXPECT_EQ(info(opcode::SWITCH).shape, operand_shape::switch_);
  EXPECT_EQ(info(opcode::CLOSUREREC).shape, operand_shape::closurerec);
}
