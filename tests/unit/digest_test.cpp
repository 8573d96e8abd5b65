// Digests and the generator step against external references: the MD5 test suite of RFC 1321,
// BLAKE2b vectors of RFC 7693 and of the reference implementation's keyed test list, lengths
// around block boundaries (values from an independent library), and the L64X128 step against
// a separate Python implementation of the published mix.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "prim_support.h"
#include "vorn/blake2.h"
#include "vorn/digest.h"
#include "vorn/ints.h"
#include "vorn/io.h"
#include "vorn/lxm.h"

namespace {

using Digests = PrimitiveTest;

std::string hex(value s) {
  std::string out;
  char buf[3];
  for (mlsize_t i = 0; i < vorn_string_length(s); i++) {
    snprintf(buf, sizeof buf, "%02x", Byte_u(s, i));
    out += buf;
  }
  return out;
}

// The bytes 0, 1, 2, ... (mod 256).
std::string counting(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (char)i;
  return s;
}

value string_of(const std::string &s) { return vorn_alloc_initialized_string(s.size(), s.data()); }

std::string md5(value s) {
  return hex(vorn_md5_string(s, Val_int(0), Val_long(vorn_string_length(s))));
}

std::string blake2(int hashlen, const std::string &key, const std::string &msg) {
  VORN_PARAM0;
  VORN_LOCAL2(k, m);
  k = string_of(key);
  m = string_of(msg);
  value digest = vorn_blake2_string(Val_int(hashlen), k, m, Val_int(0), Val_long(msg.size()));
  vorn_state->local_roots = vorn__frame;
  return hex(digest);
}

}  // namespace

TEST_F(Digests, Md5Rfc1321Suite) {
  struct {
    const char *msg, *digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &c : suite) EXPECT_EQ(md5(str(c.msg)), c.digest) << c.msg;
}

TEST_F(Digests, Md5PaddingBoundariesAndRanges) {
  struct {
    int len;
    const char *digest;
  } cases[] = {{55, "6912ee65fff2d9f9ce2508cddf8bcda0"},
               {56, "51fdd1acda72405dfdfa03fcb85896d7"},
               {63, "48a6295221902e8e0938f773a7185e72"},
               {64, "b2d3f56bc197fd985d5965079b5e7148"},
               {65, "8bd7053801c768420faf816fadba971c"}};
  for (auto &c : cases) EXPECT_EQ(md5(string_of(counting(c.len))), c.digest) << c.len;
  value s = str("xxabcyy");
  EXPECT_EQ(hex(vorn_md5_bytes(s, Val_int(2), Val_int(3))), "900150983cd24fb0d6963f7d28e17f72");
}

namespace {
// A descriptor at the start of a scratch file holding the bytes.
int scratch_descriptor(const char *name, const std::string &contents) {
  FILE *f = fopen(name, "w+b");
  fwrite(contents.data(), 1, contents.size(), f);
  fflush(f);
  fseek(f, 0, SEEK_SET);
  int fd = dup(fileno(f));
  fclose(f);
  return fd;
}
}  // namespace

