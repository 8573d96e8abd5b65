// Finalisers: per-domain tables of functions to call once their values become unreachable,
// and the queue of calls that the collectors found due.
//
// A "first" finaliser receives its value, which is kept alive for the call; it is decided in
// the major collector's phase F. A "last" finaliser receives unit; it is decided in phase E,
// after ephemerons have been cleaned, or at the minor collection in which its young value dies.
// A table's entries [0, old) refer to values that were not young when last checked, entries
// [old, young) were registered since the last minor collection.
#pragma once

#include "roots.h"

struct final {
  value fun;
  value val;     // the start of the value's block
  intnat offset; // bytes from the block start to the registered value (an infix pointer)
};

struct finalisable {
  final *table;
  uintnat old;
  uintnat young;
  uintnat size;
};

// One chunk of pending calls, allocated with exactly the number of items found.
struct final_todo {
  final_todo *next;
  intnat size;  // calls left; they run from item[size - 1] down to item[0]
  final item[];
};

struct vorn_final_info {
  finalisable first;
  uintnat updated_first;
  finalisable last;
  uintnat updated_last;
  final_todo *todo_head;
  final_todo *todo_tail;
  uintnat running_finalisation_function;
  vorn_final_info *next;  // the chain of records handed over by terminated domains
};

extern void (*vorn_finalise_begin_hook)();
extern void (*vorn_finalise_end_hook)();

vorn_final_info *vorn_alloc_final_info();
void vorn_free_final_info(vorn_final_info *f);
// Whether the record holds neither table entries nor pending calls.
bool vorn_final_info_is_empty(const vorn_final_info *f);

// Runs the pending calls of the current domain; unit, or the encoded exception of a call that
// raised (the calls after it stay queued).
value vorn_final_do_calls_res();

// The major collector's updates, once per cycle each: 1 if done now, 0 if already done.
int vorn_final_update_first(vorn_domain_state *domain);
int vorn_final_update_last(vorn_domain_state *domain);

// Roots: every entry's function (and value when do_val is set) and every pending call.
void vorn_final_do_roots(scanning_action act, scanning_action_flags flags, void *data,
                         vorn_domain_state *domain, int do_val);
// The entries registered since the last minor collection: functions, "first" values, and
// "last" values only with do_last_val.
void vorn_final_do_young_roots(scanning_action act, scanning_action_flags flags, void *data,
                               vorn_domain_state *domain, int do_last_val);
// After promotion: "last" entries whose young value died are queued, the others follow their
// value to its copy.
void vorn_final_update_last_minor(vorn_domain_state *domain);
void vorn_final_empty_young(vorn_domain_state *domain);

void vorn_final_merge_finalisable(finalisable *source, finalisable *target);
// Takes over a handed-over record: its pending calls and both tables; frees it.
void vorn_final_adopt(vorn_final_info *target, vorn_final_info *orphan);

VORN_PRIM value vorn_final_register(value f, value v);
VORN_PRIM value vorn_final_register_called_without_value(value f, value v);
VORN_PRIM value vorn_final_release(value unit);
