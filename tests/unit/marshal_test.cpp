// The serializer and deserializer: round trips, the format's byte examples and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/gc_ctrl.h"
#include "vorn/hash.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/minor_gc.h"
#include "vorn/obj.h"
#include "vorn/roots.h"

namespace {

// Checks the serialized form of runtime values from both sides. Values built by the `make_`
// helpers go through `marshal` into a plain C++ byte vector, which the tests inspect through
// `items` and `header_field` or pass to `unmarshal`, comparing the copy with the original by
// `same`. In the other direction, `message` assembles input by hand, mostly malformed, to check
// the error each defect gives. The helpers allocate on the runtime's heap, so a value that must
// outlive another allocation is kept in a `rooted`.
typedef std::vector<unsigned char> bytes;

class Marshal : public ::testing::Test {
protected:
  void SetUp() override { vorn_test_start_runtime(); }
};

// Builds the option list by prepending, so the flags end up in reverse order. In these tests 0
// turns sharing off and 1 allows closures.
value flag_list(std::initializer_list<int> flags) {
  rooted l;
  l.v = Val_emptylist;
  for (int f : flags) l.v = vorn_alloc_2(0, Val_int(f), l.v);
  return l.v;
}

bytes marshal(value v, std::initializer_list<int> flags = {}) {
  // Building the flag list allocates, which may move `v`; the rooted copy is the one to use
  // afterwards.
  rooted keep;
  keep.v = v;
  value f = flag_list(flags);
  value m = vorn_output_value_to_bytes(keep.v, f);
  // Copying into C++ memory at once frees callers from rooting the message.
  return bytes(Bytes_val(m), Bytes_val(m) + vorn_string_length(m));
}

value to_bytes_value(const bytes &b) {
  return vorn_alloc_initialized_string(b.size(), (const char *)b.data());
}

value unmarshal(const bytes &b) { return vorn_input_value_from_bytes(to_bytes_value(b), Val_int(0)); }

// The items after the 20-byte header.
bytes items(const bytes &m) { return bytes(m.begin() + 20, m.end()); }

// Header fields are 32-bit and big-endian: 0 is the magic number, 1 the length of the data after
// the header, 2 the number of objects and 3 the size in words.
uint32_t header_field(const bytes &m, int i) {
  return ((uint32_t)m[4 * i] << 24) | ((uint32_t)m[4 * i + 1] << 16) | ((uint32_t)m[4 * i + 2] << 8) |
         m[4 * i + 3];
}

// Structural equality, following sharing the same way on both sides.
bool same(value a, value b, int depth = 0) {
  if (depth > 100000) return true;
  if (Is_long(a) || Is_long(b)) return a == b;
  if (Tag_val(a) != Tag_val(b) || Wosize_val(a) != Wosize_val(b)) return false;
  tag_t t = Tag_val(a);
  if (t == Custom_tag)
    return Custom_ops_val(a) == Custom_ops_val(b) &&
           memcmp(Data_custom_val(a), Data_custom_val(b), Bosize_val(a) - 4) == 0;
  if (t >= No_scan_tag) return memcmp((void *)a, (void *)b, Bosize_val(a)) == 0;
  // A closure's function slots are raw words.
  mlsize_t from = t == Closure_tag ? Start_env_closinfo(Closinfo_val(a)) : 0;
  if (memcmp((void *)a, (void *)b, Bsize_wsize(from)) != 0) return false;
  for (mlsize_t i = from; i < Wosize_val(a); i++)
    if (!same(Field(a, i), Field(b, i), depth + 1)) return false;
  return true;
}

value make_string(size_t n) {
  std::string s(n, 'x');
  // A repeating alphabet makes shifted or dropped bytes show up, which a string of one letter
  // would hide.
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + i % 26);
  return vorn_alloc_initialized_string(n, s.data());
}

value make_float_array(mlsize_t n) {
  value a = vorn_alloc_float_array(n);
  for (mlsize_t i = 0; i < n; i++) Store_double_flat_field(a, i, 0.5 + (double)i);
  return a;
}

value make_block(tag_t tag, mlsize_t size) {
  value b = vorn_alloc(size, tag);
  // The fields are immediate integers, so plain stores will do even for a block too large for the
  // young heap. Field 2 holds 2000006, a value the object test relies on.
  for (mlsize_t i = 0; i < size; i++) Field(b, i) = Val_long((intnat)i * 1000003);
  return b;
}

