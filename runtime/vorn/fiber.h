// Fiber stacks: the records of one fiber, the main fiber of a domain, stack growth and the
// per-domain cache of stacks.
//
// One fiber is one allocation, from low to high addresses:
//
//   stack_info | stack area (at least wosize words) | padding | stack_handler (16-aligned)
//
// The stack grows toward lower addresses. Its high end (Stack_high) is the address of the
// handler record; an empty stack has sp == Stack_high. Its low end (Stack_base) is the first
// word after the stack_info; the interpreter grows the stack before sp goes below
// Stack_threshold, 32 words above the low end. Every word between sp and Stack_high is a value
// (tagged integers, heap pointers, or code addresses inside a registered code fragment), so the
// collector scans a stack without knowing its frames. Trap frames and link words hold offsets
// from Stack_high, so a stack can move when it grows.
//
// A fiber is running (it is the domain's current_stack), waiting (the parent of the running
// chain), suspended (owned by a continuation, no parent), cached or freed. Its top words:
//   suspended by PERFORM     T(trap_sp_off), then the return frame of the PERFORM
//   made and never run       T(1)
//   waiting for its child    T(trap_sp_off), T(extra_args)   (the link words)
//
// A continuation (Cont_tag, 2 fields) holds Val_ptr(first fiber of a suspended chain), or
// Val_unit once it has been taken, and Val_ptr(last fiber: the one whose handler caught the
// effect). A continuation is taken at most once, by one domain.
#pragma once

#include <cstdint>

#include "alloc.h"
#include "domain.h"
#include "major_gc.h"
#include "value.h"

struct stack_handler;

struct stack_info {
  value *sp;                // saved stack pointer, while the interpreter is not running on it
  void *exception_ptr;      // links the stacks of one cache list
  stack_handler *handler;   // the record at the high end
  int cache_bucket;         // size class 0-4, or -1 for an uncached size
  asize_t size;             // not maintained
  uintnat magic;            // not maintained
  int64_t id;               // fiber id; a grown stack keeps it
};

struct alignas(16) stack_handler {
  value handle_value;       // closures of an effect handler; unit for a main fiber
  value handle_exn;
  value handle_effect;
  stack_info *parent;       // the fiber to return to; null for a main or suspended fiber
};

static_assert(sizeof(stack_info) == 32, "the stack threshold is the record plus 128 bytes");
static_assert(offsetof(stack_info, id) == 24);
static_assert(sizeof(stack_handler) == 16);

// Words kept free below sp: the interpreter grows the stack when sp goes below the threshold.
#define Stack_threshold_words 32
// Size classes of the per-domain cache: 64 << k words for k = 0 .. NUM_STACK_SIZE_CLASSES - 1.
#define NUM_STACK_SIZE_CLASSES 5

inline value *Stack_base(stack_info *stk) { return (value *)(stk + 1); }
inline value *Stack_threshold(stack_info *stk) { return Stack_base(stk) + Stack_threshold_words; }
inline value *Stack_high(stack_info *stk) { return (value *)stk->handler; }
#define Stack_handle_value(stk) ((stk)->handler->handle_value)
#define Stack_handle_exception(stk) ((stk)->handler->handle_exn)
#define Stack_handle_effect(stk) ((stk)->handler->handle_effect)
#define Stack_parent(stk) ((stk)->handler->parent)

// Scanning actions of the root enumerators: f(data, value, address of the root).
typedef void (*scanning_action)(void *data, value v, value *p);
typedef int scanning_action_flags;
#define SCANNING_ONLY_YOUNG_VALUES 1
#define SCANNING_ONLY_RECENT_FRAMES 2

// The size of a domain's main fiber: the smaller of the stack limit and 4096 words.
uintnat vorn_get_init_stack_wsize();
// A fiber with unit handlers and a new id, or null.
stack_info *vorn_alloc_main_stack(uintnat wosize);
// A fiber of wosize words with the given handlers and id, no parent and an empty stack; or null.
stack_info *vorn_alloc_stack_noexc(mlsize_t wosize, value hval, value hexn, value heff,
                                   int64_t id);
// A zeroed array of NUM_STACK_SIZE_CLASSES list heads, or null.
stack_info **vorn_alloc_stack_cache();
// Frees the stacks of a terminating domain's cache, then the cache.
void vorn_free_stack_cache(stack_info **cache);
// A cached size goes back on the current domain's list; any other size is freed.
void vorn_free_stack(stack_info *stack);

// A fiber of vorn_fiber_wsz words for an effect handler, holding T(1); Val_ptr of it.
VORN_PRIM value vorn_alloc_stack(value hval, value hexn, value heff);

// Grows the current fiber so that `required_space` words are free below sp: doubles its size
// until it fits, never beyond the stack limit vorn_max_stack_wsize. Returns 1 when the current
// stack was replaced by the larger one (sp must then be reloaded), 0 when it cannot grow.
int vorn_try_realloc_stack(asize_t required_space);
// Words in use on the current fiber.
uintnat vorn_current_stack_size();
void vorn_change_max_stack_size(uintnat new_max_wsize);
// Raises Stack_overflow unless `required_space` (tagged) words are free below sp.
VORN_PRIM value vorn_ensure_stack_capacity(value required_space);
// Words of fiber memory allocated and not returned to the allocator.
uintnat vorn_live_stacks_memory();

// Calls f on every heap pointer of the fiber chain that starts at `stack` (its stack words,
// then its three handler closures), following parent links; integers and code addresses are
// skipped, and with SCANNING_ONLY_YOUNG_VALUES so are values outside the minor heaps.
void vorn_scan_stack(scanning_action f, scanning_action_flags flags, void *data,
                     stack_info *stack, value *gc_regs);
// Whether the words of this fiber alone (not its parents) hold a young value.
bool vorn_stack_holds_young_values(stack_info *stack);

// Continuations. Taking one returns Val_ptr(first fiber); a continuation already taken raises
// Continuation_already_resumed, or gives Val_unit for the _noexc forms.
VORN_PRIM value vorn_continuation_use(value cont);
VORN_PRIM value vorn_continuation_use_noexc(value cont);
// Takes it, then gives the last fiber of its chain the three handler closures.
VORN_PRIM value vorn_continuation_use_and_update_handler_noexc(value cont, value hval,
                                                               value hexn, value heff);
// Puts a fiber back into a taken continuation.
void vorn_continuation_replace(value cont, stack_info *stack);

// Whether taking the continuation is a plain load and store, with nothing to do first: it needs
// no darkening (it is young, or no marking is in progress) and no other domain runs to race
// for it.
inline bool vorn_continuation_takes_plainly(value cont) {
  return (Is_young(cont) || !vorn_marking_started()) &&
         vorn_num_domains_running.load(std::memory_order_relaxed) == 1;
}
// Takes the continuation by that load and store: its chain, or Val_unit if it was taken.
inline value vorn_take_continuation_plainly(value cont) {
  value *field = &Field(cont, 0);
  value stack = __atomic_load_n(field, __ATOMIC_ACQUIRE);
  __atomic_store_n(field, Val_unit, __ATOMIC_RELEASE);
  return stack;
}

// Effect.Unhandled(effect), and the raises of the two effect exceptions; both exceptions are
// found by name among the named values, and a missing one ends the process with status 2.
value vorn_make_unhandled_effect_exn(value effect);
VORN_NORETURN void vorn_raise_unhandled_effect(value effect);
VORN_NORETURN void vorn_raise_continuation_already_resumed();
