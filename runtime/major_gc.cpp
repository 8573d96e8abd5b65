// The major collector's cycle controller: phases, pacing, slices, the start and end of a cycle,
// the ephemeron rounds, and the hand-over of a terminating domain's work.
//
// Every word allocated in the shared heap creates a debt of marking and sweeping work
// (alloc_counter); slices pay it down (work_counter). Both counters are shared by all domains
// and wrap. Ephemeron rounds: a domain whose todo list is not empty passes over it once per
// round; marking anything new starts a new round, and marking is settled for ephemerons when
// every domain with undecided ephemerons has passed over them in the same round.
#include "vorn/major_gc.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/domain.h"
#include "vorn/finalise.h"
#include "vorn/gc_ctrl.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"
#include "vorn/startup_aux.h"

// Drives a collection cycle through four phases, from Phase_sweep_main by way of
// Phase_sweep_and_mark_main and Phase_mark_final to Phase_sweep_ephe, and back to the first. Each
// domain runs slices that sweep, mark, treat finalisers and pass over ephemerons, and it lowers a
// shared num_domains_to_... counter when it has finished a step. A phase may end once the counters
// it depends on are zero and no orphaned work waits. The change itself is made inside a section
// that all domains take part in, where the conditions are tested again. Marking is only requested
// by a slice; it begins in vorn_mark_roots_stw, during a minor collection.
gc_phase_t vorn_gc_phase = Phase_sweep_main;
std::atomic<uintnat> vorn_gc_mark_phase_requested{0};
std::atomic<uintnat> vorn_major_cycles_completed{0};
void (*vorn_major_slice_begin_hook)() = nullptr;
void (*vorn_major_slice_end_hook)() = nullptr;

// The pacing decisions use the signed difference of the two counters, which stays right when
// either of them has wrapped.
static std::atomic<uintnat> work_counter{0};
static std::atomic<uintnat> alloc_counter{0};
// Domains that still owe each step in this cycle. A flag in the domain (sweeping_done,
// updated_first and the like) changes along with its counter, so that a domain is not subtracted
// twice.
static std::atomic<intnat> num_domains_to_sweep{0};
static std::atomic<intnat> num_domains_to_mark{0};
static std::atomic<intnat> num_domains_to_ephe_sweep{0};
static std::atomic<intnat> num_domains_to_final_update_first{0};
static std::atomic<intnat> num_domains_to_final_update_last{0};
// While this is not zero, Phase_sweep_and_mark_main cannot end, so no domain is caught by the
// finaliser phases with its record half handed over.
static std::atomic<intnat> num_domains_orphaning_finalisers{0};
// 0 when the global roots are unscanned, 1 while one domain scans them, 2 when they are done; set
// back to 0 each time marking starts.
static std::atomic<uintnat> global_roots_status{0};

static vorn_plat_mutex ephe_lock;
static struct {
  intnat num_domains_todo;
  uintnat ephe_cycle;
  intnat num_domains_done;
} ephe_cycle_info = {0, 1, 0};

static vorn_plat_mutex orphaned_lock;
// Changed under orphaned_lock, but tested for emptiness without it, through acquire loads.
static struct {
  value ephe_list_live;
  vorn_final_info *final_info;
} orph_structs = {0, nullptr};

// Figures of the cycle before, kept for the overhead log; zero heap_words means there is none yet.
static struct {
  intnat heap_words;
  intnat not_garbage_words;
} last_cycle;

static bool locks_initialised = false;

static char phase_letter(bool may_access) {
  if (!may_access) return 'U';
  switch (vorn_gc_phase) {
  case Phase_sweep_main: return 'S';
  case Phase_sweep_and_mark_main: return 'M';
  case Phase_mark_final: return 'F';
  case Phase_sweep_ephe: return 'E';
  }
  return 'U';
}

// body has to return normally, since the unlock is a plain call after it.
static void with_lock(vorn_plat_mutex *m, auto body) {
  vorn_plat_lock_blocking(m);
  body();
  vorn_plat_unlock(m);
}

// The new round is opened before the count falls. In the other order, a domain could see no
// marking left and the old round still complete, and end the phase although the last marks may
// have made more ephemeron keys alive.
void vorn_marking_domain_done() {
  with_lock(&ephe_lock, [] {
    ephe_cycle_info.ephe_cycle++;
    ephe_cycle_info.num_domains_done = 0;
  });
  num_domains_to_mark.fetch_sub(1);
}

void vorn_marking_domain_resumed() { num_domains_to_mark.fetch_add(1); }

// Darkening the last data may have marked something new, so the other domains need another round;
// this one leaves num_domains_todo and is no longer waited for.
static void ephe_todo_list_emptied() {
  with_lock(&ephe_lock, [] {
    ephe_cycle_info.num_domains_done = 0;
    ephe_cycle_info.ephe_cycle++;
    ephe_cycle_info.num_domains_todo--;
  });
}

// Pacing.

