// Fiber stacks and continuations without the interpreter: the layout and the size classes of
// the per-domain cache, growth by doubling up to the stack limit, taking continuations once,
// and the collectors' view of suspended fibers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/codefrag.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/minor_gc.h"
#include "vorn/startup_aux.h"

namespace {

// Builds fiber stacks by hand, pushes words on them, sometimes makes them the domain's current
// stack, and checks what the allocator, the growth code, continuations and the collectors do with
// them. Tests change two pieces of shared state, the current stack and the stack limit, so the
// fixture saves both and puts them back. Growth can replace the current stack, so its pointer must
// be read again from vorn_state afterwards. Stacks are not garbage collected here: each test frees
// those it made once nothing else owns them.
class Fiber : public ::testing::Test {
protected:
  // The runtime must be started first, because vorn_state is read just below. This runs before
  // each test, so starting has to be harmless when the runtime is already up.
  void SetUp() override {
    vorn_test_start_runtime();
    saved_limit = vorn_max_stack_wsize.load();
    main_stack = vorn_state->current_stack;
  }
  // Tests may end with the stack they made current already freed; the next one must find the main
  // stack there again.
  void TearDown() override {
    vorn_max_stack_wsize.store(saved_limit);
    vorn_state->current_stack = main_stack;
  }
  // A fiber of wosize words with `used` words pushed (T(0), T(1), ...), made current.
  stack_info *current_fiber(mlsize_t wosize, uintnat used) {
    stack_info *s = vorn_alloc_stack_noexc(wosize, Val_unit, Val_unit, Val_unit, 77);
    // Stacks grow downwards: word 0 ends up highest and sp points at the last word pushed. Nothing
    // checks the bound, so used must not exceed wosize.
    for (uintnat i = 0; i < used; i++) *--s->sp = Val_long(i);
    vorn_state->current_stack = s;
    return s;
  }
  uintnat saved_limit;
  stack_info *main_stack;
};

// Real capacity in words, which may exceed the requested size by the alignment slack.
intnat wsize_of(stack_info *s) { return Stack_high(s) - Stack_base(s); }

} // namespace

TEST_F(Fiber, LayoutAndSizeClasses) {
  // A bucket b holds stacks of 64 << b words, for example 64 << 3 = 512, up to 1024. Any other
  // size gets -1 and bypasses the cache: 100 is no power of two, 32 and 2048 lie outside the
  // range.
  struct { mlsize_t wosize; int bucket; } cases[] = {
      {64, 0}, {128, 1}, {256, 2}, {512, 3}, {1024, 4}, {100, -1}, {2048, -1}, {32, -1}};
  for (auto c : cases) {
    stack_info *s = vorn_alloc_stack_noexc(c.wosize, Val_unit, Val_unit, Val_unit, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cache_bucket, c.bucket) << c.wosize;
    EXPECT_EQ((uintptr_t)s->handler % 16, 0u);
    EXPECT_GE(wsize_of(s), (intnat)c.wosize);
    EXPECT_LT(wsize_of(s), (intnat)c.wosize + 4);  // at most 15 bytes of alignment
    EXPECT_EQ(s->sp, Stack_high(s));
    EXPECT_EQ(Stack_parent(s), nullptr);
    EXPECT_EQ(s->id, 5);
    vorn_free_stack(s);
  }
}

TEST_F(Fiber, FreedStacksOfAClassAreReusedInPlace) {
  stack_info *a = vorn_alloc_stack_noexc(128, Val_unit, Val_unit, Val_unit, 1);
  stack_handler *handler = a->handler;
  uintnat with_a = vorn_live_stacks_memory();
  vorn_free_stack(a);
  EXPECT_EQ(vorn_live_stacks_memory(), with_a);  // cached, not returned
  stack_info *b = vorn_alloc_stack_noexc(128, Val_int(1), Val_int(2), Val_int(3), 2);
  // The stack freed last is handed out first. Its memory and handler block stay where they were,
  // while the handlers and the id are written afresh.
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->handler, handler);
  EXPECT_EQ(Stack_handle_value(b), Val_int(1));
  EXPECT_EQ(Stack_handle_exception(b), Val_int(2));
  EXPECT_EQ(Stack_handle_effect(b), Val_int(3));
  EXPECT_EQ(b->id, 2);
  vorn_free_stack(b);

  stack_info *odd = vorn_alloc_stack_noexc(100, Val_unit, Val_unit, Val_unit, 3);
  EXPECT_GT(vorn_live_stacks_memory(), with_a);
  vorn_free_stack(odd);
  EXPECT_EQ(vorn_live_stacks_memory(), with_a);  // an uncached size goes back to the allocator
}

