// Boxed integers: int32, int64 and nativeint as custom blocks whose payload is the number in the
// machine's layout (int64: low word first).
#pragma once

#include "custom.h"

extern const custom_operations vorn_int32_ops;
extern const custom_operations vorn_int64_ops;
extern const custom_operations vorn_nativeint_ops;

inline int32_t Int32_val(value v) {
  int32_t i;
  memcpy(&i, Data_custom_val(v), sizeof i);
  return i;
}
inline int64_t Int64_val(value v) {
  int64_t i;
  memcpy(&i, Data_custom_val(v), sizeof i);
  return i;
}
inline intnat Nativeint_val(value v) {
  intnat i;
  memcpy(&i, Data_custom_val(v), sizeof i);
  return i;
}

value vorn_copy_int32(int32_t i);
value vorn_copy_int64(int64_t i);
value vorn_copy_nativeint(intnat i);
