// Address maps: open addressing with linear probing from word keys (never 0) to word values;
// a probe sequence is at most 100 slots long, past which the array doubles.
#pragma once

#include "value.h"

struct addrmap_entry {
  value key;
  value data;
};

struct addrmap {
  addrmap_entry *entries;
  uintnat size;  // a power of two; 0 while no array exists
};

typedef uintnat addrmap_iterator;

void vorn_addrmap_init(addrmap *t);
void vorn_addrmap_clear(addrmap *t);
int vorn_addrmap_contains(const addrmap *t, value key);
// The value of a key that must be present.
value vorn_addrmap_lookup(const addrmap *t, value key);
// The address of the key's value, inserting the key (value 0) when absent.
value *vorn_addrmap_insert_pos(addrmap *t, value key);
void vorn_addrmap_insert(addrmap *t, value key, value v);
void vorn_addrmap_iter(const addrmap *t, void (*f)(value key, value v));

// Iteration by position: valid positions hold a key; the end is t->size.
inline bool vorn_addrmap_iter_ok(const addrmap *t, addrmap_iterator i) { return i < t->size; }
addrmap_iterator vorn_addrmap_iterator(const addrmap *t);
addrmap_iterator vorn_addrmap_next(const addrmap *t, addrmap_iterator i);
inline value vorn_addrmap_iter_key(const addrmap *t, addrmap_iterator i) { return t->entries[i].key; }
inline value *vorn_addrmap_iter_val_pos(const addrmap *t, addrmap_iterator i) {
  return &t->entries[i].data;
}
