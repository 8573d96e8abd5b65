// Ephemerons and weak arrays: blocks of the shared heap whose keys do not keep anything alive,
// and whose datum is reachable through the ephemeron only while every key is reachable
// otherwise. A weak array is an ephemeron without datum.
//
// Layout (tag Abstract_tag, so that the ordinary marker does not scan it):
//   field 0   link to the next ephemeron of the owning domain's todo or live list
//   field 1   the datum, or vorn_ephe_none
//   field 2.. the keys, each a value or vorn_ephe_none
// A key field holds vorn_ephe_locked only during a minor collection, while its young key is
// withheld from promotion. Keys and data found dead are replaced by vorn_ephe_none, only in
// phase E of a major cycle (when UNMARKED means unreachable) or by the minor collection.
#pragma once

#include "value.h"

constexpr mlsize_t Ephe_link_offset = 0;
constexpr mlsize_t Ephe_data_offset = 1;
constexpr mlsize_t Ephe_key_offset = 2;
constexpr mlsize_t Ephe_max_keys = Max_wosize - Ephe_key_offset;

// The ephemeron lists of one domain (the major collector's, through field 0).
struct vorn_ephe_info {
  value todo;
  value live;
  uintnat must_sweep_ephe;
  uintnat cycle;
  struct {
    value *todop;
    uintnat cycle;
  } cursor;
};

vorn_ephe_info *vorn_alloc_ephe_info();

// The distinguished values of ephemeron fields: an absent key or datum, and a young key being
// decided by a minor collection. Static one-field blocks that are never collected.
extern value vorn_ephe_none;
extern value vorn_ephe_locked;

// Waits while key field i holds vorn_ephe_locked.
void vorn_ephe_await_key(value e, mlsize_t i);
// Whether key field i holds a dead key (its block UNMARKED), after waiting for it and
// short-cutting forward blocks in it. Integers, absent and young keys are alive.
bool vorn_ephe_key_is_dead(value e, mlsize_t i);
// Phase E: every dead key, and the datum if any key died, become vorn_ephe_none.
void vorn_ephe_clean(value e);

VORN_PRIM value vorn_ephe_create(value len);
VORN_PRIM value vorn_ephe_set_key(value e, value n, value el);
VORN_PRIM value vorn_ephe_unset_key(value e, value n);
VORN_PRIM_UNLISTED value vorn_ephe_set_key_option(value e, value n, value el);
VORN_PRIM value vorn_ephe_set_data(value e, value el);
VORN_PRIM value vorn_ephe_unset_data(value e);
VORN_PRIM value vorn_ephe_get_key(value e, value n);
VORN_PRIM value vorn_ephe_get_key_copy(value e, value n);
VORN_PRIM value vorn_ephe_get_data(value e);
VORN_PRIM value vorn_ephe_get_data_copy(value e);
VORN_PRIM value vorn_ephe_check_key(value e, value n);
VORN_PRIM value vorn_ephe_check_data(value e);
VORN_PRIM value vorn_ephe_blit_key(value es, value ofs, value ed, value ofd, value len);
VORN_PRIM value vorn_ephe_blit_data(value es, value ed);

VORN_PRIM value vorn_weak_create(value len);
VORN_PRIM value vorn_weak_set(value e, value n, value el);
VORN_PRIM value vorn_weak_get(value e, value n);
VORN_PRIM value vorn_weak_get_copy(value e, value n);
VORN_PRIM value vorn_weak_check(value e, value n);
VORN_PRIM value vorn_weak_blit(value es, value ofs, value ed, value ofd, value len);
