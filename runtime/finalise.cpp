// Finalisers: registration, the tables' bookkeeping at minor and major collections, root
// scanning, the hand-over between domains, and running the pending calls.
//
// Only the owning domain touches its record (registration, its slices, its part of a minor
// collection); a terminated domain's record reaches another domain through the collector's
// orphan slot. A registered value is weak: marking scans only the functions. When a
// collection finds values unreachable it moves their entries, in one pass that keeps the
// others in order, into a new chunk of pending calls and sets the domain's action-pending
// flag; the pending-action procedure then runs the calls on the domain's own thread.
#include "vorn/finalise.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"

void (*vorn_finalise_begin_hook)() = nullptr;
void (*vorn_finalise_end_hook)() = nullptr;

constexpr uintnat INITIAL_TABLE_SIZE = 30;

vorn_final_info *vorn_alloc_final_info() {
  return (vorn_final_info *)vorn_stat_calloc_noexc(1, sizeof(vorn_final_info));
}

void vorn_free_final_info(vorn_final_info *f) {
  if (f == nullptr) return;
  vorn_stat_free(f->first.table);
  vorn_stat_free(f->last.table);
  while (final_todo *t = f->todo_head) {
    f->todo_head = t->next;
    vorn_stat_free(t);
  }
  vorn_stat_free(f);
}

bool vorn_final_info_is_empty(const vorn_final_info *f) {
  return f->first.young == 0 && f->last.young == 0 && f->todo_head == nullptr;
}

// Registration.

static void ensure_room(finalisable *t, uintnat needed) {
  if (needed <= t->size) return;
  uintnat size = t->size == 0 ? INITIAL_TABLE_SIZE : 2 * t->size;
  while (size < needed) size *= 2;
  t->table = (final *)vorn_stat_resize(t->table, size * sizeof(final));
  t->size = size;
}

static value generic_final_register(finalisable *t, value f, value v) {
  if (Is_long(v)) vorn_invalid_argument("Gc.finalise");
  tag_t tag = Tag_val(v);
  if (tag == Lazy_tag || tag == Double_tag || tag == Forcing_tag || tag == Forward_tag)
    vorn_invalid_argument("Gc.finalise");
  ensure_room(t, t->young + 1);
  final *e = &t->table[t->young];
  e->offset = tag == Infix_tag ? (intnat)Infix_offset_val(v) : 0;
  e->val = v - e->offset;
  e->fun = f;
  t->young++;
  return Val_unit;
}

VORN_PRIM value vorn_final_register(value f, value v) {
  return generic_final_register(&vorn_domain_state_checked()->final_info->first, f, v);
}

VORN_PRIM value vorn_final_register_called_without_value(value f, value v) {
  return generic_final_register(&vorn_domain_state_checked()->final_info->last, f, v);
}

VORN_PRIM value vorn_final_release(value) {
  vorn_domain_state_checked()->final_info->running_finalisation_function = 0;
  return Val_unit;
}

// Pending calls.

static final_todo *alloc_todo(uintnat n) {
  final_todo *t = (final_todo *)vorn_stat_alloc_noexc(sizeof(final_todo) + n * sizeof(final));
  if (t == nullptr) vorn_fatal_error("out of memory");
  t->next = nullptr;
  t->size = 0;
  return t;
}

// Appends a chunk for n calls, which the caller fills, and makes the domain run them.
static final_todo *queue_todo(vorn_domain_state *d, uintnat n) {
  vorn_final_info *fi = d->final_info;
  final_todo *t = alloc_todo(n);
  if (fi->todo_tail == nullptr) fi->todo_head = t;
  else fi->todo_tail->next = t;
  fi->todo_tail = t;
  vorn_set_action_pending(d);
  return t;
}

// Moves the entries [from, to) of t for which dead(e) holds into a new chunk (with unit as
// their value when without_value), keeping the others in order; the entries from `to` up to
// t->young move down behind them. Returns the chunk, or null when none was dead. The test is
// made once per entry in the moving pass: another domain's marking may revive a value after
// the count, so the chunk may end up with fewer calls than it has room for.
template <typename Dead>
static final_todo *move_dead_entries(vorn_domain_state *d, finalisable *t, uintnat from,
                                     uintnat to, bool without_value, Dead dead) {
  uintnat n = 0;
  for (uintnat i = from; i < to; i++)
    if (dead(t->table[i])) n++;
  if (n == 0) return nullptr;
  final_todo *todo = queue_todo(d, n);
  uintnat kept = from;
  for (uintnat i = from; i < to; i++) {
    final e = t->table[i];
    if (todo->size == (intnat)n || !dead(e)) {
      t->table[kept++] = e;
      continue;
    }
    if (without_value) {
      e.val = Val_unit;
      e.offset = 0;
    }
    todo->item[todo->size++] = e;
  }
  memmove(&t->table[kept], &t->table[to], (t->young - to) * sizeof(final));
  t->young -= todo->size;
  return todo;
}

