// Custom blocks: tag 255, word 0 points to the operations record of the block's kind, the
// payload follows from word 1.
#pragma once

#include "value.h"

struct custom_fixed_length {
  intnat bsize_32;
  intnat bsize_64;
};

struct custom_operations {
  const char *identifier;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  intnat (*hash)(value v);
  void (*serialize)(value v, uintnat *bsize_32, uintnat *bsize_64);
  uintnat (*deserialize)(void *dst);
  int (*compare_ext)(value v1, value v2);
  const custom_fixed_length *fixed_length;
};

#define Custom_ops_val(v) (*(custom_operations **)(v))
#define Data_custom_val(v) ((void *)&Field((v), 1))
