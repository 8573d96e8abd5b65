// Reading the marshal format: every byte is checked against the end of the message,
// and the header's counts and sizes against what the items describe.
#include <cstring>
#include <unordered_map>

#include "marshal.h"

namespace vorntool {

// A cycle of shared_ptrs keeps its own counts above zero, so emptying the fields of each container
// node is what lets the graph go. After a move the source may keep `cyclic` set, but its `objects`
// vector is then empty and the loop does nothing.
unmarshalled::~unmarshalled() {
  if (cyclic)
    for (auto &n : objects) n->fields.clear();
}

namespace {

// Decodes one message and is then spent: `numbered_`, the word totals and the narrowed `end_` all
// belong to that message. `pos_ <= end_` must hold throughout, because the remaining length is
// computed as an unsigned difference.
class reader {
public:
  reader(const std::string &bytes, size_t offset, size_t base)
      : bytes_(bytes), pos_(offset), end_(bytes.size()), base_(base) {}

  // Reads the header, then the items, then compares what the header promised with what the items
  // added up to. The totals can be compared only after `items` returns, since each item adds its
  // own share while it is decoded.
  unmarshalled message() {
    unmarshalled result;
    size_t start = pos_;
    uint32_t magic = be(4);
    if (magic == MARSHAL_MAGIC_BIG) fail(start, "object too large to be read back on a 32-bit platform");
    if (magic == MARSHAL_MAGIC_COMPRESSED) fail(start, "compressed object, cannot decompress");
    if (magic != MARSHAL_MAGIC_SMALL) fail(start, "bad object (magic " + hex(magic) + ")");
    marshal_header &h = result.header;
    h.data_len = be(4);
    h.num_objects = be(4);
    h.size_32 = be(4);
    h.size_64 = be(4);
    // Comparing with the remaining length, rather than adding `data_len` to `pos_`, keeps the test
    // free of overflow.
    if (h.data_len > end_ - pos_)
      fail(start + 4, "data_len " + std::to_string(h.data_len) + " exceeds the " +
                          std::to_string(end_ - pos_) + " bytes that follow the header");
    // From here on the limit is the end of this message, not of the buffer, so an item cannot run
    // into bytes that follow it, such as a second message.
    end_ = pos_ + h.data_len;
    result.cyclic = true;  // until known otherwise: an error midway drops a graph of any shape
    result.value = items(result.objects);
    // Without a shared item that refers to a block the graph cannot loop back, so the full walk is
    // skipped. For an acyclic value `cyclic` must end up false, or destroying the result would
    // empty nodes the caller still holds.
    result.cyclic = shared_blocks_ && has_cycle(result.value);
    if (pos_ != end_)
      fail(pos_, "the value ends " + std::to_string(end_ - pos_) + " bytes before data_len");
    // A count of 0 is accepted whatever the items hold, because the writer stores 0 when sharing
    // is off.
    if (h.num_objects != 0 && h.num_objects != numbered_.size())
      fail(start + 8, "num_objects is " + std::to_string(h.num_objects) + " but the items number " +
                          std::to_string(numbered_.size()) + " objects");
    if (h.size_32 != size_32_ || h.size_64 != size_64_)
      fail(start + 12, "sizes are " + std::to_string(h.size_32) + "/" + std::to_string(h.size_64) +
                           " but the items need " + std::to_string(size_32_) + "/" +
                           std::to_string(size_64_) + " words");
    result.length = pos_ - start;
    return result;
  }

private:
  // A block still waiting for fields; `remaining` counts the items yet to be attached to it.
  struct frame {
    std::shared_ptr<data_node> node;
    size_t remaining;
  };

  // `at` is a position in `bytes_`; adding `base_` turns it into the offset the caller wants to
  // see reported.
  [[noreturn]] void fail(size_t at, const std::string &what) const {
    throw format_error(base_ + at, what);
  }
  static std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
  }

