// Strings and bytes: the primitives that other parts of the runtime call from C.
#pragma once

#include "value.h"

// A new string holding the formatted text.
value vorn_alloc_sprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The result is a tagged word, and Val_false is the nonzero word 1, so C code must decode it with
// Bool_val before testing it.
VORN_PRIM value vorn_string_equal(value s1, value s2);
// Decode with Int_val before comparing with 0, because a tagged 0 is the word 1.
VORN_PRIM value vorn_string_compare(value s1, value s2);

// Primitives.
VORN_PRIM value vorn_ml_string_length(value s);
// The length comes from the block's last byte: 5 bytes take 2 words, byte 7 holds 2, and 7 - 2 =
// 5.
VORN_PRIM value vorn_ml_bytes_length(value b);
VORN_PRIM value vorn_string_of_bytes(value b);
VORN_PRIM value vorn_bytes_of_string(value s);
// A block of Max_wosize words holds at most 4 * 4194303 - 1 = 16777211 bytes, as one byte must
// remain for the padding count.
VORN_PRIM value vorn_create_bytes(value len);
VORN_PRIM value vorn_create_string(value len);
// The index is tagged too: index 3 is passed as Val_long(3), the word 7.
VORN_PRIM value vorn_string_get(value s, value i);
VORN_PRIM value vorn_bytes_get(value b, value i);
VORN_PRIM value vorn_bytes_set(value b, value i, value c);
VORN_PRIM value vorn_string_set(value s, value i, value c);
VORN_PRIM value vorn_string_get16(value s, value i);
VORN_PRIM value vorn_bytes_get16(value b, value i);
// An immediate integer has 31 bits, so it cannot represent every 32-bit result.
VORN_PRIM value vorn_string_get32(value s, value i);
VORN_PRIM value vorn_bytes_get32(value b, value i);
VORN_PRIM value vorn_string_get64(value s, value i);
VORN_PRIM value vorn_bytes_get64(value b, value i);
VORN_PRIM value vorn_bytes_set16(value b, value i, value n);
VORN_PRIM value vorn_bytes_set32(value b, value i, value n);
VORN_PRIM value vorn_bytes_set64(value b, value i, value n);
VORN_PRIM value vorn_string_notequal(value s1, value s2);
VORN_PRIM value vorn_bytes_equal(value b1, value b2);
VORN_PRIM value vorn_bytes_notequal(value b1, value b2);
VORN_PRIM value vorn_bytes_compare(value b1, value b2);
VORN_PRIM value vorn_string_lessthan(value s1, value s2);
VORN_PRIM value vorn_string_lessequal(value s1, value s2);
VORN_PRIM value vorn_string_greaterthan(value s1, value s2);
VORN_PRIM value vorn_string_greaterequal(value s1, value s2);
VORN_PRIM value vorn_bytes_lessthan(value b1, value b2);
VORN_PRIM value vorn_bytes_lessequal(value b1, value b2);
VORN_PRIM value vorn_bytes_greaterthan(value b1, value b2);
VORN_PRIM value vorn_bytes_greaterequal(value b1, value b2);
// Offsets and count are tagged integers, not raw C ones.
VORN_PRIM value vorn_blit_bytes(value s1, value ofs1, value s2, value ofs2, value n);
VORN_PRIM value vorn_blit_string(value s1, value ofs1, value s2, value ofs2, value n);
VORN_PRIM value vorn_fill_bytes(value s, value ofs, value len, value c);
VORN_PRIM value vorn_fill_string(value s, value ofs, value len, value c);
// The length counts embedded zero bytes, whereas C functions stop at the first.
VORN_PRIM_UNLISTED value vorn_string_is_c_safe(value s);
