// Skip lists: ordered maps from word keys to word data.
//
// skiplist is single-threaded: every user holds its own lock. Keys are unique and ascend along
// level 0.
//
// lf_skiplist is lock-free: lookups never block and run concurrently with inserts and removes
// on other threads, which use compare-and-swap. Keys lie strictly between 0 and the all-ones
// word (the keys of the two sentinels). The low bit of a forward pointer is the deletion mark
// of the cell that holds it; a cell is removed once its level-0 pointer is marked. Cells that
// have been unlinked wait on the garbage list and are freed only by vorn_lf_skiplist_free_garbage,
// which must run when no other thread can be inside an operation on the list (a stop-the-world
// section), so a cell found by a lookup stays readable until then.
#pragma once

#include <atomic>

#include "config.h"

#define VORN_SKIPLIST_LEVELS 17

struct skipcell {
  uintnat key;
  uintnat data;
  skipcell *forward[];  // one per level of the cell
};

struct skiplist {
  skipcell *forward[VORN_SKIPLIST_LEVELS];
  int level;  // highest level in use
};

void vorn_skiplist_init(skiplist *sk);
// 1 and the data of the key, or 0 when it is absent.
int vorn_skiplist_find(skiplist *sk, uintnat key, uintnat *data);
// The address of the key's data, or null.
uintnat *vorn_skiplist_find_ptr(skiplist *sk, uintnat key);
// 1 with the cell of the largest key <= k, or 0 when every key is larger.
int vorn_skiplist_find_below(skiplist *sk, uintnat k, uintnat *key, uintnat *data);
// 1 when the key existed (its data is replaced), 0 when a cell was added.
int vorn_skiplist_insert(skiplist *sk, uintnat key, uintnat data);
// 1 when the key was removed, 0 when it was absent.
int vorn_skiplist_remove(skiplist *sk, uintnat key);
void vorn_skiplist_empty(skiplist *sk);

// The cells in ascending key order; the body must not remove the current cell.
#define VORN_SKIPLIST_FOREACH(cell, sk) \
  for (skipcell *cell = (sk)->forward[0]; cell != nullptr; cell = cell->forward[0])

struct lf_skipcell {
  uintnat key;
  std::atomic<uintnat> data;
  int top_level;
  std::atomic<lf_skipcell *> garbage_next;  // null until the cell is claimed for the garbage list
  std::atomic<uintptr_t> forward[];         // top_level + 1 pointers, low bit = deletion mark
};

struct lf_skiplist {
  lf_skipcell *head;  // key 0
  lf_skipcell *tail;  // key all ones
  std::atomic<int> search_level;
  std::atomic<lf_skipcell *> garbage_head;  // unlinked cells; the list ends at head
};

void vorn_lf_skiplist_init(lf_skiplist *sk);
int vorn_lf_skiplist_find(lf_skiplist *sk, uintnat key, uintnat *data);
int vorn_lf_skiplist_find_below(lf_skiplist *sk, uintnat k, uintnat *key, uintnat *data);
// Adds the key or replaces its data; returns 1.
int vorn_lf_skiplist_insert(lf_skiplist *sk, uintnat key, uintnat data);
// 1 when this call removed the key, 0 when it was absent or another thread removed it first.
int vorn_lf_skiplist_remove(lf_skiplist *sk, uintnat key);
void vorn_lf_skiplist_free_garbage(lf_skiplist *sk);

// The pointer of a forward word without its deletion mark.
inline lf_skipcell *vorn_lf_skipcell_ptr(uintptr_t w) { return (lf_skipcell *)(w & ~(uintptr_t)1); }

// The cells in ascending key order, those marked as deleted included; valid while no
// stop-the-world section can free cells.
#define VORN_LF_SKIPLIST_FOREACH(cell, sk)                                                         \
  for (lf_skipcell *cell = vorn_lf_skipcell_ptr((sk)->head->forward[0].load(std::memory_order_acquire)); \
       cell != (sk)->tail;                                                                         \
       cell = vorn_lf_skipcell_ptr(cell->forward[0].load(std::memory_order_acquire)))
