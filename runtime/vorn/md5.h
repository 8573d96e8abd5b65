// MD5 message digests (RFC 1321).
#pragma once

#include <cstdint>

#include "config.h"

struct MD5Context {
  uint32_t buf[4];   // chaining words
  uint32_t bits[2];  // message length in bits, low word first
  unsigned char in[64];
};

void vorn_MD5Init(MD5Context *ctx);
void vorn_MD5Update(MD5Context *ctx, const unsigned char *data, uintnat len);
// Writes the 16-byte digest and clears the context.
void vorn_MD5Final(unsigned char *digest, MD5Context *ctx);
// One 64-byte block into the chaining words.
void vorn_MD5Transform(uint32_t *buf, const uint32_t *in);
// The digest of len bytes, in one call.
void vorn_md5_block(unsigned char digest[16], const void *data, uintnat len);
