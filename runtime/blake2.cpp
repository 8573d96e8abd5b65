// BLAKE2b (RFC 7693): the compression function, the incremental context and the primitives.
//
// The context always keeps the last block (1 to 128 bytes, or a key block) in its buffer, so
// that the final step can compress it as the last block.
#include "vorn/blake2.h"

#include <bit>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/custom.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

// Computes BLAKE2b digests, with or without a key, over input given in pieces or in one call. Init
// seeds the chaining state and queues the key block, Update buffers input and compresses full
// blocks, and Final pads and compresses what is left and writes the digest. The incremental
// primitives keep a context in C memory, owned by a custom block whose finaliser frees it, while
// the one-shot primitive runs the same three steps on a context in its own frame. Final changes
// the chaining state, so a context yields one digest.
static constexpr uint64_t blake2_iv[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// The message permutations of the 12 rounds: the 10 standard rows, then rows 0 and 1 again.
static constexpr unsigned char blake2_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

static uint64_t load64_le(const unsigned char *p) {
  uint64_t x = 0;
  // Starts at the highest byte so that p[0] ends up lowest, whatever the host byte order: bytes 01
  // 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; i--) x = x << 8 | p[i];
  return x;
}

static void mix_g(uint64_t *v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] += v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] += v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] += v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] += v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

void vorn_BLAKE2Compress(BLAKE2_context *ctx, const unsigned char *block, uintnat numbytes,
                         bool is_last_block) {
  // The 128-bit byte count includes this block before it is mixed in. The unsigned addition has
  // wrapped exactly when the sum is below numbytes, and then the high word takes the carry.
  ctx->len[0] += numbytes;
  if (ctx->len[0] < numbytes) ctx->len[1]++;
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = load64_le(block + 8 * i);
  for (int i = 0; i < 8; i++) {
    v[i] = ctx->h[i];
    v[i + 8] = blake2_iv[i];
  }
  v[12] ^= ctx->len[0];
  v[13] ^= ctx->len[1];
  // Inverting this word sets the last block apart, so the same bytes compress differently in the
  // middle of the input and at its end.
  if (is_last_block) v[14] = ~v[14];
  // In each round the first four calls mix the columns of the 4 by 4 state and the last four its
  // diagonals, which spreads every column's result into the others.
  for (const unsigned char *s : blake2_sigma) {
    mix_g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix_g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix_g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix_g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix_g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix_g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix_g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix_g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) ctx->h[i] ^= v[i] ^ v[i + 8];
}

void vorn_BLAKE2Init(BLAKE2_context *ctx, uintnat hashlen, uintnat keylen,
                     const unsigned char *key) {
  // The parameters are folded into the first word only: a 32-byte digest without a key XORs in
  // 0x01010020. The digest length thus affects the whole hash, and Final must be given the same
  // hashlen.
  memcpy(ctx->h, blake2_iv, sizeof ctx->h);
  // Digest length, key length, fanout 1, depth 1.
  ctx->h[0] ^= hashlen | keylen << 8 | 0x01010000u;
  ctx->len[0] = ctx->len[1] = 0;
  ctx->numbytes = 0;
  if (keylen > 0) {
    uintnat n = keylen < 64 ? keylen : 64;
    memcpy(ctx->buffer, key, n);
    // The key is zero-padded to a full block and left in the buffer, not compressed, because with
    // empty input it is also the last block. It counts as 128 bytes of input.
    memset(ctx->buffer + n, 0, BLAKE2_block_size - n);
    ctx->numbytes = BLAKE2_block_size;
  }
}

// A full buffer is compressed only once more input is known to follow. With 100 bytes buffered, 28
// more just fill it; 29 more fill it, compress it and leave 1 byte buffered.
void vorn_BLAKE2Update(BLAKE2_context *ctx, const unsigned char *data, uintnat len) {
  if (ctx->numbytes > 0) {
    uintnat room = BLAKE2_block_size - ctx->numbytes;
    if (len <= room) {
      memcpy(ctx->buffer + ctx->numbytes, data, len);
      ctx->numbytes += (int)len;
      return;
    }
    memcpy(ctx->buffer + ctx->numbytes, data, room);
    vorn_BLAKE2Compress(ctx, ctx->buffer, BLAKE2_block_size, false);
    data += room;
    len -= room;
  }
  // The strict comparison keeps an exact final block out of the loop: 256 bytes on an empty buffer
  // compress one block and buffer the other 128.
  for (; len > BLAKE2_block_size; data += BLAKE2_block_size, len -= BLAKE2_block_size)
    vorn_BLAKE2Compress(ctx, data, BLAKE2_block_size, false);
  memcpy(ctx->buffer, data, len);
  ctx->numbytes = (int)len;
}

