// Structural hashing and the mixing steps that every custom block's hash function uses.
#pragma once

#include "value.h"

// One MurmurHash3 (32-bit) block step of the datum into the accumulator h.
uint32_t vorn_hash_mix_uint32(uint32_t h, uint32_t d);
uint32_t vorn_hash_mix_intnat(uint32_t h, intnat d);
// The low word, then the high word.
uint32_t vorn_hash_mix_int64(uint32_t h, int64_t d);
// All NaNs mix alike, and -0.0 like +0.0.
uint32_t vorn_hash_mix_double(uint32_t h, double d);
uint32_t vorn_hash_mix_float(uint32_t h, float f);
// The bytes of a string value in little-endian groups of four, then its length.
uint32_t vorn_hash_mix_string(uint32_t h, value s);

// The hash of a variant constructor's name, as a tagged integer.
value vorn_hash_variant(const char *name);

VORN_PRIM value vorn_hash(value count, value limit, value seed, value obj);
VORN_PRIM value vorn_string_hash(value seed, value s);
