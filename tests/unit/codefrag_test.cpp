// The code-fragment registry: lookups by address, number and digest, lazy and ignored digests,
// removal and the stop-the-world cleanup.
#include <gtest/gtest.h>

#include <cstring>

#include "vorn/codefrag.h"
#include "vorn/md5.h"

namespace {

struct registry : ::testing::Test {
  static void SetUpTestSuite() { vorn_init_codefrag(); }
};

} // namespace

TEST_F(registry, LookupByPcNumberAndDigest) {
  // Four fragments in one array, so that addresses around them are valid to form.
  static char storage[8 + 64 * 3 + 32 + 8];
  char *a = storage + 8, *b = a + 64, *c = b + 64, *d = c + 64;
  memset(a, 1, 64);
  memset(b, 2, 64);
  memset(c, 2, 64);  // same contents, hence same digest, as b
  int na = vorn_register_code_fragment(a, a + 64, DIGEST_NOW, nullptr);
  int nb = vorn_register_code_fragment(b, b + 64, DIGEST_LATER, nullptr);
  int nc = vorn_register_code_fragment(c, c + 64, DIGEST_NOW, nullptr);
  unsigned char given[16] = {9, 9, 9};
  int nd = vorn_register_code_fragment(d, d + 32, DIGEST_PROVIDED, given);
  EXPECT_LT(na, nb);
  EXPECT_LT(nb, nc);
  EXPECT_LT(nc, nd);

  code_fragment *fa = vorn_find_code_fragment_by_pc(a);
  code_fragment *fb = vorn_find_code_fragment_by_num(nb);
  code_fragment *fc = vorn_find_code_fragment_by_num(nc);
  code_fragment *fd = vorn_find_code_fragment_by_num(nd);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(fa->fragnum, na);
  EXPECT_EQ(fa->digest_status, DIGEST_PROVIDED);
  EXPECT_EQ(fb->digest_status, DIGEST_LATER);
  EXPECT_EQ(fb->code_start, b);
  EXPECT_EQ(fc->code_end, c + 64);
  EXPECT_EQ(vorn_find_code_fragment_by_pc(a + 63), fa);
  // One past the end belongs to no fragment unless another starts there.
  EXPECT_EQ(vorn_find_code_fragment_by_pc(d + 32) == fd, false);
  EXPECT_EQ(vorn_find_code_fragment_by_pc(d + 31), fd);
  EXPECT_NE(vorn_find_code_fragment_by_pc(a - 1), fa);
  EXPECT_EQ(vorn_find_code_fragment_by_num(nd + 1000), nullptr);

  unsigned char digest_a[16], digest_b[16];
  vorn_md5_block(digest_a, a, 64);
  vorn_md5_block(digest_b, b, 64);
  EXPECT_EQ(vorn_find_code_fragment_by_digest(digest_a), fa);
  // Lazy digests are computed on demand; among equal digests the lower start address wins.
  EXPECT_EQ(vorn_find_code_fragment_by_digest(digest_b), fb);
  EXPECT_EQ(fb->digest_status, DIGEST_PROVIDED);
  EXPECT_EQ(memcmp(vorn_digest_of_code_fragment(fb), digest_b, 16), 0);
  EXPECT_EQ(vorn_find_code_fragment_by_digest(given), fd);
}

TEST_F(registry, IgnoredDigestsAndRemoval) {
  static char code[16];
  memset(code, 7, sizeof code);
  int n = vorn_register_code_fragment(code, code + 16, DIGEST_IGNORE, nullptr);
  code_fragment *cf = vorn_find_code_fragment_by_num(n);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(vorn_digest_of_code_fragment(cf), nullptr);
  unsigned char digest[16];
  vorn_md5_block(digest, code, 16);
  EXPECT_EQ(vorn_find_code_fragment_by_digest(digest), nullptr);
  vorn_remove_code_fragment(cf);
  EXPECT_EQ(vorn_find_code_fragment_by_pc(code), nullptr);
  EXPECT_EQ(vorn_find_code_fragment_by_num(n), nullptr);
  vorn_code_fragment_cleanup_from_stw_single();
  // A new fragment at the same place is found again.
  int m = vorn_register_code_fragment(code, code + 16, DIGEST_NOW, nullptr);
  EXPECT_NE(m, n);
  EXPECT_EQ(vorn_find_code_fragment_by_pc(code + 8)->fragnum, m);
  EXPECT_EQ(vorn_find_code_fragment_by_digest(digest)->fragnum, m);
}