value make_list(int n) {
  rooted l;
  l.v = Val_emptylist;
  for (int i = 0; i < n; i++) l.v = vorn_alloc_2(0, Val_int(i), l.v);
  return l.v;
}

value make_double(double d) {
  // Two 4-byte words hold the 8-byte double.
  value v = vorn_alloc_small(2, Double_tag);
  Store_double_val(v, d);
  return v;
}

} // namespace

TEST_F(Marshal, RoundTripsATableOfValues) {
  struct maker {
    const char *what;
    value (*make)();
  };
  // The entries sit on both sides of the points where the encoding changes form, such as 63 and 64
  // for integers, 31 and 32 or 255 and 256 for strings, and tag 15 and 16 for blocks.
  const maker table[] = {
      {"0", [] { return Val_int(0); }},
      {"63", [] { return Val_int(63); }},
      {"64", [] { return Val_int(64); }},
      {"-1", [] { return Val_int(-1); }},
      {"127", [] { return Val_int(127); }},
      {"128", [] { return Val_int(128); }},
      {"-128", [] { return Val_int(-128); }},
      {"-129", [] { return Val_int(-129); }},
      {"32767", [] { return Val_int(32767); }},
      {"32768", [] { return Val_int(32768); }},
      {"-32768", [] { return Val_int(-32768); }},
      {"-32769", [] { return Val_int(-32769); }},
      {"max_int", [] { return Val_long(Max_long); }},
      {"min_int", [] { return Val_long(Min_long); }},
      {"empty string", [] { return make_string(0); }},
      {"string 31", [] { return make_string(31); }},
      {"string 32", [] { return make_string(32); }},
      {"string 255", [] { return make_string(255); }},
      {"string 256", [] { return make_string(256); }},
      {"string 100000", [] { return make_string(100000); }},
      {"float", [] { return make_double(-2.75); }},
      {"float nan", [] { return make_double(NAN); }},
      {"float array 1", [] { return make_float_array(1); }},
      {"float array 255", [] { return make_float_array(255); }},
      {"float array 256", [] { return make_float_array(256); }},
      {"block tag 15 size 7", [] { return make_block(15, 7); }},
      {"block tag 0 size 8", [] { return make_block(0, 8); }},
      {"block tag 16", [] { return make_block(16, 1); }},
      {"block of 256 fields (young)", [] { return make_block(3, 256); }},
      {"block of 300 fields (shared heap)", [] { return make_block(3, 300); }},
      {"atom of tag 5", [] { return vorn_atom(5); }},
      {"list of 10000", [] { return make_list(10000); }},
      {"int32 min", [] { return vorn_copy_int32(INT32_MIN); }},
      {"int64 max", [] { return vorn_copy_int64(INT64_MAX); }},
      {"int64 -2", [] { return vorn_copy_int64(-2); }},
      {"nativeint -7", [] { return vorn_copy_nativeint(-7); }},
  };
  for (const maker &m : table) {
    for (bool sharing : {true, false}) {
      rooted original;
      // Rooted because writing and reading back both allocate before the comparison. `back` needs
      // no root, as nothing is allocated between its creation and its use.
      original.v = m.make();
      bytes msg = sharing ? marshal(original.v) : marshal(original.v, {0});
      value back = unmarshal(msg);
      EXPECT_TRUE(same(original.v, back)) << m.what << (sharing ? "" : " (no sharing)");
      // The length field counts only what follows the 20-byte header.
      EXPECT_EQ(header_field(msg, 1), msg.size() - 20) << m.what;
    }
  }
}

