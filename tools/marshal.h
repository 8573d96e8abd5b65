// The marshal format as the toolchain writes and reads it: the writer produces the
// exact bytes of a 32-bit writer for a value graph; the reader decodes any small-header message
// (for the dumper and the tests), checking every byte it reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "data.h"
#include "diagnostics.h"

namespace vorntool {

// Item codes.
enum : uint8_t {
  ITEM_INT8 = 0x00,
  ITEM_INT16 = 0x01,
  ITEM_INT32 = 0x02,
  ITEM_INT64 = 0x03,
  ITEM_SHARED8 = 0x04,
  ITEM_SHARED16 = 0x05,
  ITEM_SHARED32 = 0x06,
  ITEM_DOUBLE_ARRAY32_LITTLE = 0x07,
  ITEM_BLOCK32 = 0x08,
  ITEM_STRING8 = 0x09,
  ITEM_STRING32 = 0x0A,
  ITEM_DOUBLE_BIG = 0x0B,
  ITEM_DOUBLE_LITTLE = 0x0C,
  ITEM_DOUBLE_ARRAY8_BIG = 0x0D,
  ITEM_DOUBLE_ARRAY8_LITTLE = 0x0E,
  ITEM_DOUBLE_ARRAY32_BIG = 0x0F,
  ITEM_CODEPOINTER = 0x10,
  ITEM_INFIXPOINTER = 0x11,
  ITEM_CUSTOM_LEGACY = 0x12,
  ITEM_CUSTOM_LEN = 0x18,
  ITEM_CUSTOM_FIXED = 0x19,
  ITEM_SMALL_STRING = 0x20,
  ITEM_SMALL_INT = 0x40,
  ITEM_SMALL_BLOCK = 0x80,
};

constexpr uint32_t MARSHAL_MAGIC_SMALL = 0x8495A6BE;
constexpr uint32_t MARSHAL_MAGIC_BIG = 0x8495A6BF;
constexpr uint32_t MARSHAL_MAGIC_COMPRESSED = 0x8495A6BD;
constexpr size_t marshal_small_header_size = 20;

// The message for `v`: header and items. With sharing, a node reached again is written as a
// shared item; without, it is written again.
std::string marshal(const data &v, bool sharing = true);

struct marshal_header {
  uint32_t data_len = 0;
  uint32_t num_objects = 0;
  uint32_t size_32 = 0;
  uint32_t size_64 = 0;
};

// A decoded message. Shared items resolve to the same node. A message may describe a cyclic
// graph: its nodes are then valid only while this object lives, which breaks the cycles when
// it is destroyed. An acyclic value outlives it.
struct unmarshalled {
  marshal_header header;
  data value;
  size_t length = 0;  // bytes of the message, header included
  bool cyclic = false;
  unmarshalled() = default;
  unmarshalled(const unmarshalled &) = delete;
  unmarshalled &operator=(const unmarshalled &) = delete;
  unmarshalled(unmarshalled &&) = default;
  unmarshalled &operator=(unmarshalled &&) = default;
  ~unmarshalled();
  std::vector<std::shared_ptr<data_node>> objects;  // every node the message created
};

// Decodes the message at `offset` of `bytes`; throws format_error for anything malformed.
// Offsets in errors count from the start of `bytes` plus `base` (e.g. a section's file offset).
unmarshalled unmarshal(const std::string &bytes, size_t offset = 0, size_t base = 0);

} // namespace vorntool
