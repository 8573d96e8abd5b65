// Weak arrays and ephemerons through their primitives: bound errors, keys and data cleaned by
// the minor and the major collector, copies that leave the original to die, reads during
// marking, blits; and the finaliser tables' bookkeeping (the calls themselves are the program
// test tests/programs/finalisers.vas). The heap is verified at every cycle end.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "prim_support.h"
#include "vorn/custom.h"
#include "vorn/finalise.h"
#include "vorn/gc_ctrl.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/shared_heap.h"
#include "vorn/startup_aux.h"
#include "vorn/weak.h"

namespace {

// Drives the weak-array and ephemeron primitives on small heap blocks, then runs minor or full
// major collections and checks which keys and data remain. A block meant to survive is held by a
// rooted local; the others are reachable only weakly. Keys made by pair are young and are decided
// by the first minor collection, those made by old_pair by the major collector. A later fixture
// puts a finaliser record of its own in the domain state and inspects its tables directly, using
// integers in place of most functions.
class Weak : public PrimitiveTest {
protected:
  void SetUp() override {
    PrimitiveTest::SetUp();
    // The parameters are const to ordinary code, hence the cast; it follows the base SetUp so that
    // the fixture's own preparation comes first.
    const_cast<vorn_params_record *>(vorn_params)->verify_heap = 1;
  }
  static void full_major() { vorn_gc_full_major(Val_unit); }
};

value weak(intnat n) { return vorn_weak_create(Val_long(n)); }
value some(value v) { return vorn_alloc_some(v); }
bool check(value w, intnat i) { return Bool_val(vorn_weak_check(w, Val_long(i))); }
void set(value w, intnat i, value v) { vorn_ephe_set_key(w, Val_long(i), v); }
// The key, or 0 when it is absent.
value get(value w, intnat i) {
  value o = vorn_weak_get(w, Val_long(i));
  // None is an immediate, so only Some is a block. 0 cannot be mistaken for an integer key, whose
  // low bit is set.
  return Is_block(o) ? Field(o, 0) : 0;
}
value pair(intnat a, intnat b) { return vorn_alloc_2(0, Val_long(a), Val_long(b)); }
// A pair in the shared heap, so that it is old at once.
value old_pair(intnat a, intnat b) {
  value p = vorn_alloc_shr(2, 0);
  // Plain stores are enough here: integers are not pointers, so the collector has nothing to
  // remember about them.
  Field(p, 0) = Val_long(a);
  Field(p, 1) = Val_long(b);
  return p;
}

} // namespace

