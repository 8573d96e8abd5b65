// Tables of 16-bit entries, as the compiler tools emit them for the lexer and parser engines:
// byte strings of little-endian integers, entry i at byte 2i.
#pragma once

#include <cstdint>

#include "value.h"

// Entry i of a table of signed entries.
inline int vorn_table16_signed(value table, intnat i) {
  const unsigned char *p = Bytes_val(table) + 2 * i;
  return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

// Entry i of a table of unsigned entries.
inline int vorn_table16_unsigned(value table, intnat i) {
  const unsigned char *p = Bytes_val(table) + 2 * i;
  return p[0] | (p[1] << 8);
}
