// Domains: the table of domain slots, the minor-heap reservation, domain creation and
// termination, interrupts through young_limit, stop-the-world sections and their barriers, and
// the collector work a domain owes when it polls.
//
// Invariants: a slot takes part in stop-the-world sections iff it is among the first
// `participating_domains` entries of stw_domains.domains; stw_domains and stw_leader change
// only under all_domains_lock; a domain's state record is touched only by the thread holding
// its domain_lock, except young_limit (the interrupt word) and requested_external_interrupt.
// Locks nest as all_domains_lock, then a slot's domain_lock or interruptor lock.
#include "vorn/domain.h"

#include <climits>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/backtrace.h"
#include "vorn/callback.h"
#include "vorn/custom.h"
#include "vorn/debugger.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/finalise.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/intext.h"
#include "vorn/major_gc.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/runtime_events.h"
#include "vorn/shared_heap.h"
#include "vorn/signals.h"
#include "vorn/startup_aux.h"
#include "vorn/sync.h"

void vorn_bad_vorn_state() { vorn_fatal_error("no domain lock held"); }

uintnat vorn_minor_heaps_start = 0;
uintnat vorn_minor_heaps_end = 0;
uintnat vorn_minor_heap_max_wsz = 0;
std::atomic<uintnat> vorn_num_domains_running{0};
std::atomic<uintnat> vorn_major_slice_epoch{0};

// As the highest address this serves as a tripped young_limit: the allocation pointer is below it
// wherever it stands, so the next poll takes the slow path.
constexpr uintnat ALL_ONES = ~(uintnat)0;

// What a slot's backup thread should be doing. BT_MSG_NONE also means that the slot has no backup
// thread, and it is what install_backup_thread and vorn_free_domains wait to see before they reuse
// or destroy the slot's locks.
enum : uintnat { BT_MSG_BLOCKING = 0, BT_MSG_RUNNING = 1, BT_MSG_TERMINATE = 2, BT_MSG_NONE = 3 };

// How other threads reach a domain. interrupt_pending is the request itself, interrupt_word makes
// running code notice it, and cond wakes a thread that sleeps instead: the backup thread, or a
// parent waiting in vorn_domain_spawn. Whoever waits on cond rechecks its condition under lock
// first, so a broadcast cannot slip by between the check and the wait.
struct dom_interruptor {
  uintnat *interrupt_word;  // atomic: the state's young_limit; null while never run
  vorn_plat_mutex lock;
  vorn_plat_cond cond;
  int running;
  int terminating;
  uintnat unique_id;
  uintnat interrupt_pending;  // atomic
};

// One slot of the table, reused by successive domains. The locks, the reservation bounds and, once
// allocated, the state record outlive the domain that used them; unique_id in the interruptor is
// what tells one occupant from the next.
struct dom_internal {
  int id;
  vorn_domain_state *state;
  dom_interruptor interruptor;
  pthread_t backup_thread;
  uintnat backup_thread_msg;  // atomic
  vorn_plat_mutex domain_lock;
  vorn_plat_cond domain_cond;
  bool domain_canceled;
  uintnat minor_heap_reservation_start;
  uintnat minor_heap_reservation_end;
};

// Set both in the domain's own thread and in its backup thread, so code that runs on behalf of a
// domain finds the same slot from either one.
static thread_local dom_internal *domain_self = nullptr;
// Whether the calling thread is its slot's backup thread.
static thread_local bool backup_thread_self = false;

static uintnat max_domains = 0;
static dom_internal *all_domains = nullptr;

// A permutation of all slots, split by two counts with participating_domains <= parked_domains.
// Entries below the first count take part in sections, those between the two are claimed by a
// creation in progress, and those from the second on are free. With counts 2 and 3, entries 0 and
// 1 participate, entry 2 is being set up and entry 3 is the next to be claimed.
static struct {
  int participating_domains;
  int parked_domains;
  dom_internal **domains;
} stw_domains;

// The one section in progress. The leader fills it in before it sends any interrupt, and
// participants then read it without a lock. It stays valid until num_domains_still_processing
// reaches zero, because no new leader can be chosen before that.
static struct {
  vorn_plat_latch domains_still_running;
  std::atomic<uintnat> still_running_arrived{0};
  std::atomic<uintnat> num_domains_still_processing{0};
  vorn_stw_handler callback;
  void *data;
  vorn_stw_spin_callback enter_spin_callback;
  void *enter_spin_data;
  int num_domains;
  vorn_plat_barrier barrier;
  vorn_domain_state **participating;
} stw_request;

static vorn_plat_mutex all_domains_lock;
static vorn_plat_cond all_domains_cond;
static vorn_plat_cond requests_suspended_cond;
// Non-null from the moment a leader is chosen until the last participant has finished its handler.
// It is set and cleared under all_domains_lock, but may be read without it as a quick check.
static std::atomic<dom_internal *> stw_leader{nullptr};
// The number of domain creations that have waited long enough to hold back new sections; would-be
// leaders wait on requests_suspended_cond until it is zero.
static uintnat stw_requests_suspended = 0;
static std::atomic<uintnat> domains_exiting{0};
static uintnat next_domain_unique_id = 0;

static bool handle_incoming(dom_internal *self);