TEST_F(Fiber, FreeingACacheReleasesItsStacks) {
  uintnat live = vorn_live_stacks_memory();
  stack_info **saved = vorn_state->stack_cache;
  // A private cache keeps stacks left by other tests out of the count, so the final figure can be
  // compared exactly.
  vorn_state->stack_cache = vorn_alloc_stack_cache();
  // Two stacks of one class and one of another: freeing the cache has to walk the chain within a
  // bucket as well as the buckets.
  stack_info *made[] = {vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 1),
                        vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 2),
                        vorn_alloc_stack_noexc(256, Val_unit, Val_unit, Val_unit, 3)};
  for (stack_info *s : made) vorn_free_stack(s);
  EXPECT_GT(vorn_live_stacks_memory(), live);
  vorn_free_stack_cache(vorn_state->stack_cache);
  // The private cache is gone, so the domain needs its own back before another stack is allocated
  // or freed.
  vorn_state->stack_cache = saved;
  EXPECT_EQ(vorn_live_stacks_memory(), live);
}

TEST_F(Fiber, AllocStackMakesAFiberHoldingNoTrap) {
  stack_info *s = Ptr_val<stack_info>(vorn_alloc_stack(Val_int(1), Val_int(2), Val_int(3)));
  stack_info *t = Ptr_val<stack_info>(vorn_alloc_stack(Val_int(1), Val_int(2), Val_int(3)));
  EXPECT_EQ(s->cache_bucket, 0);
  // Unlike a stack from vorn_alloc_stack_noexc, this one does not start empty: one word,
  // Val_long(1), is already pushed.
  EXPECT_EQ(Stack_high(s) - s->sp, 1);
  EXPECT_EQ(s->sp[0], Val_long(1));
  EXPECT_EQ(Stack_handle_effect(s), Val_int(3));
  // Only the order of ids is checked, since their values depend on how many fibers the process
  // made before.
  EXPECT_GT(t->id, s->id);
  vorn_free_stack(s);
  vorn_free_stack(t);
}

TEST_F(Fiber, GrowthDoublesUpToTheLimit) {
  // The grown column is the expected capacity, 0 meaning refusal. In the second row 10 + 500 = 510
  // words are needed, so 64 becomes 128, 256, then 512. In the last, 500 + 600 = 1100 exceeds
  // 1024, the size reached by the one doubling the limit permits.
  struct { mlsize_t wosize; uintnat used, required, limit; intnat grown; } cases[] = {
      {64, 40, 32, 1 << 20, 128},    // needs 72
      {64, 10, 500, 1 << 20, 512},   // doubles three times at once
      {1024, 1000, 32, 1024, 0},     // at the limit: no growth
      {512, 500, 32, 1024, 1024},    // below it: grows once
      {512, 500, 32, 768, 1024},     // to up to twice the limit
      {512, 500, 600, 1024, 0},      // twice its size is not enough
  };
  for (auto c : cases) {
    stack_info *old = current_fiber(c.wosize, c.used);
    Stack_parent(old) = main_stack;
    vorn_max_stack_wsize.store(c.limit);
    int grew = vorn_try_realloc_stack(c.required);
    // After a successful growth old must not be used again; it is compared only when the call
    // refused.
    stack_info *s = vorn_state->current_stack;
    EXPECT_EQ(grew, c.grown != 0) << c.wosize << " " << c.required;
    if (grew) {
      EXPECT_GE(wsize_of(s), c.grown);
      EXPECT_LT(wsize_of(s), c.grown + 4);
      EXPECT_GE(s->cache_bucket, 0);  // every size grown to here is a size class
      EXPECT_EQ(s->id, 77);
      EXPECT_EQ(Stack_parent(s), main_stack);
      ASSERT_EQ((uintnat)(Stack_high(s) - s->sp), c.used);
      // Word i was pushed i-th, so it lies used - 1 - i above sp: with 40 words, word 0 is at
      // sp[39] and word 39 at sp[0].
      for (uintnat i = 0; i < c.used; i++) EXPECT_EQ(s->sp[c.used - 1 - i], Val_long(i));
    } else {
      EXPECT_EQ(s, old);
    }
    vorn_free_stack(s);
  }
}

