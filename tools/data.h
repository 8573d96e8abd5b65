// Values of the global data as the toolchain builds them: an immutable graph of nodes, where a
// node reached twice is the same object (and is written once when marshalled with sharing).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorntool {

struct data_node;
using data = std::shared_ptr<const data_node>;

enum class data_kind : uint8_t {
  integer,        // an immediate integer, 31-bit range
  string,         // tag 252
  float_,         // boxed double, tag 253
  float_array,    // tag 254
  block,          // tags 0-250: fields are values (closures may hold code pointers)
  custom,         // tag 255: identifier and payload
  code_pointer,   // a code address: offset into the code fragment with this digest
  infix_pointer,  // function k > 0 of a closure: the enclosing closure and the byte offset
};

// Block tags with a fixed meaning; strings, floats, float arrays and custom blocks
// (tags 252-255) are kinds of their own.
enum : uint8_t {
  forcing_tag = 244,
  lazy_tag = 246,
  closure_tag = 247,
  object_tag = 248,
  forward_tag = 250,
};

constexpr int32_t max_immediate = (1 << 30) - 1;
constexpr int32_t min_immediate = -(1 << 30);

struct data_node {
  data_kind kind = data_kind::integer;
  int32_t integer = 0;          // integer; offset of a code or infix pointer
  uint8_t tag = 0;              // block
  std::string bytes;            // string; custom payload
  std::string identifier;       // custom
  uint32_t size_32 = 0;         // custom: payload size on a 32-bit word
  uint32_t size_64 = 0;         // custom: payload size on a 64-bit word
  bool fixed_length = false;    // custom: the payload size is implied by the identifier
  double number = 0;            // float
  std::vector<double> numbers;  // float array
  std::vector<data> fields;     // block fields; the closure of an infix pointer
  std::array<uint8_t, 16> digest{};  // code pointer

  data_node() = default;
  data_node(const data_node &) = delete;
  data_node &operator=(const data_node &) = delete;
  // Releases the nodes only this one holds without recursion, so that a long list dies
  // without exhausting the stack.
  ~data_node();
};

data make_int(int32_t n);  // throws std::invalid_argument outside the 31-bit range
data make_string(std::string bytes);
data make_float(double x);
data make_float_array(std::vector<double> xs);
data make_block(uint8_t tag, std::vector<data> fields);  // tag at most 250
data make_custom(std::string identifier, std::string payload, uint32_t size_32,
                 uint32_t size_64, bool fixed_length);
data make_code_pointer(int32_t offset, const std::array<uint8_t, 16> &digest);
data make_infix_pointer(int32_t offset, data closure);

// The boxed integers: int32 ("_i"), int64 ("_j") and nativeint ("_n").
data make_int32(int32_t n);
data make_int64(int64_t n);
data make_nativeint(int32_t n);

// An exception constructor: a block of the object tag holding name and id.
data make_exception(const std::string &name, int32_t id);

inline data unit() { return make_int(0); }
// A list of values: blocks of tag 0 (head, tail) ending with the integer 0.
data make_list(const std::vector<data> &items);
// The items of a list, or nothing when v is not a proper (finite) list.
std::optional<std::vector<data>> list_items(const data &v);

// Structural equality (sharing is not compared).
bool equal(const data &a, const data &b);

} // namespace vorntool