// Acquire loads pair with the release stores below: a domain that sees interrupt_pending set also
// sees the stw_request fields written before it.
static uintnat atomic_load(const uintnat *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void atomic_store(uintnat *p, uintnat v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The minor-heap reservation.

static void log_heap_state(dom_internal *self) {
  vorn_domain_state *d = self->state;
  vorn_gc_log("young_start: %p, young_end: %p, minor_heap_reservation_start: %p, "
              "minor_heap_reservation_end: %p, minor_heap_wsz: %Iu words",
              (void *)d->young_start, (void *)d->young_end,
              (void *)self->minor_heap_reservation_start, (void *)self->minor_heap_reservation_end,
              d->minor_heap_wsz);
}

// Maps one address range holding a slice of vorn_minor_heap_max_wsz words for each slot; pages are
// committed later, by allocate_minor_heap_arena. Both that variable and max_domains must be set
// beforehand.
static void reserve_minor_heaps() {
  uint64_t slice = Bsize_wsize((uint64_t)vorn_minor_heap_max_wsz);
  // The product is taken in 64 bits so that it cannot wrap before it is checked. With 4-byte
  // words, slices of 2^24 words are 64 MiB; 128 of them make 8 GiB, which would be 0 in 32 bits
  // but here fails the test against UINT32_MAX.
  uint64_t total = slice * max_domains;
  void *heaps = total < UINT32_MAX ? vorn_mem_map((asize_t)total, 1) : nullptr;
  if (heaps == nullptr) vorn_fatal_error("Not enough heap memory to reserve minor heaps");
  vorn_minor_heaps_start = (uintnat)heaps;
  vorn_minor_heaps_end = (uintnat)heaps + (uintnat)total;
  vorn_gc_log("new minor heaps reservation from %p to %p", heaps, (void *)vorn_minor_heaps_end);
  for (uintnat i = 0; i < max_domains; i++) {
    all_domains[i].minor_heap_reservation_start = vorn_minor_heaps_start + i * (uintnat)slice;
    all_domains[i].minor_heap_reservation_end = all_domains[i].minor_heap_reservation_start + (uintnat)slice;
  }
}

static void unreserve_minor_heaps() {
  vorn_gc_log("unreserve_minor_heaps_reservation");
  for (uintnat i = 0; i < max_domains; i++) {
    all_domains[i].minor_heap_reservation_start = 0;
    all_domains[i].minor_heap_reservation_end = 0;
  }
  vorn_mem_unmap((void *)vorn_minor_heaps_start, vorn_minor_heaps_end - vorn_minor_heaps_start);
}

// The size an arena really gets for a request: at least one block of the largest small size with
// its header, then whole pages. With 4-byte words and 4096-byte pages, a request of 3000 words, if
// above that minimum, is 12000 bytes, rounded to 12288, so the result is 3072. The comparison is
// signed, so a negative request gets the minimum too.
uintnat vorn_norm_minor_heap_size(intnat wsize) {
  uintnat words = wsize <= (intnat)Max_young_wosize ? Max_young_whsize : (uintnat)wsize;
  return Wsize_bsize(vorn_mem_round_up_pages(Bsize_wsize(words)));
}

// Commits the start of the calling domain's slice and makes it an empty minor heap. Returns -1,
// with the state's fields unchanged, when the size exceeds the slice or the commit fails. The
// domain must have no arena at this point, since the old bounds are simply overwritten.
static int allocate_minor_heap_arena(uintnat wsize) {
  dom_internal *self = domain_self;
  vorn_domain_state *d = self->state;
  log_heap_state(self);
  uintnat words = wsize < Max_young_whsize ? Max_young_whsize : wsize;
  asize_t bytes = vorn_mem_round_up_pages(Bsize_wsize(words));
  vorn_gc_log("trying to allocate minor heap arena: %Iuk words", Wsize_bsize(bytes) / 1024);
  if (bytes > self->minor_heap_reservation_end - self->minor_heap_reservation_start) return -1;
  if (vorn_mem_commit((void *)self->minor_heap_reservation_start, bytes) == nullptr) return -1;
  d->minor_heap_wsz = Wsize_bsize(bytes);
  d->young_start = (value *)self->minor_heap_reservation_start;
  d->young_end = (value *)(self->minor_heap_reservation_start + bytes);
  // Allocation moves down from young_end, so an empty heap has its pointer at the end.
  d->young_ptr = d->young_end;
  // The first trigger is the midpoint: reaching it asks for a major slice, after which
  // vorn_poll_gc_work moves the trigger to young_start, where it means a minor collection.
  d->young_trigger = d->young_start + (d->young_end - d->young_start) / 2;
  vorn_memprof_set_trigger(d);
  vorn_reset_young_limit(d);
  log_heap_state(self);
  return 0;
}

// Decommits the arena but keeps its address range reserved. Nothing is evacuated, so live values
// must have been moved out before. A zero size means there is no arena, which makes a second call
// harmless.
static void free_minor_heap_arena() {
  dom_internal *self = domain_self;
  vorn_domain_state *d = self->state;
  if (d->minor_heap_wsz == 0) return;
  vorn_gc_log("trying to free old minor heap arena: %Iuk words", d->minor_heap_wsz / 1024);
  log_heap_state(self);
  vorn_mem_decommit((void *)self->minor_heap_reservation_start, Bsize_wsize(d->minor_heap_wsz));
  d->young_start = d->young_end = d->young_ptr = d->young_trigger = nullptr;
  d->memprof_young_trigger = nullptr;
  d->minor_heap_wsz = 0;
  // Zero is the opposite extreme from ALL_ONES: with no arena there is no trigger to reach.
  atomic_store(&d->young_limit, 0);
}

// The caller must have emptied the minor heap. On -1 the domain is left without an arena, its
// bounds null and its size zero.
int vorn_reallocate_minor_heap_arena(uintnat wsize) {
  free_minor_heap_arena();
  return allocate_minor_heap_arena(wsize);
}

// Run by every participant. Each one empties and decommits its own arena, the shared reservation
// is replaced once all have done so, and each then commits an arena of its former size at its
// slot's new address. Emptying must come first because addresses in the old range stop being
// valid.
static void stw_resize_minor_heaps_reservation(vorn_domain_state *domain, void *data, int n,
                                               vorn_domain_state **participating) {
  uintnat new_max = (uintnat)data;
  vorn_gc_log("stw_resize_minor_heaps_reservation: vorn_empty_minor_heap_no_major_slice_from_stw");
  vorn_empty_minor_heap_no_major_slice_from_stw(domain, nullptr, n, participating);
  // Saved here because free_minor_heap_arena resets it to zero.
  uintnat wsize = domain->minor_heap_wsz;
  vorn_gc_log("stw_resize_minor_heaps_reservation: free_minor_heap_arena");
  free_minor_heap_arena();
  vorn_global_barrier_as_final(n, [new_max] {
    vorn_ev_begin(EV_DOMAIN_RESIZE_HEAP_RESERVATION);
    vorn_gc_log("stw_resize_minor_heaps_reservation: unreserve");
    unreserve_minor_heaps();
    vorn_minor_heap_max_wsz = new_max;
    vorn_gc_log("stw_resize_minor_heaps_reservation: reserve");
    reserve_minor_heaps();
    vorn_ev_end(EV_DOMAIN_RESIZE_HEAP_RESERVATION);
  });
  vorn_gc_log("stw_resize_minor_heaps_reservation: allocate_minor_heap_arena");
  if (allocate_minor_heap_arena(wsize) < 0)
    vorn_fatal_error("Fatal error: No memory for minor heap arena");
}

// Only ever grows the maximum. A failed attempt means another section was running, and that one
// may itself have raised the limit, so the condition is tested again before each try.
void vorn_update_minor_heap_max(uintnat requested_wsz) {
  vorn_gc_log("Changing heap_max_wsz from %u to %u.", (unsigned)vorn_minor_heap_max_wsz,
              (unsigned)requested_wsz);
  while (vorn_minor_heap_max_wsz < requested_wsz)
    vorn_try_run_on_all_domains(stw_resize_minor_heaps_reservation, (void *)requested_wsz, nullptr);
  log_heap_state(domain_self);
}

// Creation.

static void undo_domain_state(vorn_domain_state *d) {
  vorn_memprof_delete_domain(d);
  if (d->shared_heap != nullptr) vorn_free_shared_heap(d->shared_heap);
  if (d->minor_tables != nullptr) vorn_free_minor_tables(d->minor_tables);
  d->shared_heap = nullptr;
  d->minor_tables = nullptr;
}

// Per-domain structures and creation values of a domain state; false when one cannot be had.
// A spawned domain's parent waits for it meanwhile; the first domain has none.
static bool init_domain_state(vorn_domain_state *d, uintnat minor_heap_wsize,
                              vorn_domain_state *parent) {
  d->memprof = nullptr;
  if (!vorn_memprof_new_domain(parent, d)) return false;
  d->dependent_size = d->dependent_allocated = 0;
  d->major_work_done_between_slices = 0;
  // The record may come from an earlier domain of the slot, so the fields are reset by hand rather
  // than relying on zeroed memory.
  d->minor_heap_wsz = 0;
  d->young_start = d->young_end = d->young_ptr = d->young_trigger = nullptr;
  d->extra_heap_resources = d->extra_heap_resources_minor = 0.0;
  d->minor_tables = vorn_alloc_minor_tables();
  if (d->minor_tables == nullptr) return false;
  d->shared_heap = vorn_init_shared_heap();
  if (d->shared_heap == nullptr) return false;
  if (vorn_init_major_gc(d) < 0) return false;
  // Works on domain_self rather than on d, so domain_create must have set domain_self to this slot
  // already.
  if (allocate_minor_heap_arena(minor_heap_wsize) < 0) return false;
  // Given a valid value before it is registered, since the collector may read a root from then on.
  d->dls_root = Val_unit;
  vorn_register_generational_global_root(&d->dls_root);
  d->stack_cache = vorn_alloc_stack_cache();
  if (d->stack_cache == nullptr) return false;
  d->current_stack = vorn_alloc_main_stack(vorn_get_init_stack_wsize());
  if (d->current_stack == nullptr) return false;
  d->exn_handler = nullptr;
  d->action_pending = 0;
  d->c_stack = nullptr;
  d->gc_regs_buckets = nullptr;
  d->gc_regs = nullptr;
  d->local_roots = nullptr;
  d->backtrace_pos = 0;
  d->backtrace_buffer = nullptr;
  d->backtrace_last_exn = Val_unit;
  vorn_register_generational_global_root(&d->backtrace_last_exn);
  d->backtrace_active = vorn_params->backtrace_enabled != 0;
  d->compare_unordered = 0;
  d->oo_next_id_local = 0;
  d->requested_major_slice = 0;
  d->requested_global_major_slice = 0;
  d->requested_minor_gc = 0;
  d->requested_external_interrupt = 0;
  d->parser_trace = (int)vorn_params->parser_trace;
  d->major_slice_epoch = 0;
  d->trap_sp_off = 1;
  d->trap_barrier_off = 0;
  d->trap_barrier_block = -1;
  d->external_raise = nullptr;
  d->extern_state = nullptr;
  d->intern_state = nullptr;
  d->inside_stw_handler = 0;
  return true;
}

// Called with all_domains_lock held, and returns with it held and no leader set. It first waits
// for one wake-up only; if another section has started by then, it raises stw_requests_suspended
// so that back-to-back sections cannot keep a creation waiting for ever. The last creation to get
// through wakes the held-back leaders.
static void wait_for_stw_to_end() {
  if (stw_leader.load() == nullptr) return;
  vorn_plat_wait(&all_domains_cond, &all_domains_lock);
  if (stw_leader.load() == nullptr) return;
  stw_requests_suspended++;
  while (stw_leader.load() != nullptr) vorn_plat_wait(&all_domains_cond, &all_domains_lock);
  if (--stw_requests_suspended == 0) vorn_plat_broadcast(&requests_suspended_cond);
}

static void swap_stw_entries(int i, int j) {
  dom_internal *t = stw_domains.domains[i];
  stw_domains.domains[i] = stw_domains.domains[j];
  stw_domains.domains[j] = t;
}

// The entry must be in the given range; not finding it means the table is corrupt and is fatal.
static int find_stw_entry(dom_internal *d, int from, int to) {
  for (int i = from; i < to; i++)
    if (stw_domains.domains[i] == d) return i;
  vorn_fatal_error("find_stw_domain");
}

// Claims a slot for the calling thread and builds its domain. The outcome is told through
// domain_self: non-null, with the slot's domain_lock held, on success; null when all slots are in
// use or something could not be allocated. all_domains_lock is held until the end, so no section
// can start while the domain is half built.
static void domain_create(uintnat minor_heap_wsize, vorn_domain_state *parent) {
  vorn_plat_lock_blocking(&all_domains_lock);
  wait_for_stw_to_end();
  if ((uintnat)stw_domains.parked_domains == max_domains) {
    vorn_plat_unlock(&all_domains_lock);
    return;
  }
  dom_internal *d = stw_domains.domains[stw_domains.parked_domains++];
  bool ok = false;
  // The record is kept when a domain ends and reused by the next one in the slot.
  if (d->state == nullptr)
    d->state = (vorn_domain_state *)vorn_stat_calloc_noexc(1, sizeof(vorn_domain_state));
  if (d->state != nullptr) {
    // A domain that has just left the participating set still holds this lock while it tears down
    // its structures, so a newcomer to the same slot waits here until that is done.
    vorn_plat_lock_blocking(&d->domain_lock);
    vorn_num_domains_running.fetch_add(1);
    domain_self = d;
    vorn_state = d->state;
    // Set before interrupt_word is published: once the pointer is visible, other threads may store
    // ALL_ONES through it, and a later reset would wipe that out.
    atomic_store(&d->state->young_limit, 0);
    __atomic_store_n(&d->interruptor.interrupt_word, &d->state->young_limit, __ATOMIC_RELEASE);
    d->state->id = d->id;
    ok = init_domain_state(d->state, minor_heap_wsize, parent);
    if (!ok) {
      undo_domain_state(d->state);
      vorn_plat_unlock(&d->domain_lock);
      domain_self = nullptr;
      vorn_state = nullptr;
      vorn_num_domains_running.fetch_sub(1);
    }
  }
  if (ok) {
    d->interruptor.unique_id = next_domain_unique_id;
    d->state->unique_id = (int)next_domain_unique_id;
    // The first domain gets 0. When the counter wraps it goes on from 1, so 0 is not handed out a
    // second time.
    if (++next_domain_unique_id == 0) next_domain_unique_id = 1;
    d->interruptor.running = 1;
    // The swap puts the new slot just after the participants and the increment takes it in. From
    // here on the next leader will interrupt this domain and wait for it.
    int i = find_stw_entry(d, stw_domains.participating_domains, stw_domains.parked_domains);
    swap_stw_entries(i, stw_domains.participating_domains++);
  } else {
    int i = find_stw_entry(d, stw_domains.participating_domains, stw_domains.parked_domains);
    // Gives the claim back: the slot moves to the end of the claimed range, which then shrinks by
    // one.
    swap_stw_entries(i, --stw_domains.parked_domains);
  }
  vorn_gc_log("domain init complete");
  vorn_plat_unlock(&all_domains_lock);
}

// Builds the slot table and turns the calling thread into the first domain. Failing to get any of
// this is fatal. The reservation has to exist before domain_create, which commits the first arena
// inside it.
void vorn_init_domains(uintnat max, uintnat minor_heap_wsz) {
  domains_exiting.store(0);
  vorn_num_domains_running.store(0);
  max_domains = max;
  all_domains = (dom_internal *)vorn_stat_calloc_noexc(max, sizeof(dom_internal));
  if (all_domains == nullptr) vorn_fatal_error("Failed to allocate all_domains");
  stw_request.participating =
      (vorn_domain_state **)vorn_stat_calloc_noexc(max, sizeof(vorn_domain_state *));
  if (stw_request.participating == nullptr)
    vorn_fatal_error("Failed to allocate stw_request.participating");
  stw_domains.domains = (dom_internal **)vorn_stat_calloc_noexc(max, sizeof(dom_internal *));
  if (stw_domains.domains == nullptr) vorn_fatal_error("Failed to allocate stw_domains.domains");
  vorn_plat_mutex_init(&all_domains_lock);
  vorn_plat_cond_init(&all_domains_cond);
  vorn_plat_cond_init(&requests_suspended_cond);
  reserve_minor_heaps();
  for (uintnat i = 0; i < max; i++) {
    dom_internal *d = &all_domains[i];
    stw_domains.domains[i] = d;
    d->id = (int)i;
    d->interruptor.interrupt_word = nullptr;
    vorn_plat_mutex_init(&d->interruptor.lock);
    vorn_plat_cond_init(&d->interruptor.cond);
    d->interruptor.running = d->interruptor.terminating = 0;
    d->interruptor.unique_id = 0;
    d->interruptor.interrupt_pending = 0;
    vorn_plat_mutex_init(&d->domain_lock);
    vorn_plat_cond_init(&d->domain_cond);
    // Has to be written explicitly: the zero left by calloc is BT_MSG_BLOCKING.
    d->backup_thread_msg = BT_MSG_NONE;
    d->domain_canceled = false;
  }
  domain_create(minor_heap_wsz, nullptr);
  if (domain_self == nullptr) vorn_fatal_error("Failed to create main domain");
  vorn_init_signal_handling();
}

// Backup threads. While the domain's own thread is in a blocking section (BT_MSG_BLOCKING) the
// backup thread serves the domain's stop-the-world requests, holding the domain lock while it
// does; while the domain runs bytecode (BT_MSG_RUNNING) it sleeps.

static void serve_while_blocked(dom_internal *di) {
  if (atomic_load(&di->interruptor.interrupt_pending) && vorn_plat_try_lock(&di->domain_lock)) {
    // The handler and the collector work after it find their domain through vorn_state, which is
    // cleared again before the lock is given up.
    vorn_state = di->state;
    handle_incoming(di);
    vorn_state = nullptr;
    vorn_plat_unlock(&di->domain_lock);
  }
  // Both conditions are checked under the interruptor lock. send_interrupt sets interrupt_pending
  // before it takes this lock to broadcast, so a request is either seen here or its broadcast
  // comes once this thread is waiting.
  vorn_plat_lock_blocking(&di->interruptor.lock);
  if (atomic_load(&di->backup_thread_msg) == BT_MSG_BLOCKING &&
      !atomic_load(&di->interruptor.interrupt_pending))
    vorn_plat_wait(&di->interruptor.cond, &di->interruptor.lock);
  vorn_plat_unlock(&di->interruptor.lock);
}

// A running domain holds its domain_lock, so the thread normally stops at the lock itself. The
// message is read again after it is acquired, since it may have changed during the wait.
static void sleep_while_running(dom_internal *di) {
  vorn_plat_lock_blocking(&di->domain_lock);
  if (atomic_load(&di->backup_thread_msg) == BT_MSG_RUNNING)
    vorn_plat_wait(&di->domain_cond, &di->domain_lock);
  vorn_plat_unlock(&di->domain_lock);
}

static void *backup_thread_func(void *arg) {
  dom_internal *di = (dom_internal *)arg;
  domain_self = di;
  backup_thread_self = true;
  for (uintnat msg; (msg = atomic_load(&di->backup_thread_msg)) != BT_MSG_TERMINATE;) {
    if (msg == BT_MSG_BLOCKING) serve_while_blocked(di);
    else if (msg == BT_MSG_RUNNING) sleep_while_running(di);
    else vorn_plat_cpu_relax();
  }
  // The last access to the slot: from here on it may get a new backup thread or have its locks
  // destroyed.
  atomic_store(&di->backup_thread_msg, BT_MSG_NONE);
  return nullptr;
}

// The caller holds the domain lock. An old backup thread of the slot may still be exiting.
static void install_backup_thread(dom_internal *di) {
  while (atomic_load(&di->backup_thread_msg) != BT_MSG_NONE) {
    vorn_release_domain_lock();
    vorn_plat_cpu_relax();
    vorn_acquire_domain_lock();
  }
  // Stored before the thread exists, so that it starts out asleep. If creation fails the message
  // goes back to BT_MSG_NONE, or vorn_free_domains would wait for a thread that was never there.
  atomic_store(&di->backup_thread_msg, BT_MSG_RUNNING);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&di->backup_thread, &attr, backup_thread_func, di);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    atomic_store(&di->backup_thread_msg, BT_MSG_NONE);
    vorn_check_error(err, "failed to create domain backup thread");
  }
}

