// The statistical allocation profiler: random draws, the young trigger, sampling of young and
// other allocations, the entry tables with their callbacks, the collectors' hooks, profiles,
// domains, threads and orphaned tables.
//
// Invariants of an entry table (entries_s), maintained by every function that changes one:
//   - entries [0, young) refer to no young value: their block and user_data are old or not
//     values; whoever stores a young value into entry i lowers `young` to i;
//   - entries [0, evict) are not deleted; whoever deletes entry i lowers `evict` to i;
//   - entries [0, active) have no callback due; whoever makes one due for entry i lowers
//     `active` to i;
//   - young, evict and active never exceed size.
// A thread running a callback finds its entry again through running_table and running_index,
// which every function that moves entries (eviction, transfer) updates.
// Until its allocation callback has run, an entry's user_data is its callstack: a heap array,
// or (an integer to the collectors) a tagged pointer to a copy held outside the heap.
#include "vorn/memprof.h"

#include <cmath>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/backtrace.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/memory.h"
#include "vorn/minor_gc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"

// ---- Profiles ----

// The fields of a profile block.
enum : mlsize_t {
  CONFIG_STATUS,
  CONFIG_LAMBDA,
  CONFIG_ONE_LOG1M_LAMBDA,
  CONFIG_CALLSTACK_SIZE,
  CONFIG_ALLOC_MINOR,
  CONFIG_ALLOC_MAJOR,
  CONFIG_PROMOTE,
  CONFIG_DEALLOC_MINOR,
  CONFIG_DEALLOC_MAJOR,
  CONFIG_FIELDS
};
enum : intnat { STATUS_SAMPLING = 0, STATUS_STOPPED = 1, STATUS_DISCARDED = 2 };

constexpr value CONFIG_NONE = Val_unit;

static intnat config_status(value config) { return Long_val(Field(config, CONFIG_STATUS)); }
static double config_lambda(value config) { return Double_val(Field(config, CONFIG_LAMBDA)); }

// A profile exists and has not been stopped.
static bool running(value config) {
  return config != CONFIG_NONE && config_status(config) == STATUS_SAMPLING;
}
// ... and draws samples.
static bool sampling(value config) { return running(config) && config_lambda(config) > 0; }

// ---- Records ----

enum : unsigned { CB_NONE = 0, CB_ALLOC = 1, CB_PROMOTE = 2, CB_DEALLOC = 3 };
constexpr unsigned called_bit(unsigned cb) { return 1u << (cb - 1); }

struct entry_s {
  value block;
  value user_data;
  uintnat samples;
  uintnat wosize;
  memprof_thread_s *runner;
  unsigned source : 2;
  unsigned offset : 1;
  unsigned alloc_young : 1;
  unsigned promoted : 1;
  unsigned deallocated : 1;
  unsigned deleted : 1;
  unsigned callback : 2;
  unsigned callbacks : 3;
};

struct entries_s {
  entry_s *t;
  size_t min_capacity, capacity, size;
  size_t young, evict, active;
  value config;
};

struct memprof_thread_s {
  bool suspended;
  size_t running_index;
  entries_s *running_table;
  entries_s entries;
  memprof_domain_s *domain;
  memprof_thread_s *next;
};

struct memprof_orphan_table_s {
  entries_s entries;
  memprof_orphan_table_s *next;
};

constexpr int RAND_BLOCK_SIZE = 64;

struct memprof_domain_s {
  vorn_domain_state *vorn_state;
  entries_s entries;
  memprof_orphan_table_s *orphans;
  bool orphans_pending;
  bool pending;
  memprof_thread_s *threads;
  memprof_thread_s *current;
  backtrace_slot *callstack_buffer;
  intnat callstack_buffer_len;
  uint32_t xoshiro_state[4][RAND_BLOCK_SIZE];
  uintnat rand_geom_buff[RAND_BLOCK_SIZE];
  uint32_t rand_pos;
  uintnat next_rand_geom;
};

constexpr size_t MIN_ENTRIES_DOMAIN = 128;
constexpr size_t MIN_ENTRIES_THREAD = 16;
constexpr size_t MIN_ENTRIES_ORPHAN = 16;

// Orphan tables of terminated domains, adopted by the next domain that looks.
static vorn_plat_mutex orphans_lock;
static bool orphans_lock_ready = false;
static memprof_orphan_table_s *global_orphans = nullptr;
static std::atomic<bool> orphans_present{false};

// ---- Random draws ----

// xoshiro128+ lane i.
static uint32_t xoshiro_next(memprof_domain_s *d, int i) {
  uint32_t s0 = d->xoshiro_state[0][i], s1 = d->xoshiro_state[1][i];
  uint32_t s2 = d->xoshiro_state[2][i], s3 = d->xoshiro_state[3][i];
  uint32_t res = s0 + s3;
  uint32_t t = s1 << 9;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = (s3 << 11) | (s3 >> 21);
  d->xoshiro_state[0][i] = s0;
  d->xoshiro_state[1][i] = s1;
  d->xoshiro_state[2][i] = s2;
  d->xoshiro_state[3][i] = s3;
  return res;
}