// The chaining state has 64 bytes, so hashlen must not exceed 64.
void vorn_BLAKE2Final(BLAKE2_context *ctx, uintnat hashlen, unsigned char *out) {
  memset(ctx->buffer + ctx->numbytes, 0, BLAKE2_block_size - ctx->numbytes);
  // The count passed is that of the real bytes, without the zero padding. Empty input without a
  // key compresses one zero block with a count of 0.
  vorn_BLAKE2Compress(ctx, ctx->buffer, ctx->numbytes, true);
  // Writes the state words in little-endian order: byte 9 is bits 8 to 15 of h[1].
  for (uintnat i = 0; i < hashlen; i++) out[i] = (unsigned char)(ctx->h[i / 8] >> (8 * (i % 8)));
}

// ---- The incremental value: a custom block whose payload points to a context ----

static void vorn_blake2_finalize(value ctx) {
  vorn_stat_free(*(BLAKE2_context **)Data_custom_val(ctx));
}

// With no comparison function set, structural comparison of two different contexts fails as an
// abstract value.
static const custom_operations vorn_blake2_operations = {
    "_blake2", vorn_blake2_finalize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

static BLAKE2_context *blake2_context_val(value v) {
  return *(BLAKE2_context **)Data_custom_val(v);
}

static const unsigned char *bytes_at(value s, value ofs) { return Bytes_val(s) + Long_val(ofs); }

VORN_PRIM value vorn_blake2_create(value hashlen, value key) {
  VORN_PARAM2(hashlen, key);
  VORN_LOCAL1(res);
  res = vorn_alloc_custom_mem(&vorn_blake2_operations, sizeof(BLAKE2_context *),
                              sizeof(BLAKE2_context));
  // Until the context exists the finaliser frees a null pointer.
  *(BLAKE2_context **)Data_custom_val(res) = nullptr;
  BLAKE2_context *ctx = (BLAKE2_context *)vorn_stat_alloc(sizeof(BLAKE2_context));
  // Bytes_val(key) is taken after both allocations, since a collection may move the key; the
  // parameter root keeps it up to date.
  vorn_BLAKE2Init(ctx, Long_val(hashlen), vorn_string_length(key), Bytes_val(key));
  *(BLAKE2_context **)Data_custom_val(res) = ctx;
  VORN_RETURN(res);
}

VORN_PRIM value vorn_blake2_update(value ctx, value buf, value ofs, value len) {
  // Nothing here allocates on the managed heap, so the raw pointer into buf stays valid throughout
  // the update.
  vorn_BLAKE2Update(blake2_context_val(ctx), bytes_at(buf, ofs), Long_val(len));
  return Val_unit;
}

VORN_PRIM value vorn_blake2_final(value ctx, value hashlen) {
  BLAKE2_context *c = blake2_context_val(ctx);
  value res = vorn_alloc_string(Long_val(hashlen));
  // The pointer into res is taken after its allocation, and nothing allocates while the digest is
  // written.
  vorn_BLAKE2Final(c, Long_val(hashlen), Bytes_val(res));
  return res;
}

VORN_PRIM value vorn_blake2_string(value hashlen, value key, value s, value ofs, value len) {
  BLAKE2_context ctx;
  unsigned char digest[64];
  vorn_BLAKE2Init(&ctx, Long_val(hashlen), vorn_string_length(key), Bytes_val(key));
  vorn_BLAKE2Update(&ctx, bytes_at(s, ofs), Long_val(len));
  vorn_BLAKE2Final(&ctx, Long_val(hashlen), digest);
  // The digest is built in a local array and the string allocated last, when key and s are no
  // longer needed, so they need no roots.
  return vorn_alloc_initialized_string(Long_val(hashlen), (const char *)digest);
}

VORN_PRIM value vorn_blake2_bytes(value hashlen, value key, value b, value ofs, value len) {
  return vorn_blake2_string(hashlen, key, b, ofs, len);
}
