// Runtime events: a trace of collector phases, counters, lifecycle events, allocation sizes and
// user events, written into one memory-mapped file per process that holds a ring buffer per
// domain slot, for a reader in another process.
#pragma once

#include "runtime_events_format.h"
#include "value.h"

// ---- The runtime's side ----

// At startup: reads the settings and starts tracing when asked.
void vorn_runtime_events_init();
void vorn_runtime_events_start();
// At exit: writes EV_RING_STOP and removes the file unless it is to be preserved.
void vorn_runtime_events_destroy();
void vorn_runtime_events_pause();
void vorn_runtime_events_resume();
bool vorn_runtime_events_are_active();
// A copy of the file's path (from vorn_stat_alloc) while tracing, else null.
char_os *vorn_runtime_events_current_location();

// The writers do nothing unless tracing is active; each writes into its domain's ring.
void vorn_ev_begin(ev_runtime_phase phase);
void vorn_ev_end(ev_runtime_phase phase);
void vorn_ev_counter(ev_runtime_counter counter, uint64_t value);
void vorn_ev_lifecycle(ev_lifecycle id, int64_t data);
void vorn_ev_alloc(uint64_t words);
void vorn_ev_alloc_flush();

// The registered user event with that name, or a new one of that (non-custom) type, or unit.
value vorn_runtime_events_user_resolve(const char *name, value type_id);

VORN_PRIM value vorn_ml_runtime_events_start(value);
VORN_PRIM value vorn_ml_runtime_events_pause(value);
VORN_PRIM value vorn_ml_runtime_events_resume(value);
VORN_PRIM value vorn_ml_runtime_events_are_active(value);
VORN_PRIM value vorn_ml_runtime_events_path(value);
VORN_PRIM value vorn_runtime_events_user_register(value name, value tag, value type);
VORN_PRIM value vorn_runtime_events_user_write(value buffer, value event, value content);