// Does not wait for the thread to end. The thread may be asleep on either condition, depending on
// its last message, so both are signalled. The callers hold the domain lock and release it soon
// after, which the thread may need in order to leave.
static void stop_backup_thread(dom_internal *d) {
  if (atomic_load(&d->backup_thread_msg) == BT_MSG_NONE) return;
  atomic_store(&d->backup_thread_msg, BT_MSG_TERMINATE);
  vorn_plat_lock_blocking(&d->interruptor.lock);
  vorn_plat_broadcast(&d->interruptor.cond);
  vorn_plat_unlock(&d->interruptor.lock);
  vorn_plat_signal(&d->domain_cond);
}

// Hands stop-the-world duty to the backup thread. The message is stored before the signal, so the
// woken thread finds BT_MSG_BLOCKING. Without a backup thread there is nothing to do.
void vorn_bt_exit_nuvex() {
  dom_internal *self = domain_self;
  if (atomic_load(&self->backup_thread_msg) == BT_MSG_NONE) return;
  atomic_store(&self->backup_thread_msg, BT_MSG_BLOCKING);
  vorn_plat_signal(&self->domain_cond);
}

// Only from BT_MSG_BLOCKING: a domain cancelled at shutdown keeps BT_MSG_NONE.
void vorn_bt_enter_nuvex() {
  uintnat blocking = BT_MSG_BLOCKING;
  __atomic_compare_exchange_n(&domain_self->backup_thread_msg, &blocking, BT_MSG_RUNNING, false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int vorn_bt_is_in_blocking_section() {
  return atomic_load(&domain_self->backup_thread_msg) == BT_MSG_BLOCKING;
}
int vorn_bt_is_self() { return backup_thread_self; }

// Spawning. The parent waits, serving stop-the-world requests, until the new domain's thread
// has created its domain or failed to; the callback and the termination block travel in a
// record of two generational roots that the new domain frees when it ends.

enum domain_status { Dom_starting = 0, Dom_started = 1, Dom_failed = 2 };

struct domain_ml_values {
  value callback;
  value term_sync;
};

// Lives on the parent's stack in vorn_domain_spawn. The new thread may use it only until
// report_startup has published a status, because the parent can then return.
struct domain_startup_params {
  dom_internal *parent;
  domain_status status;
  domain_ml_values *ml_values;
  dom_internal *newdom;
  uintnat unique_id;
};

static domain_ml_values *alloc_ml_values(value callback, value term_sync) {
  domain_ml_values *v = (domain_ml_values *)vorn_stat_alloc(sizeof(domain_ml_values));
  v->callback = callback;
  v->term_sync = term_sync;
  vorn_register_generational_global_root(&v->callback);
  vorn_register_generational_global_root(&v->term_sync);
  return v;
}

static void free_ml_values(domain_ml_values *v) {
  vorn_remove_generational_global_root(&v->callback);
  vorn_remove_generational_global_root(&v->term_sync);
  vorn_stat_free(v);
}

// status is written under the parent's interruptor lock, the one the parent holds when it tests
// it. The lock belongs to the parent's slot and not to p, so unlocking is still valid once the
// parent is free to go on.
static void report_startup(domain_startup_params *p, dom_internal *newdom) {
  dom_interruptor *parent = &p->parent->interruptor;
  vorn_plat_lock_blocking(&parent->lock);
  p->newdom = newdom;
  if (newdom != nullptr) {
    p->unique_id = newdom->interruptor.unique_id;
    p->status = Dom_started;
  } else {
    p->status = Dom_failed;
  }
  vorn_plat_broadcast(&parent->cond);
  vorn_plat_unlock(&parent->lock);
}

// Runs the callback and publishes its outcome, (Some (block 0 result)) or (Some (block 1
// exception raw-backtrace)), the backtrace of the exception's raise in this domain (empty when
// the raise recorded none), in field 0 of the termination block, under its mutex (field 1),
// broadcasting its condition (field 2). Returns the mutex, still locked.
static vorn_plat_mutex *run_domain_callback(domain_ml_values *ml) {
  VORN_PARAM0;
  VORN_LOCAL3(result, outcome, some);
  value callback = ml->callback;
  vorn_modify_generational_global_root(&ml->callback, Val_unit);
  vorn_result res = vorn_callback_res(callback, Val_unit);
  result = res.data;
  if (res.is_exception) {
    // The buffer holds another exception's backtrace when this one's raise recorded none.
    value backtrace = vorn_state->backtrace_last_exn == result
                          ? vorn_get_exception_raw_backtrace(Val_unit)
                          : vorn_atom(0);
    outcome = vorn_alloc_2(1, result, backtrace);
  } else {
    outcome = vorn_alloc_1(0, result);
  }
  some = vorn_alloc_1(0, outcome);
  vorn_ml_mutex_lock(Field(ml->term_sync, 1));
  vorn_modify(&Field(ml->term_sync, 0), some);
  vorn_ml_condition_broadcast(Field(ml->term_sync, 2));
  VORN_RETURNT(vorn_plat_mutex *, *(vorn_plat_mutex **)Data_custom_val(Field(ml->term_sync, 1)));
}

static void *domain_thread_func(void *arg) {
  domain_startup_params *p = (domain_startup_params *)arg;
  domain_ml_values *ml = p->ml_values;
  vorn_host_per_thread_locale();
  domain_create(vorn_params->init_minor_heap_wsz, p->parent->state);
  dom_internal *self = domain_self;
  report_startup(p, self);  // p is the parent's and may be gone from here on
  if (self == nullptr) {
    vorn_gc_log("Failed to create domain");
    return nullptr;
  }
  install_backup_thread(self);
  vorn_gc_log("Domain starting (unique_id = %u)", (unsigned)self->interruptor.unique_id);
  vorn_ev_lifecycle(EV_DOMAIN_SPAWN, vorn_process_id());
  // The order matters: terminate, then unlock, then free the record. Its root keeps the
  // termination block, and so the mutex, reachable until the unlock is done.
  vorn_plat_mutex *term_mutex = run_domain_callback(ml);
  vorn_domain_terminate(false);
  vorn_mutex_unlock(term_mutex);
  free_ml_values(ml);
  return nullptr;
}

VORN_PRIM value vorn_domain_spawn(value callback, value term_sync) {
  VORN_PARAM2(callback, term_sync);
  if (domains_exiting.load()) vorn_failwith("domain creation not allowed during shutdown");
  if (vorn_debugger_in_use)
    vorn_fatal_error("nuvexdebug does not support spawning multiple domains");
  // Ownership of the roots record depends on the outcome: a domain that starts frees it at its
  // end, while a failed thread or a failed pthread_create leaves that to the parent.
  dom_internal *parent = domain_self;
  domain_startup_params p = {parent, Dom_starting, alloc_ml_values(callback, term_sync), nullptr, 0};
  pthread_t th;
  int err = pthread_create(&th, nullptr, domain_thread_func, &p);
  if (err != 0) {
    free_ml_values(p.ml_values);
    vorn_check_error(err, "failed to create domain thread: pthread_create");
  }
  vorn_plat_lock_blocking(&parent->interruptor.lock);
  // One condition serves for two events, a status report and an interrupt. The lock is dropped
  // around handle_incoming, which may run a long section; the status is then read again under the
  // lock. Without serving requests here, a leader would wait for this parent while the new domain
  // waits for the section to end.
  while (p.status == Dom_starting) {
    if (atomic_load(&parent->interruptor.interrupt_pending)) {
      vorn_plat_unlock(&parent->interruptor.lock);
      handle_incoming(parent);
      vorn_plat_lock_blocking(&parent->interruptor.lock);
    } else {
      vorn_plat_wait(&parent->interruptor.cond, &parent->interruptor.lock);
    }
  }
  vorn_plat_unlock(&parent->interruptor.lock);
  if (p.status == Dom_failed) {
    // The failed thread has nothing left to do but return, so the join is short.
    pthread_join(th, nullptr);
    free_ml_values(p.ml_values);
    vorn_failwith("failed to allocate domain");
  }
  pthread_detach(th);
  // A lone domain has no one to send it requests, so its backup thread is created only now that
  // there is a second one.
  if (atomic_load(&parent->backup_thread_msg) == BT_MSG_NONE) install_backup_thread(parent);
  VORN_RETURN(Val_long(p.unique_id));
}

void vorn_acquire_domain_lock() {
  dom_internal *self = domain_self;
  vorn_plat_lock_blocking(&self->domain_lock);
  vorn_state = self->state;
}

// vorn_state is cleared before the unlock, because afterwards the backup thread may be working on
// the same state.
void vorn_release_domain_lock() {
  dom_internal *self = domain_self;
  vorn_state = nullptr;
  vorn_plat_unlock(&self->domain_lock);
}

int vorn_domain_is_terminating() { return domain_self->interruptor.terminating; }
int vorn_domain_terminating(vorn_domain_state *state) {
  return all_domains[state->id].interruptor.terminating;
}
// Remains true once the domain has a backup thread, even after the count has dropped back to one,
// since that thread also competes for the domain lock.
int vorn_domain_is_multicore() {
  return vorn_num_domains_running.load() > 1 || atomic_load(&domain_self->backup_thread_msg) != BT_MSG_NONE;
}

// Interrupts.

static void interrupt_domain(dom_interruptor *s) {
  uintnat *word = __atomic_load_n(&s->interrupt_word, __ATOMIC_ACQUIRE);
  atomic_store(word, ALL_ONES);
}

// interrupt_pending is set before young_limit is tripped. If the target resets its limit in
// between, the later ALL_ONES survives; if it resets after that store, vorn_reset_young_limit sees
// interrupt_pending and trips the limit again. The broadcast is for a target that is asleep and
// would not poll.
static void send_interrupt(dom_interruptor *target) {
  atomic_store(&target->interrupt_pending, 1);
  vorn_plat_lock_blocking(&target->lock);
  vorn_plat_broadcast(&target->cond);
  vorn_plat_unlock(&target->lock);
  interrupt_domain(target);
}

void vorn_interrupt_self() { atomic_store(&vorn_state->young_limit, ALL_ONES); }

// Takes no lock and allocates nothing. Slots are first used in index order, because freed ones are
// put back ahead of those never used, so the first null word ends the search.
void vorn_interrupt_all_signal_safe() {
  for (uintnat i = 0; i < max_domains; i++) {
    uintnat *word = __atomic_load_n(&all_domains[i].interruptor.interrupt_word, __ATOMIC_ACQUIRE);
    if (word == nullptr) return;
    atomic_store(word, ALL_ONES);
  }
}

void vorn_set_action_pending(vorn_domain_state *state) { state->action_pending = 1; }

void vorn_reset_young_limit(vorn_domain_state *d) {
  // The allocation pointer moves downwards, so the higher of the two triggers is the one it meets
  // first.
  value *trigger = d->young_trigger > d->memprof_young_trigger ? d->young_trigger : d->memprof_young_trigger;
  __atomic_exchange_n(&d->young_limit, (uintnat)trigger, __ATOMIC_ACQ_REL);
  dom_internal *self = &all_domains[d->id];
  // A signal recorded by another thread just before the exchange had its all-ones wiped out by
  // it, and a poll reads nothing but young_limit: the signal keeps the limit tripped, or a loop
  // without allocations or primitive calls would never notice it.
  if (atomic_load(&self->interruptor.interrupt_pending) || d->requested_minor_gc ||
      d->requested_major_slice || d->major_slice_epoch < vorn_major_slice_epoch.load() ||
      vorn_pending_signals.load() != 0)
    atomic_store(&d->young_limit, ALL_ONES);
  vorn_set_action_pending(d);
}

// Records the request and trips the caller's own limit; the work is done at the next poll. While a
// mark phase has been requested, a minor collection is asked for as well.
void vorn_request_major_slice(int global) {
  vorn_domain_state *d = vorn_state;
  if (global) d->requested_global_major_slice = 1;
  else d->requested_major_slice = 1;
  if (vorn_gc_mark_phase_requested.load()) d->requested_minor_gc = 1;
  vorn_interrupt_self();
}

void vorn_request_minor_gc() {
  vorn_state->requested_minor_gc = 1;
  vorn_interrupt_self();
}

// Stop-the-world sections.

// No participant of a synchronous section runs its handler before all have arrived; waiting
// ones do the request's spin work, then spin, then block.
static void stw_api_barrier(vorn_domain_state *domain) {
  vorn_plat_latch *latch = &stw_request.domains_still_running;
  vorn_ev_begin(EV_STW_API_BARRIER);
  // fetch_add returns the old count, so with three domains the arrivals compute 1, 2 and 3, and
  // the one that gets 3 opens the latch. The leader counts as one of them.
  uintnat arrived = stw_request.still_running_arrived.fetch_add(1) + 1;
  if (arrived == (uintnat)stw_request.num_domains) {
    vorn_plat_latch_release(latch);
    vorn_ev_end(EV_STW_API_BARRIER);
    return;
  }
  if (stw_request.enter_spin_callback != nullptr) {
    // Spin work ends early when the callback reports nothing more to do, after 300 rounds, or when
    // the latch opens. A bounded plain spin follows before the thread blocks.
    for (int i = 0; i < 300 && !vorn_plat_latch_is_released(latch); i++) {
      if (!stw_request.enter_spin_callback(domain, stw_request.enter_spin_data)) break;
      vorn_plat_cpu_relax();
    }
  }
  for (int i = 0; i < 1000 && !vorn_plat_latch_is_released(latch); i++) vorn_plat_cpu_relax();
  vorn_plat_latch_wait(latch);
  vorn_ev_end(EV_STW_API_BARRIER);
}

// The sections ended so far, a word that domains waiting for the end of one sleep on; it
// changes, and they are woken, under all_domains_lock, where they registered.
static vorn_plat_futex stw_sections_ended;
static std::atomic<int> section_end_sleepers{0};

static void decrement_stw_domains_still_processing() {
  if (stw_request.num_domains_still_processing.fetch_sub(1) == 1) {
    vorn_plat_lock_blocking(&all_domains_lock);
    stw_leader.store(nullptr);
    vorn_plat_broadcast(&all_domains_cond);
    stw_sections_ended.value.fetch_add(1);
    if (section_end_sleepers.load() > 0) vorn_plat_futex_wake_all(&stw_sections_ended);
    vorn_gc_log("clearing stw leader");
    vorn_plat_unlock(&all_domains_lock);
  }
}

static void run_stw_handler(vorn_domain_state *state) {
  state->inside_stw_handler = 1;
  stw_request.callback(state, stw_request.data, stw_request.num_domains, stw_request.participating);
  state->inside_stw_handler = 0;
}

// Serves one pending request, in the domain's own thread or in its backup thread. The caller must
// hold the domain lock. Returns whether there was a request.
static bool handle_incoming(dom_internal *self) {
  if (atomic_load(&self->interruptor.interrupt_pending) == 0) return false;
  // Cleared before the handler runs. The next leader can appear as soon as the final decrement is
  // done, and clearing the flag later could erase its request.
  atomic_store(&self->interruptor.interrupt_pending, 0);
  vorn_ev_begin(EV_STW_HANDLER);
  // The latch is closed only for synchronous sections with several participants. If it is already
  // open, everyone has arrived or no arrival is required, and the handler can start at once.
  if (!vorn_plat_latch_is_released(&stw_request.domains_still_running)) stw_api_barrier(self->state);
  run_stw_handler(self->state);
  decrement_stw_domains_still_processing();
  vorn_ev_end(EV_STW_HANDLER);
  // Besides doing any work that is due, this puts back the young_limit that the interrupt replaced
  // with ALL_ONES.
  vorn_poll_gc_work();
  return true;
}

void vorn_handle_incoming_interrupts() { handle_incoming(domain_self); }
int vorn_incoming_interrupts_queued() {
  return atomic_load(&domain_self->interruptor.interrupt_pending) != 0;
}

// The leader sends every interrupt before it releases all_domains_lock and the last domain to
// finish a section clears the leader under that lock, so a domain that holds the lock and sees
// a leader without a request for itself has served its part already: it sleeps until the
// section ends instead of spinning on the lock and taking the processor from a domain that
// has yet to finish. It sleeps on the count of ended sections, not on all_domains_cond, so
// that it wakes without taking the lock again (where every woken domain would wait its turn),
// and without the host's condition variables, which cost more than a futex word.
void vorn_wait_for_stw_section_end() {
  dom_internal *self = domain_self;
  auto running = [self] {
    return stw_leader.load() != nullptr && atomic_load(&self->interruptor.interrupt_pending) == 0;
  };
  for (int i = 0; i < 1000 && running(); i++) vorn_plat_cpu_relax();
  if (!running()) return;
  vorn_plat_lock_blocking(&all_domains_lock);
  vorn_plat_futex_word seen = stw_sections_ended.value.load();
  bool sleep = running();
  if (sleep) section_end_sleepers.fetch_add(1);
  vorn_plat_unlock(&all_domains_lock);
  if (!sleep) return;
  vorn_plat_futex_wait(&stw_sections_ended, seen);
  section_end_sleepers.fetch_sub(1);
}

int vorn_try_run_on_all_domains_with_spin_work(int sync, vorn_stw_handler handler, void *data,
                                               vorn_stw_setup leader_setup,
                                               vorn_stw_spin_callback enter_spin_callback,
                                               void *enter_spin_data) {
  dom_internal *self = domain_self;
  vorn_domain_state *state = self->state;
  vorn_gc_log("requesting STW, sync=%d", sync);
  // A busy lock is not waited for, since a domain blocked here could not answer the section of
  // whoever wins. It serves any pending request and returns 0, meaning that the handler was not
  // run for this call; callers that need it try again.
  if (stw_leader.load() != nullptr || !vorn_plat_try_lock(&all_domains_lock)) {
    vorn_handle_incoming_interrupts();
    return 0;
  }
  // Waiting for suspended requests releases the lock, so another domain may have become leader by
  // the time it returns; both conditions are therefore checked afresh.
  for (;;) {
    if (stw_leader.load() != nullptr) {
      vorn_plat_unlock(&all_domains_lock);
      vorn_handle_incoming_interrupts();
      return 0;
    }
    if (stw_requests_suspended == 0) break;
    vorn_plat_wait(&requests_suspended_cond, &all_domains_lock);
  }
  // From here membership is frozen: domain_create waits for the leader to be cleared, and
  // leave_stw_set refuses while an interrupt is pending. That makes num_domains correct for the
  // whole section.
  stw_leader.store(self);
  vorn_ev_begin(EV_STW_LEADER);
  vorn_gc_log("causing STW");
  stw_request.enter_spin_callback = enter_spin_callback;
  stw_request.enter_spin_data = enter_spin_data;
  stw_request.callback = handler;
  stw_request.data = data;
  stw_request.num_domains = stw_domains.participating_domains;
  stw_request.num_domains_still_processing.store(stw_domains.participating_domains);
  // A single participant has no one to wait for, and an asynchronous handler must not rely on the
  // others having stopped.
  bool closed = sync && stw_request.num_domains > 1;
  if (closed) {
    vorn_plat_latch_set(&stw_request.domains_still_running);
    stw_request.still_running_arrived.store(0);
  }
  // Runs before any interrupt is sent, so every participant sees what it prepared.
  if (leader_setup != nullptr) leader_setup(state, data);
  // The participating entry is written just before its own interrupt, so an asynchronous handler
  // may start while later entries are still being filled in.
  for (int i = 0; i < stw_request.num_domains; i++) {
    dom_internal *d = stw_domains.domains[i];
    stw_request.participating[i] = d->state;
    if (d != self) send_interrupt(&d->interruptor);
  }
  vorn_plat_unlock(&all_domains_lock);
  if (closed) stw_api_barrier(state);
  run_stw_handler(state);
  decrement_stw_domains_still_processing();
  vorn_ev_end(EV_STW_LEADER);
  return 1;
}

int vorn_try_run_on_all_domains(vorn_stw_handler handler, void *data, vorn_stw_setup leader_setup) {
  return vorn_try_run_on_all_domains_with_spin_work(1, handler, data, leader_setup, nullptr, nullptr);
}

int vorn_try_run_on_all_domains_async(vorn_stw_handler handler, void *data,
                                      vorn_stw_setup leader_setup) {
  return vorn_try_run_on_all_domains_with_spin_work(0, handler, data, leader_setup, nullptr, nullptr);
}

// For use inside a section, with n participants. The last one to arrive gets a nonzero status
// while the others are still held, and must call vorn_global_barrier_release_as_final once its
// single-domain work is done. The others get zero, and only after that release.
barrier_status vorn_global_barrier_and_check_final(int n) {
  vorn_plat_barrier *barrier = &stw_request.barrier;
  barrier_status b = vorn_plat_barrier_arrive(barrier);
  if (vorn_plat_barrier_count(b) == (uintnat)n) return b;
  uintnat sense = vorn_plat_barrier_sense(b);
  // Spins longer when there is just one other domain to wait for, then blocks until the sense
  // flips.
  for (int i = n == 2 ? 1000 : 300; i > 0 && !vorn_plat_barrier_sense_has_flipped(barrier, sense); i--)
    vorn_plat_cpu_relax();
  vorn_plat_barrier_wait_sense(barrier, sense);
  return 0;
}

void vorn_global_barrier_release_as_final(barrier_status b) {
  vorn_plat_barrier_flip(&stw_request.barrier, vorn_plat_barrier_sense(b));
}

void vorn_enter_global_barrier(int n) {
  if (barrier_status b = vorn_global_barrier_and_check_final(n)) vorn_global_barrier_release_as_final(b);
}

int vorn_global_barrier_num_participating() { return stw_request.num_domains; }

// Collector work.

static void advance_global_major_slice_epoch() {
  uintnat count = vorn_minor_collections_count.load();
  if (vorn_major_slice_epoch.exchange(count) != count) vorn_interrupt_all_signal_safe();
}

static void stw_global_major_slice(vorn_domain_state *domain, void *, int, vorn_domain_state **) {
  domain->requested_major_slice = 1;
  atomic_store(&domain->young_limit, ALL_ONES);
}

void vorn_poll_gc_work() {
  vorn_domain_state *d = vorn_state;
  vorn_collect_after_failed_growth();
  if ((uintnat)d->young_ptr - Bsize_wsize(Max_young_whsize) < (uintnat)d->young_trigger) {
    if (d->young_trigger == d->young_start) {
      d->requested_minor_gc = 1;
    } else {
      advance_global_major_slice_epoch();
      d->young_trigger = d->young_start;
    }
  } else if (d->requested_minor_gc) {
    advance_global_major_slice_epoch();
  }
  if (d->major_slice_epoch < vorn_major_slice_epoch.load()) d->requested_major_slice = 1;
  if (d->requested_minor_gc) {
    d->requested_minor_gc = 0;
    vorn_empty_minor_heaps_once();
  }
  if (d->requested_major_slice || d->requested_global_major_slice) {
    vorn_ev_begin(EV_MAJOR);
    d->requested_major_slice = 0;
    vorn_major_collection_slice(-1);
    vorn_ev_end(EV_MAJOR);
    if (d->requested_global_major_slice &&
        vorn_try_run_on_all_domains_async(stw_global_major_slice, nullptr, nullptr))
      d->requested_global_major_slice = 0;
  }
  vorn_reset_young_limit(d);
}

void vorn_handle_gc_interrupt() {
  if (vorn_incoming_interrupts_queued()) {
    vorn_ev_begin(EV_INTERRUPT_REMOTE);
    vorn_handle_incoming_interrupts();
    vorn_ev_end(EV_INTERRUPT_REMOTE);
  }
  vorn_poll_gc_work();
}

// Termination.

static bool leave_stw_set(dom_internal *self) {
  vorn_plat_lock_blocking(&all_domains_lock);
  if (atomic_load(&self->interruptor.interrupt_pending)) {
    vorn_plat_unlock(&all_domains_lock);
    return false;
  }
  self->interruptor.terminating = 0;
  self->interruptor.running = 0;
  int i = find_stw_entry(self, 0, stw_domains.participating_domains);
  // The first swap moves the slot to the end of the participants, the second to the end of the
  // claimed range. With both counts at 4 and the slot at entry 1, it goes to entry 3 and both
  // counts become 3, leaving it the next one to be claimed.
  swap_stw_entries(i, --stw_domains.participating_domains);
  swap_stw_entries(stw_domains.participating_domains, --stw_domains.parked_domains);
  // Done before the lock is released, so a new occupant of the slot finds its reservation
  // uncommitted.
  free_minor_heap_arena();
  vorn_plat_lock_blocking(&self->interruptor.lock);
  vorn_plat_broadcast(&self->interruptor.cond);
  vorn_plat_unlock(&self->interruptor.lock);
  vorn_plat_unlock(&all_domains_lock);
  return true;
}

void vorn_domain_terminate(bool last) {
  dom_internal *self = domain_self;
  vorn_domain_state *d = self->state;
  vorn_gc_log("Domain terminating");
  self->interruptor.terminating = 1;
  for (;;) {
    vorn_finish_sweeping();
    vorn_empty_minor_heaps_once();
    if (last) {
      vorn_finish_major_cycle(0);
      vorn_finish_marking();
      vorn_orphan_ephemerons(d);
      vorn_orphan_finalisers(d);
      vorn_ev_lifecycle(EV_DOMAIN_TERMINATE, vorn_process_id());
      break;
    }
    vorn_finish_marking();
    vorn_orphan_ephemerons(d);
    vorn_orphan_finalisers(d);
    if (!d->marking_done || !d->sweeping_done) continue;
    vorn_orphan_shared_heap(d->shared_heap);
    if (leave_stw_set(self)) {
      vorn_ev_lifecycle(EV_DOMAIN_TERMINATE, vorn_process_id());
      break;
    }
  }
  if (!last && !vorn_shared_heap_is_empty(d->shared_heap))
    vorn_fatal_error("the shared heap of a terminating domain is not empty");
  vorn_memprof_delete_domain(d);
  vorn_remove_generational_global_root(&d->dls_root);
  vorn_remove_generational_global_root(&d->backtrace_last_exn);
  vorn_stat_free(d->ephe_info);
  vorn_free_final_info(d->final_info);
  d->ephe_info = nullptr;
  d->final_info = nullptr;
  vorn_teardown_major_gc();
  if (last) {
    vorn_adopt_all_orphan_heaps(d->shared_heap);
    vorn_finalise_heap();
    vorn_orphan_shared_heap(d->shared_heap);
  }
  if (!vorn_shared_heap_is_empty(d->shared_heap))
    vorn_fatal_error("the shared heap of a terminating domain is not empty");
  vorn_free_shared_heap(d->shared_heap);
  d->shared_heap = nullptr;
  vorn_free_minor_tables(d->minor_tables);
  d->minor_tables = nullptr;
  vorn_free_stack(d->current_stack);
  d->current_stack = nullptr;
  vorn_free_stack_cache(d->stack_cache);
  d->stack_cache = nullptr;
  vorn_stat_free(d->backtrace_buffer);
  d->backtrace_buffer = nullptr;
  vorn_free_extern_state();
  vorn_free_intern_state();
  stop_backup_thread(self);
  vorn_state = nullptr;
  vorn_plat_unlock(&self->domain_lock);
  if (!last) vorn_num_domains_running.fetch_sub(1);
}

// Waits for each backup thread to finish, since it uses the locks about to be destroyed. The
// domain lock of a cancelled domain is still held by its stopped thread and is left alone; the
// result is then false, telling the caller that something remains in use.
bool vorn_free_domains() {
  bool all_freed = true;
  for (uintnat i = 0; i < max_domains; i++) {
    dom_internal *d = &all_domains[i];
    Vorn_spin_wait_while(atomic_load(&d->backup_thread_msg) != BT_MSG_NONE);
    __atomic_store_n(&d->interruptor.interrupt_word, nullptr, __ATOMIC_RELEASE);
    vorn_plat_mutex_free(&d->interruptor.lock);
    vorn_plat_cond_free(&d->interruptor.cond);
    if (d->domain_canceled) all_freed = false;
    else vorn_plat_mutex_free(&d->domain_lock);
    vorn_plat_cond_free(&d->domain_cond);
  }
  return all_freed;
}

// Shutdown with domains that were not joined: from a section's handler every domain but the
// caller's stops for good. A thread cannot be unwound through the runtime's frames, so a
// stopped thread waits, holding nothing else, until the process exits. A domain blocked
// outside the runtime is served by its backup thread, which marks it cancelled and stops still
// holding the domain lock: should the owner's blocking call return, it waits for that lock for
// ever and never runs again.

VORN_NORETURN static void stop_thread_for_good() {
  // Nothing changes or wakes this futex; the loop covers waits that return without a wake-up.
  static vorn_plat_futex never_changes;
  for (;;) vorn_plat_futex_wait(&never_changes, 0);
}

static void stw_terminate_domain(vorn_domain_state *domain, void *caller, int, vorn_domain_state **) {
  dom_internal *di = &all_domains[domain->id];
  if (di == caller) return;
  // The backup thread will not get back to its loop, so it stores BT_MSG_NONE itself; otherwise
  // vorn_free_domains would wait for it for ever. The domain's own thread instead tells its backup
  // thread to end and lets go of the lock it may need for that.
  if (backup_thread_self) {
    di->domain_canceled = true;
    atomic_store(&di->backup_thread_msg, BT_MSG_NONE);
  } else {
    stop_backup_thread(di);
    vorn_release_domain_lock();
  }
  stop_thread_for_good();
}

// Spawning is forbidden before the section is requested, so no new domain can be started once the
// others are gone. The caller serves any section that gets in first and retries until its own has
// run.
void vorn_stop_all_domains() {
  dom_internal *self = domain_self;
  domains_exiting.store(1);
  while (!vorn_try_run_on_all_domains(stw_terminate_domain, self, nullptr)) {}
  stop_backup_thread(self);
  vorn_release_domain_lock();
}

// The domain primitives.

VORN_PRIM value vorn_ml_domain_id(value) { return Val_long(domain_self->interruptor.unique_id); }
VORN_PRIM value vorn_ml_domain_index(value) { return Val_long(domain_self->id); }
VORN_PRIM value vorn_domain_count(value) { return Val_long(vorn_num_domains_running.load()); }

// The processor count, kept between 1 and the number of slots: a failed query giving 0 yields 1,
// and 200 processors with 128 slots yield 128.
VORN_PRIM value vorn_recommended_domain_count(value) {
  intnat n = vorn_host_processor_count();
  if (n <= 0) n = 1;
  if ((uintnat)n > max_domains) n = (intnat)max_domains;
  return Val_long(n);
}

// Serving requests here lets a program that spins on this primitive answer a leader that would
// otherwise wait for it.
VORN_PRIM value vorn_ml_domain_cpu_relax(value) {
  if (!handle_incoming(domain_self)) vorn_plat_cpu_relax();
  return Val_unit;
}

// Domain-local storage: the single value dls_root, read and replaced only by its own domain.

VORN_PRIM value vorn_domain_dls_get(value) { return vorn_domain_state_checked()->dls_root; }

// Goes through the generational-root update rather than a plain store, because the new value may
// be in the minor heap and the collector has to know that this root now points there.
VORN_PRIM value vorn_domain_dls_set(value v) {
  vorn_modify_generational_global_root(&vorn_domain_state_checked()->dls_root, v);
  return Val_unit;
}

// Compares by identity, not by structure. A plain test followed by a store is enough, as no other
// domain writes this root and no poll comes between the two.
VORN_PRIM value vorn_domain_dls_compare_and_set(value old, value v) {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->dls_root != old) return Val_false;
  vorn_modify_generational_global_root(&d->dls_root, v);
  return Val_true;
}
