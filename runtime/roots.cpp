// Roots: enumeration of a domain's local roots and stack, and the registry of global roots.
//
// The registry keeps three ordered skip lists keyed by root address, under roots_mutex: plain
// roots, generational roots whose value is young, and generational roots whose value is not.
// A scan calls its action with the mutex held; a root removed by the scanning thread meanwhile
// is only flagged (data 1) and unlinked by the scan when it reaches it.
#include "vorn/roots.h"

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/finalise.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/skiplist.h"

void (*vorn_scan_roots_hook)(scanning_action, scanning_action_flags, void *,
                             vorn_domain_state *) = nullptr;

// A fiber's words between sp and its high end are values or code addresses of registered
// fragments; the chain continues through the parent links.
void vorn_scan_stack(scanning_action f, scanning_action_flags flags, void *data,
                     stack_info *stack, value *) {
  bool only_young = (flags & SCANNING_ONLY_YOUNG_VALUES) != 0;
  auto visit = [&](value *p) {
    value v = *p;
    if (!Is_block(v)) return;
    if (only_young) {
      if (Is_young(v)) f(data, v, p);
    } else if (Is_young(v) || vorn_find_code_fragment_by_pc((const char *)v) == nullptr) {
      f(data, v, p);
    }
  };
  for (; stack != nullptr; stack = Stack_parent(stack)) {
    for (value *sp = stack->sp, *high = Stack_high(stack); sp < high; sp++) visit(sp);
    visit(&Stack_handle_value(stack));
    visit(&Stack_handle_exception(stack));
    visit(&Stack_handle_effect(stack));
  }
}

void vorn_do_local_roots(scanning_action f, scanning_action_flags flags, void *data,
                         vorn__roots_block *local_roots, stack_info *current_stack,
                         value *gc_regs) {
  for (vorn__roots_block *lr = local_roots; lr != nullptr; lr = lr->next)
    for (intnat i = 0; i < lr->ntables; i++)
      for (intnat j = 0; j < lr->nitems; j++) {
        value *root = &lr->tables[i][j];
        if (*root != 0) f(data, *root, root);
      }
  if (current_stack != nullptr) vorn_scan_stack(f, flags, data, current_stack, gc_regs);
}

void vorn_do_roots(scanning_action f, scanning_action_flags flags, void *data,
                   vorn_domain_state *domain, int do_final_val) {
  vorn_do_local_roots(f, flags, data, domain->local_roots, domain->current_stack, domain->gc_regs);
  if (vorn_scan_roots_hook != nullptr) vorn_scan_roots_hook(f, flags, data, domain);
  vorn_final_do_roots(f, flags, data, domain, do_final_val);
}

// The registry.

static vorn_plat_mutex roots_mutex;
static skiplist vorn_global_roots = {};
static skiplist vorn_global_roots_young = {};
static skiplist vorn_global_roots_old = {};
static thread_local int iterating_roots = 0;

constexpr uintnat REMOVED_DURING_SCAN = 1;

void vorn_init_global_roots() {
  vorn_plat_mutex_init(&roots_mutex);
  vorn_skiplist_init(&vorn_global_roots);
  vorn_skiplist_init(&vorn_global_roots_young);
  vorn_skiplist_init(&vorn_global_roots_old);
}

static void roots_lock() { vorn_plat_lock_blocking(&roots_mutex); }
static void roots_unlock() { vorn_plat_unlock(&roots_mutex); }

static void insert_root(skiplist *list, value *r) { vorn_skiplist_insert(list, (uintnat)r, 0); }

static void remove_root(skiplist *list, value *r) {
  if (iterating_roots > 0) {
    if (uintnat *data = vorn_skiplist_find_ptr(list, (uintnat)r)) *data = REMOVED_DURING_SCAN;
  } else {
    vorn_skiplist_remove(list, (uintnat)r);
  }
}

void vorn_register_global_root(value *r) {
  roots_lock();
  insert_root(&vorn_global_roots, r);
  roots_unlock();
}

void vorn_remove_global_root(value *r) {
  roots_lock();
  remove_root(&vorn_global_roots, r);
  roots_unlock();
}

void vorn_register_generational_global_root(value *r) {
  value v = *r;
  if (!Is_block(v)) return;
  vorn_domain_state_checked();
  roots_lock();
  insert_root(Is_young(v) ? &vorn_global_roots_young : &vorn_global_roots_old, r);
  roots_unlock();
}

void vorn_remove_generational_global_root(value *r) {
  value v = *r;
  if (!Is_block(v)) return;
  roots_lock();
  if (!Is_young(v)) remove_root(&vorn_global_roots_old, r);
  remove_root(&vorn_global_roots_young, r);
  roots_unlock();
}

void vorn_modify_generational_global_root(value *r, value v) {
  value old = *r;
  if (!Is_block(v)) {
    vorn_remove_generational_global_root(r);
    *r = v;
    return;
  }
  if (Is_young(v)) {
    if (Is_young(old)) {
      *r = v;
      return;
    }
    roots_lock();
    if (Is_block(old)) remove_root(&vorn_global_roots_old, r);
    insert_root(&vorn_global_roots_young, r);
    roots_unlock();
    *r = v;
    return;
  }
  if (!Is_block(old)) {
    roots_lock();
    insert_root(&vorn_global_roots_old, r);
    roots_unlock();
  }
  *r = v;
}

// Applies f to every root of the list, unlinking those removed before or during the scan.
static void scan_list(skiplist *list, scanning_action f, void *data) {
  for (skipcell *c = list->forward[0]; c != nullptr;) {
    skipcell *next = c->forward[0];
    uintnat key = c->key;
    if (c->data == REMOVED_DURING_SCAN) {
      vorn_skiplist_remove(list, key);
    } else {
      value *r = (value *)key;
      f(data, *r, r);
      if (uintnat *d = vorn_skiplist_find_ptr(list, key); d != nullptr && *d == REMOVED_DURING_SCAN)
        vorn_skiplist_remove(list, key);
    }
    c = next;
  }
}

void vorn_scan_global_roots(scanning_action f, void *data) {
  roots_lock();
  iterating_roots++;
  scan_list(&vorn_global_roots, f, data);
  scan_list(&vorn_global_roots_young, f, data);
  scan_list(&vorn_global_roots_old, f, data);
  iterating_roots--;
  roots_unlock();
}

void vorn_scan_global_young_roots(scanning_action f, void *data) {
  roots_lock();
  iterating_roots++;
  scan_list(&vorn_global_roots, f, data);
  scan_list(&vorn_global_roots_young, f, data);
  iterating_roots--;
  VORN_SKIPLIST_FOREACH(c, &vorn_global_roots_young) insert_root(&vorn_global_roots_old, (value *)c->key);
  vorn_skiplist_empty(&vorn_global_roots_young);
  roots_unlock();
}
