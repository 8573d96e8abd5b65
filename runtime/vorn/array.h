// Array primitives: uniform arrays (tag 0) and flat float arrays (tag 254).
#pragma once

#include "value.h"

// Declares the entry points through which language code and the runtime create, read, write, copy
// and join arrays. Almost all arguments and results are of type value, so a C++ caller must tag
// indices, offsets and lengths itself, passing Val_int(3) and not 3; value is an integer type, so
// the compiler does not catch a plain int.
VORN_PRIM_UNLISTED value vorn_array_length(value a);
VORN_PRIM_UNLISTED value vorn_is_double_array(value a);
VORN_PRIM value vorn_floatarray_unsafe_get(value a, value i);
VORN_PRIM value vorn_floatarray_unsafe_set(value a, value i, value v);
VORN_PRIM value vorn_floatarray_get(value a, value i);
VORN_PRIM value vorn_floatarray_set(value a, value i, value v);
VORN_PRIM value vorn_array_get_addr(value a, value i);
VORN_PRIM value vorn_array_set_addr(value a, value i, value v);
VORN_PRIM value vorn_array_get(value a, value i);
VORN_PRIM value vorn_array_set(value a, value i, value v);
VORN_PRIM value vorn_array_unsafe_get(value a, value i);
VORN_PRIM value vorn_array_unsafe_set(value a, value i, value v);
VORN_PRIM value vorn_uniform_array_make(value len, value init);
// Takes the element as a raw double, while the length is still a tagged value; the next
// declaration takes the element as a value too.
VORN_PRIM value vorn_floatarray_make_unboxed(value len, double d);
VORN_PRIM value vorn_floatarray_make(value len, value init);
VORN_PRIM value vorn_array_make(value len, value init);
VORN_PRIM value vorn_make_vect(value len, value init);
VORN_PRIM value vorn_floatarray_create(value len);
VORN_PRIM value vorn_array_create_float(value len);
VORN_PRIM value vorn_make_float_vect(value len);
VORN_PRIM value vorn_array_of_uniform_array(value init);
VORN_PRIM value vorn_make_array(value init);
VORN_PRIM value vorn_array_sub(value a, value ofs, value len);
VORN_PRIM value vorn_uniform_array_sub(value a, value ofs, value len);
VORN_PRIM value vorn_floatarray_sub(value a, value ofs, value len);
VORN_PRIM value vorn_array_append(value a1, value a2);
VORN_PRIM value vorn_uniform_array_append(value a1, value a2);
VORN_PRIM value vorn_floatarray_append(value a1, value a2);
// The concat functions take one list value holding the arrays, unlike the append functions, which
// take two arrays.
VORN_PRIM value vorn_array_concat(value list);
VORN_PRIM value vorn_uniform_array_concat(value list);
VORN_PRIM value vorn_floatarray_concat(value list);
VORN_PRIM value vorn_floatarray_blit(value a1, value ofs1, value a2, value ofs2, value n);
VORN_PRIM value vorn_uniform_array_blit(value a1, value ofs1, value a2, value ofs2, value n);
VORN_PRIM value vorn_array_blit(value a1, value ofs1, value a2, value ofs2, value n);
// As with vorn_floatarray_make_unboxed, only the element is raw; the offset and the length stay
// tagged.
VORN_PRIM value vorn_floatarray_fill_unboxed(value a, value ofs, value len, double d);
VORN_PRIM value vorn_floatarray_fill(value a, value ofs, value len, value v);
VORN_PRIM value vorn_uniform_array_fill(value a, value ofs, value len, value v);
VORN_PRIM value vorn_array_fill(value a, value ofs, value len, value v);