static void update_major_slice_work(intnat howmuch, bool may_access_gc_phase, bool log_events) {
  vorn_domain_state *d = vorn_state;
  uintnat a = d->allocated_words, direct = d->allocated_words_direct;
  uintnat s = d->allocated_words_suspended, r = d->allocated_words_resumed;
  uintnat dep = d->dependent_allocated;
  double x = d->extra_heap_resources;
  d->stat_major_words += a;
  d->current_ramp_up_allocated_words_diff += s;
  d->allocated_words = d->allocated_words_direct = 0;
  d->allocated_words_suspended = d->allocated_words_resumed = 0;
  d->dependent_allocated = 0;
  d->extra_heap_resources = 0.0;

  uintnat o = vorn_percent_free;
  uintnat heap_words = Wsize_bsize(vorn_heap_size(d->shared_heap));
  uintnat total_cycle_work = heap_words + (uintnat)(100.0 * heap_words / (100.0 + o));
  intnat alloc_work = heap_words > 0 ? (intnat)(3.0 * total_cycle_work * (100.0 + o) / heap_words /
                                                o * 0.5 * ((double)a + (double)r - (double)s))
                                     : 0;
  intnat dependent_work =
      d->dependent_size != 0
          ? (intnat)((double)(uintnat)(total_cycle_work * (100 + o)) / d->dependent_size / o * dep)
          : 0;
  intnat extra_work = (intnat)(total_cycle_work * x);

  vorn_gc_message(0x40, "heap_words = %u\n", (unsigned)heap_words);
  vorn_gc_message(0x40, "allocated_words = %u\n", (unsigned)a);
  vorn_gc_message(0x40, "allocated_words_direct = %u\n", (unsigned)direct);
  vorn_gc_message(0x40, "allocated_words_suspended = %u\n", (unsigned)s);
  vorn_gc_message(0x40, "allocated_words_resumed = %u\n", (unsigned)r);
  vorn_gc_message(0x40, "alloc work-to-do = %d\n", (int)alloc_work);
  vorn_gc_message(0x40, "dependent_words = %u\n", (unsigned)dep);
  vorn_gc_message(0x40, "dependent work-to-do = %d\n", (int)dependent_work);
  vorn_gc_message(0x40, "extra_heap_resources = %uu\n", (unsigned)(x * 1000000));
  vorn_gc_message(0x40, "extra work-to-do = %d\n", (int)extra_work);

  intnat owed = alloc_work > dependent_work ? alloc_work : dependent_work;
  if (extra_work > owed) owed = extra_work;
  alloc_counter.fetch_add((uintnat)owed);
  work_counter.fetch_add((uintnat)d->major_work_done_between_slices);
  d->major_work_done_between_slices = 0;

  // A heap of more than half the address space makes twice a cycle's work exceed intnat.
  intnat behind = (intnat)(alloc_counter.load() - work_counter.load());
  if ((int64_t)behind > 2 * (int64_t)total_cycle_work) {
    intnat catch_up = (intnat)((int64_t)behind - (int64_t)total_cycle_work);
    vorn_gc_log("work counter %u falling behind alloc counter %u by more than twice a total "
                "cycle's work %u; catching up by %d\n",
                (unsigned)work_counter.load(), (unsigned)alloc_counter.load(),
                (unsigned)total_cycle_work, (int)catch_up);
    work_counter.fetch_add((uintnat)catch_up);
  }
  if (howmuch == -1 || howmuch == 0) {
    d->slice_target = (intnat)alloc_counter.load();
    d->slice_budget = 0;
  } else {
    d->slice_target = (intnat)work_counter.load();
    d->slice_budget = howmuch;
  }
  vorn_gc_log("Updated major work: [%c]  %u heap_words,  %u allocated,  %u allocated (direct),  "
              "%u allocated (suspended),  %u allocated (resumed),  %d alloc_work,  %d "
              "dependent_work,  %d extra_work,  %u work counter %s,  %u alloc counter,  %u slice "
              "target,  %d slice budget",
              phase_letter(may_access_gc_phase), (unsigned)heap_words, (unsigned)a,
              (unsigned)direct, (unsigned)s, (unsigned)r, (int)alloc_work, (int)dependent_work,
              (int)extra_work, (unsigned)work_counter.load(),
              work_counter.load() > alloc_counter.load() ? "[ahead]" : "[behind]",
              (unsigned)alloc_counter.load(), (unsigned)d->slice_target, (int)d->slice_budget);
  if (log_events) {
    vorn_ev_counter(EV_C_MAJOR_HEAP_WORDS, heap_words);
    vorn_ev_counter(EV_C_MAJOR_ALLOCATED_WORDS, a);
    vorn_ev_counter(EV_C_MAJOR_ALLOCATED_WORK, (uint64_t)alloc_work);
    vorn_ev_counter(EV_C_MAJOR_DEPENDENT_WORK, (uint64_t)dependent_work);
    vorn_ev_counter(EV_C_MAJOR_EXTRA_WORK, (uint64_t)extra_work);
    vorn_ev_counter(EV_C_MAJOR_WORK_COUNTER, work_counter.load());
    vorn_ev_counter(EV_C_MAJOR_ALLOC_COUNTER, alloc_counter.load());
    vorn_ev_counter(EV_C_MAJOR_SLICE_TARGET, (uint64_t)d->slice_target);
    vorn_ev_counter(EV_C_MAJOR_SLICE_BUDGET, (uint64_t)d->slice_budget);
  }
}

// Caps one portion of work, so that the loops come back often to look at the shared counter and at
// waiting interrupts.
constexpr intnat MAX_QUANTUM = 16384;

// The next portion of work; zero or less tells the caller to stop. With a target of 50,000, a
// work_counter of 20,000 and no budget, 30,000 is owed and 16,384 returned; once that is
// committed, the next call returns 13,616.
static intnat get_major_slice_work(collection_slice_mode mode) {
  vorn_domain_state *d = vorn_state;
  // Waiting interrupts end all the loops of an interruptible slice; vorn_major_collection_slice
  // then asks for another one.
  if (mode == Slice_interruptible && vorn_incoming_interrupts_queued()) return 0;
  intnat owed = (intnat)((uintnat)d->slice_target - work_counter.load());
  intnat w = owed > d->slice_budget ? owed : d->slice_budget;
  return w > MAX_QUANTUM ? MAX_QUANTUM : w;
}

