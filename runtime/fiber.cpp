// Fiber stacks and continuations: allocation, the per-domain cache, growth up to the stack
// limit, taking continuations and the two exceptions of effects.
//
// A fiber is one allocation of wosize*4 + 32 + 16 + 15 bytes: the stack_info, the stack area,
// then the stack_handler aligned up to 16 bytes (so the area holds at least wosize words).
// Stacks of the size classes 64 << k words (k < NUM_STACK_SIZE_CLASSES) go back to their
// domain's cache when freed and keep their handler record in place; other sizes go back to
// the allocator.
#include "vorn/fiber.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/misc.h"

static std::atomic<uintnat> live_stack_counter{0};
static std::atomic<int64_t> fiber_id{0};

static int64_t next_fiber_id() {
  int64_t id = fiber_id.load(std::memory_order_relaxed);
  while (!fiber_id.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) {
  }
  return id;
}

static constexpr mlsize_t smallest_class_wsize = 64;

static int size_class_of(mlsize_t wosize) {
  for (int k = 0; k < NUM_STACK_SIZE_CLASSES; k++)
    if (wosize == (mlsize_t)smallest_class_wsize << k) return k;
  return -1;
}

static asize_t allocation_bytes(mlsize_t wosize) {
  return sizeof(stack_info) + wosize * sizeof(value) + sizeof(stack_handler) + 15;
}

// The words a fiber occupies, from its record to the end of its handler: what
// live_stack_counter counts (the allocation's alignment slack aside).
static uintnat fiber_words(stack_info *stack) {
  return (uintnat)((value *)(stack->handler + 1) - (value *)stack);
}

// A fresh fiber of wosize words, or a cached one of its class; no parent, empty stack.
static stack_info *alloc_stack(mlsize_t wosize, int bucket, value hval, value hexn, value heff,
                               int64_t id) {
  stack_info *stack;
  vorn_domain_state *d = vorn_get_domain_state();
  if (bucket >= 0 && d != nullptr && d->stack_cache != nullptr &&
      d->stack_cache[bucket] != nullptr) {
    stack = d->stack_cache[bucket];
    d->stack_cache[bucket] = (stack_info *)stack->exception_ptr;
  } else {
    stack = (stack_info *)vorn_stat_alloc_noexc(allocation_bytes(wosize));
    if (stack == nullptr) return nullptr;
    uintptr_t top = (uintptr_t)Stack_base(stack) + wosize * sizeof(value);
    stack->handler = (stack_handler *)((top + 15) & ~(uintptr_t)15);
    stack->size = 0;
    stack->magic = 0;
    live_stack_counter.fetch_add(fiber_words(stack), std::memory_order_relaxed);
  }
  stack->exception_ptr = nullptr;
  stack->cache_bucket = bucket;
  stack->id = id;
  stack->sp = Stack_high(stack);
  stack->handler->handle_value = hval;
  stack->handler->handle_exn = hexn;
  stack->handler->handle_effect = heff;
  stack->handler->parent = nullptr;
  return stack;
}

uintnat vorn_get_init_stack_wsize() {
  uintnat limit = vorn_max_stack_wsize.load(std::memory_order_relaxed);
  return limit < 4096 ? limit : 4096;
}

stack_info *vorn_alloc_main_stack(uintnat wosize) {
  return alloc_stack(wosize, -1, Val_unit, Val_unit, Val_unit, next_fiber_id());
}

stack_info *vorn_alloc_stack_noexc(mlsize_t wosize, value hval, value hexn, value heff,
                                   int64_t id) {
  return alloc_stack(wosize, size_class_of(wosize), hval, hexn, heff, id);
}

stack_info **vorn_alloc_stack_cache() {
  return (stack_info **)vorn_stat_calloc_noexc(NUM_STACK_SIZE_CLASSES, sizeof(stack_info *));
}

// A stack going back to the allocator.
static void release_stack(stack_info *stack) {
  live_stack_counter.fetch_sub(fiber_words(stack), std::memory_order_relaxed);
  vorn_stat_free(stack);
}

void vorn_free_stack_cache(stack_info **cache) {
  for (int k = 0; k < NUM_STACK_SIZE_CLASSES; k++)
    while (stack_info *stack = cache[k]) {
      cache[k] = (stack_info *)stack->exception_ptr;
      release_stack(stack);
    }
  vorn_stat_free(cache);
}

void vorn_free_stack(stack_info *stack) {
  vorn_domain_state *d = vorn_get_domain_state();
  if (stack->cache_bucket >= 0 && d != nullptr && d->stack_cache != nullptr) {
    stack->exception_ptr = d->stack_cache[stack->cache_bucket];
    d->stack_cache[stack->cache_bucket] = stack;
    return;
  }
  release_stack(stack);
}

VORN_PRIM value vorn_alloc_stack(value hval, value hexn, value heff) {
  stack_info *stack = vorn_alloc_stack_noexc(vorn_fiber_wsz, hval, hexn, heff, next_fiber_id());
  if (stack == nullptr) vorn_raise_out_of_memory();
  *--stack->sp = Val_long(1);  // no trap frame yet
  return Val_ptr(stack);
}

