// Building values of the global data.
#include "data.h"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace vorntool {

data_node::~data_node() {
  std::vector<data> dying;
  auto take_sole = [&](std::vector<data> &from) {
    for (data &f : from)
      if (f.use_count() == 1) dying.push_back(std::move(f));
  };
  take_sole(fields);
  while (!dying.empty()) {
    data last = std::move(dying.back());
    dying.pop_back();
    if (last.use_count() == 1) take_sole(const_cast<data_node &>(*last).fields);
  }
}

static std::shared_ptr<data_node> node(data_kind kind) {
  auto n = std::make_shared<data_node>();
  n->kind = kind;
  return n;
}

data make_int(int32_t v) {
  if (v < min_immediate || v > max_immediate)
    throw std::invalid_argument("integer " + std::to_string(v) + " does not fit in 31 bits");
  auto n = node(data_kind::integer);
  n->integer = v;
  return n;
}

data make_string(std::string bytes) {
  auto n = node(data_kind::string);
  n->bytes = std::move(bytes);
  return n;
}

data make_float(double x) {
  auto n = node(data_kind::float_);
  n->number = x;
  return n;
}

data make_float_array(std::vector<double> xs) {
  auto n = node(data_kind::float_array);
  n->numbers = std::move(xs);
  return n;
}

data make_block(uint8_t tag, std::vector<data> fields) {
  if (tag > forward_tag) throw std::invalid_argument("block tag " + std::to_string(tag) + " is not a structured tag");
  auto n = node(data_kind::block);
  n->tag = tag;
  n->fields = std::move(fields);
  return n;
}

data make_custom(std::string identifier, std::string payload, uint32_t size_32,
                 uint32_t size_64, bool fixed_length) {
  if (identifier.find('\0') != std::string::npos)
    throw std::invalid_argument("a custom identifier cannot hold a NUL byte");
  auto n = node(data_kind::custom);
  n->identifier = std::move(identifier);
  n->bytes = std::move(payload);
  n->size_32 = size_32;
  n->size_64 = size_64;
  n->fixed_length = fixed_length;
  return n;
}

data make_code_pointer(int32_t offset, const std::array<uint8_t, 16> &digest) {
  auto n = node(data_kind::code_pointer);
  n->integer = offset;
  n->digest = digest;
  return n;
}

data make_infix_pointer(int32_t offset, data closure) {
  auto n = node(data_kind::infix_pointer);
  n->integer = offset;
  n->fields = {std::move(closure)};
  return n;
}

static std::string big_endian(uint64_t v, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back((char)(v >> shift));
  return out;
}

data make_int32(int32_t v) { return make_custom("_i", big_endian((uint32_t)v, 4), 4, 4, true); }
data make_int64(int64_t v) { return make_custom("_j", big_endian((uint64_t)v, 8), 8, 8, true); }
data make_nativeint(int32_t v) {
  return make_custom("_n", "\x01" + big_endian((uint32_t)v, 4), 4, 8, true);
}

data make_exception(const std::string &name, int32_t id) {
  return make_block(object_tag, {make_string(name), make_int(id)});
}

data make_list(const std::vector<data> &items) {
  data list = make_int(0);
  for (auto it = items.rbegin(); it != items.rend(); ++it) list = make_block(0, {*it, list});
  return list;
}

std::optional<std::vector<data>> list_items(const data &v) {
  std::vector<data> items;
  std::unordered_set<const data_node *> seen;
  for (const data_node *c = v.get();; c = c->fields[1].get()) {
    if (c->kind == data_kind::integer && c->integer == 0) return items;
    if (c->kind != data_kind::block || c->tag != 0 || c->fields.size() != 2 || !seen.insert(c).second)
      return std::nullopt;
    items.push_back(c->fields[0]);
  }
}

bool equal(const data &a, const data &b) {
  if (a == b) return true;
  if (a->kind != b->kind) return false;
  switch (a->kind) {
  case data_kind::integer: return a->integer == b->integer;
  case data_kind::string: return a->bytes == b->bytes;
  case data_kind::float_: return std::memcmp(&a->number, &b->number, sizeof(double)) == 0;
  case data_kind::float_array:
    return a->numbers.size() == b->numbers.size() &&
           (a->numbers.empty() ||
            std::memcmp(a->numbers.data(), b->numbers.data(), 8 * a->numbers.size()) == 0);
  case data_kind::custom:
    return a->identifier == b->identifier && a->bytes == b->bytes && a->size_32 == b->size_32 &&
           a->size_64 == b->size_64 && a->fixed_length == b->fixed_length;
  case data_kind::code_pointer: return a->integer == b->integer && a->digest == b->digest;
  case data_kind::infix_pointer:
  case data_kind::block:
    if (a->tag != b->tag || a->integer != b->integer || a->fields.size() != b->fields.size())
      return false;
    for (size_t i = 0; i < a->fields.size(); i++)
      if (!equal(a->fields[i], b->fields[i])) return false;
    return true;
  }
  return false;
}

} // namespace vorntool