// Charges the work to both the domain's budget and the shared counter. A call with 0 is useful as
// well: it drops the pending slice request if other domains have already reached the target.
static void commit_major_slice_work(intnat done) {
  vorn_domain_state *d = vorn_state;
  vorn_gc_log("Commit major slice work:  %d words_done, ", (int)done);
  d->slice_budget -= done;
  work_counter.fetch_add((uintnat)done);
  if ((intnat)((uintnat)d->slice_target - work_counter.load()) <= 0)
    d->requested_global_major_slice = 0;
}

// Clears the debt by moving both counters to the one that is ahead: 70 and 100 both become 100.
// The signed difference finds the leader even across a wrap.
void vorn_reset_major_pacing() {
  uintnat w = work_counter.load(), a = alloc_counter.load();
  uintnat m = (intnat)(w - a) > 0 ? w : a;
  work_counter.store(m);
  alloc_counter.store(m);
}

// Ephemerons.

static intnat ephe_mark(intnat budget, uintnat for_cycle, bool force_alive) {
  vorn_domain_state *d = vorn_state;
  vorn_ephe_info *info = d->ephe_info;
  // The cursor holds only within its round: a new round means new marks, which may settle entries
  // already passed over. A forced pass has to empty the list, so it starts at the head.
  bool from_cursor = !force_alive && info->cursor.cycle == for_cycle && info->cursor.todop != nullptr;
  value *prev = from_cursor ? info->cursor.todop : &info->todo;
  int examined = 0, trivial = 0, marked = 0;
  for (value e; (e = *prev) != 0 && budget > 0;) {
    if (force_alive) vorn_darken(d, e, nullptr);
    value data = Field(e, 1);
    mlsize_t size = Wosize_val(e);
    // The data is kept only if the ephemeron itself is marked and none of its keys is dead; one
    // without keys (size below 3) needs just its own mark.
    bool alive_data = !Has_status_val(e, UNMARKED);
    intnat cost = 2;
    if (alive_data && size >= 3) {
      cost = size;
      for (mlsize_t i = 2; i < size; i++) {
        // One dead key decides the matter, so the scan stops and costs only what it read. For size
        // 5 with the key at index 3 dead, cost is 4 and the budget falls by 5; with all keys alive
        // it falls by 6.
        if (vorn_ephe_key_is_dead(e, i)) {
          alive_data = false;
          cost = i + 1;
          break;
        }
      }
    }
    budget -= 1 + cost;
    examined++;
    // Absent or immediate data needs no marking, so such an entry is settled whatever its keys
    // are.
    if (data == vorn_ephe_none || Is_long(data) || alive_data || force_alive) {
      if (data == vorn_ephe_none || Is_long(data)) trivial++;
      else {
        vorn_darken(d, data, nullptr);
        marked++;
      }
      *prev = Field(e, 0);
      // Overwrites the link that the line above has just used to unlink e, so the two cannot be
      // swapped. prev stays put, as it now leads to the next entry.
      Field(e, 0) = info->live;
      info->live = e;
    } else {
      prev = &Field(e, 0);
    }
  }
  vorn_gc_log("Mark Ephemeron: %s. Ephemeron cycle=%d examined=%d trivial_data=%d marked=%d",
              from_cursor ? "Continued from cursor" : "Discarded cursor", (int)for_cycle, examined,
              trivial, marked);
  info->cursor.todop = prev;
  info->cursor.cycle = for_cycle;
  return budget;
}

// Phase E, one ephemeron off a list: a dead one is dropped, a live one cleaned and kept on
// `live`; returns the work.
static intnat sweep_ephemeron(vorn_ephe_info *info, value e) {
  if (Has_status_val(e, UNMARKED)) return 1;
  vorn_ephe_clean(e);
  Field(e, 0) = info->live;
  info->live = e;
  return Wosize_val(e) + 1;
}

// The start of a domain's cleaning: `live` goes to the end of `todo`.
static void append_live_to_todo(vorn_ephe_info *info) {
  info->must_sweep_ephe = 0;
  value *tail = &info->todo;
  while (*tail != 0) tail = &Field(*tail, 0);
  *tail = info->live;
  info->live = 0;
}

static void ephe_sweep(vorn_domain_state *d, collection_slice_mode mode) {
  vorn_ephe_info *info = d->ephe_info;
  if (info->must_sweep_ephe) {
    append_live_to_todo(info);
    if (info->todo == 0) {
      num_domains_to_ephe_sweep.fetch_sub(1);
      return;
    }
  }
  if (info->todo == 0) return;
  for (intnat budget; info->todo != 0 && (budget = get_major_slice_work(mode)) > 0;) {
    intnat done = 0;
    while (info->todo != 0 && done < budget) {
      value e = info->todo;
      info->todo = Field(e, 0);
      done += sweep_ephemeron(info, e);
    }
    commit_major_slice_work(done);
  }
  if (info->todo == 0) num_domains_to_ephe_sweep.fetch_sub(1);
}

// Orphaned work.

