// The appended-program format: sections, then a table of (name, length) descriptors, then a
// 16-byte trailer holding the number of sections and the magic. All integers are big-endian.
//
//   runtime image | section 0 | ... | section N-1 | N x (name[4], len) | N | "Vorn1999X037"
#pragma once

#include <cstdint>

#include "config.h"

#define EXEC_MAGIC "Vorn1999X037"
#define EXEC_MAGIC_LENGTH 12
#define TRAILER_SIZE (4 + EXEC_MAGIC_LENGTH)
#define SECTION_DESCRIPTOR_SIZE 8

struct section_descriptor {
  char name[4];
  uint32_t len;
};

struct exec_trailer {
  uint32_t num_sections;
  char magic[EXEC_MAGIC_LENGTH];
  section_descriptor *section;
};

// Results of opening a candidate program file.
enum : int {
  FILE_NOT_FOUND = -1,
  BAD_BYTECODE = -2,
  WRONG_MAGIC = -3,
  NO_FDS = -4,
};
