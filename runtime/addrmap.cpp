// Address maps: open addressing with linear probing, bounded probes, doubling.
#include "vorn/addrmap.h"

#include "vorn/memory.h"
#include "vorn/misc.h"

// Nonzero keys are stored in one table of slots, where key 0 marks a free slot. An insertion that
// finds neither its key nor a free slot within 100 steps doubles the table and rehashes, so a
// membership test may give up after as many steps.
static constexpr int max_probes = 100;
static constexpr uintnat initial_size = 256;

// The mask needs a power-of-two size, which starting at 256 and doubling keeps.
static uintnat position(const addrmap *t, value key) {
  uintnat h = (uintnat)key * 0xCC9E2D51u;
  return (h ^ (h >> 17)) & (t->size - 1);
}

void vorn_addrmap_init(addrmap *t) {
  t->entries = nullptr;
  t->size = 0;
}

void vorn_addrmap_clear(addrmap *t) {
  vorn_stat_free(t->entries);
  vorn_addrmap_init(t);
}

static void allocate(addrmap *t, uintnat size) {
  t->entries = (addrmap_entry *)vorn_stat_calloc_noexc(size, sizeof(addrmap_entry));
  if (t->entries == nullptr) vorn_fatal_error("addrmap: out of memory");
  t->size = size;
}

int vorn_addrmap_contains(const addrmap *t, value key) {
  if (t->size == 0) return 0;
  uintnat pos = position(t, key);
  for (int i = 0; i < max_probes; i++, pos = (pos + 1) & (t->size - 1)) {
    if (t->entries[pos].key == 0) return 0;
    if (t->entries[pos].key == key) return 1;
  }
  return 0;
}

// The key must already be in the map, since only finding it ends the walk.
value vorn_addrmap_lookup(const addrmap *t, value key) {
  uintnat pos = position(t, key);
  while (t->entries[pos].key != key) pos = (pos + 1) & (t->size - 1);
  return t->entries[pos].data;
}

// The returned address holds only until a later insertion doubles the table.
value *vorn_addrmap_insert_pos(addrmap *t, value key) {
  if (t->size == 0) allocate(t, initial_size);
  for (;;) {
    uintnat pos = position(t, key);
    for (int i = 0; i < max_probes; i++, pos = (pos + 1) & (t->size - 1)) {
      if (t->entries[pos].key == 0) t->entries[pos].key = key;
      if (t->entries[pos].key == key) return &t->entries[pos].data;
    }
    addrmap old = *t;
    allocate(t, old.size * 2);
    // Positions depend on the size, so keys are placed afresh. The nested call may double t again,
    // which leaves old and this loop untouched.
    for (uintnat i = 0; i < old.size; i++)
      if (old.entries[i].key != 0) *vorn_addrmap_insert_pos(t, old.entries[i].key) = old.entries[i].data;
    vorn_stat_free(old.entries);
  }
}

void vorn_addrmap_insert(addrmap *t, value key, value v) { *vorn_addrmap_insert_pos(t, key) = v; }

void vorn_addrmap_iter(const addrmap *t, void (*f)(value key, value v)) {
  for (uintnat i = 0; i < t->size; i++)
    if (t->entries[i].key != 0) f(t->entries[i].key, t->entries[i].data);
}

addrmap_iterator vorn_addrmap_next(const addrmap *t, addrmap_iterator i) {
  for (i++; i < t->size; i++)
    if (t->entries[i].key != 0) return i;
  return t->size;
}

addrmap_iterator vorn_addrmap_iterator(const addrmap *t) {
  // Slot 0 is tested here because vorn_addrmap_next starts after i. The end is t->size.
  return t->size == 0 ? 0 : t->entries[0].key != 0 ? 0 : vorn_addrmap_next(t, 0);
}