static uint64_t splitmix64_next(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static void xoshiro_init(memprof_domain_s *d, uint64_t seed) {
  for (int i = 0; i < RAND_BLOCK_SIZE; i++) {
    uint64_t t = splitmix64_next(&seed);
    d->xoshiro_state[0][i] = (uint32_t)t;
    d->xoshiro_state[1][i] = (uint32_t)(t >> 32);
    t = splitmix64_next(&seed);
    d->xoshiro_state[2][i] = (uint32_t)t;
    d->xoshiro_state[3][i] = (uint32_t)(t >> 32);
  }
}

constexpr uintnat MAX_GEOM = ((uintnat)1 << 30) - 1;

// One geometric draw from the uniform u: 1 + ln((u + 0.5) / 2^32) * c in single precision, the
// logarithm from the exponent and a cubic in the mantissa.
static uintnat geometric(uint32_t u, float c) {
  float f = (float)(u >> 16) * 65536.0f + (float)(u & 0xFFFF) + 0.5f;
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  float exponent = (float)(int32_t)((bits >> 23) & 0xFF);
  uint32_t mbits = (bits & 0x7FFFFF) | 0x3F800000;
  float m;
  memcpy(&m, &mbits, sizeof m);
  float l = ((0.10713206f * m - 0.72047889f) * m + 2.1046596f) * m - 111.70172f +
            0.6931472f * exponent;
  float g = 1.0f + l * c;
  // The cubic can come out a hair above 0 for u near 2^32: a draw is at least 1.
  if (!(g >= 1.0f)) return 1;
  if (g >= (float)(MAX_GEOM + 1)) return MAX_GEOM;
  return (uintnat)g;
}

static void rand_batch(memprof_domain_s *d, value config) {
  float c = (float)Double_val(Field(config, CONFIG_ONE_LOG1M_LAMBDA));
  for (int i = 0; i < RAND_BLOCK_SIZE; i++) d->rand_geom_buff[i] = geometric(xoshiro_next(d, i), c);
  d->rand_pos = 0;
}

static value thread_config(memprof_domain_s *d);

// The words to allocate up to and including the next sampled one (sampling must be on).
static uintnat rand_geom(memprof_domain_s *d) {
  if (d->rand_pos == RAND_BLOCK_SIZE) rand_batch(d, thread_config(d));
  return d->rand_geom_buff[d->rand_pos++];
}

// The number of sampled words among the next len.
static uintnat rand_binom(memprof_domain_s *d, uintnat len) {
  uintnat n = 0;
  for (; d->next_rand_geom < len; n++) d->next_rand_geom += rand_geom(d);
  d->next_rand_geom -= len;
  return n;
}

// Starts the draws of a profile afresh.
static void rand_init(memprof_domain_s *d, value config) {
  d->rand_pos = RAND_BLOCK_SIZE;
  if (!sampling(config)) return;
  rand_batch(d, config);
  d->next_rand_geom = rand_geom(d) - 1;
}

// ---- Callstacks ----

// A copy outside the heap: the number of frames, then the frames.
struct outside_callstack {
  uintnat frames;
  backtrace_slot slot[];
};

static bool is_outside_callstack(value v) { return Is_long(v); }
static outside_callstack *outside_callstack_of(value v) { return (outside_callstack *)(v & ~1); }
static value empty_callstack() { return vorn_atom(0); }

// The frames of the running code, in the domain's reused buffer; their number.
static intnat capture_frames(memprof_domain_s *d, value config) {
  return vorn_get_callstack(Long_val(Field(config, CONFIG_CALLSTACK_SIZE)), &d->callstack_buffer,
                            &d->callstack_buffer_len);
}

// The callstack of the running code held outside the heap, without allocating in the heap.
static value capture_callstack_outside(memprof_domain_s *d, value config) {
  intnat n = capture_frames(d, config);
  if (d->callstack_buffer_len > 256 && d->callstack_buffer_len > 8 * n) {
    vorn_stat_free(d->callstack_buffer);
    d->callstack_buffer = nullptr;
    d->callstack_buffer_len = 0;
  }
  if (n == 0) return empty_callstack();
  outside_callstack *cs = (outside_callstack *)vorn_stat_alloc_noexc(
      sizeof(outside_callstack) + (size_t)n * sizeof(backtrace_slot));
  if (cs == nullptr) return empty_callstack();
  cs->frames = (uintnat)n;
  memcpy(cs->slot, d->callstack_buffer, (size_t)n * sizeof(backtrace_slot));
  return (value)cs | 1;
}

// The callstack of the running code as a heap array (which may collect).
static value capture_callstack_in_heap(memprof_domain_s *d, value config) {
  intnat n = capture_frames(d, config);
  return vorn_alloc_slot_array(d->callstack_buffer, n);
}

// ---- Entry tables ----

static void entries_init(entries_s *es, size_t min_capacity, value config) {
  *es = {};
  es->min_capacity = min_capacity;
  es->config = config;
}

// Room for `grow` more entries; also shrinks a table far larger than it needs. False when the
// array cannot grow (the table is unchanged).
static bool entries_ensure(entries_s *es, size_t grow) {
  size_t need = es->size + grow;
  if (need < es->size) return false;
  if (need <= es->capacity && (4 * need >= es->capacity || es->capacity <= es->min_capacity))
    return true;
  size_t capacity = 2 * need > es->min_capacity ? 2 * need : es->min_capacity;
  if (capacity > (size_t)-1 / sizeof(entry_s) || capacity < need) return false;
  entry_s *t = (entry_s *)vorn_stat_resize_noexc(es->t, capacity * sizeof(entry_s));
  if (t == nullptr) return false;
  es->t = t;
  es->capacity = capacity;
  return true;
}

static void entries_free(entries_s *es) {
  vorn_stat_free(es->t);
  entries_init(es, es->min_capacity, CONFIG_NONE);
}

static bool new_entry(entries_s *es, value block, value user_data, uintnat samples,
                      uintnat wosize, int source, bool young, bool offset) {
  if (!entries_ensure(es, 1)) return false;
  entry_s *e = &es->t[es->size++];
  *e = {};
  e->block = block;
  e->user_data = user_data;
  e->samples = samples;
  e->wosize = wosize;
  e->source = (unsigned)source;
  e->alloc_young = young;
  e->offset = offset;
  return true;
}

static void lower(size_t *index, size_t i) {
  if (i < *index) *index = i;
}

static void set_user_data(entries_s *es, size_t i, value v) {
  es->t[i].user_data = v;
  if (Is_young(v)) lower(&es->young, i);
}

// Whether entry e has a callback due (ignoring who runs it).
static bool callback_due(const entry_s *e) {
  if (e->deleted) return false;
  if (!(e->callbacks & called_bit(CB_ALLOC))) return true;
  if (e->promoted && !(e->callbacks & called_bit(CB_PROMOTE))) return true;
  return e->deallocated && !(e->callbacks & called_bit(CB_DEALLOC));
}

static void mark_deleted(entries_s *es, size_t i) {
  entry_s *e = &es->t[i];
  if (!(e->callbacks & called_bit(CB_ALLOC)) && is_outside_callstack(e->user_data))
    vorn_stat_free(outside_callstack_of(e->user_data));
  e->deleted = 1;
  e->user_data = Val_unit;
  e->block = Val_unit;
  lower(&es->evict, i);
}

static void mark_deallocated(entries_s *es, size_t i) {
  entry_s *e = &es->t[i];
  e->deallocated = 1;
  e->block = Val_unit;
  lower(&es->active, i);
}

// Every thread of the domain running a callback of entry `from` of `es` now finds it at
// entry `to` of `to_table`.
static void move_runner(memprof_domain_s *d, entries_s *es, size_t from, entries_s *to_table,
                        size_t to) {
  for (memprof_thread_s *th = d->threads; th != nullptr; th = th->next)
    if (th->running_table == es && th->running_index == from) {
      th->running_table = to_table;
      th->running_index = to;
    }
}

// Removes the deleted entries from `evict` on, keeping the order.
static void entries_evict(memprof_domain_s *d, entries_s *es) {
  size_t j = es->evict, young = es->young, active = es->active;
  for (size_t i = es->evict; i < es->size; i++) {
    if (i == es->young) young = j;
    if (i == es->active) active = j;
    if (es->t[i].deleted) continue;
    if (i != j) {
      es->t[j] = es->t[i];
      if (es->t[j].runner != nullptr) move_runner(d, es, i, es, j);
    }
    j++;
  }
  if (es->young >= es->size) young = j;
  if (es->active >= es->size) active = j;
  es->size = es->evict = j;
  es->young = young;
  es->active = active;
  entries_ensure(es, 0);
}

// The table's profile, after dropping a discarded one and deleting the entries not being run.
// Entries stay where they are: this runs inside collections too, which move no entry.
static value validated_config(entries_s *es) {
  if (es->config != CONFIG_NONE && config_status(es->config) == STATUS_DISCARDED) {
    es->config = CONFIG_NONE;
    for (size_t i = 0; i < es->size; i++)
      if (es->t[i].runner == nullptr && !es->t[i].deleted) mark_deleted(es, i);
  }
  return es->config;
}

// Appends the entries of `from` to `to`, deleting those whose allocation callback never ran;
// false (nothing moved) when `to` cannot grow.
static bool entries_transfer(memprof_domain_s *d, entries_s *from, entries_s *to) {
  if (from->size == 0) return true;
  if (!entries_ensure(to, from->size)) return false;
  size_t base = to->size;
  for (size_t i = 0; i < from->size; i++) {
    if (!from->t[i].deleted && !(from->t[i].callbacks & called_bit(CB_ALLOC)) &&
        from->t[i].runner == nullptr)
      mark_deleted(from, i);
    to->t[base + i] = from->t[i];
    if (from->t[i].runner != nullptr) move_runner(d, from, i, to, base + i);
  }
  lower(&to->young, base + from->young);
  lower(&to->evict, base + from->evict);
  lower(&to->active, base + from->active);
  to->size += from->size;
  from->size = from->young = from->evict = from->active = 0;
  entries_ensure(from, 0);
  entries_evict(d, to);
  return true;
}

// Drops every entry of es.
static void entries_drop(entries_s *es) {
  for (size_t i = 0; i < es->size; i++)
    if (!es->t[i].deleted) mark_deleted(es, i);
  entries_free(es);
}

// ---- Orphans ----

static void orphans_lock_take() { vorn_plat_lock_blocking(&orphans_lock); }
static void orphans_lock_release() { vorn_plat_unlock(&orphans_lock); }

static memprof_orphan_table_s **orphans_tail(memprof_orphan_table_s **list) {
  while (*list != nullptr) list = &(*list)->next;
  return list;
}

// Takes the tables of terminated domains.
static void orphans_adopt(memprof_domain_s *d) {
  if (!orphans_present.load()) return;
  orphans_lock_take();
  *orphans_tail(&d->orphans) = global_orphans;
  global_orphans = nullptr;
  orphans_present.store(false);
  orphans_lock_release();
}

// Notes whether an orphan table has callbacks to run.
static void orphans_update_pending(memprof_domain_s *d) {
  bool pending = false;
  for (memprof_orphan_table_s *ot = d->orphans; ot != nullptr; ot = ot->next) {
    validated_config(&ot->entries);
    pending |= ot->entries.active < ot->entries.size;
  }
  d->orphans_pending = pending;
}

// Evicts the deleted entries of the orphan tables and frees those left empty (none of their
// entries is being run then); updates the pending state.
static void orphans_clean(memprof_domain_s *d) {
  for (memprof_orphan_table_s **p = &d->orphans; *p != nullptr;) {
    memprof_orphan_table_s *ot = *p;
    validated_config(&ot->entries);
    entries_evict(d, &ot->entries);
    if (ot->entries.size == 0) {
      *p = ot->next;
      entries_free(&ot->entries);
      vorn_stat_free(ot);
    } else {
      p = &ot->next;
    }
  }
  orphans_update_pending(d);
}

// A new orphan table of the domain holding the entries of `es` (left empty), with its profile.
static bool orphan_entries(memprof_domain_s *d, entries_s *es) {
  memprof_orphan_table_s *ot =
      (memprof_orphan_table_s *)vorn_stat_alloc_noexc(sizeof(memprof_orphan_table_s));
  if (ot == nullptr) return false;
  entries_init(&ot->entries, MIN_ENTRIES_ORPHAN, es->config);
  if (!entries_transfer(d, es, &ot->entries)) {
    vorn_stat_free(ot);
    return false;
  }
  ot->next = d->orphans;
  d->orphans = ot;
  return true;
}

// ---- The domain's state ----

// Applies fn to every table of the domain: its own, its threads', its orphans'.
template <typename F> static void for_each_table(memprof_domain_s *d, F fn) {
  fn(&d->entries);
  for (memprof_thread_s *th = d->threads; th != nullptr; th = th->next) fn(&th->entries);
  for (memprof_orphan_table_s *ot = d->orphans; ot != nullptr; ot = ot->next) fn(&ot->entries);
}


static memprof_domain_s *memprof_of(vorn_domain_state *state) { return state->memprof; }

static value thread_config(memprof_domain_s *d) {
  return validated_config(&d->current->entries);
}

static bool sampling_now(memprof_domain_s *d) {
  return !d->current->suspended && sampling(thread_config(d));
}

static void set_action_pending_as_needed(memprof_domain_s *d) {
  if (d->current->suspended) return;
  d->pending = d->entries.active < d->entries.size || d->current->entries.size > 0 ||
               d->orphans_pending;
  if (d->pending) vorn_set_action_pending(d->vorn_state);
}

static void set_trigger_and_limit(memprof_domain_s *d) {
  vorn_memprof_set_trigger(d->vorn_state);
  vorn_reset_young_limit(d->vorn_state);
}

static void update_suspended(memprof_domain_s *d, bool suspended) {
  d->current->suspended = suspended;
  set_action_pending_as_needed(d);
  set_trigger_and_limit(d);
}

void vorn_memprof_update_suspended(bool suspended) {
  update_suspended(memprof_of(vorn_domain_state_checked()), suspended);
}

void vorn_memprof_set_trigger(vorn_domain_state *state) {
  memprof_domain_s *d = memprof_of(state);
  value *trigger = state->young_start;
  if (d != nullptr && sampling_now(d)) {
    uintnat geom = rand_geom(d);
    if (geom < (uintnat)(state->young_ptr - state->young_start))
      trigger = state->young_ptr - (geom - 1);
  }
  state->memprof_young_trigger = trigger;
}

// ---- Sampling ----

// Tracks a block allocated without leaving the heap open to other operations: the callstack
// is held outside the heap until the allocation callback runs.
static void maybe_track_block(memprof_domain_s *d, value block, uintnat samples,
                              uintnat wosize, int source) {
  if (samples == 0) return;
  value callstack = capture_callstack_outside(d, thread_config(d));
  entries_s *es = &d->current->entries;
  if (!new_entry(es, block, callstack, samples, wosize, source, Is_young(block), false)) {
    if (is_outside_callstack(callstack)) vorn_stat_free(outside_callstack_of(callstack));
    return;
  }
  set_action_pending_as_needed(d);
}

void vorn_memprof_sample_block(value block, uintnat allocated_words, uintnat sampled_words,
                               int source) {
  memprof_domain_s *d = memprof_of(vorn_domain_state_checked());
  if (!sampling_now(d)) return;
  if (d->next_rand_geom < sampled_words) {
    uintnat samples = rand_binom(d, sampled_words);
    maybe_track_block(d, block, samples, allocated_words, source);
  } else {
    d->next_rand_geom -= sampled_words;
  }
}

static vorn_result entries_run_callbacks_res(memprof_thread_s *th, entries_s *es);

// Adds the entries of the blocks of an undone combined allocation at `base` (words) holding
// the sampled word just below `trigger`; their block fields are word offsets from `base`.
static void sample_combined(memprof_domain_s *d, value *base, value *trigger, uintnat whsize,
                            int allocs, unsigned char *encoded_lens, uintnat wosize) {
  // Offset from base of the word just above the next sampled one.
  intnat trigger_ofs = trigger - base;
  intnat alloc_ofs = (intnat)whsize;
  for (int i = allocs - 1; i >= 0; i--) {
    uintnat block_wosize = encoded_lens == nullptr ? wosize : (uintnat)encoded_lens[i] + 1;
    alloc_ofs -= (intnat)Whsize_wosize(block_wosize);
    if (trigger_ofs <= alloc_ofs) continue;
    uintnat samples = 1 + rand_binom(d, (uintnat)(trigger_ofs - 1 - alloc_ofs));
    trigger_ofs = alloc_ofs - (intnat)d->next_rand_geom;
    value callstack = capture_callstack_in_heap(d, thread_config(d));
    new_entry(&d->current->entries, (value)alloc_ofs, callstack, samples, block_wosize,
              VORN_MEMPROF_SRC_NORMAL, true, true);
  }
}

// After the allocation callbacks of an undone allocation raised: the blocks will never exist.
// (A callback may have moved the entries to another table of the domain.)
static void abandon_offsets(entries_s *es) {
  for (size_t i = 0; i < es->size; i++) {
    entry_s *e = &es->t[i];
    if (!e->offset) continue;
    e->offset = 0;
    if (e->callbacks & called_bit(CB_ALLOC)) mark_deallocated(es, i);
    else mark_deleted(es, i);
  }
}

// After the allocation is redone at `base`: the entries refer to their blocks.
static void resolve_offsets(entries_s *es, value *base) {
  for (size_t i = 0; i < es->size; i++) {
    entry_s *e = &es->t[i];
    if (!e->offset) continue;
    e->offset = 0;
    if (e->deleted) continue;
    e->block = Val_hp(base + e->block);
    lower(&es->young, i);
  }
}

void vorn_memprof_sample_young(uintnat wosize, int from_vorn, int allocs,
                               unsigned char *encoded_lens) {
  vorn_domain_state *state = vorn_domain_state_checked();
  memprof_domain_s *d = memprof_of(state);
  if (!sampling_now(d)) {
    set_trigger_and_limit(d);
    return;
  }
  if (!from_vorn) {
    uintnat below = (uintnat)(state->memprof_young_trigger - 1 - state->young_ptr);
    uintnat samples = 1 + rand_binom(d, below);
    maybe_track_block(d, Val_hp(state->young_ptr), samples, wosize, VORN_MEMPROF_SRC_NORMAL);
    set_trigger_and_limit(d);
    return;
  }
  // The combined size, and the words it covers once undone.
  uintnat whsize = 0;
  for (int i = 0; i < allocs; i++)
    whsize += Whsize_wosize(encoded_lens == nullptr ? wosize : (uintnat)encoded_lens[i] + 1);
  value *trigger = state->memprof_young_trigger;
  state->young_ptr += whsize;
  value *base = state->young_ptr - whsize;
  memprof_thread_s *th = d->current;
  update_suspended(d, true);
  sample_combined(d, base, trigger, whsize, allocs, encoded_lens, wosize);
  vorn_result res = entries_run_callbacks_res(th, &th->entries);
  if (res.is_exception) {
    for_each_table(d, abandon_offsets);
    update_suspended(d, false);
    vorn_raise(res.data);
  }
  while ((uintnat)state->young_ptr - Bsize_wsize(whsize) < (uintnat)state->young_start) {
    vorn_ev_counter(EV_C_FORCE_MINOR_MEMPROF, 1);
    vorn_poll_gc_work();
  }
  state->young_ptr -= whsize;
  for_each_table(d, [&](entries_s *es) { resolve_offsets(es, state->young_ptr); });
  entries_transfer(d, &th->entries, &d->entries);
  update_suspended(d, false);
}

// ---- Callbacks ----

// Calls `closure` with `arg` for entry i of es as callback `cb`; the entry is deleted when it
// returns None or raises.
static vorn_result run_callback_res(memprof_thread_s *th, entries_s *es, size_t i, unsigned cb,
                                    value closure, value arg) {
  entry_s *e = &es->t[i];
  e->runner = th;
  e->callback = cb;
  e->callbacks |= called_bit(cb);
  e->user_data = Val_unit;
  th->running_table = es;
  th->running_index = i;
  vorn_result res = vorn_callback_res(closure, arg);
  es = th->running_table;
  i = th->running_index;
  th->running_table = nullptr;
  e = &es->t[i];
  e->runner = nullptr;
  e->callback = CB_NONE;
  if (res.is_exception || Is_long(res.data)) {
    mark_deleted(es, i);
  } else {
    set_user_data(es, i, Field(res.data, 0));
    if (callback_due(&es->t[i])) lower(&es->active, i);
  }
  if (!res.is_exception) res.data = Val_unit;
  return res;
}

// The allocation record {samples, wosize, source, callstack} of entry i, whose callstack moves
// into the heap if it was held outside.
static value allocation_record(entries_s *es, size_t i) {
  value cs = es->t[i].user_data;
  if (is_outside_callstack(cs)) {
    outside_callstack *out = outside_callstack_of(cs);
    value a = vorn_alloc_slot_array(out->slot, (intnat)out->frames);
    vorn_stat_free(out);
    set_user_data(es, i, a);
  }
  const entry_s *e = &es->t[i];
  return vorn_alloc_4(0, Val_long(e->samples), Val_long(e->wosize), Val_int(e->source),
                      e->user_data);
}

// Runs the due callbacks of es from `active` on; stops at the first exception.
static vorn_result entries_run_callbacks_res(memprof_thread_s *th, entries_s *es) {
  memprof_domain_s *d = th->domain;
  vorn_result res = {0, Val_unit};
  while (es->active < es->size && !res.is_exception) {
    value config = validated_config(es);
    if (config == CONFIG_NONE) break;
    size_t i = es->active;
    entry_s *e = &es->t[i];
    if (e->deleted || e->runner != nullptr) {
      es->active++;
    } else if (!(e->callbacks & called_bit(CB_ALLOC))) {
      if (!running(config)) {
        mark_deleted(es, i);
        continue;
      }
      mlsize_t cb = e->alloc_young ? CONFIG_ALLOC_MINOR : CONFIG_ALLOC_MAJOR;
      value record = allocation_record(es, i);
      res = run_callback_res(th, es, i, CB_ALLOC, Field(es->config, cb), record);
    } else if (e->promoted && !(e->callbacks & called_bit(CB_PROMOTE))) {
      res = run_callback_res(th, es, i, CB_PROMOTE, Field(config, CONFIG_PROMOTE), e->user_data);
    } else if (e->deallocated && !(e->callbacks & called_bit(CB_DEALLOC))) {
      mlsize_t cb = e->alloc_young && !e->promoted ? CONFIG_DEALLOC_MINOR : CONFIG_DEALLOC_MAJOR;
      res = run_callback_res(th, es, i, CB_DEALLOC, Field(config, cb), e->user_data);
    } else {
      es->active++;
    }
  }
  entries_evict(d, es);
  return res;
}

vorn_result vorn_memprof_run_callbacks_res() {
  memprof_domain_s *d = memprof_of(vorn_domain_state_checked());
  memprof_thread_s *th = d->current;
  vorn_result res = {0, Val_unit};
  if (th->suspended || !d->pending) return res;
  orphans_adopt(d);
  update_suspended(d, true);
  res = entries_run_callbacks_res(th, &d->entries);
  if (!res.is_exception) res = entries_run_callbacks_res(th, &th->entries);
  if (!res.is_exception) entries_transfer(d, &th->entries, &d->entries);
  for (memprof_orphan_table_s *ot = d->orphans; ot != nullptr && !res.is_exception; ot = ot->next)
    if (ot->entries.active < ot->entries.size) res = entries_run_callbacks_res(th, &ot->entries);
  orphans_clean(d);
  update_suspended(d, false);
  return res;
}

// ---- Collections ----

static void scan_value(scanning_action f, void *data, value *p) {
  if (Is_block(*p)) f(data, *p, p);
}

void vorn_memprof_scan_roots(scanning_action f, scanning_action_flags flags, void *data,
                             vorn_domain_state *state, int weak) {
  memprof_domain_s *d = memprof_of(state);
  orphans_adopt(d);
  for_each_table(d, [&](entries_s *es) {
    size_t from = (flags & SCANNING_ONLY_YOUNG_VALUES) ? es->young : 0;
    for (size_t i = from; i < es->size; i++) {
      entry_s *e = &es->t[i];
      if (weak && !e->offset) scan_value(f, data, &e->block);
      scan_value(f, data, &e->user_data);
    }
    scan_value(f, data, &es->config);
  });
}

static void after_gc(memprof_domain_s *d) {
  orphans_update_pending(d);
  set_action_pending_as_needed(d);
}

void vorn_memprof_after_minor_gc(vorn_domain_state *state) {
  memprof_domain_s *d = memprof_of(state);
  orphans_adopt(d);
  for_each_table(d, [&](entries_s *es) {
    for (size_t i = es->young; i < es->size; i++) {
      entry_s *e = &es->t[i];
      if (e->offset || !Is_young(e->block)) continue;
      if (vorn_get_header_val(e->block) == 0) {
        e->block = Field(e->block, 0);
        e->promoted = 1;
        lower(&es->active, i);
      } else {
        mark_deallocated(es, i);
      }
    }
    es->young = es->size;
  });
  after_gc(d);
}

void vorn_memprof_after_major_gc(vorn_domain_state *state) {
  memprof_domain_s *d = memprof_of(state);
  orphans_adopt(d);
  for_each_table(d, [&](entries_s *es) {
    for (size_t i = 0; i < es->size; i++) {
      entry_s *e = &es->t[i];
      if (e->offset || !Is_block(e->block) || Is_young(e->block)) continue;
      if (Has_status_val(e->block, UNMARKED)) mark_deallocated(es, i);
    }
  });
  after_gc(d);
}

// ---- Profiles ----

VORN_PRIM value vorn_memprof_start(value lv, value szv, value tracker) {
  VORN_PARAM3(lv, szv, tracker);
  VORN_LOCAL3(lambda_box, c_box, profile);
  double lambda = Double_val(lv);
  intnat size = Long_val(szv);
  if (!(lambda >= 0.0 && lambda <= 1.0) || size < 0) vorn_invalid_argument("Gc.Memprof.start");
  double c = lambda == 1.0 ? 0.0 : 1.0 / vorn_log1p(-lambda);
  if (!(c <= 0.0)) c = -INFINITY;
  lambda_box = vorn_copy_double(lambda);
  c_box = vorn_copy_double(c);
  profile = vorn_alloc_shr(CONFIG_FIELDS, 0);
  vorn_initialize(&Field(profile, CONFIG_STATUS), Val_long(STATUS_SAMPLING));
  vorn_initialize(&Field(profile, CONFIG_LAMBDA), lambda_box);
  vorn_initialize(&Field(profile, CONFIG_ONE_LOG1M_LAMBDA), c_box);
  vorn_initialize(&Field(profile, CONFIG_CALLSTACK_SIZE), Val_long(size));
  for (mlsize_t i = 0; i < CONFIG_FIELDS - CONFIG_ALLOC_MINOR; i++)
    vorn_initialize(&Field(profile, CONFIG_ALLOC_MINOR + i), Field(tracker, i));

  vorn_result r = vorn_memprof_run_callbacks_res();
  if (r.is_exception) vorn_raise(r.data);

  memprof_domain_s *d = memprof_of(vorn_domain_state_checked());
  for (memprof_thread_s *th = d->threads; th != nullptr; th = th->next)
    if (!entries_transfer(d, &th->entries, &d->entries)) vorn_raise_out_of_memory();
  if (d->entries.size > 0 && !orphan_entries(d, &d->entries)) vorn_raise_out_of_memory();
  d->entries.config = profile;
  for (memprof_thread_s *th = d->threads; th != nullptr; th = th->next)
    th->entries.config = profile;
  rand_init(d, profile);
  set_trigger_and_limit(d);
  orphans_clean(d);
  set_action_pending_as_needed(d);
  VORN_RETURN(profile);
}

VORN_PRIM value vorn_memprof_stop(value) {
  vorn_result r = vorn_memprof_run_callbacks_res();
  if (r.is_exception) vorn_raise(r.data);
  memprof_domain_s *d = memprof_of(vorn_domain_state_checked());
  value config = thread_config(d);
  if (!running(config)) vorn_failwith("Gc.Memprof.stop: no profile running.");
  vorn_modify(&Field(config, CONFIG_STATUS), Val_long(STATUS_STOPPED));
  set_trigger_and_limit(d);
  return Val_unit;
}

VORN_PRIM value vorn_memprof_discard(value profile) {
  intnat status = config_status(profile);
  if (status == STATUS_SAMPLING) vorn_failwith("Gc.Memprof.discard: profile not stopped.");
  if (status == STATUS_DISCARDED) vorn_failwith("Gc.Memprof.discard: profile already discarded.");
  vorn_modify(&Field(profile, CONFIG_STATUS), Val_long(STATUS_DISCARDED));
  return Val_unit;
}

VORN_PRIM value vorn_memprof_is_sampling(value) {
  return Val_bool(running(thread_config(memprof_of(vorn_domain_state_checked()))));
}

// ---- Threads ----

static memprof_thread_s *thread_create(memprof_domain_s *d) {
  memprof_thread_s *th = (memprof_thread_s *)vorn_stat_alloc_noexc(sizeof(memprof_thread_s));
  if (th == nullptr) return nullptr;
  th->suspended = false;
  th->running_index = 0;
  th->running_table = nullptr;
  entries_init(&th->entries, MIN_ENTRIES_THREAD, d->entries.config);
  th->domain = d;
  th->next = d->threads;
  d->threads = th;
  return th;
}

memprof_thread_s *vorn_memprof_new_thread(vorn_domain_state *state) {
  return thread_create(memprof_of(state));
}

// The main record is the first one made, the last of the list.
memprof_thread_s *vorn_memprof_main_thread(vorn_domain_state *state) {
  memprof_thread_s *th = memprof_of(state)->threads;
  while (th->next != nullptr) th = th->next;
  return th;
}

static void thread_free(memprof_thread_s *th) {
  memprof_domain_s *d = th->domain;
  for (memprof_thread_s **p = &d->threads; *p != nullptr; p = &(*p)->next)
    if (*p == th) {
      *p = th->next;
      break;
    }
  entries_free(&th->entries);
  vorn_stat_free(th);
}

void vorn_memprof_delete_thread(memprof_thread_s *th) {
  memprof_domain_s *d = th->domain;
  if (!entries_transfer(d, &th->entries, &d->entries)) entries_drop(&th->entries);
  bool was_current = d->current == th;
  thread_free(th);
  if (was_current) vorn_memprof_enter_thread(vorn_memprof_main_thread(d->vorn_state));
}

void vorn_memprof_enter_thread(memprof_thread_s *th) {
  memprof_domain_s *d = th->domain;
  d->current = th;
  update_suspended(d, th->suspended);
}

// ---- Domains ----

bool vorn_memprof_new_domain(vorn_domain_state *parent, vorn_domain_state *child) {
  if (!orphans_lock_ready) {
    vorn_plat_mutex_init(&orphans_lock);
    orphans_lock_ready = true;
  }
  memprof_domain_s *d = (memprof_domain_s *)vorn_stat_calloc_noexc(1, sizeof(memprof_domain_s));
  if (d == nullptr) return false;
  d->vorn_state = child;
  // The parent waits for its child: its profile is read, not changed.
  value config = parent != nullptr ? memprof_of(parent)->entries.config : CONFIG_NONE;
  if (config != CONFIG_NONE && config_status(config) == STATUS_DISCARDED) config = CONFIG_NONE;
  entries_init(&d->entries, MIN_ENTRIES_DOMAIN, config);
  d->current = thread_create(d);
  if (d->current == nullptr) {
    vorn_stat_free(d);
    return false;
  }
  xoshiro_init(d, (uint64_t)child->id);
  rand_init(d, config);
  child->memprof = d;
  return true;
}

void vorn_memprof_delete_domain(vorn_domain_state *state) {
  memprof_domain_s *d = memprof_of(state);
  if (d == nullptr) return;
  for (memprof_thread_s *th = d->threads; th != nullptr; th = th->next)
    if (!entries_transfer(d, &th->entries, &d->entries)) entries_drop(&th->entries);
  if (d->entries.size > 0 && !orphan_entries(d, &d->entries)) entries_drop(&d->entries);
  entries_free(&d->entries);
  if (d->orphans != nullptr) {
    orphans_lock_take();
    *orphans_tail(&d->orphans) = global_orphans;
    global_orphans = d->orphans;
    orphans_present.store(true);
    orphans_lock_release();
  }
  while (d->threads != nullptr) thread_free(d->threads);
  vorn_stat_free(d->callstack_buffer);
  vorn_stat_free(d);
  state->memprof = nullptr;
}