TEST_F(Weak, BoundErrors) {
  // w has 3 keys, e has 2 and empty has none, so the first invalid index differs for each: 3, 2
  // and 0.
  rooted w(weak(3)), e(vorn_ephe_create(Val_long(2))), empty(weak(0));
  value none = Val_none;
  struct {
    const char *what;
    std::function<void()> call;
  } cases[] = {
      {"create -1", [] { weak(-1); }},
      {"create too many", [] { weak(4194302); }},
      {"set -1", [&] { vorn_weak_set(w.v, Val_long(-1), none); }},
      {"set 3", [&] { vorn_weak_set(w.v, Val_long(3), none); }},
      {"set_key 3", [&] { vorn_ephe_set_key(w.v, Val_long(3), Val_unit); }},
      {"unset_key 2", [&] { vorn_ephe_unset_key(e.v, Val_long(2)); }},
      {"set_key_option 2", [&] { vorn_ephe_set_key_option(e.v, Val_long(2), none); }},
      {"get 3", [&] { vorn_weak_get(w.v, Val_long(3)); }},
      {"get -1", [&] { vorn_ephe_get_key(w.v, Val_long(-1)); }},
      {"get on 0 keys", [&] { vorn_weak_get(empty.v, Val_long(0)); }},
      {"get_copy 3", [&] { vorn_weak_get_copy(w.v, Val_long(3)); }},
      {"get_key_copy 2", [&] { vorn_ephe_get_key_copy(e.v, Val_long(2)); }},
      {"check 3", [&] { vorn_weak_check(w.v, Val_long(3)); }},
      {"check_key -1", [&] { vorn_ephe_check_key(e.v, Val_long(-1)); }},
      {"blit ofs -1", [&] { vorn_weak_blit(w.v, Val_long(-1), e.v, Val_long(0), Val_long(1)); }},
      {"blit ofd -1", [&] { vorn_weak_blit(w.v, Val_long(0), e.v, Val_long(-1), Val_long(1)); }},
      {"blit len -1", [&] { vorn_weak_blit(w.v, Val_long(0), e.v, Val_long(0), Val_long(-1)); }},
      {"blit past source", [&] { vorn_weak_blit(w.v, Val_long(2), w.v, Val_long(0), Val_long(2)); }},
      {"blit past dest", [&] { vorn_ephe_blit_key(w.v, Val_long(0), e.v, Val_long(1), Val_long(2)); }},
  };
  // Entries pair up with cases by position. The ephemeron primitives report the Weak names too, so
  // set_key and unset_key both expect "Weak.set".
  const char *expected[] = {"Weak.create", "Weak.create", "Weak.set",   "Weak.set",  "Weak.set",
                            "Weak.set",    "Weak.set",    "Weak.get",   "Weak.get",  "Weak.get",
                            "Weak.get",    "Weak.get",    "Weak.check", "Weak.check", "Weak.blit",
                            "Weak.blit",   "Weak.blit",   "Weak.blit",  "Weak.blit"};
  // Stops the build when a case is added without its expected name, which would otherwise make the
  // loop read past the array.
  static_assert(std::size(expected) == std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(raised_text(cases[i].call), std::string("Invalid_argument: ") + expected[i])
        << cases[i].what;
  // The bounds themselves are valid.
  EXPECT_EQ(raised_text([&] {
              // Both ranges end exactly at the length: 1 + 2 = 3 keys in w and 0 + 2 = 2 in e.
              vorn_weak_blit(w.v, Val_long(1), e.v, Val_long(0), Val_long(2));
              // An empty range may start at the length itself: 3 + 0 = 3 and 2 + 0 = 2.
              vorn_weak_blit(w.v, Val_long(3), e.v, Val_long(2), Val_long(0));
              vorn_weak_set(w.v, Val_long(2), none);
              vorn_ephe_check_key(e.v, Val_long(1));
            }),
            "");
  // Two fields come before or after the keys in every array, so one without keys has size 0 + 2.
  EXPECT_EQ(Wosize_val(empty.v), 2u);
  // 4194301 keys and the two extra fields make 4194303, the largest block size; one more key is
  // the "create too many" case above.
  value big = weak(4194301);
  EXPECT_EQ(Wosize_val(big), Max_wosize);
  EXPECT_FALSE(check(big, 4194300));
}

TEST_F(Weak, DeadKeysAreCleanedAndLiveOnesKept) {
  rooted w(weak(6)), live_old(old_pair(1, 2)), live_young(pair(3, 4));
  set(w.v, 0, old_pair(5, 6));    // dies, old
  set(w.v, 1, live_old.v);
  set(w.v, 2, Val_long(7));
  set(w.v, 3, pair(8, 9));        // dies young: withheld by the minor collection
  set(w.v, 4, live_young.v);      // young and rooted: promoted, the field follows the copy
  vorn_minor_collection();
  // Only slot 3 can be judged now: the minor collection decides the fate of young keys, while the
  // dead old key in slot 0 waits for the major collector.
  EXPECT_FALSE(check(w.v, 3));
  EXPECT_FALSE(Is_young(get(w.v, 4)));
  // The weak field and the root must both have been redirected to the same promoted copy; a stale
  // address in either would make them differ.
  EXPECT_EQ(get(w.v, 4), live_young.v);
  full_major();
  // Slot 2 holds an integer, which is not a heap block and cannot die; slot 5 was never set.
  bool expected[] = {false, true, true, false, true, false};
  for (int i = 0; i < 6; i++) EXPECT_EQ(check(w.v, i), expected[i]) << i;
  EXPECT_EQ(get(w.v, 1), live_old.v);
  EXPECT_EQ(get(w.v, 2), Val_long(7));
  EXPECT_EQ(Field(get(w.v, 4), 1), Val_long(4));
  // Unsetting and None.
  vorn_ephe_unset_key(w.v, Val_long(1));
  // Setting None empties the slot, just as unset_key does; an integer key goes away only when
  // removed in this way.
  vorn_weak_set(w.v, Val_long(2), Val_none);
  EXPECT_FALSE(check(w.v, 1));
  EXPECT_FALSE(check(w.v, 2));
  vorn_weak_set(w.v, Val_long(5), some(Val_long(11)));
  EXPECT_EQ(get(w.v, 5), Val_long(11));
}

TEST_F(Weak, DataLivesOnlyWhileEveryKeyLives) {
  rooted key(old_pair(1, 1)), alive(vorn_ephe_create(Val_long(2))), dead(vorn_ephe_create(Val_long(2)));
  rooted circular(vorn_ephe_create(Val_long(1))), young_key(vorn_ephe_create(Val_long(1)));
  // Data reachable only through their ephemerons.
  set(alive.v, 0, key.v);
  set(alive.v, 1, Val_long(0));
  // One key is rooted and the other is an integer, which counts as live, so this datum must
  // survive though nothing else refers to it.
  vorn_ephe_set_data(alive.v, old_pair(10, 20));
  set(dead.v, 0, key.v);
  set(dead.v, 1, old_pair(2, 2));
  // One dead key out of two is enough to drop the datum.
  vorn_ephe_set_data(dead.v, old_pair(30, 40));
  // A key reachable only through the datum keeps neither alive.
  value k = old_pair(3, 3);
  set(circular.v, 0, k);
  // If marking followed the datum before its key was known to be live, k would keep itself alive
  // through this pair.
  vorn_ephe_set_data(circular.v, vorn_alloc_2(0, k, Val_long(0)));
  // A young key that dies takes the young datum with it at the minor collection.
  set(young_key.v, 0, pair(4, 4));
  vorn_ephe_set_data(young_key.v, pair(50, 60));
  vorn_minor_collection();
  EXPECT_FALSE(Bool_val(vorn_ephe_check_data(young_key.v)));
  full_major();
  // The result is an option, so the datum is Field(d, 0) and its second field holds 20.
  value d = vorn_ephe_get_data(alive.v);
  ASSERT_TRUE(Is_block(d));
  EXPECT_EQ(Field(Field(d, 0), 1), Val_long(20));
  // A live key stays in its slot even when its neighbour and the datum have been cleaned.
  EXPECT_TRUE(check(dead.v, 0));
  EXPECT_FALSE(check(dead.v, 1));
  EXPECT_EQ(vorn_ephe_get_data(dead.v), Val_none);
  EXPECT_FALSE(check(circular.v, 0));
  EXPECT_FALSE(Bool_val(vorn_ephe_check_data(circular.v)));
  vorn_ephe_unset_data(alive.v);
  EXPECT_FALSE(Bool_val(vorn_ephe_check_data(alive.v)));
}

namespace {
// Only the identifier is given; the block needs no finaliser, comparison or other operation for
// this test.
const custom_operations plain_ops = {"_test_weak_plain", nullptr, nullptr, nullptr,
                                     nullptr,            nullptr, nullptr, nullptr};
} // namespace

TEST_F(Weak, CopiesLeaveTheOriginalToDie) {
  rooted w(weak(4)), copy, custom(vorn_alloc_custom(&plain_ops, 4, 0, 1)), closure_copy;
  set(w.v, 0, old_pair(5, 6));
  set(w.v, 1, custom.v);
  set(w.v, 2, Val_long(9));
  // A closure of two functions over one captured pair; the key is the second's infix pointer.
  value clos = vorn_alloc_shr(6, Closure_tag);
  // The code pointers are dummies that are compared but not called; their distinct values tell the
  // two functions apart after copying.
  Field(clos, 0) = (value)0x1000;
  Field(clos, 1) = Make_closinfo(0, 5);
  // Field 3 lies 3 words past the start of the closure, and the infix header records that
  // distance.
  Field(clos, 2) = Make_header(3, Infix_tag, 0);
  Field(clos, 3) = (value)0x2000;
  // The environment offset counts from each function's own start: 5 from field 0, and 2 from field
  // 3, both reaching field 5.
  Field(clos, 4) = Make_closinfo(0, 2);
  Field(clos, 5) = Val_unit;
  // Field 5 holds a valid value before vorn_modify replaces it. The barrier is needed because an
  // old block now points to a young pair, which the next minor collection must find and update.
  vorn_modify(&Field(clos, 5), pair(7, 8));
  set(w.v, 3, clos + 3 * sizeof(value));

  copy.v = Field(vorn_weak_get_copy(w.v, Val_long(0)), 0);
  EXPECT_NE(copy.v, get(w.v, 0));
  EXPECT_EQ(Field(copy.v, 1), Val_long(6));
  // A custom block is returned as it is, not copied, so the option holds the very same pointer.
  EXPECT_EQ(Field(vorn_weak_get_copy(w.v, Val_long(1)), 0), custom.v);
  EXPECT_EQ(Field(vorn_weak_get_copy(w.v, Val_long(2)), 0), Val_long(9));
  // A key that points inside a closure is copied as the whole closure, and the result points to
  // the same place inside the copy.
  closure_copy.v = Field(vorn_weak_get_copy(w.v, Val_long(3)), 0);
  EXPECT_EQ(Tag_val(closure_copy.v), Infix_tag);
  // Three words back, 12 bytes, is the start of the copied closure.
  value whole = closure_copy.v - Infix_offset_val(closure_copy.v);
  EXPECT_NE(whole, clos);
  EXPECT_EQ(Field(whole, 0), (value)0x1000);
  EXPECT_EQ(Field(closure_copy.v, 0), (value)0x2000);
  EXPECT_EQ(Field(Field(whole, 5), 1), Val_long(8));

  full_major();
  // Taking a copy does not keep the original: keys 0 and 3 are gone, while the custom block
  // survives through its own root.
  EXPECT_FALSE(check(w.v, 0));
  EXPECT_TRUE(check(w.v, 1));
  EXPECT_FALSE(check(w.v, 3));
  EXPECT_EQ(Field(copy.v, 0), Val_long(5));
  // whole is a bare pointer that no root tracks, so it is worked out again from the rooted copy,
  // which the collection may have moved.
  whole = closure_copy.v - Infix_offset_val(closure_copy.v);
  EXPECT_EQ(Field(Field(whole, 5), 0), Val_long(7));
  // The datum's copy.
  rooted e(vorn_ephe_create(Val_long(1)));
  set(e.v, 0, custom.v);
  vorn_ephe_set_data(e.v, old_pair(1, 2));
  value d = Field(vorn_ephe_get_data_copy(e.v), 0);
  EXPECT_NE(d, Field(vorn_ephe_get_data(e.v), 0));
  EXPECT_EQ(Field(d, 1), Val_long(2));
  // An ephemeron whose datum was never set gives None instead of a copy.
  EXPECT_EQ(vorn_ephe_get_data_copy(vorn_ephe_create(Val_long(0))), Val_none);
}

TEST_F(Weak, ReadingDuringMarkingKeepsTheKeyForTheCycle) {
  // Blocks allocated while the cycle sweeps are unmarked when its marking starts.
  rooted w(weak(2));
  // Ending a cycle leaves the heap in the sweep phase, so the two keys made next belong to a cycle
  // whose marking has not begun.
  vorn_finish_major_cycle(0);
  ASSERT_EQ(vorn_gc_phase, Phase_sweep_main);
  set(w.v, 0, old_pair(1, 2));
  set(w.v, 1, old_pair(3, 4));
  vorn_gc_mark_phase_requested.store(1);
  // The request is only a flag; the minor collection acts on it and moves the phase on to marking.
  vorn_minor_collection();
  ASSERT_EQ(vorn_gc_phase, Phase_sweep_and_mark_main);
  // The read hands out a strong reference, so the key must be marked at once. The result is
  // dropped, leaving that mark as the only thing that can save key 0.
  vorn_weak_get(w.v, Val_long(0));
  vorn_finish_major_cycle(0);
  EXPECT_TRUE(check(w.v, 0));
  EXPECT_FALSE(check(w.v, 1));
  full_major();
  // Nothing read the key in this later cycle, so the protection has lapsed.
  EXPECT_FALSE(check(w.v, 0));
}

TEST_F(Weak, BlitsCopyAsThroughATemporary) {
  auto fill = [](value w) {
    for (int i = 0; i < 6; i++) set(w, i, Val_long(i));
  };
  auto keys = [](value w) {
    std::vector<intnat> r;
    // -1 stands for an absent key, which cannot collide with the values 0 to 5 used here.
    for (int i = 0; i < 6; i++) r.push_back(check(w, i) ? Long_val(get(w, i)) : -1);
    return r;
  };
  rooted w(weak(6)), other(weak(6));
  fill(w.v);
  // Source 0..3 and destination 2..5 overlap. Copying upwards would read slots already overwritten
  // and give 0 1 0 1 0 1.
  vorn_weak_blit(w.v, Val_long(0), w.v, Val_long(2), Val_long(4));
  EXPECT_EQ(keys(w.v), (std::vector<intnat>{0, 1, 0, 1, 2, 3}));
  fill(w.v);
  // The opposite overlap: here copying downwards would give 4 5 4 5 4 5, so the direction has to
  // depend on the offsets.
  vorn_weak_blit(w.v, Val_long(2), w.v, Val_long(0), Val_long(4));
  EXPECT_EQ(keys(w.v), (std::vector<intnat>{2, 3, 4, 5, 4, 5}));
  fill(w.v);
  vorn_ephe_unset_key(w.v, Val_long(1));
  // Slots 0 to 2 go to 3 to 5, and the key just unset in slot 1 arrives as absent in slot 4.
  vorn_ephe_blit_key(w.v, Val_long(0), other.v, Val_long(3), Val_long(3));
  EXPECT_EQ(keys(other.v), (std::vector<intnat>{-1, -1, -1, 0, -1, 2}));
  // A young key blitted into an old ephemeron is remembered: it dies with the collection.
  set(w.v, 0, pair(1, 1));
  vorn_weak_blit(w.v, Val_long(0), other.v, Val_long(0), Val_long(1));
  EXPECT_TRUE(check(other.v, 0));
  vorn_minor_collection();
  EXPECT_FALSE(check(other.v, 0));
  rooted e(vorn_ephe_create(Val_long(0))), f(vorn_ephe_create(Val_long(0)));
  vorn_ephe_set_data(e.v, Val_long(42));
  vorn_ephe_blit_data(e.v, f.v);
  EXPECT_EQ(Field(vorn_ephe_get_data(f.v), 0), Val_long(42));
}

// Finaliser tables, on a record of their own: registration and the major collector's update.
namespace {
// Gives each test an empty finaliser record, so that exact counts and table sizes can be expected.
// The domain's own record is set aside in saved and put back afterwards, once the temporary one
// has been freed.
class FinaliserTables : public Weak {
protected:
  vorn_final_info *saved = nullptr;
  void SetUp() override {
    Weak::SetUp();
    saved = vorn_state->final_info;
    vorn_state->final_info = vorn_alloc_final_info();
  }
  void TearDown() override {
    vorn_free_final_info(vorn_state->final_info);
    vorn_state->final_info = saved;
  }
};

// A static block of one field with the given colour; never collected.
struct fake_block {
  // The header must stay directly in front of the field: the runtime finds it one word below the
  // address that v() returns.
  header_t hd;
  value field;
  value v() { return (value)&field; }
};
} // namespace

TEST_F(FinaliserTables, RegistrationRecordsTheBlockAndTheInfixOffset) {
  finalisable *t = &vorn_state->final_info->first;
  rooted f(pair(0, 0)), clos(vorn_alloc_shr(6, Closure_tag));
  for (int i = 0; i < 6; i++) Field(clos.v, i) = Val_unit;
  Field(clos.v, 2) = Make_header(3, Infix_tag, 0);
  vorn_final_register(f.v, clos.v + 3 * sizeof(value));
  ASSERT_EQ(t->young, 1u);
  // The first registration allocates room for 30 entries.
  EXPECT_EQ(t->size, 30u);
  // The entry holds the start of the enclosing closure, and the distance to the registered
  // function separately: 3 words of 4 bytes, 12.
  EXPECT_EQ(t->table[0].val, clos.v);
  EXPECT_EQ(t->table[0].offset, 12);
  EXPECT_EQ(t->table[0].fun, f.v);
  // The 31st entry no longer fits in 30, so the table doubles to 60; entry 29 then shows that the
  // earlier ones were carried over.
  for (int i = 0; i < 31; i++) vorn_final_register_called_without_value(f.v, clos.v);
  EXPECT_EQ(vorn_state->final_info->last.size, 60u);
  EXPECT_EQ(vorn_state->final_info->last.table[29].offset, 0);
  value lazy = vorn_alloc_1(Lazy_tag, Val_long(0));
  value fwd = vorn_alloc_1(Forward_tag, Val_long(0));
  value forcing = vorn_alloc_1(Forcing_tag, Val_long(0));
  value dbl = vorn_alloc_small(Double_wosize, Double_tag);
  // Integers, lazy values in their several states and boxed floats are refused with one message,
  // and the count below shows that a refusal adds no entry.
  for (value v : {Val_long(3), lazy, fwd, forcing, dbl})
    EXPECT_EQ(raised_text([&] { vorn_final_register(f.v, v); }), "Invalid_argument: Gc.finalise");
  EXPECT_EQ(raised_text([&] { vorn_final_register_called_without_value(f.v, dbl); }),
            "Invalid_argument: Gc.finalise");
  EXPECT_EQ(t->young, 1u);
  // The registered values stay weak; a minor collection makes the entries old.
  vorn_minor_collection();
  EXPECT_EQ(t->old, 1u);
  // The values in both tables belong to the same collection, so one minor collection ages the two
  // together.
  EXPECT_EQ(vorn_state->final_info->last.old, 31u);
}

TEST_F(FinaliserTables, UpdateQueuesTheUnreachableInOrderOncePerCycle) {
  vorn_domain_state *d = vorn_state;
  finalisable *t = &d->final_info->last;
  fake_block blocks[6];
  status colours[6] = {UNMARKED, MARKED, UNMARKED, MARKED, UNMARKED, MARKED};
  for (int i = 0; i < 6; i++) {
    blocks[i] = {Make_header(1, 0, colours[i]), Val_unit};
    // The integer i serves as the function, so an entry can be recognised after the table has been
    // compacted.
    vorn_final_register_called_without_value(Val_long(i), blocks[i].v());
  }
  t->old = 4;  // entries 4 and 5 were registered since the last minor collection
  d->action_pending = 0;
  // Entries 0 and 2 are unmarked and old, so they are queued. Entry 4 is unmarked as well but lies
  // at or above old, and is kept.
  EXPECT_EQ(vorn_final_update_last(d), 1);
  // The second call in the same cycle finds its work done and queues nothing.
  EXPECT_EQ(vorn_final_update_last(d), 0);
  EXPECT_EQ(d->action_pending, 1);
  ASSERT_EQ(t->young, 4u);
  // Of the four old entries only 1 and 3 remain, so old falls from 4 to 2 and young from 6 to 4.
  EXPECT_EQ(t->old, 2u);
  intnat funs[] = {1, 3, 4, 5};
  for (int i = 0; i < 4; i++) EXPECT_EQ(t->table[i].fun, Val_long(funs[i])) << i;
  final_todo *todo = d->final_info->todo_head;
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ(todo, d->final_info->todo_tail);
  ASSERT_EQ(todo->size, 2);
  EXPECT_EQ(todo->item[0].fun, Val_long(0));
  EXPECT_EQ(todo->item[1].fun, Val_long(2));
  // This table's functions are called without the value, so unit is queued in its place.
  EXPECT_EQ(todo->item[1].val, Val_unit);
}

TEST_F(FinaliserTables, MergePutsTheSourceFirstAndOld) {
  final s_entries[2] = {{Val_long(10), Val_unit, 0}, {Val_long(11), Val_unit, 0}};
  // The source's entries live on the stack, so the merge has to copy them and cannot take over the
  // array.
  finalisable source = {s_entries, 2, 2, 2};
  finalisable *target = &vorn_state->final_info->first;
  for (int i = 0; i < 3; i++) vorn_final_register(Val_long(i), vorn_atom(0));
  target->old = 1;
  vorn_final_merge_finalisable(&source, target);
  // The source's 2 entries go in front and count as old: 2 + 1 = 3 old ones out of 2 + 3 = 5,
  // which still fit in 30.
  EXPECT_EQ(target->old, 3u);
  EXPECT_EQ(target->young, 5u);
  EXPECT_EQ(target->size, 30u);
  intnat funs[] = {10, 11, 0, 1, 2};
  for (int i = 0; i < 5; i++) EXPECT_EQ(target->table[i].fun, Val_long(funs[i])) << i;
  finalisable empty = {nullptr, 0, 0, 0};
  vorn_final_merge_finalisable(target, &empty);
  // A table without storage is allocated at twice the number of merged entries, 2 * 5 = 10.
  EXPECT_EQ(empty.size, 10u);
  EXPECT_EQ(empty.table[4].fun, Val_long(2));
  // This table belongs to no finaliser record, so the test frees it itself.
  vorn_stat_free(empty.table);
}

TEST_F(FinaliserTables, CompactionMovesWeakKeysAndFinalisedValues) {
  // 100 live blocks spread over the pools of 3-field blocks among 5000 dead ones.
  constexpr int n = 100;
  rooted live(vorn_alloc_shr(n, 0)), w(weak(n));
  for (int i = 0; i < n; i++) Field(live.v, i) = Val_unit;
  for (int i = 0; i < 50 * n; i++) {
    value b = vorn_alloc_shr(3, 0);
    for (int j = 0; j < 3; j++) Field(b, j) = Val_long(i);
    // Keeps one block in 50, i = 49, 99 and so on, in slots 0, 1 and onwards. The sparse survivors
    // leave pools mostly empty, which gives compaction something to move.
    if (i % 50 == 49) {
      vorn_modify(&Field(live.v, i / 50), b);
      set(w.v, i / 50, b);
      vorn_final_register(Val_long(i), b);
    }
  }
  // Raw copies of the addresses, unknown to the collector, so they keep the old positions for
  // comparison.
  std::vector<value> before(&Field(live.v, 0), &Field(live.v, 0) + n);
  vorn_gc_compaction(Val_unit);
  finalisable *t = &vorn_state->final_info->first;
  // The blocks are still reachable through live, so no entry may have been queued by the
  // collections that compaction runs.
  ASSERT_EQ(t->young, (uintnat)n);
  int moved = 0;
  for (int i = 0; i < n; i++) {
    value b = Field(live.v, i);
    moved += b != before[i];
    // The strong field, the weak key and the finaliser entry must agree on the new address.
    EXPECT_EQ(get(w.v, i), b) << i;
    EXPECT_EQ(t->table[i].val, b) << i;
    EXPECT_EQ(Field(b, 2), Val_long(50 * i + 49)) << i;
  }
  // Without at least one move the equalities above would hold trivially.
  EXPECT_GT(moved, 0);
}

// A domain that terminates in the cleaning phase before it has cleaned all its ephemerons
// hands them over cleaned, and its part of the cleaning is done: the domain that adopts them
// may have cleaned its own already, and the cycle ends before its next slice. Domain 0 plays
// both: slices of one word leave it part-way through its cleaning, where a slice end hook
// hands its lists over as a terminating domain does and gives it empty ones, as a domain
// that has cleaned has.
namespace {
bool handed_over = false;
void hand_over_while_cleaning() {
  vorn_domain_state *d = vorn_state;
  if (handed_over || vorn_gc_phase != Phase_sweep_ephe ||
      (!d->ephe_info->must_sweep_ephe && d->ephe_info->todo == 0))
    return;
  vorn_orphan_ephemerons(d);
  vorn_stat_free(d->ephe_info);
  d->ephe_info = vorn_alloc_ephe_info();
  handed_over = true;
}
} // namespace

TEST_F(Weak, EphemeronsHandedOverWhileCleaningAreCleaned) {
  full_major();
  rooted key(old_pair(1, 1)), e(vorn_ephe_create(Val_long(1)));
  set(e.v, 0, old_pair(2, 2));  // dies: the datum goes with it
  vorn_ephe_set_data(e.v, old_pair(3, 3));
  rooted weaks[4];
  for (rooted &w : weaks) {
    w.v = weak(2);
    set(w.v, 0, old_pair(4, 4));  // dies
    set(w.v, 1, key.v);
    set(vorn_ephe_create(Val_long(1)), 0, key.v);  // an ephemeron that dies
  }
  handed_over = false;
  vorn_major_slice_end_hook = hand_over_while_cleaning;
  uintnat cycles = vorn_major_cycles_completed.load();
  for (int i = 0; i < 100000 && vorn_major_cycles_completed.load() < cycles + 2; i++) {
    if (vorn_gc_phase == Phase_sweep_main) vorn_minor_collection();  // where marking starts
    vorn_major_collection_slice(1);
  }
  vorn_major_slice_end_hook = nullptr;
  ASSERT_TRUE(handed_over);
  ASSERT_GE(vorn_major_cycles_completed.load(), cycles + 2);
  EXPECT_FALSE(check(e.v, 0));
  EXPECT_EQ(vorn_ephe_get_data(e.v), Val_none);
  full_major();
  for (rooted &w : weaks) {
    EXPECT_FALSE(check(w.v, 0));
    EXPECT_EQ(get(w.v, 1), key.v);
  }
}