  // Takes 64 bits so that a byte count computed from a 32-bit element count, as in `float_array`,
  // cannot wrap before the comparison.
  void need(uint64_t n) const {
    if (n > (uint64_t)(end_ - pos_)) fail(pos_, "truncated item: " + std::to_string(n) + " more bytes needed");
  }
  // Reads `n` bytes, at most 8, most significant first, and advances past them. The result is
  // unsigned; signed items pass it through `sign`.
  uint64_t be(int n) {
    need((size_t)n);
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | (uint8_t)bytes_[pos_++];
    return v;
  }
  std::string take(size_t n) {
    need(n);
    std::string s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Builds the bit pattern by shifts, so the result does not depend on the host's byte order. With
  // `little` set, byte 0 supplies the lowest 8 bits, otherwise the highest.
  double dbl(bool little) {
    need(8);
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) {
      uint64_t b = (uint8_t)bytes_[pos_ + i];
      bits |= b << (little ? 8 * i : 8 * (7 - i));
    }
    pos_ += 8;
    double x;
    std::memcpy(&x, &bits, 8);
    return x;
  }

  // A numbered node gets its number when it is created, before its payload or fields are read.
  // This matches the writer's numbering and lets a field refer back to the block that encloses it.
  std::shared_ptr<data_node> fresh(data_kind kind, bool numbered) {
    auto n = std::make_shared<data_node>();
    n->kind = kind;
    if (numbered) numbered_.push_back(n);
    return n;
  }

  // A 32-bit item can carry values outside the 31-bit range of an immediate, hence the range
  // check. Integers are neither numbered nor counted in the sizes.
  data integer(int64_t v, size_t at) {
    if (v < min_immediate || v > max_immediate)
      fail(at, "integer " + std::to_string(v) + " does not fit in 31 bits");
    auto n = fresh(data_kind::integer, false);
    n->integer = (int32_t)v;
    return n;
  }

  // Sign-extends the low `bytes` bytes: flipping the sign bit and subtracting it maps 0x7F to 127
  // and 0x80 to -128 when `bytes` is 1.
  static int64_t sign(uint64_t v, int bytes) {
    uint64_t bit = 1ull << (8 * bytes - 1);
    return (int64_t)((v ^ bit) - bit);
  }

  // `d` counts backwards from the latest numbered object: with 5 objects read, 1 is the fifth and
  // 5 is the first. Zero or more than the number read points at nothing and is rejected.
  data shared(uint64_t d, size_t at) {
    if (d == 0 || d > numbered_.size())
      fail(at, "shared reference " + std::to_string(d) + " with " +
                   std::to_string(numbered_.size()) + " objects read");
    data target = numbered_[numbered_.size() - d];
    // The kind is tested as well as the fields because a block may be referred to by its own first
    // field, when its `fields` is still empty.
    if (!target->fields.empty() || target->kind == data_kind::block) shared_blocks_ = true;
    return target;
  }

  // Adds a header word plus the words of the text with at least one byte of padding. Three bytes
  // take 2 words on 32 bits; four bytes take 3, as the padding spills into another word.
  data string(size_t n) {
    auto s = fresh(data_kind::string, true);
    s->bytes = take(n);
    size_32_ += 1 + (uint32_t)(n + 4) / 4;
    size_64_ += 1 + (uint32_t)(n + 8) / 8;
    return s;
  }

  data float_array(size_t n, bool little) {
    // Checked for the whole array at once, so a count the message cannot back fails before any
    // element is stored.
    need(8 * (uint64_t)n);
    auto a = fresh(data_kind::float_array, true);
    for (size_t i = 0; i < n; i++) a->numbers.push_back(dbl(little));
    size_32_ += 1 + 2 * (uint32_t)n;
    size_64_ += 1 + (uint32_t)n;
    return a;
  }

  std::string identifier() {
    size_t nul = bytes_.find('\0', pos_);
    // The search runs over the whole buffer, so a NUL found at or past `end_` belongs to something
    // after this message and does not count.
    if (nul == std::string::npos || nul >= end_) fail(pos_, "custom identifier without its NUL");
    std::string id = bytes_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return id;
  }

