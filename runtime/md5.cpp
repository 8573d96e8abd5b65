// MD5 message digests (RFC 1321): the incremental context and the one-shot digest.
#include "vorn/md5.h"

#include <cstring>

// Words are read and written little-endian, the host's byte order.
static uint32_t load_le32(const unsigned char *p) {
  // Each byte is widened to uint32_t before its shift, so the top one never reaches a sign bit,
  // and p needs no alignment. Bytes 01 02 03 04 give 0x04030201.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void store_le32(unsigned char *p, uint32_t w) {
  p[0] = (unsigned char)w;
  p[1] = (unsigned char)(w >> 8);
  p[2] = (unsigned char)(w >> 16);
  p[3] = (unsigned char)(w >> 24);
}

static void transform_bytes(uint32_t *buf, const unsigned char *block) {
  uint32_t in[16];
  for (int i = 0; i < 16; i++) in[i] = load_le32(block + 4 * i);
  vorn_MD5Transform(buf, in);
}

// Must run before the first vorn_MD5Update. The in buffer stays unset, since its bytes are written
// before a transform reads them.
void vorn_MD5Init(MD5Context *ctx) {
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
}

// A message may be split over calls in any way with the same digest. Between calls, in holds the
// tail of fewer than 64 bytes, whose length is derived from the bit count rather than stored.
void vorn_MD5Update(MD5Context *ctx, const unsigned char *data, uintnat len) {
  uint32_t t = ctx->bits[0];
  ctx->bits[0] = t + ((uint32_t)len << 3);
  // A sum below the old count means that the low word wrapped, so 1 is carried. The next line adds
  // the bits lost in the shift by 3: for len 0x20000000 the low word gains 0 and the high word 1.
  if (ctx->bits[0] < t) ctx->bits[1]++;
  ctx->bits[1] += (uint32_t)len >> 29;
  // Uses the count from before this call: 448 bits mean 56 bytes waiting and room for 8.
  uint32_t used = (t >> 3) & 0x3f;
  if (used != 0) {
    uint32_t room = 64 - used;
    if (len < room) {
      memcpy(ctx->in + used, data, len);
      return;
    }
    memcpy(ctx->in + used, data, room);
    transform_bytes(ctx->buf, ctx->in);
    data += room;
    len -= room;
  }
  for (; len >= 64; data += 64, len -= 64) transform_bytes(ctx->buf, data);
  memcpy(ctx->in, data, len);
}

void vorn_MD5Final(unsigned char *digest, MD5Context *ctx) {
  uint32_t count = (ctx->bits[0] >> 3) & 0x3f;
  unsigned char *p = ctx->in + count;
  *p++ = 0x80;
  // Room left after the 0x80 byte. A 3-byte tail leaves 60, of which 52 are zeroed, up to offset
  // 56. A 60-byte tail leaves 3, too few for the 8-byte length, so that block is filled with zeros
  // and the length goes into another one.
  count = 64 - 1 - count;
  if (count < 8) {
    memset(p, 0, count);
    transform_bytes(ctx->buf, ctx->in);
    memset(ctx->in, 0, 56);
  } else {
    memset(p, 0, count - 8);
  }
  store_le32(ctx->in + 56, ctx->bits[0]);
  store_le32(ctx->in + 60, ctx->bits[1]);
  transform_bytes(ctx->buf, ctx->in);
  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, ctx->buf[i]);
  memset(ctx, 0, sizeof *ctx);
}

// The four auxiliary functions and one step of the transform.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
// Takes the bits of x where z is set and of y elsewhere. The macros do not parenthesise their
// arguments, so x, y and z should be plain variables.
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
// w is assigned and evaluated several times; s must lie between 1 and 31, since shifting by 32 is
// undefined.
#define MD5STEP(f, w, x, y, z, data, s) \
  (w += f(x, y, z) + data, w = w << s | w >> (32 - s), w += x)

// Folds one block of 16 words into the four-word state. The register roles turn by one place at
// each step and each result feeds the next, so steps cannot be reordered.
void vorn_MD5Transform(uint32_t *buf, const uint32_t *in) {
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  MD5STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
  MD5STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
  MD5STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
  MD5STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
  MD5STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
  MD5STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
  MD5STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
  MD5STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
  MD5STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
  MD5STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
  MD5STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
  MD5STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
  MD5STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
  MD5STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
  MD5STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
  MD5STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

  // Words are taken five apart in this round, three apart in the next and seven in the last,
  // modulo 16: here 1, 6, 11, 0.
  MD5STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
  MD5STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
  MD5STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
  MD5STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
  MD5STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
  MD5STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
  MD5STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
  MD5STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
  MD5STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
  MD5STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
  MD5STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
  MD5STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
  MD5STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
  MD5STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
  MD5STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
  MD5STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

  MD5STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
  MD5STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
  MD5STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
  MD5STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
  MD5STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
  MD5STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
  MD5STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
  MD5STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
  MD5STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
  MD5STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
  MD5STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
  MD5STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
  MD5STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
  MD5STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
  MD5STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
  MD5STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

  MD5STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
  MD5STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
  MD5STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
  MD5STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
  MD5STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
  MD5STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
  MD5STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
  MD5STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
  MD5STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
  MD5STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
  MD5STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
  MD5STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
  MD5STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
  MD5STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
  MD5STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
  MD5STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

  // The state from before the block is added in, which is why the rounds work on copies.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

void vorn_md5_block(unsigned char digest[16], const void *data, uintnat len) {
  MD5Context ctx;
  vorn_MD5Init(&ctx);
  vorn_MD5Update(&ctx, (const unsigned char *)data, len);
  vorn_MD5Final(digest, &ctx);
}
