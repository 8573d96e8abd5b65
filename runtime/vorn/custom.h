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

// ---- Allocation ----
//
// A custom block holding `mem` units of an out-of-heap resource of which `max` may be held
// before a full major cycle is wanted (max 0: a budget derived from the heap sizes). Small
// blocks whose resources stay below vorn_custom_minor_max_bsz are young; a young block with
// resources or a finaliser is entered in the domain's minor custom table, so that its
// finaliser runs if it dies young and its resources are accounted if it is promoted.
value vorn_alloc_custom(const custom_operations *ops, uintnat bsz, mlsize_t mem, mlsize_t max);
// For blocks that hold `mem` bytes of out-of-heap memory.
value vorn_alloc_custom_mem(const custom_operations *ops, uintnat bsz, mlsize_t mem);
// A custom block of len words whose operations are the "_final" record of `finalize`.
value vorn_alloc_final(mlsize_t len, void (*finalize)(value), mlsize_t mem, mlsize_t max);
// The major budget of out-of-heap resources: (major heap bytes / 150) * custom major ratio.
mlsize_t vorn_custom_get_max_major();

// ---- The registry of deserialisable kinds ----
//
// Two lists, pushed with compare-and-swap on the head and walked without locks; nodes are
// never freed.
void vorn_register_custom_operations(const custom_operations *ops);
// The most recently registered record with this identifier, or null.
const custom_operations *vorn_find_custom_operations(const char *identifier);
// The "_final" record of `finalize`, created on first request.
const custom_operations *vorn_final_custom_operations(void (*finalize)(value));
// At startup: registers int32, nativeint, int64 and bigarrays (both identifiers).
void vorn_init_custom_operations();
