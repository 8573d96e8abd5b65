// Structural comparison of two value graphs, without recursion on the machine stack.
//
// Pending field ranges live on an explicit stack: 8 items inside the comparison's own frame,
// then an array from the runtime's allocator (32 items, doubling, below 2^20 items). The first
// field of a block is compared at once and an item is pushed only for blocks of 2 or more
// fields; an item is popped as soon as its last field is loaded, so lists and right-nested
// structures need one item per level of left nesting only. Offsets and sizes are stored tagged
// so that the used part of the stack can be handed to the collector as a root array.
//
// Results: negative, zero or positive; in non-total mode a NaN gives Compare_unordered, the
// most negative word, which no other path produces.
#include "vorn/compare.h"

#include <cstring>

#include "vorn/custom.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"
#include "vorn/str.h"

namespace {

struct compare_item {
  value v1, v2;
  value offset;  // tagged index of the next field to compare
  value size;    // tagged number of fields of both blocks
};
static_assert(sizeof(compare_item) == 4 * sizeof(value));

constexpr int Compare_stack_init_size = 8;
constexpr intnat Compare_stack_first_heap_size = 32;
constexpr intnat Compare_stack_max_size = 1024 * 1024;
// Pending actions are tested once every this many moves to a new pair.
constexpr int Compare_poll_period = 1023;

struct compare_stack {
  compare_item init_stack[Compare_stack_init_size];
  compare_item *stack;
  compare_item *limit;
};

enum class mode : bool { non_total = false, total = true };

}  // namespace

static void compare_init_stack(compare_stack *stk) {
  stk->stack = stk->init_stack;
  stk->limit = stk->init_stack + Compare_stack_init_size;
}

static void compare_free_stack(compare_stack *stk) {
  if (stk->stack != stk->init_stack) vorn_stat_free(stk->stack);
  compare_init_stack(stk);
}

VORN_NORETURN static void compare_fail(compare_stack *stk, const char *msg) {
  compare_free_stack(stk);
  vorn_invalid_argument(msg);
}

VORN_NORETURN static void compare_stack_overflow(compare_stack *stk) {
  vorn_gc_message(0x04, "Stack overflow in structural comparison\n");
  compare_free_stack(stk);
  vorn_raise_out_of_memory();
}

// Grows the item array; returns the new position of sp.
static compare_item *compare_resize_stack(compare_stack *stk, compare_item *sp) {
  intnat used = sp - stk->stack;
  intnat size = stk->limit - stk->stack;
  compare_item *items;
  intnat newsize;
  if (stk->stack == stk->init_stack) {
    newsize = Compare_stack_first_heap_size;
    items = (compare_item *)vorn_stat_alloc_noexc(newsize * sizeof(compare_item));
    if (items == nullptr) compare_stack_overflow(stk);
    memcpy(items, stk->init_stack, sizeof stk->init_stack);
  } else {
    newsize = 2 * size;
    if (newsize >= Compare_stack_max_size) compare_stack_overflow(stk);
    items = (compare_item *)vorn_stat_resize_noexc(stk->stack, newsize * sizeof(compare_item));
    if (items == nullptr) compare_stack_overflow(stk);
  }
  stk->stack = items;
  stk->limit = items + newsize;
  return items + used;
}

// Every Compare_poll_period moves: runs pending actions, with both operands and the used part
// of the item array registered as roots (the items hold values, their offsets and sizes are
// tagged). An exception from an action frees the item array and is re-raised.
static void compare_poll(compare_stack *stk, compare_item *sp, value *v1, value *v2) {
  if (!vorn_check_pending_actions()) return;
  value x = *v1, y = *v2;
  VORN_PARAM2(x, y);
  value *items = (value *)stk->stack;
  VORN_LOCAL_ARRAY(items, 4 * (sp - stk->stack));
  vorn_result res = vorn_do_pending_actions_res();
  vorn_state->local_roots = vorn__frame;
  if (res.is_exception) {
    compare_free_stack(stk);
    vorn_raise(res.data);
  }
  *v1 = x;
  *v2 = y;
}

// The result of a float comparison; 0 when equal. In total mode NaN equals NaN and is below
// every other float.
static intnat compare_doubles(double d1, double d2, mode m) {
  if (d1 < d2) return -1;
  if (d1 > d2) return 1;
  if (d1 == d2) return 0;
  if (m == mode::non_total) return Compare_unordered;
  if (d1 == d1) return 1;
  if (d2 == d2) return -1;
  return 0;
}

static intnat compare_float_arrays(value v1, value v2, mode m) {
  mlsize_t n1 = Wosize_val(v1) / Double_wosize, n2 = Wosize_val(v2) / Double_wosize;
  if (n1 != n2) return (intnat)n1 - (intnat)n2;
  for (mlsize_t i = 0; i < n1; i++) {
    intnat res = compare_doubles(Double_flat_field(v1, i), Double_flat_field(v2, i), m);
    if (res != 0) return res;
  }
  return 0;
}

// A custom block's comparison function; the unordered flag it may set is per domain.
static intnat compare_custom_call(int (*f)(value, value), value v1, value v2, mode m) {
  vorn_domain_state *d = vorn_state;
  d->compare_unordered = 0;
  intnat res = f(v1, v2);
  if (d->compare_unordered != 0 && m == mode::non_total) return Compare_unordered;
  return res;
}

static int (*compare_ext_of(value v))(value, value) {
  if (Tag_val(v) != Custom_tag) return nullptr;
  return Custom_ops_val(v)->compare_ext;
}