TEST_F(Fiber, EnsureCapacityGrowsOrRaisesStackOverflow) {
  current_fiber(64, 10);
  vorn_max_stack_wsize.store(4096);
  // A result of 0 means that nothing was raised.
  EXPECT_EQ(vorn_test_raised([] { vorn_ensure_stack_capacity(Val_long(1000)); }), 0);
  stack_info *s = vorn_state->current_stack;
  // Free room is the distance from the base up to sp, because pushing lowers sp.
  EXPECT_GE(s->sp - Stack_base(s), 1000);
  // 9000 words exceed even twice the limit of 4096, so no permitted growth can satisfy this.
  EXPECT_EQ(vorn_test_describe(vorn_test_raised([] { vorn_ensure_stack_capacity(Val_long(9000)); })),
            "Stack_overflow");
  vorn_free_stack(vorn_state->current_stack);
}

TEST_F(Fiber, ChangingTheLimitKeepsRoomForTheCurrentStack) {
  current_fiber(1024, 500);
  vorn_change_max_stack_size(100);
  // A limit below what is in use would put the running fiber over it at once, so the 500 words
  // used plus 32 win over the requested 100.
  EXPECT_EQ(vorn_max_stack_wsize.load(), 500u + 32);
  vorn_change_max_stack_size(5000);
  EXPECT_EQ(vorn_max_stack_wsize.load(), 5000u);
  // Counts the words in use, not the capacity of 1024.
  EXPECT_EQ(vorn_current_stack_size(), 500u);
  vorn_free_stack(vorn_state->current_stack);
}

TEST_F(Fiber, ContinuationsAreTakenOnce) {
  vorn_test_register_continuation_already_resumed();
  stack_info *first = vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 8);
  stack_info *last = vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 9);
  Stack_parent(first) = last;
  rooted k(vorn_alloc_2(Cont_tag, Val_ptr(first), Val_ptr(last)));

  EXPECT_EQ(vorn_continuation_use(k.v), Val_ptr(first));
  value again = vorn_test_raised([&] { vorn_continuation_use(k.v); });
  EXPECT_EQ(again, *vorn_named_value("Effect.Continuation_already_resumed"));
  EXPECT_EQ(vorn_continuation_use_noexc(k.v), Val_unit);
  EXPECT_EQ(vorn_continuation_use_and_update_handler_noexc(k.v, Val_int(1), Val_int(2), Val_int(3)),
            Val_unit);
  EXPECT_EQ(Stack_handle_value(last), Val_unit);  // not updated: it was not taken

  vorn_continuation_replace(k.v, first);
  vorn_continuation_replace(k.v, last);  // not taken: left alone
  EXPECT_EQ(Field(k.v, 0), Val_ptr(first));
  EXPECT_EQ(vorn_continuation_use_and_update_handler_noexc(k.v, Val_int(1), Val_int(2), Val_int(3)),
            Val_ptr(first));
  EXPECT_EQ(Stack_handle_value(last), Val_int(1));
  EXPECT_EQ(Stack_handle_exception(last), Val_int(2));
  EXPECT_EQ(Stack_handle_effect(last), Val_int(3));
  EXPECT_EQ(Stack_handle_value(first), Val_unit);
  vorn_free_stack(first);
  vorn_free_stack(last);
}

namespace {

// Holds the addresses of slots, not their contents, so the tests can check which slots were
// visited and in what order. Clear it before each scan.
std::vector<value *> visited;
void record(void *, value, value *p) { visited.push_back(p); }

} // namespace