  // The fixed-length custom kinds (the boxed integers), whose payload layout the reader knows.
  data custom_fixed(size_t at) {
    auto c = fresh(data_kind::custom, true);
    c->identifier = identifier();
    c->fixed_length = true;
    if (c->identifier == "_i") {
      c->bytes = take(4), c->size_32 = 4, c->size_64 = 4;
    } else if (c->identifier == "_j") {
      c->bytes = take(8), c->size_32 = 8, c->size_64 = 8;
    } else if (c->identifier == "_n") {
      // The marker byte stays at the front of `bytes`, so the writer can copy the payload out
      // unchanged. It is not part of `size_32` or `size_64`, which describe the heap and not the
      // message.
      size_t marker_at = pos_;
      std::string marker = take(1);
      if (marker[0] == 2) fail(marker_at, "native integer value too large");
      if (marker[0] != 1) fail(marker_at, "ill-formed native integer");
      c->bytes = marker + take(4), c->size_32 = 4, c->size_64 = 8;
    } else {
      fail(at, "fixed-length custom block of unknown kind \"" + c->identifier + "\"");
    }
    // Payload sizes are rounded up to whole words and two more words are added. For "_j", 8 bytes
    // give 2 + 2 = 4 words on 32 bits and 2 + 1 = 3 on 64.
    size_32_ += 2 + (c->size_32 + 3) / 4;
    size_64_ += 2 + (c->size_64 + 7) / 8;
    return c;
  }

  // A custom block with stated sizes; its payload is taken to be size_32 bytes long.
  data custom_len() {
    auto c = fresh(data_kind::custom, true);
    c->identifier = identifier();
    c->size_32 = (uint32_t)be(4);
    uint64_t s64 = be(8);
    if (s64 > UINT32_MAX) fail(pos_ - 8, "64-bit payload size too large");
    c->size_64 = (uint32_t)s64;
    c->bytes = take(c->size_32);
    size_32_ += 2 + (c->size_32 + 3) / 4;
    size_64_ += 2 + (c->size_64 + 7) / 8;
    return c;
  }

  // A block item: returns the node; its fields follow as items.
  std::shared_ptr<data_node> block(uint32_t tag, uint32_t size, size_t at) {
    if (tag > forward_tag)
      fail(at, "block item with tag " + std::to_string(tag) + " (not a structured block)");
    // A block of size 0 is an atom: it gets no number and adds no words, just as the writer treats
    // it. Numbering it would shift every later shared reference.
    auto b = fresh(data_kind::block, size > 0);
    b->tag = (uint8_t)tag;
    // The stated size is not yet backed by items, so only 64 places at most are reserved; larger
    // blocks grow as their fields arrive.
    b->fields.reserve(size < 64 ? size : 64);
    if (size > 0) {
      size_32_ += 1 + size;
      size_64_ += 1 + size;
    }
    return b;
  }