static void adopt_orphaned_work() {
  vorn_domain_state *d = vorn_state;
  // A look without the lock, so that slices with nothing to adopt do not contend for it.
  if (__atomic_load_n(&orph_structs.ephe_list_live, __ATOMIC_ACQUIRE) == 0 &&
      __atomic_load_n(&orph_structs.final_info, __ATOMIC_ACQUIRE) == nullptr)
    return;
  value ephes = 0;
  vorn_final_info *finals = nullptr;
  // Both lists are detached whole under the lock, so two domains cannot adopt the same work;
  // linking them in then needs no lock.
  with_lock(&orphaned_lock, [&] {
    ephes = orph_structs.ephe_list_live;
    finals = orph_structs.final_info;
    orph_structs.ephe_list_live = 0;
    orph_structs.final_info = nullptr;
  });
  if (ephes != 0) {
    value *tail = &ephes;
    while (*tail != 0) tail = &Field(*tail, 0);
    *tail = d->ephe_info->live;
    d->ephe_info->live = ephes;
  }
  while (vorn_final_info *f = finals) {
    // The next pointer is read before vorn_final_adopt takes f over.
    finals = f->next;
    // Adopted entries may still need the finaliser steps this domain has done. It rejoins the
    // counts before the entries are added, so the phase cannot end without treating them.
    if (d->final_info->updated_first) {
      d->final_info->updated_first = 0;
      num_domains_to_final_update_first.fetch_add(1);
    }
    if (d->final_info->updated_last) {
      d->final_info->updated_last = 0;
      num_domains_to_final_update_last.fetch_add(1);
    }
    vorn_final_adopt(d->final_info, f);
  }
}

// In phase E this domain's part of the cleaning is due until it has cleaned its todo list, and
// what it hands over is cleaned first, as its slices would have: the adopter may have cleaned
// its own already, and the cycle may end before it looks at them, after which a dead key left
// in a field, or a dead ephemeron left on a list, would point into freed memory. Before phase
// E the undecided ones are kept alive.
void vorn_orphan_ephemerons(vorn_domain_state *d) {
  vorn_ephe_info *info = d->ephe_info;
  if (vorn_gc_phase == Phase_sweep_ephe) {
    bool cleaning_due = info->must_sweep_ephe || info->todo != 0;
    if (info->must_sweep_ephe) append_live_to_todo(info);
    while (value e = info->todo) {
      info->todo = Field(e, 0);
      sweep_ephemeron(info, e);
    }
    if (cleaning_due) num_domains_to_ephe_sweep.fetch_sub(1);
  } else if (info->todo != 0) {
    while (info->todo != 0) ephe_mark(100000, 0, true);
    ephe_todo_list_emptied();
  }
  if (info->live != 0) {
    with_lock(&orphaned_lock, [&] {
      value *tail = &info->live;
      while (*tail != 0) tail = &Field(*tail, 0);
      *tail = orph_structs.ephe_list_live;
      orph_structs.ephe_list_live = info->live;
    });
    info->live = 0;
  }
}

// A record with entries or pending calls goes to the orphan slot, once the cycle is past the
// finaliser phases, and the domain carries on with a fresh one.
void vorn_orphan_finalisers(vorn_domain_state *d) {
  if (!vorn_final_info_is_empty(d->final_info)) {
    // Raised before the phase is read, so that Phase_mark_final cannot begin between the test and
    // the hand-over.
    num_domains_orphaning_finalisers.fetch_add(1);
    // The end conditions of these two phases do not look at the orphaning count, so the cycle can
    // finish although this domain holds that count up.
    if (vorn_gc_phase == Phase_mark_final || vorn_gc_phase == Phase_sweep_ephe)
      vorn_finish_major_cycle(0);
    vorn_final_info *orphan = d->final_info;
    with_lock(&orphaned_lock, [&] {
      orphan->next = orph_structs.final_info;
      orph_structs.final_info = orphan;
    });
    d->final_info = vorn_alloc_final_info();
    if (d->final_info == nullptr) vorn_fatal_error("out of memory");
    // Lowered only after the record is in the slot: whoever reads zero here then finds the slot
    // occupied, and the phase still waits for an adopter.
    num_domains_orphaning_finalisers.fetch_sub(1);
  }
  // Withdraws the domain from both finaliser counts unless a slice has already done so.
  vorn_final_info *f = d->final_info;
  if (!f->updated_first) {
    f->updated_first = 1;
    num_domains_to_final_update_first.fetch_sub(1);
  }
  if (!f->updated_last) {
    f->updated_last = 1;
    num_domains_to_final_update_last.fetch_sub(1);
  }
}

// Phase changes and the end of a cycle.

static bool orphans_empty() {
  return __atomic_load_n(&orph_structs.ephe_list_live, __ATOMIC_ACQUIRE) == 0 &&
         __atomic_load_n(&orph_structs.final_info, __ATOMIC_ACQUIRE) == nullptr;
}

// Also true when no domain has undecided ephemerons (0 equals 0). Orphans must be adopted first,
// as their adopter may have steps to repeat.
static bool ephemerons_settled() {
  bool settled;
  with_lock(&ephe_lock, [&] {
    settled = ephe_cycle_info.num_domains_todo == ephe_cycle_info.num_domains_done;
  });
  return settled && orphans_empty();
}

// Outside the section this and the next two tests are only a hint; the section evaluates them
// again before acting.
static bool is_complete_phase_sweep_and_mark_main() {
  return vorn_gc_phase == Phase_sweep_and_mark_main && num_domains_to_sweep.load() == 0 &&
         num_domains_to_mark.load() == 0 && num_domains_orphaning_finalisers.load() == 0 &&
         ephemerons_settled();
}

