// The local-root discipline: registrations push blocks onto the domain's chain and every exit
// restores it.
#include <gtest/gtest.h>

#include "vorn/roots.h"

namespace {

struct fake_domain {
  vorn_domain_state state{};
  vorn_domain_state *saved = vorn_state;
  fake_domain() { vorn_state = &state; }
  ~fake_domain() { vorn_state = saved; }
};

// The chain as the function saw it, copied before its frame goes away.
vorn__roots_block seen_head, seen_next;

value two_params_three_locals(value a, value b) {
  VORN_PARAM2(a, b);
  VORN_LOCAL3(x, y, z);
  x = a;
  y = b;
  z = Val_long(3);
  seen_head = *vorn_state->local_roots;
  seen_next = *seen_head.next;
  VORN_RETURN(x + y + z);
}

} // namespace

TEST(LocalRoots, RegistrationsPushBlocksAndReturnPopsThem) {
  fake_domain d;
  vorn__roots_block *before = d.state.local_roots;
  value r = two_params_three_locals(Val_long(1), Val_long(2));
  EXPECT_EQ(r, Val_long(1) + Val_long(2) + Val_long(3));
  EXPECT_EQ(d.state.local_roots, before);
  EXPECT_EQ(seen_head.ntables, 3);
  EXPECT_EQ(seen_head.nitems, 1);
  EXPECT_EQ(seen_next.ntables, 2);
  EXPECT_EQ(seen_next.next, before);
}

TEST(LocalRoots, ArraysAreOneEntry) {
  fake_domain d;
  value items[4] = {Val_unit, Val_unit, Val_unit, Val_unit};
  VORN_PARAM0;
  VORN_LOCAL_ARRAY(items, 4);
  EXPECT_EQ(d.state.local_roots->nitems, 4);
  EXPECT_EQ(d.state.local_roots->tables[0], items);
  vorn_state->local_roots = vorn__frame;
  EXPECT_EQ(d.state.local_roots, nullptr);
}