static intnat compare_custom_blocks(compare_stack *stk, value v1, value v2, mode m) {
  const custom_operations *ops1 = Custom_ops_val(v1), *ops2 = Custom_ops_val(v2);
  if (ops1->compare != ops2->compare)
    return strcmp(ops1->identifier, ops2->identifier) < 0 ? -1 : 1;
  if (ops1->compare == nullptr) compare_fail(stk, "compare: abstract value");
  return compare_custom_call(ops1->compare, v1, v2, m);
}

static intnat do_compare_val(compare_stack *stk, value v1, value v2, mode m) {
  compare_item *sp = stk->stack;
  int poll = Compare_poll_period;
  for (;;) {
    intnat res = 0;
    if (v1 == v2 && m == mode::total) goto next_item;
    if (Is_long(v1) || Is_long(v2)) {
      if (v1 == v2) goto next_item;
      if (Is_long(v1) && Is_long(v2)) return Long_val(v1) - Long_val(v2);
      // One immediate, one block: a forward block is followed, a custom block with compare_ext
      // decides, and otherwise the immediate is the smaller.
      value *blk = Is_long(v1) ? &v2 : &v1;
      if (Tag_val(*blk) == Forward_tag) {
        *blk = Field(*blk, 0);
        goto moved;
      }
      if (int (*ext)(value, value) = compare_ext_of(*blk)) {
        res = compare_custom_call(ext, v1, v2, m);
        if (res != 0) return res;
        goto next_item;
      }
      return Is_long(v1) ? -1 : 1;
    }
    {
      tag_t t1 = Tag_val(v1), t2 = Tag_val(v2);
      if (t1 != t2) {
        if (t1 == Forward_tag) {
          v1 = Field(v1, 0);
          goto moved;
        }
        if (t2 == Forward_tag) {
          v2 = Field(v2, 0);
          goto moved;
        }
        if (t1 == Infix_tag) t1 = Closure_tag;
        if (t2 == Infix_tag) t2 = Closure_tag;
        if (t1 != t2) return (intnat)t1 - (intnat)t2;
      }
      switch (t1) {
      case Forward_tag:
        v1 = Field(v1, 0);
        v2 = Field(v2, 0);
        goto moved;
      case String_tag:
        if (v1 == v2) goto next_item;
        res = Long_val(vorn_string_compare(v1, v2));
        break;
      case Double_tag:
        res = compare_doubles(Double_val(v1), Double_val(v2), m);
        break;
      case Double_array_tag:
        res = compare_float_arrays(v1, v2, m);
        break;
      case Abstract_tag:
        compare_fail(stk, "compare: abstract value");
      case Closure_tag:
      case Infix_tag:
        compare_fail(stk, "compare: functional value");
      case Cont_tag:
        compare_fail(stk, "compare: continuation value");
      case Object_tag:
        res = Long_val(Field(v1, 1)) - Long_val(Field(v2, 1));
        break;
      case Custom_tag:
        res = compare_custom_blocks(stk, v1, v2, m);
        break;
      default: {
        mlsize_t sz1 = Wosize_val(v1), sz2 = Wosize_val(v2);
        if (sz1 != sz2) return (intnat)sz1 - (intnat)sz2;
        if (sz1 == 0) goto next_item;
        if (sz1 >= 2) {
          if (sp == stk->limit) sp = compare_resize_stack(stk, sp);
          *sp++ = {v1, v2, Val_long(1), Val_long(sz1)};
        }
        v1 = Field(v1, 0);
        v2 = Field(v2, 0);
        goto moved;
      }
      }
      if (res != 0) return res;
    }
  next_item:
    if (sp == stk->stack) return 0;
    {
      compare_item *top = sp - 1;
      intnat i = Long_val(top->offset);
      v1 = Field(top->v1, i);
      v2 = Field(top->v2, i);
      top->offset = Val_long(i + 1);
      if (top->offset == top->size) sp = top;
    }
  moved:
    if (--poll == 0) {
      compare_poll(stk, sp, &v1, &v2);
      poll = Compare_poll_period;
    }
  }
}

static intnat compare_val(value v1, value v2, mode m) {
  compare_stack stk;
  compare_init_stack(&stk);
  intnat res = do_compare_val(&stk, v1, v2, m);
  compare_free_stack(&stk);
  return res;
}

VORN_PRIM value vorn_compare(value v1, value v2) {
  intnat res = compare_val(v1, v2, mode::total);
  return Val_int(res < 0 ? -1 : res > 0 ? 1 : 0);
}

VORN_PRIM value vorn_equal(value v1, value v2) {
  return Val_bool(compare_val(v1, v2, mode::non_total) == 0);
}

VORN_PRIM value vorn_notequal(value v1, value v2) {
  return Val_bool(compare_val(v1, v2, mode::non_total) != 0);
}

VORN_PRIM value vorn_lessthan(value v1, value v2) {
  intnat res = compare_val(v1, v2, mode::non_total);
  return Val_bool(res < 0 && res != Compare_unordered);
}

VORN_PRIM value vorn_lessequal(value v1, value v2) {
  intnat res = compare_val(v1, v2, mode::non_total);
  return Val_bool(res <= 0 && res != Compare_unordered);
}

VORN_PRIM value vorn_greaterthan(value v1, value v2) {
  return Val_bool(compare_val(v1, v2, mode::non_total) > 0);
}

VORN_PRIM value vorn_greaterequal(value v1, value v2) {
  return Val_bool(compare_val(v1, v2, mode::non_total) >= 0);
}