// Marking and ephemerons are tested again because the finaliser step may darken values and so
// restart marking.
static bool is_complete_phase_mark_final() {
  return vorn_gc_phase == Phase_mark_final && num_domains_to_final_update_first.load() == 0 &&
         num_domains_to_mark.load() == 0 && ephemerons_settled();
}

static bool is_complete_phase_sweep_ephe() {
  return vorn_gc_phase == Phase_sweep_ephe && num_domains_to_ephe_sweep.load() == 0 &&
         num_domains_to_final_update_last.load() == 0 && orphans_empty();
}

static void stw_try_complete_gc_phase(vorn_domain_state *, void *, int n,
                                      vorn_domain_state **participating) {
  vorn_ev_begin(EV_MAJOR_GC_PHASE_CHANGE);
  // Tests the phase again, as another domain may have changed it or added work since the caller
  // looked. At most one phase is passed per section, and one that finds nothing to do leaves the
  // state alone.
  vorn_global_barrier_as_final(n, [&] {
    if (is_complete_phase_sweep_and_mark_main()) {
      vorn_gc_phase = Phase_mark_final;
    } else if (is_complete_phase_mark_final()) {
      vorn_gc_phase = Phase_sweep_ephe;
      // The count and the flags are set together, so each participating domain joins its lists and
      // lowers the count once.
      num_domains_to_ephe_sweep.store(n);
      for (int i = 0; i < n; i++) participating[i]->ephe_info->must_sweep_ephe = 1;
    }
  });
  vorn_ev_end(EV_MAJOR_GC_PHASE_CHANGE);
}

static void log_cycle_statistics(vorn_domain_state *d) {
  gc_stats s;
  vorn_compute_gc_stats(&s);
  intnat heap_words = s.heap_stats.pool_words + s.heap_stats.large_words;
  intnat not_garbage_words = s.heap_stats.pool_live_words + s.heap_stats.large_words;
  intnat swept_words = d->swept_words;
  vorn_gc_log("heap_words: %d not_garbage_words %d swept_words %d", (int)heap_words,
              (int)not_garbage_words, (int)swept_words);
  // Words swept since the last record were garbage that it had counted as live, so they change
  // sides. With 1,000 heap words, 800 not garbage and 100 swept, the overhead is 100 * 300 / 700,
  // about 42.9 percent.
  if (last_cycle.heap_words != 0)
    vorn_gc_log("Previous cycle's space_overhead: %lf",
                100.0 * (last_cycle.heap_words - last_cycle.not_garbage_words + swept_words) /
                    (double)(last_cycle.not_garbage_words - swept_words));
  last_cycle.heap_words = heap_words;
  last_cycle.not_garbage_words = not_garbage_words;
}

static void emit_heap_counters(const vorn_heap_state *heap) {
  const heap_stats &h = heap->stats;
  vorn_ev_counter(EV_C_MAJOR_HEAP_POOL_WORDS, (uint64_t)h.pool_words);
  vorn_ev_counter(EV_C_MAJOR_HEAP_POOL_LIVE_WORDS, (uint64_t)h.pool_live_words);
  vorn_ev_counter(EV_C_MAJOR_HEAP_LARGE_WORDS, (uint64_t)h.large_words);
  vorn_ev_counter(EV_C_MAJOR_HEAP_POOL_FRAG_WORDS, (uint64_t)h.pool_frag_words);
  vorn_ev_counter(EV_C_MAJOR_HEAP_POOL_LIVE_BLOCKS, (uint64_t)h.pool_live_blocks);
  vorn_ev_counter(EV_C_MAJOR_HEAP_LARGE_BLOCKS, (uint64_t)h.large_blocks);
}

// Ends one cycle and starts the next: the minor heaps are emptied, one domain resets the shared
// state at the barrier, then each domain cycles its own heap and clears its own flags.
static void stw_cycle_all_domains(vorn_domain_state *domain, void *data, int n,
                                  vorn_domain_state **participating) {
  int force_compaction = *(int *)data;
  vorn_ev_begin(EV_MAJOR_MEMPROF_CLEAN);
  vorn_memprof_after_major_gc(domain);
  vorn_ev_end(EV_MAJOR_MEMPROF_CLEAN);
  vorn_ev_begin(EV_MAJOR_GC_CYCLE_DOMAINS);
  vorn_empty_minor_heap_no_major_slice_from_stw(domain, nullptr, n, participating);
  vorn_ev_begin(EV_MAJOR_GC_STW);
  vorn_global_barrier_as_final(n, [&] {
    vorn_cycle_heap_from_stw_single();
    vorn_gc_log("GC cycle %u completed (heap cycled)", (unsigned)vorn_major_cycles_completed.load());
    vorn_major_cycles_completed.fetch_add(1);
    vorn_gc_message(0x40, "Starting major GC cycle\n");
    if (vorn_verb_gc & 0x400) log_cycle_statistics(domain);
    domain->swept_words = 0;
    num_domains_to_sweep.store(n);
    num_domains_to_mark.store(n);
    vorn_gc_phase = Phase_sweep_main;
    vorn_gc_mark_phase_requested.store(0);
    // All n domains count as having ephemerons to decide until marking starts; vorn_mark_roots_stw
    // then removes those whose list is empty.
    with_lock(&ephe_lock, [&] { ephe_cycle_info = {n, 1, 0}; });
    num_domains_to_ephe_sweep.store(0);
    num_domains_to_final_update_first.store(n);
    num_domains_to_final_update_last.store(n);
    vorn_code_fragment_cleanup_from_stw_single();
  });
  if (vorn_params->verify_heap) {
    vorn_verify_heap_from_stw(domain);
    vorn_gc_log("Heap verified");
    // No domain may start changing its heap while another is still verifying.
    if (n > 1) vorn_enter_global_barrier(n);
  }
  vorn_cycle_heap(domain->shared_heap);
  if (force_compaction) vorn_compact_heap(domain, n, participating);
  vorn_collect_gc_stats_sample_stw(domain);
  emit_heap_counters(domain->shared_heap);
  // These flags match the counters set to n above: from here on each domain owes every step again.
  domain->sweeping_done = 0;
  domain->marking_done = 0;
  domain->final_info->updated_first = 0;
  domain->final_info->updated_last = 0;
  // Holds everyone until all heaps and flags are reset.
  if (n > 1) vorn_enter_global_barrier(n);
  vorn_ev_end(EV_MAJOR_GC_STW);
  vorn_ev_end(EV_MAJOR_GC_CYCLE_DOMAINS);
}

