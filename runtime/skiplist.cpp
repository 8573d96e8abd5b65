// Skip lists: the single-threaded ordered map and its lock-free counterpart.
//
// Both draw the level of a new cell from a linear congruential generator over a 32-bit seed of
// their own (initially 0): starting at level 0, one more level while the two top bits of the
// number are both 1, shifting the number left by two bits each time. Each level is therefore a
// quarter as likely as the one below, and levels run from 0 to 16.
#include "vorn/skiplist.h"

#include <cstddef>

#include "vorn/memory.h"
#include "vorn/misc.h"

static int level_of_number(uint32_t r) {
  int level = 0;
  while ((r & 0xC0000000u) == 0xC0000000u) {
    level++;
    r <<= 2;
  }
  return level;
}

static uint32_t next_seed(uint32_t seed) { return seed * 69069u + 25173u; }

// The single-threaded skip list.

static uint32_t ordered_seed = 0;

void vorn_skiplist_init(skiplist *sk) {
  for (skipcell *&f : sk->forward) f = nullptr;
  sk->level = 0;
}

// The forward pointers at `level` of the cell before `key` (the list's own heads act as the
// cell before every key).
static skipcell **forward_before(skiplist *sk, uintnat key, skipcell **update[]) {
  skipcell **links = sk->forward;
  for (int level = sk->level; level >= 0; level--) {
    while (links[level] != nullptr && links[level]->key < key) links = links[level]->forward;
    if (update != nullptr) update[level] = links;
  }
  return links;
}

int vorn_skiplist_find(skiplist *sk, uintnat key, uintnat *data) {
  uintnat *p = vorn_skiplist_find_ptr(sk, key);
  if (p == nullptr) return 0;
  *data = *p;
  return 1;
}

uintnat *vorn_skiplist_find_ptr(skiplist *sk, uintnat key) {
  skipcell *next = forward_before(sk, key, nullptr)[0];
  return next != nullptr && next->key == key ? &next->data : nullptr;
}

int vorn_skiplist_find_below(skiplist *sk, uintnat k, uintnat *key, uintnat *data) {
  skipcell *below = nullptr;
  skipcell **links = sk->forward;
  for (int level = sk->level; level >= 0; level--) {
    while (links[level] != nullptr && links[level]->key <= k) {
      below = links[level];
      links = below->forward;
    }
  }
  if (below == nullptr) return 0;
  *key = below->key;
  *data = below->data;
  return 1;
}

int vorn_skiplist_insert(skiplist *sk, uintnat key, uintnat data) {
  skipcell **update[VORN_SKIPLIST_LEVELS];
  skipcell *next = forward_before(sk, key, update)[0];
  if (next != nullptr && next->key == key) {
    next->data = data;
    return 1;
  }
  ordered_seed = next_seed(ordered_seed);
  int level = level_of_number(ordered_seed);
  for (int l = sk->level + 1; l <= level; l++) update[l] = sk->forward;
  if (level > sk->level) sk->level = level;
  skipcell *cell =
      (skipcell *)vorn_stat_alloc_noexc(sizeof(skipcell) + (level + 1) * sizeof(skipcell *));
  if (cell == nullptr) vorn_fatal_error("vorn_skiplist_insert: out of memory");
  cell->key = key;
  cell->data = data;
  for (int l = 0; l <= level; l++) {
    cell->forward[l] = update[l][l];
    update[l][l] = cell;
  }
  return 0;
}

int vorn_skiplist_remove(skiplist *sk, uintnat key) {
  skipcell **update[VORN_SKIPLIST_LEVELS];
  skipcell *cell = forward_before(sk, key, update)[0];
  if (cell == nullptr || cell->key != key) return 0;
  for (int l = 0; l <= sk->level && update[l][l] == cell; l++) update[l][l] = cell->forward[l];
  vorn_stat_free(cell);
  while (sk->level > 0 && sk->forward[sk->level] == nullptr) sk->level--;
  return 1;
}

void vorn_skiplist_empty(skiplist *sk) {
  for (skipcell *c = sk->forward[0]; c != nullptr;) {
    skipcell *next = c->forward[0];
    vorn_stat_free(c);
    c = next;
  }
  vorn_skiplist_init(sk);
}