  // Reads one item. A node whose fields follow as items is returned in `container` with the
  // number of those items.
  data item(std::shared_ptr<data_node> &container, size_t &children) {
    // Error positions use the start of the item, not the point reached inside it.
    size_t at = pos_;
    uint32_t code = (uint32_t)be(1);
    // The small forms are tested from the highest range down, since each test relies on the larger
    // codes being gone. 0xA1 is a block with tag 1 and size 2, 0x45 the integer 5, 0x23 a string
    // of 3 bytes.
    if (code >= ITEM_SMALL_BLOCK) {
      uint32_t tag = code & 15, size = (code >> 4) & 7;
      container = block(tag, size, at), children = size;
      return container;
    }
    if (code >= ITEM_SMALL_INT) return integer(code - ITEM_SMALL_INT, at);
    if (code >= ITEM_SMALL_STRING) return string(code - ITEM_SMALL_STRING);
    switch (code) {
    case ITEM_INT8: return integer(sign(be(1), 1), at);
    case ITEM_INT16: return integer(sign(be(2), 2), at);
    case ITEM_INT32: return integer(sign(be(4), 4), at);
    case ITEM_INT64: fail(at, "integer too large");
    case ITEM_SHARED8: return shared(be(1), at);
    case ITEM_SHARED16: return shared(be(2), at);
    case ITEM_SHARED32: return shared(be(4), at);
    case ITEM_BLOCK32: {
      // Size sits above bit 10 and the tag in the low 8 bits; bits 8 and 9 are ignored. 0x0B01
      // gives size 2 and tag 1.
      uint32_t word = (uint32_t)be(4);
      container = block(word & 255, word >> 10, at), children = word >> 10;
      return container;
    }
    case ITEM_STRING8: return string(be(1));
    case ITEM_STRING32: return string(be(4));
    case ITEM_DOUBLE_LITTLE:
    case ITEM_DOUBLE_BIG: {
      auto f = fresh(data_kind::float_, true);
      f->number = dbl(code == ITEM_DOUBLE_LITTLE);
      size_32_ += 3;
      size_64_ += 2;
      return f;
    }
    case ITEM_DOUBLE_ARRAY8_LITTLE: return float_array(be(1), true);
    case ITEM_DOUBLE_ARRAY8_BIG: return float_array(be(1), false);
    case ITEM_DOUBLE_ARRAY32_LITTLE: return float_array(be(4), true);
    case ITEM_DOUBLE_ARRAY32_BIG: return float_array(be(4), false);
    case ITEM_CODEPOINTER: {
      auto p = fresh(data_kind::code_pointer, false);
      p->integer = (int32_t)be(4);
      std::string digest = take(16);
      std::memcpy(p->digest.data(), digest.data(), 16);
      return p;
    }
    case ITEM_INFIXPOINTER: {
      auto p = fresh(data_kind::infix_pointer, false);
      p->integer = (int32_t)be(4);
      // The item after it becomes its single field, so it goes through the same stack as a block
      // although it has no number and no size of its own.
      container = p, children = 1;
      return p;
    }
    case ITEM_CUSTOM_LEGACY: fail(at, "custom block of the legacy format");
    case ITEM_CUSTOM_LEN: return custom_len();
    case ITEM_CUSTOM_FIXED: return custom_fixed(at);
    default: {
      char buf[8];
      snprintf(buf, sizeof buf, "0x%02X", code);
      fail(at, std::string("ill-formed item code ") + buf);
    }
    }
  }

  // Depth-first walk with its own stack, so deep graphs do not use up the call stack. Meeting a
  // node that is still `open` means it is its own descendant; meeting a `done` one is plain
  // sharing.
  static bool has_cycle(const data &root) {
    enum { open = 1, done = 2 };
    std::unordered_map<const data_node *, int> state;
    std::vector<std::pair<const data_node *, size_t>> path{{root.get(), 0}};
    state[root.get()] = open;
    while (!path.empty()) {
      auto &[n, next] = path.back();
      if (next == n->fields.size()) {
        state[n] = done;
        path.pop_back();
        continue;
      }
      const data_node *child = n->fields[next++].get();
      int &s = state[child];
      if (s == open) return true;
      if (s == 0) {
        s = open;
        path.push_back({child, 0});
      }
    }
    return false;
  }

  // Turns the flat run of items into a graph without recursion. A container is attached to its
  // parent before its own fields are read; they appear there later because both hold the same
  // node.
  data items(std::vector<std::shared_ptr<data_node>> &arena) {
    data root;
    std::vector<frame> stack;
    do {
      std::shared_ptr<data_node> container;
      size_t children = 0;
      data v = item(container, children);
      if (stack.empty()) {
        root = v;
      } else {
        stack.back().node->fields.push_back(v);
        stack.back().remaining--;
      }
      // Completed blocks leave the stack first, so that a list's cells do not pile up on it.
      while (!stack.empty() && stack.back().remaining == 0) stack.pop_back();
      if (container && children > 0) {
        // Only nodes that receive fields are kept here, as only they can take part in a cycle.
        arena.push_back(container);
        stack.push_back({container, children});
      }
    } while (!stack.empty());
    return root;
  }

  const std::string &bytes_;
  size_t pos_, end_, base_;
  // Objects in the order of their numbers, the first at index 0; shared items index it from the
  // end.
  std::vector<data> numbered_;
  bool shared_blocks_ = false;  // a shared item referred to a block: the graph may be cyclic
  uint32_t size_32_ = 0, size_64_ = 0;
};

} // namespace

// The offset is checked before the reader is built because `end_ - pos_` would wrap for a start
// past the end. An offset equal to the size passes and then fails as a truncated item.
unmarshalled unmarshal(const std::string &bytes, size_t offset, size_t base) {
  if (offset > bytes.size()) throw format_error(base + offset, "message starts past the end");
  return reader(bytes, offset, base).message();
}

} // namespace vorntool