// Slices.

static void major_collection_slice(intnat howmuch, int n, vorn_domain_state **participating,
                                   collection_slice_mode mode, int force_compaction) {
  vorn_domain_state *d = vorn_state;
  intnat sweep_work = 0, mark_work = 0;
  uintnat blocks_marked_before = d->stat_blocks_marked;
  if (mode == Slice_opportunistic) {
    update_major_slice_work(howmuch, false, (vorn_verb_gc & 0x40) != 0);
    if (d->sweeping_done && (!vorn_marking_started() || d->marking_done)) {
      commit_major_slice_work(0);
      return;
    }
  } else {
    update_major_slice_work(howmuch, true, true);
    vorn_ev_begin(EV_MAJOR_SLICE);
  }
  if (vorn_major_slice_begin_hook != nullptr) vorn_major_slice_begin_hook();

  if (!d->sweeping_done) {
    vorn_ev_begin(EV_MAJOR_SWEEP);
    for (intnat budget; (budget = get_major_slice_work(mode)) > 0;) {
      intnat done = budget - vorn_sweep(d->shared_heap, budget);
      commit_major_slice_work(done);
      sweep_work += done;
      if (done == 0) {
        d->sweeping_done = 1;
        num_domains_to_sweep.fetch_sub(1);
        break;
      }
    }
    vorn_ev_end(EV_MAJOR_SWEEP);
  }
  if (d->sweeping_done && vorn_gc_phase == Phase_sweep_main && !vorn_gc_mark_phase_requested.load())
    vorn_gc_mark_phase_requested.store(1);

  while (vorn_gc_phase != Phase_sweep_main) {
    if (!d->marking_done && get_major_slice_work(mode) > 0) {
      vorn_ev_begin(EV_MAJOR_MARK);
      for (intnat budget; !d->marking_done && (budget = get_major_slice_work(mode)) > 0;) {
        intnat done = budget - vorn_mark(budget);
        commit_major_slice_work(done);
        mark_work += done;
      }
      vorn_ev_end(EV_MAJOR_MARK);
    }
    if (mode == Slice_opportunistic || vorn_gc_phase == Phase_sweep_main) break;
    if (vorn_gc_phase == Phase_mark_final && vorn_final_update_first(d)) {
      num_domains_to_final_update_first.fetch_sub(1);
      if (!d->marking_done && get_major_slice_work(mode) > 0) continue;
    }
    if (vorn_gc_phase == Phase_sweep_ephe && vorn_final_update_last(d))
      num_domains_to_final_update_last.fetch_sub(1);
    if (!vorn_domain_is_terminating()) adopt_orphaned_work();
    vorn_ephe_info *info = d->ephe_info;
    if ((vorn_gc_phase == Phase_sweep_and_mark_main || vorn_gc_phase == Phase_mark_final) &&
        info->todo != 0 && get_major_slice_work(mode) > 0) {
      uintnat saved = 0;
      with_lock(&ephe_lock, [&] { saved = ephe_cycle_info.ephe_cycle; });
      if (info->cycle < saved) {
        bool pass_done = false;
        for (intnat budget; info->todo != 0 && (budget = get_major_slice_work(mode)) > 0;) {
          intnat left = ephe_mark(budget, saved, false);
          commit_major_slice_work(budget - left);
          mark_work += budget - left;
          if (left > 0) {
            pass_done = true;
            break;
          }
        }
        if (info->todo == 0) {
          ephe_todo_list_emptied();
        } else if (pass_done && d->marking_done) {
          with_lock(&ephe_lock, [&] {
            if (saved == ephe_cycle_info.ephe_cycle) {
              info->cycle = saved;
              ephe_cycle_info.num_domains_done++;
            }
          });
        }
        if (!d->marking_done) continue;
      }
    }
    if (vorn_gc_phase == Phase_sweep_ephe) ephe_sweep(d, mode);
    if (is_complete_phase_sweep_and_mark_main() || is_complete_phase_mark_final()) {
      if (participating != nullptr) stw_try_complete_gc_phase(d, nullptr, n, participating);
      else vorn_try_run_on_all_domains(stw_try_complete_gc_phase, nullptr, nullptr);
      if (get_major_slice_work(mode) <= 0) break;
      continue;
    }
    break;
  }

  if (vorn_major_slice_end_hook != nullptr) vorn_major_slice_end_hook();
  if (mode != Slice_opportunistic) {
    vorn_ev_end(EV_MAJOR_SLICE);
    vorn_ev_alloc_flush();
  }
  static const char mode_letters[] = {'u', 'i', 'o'};
  vorn_gc_log("Major slice [%c%c%c]: %d sweep, % d mark (%u blocks)", mode_letters[mode],
              vorn_incoming_interrupts_queued() ? '*' : '.',
              phase_letter(mode != Slice_opportunistic), (int)sweep_work, (int)mark_work,
              (unsigned)(d->stat_blocks_marked - blocks_marked_before));

  if (mode != Slice_opportunistic && is_complete_phase_sweep_ephe()) {
    uintnat saved = vorn_major_cycles_completed.load();
    while (saved == vorn_major_cycles_completed.load()) {
      if (participating != nullptr) stw_cycle_all_domains(d, &force_compaction, n, participating);
      else if (!vorn_try_run_on_all_domains(stw_cycle_all_domains, &force_compaction, nullptr))
        vorn_wait_for_stw_section_end();
    }
  }
}