value vorn_final_do_calls_res() {
  vorn_final_info *fi = vorn_domain_state_checked()->final_info;
  if (fi->running_finalisation_function || fi->todo_head == nullptr) return Val_unit;
  if (vorn_finalise_begin_hook != nullptr) vorn_finalise_begin_hook();
  vorn_gc_message(0x80, "Calling finalisation functions.\n");
  // The head is re-read after every call: a call that released the flag may have run
  // further calls (and freed chunks) itself.
  while (final_todo *t = fi->todo_head) {
    if (t->size == 0) {
      fi->todo_head = t->next;
      if (fi->todo_head == nullptr) fi->todo_tail = nullptr;
      vorn_stat_free(t);
      continue;
    }
    final e = t->item[--t->size];
    fi->running_finalisation_function = 1;
    vorn_result r = vorn_callback_res(e.fun, e.val + e.offset);
    fi->running_finalisation_function = 0;
    if (r.is_exception) return Make_exception_result(r.data);
  }
  fi->todo_tail = nullptr;
  vorn_gc_message(0x80, "Done calling finalisation functions.\n");
  if (vorn_finalise_end_hook != nullptr) vorn_finalise_end_hook();
  return Val_unit;
}

// Major collection.

static void generic_final_update(vorn_domain_state *d, finalisable *t, bool darken_value) {
  bool without_value = !darken_value;
  auto unreachable = [](const final &e) { return Has_status_val(e.val, UNMARKED); };
  final_todo *todo = move_dead_entries(d, t, 0, t->old, without_value, unreachable);
  if (todo == nullptr) return;
  t->old -= todo->size;
  // The values of "first" finalisers, and all they reference, live until the calls ran.
  if (darken_value)
    for (intnat i = 0; i < todo->size; i++) vorn_darken(d, todo->item[i].val, nullptr);
}

// The update of one table, at most once per cycle (until `updated` is cleared at its end).
static int update_once(vorn_domain_state *d, uintnat *updated, finalisable *t, bool darken_value,
                       ev_runtime_phase span) {
  if (*updated) return 0;
  vorn_ev_begin(span);
  generic_final_update(d, t, darken_value);
  *updated = 1;
  vorn_ev_end(span);
  return 1;
}

int vorn_final_update_first(vorn_domain_state *d) {
  return update_once(d, &d->final_info->updated_first, &d->final_info->first, true,
                     EV_FINALISE_UPDATE_FIRST);
}

int vorn_final_update_last(vorn_domain_state *d) {
  return update_once(d, &d->final_info->updated_last, &d->final_info->last, false,
                     EV_FINALISE_UPDATE_LAST);
}

// Roots.

static void table_roots(scanning_action act, void *data, finalisable *t, uintnat from, bool do_val) {
  for (uintnat i = from; i < t->young; i++) {
    act(data, t->table[i].fun, &t->table[i].fun);
    if (do_val) act(data, t->table[i].val, &t->table[i].val);
  }
}

void vorn_final_do_roots(scanning_action act, scanning_action_flags, void *data,
                         vorn_domain_state *d, int do_val) {
  vorn_final_info *fi = d->final_info;
  table_roots(act, data, &fi->first, 0, do_val);
  table_roots(act, data, &fi->last, 0, do_val);
  for (final_todo *t = fi->todo_head; t != nullptr; t = t->next)
    for (intnat i = 0; i < t->size; i++) {
      act(data, t->item[i].fun, &t->item[i].fun);
      act(data, t->item[i].val, &t->item[i].val);
    }
}

// Minor collection.

void vorn_final_do_young_roots(scanning_action act, scanning_action_flags, void *data,
                               vorn_domain_state *d, int do_last_val) {
  vorn_final_info *fi = d->final_info;
  table_roots(act, data, &fi->first, fi->first.old, true);
  table_roots(act, data, &fi->last, fi->last.old, do_last_val);
}

void vorn_final_update_last_minor(vorn_domain_state *d) {
  finalisable *t = &d->final_info->last;
  auto died_young = [](const final &e) { return Is_young(e.val) && vorn_get_header_val(e.val) != 0; };
  move_dead_entries(d, t, t->old, t->young, true, died_young);
  for (uintnat i = t->old; i < t->young; i++)
    if (Is_young(t->table[i].val)) t->table[i].val = Field(t->table[i].val, 0);
}

void vorn_final_empty_young(vorn_domain_state *d) {
  vorn_final_info *fi = d->final_info;
  fi->first.old = fi->first.young;
  fi->last.old = fi->last.young;
}

// Hand-over.

void vorn_final_merge_finalisable(finalisable *source, finalisable *target) {
  if (source->young == 0) return;
  uintnat total = target->young + source->young;
  if (total >= target->size) {
    final *grown = (final *)vorn_stat_resize_noexc(target->table, 2 * total * sizeof(final));
    if (grown == nullptr) vorn_fatal_error("out of memory");
    target->table = grown;
    target->size = 2 * total;
  }
  memmove(&target->table[source->young], target->table, target->young * sizeof(final));
  memcpy(target->table, source->table, source->young * sizeof(final));
  target->old += source->young;
  target->young += source->young;
}

void vorn_final_adopt(vorn_final_info *target, vorn_final_info *orphan) {
  if (orphan->todo_head != nullptr) {
    if (target->todo_tail == nullptr) target->todo_head = orphan->todo_head;
    else target->todo_tail->next = orphan->todo_head;
    target->todo_tail = orphan->todo_tail;
    orphan->todo_head = orphan->todo_tail = nullptr;
  }
  vorn_final_merge_finalisable(&orphan->first, &target->first);
  vorn_final_merge_finalisable(&orphan->last, &target->last);
  vorn_free_final_info(orphan);
}
