// The marshal writer against byte examples of the format, the size fields, sharing, and the
// reader decoding what the writer wrote.
#include <gtest/gtest.h>

#include "marshal.h"

using namespace vorntool;

namespace {

// Takes ints because a braced list of char would not compile for values such as 0x84 where char is
// signed.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back((char)b);
  return s;
}

// The item bytes of a message (after the 20-byte header).
std::string items(const data &v, bool sharing = true) {
  return marshal(v, sharing).substr(marshal_small_header_size);
}

// `index` counts 4-byte big-endian fields: 1 is the length of the items, 2 the object count, 3 and
// 4 the sizes in words on 32-bit and 64-bit platforms. The cast to `uint8_t` prevents sign
// extension of bytes above 0x7F, which would spoil the higher bits.
uint32_t header_field(const std::string &message, int index) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | (uint8_t)message[4 * index + i];
  return v;
}

struct item_case {
  const char *what;
  data value;
  std::string expected;
};

// A forward block is replaced by the value it points to, so a forward to "a" is written as just
// the string. A forward to a float must stay a block of its own.
TEST(Marshal, ItemsOfEachKind) {
  std::string s256(256, 'x');
  // The values sit on both sides of each change of form. Integers from 0 to 63 are one byte, 0x40
  // plus the value; others use codes 00, 01 or 02 with 1, 2 or 4 bytes. Strings under 32 bytes put
  // the length into the code. A block with under 8 fields and a tag under 16 is one byte, 0x80 +
  // 16 * fields + tag, so a pair is 0xA0; larger ones take 08 and a header word. Float bytes are
  // little-endian, while int32, int64 and nativeint contents are big-endian.
  const item_case cases[] = {
      {"0", make_int(0), bytes({0x40})},
      {"63", make_int(63), bytes({0x7F})},
      {"64", make_int(64), bytes({0x00, 0x40})},
      {"-1", make_int(-1), bytes({0x00, 0xFF})},
      {"-128", make_int(-128), bytes({0x00, 0x80})},
      {"128", make_int(128), bytes({0x01, 0x00, 0x80})},
      {"-32768", make_int(-32768), bytes({0x01, 0x80, 0x00})},
      {"32768", make_int(32768), bytes({0x02, 0x00, 0x00, 0x80, 0x00})},
      {"-32769", make_int(-32769), bytes({0x02, 0xFF, 0xFF, 0x7F, 0xFF})},
      {"largest", make_int(max_immediate), bytes({0x02, 0x3F, 0xFF, 0xFF, 0xFF})},
      {"empty string", make_string(""), bytes({0x20})},
      {"string of 31", make_string(std::string(31, 'a')), bytes({0x3F}) + std::string(31, 'a')},
      {"string of 32", make_string(std::string(32, 'a')), bytes({0x09, 32}) + std::string(32, 'a')},
      {"string of 256", make_string(s256), bytes({0x0A, 0, 0, 1, 0}) + s256},
      {"block of tag 20", make_block(20, {make_int(1)}), bytes({0x08, 0x00, 0x00, 0x07, 0x14, 0x41})},
      {"pair", make_block(0, {make_int(1), make_int(2)}), bytes({0xA0, 0x41, 0x42})},
      {"block of 8 fields", make_block(3, std::vector<data>(8, make_int(0))),
       bytes({0x08, 0, 0, 0x23, 0x03}) + std::string(8, 0x40)},
      {"atom of tag 5", make_block(5, {}), bytes({0x85})},
      {"atom of tag 16", make_block(16, {}), bytes({0x08, 0, 0, 0x03, 0x10})},
      {"closure", make_block(closure_tag, {make_int(2)}), bytes({0x08, 0, 0, 0x07, 0xF7, 0x42})},
      {"float 1.0", make_float(1.0), bytes({0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"empty float array", make_float_array({}), bytes({0x80})},
      {"float array of 1", make_float_array({-2.0}), bytes({0x0E, 1, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {"int32", make_int32(-2), bytes({0x19, '_', 'i', 0, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"int64", make_int64(1), bytes({0x19, '_', 'j', 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"nativeint", make_nativeint(5), bytes({0x19, '_', 'n', 0, 1, 0, 0, 0, 5})},
      {"custom with sizes", make_custom("_x", "ab", 2, 3, false),
       bytes({0x18, '_', 'x', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'})},
      {"code pointer", make_code_pointer(8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       bytes({0x10, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"forward to a string", make_block(forward_tag, {make_string("a")}), bytes({0x21, 'a'})},
      {"forward to a float stays", make_block(forward_tag, {make_float(0.0)}),
       bytes({0x08, 0, 0, 0x07, 0xFA, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto &c : cases) EXPECT_EQ(items(c.value), c.expected) << c.what;
}

TEST(Marshal, FloatArrayCounts) {
  // 255 is the largest count that fits the one-byte form 0E. From 256 on the code is 07 with a
  // four-byte big-endian count.
  EXPECT_EQ(items(make_float_array(std::vector<double>(256, 0.0))).substr(0, 5), bytes({0x07, 0, 0, 1, 0}));
  EXPECT_EQ(items(make_float_array(std::vector<double>(255, 0.0))).substr(0, 2), bytes({0x0E, 0xFF}));
}

TEST(Marshal, PairMessage) {
  // After the magic number come the length of 3 item bytes, 1 object, and 3 words for both
  // platforms: a header and two fields.
  std::string expected = bytes({0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 3,
                                0xA0, 0x41, 0x42});
  EXPECT_EQ(marshal(make_block(0, {make_int(1), make_int(2)})), expected);
}

TEST(Marshal, SharedString) {
  data s = make_string("abc");
  data v = make_block(0, {s, s});
  std::string shared = marshal(v, true);
  // The distance counts back from the next object number. The block is 0 and the string 1, so the
  // next is 2 and the reference is 2 - 1 = 1.
  EXPECT_EQ(shared.substr(20), bytes({0xA0, 0x23, 'a', 'b', 'c', 0x04, 0x01}));
  EXPECT_EQ(header_field(shared, 2), 2u);  // the block and the string
  std::string unshared = marshal(v, false);
  EXPECT_EQ(unshared.substr(20), bytes({0xA0, 0x23, 'a', 'b', 'c', 0x23, 'a', 'b', 'c'}));
  // Without sharing no object is numbered, so the count is 0 even though the message holds three.
  EXPECT_EQ(header_field(unshared, 2), 0u);
  EXPECT_EQ(header_field(unshared, 3), 3u + 2 + 2);  // sizes count both copies
}

TEST(Marshal, SharedDistancesUseTheWidthTheyNeed) {
  // The target is object 1 (after the block); `others` objects later the distance is `others`.
  for (auto [others, code] : {std::pair{255, 0x04}, {256, 0x05}, {65535, 0x05}, {65536, 0x06}}) {
    data target = make_string("t");
    std::vector<data> fields{target};
    // Each empty string is an object of its own and takes a number. With 254 of them the numbers 2
    // to 255 are used, the next is 256, and the target is 256 - 1 = 255 back.
    for (int i = 0; i < others - 1; i++) fields.push_back(make_string(""));
    fields.push_back(target);
    std::string m = items(make_block(0, fields));
    // The shared item ends the message, so its code is found from the end: one code byte plus 1, 2
    // or 4 bytes of distance.
    size_t at = m.size() - (code == 0x04 ? 2 : code == 0x05 ? 3 : 5);
    EXPECT_EQ((uint8_t)m[at], code) << others;
  }
}

TEST(Marshal, SizeFields) {
  // Sizes are in words and include each header. A string needs at least one byte of padding:
  // "abcd" fills 5 bytes, which is 2 + 1 words on 32 bits and 1 + 1 on 64. An empty block adds
  // nothing. Custom values have one more word before their contents, so contents of 5 and 9 bytes
  // give 1 + 1 + 2 = 4 on both.
  struct size_case {
    data value;
    uint32_t size_32, size_64;
  } cases[] = {
      {make_string(""), 2, 2},
      {make_string("abc"), 2, 2},
      {make_string("abcd"), 3, 2},
      {make_string("abcdefgh"), 4, 3},
      {make_float(0.5), 3, 2},
      {make_float_array({1, 2, 3}), 7, 4},
      {make_block(0, {make_int(1), make_block(1, {})}), 3, 3},
      {make_int32(1), 3, 3},
      {make_int64(1), 4, 3},
      {make_nativeint(1), 3, 3},
      {make_custom("_x", "", 5, 9, false), 4, 4},
      {make_block(closure_tag, {make_code_pointer(0, {}), make_int(2)}), 3, 3},
  };
  for (const auto &c : cases) {
    std::string m = marshal(c.value);
    EXPECT_EQ(header_field(m, 3), c.size_32) << m.size();
    EXPECT_EQ(header_field(m, 4), c.size_64) << m.size();
  }
}

TEST(Marshal, InfixPointerWritesItsClosure) {
  data closure = make_block(closure_tag, {make_code_pointer(0, {}), make_int(1 << 20), make_int(0x6F9 >> 1),
                                          make_code_pointer(12, {}), make_int(2)});
  // The 12 is a byte offset on 32 bits: three 4-byte fields come before field 3, the second code
  // pointer, and the infix pointer leads there.
  data v = make_block(0, {closure, make_infix_pointer(12, closure)});
  std::string m = items(v);
  // ... then 11 00 00 00 0C and the closure as a shared item (distance 1: only the closure
  // was numbered after the pair).
  EXPECT_EQ(m.substr(m.size() - 7), bytes({0x11, 0, 0, 0, 12, 0x04, 0x01}));
}

TEST(Marshal, ReaderDecodesWhatTheWriterWrote) {
  data s = make_string("shared");
  data v = make_block(3, {make_int(-5), s, make_float(-0.25), make_float_array({1.5, 2.5}), s,
                          make_list({make_int(1), make_int(2)}), make_int32(7), make_int64(-9),
                          make_nativeint(11), make_block(200, {}), make_string(std::string(300, 'q'))});
  for (bool sharing : {true, false}) {
    std::string m = marshal(v, sharing);
    unmarshalled u = unmarshal(m);
    EXPECT_TRUE(equal(u.value, v));
    EXPECT_EQ(u.length, m.size());
    EXPECT_FALSE(u.cyclic);
    // Both occurrences of `s` come back as one node with sharing and as two equal nodes without.
    // `equal` alone could not tell these apart.
    EXPECT_EQ(u.value->fields[1] == u.value->fields[4], sharing);
  }
}

TEST(Marshal, LongListsNeedNoDeepStack) {
  // Writing, reading and destroying walk the list without recursion.
  const size_t n = 200000;
  std::string m = marshal(make_list(std::vector<data>(n, make_int(7))));
  // Each cell takes two bytes, the pair code A0 and the integer 7, and the end of the list takes
  // one more.
  EXPECT_EQ(m.size(), 20 + 2 * n + 1);
  unmarshalled u = unmarshal(m);
  size_t length = 0;
  // The list ends in an integer, so the walk stops at the first node that is not a block.
  for (const data_node *c = u.value.get(); c->kind == data_kind::block; c = c->fields[1].get()) length++;
  EXPECT_EQ(length, n);
}

TEST(Marshal, ReaderKeepsCyclesAlive) {
  // A list cell whose tail is the cell itself: A0 41 04 01.
  std::string m = bytes({0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 3, 0xA0, 0x41, 0x04, 0x01});
  unmarshalled u = unmarshal(m);
  EXPECT_TRUE(u.cyclic);
  EXPECT_EQ(u.value->fields[1], u.value);
}

struct bad_case {
  const char *what;
  std::string items;
  size_t offset;  // of the error, from the start of the message
};

TEST(Marshal, ReaderRefusesMalformedItems) {
  // The expected offset is where reading fails, not where the item starts. The items begin at byte
  // 20, so a string cut short after its code fails at 21, and the nativeint marker behind 19 '_'
  // 'n' 00 is at 24.
  const bad_case cases[] = {
      {"ill-formed code", bytes({0x1A}), 20},
      {"64-bit block", bytes({0x13, 0, 0, 0, 0, 0, 0, 0, 0}), 20},
      {"int64 item", bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 1}), 20},
      {"shared before any object", bytes({0x04, 0x01}), 20},
      {"truncated string", bytes({0x25, 'a'}), 21},
      {"block missing a field", bytes({0xA0, 0x41}), 22},
      {"legacy custom", bytes({0x12}), 20},
      {"unknown fixed custom", bytes({0x19, 'z', 0}), 20},
      {"bad nativeint marker", bytes({0x19, '_', 'n', 0, 3, 0, 0, 0, 0}), 24},
  };
  for (const auto &c : cases) {
    // The header has the right length but leaves the object count and sizes at zero. The error in
    // the items must therefore be reported before those fields are compared. One length byte is
    // enough for items this short.
    std::string m = bytes({0x84, 0x95, 0xA6, 0xBE}) + std::string(16, '\0') + c.items;
    uint32_t len = (uint32_t)c.items.size();
    m[7] = (char)len;
    try {
      unmarshal(m);
      // Without this, a message that is wrongly accepted would pass the test silently.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const format_error &e) {
      EXPECT_EQ(e.offset, c.offset) << c.what << ": " << e.what();
    }
  }
}

TEST(Marshal, ReaderChecksTheHeader) {
  std::string good = marshal(make_block(0, {make_int(1), make_int(2)}));
  auto refused = [](std::string m) {
    try {
      unmarshal(m);
    } catch (const format_error &) {
      return true;
    }
    return false;
  };
  // Each copy differs from the valid message in a single header byte. The true length is 3, the
  // object count 1 and the 32-bit size 3, and the last three changes make each of them one too
  // large.
  std::string bad_magic = good, big = good, long_len = good, wrong_count = good, wrong_size = good;
  bad_magic[3] = 0;
  big[3] = (char)0xBF;
  long_len[7] = 4;
  wrong_count[11] = 2;
  wrong_size[15] = 4;
  // The ten-byte prefix ends in the middle of the header.
  for (const auto &m : {bad_magic, big, long_len, wrong_count, wrong_size, good.substr(0, 10)}) EXPECT_TRUE(refused(m));
  // The unchanged message must be accepted, which shows that the refusals come from the changed
  // bytes.
  EXPECT_FALSE(refused(good));
}

} // namespace