void vorn_major_collection_slice(intnat howmuch) {
  vorn_domain_state *d = vorn_state;
  // Read before the slice, so that a request made while it runs still leaves this domain behind
  // the new epoch.
  uintnat epoch = vorn_major_slice_epoch.load();
  if (howmuch == -1) {
    major_collection_slice(-1, 0, nullptr, Slice_interruptible, 0);
    if (vorn_incoming_interrupts_queued()) {
      vorn_gc_log("Major slice interrupted, rescheduling major slice");
      vorn_request_major_slice(0);
    }
  } else {
    major_collection_slice(howmuch, 0, nullptr, Slice_uninterruptible, 0);
  }
  d->major_slice_epoch = epoch;
}

void vorn_opportunistic_major_collection_slice(intnat howmuch) {
  major_collection_slice(howmuch, 0, nullptr, Slice_opportunistic, 0);
}

int vorn_opportunistic_major_work_available(vorn_domain_state *d) {
  return !d->sweeping_done || (vorn_marking_started() && !d->marking_done);
}

// Starting marking, inside a minor collection.

void vorn_mark_roots_stw(int n, vorn_domain_state **participating) {
  // In any other phase marking has already started in this cycle.
  if (vorn_gc_phase != Phase_sweep_main) return;
  vorn_global_barrier_as_final(n, [] {
    vorn_gc_phase = Phase_sweep_and_mark_main;
    global_roots_status.store(0);
    adopt_orphaned_work();
  });
  (void)participating;
  vorn_domain_state *d = vorn_state;
  vorn_ephe_info *info = d->ephe_info;
  // Every ephemeron becomes undecided again, and cycle 0 puts the domain behind the shared round
  // 1.
  info->todo = info->live;
  info->live = 0;
  info->must_sweep_ephe = 0;
  info->cycle = 0;
  info->cursor.todop = nullptr;
  info->cursor.cycle = 0;
  uintnat expected = 0;
  vorn_ev_begin(EV_MAJOR_MARK_ROOTS);
  // One domain wins the exchange and scans the global roots; the others go straight on to their
  // own.
  if (global_roots_status.compare_exchange_strong(expected, 1)) {
    vorn_scan_global_roots(vorn_darken, d);
    global_roots_status.store(2);
  }
  vorn_do_roots(vorn_darken, 0, d, d, 0);
  vorn_ev_end(EV_MAJOR_MARK_ROOTS);
  vorn_ev_begin(EV_MAJOR_MEMPROF_ROOTS);
  vorn_memprof_scan_roots(vorn_darken, 0, d, d, 0);
  vorn_ev_end(EV_MAJOR_MEMPROF_ROOTS);
  vorn_gc_log("Marking started, %ld entries on mark stack",
              (long)vorn_mark_stack_entries(d->mark_stack));
  // A domain without ephemerons has no pass to make, so it leaves the count at once.
  if (info->todo == 0) ephe_todo_list_emptied();
  // Nobody leaves before the global roots are scanned; the wait is spent on opportunistic slices.
  // Only the last operand of the comma decides whether to go on waiting.
  Vorn_spin_wait_while((vorn_opportunistic_major_collection_slice(1000), global_roots_status.load() != 2));
}

// Finishing on demand.

struct finish_cycle_params {
  uintnat saved_major_cycles;
  int force_compaction;
};

static void stw_finish_major_cycle(vorn_domain_state *domain, void *data, int n,
                                   vorn_domain_state **participating) {
  // A copy: the leader may leave the section, and the frame that holds the parameters,
  // before the others do.
  finish_cycle_params params = *(finish_cycle_params *)data;
  // Must come before the minor heaps are emptied, since marking starts during that collection.
  if (vorn_gc_phase == Phase_sweep_main && !vorn_gc_mark_phase_requested.load())
    vorn_gc_mark_phase_requested.store(1);
  vorn_empty_minor_heap_no_major_slice_from_stw(domain, nullptr, n, participating);
  vorn_ev_begin(EV_MAJOR_FINISH_CYCLE);
  while (params.saved_major_cycles == vorn_major_cycles_completed.load())
    major_collection_slice(10000000, n, participating, Slice_uninterruptible,
                           params.force_compaction);
  vorn_ev_end(EV_MAJOR_FINISH_CYCLE);
}

void vorn_finish_major_cycle(int force_compaction) {
  finish_cycle_params params = {vorn_major_cycles_completed.load(), force_compaction};
  // The count is saved once, so a cycle finished by another domain's section also ends this loop.
  while (params.saved_major_cycles == vorn_major_cycles_completed.load())
    vorn_try_run_on_all_domains(stw_finish_major_cycle, &params, nullptr);
}