TEST_F(Marshal, ByteExamplesOfTheFormat) {
  struct example {
    const char *what;
    value (*make)();
    bytes prefix;
  };
  // Only the start of the items is listed, so long payloads can be left out. Small integers are
  // one byte, 0x40 + n, so 63 is 0x7F; 64 needs code 0x00 and a byte. In the tag 20 entry the
  // header word 0x00000714 has the size 1 from bit 10 up (0x400) and the tag 0x14 in its low byte.
  const example table[] = {
      {"0", [] { return Val_int(0); }, {0x40}},
      {"63", [] { return Val_int(63); }, {0x7F}},
      {"64", [] { return Val_int(64); }, {0x00, 0x40}},
      {"-1", [] { return Val_int(-1); }, {0x00, 0xFF}},
      {"128", [] { return Val_int(128); }, {0x01, 0x00, 0x80}},
      {"-32769", [] { return Val_int(-32769); }, {0x02, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"empty string", [] { return make_string(0); }, {0x20}},
      {"string 256", [] { return make_string(256); }, {0x0A, 0x00, 0x00, 0x01, 0x00}},
      {"tag 20, one field", [] { return vorn_alloc_1(20, Val_int(1)); },
       {0x08, 0x00, 0x00, 0x07, 0x14, 0x41}},
      {"float array 256", [] { return make_float_array(256); }, {0x07, 0x00, 0x00, 0x01, 0x00}},
      {"float array 255", [] { return make_float_array(255); }, {0x0E, 0xFF}},
      {"nativeint", [] { return vorn_copy_nativeint(5); },
       {0x19, '_', 'n', 0, 0x01, 0x00, 0x00, 0x00, 0x05}},
  };
  for (const example &e : table) {
    bytes it = items(marshal(e.make()));
    // Stops the test before the next line could build a range past the end of a short message.
    ASSERT_GE(it.size(), e.prefix.size()) << e.what;
    EXPECT_EQ(bytes(it.begin(), it.begin() + e.prefix.size()), e.prefix) << e.what;
  }
  // The whole message: 3 bytes of data, 1 object, and 3 words, one for the header and two for the
  // fields. The block's code is 0x80 + (size 2 << 4) + tag 0 = 0xA0.
  bytes pair = marshal(vorn_alloc_2(0, Val_int(1), Val_int(2)));
  EXPECT_EQ(pair, (bytes{0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 3,
                         0xA0, 0x41, 0x42}));
}

TEST_F(Marshal, SharingCyclesAndNoSharing) {
  rooted s, pair;
  s.v = make_string(5);
  pair.v = vorn_alloc_2(0, s.v, s.v);
  bytes shared = marshal(pair.v);
  // The pair and the string count as one object each; the second field adds none.
  EXPECT_EQ(header_field(shared, 2), 2u);
  // The second field is a back reference, code 0x04 with distance 1: two objects have been
  // numbered so far, and one back from there is the string.
  EXPECT_EQ(bytes(shared.end() - 2, shared.end()), (bytes{0x04, 0x01}));
  value back = unmarshal(shared);
  EXPECT_EQ(Field(back, 0), Field(back, 1));

  bytes unshared = marshal(pair.v, {0});
  // Without sharing no objects are numbered, and the string is written out twice.
  EXPECT_EQ(header_field(unshared, 2), 0u);
  back = unmarshal(unshared);
  EXPECT_NE(Field(back, 0), Field(back, 1));
  EXPECT_TRUE(same(Field(back, 0), Field(back, 1)));

  // A two-element cycle.
  rooted a;
  a.v = vorn_alloc_2(0, Val_int(1), Val_unit);
  value b = vorn_alloc_2(0, Val_int(2), a.v);
  // The cycle can only be closed by changing `a` once `b` exists. Allocating `b` may have moved
  // `a` out of the young heap, so the store goes through the write barrier.
  vorn_modify(&Field(a.v, 1), b);
  back = unmarshal(marshal(a.v));
  EXPECT_EQ(Field(Field(Field(back, 1), 1), 0), Val_int(1));
  // Two steps along the cycle must lead to the very same block, not to an equal copy.
  EXPECT_EQ(Field(Field(back, 1), 1), back);
}

TEST_F(Marshal, OneHundredSeventyOneObjectsGrowTheTable) {
  rooted l;
  l.v = Val_emptylist;
  for (int i = 0; i < 171; i++) l.v = vorn_alloc_2(0, Val_int(i), l.v);
  rooted whole;
  // The list is referenced twice, so its first cell must still be found in the table after 171
  // cells have been recorded.
  whole.v = vorn_alloc_2(0, l.v, l.v);
  bytes m = marshal(whole.v);
  // 171 cells and the outer pair.
  EXPECT_EQ(header_field(m, 2), 172u);
  value back = unmarshal(m);
  EXPECT_EQ(Field(back, 0), Field(back, 1));
  // A second run gives identical bytes, so writing leaves the value as it was.
  EXPECT_EQ(marshal(whole.v), m);
}

TEST_F(Marshal, ClosuresWithInfixPointersByDigest) {
  // Static storage, since the registered fragment refers to this memory beyond the end of the
  // test.
  static char code[64];
  vorn_register_code_fragment(code, code + sizeof code, DIGEST_NOW, nullptr);
  // Two mutually recursive functions sharing one environment value.
  rooted clos;
  // Words 0 and 1 are the first function's code pointer and info, word 2 the infix header, words 3
  // and 4 the second function's, and word 5 the environment they share. The info gives the
  // distance to the environment from each function's own start: 5 from word 0, 2 from word 3. The
  // infix header's size, 3, leads from the second function back to the start of the block.
  clos.v = vorn_alloc(6, Closure_tag);
  Field(clos.v, 0) = (value)(code + 8);
  Field(clos.v, 1) = Make_closinfo(0, 5);
  Field(clos.v, 2) = (value)Make_header(3, Infix_tag, 0);
  Field(clos.v, 3) = (value)(code + 24);
  Field(clos.v, 4) = Make_closinfo(0, 2);
  Field(clos.v, 5) = Val_int(77);
  rooted pair;
  // The interior pointer comes first, so the writer reaches the closure through its second
  // function before it sees the block itself.
  pair.v = vorn_alloc_2(0, (value)&Field(clos.v, 3), clos.v);

  value raised = vorn_test_raised([&] { vorn_output_value_to_bytes(pair.v, Val_emptylist); });
  EXPECT_EQ(vorn_test_describe(raised), "Invalid_argument: output_value: functional value");

  value back = unmarshal(marshal(pair.v, {1}));
  value c = Field(back, 1);
  EXPECT_EQ(Tag_val(c), Closure_tag);
  // The interior pointer must lead into the one closure that was read, not into a copy of its own.
  EXPECT_EQ(Field(back, 0), (value)&Field(c, 3));
  EXPECT_EQ(Field(c, 0), (value)(code + 8));
  EXPECT_EQ(Field(c, 3), (value)(code + 24));
  EXPECT_EQ(Field(c, 2), (value)Make_header(3, Infix_tag, 0));
  EXPECT_EQ(Field(c, 5), Val_int(77));
}

TEST_F(Marshal, ObjectsReadBackGetFreshIds) {
  // An object's id is field 1; a negative one (an exception constructor's) is kept.
  rooted objects;
  objects.v = vorn_alloc_2(0, make_block(Object_tag, 3), make_block(Object_tag, 2));
  // Replaces the filler in field 1 with known ids, one of each sign.
  Field(Field(objects.v, 0), 1) = Val_int(5);
  Field(Field(objects.v, 1), 1) = Val_int(-3);
  value back = unmarshal(marshal(objects.v));
  value fresh = Field(Field(back, 0), 1);
  EXPECT_NE(fresh, Val_int(5));
  // Ids come from a rising counter, so a fresh one taken now must be greater than the one given
  // during reading.
  EXPECT_LT(Long_val(fresh), Long_val(vorn_fresh_oo_id(Val_unit)));
  // Only the id is replaced; the other fields arrive as written.
  EXPECT_EQ(Field(Field(back, 0), 2), Val_long(2000006));
  EXPECT_EQ(Field(Field(back, 1), 1), Val_int(-3));
}

TEST_F(Marshal, ToBufferFitsExactly) {
  rooted v, buf;
  v.v = make_string(40);
  // The exact size is measured first, so the two calls below test a buffer that just fits and one
  // that is a byte short.
  intnat len = (intnat)marshal(v.v).size();
  buf.v = vorn_alloc_string(len);
  EXPECT_EQ(vorn_output_value_to_buffer(buf.v, Val_int(0), Val_long(len), v.v, Val_emptylist),
            Val_long(len));
  value raised = vorn_test_raised(
      [&] { vorn_output_value_to_buffer(buf.v, Val_int(0), Val_long(len - 1), v.v, Val_emptylist); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: Marshal.to_buffer: buffer overflow");
}

TEST_F(Marshal, ReachableWords) {
  rooted a, b;
  a.v = make_string(1);
  b.v = make_string(1);
  // The pair takes 3 words with its header and each one-byte string 2, giving 3 + 2 + 2 = 7. With
  // one string used twice it is counted once: 3 + 2 = 5.
  EXPECT_EQ(vorn_obj_reachable_words(vorn_alloc_2(0, a.v, b.v)), Val_int(7));
  EXPECT_EQ(vorn_obj_reachable_words(vorn_alloc_2(0, a.v, a.v)), Val_int(5));
}

TEST_F(Marshal, DataSize) {
  bytes m = marshal(make_string(100));
  EXPECT_EQ(vorn_marshal_data_size(to_bytes_value(m), Val_int(0)), Val_long(header_field(m, 1) + 4));
  // A reader asks with the first 16 bytes only, at any offset.
  for (size_t ofs : {0, 3}) {
    bytes first(ofs, 0xEE);
    first.insert(first.end(), m.begin(), m.begin() + 16);
    EXPECT_EQ(vorn_marshal_data_size(to_bytes_value(first), Val_long(ofs)),
              Val_long(header_field(m, 1) + 4));
  }
  // A compressed header of 12 bytes: data_len 300 (VLQ 82 2C), then the other numbers.
  bytes compressed = {0x84, 0x95, 0xA6, 0xBD, 0x0C, 0x82, 0x2C, 0x03, 0x00, 0x01, 0x01, 0x00,
                      0, 0, 0, 0};
  EXPECT_EQ(vorn_marshal_data_size(to_bytes_value(compressed), Val_int(0)), Val_long(12 - 16 + 300));
  bytes seven(m.begin(), m.begin() + 7);
  value raised = vorn_test_raised([&] { vorn_marshal_data_size(to_bytes_value(seven), Val_int(0)); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: Marshal.data_size: bad object");
  m[3] = 0xBF;
  raised = vorn_test_raised([&] { vorn_marshal_data_size(to_bytes_value(m), Val_int(0)); });
  EXPECT_EQ(vorn_test_describe(raised),
            "Failure: Marshal.data_size: object too large to be read back on a 32-bit platform");
  m[3] = 0x00;
  raised = vorn_test_raised([&] { vorn_marshal_data_size(to_bytes_value(m), Val_int(0)); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: Marshal.data_size: bad object");
}

namespace {
// A small header followed by the items.
bytes message(uint32_t num_objects, uint32_t size_32, bytes data, uint32_t magic = 0x8495A6BE) {
  // The length is taken from `data`, so it always agrees with the message, while the object count
  // and size are whatever the caller states. Both size fields get the same number.
  uint32_t fields[5] = {magic, (uint32_t)data.size(), num_objects, size_32, size_32};
  bytes m;
  for (uint32_t f : fields)
    for (int k = 3; k >= 0; k--) m.push_back((unsigned char)(f >> (8 * k)));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}
} // namespace

TEST_F(Marshal, RefusedInput) {
  bytes pair = message(1, 3, {0xA0, 0x41, 0x42});
  struct bad {
    const char *what;
    bytes msg;
    const char *error;
  };
  const std::string pfx = "Failure: input_val_from_string: ";
  const bad table[] = {
      {"truncated data", bytes(pair.begin(), pair.end() - 1), "bad length"},
      {"truncated header", bytes(pair.begin(), pair.begin() + 10), "bad length"},
      {"wrong magic", message(0, 0, {0x40}, 0x8495A6AA), "bad object"},
      {"big header", message(0, 0, {0x40}, 0x8495A6BF),
       "object too large to be read back on a 32-bit platform"},
      {"compressed", {0x84, 0x95, 0xA6, 0xBD, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x40},
       "compressed object, cannot decompress"},
      {"code 0x13", message(0, 0, {0x13, 0, 0, 0, 0, 0, 0, 0, 0}), "ill-formed message"},
      {"code 0x1A", message(0, 0, {0x1A}), "ill-formed message"},
      {"int64 item", message(0, 0, {0x03, 0, 0, 0, 1, 0, 0, 0, 0}), "integer too large"},
      {"item past the data", message(0, 0, {0x02, 0x00}), "ill-formed message"},
      {"shared past objects read", message(1, 3, {0xA0, 0x04, 0x02, 0x41}), "ill-formed message"},
      {"shared without sharing", message(0, 3, {0xA0, 0x41, 0x04, 0x01}), "ill-formed message"},
      {"size field too small", message(1, 2, {0xA0, 0x41, 0x42}), "ill-formed message"},
      {"size field zero", message(1, 0, {0xA0, 0x41, 0x42}), "ill-formed message"},
      {"too few object numbers", message(1, 6, {0xA0, 0xA0, 0x41, 0x42, 0x43}), "ill-formed message"},
      {"more objects than bytes", message(100, 3, {0xA0, 0x41, 0x42}), "ill-formed message"},
      {"string past the data", message(1, 2, {0x25, 'a', 'b'}), "ill-formed message"},
      {"unknown custom", message(1, 3, {0x19, '_', 'z', 'z', 0, 1, 2, 3, 4}),
       "unknown custom block identifier _zz"},
      {"custom identifier without NUL", message(1, 3, {0x19, '_', 'i'}), "ill-formed message"},
      {"custom payload past the data", message(1, 3, {0x19, '_', 'i', 0, 1, 2}), "ill-formed message"},
      {"stated size differs", message(1, 3, {0x18, '_', 'j', 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8,
                                             0, 0, 0, 0, 0, 0, 0, 1}),
       "error while deserializing custom block _j"},
      {"legacy custom", message(0, 0, {0x12}),
       "custom blocks serialized with Nuvex 4.08.0 (or prior) are no longer supported"},
      {"custom tag as a block", message(1, 2, {0x08, 0x00, 0x00, 0x04, 0xFF, 0x41}),
       "ill-formed message"},
  };
  for (const bad &b : table) {
    value raised = vorn_test_raised([&] { unmarshal(b.msg); });
    EXPECT_EQ(vorn_test_describe(raised), pfx + b.error) << b.what;
  }
  bytes wide = message(1, 3, {0x19, '_', 'n', 0, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  bytes marker = message(1, 3, {0x19, '_', 'n', 0, 3, 0, 0, 0, 1});
  value raised = vorn_test_raised([&] { unmarshal(wide); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: input_value: native integer value too large");
  raised = vorn_test_raised([&] { unmarshal(marker); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: input_value: ill-formed native integer");
  // A closure of two fields whose code pointer names code that is not loaded.
  bytes unknown_code = message(1, 3, {0x08, 0x00, 0x00, 0x0B, 0xF7, 0x10, 0, 0, 0, 0, 1, 2, 3, 4,
                                      5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x42});
  raised = vorn_test_raised([&] { unmarshal(unknown_code); });
  EXPECT_EQ(vorn_test_describe(raised),
            "Failure: input_value: unknown code module 0102030405060708090A0B0C0D0E0F10");
}

namespace {
bytes be32_bytes(uint32_t w) {
  return {(unsigned char)(w >> 24), (unsigned char)(w >> 16), (unsigned char)(w >> 8), (unsigned char)w};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes r;
  for (const bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Items of closures over a code fragment of this test's own.
struct closure_items {
  static char code[64];
  const unsigned char *digest;
  closure_items() {
    static code_fragment *cf = nullptr;
    if (cf == nullptr) {
      vorn_register_code_fragment(code, code + sizeof code, DIGEST_NOW, nullptr);
      cf = vorn_find_code_fragment_by_pc(code);
    }
    digest = vorn_digest_of_code_fragment(cf);
  }
  bytes header(mlsize_t size, tag_t tag = Closure_tag) const {
    return cat({{0x08}, be32_bytes(Make_header(size, tag, NOT_MARKABLE))});
  }
  bytes code_pointer(uint32_t ofs) const {
    return cat({{0x10}, be32_bytes(ofs), bytes(digest, digest + 16)});
  }
  bytes integer(uint32_t word) const { return cat({{0x02}, be32_bytes((uint32_t)((int32_t)word >> 1))}); }
  bytes info(intnat arity, uintnat start_env) const { return integer(Make_closinfo(arity, start_env)); }
  bytes infix_header(mlsize_t wosize) const { return integer(Make_header(wosize, Infix_tag, 0)); }
  // Two functions, the second at field 3, and one environment field.
  bytes pair_of_functions() const {
    return cat({header(6), code_pointer(8), info(0, 5), infix_header(3), code_pointer(24),
                info(0, 2), {0x41}});
  }
};
char closure_items::code[64];

value hash_of(value v) { return vorn_hash(Val_int(10), Val_int(100), Val_int(0), v); }
} // namespace

TEST_F(Marshal, BlocksAreLaidOutAsTheirUsersReadThem) {
  closure_items c;
  struct example {
    const char *what;
    bytes items;
    bool accepted;
  };
  const example table[] = {
      {"one function", cat({c.header(2), c.code_pointer(0), c.info(0, 2)}), true},
      {"one function and its environment", cat({c.header(3), c.code_pointer(4), c.info(0, 2), {0x45}}),
       true},
      {"arity 2 with its second code pointer",
       cat({c.header(3), c.code_pointer(0), c.info(2, 3), c.code_pointer(16)}), true},
      {"two functions", c.pair_of_functions(), true},
      {"environment past the block", cat({c.header(2), c.code_pointer(0), c.info(0, 100)}), false},
      {"environment at field 1", cat({c.header(2), c.code_pointer(0), c.info(0, 1), {0x41}}), false},
      {"environment at field 0", cat({c.header(2), c.code_pointer(0), c.info(0, 0), {0x41}}), false},
      {"arity 2 without room for its second code pointer",
       cat({c.header(2), c.code_pointer(0), c.info(2, 2)}), false},
      {"integer for a code pointer", cat({c.header(2), {0x41}, c.info(0, 2)}), false},
      {"string for an information word", cat({c.header(2), c.code_pointer(0), {0x21, 'a'}}), false},
      {"code pointer between instructions", cat({c.header(2), c.code_pointer(2), c.info(0, 2)}), false},
      {"infix header of the wrong size",
       cat({c.header(6), c.code_pointer(8), c.info(0, 5), c.infix_header(4), c.code_pointer(24),
            c.info(0, 2), {0x41}}),
       false},
      {"integer for an infix header",
       cat({c.header(6), c.code_pointer(8), c.info(0, 5), {0x41}, c.code_pointer(24), c.info(0, 2),
            {0x41}}),
       false},
      {"second function reaching another environment",
       cat({c.header(6), c.code_pointer(8), c.info(0, 5), c.infix_header(3), c.code_pointer(24),
            c.info(0, 3), {0x41}}),
       false},
      {"code pointer outside a closure", cat({{0x90}, c.code_pointer(0)}), false},
      {"closure atom", c.header(0), false},
      {"infix atom", c.header(0, Infix_tag), false},
      {"string atom", c.header(0, String_tag), false},
      {"float atom", c.header(0, Double_tag), false},
      {"custom atom", c.header(0, Custom_tag), false},
      {"string tag as a block", cat({c.header(1, String_tag), {0x00, 0xFF}}), false},
      {"float tag as a block", cat({c.header(1, Double_tag), {0x41}}), false},
      {"forward to a float", cat({c.header(1, Forward_tag), {0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}}),
       true},
      {"forward atom", c.header(0, Forward_tag), false},
      {"forward of two fields", cat({c.header(2, Forward_tag), {0x41, 0x42}}), false},
      {"object atom", c.header(0, Object_tag), false},
  };
  for (const example &e : table) {
    bytes msg = message(e.items.size(), 64, e.items);
    rooted back;
    value raised = vorn_test_raised([&] { back.v = unmarshal(msg); });
    if (!e.accepted) {
      EXPECT_EQ(vorn_test_describe(raised), "Failure: input_val_from_string: ill-formed message")
          << e.what;
      continue;
    }
    ASSERT_EQ(raised, 0) << e.what << ": " << vorn_test_describe(raised);
    value again = unmarshal(marshal(back.v, {1}));
    EXPECT_TRUE(same(back.v, again)) << e.what;
    EXPECT_EQ(hash_of(back.v), hash_of(again)) << e.what;
  }
}

// The writer writes an empty float array as an atom, but the format can state a count of 0:
// that array is the runtime's empty array too (numbered all the same), not a block of no field
// laid out before the next object, whose header the minor collector would take as its field.
TEST_F(Marshal, AnEmptyFloatArrayIsAnAtom) {
  for (bytes empty : {bytes{0x0E, 0x00}, bytes{0x0F, 0, 0, 0, 0}}) {
    rooted back;
    back.v = unmarshal(message(3, 7, cat({{0xB0}, empty, {0x04, 0x01, 0x23, 'a', 'b', 'c'}})));
    vorn_minor_collection();
    EXPECT_EQ(Field(back.v, 0), vorn_atom(0));
    EXPECT_EQ(Field(back.v, 1), vorn_atom(0));
    EXPECT_EQ(std::string((const char *)Bytes_val(Field(back.v, 2)), vorn_string_length(Field(back.v, 2))),
              "abc");
  }
}

TEST_F(Marshal, InfixPointersMustLandOnAFunction) {
  closure_items c;
  bytes functions = c.pair_of_functions();
  struct example {
    const char *what;
    bytes items;
  };
  const example table[] = {
      {"into a string", cat({{0x11}, be32_bytes(4), {0x28}, bytes(8, 'x')})},
      {"into a tuple", cat({{0x11}, be32_bytes(4), {0xA0, 0x41, 0x42}})},
      {"onto the first function's information word", cat({{0x11}, be32_bytes(4), functions})},
      {"onto the infix header", cat({{0x11}, be32_bytes(8), functions})},
      {"onto the second function's information word", cat({{0x11}, be32_bytes(16), functions})},
      {"into the environment", cat({{0x11}, be32_bytes(20), functions})},
      {"between words", cat({{0x11}, be32_bytes(13), functions})},
      {"past the block", cat({{0x11}, be32_bytes(0xFFFFFFF0), functions})},
      {"onto an infix pointer", cat({{0x11}, be32_bytes(12), {0x11}, be32_bytes(12), functions})},
      {"onto an integer", cat({{0x11}, be32_bytes(12), {0x41}})},
  };
  for (const example &e : table) {
    bytes msg = message(e.items.size(), 64, e.items);
    value raised = vorn_test_raised([&] { unmarshal(msg); });
    EXPECT_EQ(vorn_test_describe(raised), "Failure: input_val_from_string: ill-formed message")
        << e.what;
  }
  // The second function, then the block by a shared item.
  bytes good = cat({{0xA0, 0x11}, be32_bytes(12), functions, {0x04, 0x01}});
  value back = unmarshal(message(good.size(), 64, good));
  EXPECT_EQ(Field(back, 0), (value)&Field(Field(back, 1), 3));
  hash_of(back);
}

// A custom reader that asks for more units than a length can count: 2^30 + 1 units of 4 bytes
// are 4 bytes modulo 2^32.
TEST_F(Marshal, CustomReadersCannotOverflowTheirLength) {
  static const custom_operations ops = {
      "_units", nullptr, nullptr, nullptr, nullptr,
      [](void *dst) -> uintnat {
        vorn_deserialize_block_4(dst, 0x40000001);
        return 4;
      },
      nullptr, nullptr};
  static bool registered = false;
  if (!registered) vorn_register_custom_operations(&ops);
  registered = true;
  bytes custom = {0x18, '_', 'u', 'n', 'i', 't', 's', 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8,
                  1, 2, 3, 4, 5, 6, 7, 8};
  bytes msg = message(1, 3, custom);
  value raised = vorn_test_raised([&] { unmarshal(msg); });
  EXPECT_EQ(vorn_test_describe(raised), "Failure: input_val_from_string: ill-formed message");
}

// A message longer than the longest string cannot be a bytes value.
TEST_F(Marshal, ToBytesBeyondTheLongestString) {
  rooted s, pair;
  s.v = make_string(9000000);
  pair.v = vorn_alloc_2(0, s.v, s.v);
  value raised = vorn_test_raised([&] { vorn_output_value_to_bytes(pair.v, flag_list({0})); });
  EXPECT_EQ(vorn_test_describe(raised), "Out_of_memory");
  // With sharing the string is written once, and the message fits.
  EXPECT_EQ(marshal(pair.v).size(), 20u + 1 + 5 + 9000000 + 2);
}

// A custom block whose reader ran holds what the reader took, also when the rest of the
// message is refused: it is finalised when it dies.
TEST_F(Marshal, RefusedMessagesFinaliseTheirCustomBlocks) {
  static int finalised = 0;
  static const custom_operations ops = {
      "_counted", [](value) { finalised++; }, nullptr, nullptr, nullptr,
      [](void *dst) -> uintnat {
        vorn_deserialize_block_1(dst, 4);
        return 4;
      },
      nullptr, nullptr};
  static bool registered = false;
  if (!registered) vorn_register_custom_operations(&ops);
  registered = true;
  const bytes counted = {0x18, '_', 'c', 'o', 'u', 'n', 't', 'e', 'd', 0, 0, 0, 0, 4, 0, 0, 0, 0,
                         0, 0, 0, 8, 1, 2, 3, 4};
  bytes stated_wrongly = counted;
  stated_wrongly[13] = 8;  // the reader takes 4 bytes, not 8
  const bytes table[] = {message(1, 4, stated_wrongly),
                         // A pair whose second object has no number left.
                         message(1, 8, cat({{0xA0}, counted, {0x21, 'x'}}))};
  for (const bytes &m : table) {
    finalised = 0;
    value raised = vorn_test_raised([&] { unmarshal(m); });
    EXPECT_EQ(vorn_test_describe(raised).rfind("Failure: input_val_from_string: ", 0), 0u);
    vorn_gc_minor(Val_unit);
    EXPECT_EQ(finalised, 1);
  }
}