TEST_F(Fiber, ScanningFollowsParentsAndSkipsIntegersAndCode) {
  // Static because the range stays registered as code after the test returns.
  static opcode_t code[4];
  vorn_register_code_fragment((char *)code, (char *)(code + 4), DIGEST_IGNORE, nullptr);
  rooted young(vorn_alloc_1(0, Val_long(1)));
  rooted old(vorn_alloc_shr(1, 0));
  Field(old.v, 0) = Val_unit;
  stack_info *child = vorn_alloc_stack_noexc(64, old.v, Val_unit, Val_unit, 1);
  stack_info *parent = vorn_alloc_stack_noexc(64, Val_unit, young.v, Val_unit, 2);
  Stack_parent(child) = parent;
  *--child->sp = young.v;
  *--child->sp = Val_long(3);
  *--child->sp = (value)(code + 1);
  *--parent->sp = old.v;

  visited.clear();
  vorn_scan_stack(record, 0, nullptr, child, nullptr);
  // The young block was pushed first of three, so it sits at sp + 2; the integer at sp + 1 and the
  // code address at sp are passed over. Each fiber gives its words before its handlers, and the
  // child comes before its parent.
  std::vector<value *> all = {child->sp + 2, &Stack_handle_value(child), parent->sp,
                              &Stack_handle_exception(parent)};
  EXPECT_EQ(visited, all);
  visited.clear();
  vorn_scan_stack(record, SCANNING_ONLY_YOUNG_VALUES, nullptr, child, nullptr);
  // The two slots holding old.v drop out, as that block was allocated directly in the major heap.
  std::vector<value *> young_only = {child->sp + 2, &Stack_handle_exception(parent)};
  EXPECT_EQ(visited, young_only);
  EXPECT_TRUE(vorn_stack_holds_young_values(child));
  EXPECT_TRUE(vorn_stack_holds_young_values(parent));
  Stack_handle_exception(parent) = Val_unit;
  // Its remaining pushed word refers to an old block, so the exception handler was the only young
  // value.
  EXPECT_FALSE(vorn_stack_holds_young_values(parent));
  vorn_free_stack(child);
  vorn_free_stack(parent);
}

// A suspended chain of two fibers, owned by a young continuation only: its strings survive
// minor and major collections (the heap verifier follows the continuation into the stacks).
// Taken while marking is in progress, from a block not yet scanned, and then resumed (made
// current), the chain keeps its strings through the end of that cycle.
TEST_F(Fiber, CollectionsKeepTheValuesOfSuspendedFibers) {
  const_cast<vorn_params_record *>(vorn_params)->verify_heap = 1;
  stack_info *first = vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 1);
  stack_info *last = vorn_alloc_stack_noexc(64, Val_unit, Val_unit, Val_unit, 2);
  Stack_parent(first) = last;
  *--first->sp = vorn_copy_string("on the first fiber");
  *--last->sp = vorn_copy_string("on the last fiber");
  Stack_handle_value(last) = vorn_copy_string("a handler");
  rooted holder(vorn_alloc_1(0, vorn_alloc_2(Cont_tag, Val_ptr(first), Val_ptr(last))));
  // Overwrites memory the collector has released, so a slot left pointing at a moved or freed
  // string would read different text.
  auto garbage = [] {
    for (int i = 0; i < 20000; i++) vorn_copy_string("garbage over the freed young blocks");
  };
  auto intact = [&] {
    return std::string(String_val(first->sp[0])) == "on the first fiber" &&
           std::string(String_val(last->sp[0])) == "on the last fiber" &&
           std::string(String_val(Stack_handle_value(last))) == "a handler";
  };
  vorn_gc_minor(Val_unit);
  EXPECT_FALSE(Is_young(Field(holder.v, 0)));
  // The slots inside the stacks must have been redirected to the promoted copies, not only the
  // continuation itself.
  EXPECT_FALSE(vorn_stack_holds_young_values(first));
  EXPECT_FALSE(vorn_stack_holds_young_values(last));
  garbage();
  EXPECT_TRUE(intact());
  vorn_gc_full_major(Val_unit);
  EXPECT_TRUE(intact());

  vorn_gc_mark_phase_requested.store(1);
  vorn_gc_minor(Val_unit);
  // If marking has not begun, the rest would pass without testing anything, so stop here.
  ASSERT_TRUE(vorn_marking_started());
  // From now on holder no longer leads to the fibers. Their strings stay alive only if taking the
  // continuation, or scanning the current stack, marks them in this cycle.
  EXPECT_EQ(vorn_continuation_use(Field(holder.v, 0)), Val_ptr(first));
  // Links the chain to the main stack, so that a scan starting at the current fiber still reaches
  // it.
  Stack_parent(last) = main_stack;
  vorn_state->current_stack = first;
  vorn_gc_full_major(Val_unit);
  garbage();
  EXPECT_TRUE(intact());
  // Done before the frees, so that current_stack never names released memory.
  vorn_state->current_stack = main_stack;
  vorn_free_stack(first);
  vorn_free_stack(last);
}