// An allocation that the heap could not hold usually raises Out_of_memory, and the handler
// runs without what filled the heap; the pacing would take cycles of allocation to reclaim it,
// while the next promotion, which cannot raise, needs room at once. So the first poll after
// the exception has left the frames that held it runs three cycles: one finishes the cycle
// that may have marked it, the next leaves it unmarked, the third sweeps it.
enum class growth_failure : int { none, failed, collection_due };
static std::atomic<growth_failure> heap_growth{growth_failure::none};

void vorn_note_failed_heap_growth() { heap_growth.store(growth_failure::failed); }

void vorn_schedule_collection_after_failed_growth() {
  growth_failure failed = growth_failure::failed;
  if (heap_growth.load(std::memory_order_relaxed) == failed &&
      heap_growth.compare_exchange_strong(failed, growth_failure::collection_due))
    vorn_request_major_slice(0);
}

void vorn_collect_after_failed_growth() {
  growth_failure due = growth_failure::collection_due;
  if (heap_growth.load(std::memory_order_relaxed) != due ||
      !heap_growth.compare_exchange_strong(due, growth_failure::none))
    return;
  vorn_gc_log("Collecting after a failed heap growth");
  for (int i = 0; i < 3; i++) vorn_finish_major_cycle(0);
  vorn_reset_major_pacing();
}

void vorn_finish_marking() {
  vorn_domain_state *d = vorn_state;
  if (d->marking_done) return;
  vorn_ev_begin(EV_MAJOR_FINISH_MARKING);
  while (!d->marking_done) {
    // Marking cannot run in this phase, so it is requested and minor collections are run until one
    // of them starts it.
    while (vorn_gc_phase == Phase_sweep_main) {
      vorn_gc_mark_phase_requested.store(1);
      vorn_empty_minor_heaps_once();
    }
    vorn_mark(1000);
    // Served between small portions, so other domains are not kept waiting; a served section may
    // change the phase, which is why the inner loop tests it again.
    vorn_handle_incoming_interrupts();
  }
  vorn_ev_end(EV_MAJOR_FINISH_MARKING);
  if (d->stat_blocks_marked != 0)
    vorn_gc_log("Finished marking major heap. Marked %u blocks", (unsigned)d->stat_blocks_marked);
  d->stat_blocks_marked = 0;
  vorn_shrink_mark_stack();
  // The allocation so far goes into the statistics and is cleared without being added to
  // alloc_counter, so later slices do not charge for it.
  d->allocated_words_direct = 0;
  d->stat_major_words += d->allocated_words;
  d->current_ramp_up_allocated_words_diff += d->allocated_words_suspended;
  d->allocated_words = d->allocated_words_suspended = d->allocated_words_resumed = 0;
}

// The interrupts served between sweeps may finish this domain's sweeping themselves (the
// opportunistic slices of a minor collection, the slice after a section), so the loop tests
// sweeping_done again: the domain leaves num_domains_to_sweep once per cycle.
void vorn_finish_sweeping() {
  vorn_domain_state *d = vorn_state;
  if (d->sweeping_done) return;
  vorn_ev_begin(EV_MAJOR_FINISH_SWEEPING);
  while (!d->sweeping_done) {
    // Unused budget means that nothing is left to sweep.
    if (vorn_sweep(d->shared_heap, 10) > 0) {
      d->sweeping_done = 1;
      num_domains_to_sweep.fetch_sub(1);
      break;
    }
    vorn_handle_incoming_interrupts();
  }
  vorn_ev_end(EV_MAJOR_FINISH_SWEEPING);
}

// A domain's start and end.

int vorn_init_major_gc(vorn_domain_state *d) {
  if (!locks_initialised) {
    vorn_plat_mutex_init(&ephe_lock);
    vorn_plat_mutex_init(&orphaned_lock);
    locks_initialised = true;
  }
  d->mark_stack = vorn_alloc_mark_stack();
  d->final_info = vorn_alloc_final_info();
  d->ephe_info = vorn_alloc_ephe_info();
  // All or nothing: on failure the fields are null again and no shared counter has been touched.
  if (d->mark_stack == nullptr || d->final_info == nullptr || d->ephe_info == nullptr) {
    if (d->mark_stack != nullptr) vorn_free_mark_stack(d->mark_stack);
    vorn_free_final_info(d->final_info);
    vorn_stat_free(d->ephe_info);
    d->mark_stack = nullptr;
    d->final_info = nullptr;
    d->ephe_info = nullptr;
    return -1;
  }
  // A new domain has nothing of its own to sweep in this cycle and is not added to
  // num_domains_to_sweep.
  d->sweeping_done = 1;
  // Before marking starts, the new domain can still join it and is counted for marking and
  // ephemerons, just as the cycle start counts the others. Later the roots have been scanned, so
  // it counts as done.
  if (vorn_gc_phase == Phase_sweep_main) {
    d->marking_done = 0;
    num_domains_to_mark.fetch_add(1);
    with_lock(&ephe_lock, [] { ephe_cycle_info.num_domains_todo++; });
  } else {
    d->marking_done = 1;
  }
  num_domains_to_final_update_first.fetch_add(1);
  num_domains_to_final_update_last.fetch_add(1);
  return 0;
}

void vorn_teardown_major_gc() {
  vorn_domain_state *d = vorn_state;
  // Passes the domain's last allocations on to the shared debt, which the remaining domains then
  // work off.
  update_major_slice_work(0, false, false);
  vorn_free_mark_stack(d->mark_stack);
  d->mark_stack = nullptr;
}
