// The tests' builders of engine tables: sparse rows packed into one table/check pair (each row
// at its own displacement, its entries in free slots), and 16-bit tables as byte strings.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "vorn/alloc.h"

// One row: (key, entry) pairs.
using packed_row = std::vector<std::pair<int, int>>;

struct packed_rows {
  std::vector<int> displacement;  // of each row; 0 for an empty row
  std::vector<int> table, check;  // unused slots: entry 0, check -1
};

// Places every non-empty row at the smallest displacement from `first` up that no other row
// has and where every displacement + key is free. Slot displacement + key then holds the entry,
// and in check the key (parser tables) or the row's number (lexer tables, check_holds_row).
// The tables are long enough to index every displacement + key for keys below `span`.
inline packed_rows pack_rows(const std::vector<packed_row> &rows, int first, bool check_holds_row,
                             int span) {
  packed_rows p;
  std::vector<bool> taken;
  auto fits = [&](int d, const packed_row &row) {
    if (d < (int)taken.size() && taken[d]) return false;
    for (auto [key, entry] : row)
      if (d + key < (int)p.check.size() && p.check[d + key] != -1) return false;
    return true;
  };
  for (size_t r = 0; r < rows.size(); r++) {
    int d = 0;
    if (!rows[r].empty()) {
      for (d = first; !fits(d, rows[r]);) d++;
      if (d >= (int)taken.size()) taken.resize(d + 1);
      taken[d] = true;
    }
    p.displacement.push_back(d);
    for (auto [key, entry] : rows[r]) {
      if (d + key >= (int)p.check.size()) {
        p.check.resize(d + key + 1, -1);
        p.table.resize(d + key + 1, 0);
      }
      p.table[d + key] = entry;
      p.check[d + key] = check_holds_row ? (int)r : key;
    }
    if (d + span > (int)p.check.size()) {
      p.check.resize(d + span, -1);
      p.table.resize(d + span, 0);
    }
  }
  return p;
}

// A table of 16-bit little-endian entries.
inline value table16(const std::vector<int> &entries) {
  value s = vorn_alloc_string(2 * entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    Bytes_val(s)[2 * i] = (unsigned char)entries[i];
    Bytes_val(s)[2 * i + 1] = (unsigned char)(entries[i] >> 8);
  }
  return s;
}

inline value bytes_value(const std::vector<unsigned char> &bytes) {
  value s = vorn_alloc_string(bytes.size());
  if (!bytes.empty()) memcpy(Bytes_val(s), bytes.data(), bytes.size());
  return s;
}