TEST_F(Digests, Md5OfChannels) {
  const char *name = "digest_test_channel.tmp";
  std::string rest;
  for (int i = 0; i < 4997; i++) rest += (char)(i % 251);
  channel *ch = vorn_open_descriptor_in(scratch_descriptor(name, "abc" + rest));
  EXPECT_EQ(hex(vorn_md5_channel(ch, 3)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(vorn_md5_channel(ch, -1)), "23e71574cb4b0eccca04e67c2703a036");  // past 4096
  EXPECT_EQ(hex(vorn_md5_channel(ch, 0)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(raised_text([&] { vorn_md5_channel(ch, 1); }), "End_of_file");
  vorn_close_channel(ch);
  ch = vorn_open_descriptor_in(scratch_descriptor(name, "abc" + rest));
  EXPECT_EQ(hex(vorn_md5_channel(ch, 5000)), "03142aa3c81e54052a1afc352576c601");
  vorn_close_channel(ch);
  remove(name);
}

TEST_F(Digests, Blake2bRfc7693AndKeyedVectors) {
  EXPECT_EQ(blake2(64, "", "abc"),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The reference implementation's keyed list: key 00..3f, messages of 0 and 255 bytes.
  EXPECT_EQ(blake2(64, counting(64), ""),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
  EXPECT_EQ(blake2(64, counting(64), counting(256)),
            "b72071e096277edebb8ee5134dd3714996307ba3a55aa4733d412abbe28e909e"
            "10e57e6fbfb4ef53b3b960518294ff889a90829254412e2a60b85add07a3674f");
}

TEST_F(Digests, Blake2bBlockBoundariesOneShotAndIncremental) {
  struct {
    int len;
    const char *digest;
  } cases[] = {
      {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {1, "03170a2e7597b7b7e3d84c05391d139a62b157e78786d8c082f29dcf4c111314"},
      {127, "f2fe67ff342e21b8f45e8f2e0bcd1d9243245d50ee6c78042e9c491388791c72"},
      {128, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
      {129, "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9"},
      {255, "1d0850ee9bca0abc9601e9deabe1418fedec2fb6ac4150bd5302d2430f9be943"},
      {256, "39a7eb9fedc19aabc83425c6755dd90e6f9d0c804964a1f4aaeea3b9fb599835"},
      {257, "45f7f084c30bac7cbae2e1963bc6e6b0d8cb227a12927e97fb941d288fb1f9a3"},
  };
  VORN_PARAM0;
  VORN_LOCAL2(msg, ctx);
  for (auto &c : cases) {
    EXPECT_EQ(blake2(32, "", counting(c.len)), c.digest) << c.len;
    msg = string_of(counting(c.len));
    // Split at every point from 0 to 3 and at the block size: the same digest.
    for (int cut : {0, 1, 2, 3, 128}) {
      if (cut > c.len) continue;
      ctx = vorn_blake2_create(Val_int(32), str(""));
      vorn_blake2_update(ctx, msg, Val_int(0), Val_int(cut));
      vorn_blake2_update(ctx, msg, Val_int(cut), Val_int(c.len - cut));
      EXPECT_EQ(hex(vorn_blake2_final(ctx, Val_int(32))), c.digest) << c.len << "/" << cut;
    }
  }
  // The dead incremental values free their contexts when the minor heap is emptied.
  ctx = Val_unit;
  vorn_minor_collection();
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Digests, Blake2bBufferKeepsTheLastBlock) {
  BLAKE2_context ctx;
  unsigned char data[129] = {0};
  vorn_BLAKE2Init(&ctx, 64, 0, nullptr);
  vorn_BLAKE2Update(&ctx, data, 128);
  EXPECT_EQ(ctx.numbytes, 128);
  EXPECT_EQ(ctx.len[0], 0u);
  vorn_BLAKE2Init(&ctx, 64, 0, nullptr);
  vorn_BLAKE2Update(&ctx, data, 129);
  EXPECT_EQ(ctx.numbytes, 1);
  EXPECT_EQ(ctx.len[0], 128u);
  // A key is a full first block; with an empty message it is the final block (counter 128).
  vorn_BLAKE2Init(&ctx, 64, 3, (const unsigned char *)"key");
  EXPECT_EQ(ctx.numbytes, 128);
  unsigned char out[64];
  vorn_BLAKE2Final(&ctx, 64, out);
  EXPECT_EQ(ctx.len[0], 128u);
}

namespace {
// A stand-in for the generator's state bigarray: a custom block whose first payload word is
// the data pointer, as in a bigarray's descriptor.
const custom_operations state_ops = {"_test_lxm", nullptr, nullptr, nullptr,
                                     nullptr,     nullptr, nullptr, nullptr};
}  // namespace

TEST_F(Digests, LxmStepMatchesTheReferenceMix) {
  uint64_t state[4] = {0x9e3779b97f4a7c15ull, 0x0123456789abcdefull, 0xfedcba9876543210ull,
                       0x0f0f0f0f0f0f0f0full};
  uint64_t copy[4];
  memcpy(copy, state, sizeof state);
  value st = vorn_alloc_custom(&state_ops, sizeof(void *), 0, 1);
  *(uint64_t **)Data_custom_val(st) = state;
  EXPECT_EQ(vorn_lxm_next_unboxed(st), 0x28aeaa86e2224031ull);
  EXPECT_EQ((uint64_t)Int64_val(vorn_lxm_next(st)), 0xa9bdf56cc1cc5508ull);
  EXPECT_EQ(vorn_lxm_next_unboxed(st), 0x72218e36def88671ull);
  EXPECT_EQ(state[0], 0x9e3779b97f4a7c15ull);
  EXPECT_EQ(state[1], 0x2c1dcbd6d63522feull);
  EXPECT_EQ(state[2], 0x4060aeefa1100030ull);
  EXPECT_EQ(state[3], 0x5fa03bfd7170ce6eull);
  // Stepping a copy of the initial state gives the same first output.
  *(uint64_t **)Data_custom_val(st) = copy;
  EXPECT_EQ(vorn_lxm_next_unboxed(st), 0x28aeaa86e2224031ull);
}
