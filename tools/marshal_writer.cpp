// Writing the marshal format as a 32-bit writer does: items in depth-first,
// left-to-right order, object numbers for sharing, and the heap sizes for both word sizes.
#include <cstring>
#include <unordered_map>

#include "marshal.h"

namespace vorntool {

namespace {

// The largest size a 32-bit block header can state, 4194303 words: the size field has 22 bits
// above the 10 used for tag and colour.
constexpr uint32_t max_wosize = (1u << 22) - 1;

// Serves one message, since the items, object count and sizes accumulate in its members. It holds
// raw pointers into the caller's graph, which must stay alive and unchanged until `message`
// returns.
class writer {
public:
  explicit writer(bool sharing) : sharing_(sharing) {}

  // An explicit stack replaces recursion, so a long list cannot exhaust the call stack. The items
  // are built first because the header in front of them needs their length and totals. Without
  // sharing the graph must be acyclic, or a cycle would be written over and over.
  std::string message(const data &root) {
    pending_.push_back(root.get());
    while (!pending_.empty()) {
      const data_node *n = pending_.back();
      pending_.pop_back();
      item(n);
    }
    std::string out;
    put32(out, MARSHAL_MAGIC_SMALL);
    put32(out, (uint32_t)items_.size());
    put32(out, sharing_ ? count_ : 0);
    put32(out, size_32_);
    put32(out, size_64_);
    return out + items_;
  }

private:
  static void put32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)(v >> shift));
  }
  void byte(uint32_t b) { items_.push_back((char)b); }
  // Keeps only the low `bytes` bytes, so the caller must have checked the range. A negative value
  // works through its two's complement: -2 in one byte is 0xFE.
  void be(uint64_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) items_.push_back((char)(v >> shift));
  }
  void little_double(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    for (int i = 0; i < 8; i++) items_.push_back((char)(bits >> (8 * i)));
  }

  // A forwarding block whose target is an immediate or a block outside the lazy family and
  // not a boxed float is written as its target.
  static const data_node *skip_forwards(const data_node *n) {
    // A forward to another forward is kept, because the target must lie outside the lazy family.
    // The loop therefore advances at most once.
    while (n->kind == data_kind::block && n->tag == forward_tag && n->fields.size() == 1) {
      const data_node *t = n->fields[0].get();
      bool replaced = t->kind == data_kind::integer || t->kind == data_kind::string ||
                      t->kind == data_kind::float_array || t->kind == data_kind::custom ||
                      t->kind == data_kind::infix_pointer ||
                      (t->kind == data_kind::block && t->tag != forward_tag && t->tag != lazy_tag &&
                       t->tag != forcing_tag);
      if (!replaced) break;
      n = t;
    }
    return n;
  }

  // Must match which nodes the reader numbers, since shared references are distances in that
  // numbering. Empty blocks and empty float arrays are written as atoms and take no number.
  static bool numbered(const data_node *n) {
    switch (n->kind) {
    case data_kind::integer: case data_kind::code_pointer: case data_kind::infix_pointer:
      return false;
    case data_kind::block: return !n->fields.empty();
    case data_kind::float_array: return !n->numbers.empty();
    default: return true;
    }
  }

  void item(const data_node *n) {
    // Done before the lookup, so that a node reached directly and through a forwarding block is
    // found under one number.
    n = skip_forwards(n);
    if (sharing_ && numbered(n)) {
      auto seen = numbers_.find(n);
      if (seen != numbers_.end()) {
        // The distance back from the next free number: object 0 seen again after 3 objects gives
        // 3, which the reader resolves as index 3 - 3 = 0.
        shared(count_ - seen->second);
        return;
      }
      // Registered before the fields are written, so a field that leads back to this node becomes
      // a shared item and a cycle ends.
      numbers_.emplace(n, count_);
    }
    if (numbered(n)) count_++;
    switch (n->kind) {
    case data_kind::integer: integer(n->integer); break;
    case data_kind::string: string(n->bytes); break;
    case data_kind::float_:
      byte(ITEM_DOUBLE_LITTLE);
      little_double(n->number);
      sizes(3, 2);
      break;
    case data_kind::float_array: float_array(n->numbers); break;
    case data_kind::block: block(n); break;
    case data_kind::custom: custom(n); break;
    case data_kind::code_pointer:
      byte(ITEM_CODEPOINTER);
      be((uint32_t)n->integer, 4);
      items_.append((const char *)n->digest.data(), 16);
      break;
    case data_kind::infix_pointer:
      byte(ITEM_INFIXPOINTER);
      be((uint32_t)n->integer, 4);
      pending_.push_back(n->fields.at(0).get());
      break;
    }
  }

  void sizes(uint32_t s32, uint32_t s64) {
    size_32_ += s32;
    size_64_ += s64;
  }

  // Picks the shortest form that reads back with the same sign: 63 is the single byte 0x7F, 64
  // needs an 8-bit item, and 128 a 16-bit one because 0x80 in one byte would read as -128.
  void integer(int32_t v) {
    if (v >= 0 && v <= 63) {
      byte(ITEM_SMALL_INT + v);
    } else if (v >= -128 && v <= 127) {
      byte(ITEM_INT8);
      be((uint32_t)v, 1);
    } else if (v >= -32768 && v <= 32767) {
      byte(ITEM_INT16);
      be((uint32_t)v, 2);
    } else {
      byte(ITEM_INT32);
      be((uint32_t)v, 4);
    }
  }

  void shared(uint32_t d) {
    if (d < 256) {
      byte(ITEM_SHARED8);
      be(d, 1);
    } else if (d <= 65535) {
      byte(ITEM_SHARED16);
      be(d, 2);
    } else {
      byte(ITEM_SHARED32);
      be(d, 4);
    }
  }

  void string(const std::string &s) {
    size_t n = s.size();
    if (n < 32) {
      byte(ITEM_SMALL_STRING + (uint32_t)n);
    } else if (n < 256) {
      byte(ITEM_STRING8);
      be(n, 1);
    } else {
      if (n > 4 * (size_t)max_wosize - 5) throw std::length_error("string too long for a 32-bit heap");
      byte(ITEM_STRING32);
      be(n, 4);
    }
    items_ += s;
    // The same rounding as in the reader, with at least one padding byte: an empty string still
    // takes 2 words.
    sizes(1 + (uint32_t)(n + 4) / 4, 1 + (uint32_t)(n + 8) / 8);
  }

  void float_array(const std::vector<double> &xs) {
    size_t n = xs.size();
    if (n == 0) {  // the empty float array is the atom of tag 0
      byte(ITEM_SMALL_BLOCK);
      return;
    }
    if (n < 256) {
      byte(ITEM_DOUBLE_ARRAY8_LITTLE);
      be(n, 1);
    } else {
      // Each double fills two words of a 32-bit heap, so the limit is 2097151 elements.
      if (2 * n > max_wosize) throw std::length_error("float array too long for a 32-bit heap");
      byte(ITEM_DOUBLE_ARRAY32_LITTLE);
      be(n, 4);
    }
    for (double x : xs) little_double(x);
    sizes(1 + 2 * (uint32_t)n, 1 + (uint32_t)n);
  }

  void block(const data_node *n) {
    size_t s = n->fields.size();
    if (s > max_wosize) throw std::length_error("block too large for a 32-bit heap");
    // The short form has 4 bits for the tag and 3 for the size. Tag 1 with 2 fields becomes 0xA1;
    // with 8 fields it becomes a 32-bit item holding 0x2301.
    if (n->tag < 16 && s < 8) {  // closures (tag 247) are therefore always 32-bit items
      byte(ITEM_SMALL_BLOCK + n->tag + 16 * (uint32_t)s);
    } else {
      byte(ITEM_BLOCK32);
      be((uint32_t)s * 1024 + 0x300 + n->tag, 4);
    }
    if (s == 0) return;  // an atom adds nothing
    sizes(1 + (uint32_t)s, 1 + (uint32_t)s);
    // Pushed last to first, so that field 0 is popped next and its whole subtree is written before
    // field 1.
    for (auto it = n->fields.rbegin(); it != n->fields.rend(); ++it) pending_.push_back(it->get());
  }

  // The fixed form leaves out both sizes, as the reader derives them from the identifier. In the
  // other form the reader takes `size_32` bytes of payload, so `bytes` must be exactly that long.
  void custom(const data_node *n) {
    byte(n->fixed_length ? ITEM_CUSTOM_FIXED : ITEM_CUSTOM_LEN);
    items_ += n->identifier;
    byte(0);
    if (!n->fixed_length) {
      be(n->size_32, 4);
      be(n->size_64, 8);
    }
    items_ += n->bytes;
    sizes(2 + (n->size_32 + 3) / 4, 2 + (n->size_64 + 7) / 8);
  }

  bool sharing_;
  std::string items_;
  std::vector<const data_node *> pending_;
  // Keyed by address: equal values held in separate nodes are written separately.
  std::unordered_map<const data_node *, uint32_t> numbers_;
  uint32_t count_ = 0;
  uint32_t size_32_ = 0, size_64_ = 0;
};

} // namespace

std::string marshal(const data &v, bool sharing) { return writer(sharing).message(v); }

} // namespace vorntool
