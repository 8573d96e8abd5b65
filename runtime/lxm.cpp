// The step of the library's pseudo-random generator, LXM L64X128: a 64-bit linear
// congruential generator combined with a 128-bit xoroshiro generator through a mixing function.
//
// The state is a bigarray of four 64-bit integers: a (the additive constant, odd), s (the
// congruential state), x0 and x1 (the xoroshiro state, not both zero). The library keeps these
// invariants; the step does not check them.
#include "vorn/lxm.h"

#include <bit>

#include "vorn/custom.h"
#include "vorn/ints.h"

// The data pointer is the first word of a bigarray's descriptor.
static uint64_t *lxm_state(value st) { return *(uint64_t **)Data_custom_val(st); }

static constexpr uint64_t lxm_mix(uint64_t z) {
  z = (z ^ (z >> 32)) * 0xdaba0b6eb09322e3ull;
  z = (z ^ (z >> 32)) * 0xdaba0b6eb09322e3ull;
  return z ^ (z >> 32);
}

uint64_t vorn_lxm_next_unboxed(value st) {
  uint64_t *state = lxm_state(st);
  uint64_t a = state[0], s = state[1], x0 = state[2], x1 = state[3];
  uint64_t z = lxm_mix(s + x0);
  state[1] = s * 0xd1342543de82ef95ull + a;
  uint64_t q1 = x1 ^ x0;
  state[2] = std::rotl(x0, 24) ^ q1 ^ (q1 << 16);
  state[3] = std::rotl(q1, 37);
  return z;
}

VORN_PRIM value vorn_lxm_next(value st) {
  return vorn_copy_int64((int64_t)vorn_lxm_next_unboxed(st));
}
