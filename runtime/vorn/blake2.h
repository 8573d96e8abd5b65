// BLAKE2b message digests (RFC 7693), one-shot and incremental.
#pragma once

#include <cstdint>

#include "value.h"

constexpr int BLAKE2_block_size = 128;

struct alignas(8) BLAKE2_context {
  uint64_t h[8];    // state words
  uint64_t len[2];  // bytes compressed so far, low word first
  int numbytes;     // bytes waiting in buffer, 0..128
  unsigned char buffer[BLAKE2_block_size];
};
static_assert(sizeof(BLAKE2_context) == 216);

// hashlen 1..64, keylen 0..64; the caller checks both.
void vorn_BLAKE2Init(BLAKE2_context *ctx, uintnat hashlen, uintnat keylen,
                     const unsigned char *key);
void vorn_BLAKE2Update(BLAKE2_context *ctx, const unsigned char *data, uintnat len);
// Writes the first hashlen bytes of the digest.
void vorn_BLAKE2Final(BLAKE2_context *ctx, uintnat hashlen, unsigned char *out);
void vorn_BLAKE2Compress(BLAKE2_context *ctx, const unsigned char *block, uintnat numbytes,
                         bool is_last_block);

// Primitives.
VORN_PRIM value vorn_blake2_create(value hashlen, value key);
VORN_PRIM value vorn_blake2_update(value ctx, value buf, value ofs, value len);
VORN_PRIM value vorn_blake2_final(value ctx, value hashlen);
VORN_PRIM value vorn_blake2_string(value hashlen, value key, value s, value ofs, value len);
VORN_PRIM value vorn_blake2_bytes(value hashlen, value key, value b, value ofs, value len);
