// Object, lazy and placeholder primitives.
#pragma once

#include "value.h"

// The fuzzing area, allocated by vorn_setup_afl; no instrumented code writes into it in this
// build.
extern unsigned char *vorn_afl_area_ptr;
extern uintnat vorn_afl_prev_loc;

VORN_PRIM value vorn_obj_tag(value v);
// The index i and the new content n are of type value, like the object itself, so a C caller
// passes them in the language's representation and not as plain C integers.
VORN_PRIM value vorn_obj_raw_field(value v, value i);
VORN_PRIM value vorn_obj_set_raw_field(value v, value i, value n);
VORN_PRIM value vorn_obj_block(value tag, value size);
VORN_PRIM value vorn_obj_with_tag(value new_tag, value arg);
VORN_PRIM value vorn_obj_dup(value arg);
VORN_PRIM value vorn_obj_add_offset(value v, value offset);
VORN_PRIM value vorn_obj_compare_and_swap(value v, value i, value oldv, value newv);
VORN_PRIM value vorn_obj_is_shared(value v);
VORN_PRIM value vorn_int_as_pointer(value n);
VORN_PRIM value vorn_get_public_method(value obj, value tag);
VORN_PRIM value vorn_fresh_oo_id(value);
VORN_PRIM value vorn_set_oo_id(value obj);
// Placeholders work in two steps: an allocation call hands out the block first, and an update call
// later takes that block as dummy together with the finished newval.
VORN_PRIM value vorn_alloc_dummy(value size);
VORN_PRIM value vorn_alloc_dummy_float(value size);
VORN_PRIM value vorn_alloc_dummy_lazy(value);
VORN_PRIM value vorn_update_dummy(value dummy, value newval);
VORN_PRIM value vorn_update_dummy_lazy(value dummy, value newval);
// Has to run before anything reads through vorn_afl_area_ptr, since the area is allocated here.
VORN_PRIM_UNLISTED value vorn_setup_afl(value);
VORN_PRIM value vorn_reset_afl_instrumentation(value);
VORN_PRIM value vorn_lazy_make_forward(value v);
VORN_PRIM value vorn_lazy_update_to_forcing(value v);
VORN_PRIM value vorn_lazy_reset_to_lazy(value v);
VORN_PRIM value vorn_lazy_update_to_forward(value v);
VORN_PRIM value vorn_lazy_read_result(value v);