// The lock-free skip list.
//
// A cell is logically removed when its level-0 pointer is marked; its higher levels are marked
// first. Writers that meet a marked pointer while searching unlink ("snip") the cell at that
// level; the first thread to snip a cell at any level pushes it on the garbage list. The thread
// that marked level 0 searches once more, which snips the cell at every level where it is still
// linked, so it is unreachable when its remove returns.

static std::atomic<uint32_t> lf_seed{0};

static int lf_random_level() {
  uint32_t seed = lf_seed.load(std::memory_order_relaxed), next;
  do next = next_seed(seed);
  while (!lf_seed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
  return level_of_number(next);
}

static lf_skipcell *lf_alloc_cell(uintnat key, uintnat data, int top_level, const char *who) {
  asize_t size = sizeof(lf_skipcell) + (top_level + 1) * sizeof(std::atomic<uintptr_t>);
  lf_skipcell *cell = (lf_skipcell *)vorn_stat_alloc_noexc(size);
  if (cell == nullptr) vorn_fatal_error("%s: out of memory", who);
  cell->key = key;
  cell->data.store(data, std::memory_order_relaxed);
  cell->top_level = top_level;
  cell->garbage_next.store(nullptr, std::memory_order_relaxed);
  return cell;
}

static void lf_load(lf_skipcell *cell, int level, lf_skipcell **next, bool *marked) {
  uintptr_t w = cell->forward[level].load(std::memory_order_acquire);
  *next = vorn_lf_skipcell_ptr(w);
  *marked = (w & 1) != 0;
}

void vorn_lf_skiplist_init(lf_skiplist *sk) {
  const int top = VORN_SKIPLIST_LEVELS - 1;
  sk->head = lf_alloc_cell(0, 0, top, "vorn_lf_skiplist_init");
  sk->tail = lf_alloc_cell(~(uintnat)0, 0, top, "vorn_lf_skiplist_init");
  for (int l = 0; l <= top; l++) {
    sk->head->forward[l].store((uintptr_t)sk->tail, std::memory_order_relaxed);
    sk->tail->forward[l].store(0, std::memory_order_relaxed);
  }
  sk->search_level.store(0, std::memory_order_relaxed);
  sk->garbage_head.store(sk->head, std::memory_order_release);
}

// The first cell with a key >= key at level 0, stepping over marked cells without unlinking
// them; *pred is the last unmarked cell before it.
static lf_skipcell *lf_lookup(lf_skiplist *sk, uintnat key, lf_skipcell **pred_out) {
  lf_skipcell *pred = sk->head, *curr = nullptr, *succ;
  bool marked;
  for (int level = sk->search_level.load(std::memory_order_acquire); level >= 0; level--) {
    curr = vorn_lf_skipcell_ptr(pred->forward[level].load(std::memory_order_acquire));
    for (;;) {
      lf_load(curr, level, &succ, &marked);
      while (marked) {
        curr = succ;
        lf_load(curr, level, &succ, &marked);
      }
      if (curr->key >= key) break;
      pred = curr;
      curr = succ;
    }
  }
  *pred_out = pred;
  return curr;
}

int vorn_lf_skiplist_find(lf_skiplist *sk, uintnat key, uintnat *data) {
  lf_skipcell *pred;
  lf_skipcell *cell = lf_lookup(sk, key, &pred);
  if (cell->key != key) return 0;
  if (data != nullptr) *data = cell->data.load(std::memory_order_acquire);
  return 1;
}

int vorn_lf_skiplist_find_below(lf_skiplist *sk, uintnat k, uintnat *key, uintnat *data) {
  lf_skipcell *pred;
  lf_skipcell *cell = lf_lookup(sk, k, &pred);
  if (cell->key != k) cell = pred;
  if (cell == sk->head) return 0;
  *key = cell->key;
  *data = cell->data.load(std::memory_order_acquire);
  return 1;
}

static void lf_push_garbage(lf_skiplist *sk, lf_skipcell *cell) {
  lf_skipcell *expected = nullptr;
  if (!cell->garbage_next.compare_exchange_strong(expected, (lf_skipcell *)1,
                                                  std::memory_order_acq_rel))
    return;  // another thread claimed it
  lf_skipcell *old = sk->garbage_head.load(std::memory_order_acquire);
  do cell->garbage_next.store(old, std::memory_order_relaxed);
  while (!sk->garbage_head.compare_exchange_weak(old, cell, std::memory_order_acq_rel));
}

// The helping search of the writers: records the predecessor and successor of key at every
// level, snipping the marked cells met on the way. True when the level-0 successor has the key.
static bool lf_search(lf_skiplist *sk, uintnat key, lf_skipcell **preds, lf_skipcell **succs) {
retry:
  lf_skipcell *pred = sk->head, *curr, *succ;
  bool marked;
  for (int level = VORN_SKIPLIST_LEVELS - 1; level >= 0; level--) {
    curr = vorn_lf_skipcell_ptr(pred->forward[level].load(std::memory_order_acquire));
    for (;;) {
      lf_load(curr, level, &succ, &marked);
      while (marked) {
        uintptr_t expected = (uintptr_t)curr;
        if (!pred->forward[level].compare_exchange_strong(expected, (uintptr_t)succ,
                                                          std::memory_order_acq_rel))
          goto retry;
        lf_push_garbage(sk, curr);
        curr = succ;
        lf_load(curr, level, &succ, &marked);
      }
      if (curr->key >= key) break;
      pred = curr;
      curr = succ;
    }
    preds[level] = pred;
    succs[level] = curr;
  }
  return succs[0]->key == key;
}

int vorn_lf_skiplist_insert(lf_skiplist *sk, uintnat key, uintnat data) {
  lf_skipcell *preds[VORN_SKIPLIST_LEVELS], *succs[VORN_SKIPLIST_LEVELS];
  int top_level = lf_random_level();
  for (;;) {
    if (lf_search(sk, key, preds, succs)) {
      succs[0]->data.store(data, std::memory_order_release);
      return 1;
    }
    lf_skipcell *cell = lf_alloc_cell(key, data, top_level, "vorn_lf_skiplist_insert");
    for (int l = 0; l <= top_level; l++)
      cell->forward[l].store((uintptr_t)succs[l], std::memory_order_relaxed);
    uintptr_t expected = (uintptr_t)succs[0];
    if (!preds[0]->forward[0].compare_exchange_strong(expected, (uintptr_t)cell,
                                                      std::memory_order_acq_rel)) {
      vorn_stat_free(cell);
      continue;
    }
    for (int l = 1; l <= top_level; l++) {
      for (;;) {
        // A cell whose pointer is already marked is being removed: stop linking it.
        uintptr_t mine = cell->forward[l].load(std::memory_order_acquire);
        if (mine & 1) goto linked;
        if (mine != (uintptr_t)succs[l] &&
            !cell->forward[l].compare_exchange_strong(mine, (uintptr_t)succs[l],
                                                      std::memory_order_acq_rel))
          goto linked;
        uintptr_t expected = (uintptr_t)succs[l];
        if (preds[l]->forward[l].compare_exchange_strong(expected, (uintptr_t)cell,
                                                         std::memory_order_acq_rel))
          break;
        lf_search(sk, key, preds, succs);
        if (succs[0] != cell) goto linked;  // removed meanwhile
      }
    }
  linked:
    int level = sk->search_level.load(std::memory_order_relaxed);
    while (level < top_level &&
           !sk->search_level.compare_exchange_weak(level, top_level, std::memory_order_acq_rel)) {
    }
    return 1;
  }
}

int vorn_lf_skiplist_remove(lf_skiplist *sk, uintnat key) {
  lf_skipcell *preds[VORN_SKIPLIST_LEVELS], *succs[VORN_SKIPLIST_LEVELS];
  if (!lf_search(sk, key, preds, succs)) return 0;
  lf_skipcell *cell = succs[0];
  for (int l = cell->top_level; l >= 1; l--) {
    uintptr_t w = cell->forward[l].load(std::memory_order_acquire);
    while (!(w & 1) &&
           !cell->forward[l].compare_exchange_weak(w, w | 1, std::memory_order_acq_rel)) {
    }
  }
  uintptr_t w = cell->forward[0].load(std::memory_order_acquire);
  for (;;) {
    if (w & 1) return 0;  // another thread removed it
    if (cell->forward[0].compare_exchange_weak(w, w | 1, std::memory_order_acq_rel)) break;
  }
  lf_search(sk, key, preds, succs);
  return 1;
}

void vorn_lf_skiplist_free_garbage(lf_skiplist *sk) {
  lf_skipcell *cell = sk->garbage_head.load(std::memory_order_acquire);
  while (cell != sk->head) {
    lf_skipcell *next = cell->garbage_next.load(std::memory_order_relaxed);
    vorn_stat_free(cell);
    cell = next;
  }
  sk->garbage_head.store(sk->head, std::memory_order_release);
}
