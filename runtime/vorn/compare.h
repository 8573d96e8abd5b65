// Polymorphic structural comparison: the total order of compare and the IEEE-style partial
// order of the equality and ordering operators.
#pragma once

#include "value.h"

// What a comparison returns when it met an unordered pair (a NaN) in non-total mode.
constexpr intnat Compare_unordered = INT32_MIN;

VORN_PRIM value vorn_compare(value v1, value v2);
VORN_PRIM value vorn_equal(value v1, value v2);
VORN_PRIM value vorn_notequal(value v1, value v2);
VORN_PRIM value vorn_lessthan(value v1, value v2);
VORN_PRIM value vorn_lessequal(value v1, value v2);
VORN_PRIM value vorn_greaterthan(value v1, value v2);
VORN_PRIM value vorn_greaterequal(value v1, value v2);
