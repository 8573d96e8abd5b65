// Local roots: how runtime functions keep heap values in their own variables across calls that
// may allocate or collect.
//
// Discipline, for every function that holds values while it allocates:
//   1. VORN_PARAMn(...) on entry saves the head of the chain in vorn__frame and registers the
//      parameters (VORN_PARAM0 only saves it);
//   2. VORN_LOCALn(...) declares further value variables, initialised to unit, and registers
//      them as one block; VORN_LOCAL_ARRAY registers an array of n values as one entry;
//   3. the collector updates registered variables in place when it moves their values, so an
//      unregistered value must not be used after a call that can collect;
//   4. every exit goes through VORN_RETURN/VORN_RETURN0/VORN_RETURNT, which restore the chain.
//      A raise restores it from the exception context, so that path needs nothing.
// The blocks live in the function's own frame; they are trivial records, since a raise jumps
// over the frame without running destructors.
#pragma once

#include <type_traits>

#include "domain_state.h"

struct vorn__roots_block {
  vorn__roots_block *next;
  intnat ntables;
  intnat nitems;
  value *tables[5];
};
static_assert(std::is_trivially_destructible_v<vorn__roots_block>);

#define VORN__ROOTS_PUSH(first, n, items, ...)                                                    \
  vorn__roots_block vorn__roots_##first = {vorn_state->local_roots, (n), (items), {__VA_ARGS__}}; \
  vorn_state->local_roots = &vorn__roots_##first

#define VORN_PARAM0 vorn__roots_block *vorn__frame = vorn_domain_state_checked()->local_roots
#define VORN_PARAM1(a)                                                                             \
  VORN_PARAM0;                                                                                     \
  VORN__ROOTS_PUSH(a, 1, 1, &a)
#define VORN_PARAM2(a, b)                                                                          \
  VORN_PARAM0;                                                                                     \
  VORN__ROOTS_PUSH(a, 2, 1, &a, &b)
#define VORN_PARAM3(a, b, c)                                                                       \
  VORN_PARAM0;                                                                                     \
  VORN__ROOTS_PUSH(a, 3, 1, &a, &b, &c)
#define VORN_PARAM4(a, b, c, d)                                                                    \
  VORN_PARAM0;                                                                                     \
  VORN__ROOTS_PUSH(a, 4, 1, &a, &b, &c, &d)
#define VORN_PARAM5(a, b, c, d, e)                                                                 \
  VORN_PARAM0;                                                                                     \
  VORN__ROOTS_PUSH(a, 5, 1, &a, &b, &c, &d, &e)

#define VORN_LOCAL1(a)                                                                             \
  value a = Val_unit;                                                                              \
  VORN__ROOTS_PUSH(a, 1, 1, &a)
#define VORN_LOCAL2(a, b)                                                                          \
  value a = Val_unit, b = Val_unit;                                                                \
  VORN__ROOTS_PUSH(a, 2, 1, &a, &b)
#define VORN_LOCAL3(a, b, c)                                                                       \
  value a = Val_unit, b = Val_unit, c = Val_unit;                                                  \
  VORN__ROOTS_PUSH(a, 3, 1, &a, &b, &c)
#define VORN_LOCAL4(a, b, c, d)                                                                    \
  value a = Val_unit, b = Val_unit, c = Val_unit, d = Val_unit;                                    \
  VORN__ROOTS_PUSH(a, 4, 1, &a, &b, &c, &d)
#define VORN_LOCAL5(a, b, c, d, e)                                                                 \
  value a = Val_unit, b = Val_unit, c = Val_unit, d = Val_unit, e = Val_unit;                      \
  VORN__ROOTS_PUSH(a, 5, 1, &a, &b, &c, &d, &e)
// An existing array of n values, which the caller has filled with valid values.
#define VORN_LOCAL_ARRAY(arr, n) VORN__ROOTS_PUSH(arr, 1, (n), (arr))

#define VORN_RETURN0                                                                               \
  do {                                                                                             \
    vorn_state->local_roots = vorn__frame;                                                         \
    return;                                                                                        \
  } while (0)
#define VORN_RETURNT(type, result)                                                                 \
  do {                                                                                             \
    type vorn__temp_result = (result);                                                             \
    vorn_state->local_roots = vorn__frame;                                                         \
    return vorn__temp_result;                                                                      \
  } while (0)
#define VORN_RETURN(result) VORN_RETURNT(value, result)

// ---- Root enumeration and global roots ----

#include "fiber.h"

// The roots of a domain: local roots and the current fiber's stack, the hook, then the
// finaliser tables (with their values when do_final_val is set).
void vorn_do_roots(scanning_action f, scanning_action_flags flags, void *data,
                   vorn_domain_state *domain, int do_final_val);
void vorn_do_local_roots(scanning_action f, scanning_action_flags flags, void *data,
                         vorn__roots_block *local_roots, stack_info *current_stack,
                         value *gc_regs);
extern void (*vorn_scan_roots_hook)(scanning_action f, scanning_action_flags flags, void *data,
                                    vorn_domain_state *domain);

// Global roots: addresses of values outside the heap that the collectors update in place.
// Generational roots cost nothing at minor collections while their value is not young.
// Startup, before any registration (from vorn_init_gc).
void vorn_init_global_roots();
void vorn_register_global_root(value *r);
void vorn_remove_global_root(value *r);
void vorn_register_generational_global_root(value *r);
void vorn_remove_generational_global_root(value *r);
void vorn_modify_generational_global_root(value *r, value v);
// Every global root (major collection, compaction, verification).
void vorn_scan_global_roots(scanning_action f, void *data);
// Plain roots and young generational roots (minor collection); afterwards no generational
// root is young.
void vorn_scan_global_young_roots(scanning_action f, void *data);
