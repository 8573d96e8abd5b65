// The toolchain's opcode table is the runtime's instruction list (runtime/vorn/instruct.h),
// numbered as the executable format fixes it.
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
