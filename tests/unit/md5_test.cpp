// MD5 digests: the RFC 1321 test vectors, messages across the padding and block boundaries,
// and incremental updates split anywhere giving the one-shot digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vorn/md5.h"

namespace {

// Two hex digits and the terminator fill b exactly. The %02x keeps leading zeros, so byte 0x0a
// gives "0a" and sixteen bytes make 32 characters.
std::string hex(const unsigned char d[16]) {
  std::string s;
  char b[3];
  for (int i = 0; i < 16; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string md5(const std::string &m) {
  unsigned char d[16];
  vorn_md5_block(d, m.data(), m.size());
  return hex(d);
}

} // namespace

// Padding adds one marker byte and an eight-byte length, so 55 bytes still fit one 64-byte block
// (55 + 1 + 8 = 64) while 56 spill into a second.
TEST(Md5, KnownDigests) {
  struct {
    std::string message;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto &c : cases) EXPECT_EQ(md5(c.message), c.digest) << c.message.size();
}

TEST(Md5, SplitUpdatesGiveTheOneShotDigest) {
  std::string m(1000, 'a');
  // A split at 0 makes the first update empty; 63, 64 and 65 leave the first block one byte short,
  // exactly full, and one byte into the next.
  for (size_t split : {0u, 1u, 63u, 64u, 65u, 500u, 999u}) {
    MD5Context ctx;
    vorn_MD5Init(&ctx);
    vorn_MD5Update(&ctx, (const unsigned char *)m.data(), split);
    vorn_MD5Update(&ctx, (const unsigned char *)m.data() + split, m.size() - split);
    unsigned char d[16];
    vorn_MD5Final(d, &ctx);
    EXPECT_EQ(hex(d), "cabe45dcc9ae5b66ba86600cca6b8ba8") << split;
    // The digest lives in d, outside the context, so it survives the clearing.
    EXPECT_EQ(ctx.buf[0], 0u);  // the context is cleared
  }
}