int vorn_try_realloc_stack(asize_t required_space) {
  vorn_domain_state *d = vorn_domain_state_checked();
  stack_info *old = d->current_stack;
  uintnat used = (uintnat)(Stack_high(old) - old->sp);
  // Aligning the handler adds up to 3 words to the area; whole 16-byte units give back the
  // size the stack was made with, so that doubling stays on the size classes.
  uintnat size = (uintnat)(Stack_high(old) - Stack_base(old)) & ~(uintnat)3;
  uintnat needed = used + required_space;
  uintnat limit = vorn_max_stack_wsize.load(std::memory_order_relaxed);
  uintnat candidate;
  for (;;) {
    if (size >= limit) return 0;
    candidate = 2 * size;
    if (needed <= candidate) break;
    size = candidate;
  }
  if (candidate <= 1024)
    vorn_gc_log("Growing stack to %u bytes", (unsigned)(candidate * sizeof(value)));
  else
    vorn_gc_log("Growing stack to %uk bytes", (unsigned)(candidate * sizeof(value) / 1024));
  stack_info *grown = vorn_alloc_stack_noexc(candidate, Stack_handle_value(old),
                                             Stack_handle_exception(old),
                                             Stack_handle_effect(old), old->id);
  if (grown == nullptr) return 0;
  grown->sp = Stack_high(grown) - used;
  memcpy(grown->sp, old->sp, used * sizeof(value));
  Stack_parent(grown) = Stack_parent(old);
  vorn_free_stack(old);
  d->current_stack = grown;
  return 1;
}

VORN_PRIM value vorn_ensure_stack_capacity(value required_space) {
  asize_t required = (asize_t)Long_val(required_space);
  stack_info *stack = vorn_domain_state_checked()->current_stack;
  if ((asize_t)(stack->sp - Stack_base(stack)) < required && !vorn_try_realloc_stack(required))
    vorn_raise_stack_overflow();
  return Val_unit;
}

uintnat vorn_current_stack_size() {
  stack_info *stack = vorn_domain_state_checked()->current_stack;
  return (uintnat)(Stack_high(stack) - stack->sp);
}

void vorn_change_max_stack_size(uintnat new_max_wsize) {
  uintnat floor = vorn_current_stack_size() + Stack_threshold_words;
  if (new_max_wsize < floor) new_max_wsize = floor;
  if (new_max_wsize != vorn_max_stack_wsize.load(std::memory_order_relaxed))
    vorn_gc_log("Changing stack limit to %uk bytes",
                (unsigned)(new_max_wsize * sizeof(value) / 1024));
  vorn_max_stack_wsize.store(new_max_wsize, std::memory_order_relaxed);
}

uintnat vorn_live_stacks_memory() { return live_stack_counter.load(std::memory_order_relaxed); }

bool vorn_stack_holds_young_values(stack_info *stack) {
  for (value *p = stack->sp; p < Stack_high(stack); p++)
    if (Is_young(*p)) return true;
  return Is_young(Stack_handle_value(stack)) || Is_young(Stack_handle_exception(stack)) ||
         Is_young(Stack_handle_effect(stack));
}

// Continuations.

// The chain of a continuation, which is now taken; Val_unit if it had been taken already. An old
// continuation is darkened first during marking, so that its fibers are marked before they
// leave the heap's view.
static value take_continuation(value cont) {
  if (!Is_young(cont) && vorn_marking_started()) vorn_darken_cont(cont);
  if (vorn_num_domains_running.load(std::memory_order_relaxed) == 1)
    return vorn_take_continuation_plainly(cont);
  value *field = &Field(cont, 0);
  value stack = __atomic_load_n(field, __ATOMIC_ACQUIRE);
  if (stack == Val_unit ||
      !__atomic_compare_exchange_n(field, &stack, Val_unit, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return Val_unit;
  return stack;
}

VORN_PRIM value vorn_continuation_use_noexc(value cont) { return take_continuation(cont); }

VORN_PRIM value vorn_continuation_use(value cont) {
  value stack = take_continuation(cont);
  if (stack == Val_unit) vorn_raise_continuation_already_resumed();
  return stack;
}

VORN_PRIM value vorn_continuation_use_and_update_handler_noexc(value cont, value hval,
                                                               value hexn, value heff) {
  value stack = take_continuation(cont);
  if (stack == Val_unit) return Val_unit;
  stack_info *last = Ptr_val<stack_info>(Field(cont, 1));
  Stack_handle_value(last) = hval;
  Stack_handle_exception(last) = hexn;
  Stack_handle_effect(last) = heff;
  return stack;
}

void vorn_continuation_replace(value cont, stack_info *stack) {
  value taken = Val_unit;
  __atomic_compare_exchange_n(&Field(cont, 0), &taken, Val_ptr(stack), false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
}

// The exceptions of effects, registered by the library under their names.

static std::atomic<const value *> vorn_unhandled_effect_exn{nullptr};
static std::atomic<const value *> vorn_continuation_already_resumed_exn{nullptr};

static value named_exception(std::atomic<const value *> &cache, const char *name) {
  const value *exn = cache.load(std::memory_order_acquire);
  if (exn == nullptr) {
    exn = vorn_named_value(name);
    if (exn == nullptr) {
      fprintf(stderr, "Fatal error: exception %s\n", name);
      fflush(stderr);
      exit(2);
    }
    cache.store(exn, std::memory_order_release);
  }
  return *exn;
}

value vorn_make_unhandled_effect_exn(value effect) {
  return vorn_exception_with_arg(named_exception(vorn_unhandled_effect_exn, "Effect.Unhandled"),
                                 effect);
}

void vorn_raise_unhandled_effect(value effect) {
  vorn_raise(vorn_make_unhandled_effect_exn(effect));
}

void vorn_raise_continuation_already_resumed() {
  vorn_raise(named_exception(vorn_continuation_already_resumed_exn,
                             "Effect.Continuation_already_resumed"));
}
