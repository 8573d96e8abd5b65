// Runtime events: the ring-buffer file, its writers, pausing, and user events.
//
// Invariants: current_metadata is non-null exactly while runtime_events_enabled is set, and the
// mapping changes only inside a stop-the-world section (or before a second domain exists), so
// a writer that sees tracing enabled writes into a live mapping. Each domain writes only the
// ring of its own slot; the reader is another process, so a writer advances ring_head before it
// overwrites old words and publishes ring_tail only once an event is complete.
//
// Rings hold 2^e words, e the runtime parameter brought into [MIN_RING_LOG_WSIZE,
// MAX_RING_LOG_WSIZE]. Making room for an event drops whole events until the ring can take the
// event and the padding before it, which is shorter than the event: a ring of at least twice
// the longest event always can. The largest ring is the largest that 32-bit offsets address.
#include "vorn/runtime_events.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/platform.h"
#include "vorn/roots.h"
#include "vorn/startup_aux.h"
#include "vorn/str.h"

constexpr uintnat MIN_RING_LOG_WSIZE = 11;
constexpr uintnat MAX_RING_LOG_WSIZE = 28;
static_assert(((uint64_t)1 << MIN_RING_LOG_WSIZE) >= 2 * RUNTIME_EVENTS_MAX_EVENT_WORDS);

// Raised once the mapping and its ring headers are filled in, and cleared after the mapping is
// gone. The loops that start and destroy tracing also read it to learn whether their request has
// taken effect.
static std::atomic<uintnat> runtime_events_enabled{0};
// Holds 0 or 1. Pause and resume change it by compare-and-swap, so that when several domains pause
// at once a single one writes the lifecycle event.
static std::atomic<uintnat> runtime_events_paused{0};

static vorn_shared_file_mapping current_mapping;
static runtime_events_metadata_header *current_metadata = nullptr;
static uint64_t current_ring_total_size = 0;
static char_os *runtime_events_path = nullptr;  // the directory, or null for the current one
static char_os *current_ring_loc = nullptr;
// A power of two, which lets a writer turn a running position into a ring index with a mask.
static uint64_t ring_size_words = 0;
static bool preserve_ring = false;

// The next index to hand out. An index also selects the event's name slot in the file, so it stays
// with its event when tracing is stopped and started again.
static std::atomic<uintnat> runtime_custom_event_index{0};
// Newest first. The list lives in the runtime's own heap, hence the global root registered at init
// and the special store used to replace its head.
static value user_events = Val_emptylist;  // the records of every registered user event
// Guards the list together with the switch of runtime_events_enabled to 1, so that a name
// registered while tracing starts reaches the file by one route or the other.
static vorn_plat_mutex user_events_lock;

static std::atomic<uint64_t> alloc_buckets[RUNTIME_EVENTS_ALLOC_BUCKETS];

// ---- The file ----

static runtime_events_buffer_header *ring_header(uintnat slot) {
  // headers_offset is in bytes and is added to a char pointer; slot is added after the cast and so
  // counts whole headers.
  return (runtime_events_buffer_header *)((char *)current_metadata +
                                          current_metadata->headers_offset) + slot;
}

static uint64_t *ring_data(uintnat slot) {
  // Here the slot is scaled in 64-bit words: with rings of 1,024 words, slot 2 starts 2,048 words
  // (16,384 bytes) past data_offset.
  return (uint64_t *)((char *)current_metadata + current_metadata->data_offset) +
         slot * ring_size_words;
}

static char *user_event_name_slot(uintnat index) {
  return (char *)current_metadata + current_metadata->custom_events_offset +
         index * RUNTIME_EVENTS_MAX_NAME_LENGTH;
}

// The name must be shorter than RUNTIME_EVENTS_MAX_NAME_LENGTH, which register_user_event checks,
// and the file must be mapped. Clearing the slot first leaves at least one zero after the copied
// bytes.
static void copy_user_event_name(uintnat index, value name) {
  char *slot = user_event_name_slot(index);
  memset(slot, 0, RUNTIME_EVENTS_MAX_NAME_LENGTH);
  memcpy(slot, String_val(name), vorn_string_length(name));
}

// "<dir>/<pid>.events", or "<pid>.events" without a directory; null when the directory's name
// cannot be converted.
static char_os *events_file_path() {
  long pid = (long)vorn_process_id();
  char buf[64];
  if (runtime_events_path == nullptr) {
    snprintf(buf, sizeof buf, "%ld.events", pid);
    return vorn_stat_strdup_noexc_to_os(buf);
  }
  char *dir = vorn_stat_strdup_noexc_of_os(runtime_events_path);
  if (dir == nullptr) return nullptr;
  // The extra 64 bytes cover the slash, the digits of the process id, the suffix and the
  // terminator.
  size_t n = strlen(dir) + sizeof buf;
  char *path = (char *)vorn_stat_alloc_noexc(n);
  // Stays null if the allocation or the conversion back fails; create_from_stw_single treats that
  // as fatal.
  char_os *os = nullptr;
  if (path != nullptr) {
    snprintf(path, n, "%s/%ld.events", dir, pid);
    os = vorn_stat_strdup_noexc_to_os(path);
    vorn_stat_free(path);
  }
  vorn_stat_free(dir);
  return os;
}

// Does not return, so the cases that call it need no break. If the path cannot be converted for
// printing, the message goes out without it.
VORN_NORETURN static void cannot_open(const char_os *path) {
  char *utf8 = path == nullptr ? nullptr : vorn_stat_strdup_noexc_of_os(path);
  if (utf8 == nullptr) vorn_fatal_error("Couldn't open ring buffer file");
  vorn_fatal_error("Couldn't open ring buffer file: %s", utf8);
}

static void write_to_ring(ev_category category, int type, int id, int k, const uint64_t *payload);

static void write_lifecycle(ev_lifecycle id, int64_t data) {
  uint64_t word = (uint64_t)data;
  // EV_RING_STOP has no payload and takes two words in the ring; the other lifecycle events carry
  // `data` bit for bit and take three.
  write_to_ring(EV_RUNTIME, EV_LIFECYCLE, id, id == EV_RING_STOP ? 0 : 1, &word);
}

// Run by one domain while every other waits (or before there is a second domain).
static void create_from_stw_single() {
  uint64_t n = vorn_params->max_domains;
  uintnat log_wsize = std::clamp(vorn_params->runtime_events_log_wsize, MIN_RING_LOG_WSIZE,
                                 MAX_RING_LOG_WSIZE);
  ring_size_words = (uint64_t)1 << log_wsize;
  current_ring_total_size = vorn_runtime_events_file_size(n, ring_size_words);
  if (current_ring_total_size > SIZE_MAX) vorn_fatal_error("Could not create file mapping");
  current_ring_loc = events_file_path();
  if (current_ring_loc == nullptr) cannot_open(nullptr);
  switch (vorn_map_new_shared_file(current_ring_loc, current_ring_total_size, &current_mapping)) {
    case vorn_mapping_failure::none: break;
    case vorn_mapping_failure::open: cannot_open(current_ring_loc);
    case vorn_mapping_failure::mapping: vorn_fatal_error("Could not create file mapping");
    case vorn_mapping_failure::view: vorn_fatal_error("failed to map view of file");
  }
  current_metadata = (runtime_events_metadata_header *)current_mapping.view;
  *current_metadata = {RUNTIME_EVENTS_VERSION,
                       n,
                       sizeof(runtime_events_buffer_header),
                       ring_size_words * 8,
                       ring_size_words,
                       sizeof(runtime_events_metadata_header),
                       sizeof(runtime_events_metadata_header) + n * sizeof(runtime_events_buffer_header),
                       sizeof(runtime_events_metadata_header) +
                           n * (sizeof(runtime_events_buffer_header) + ring_size_words * 8)};
  for (uintnat slot = 0; slot < n; slot++) {
    ring_header(slot)->ring_head.store(0, std::memory_order_seq_cst);
    ring_header(slot)->ring_tail.store(0, std::memory_order_seq_cst);
  }
  vorn_plat_lock_blocking(&user_events_lock);
  value events = user_events;
  runtime_events_enabled.store(1);
  vorn_plat_unlock(&user_events_lock);
  runtime_events_paused.store(0);
  write_lifecycle(EV_RING_START, vorn_process_id());
  for (; events != Val_emptylist; events = Field(events, 1)) {
    value record = Field(events, 0);
    copy_user_event_name((uintnat)Long_val(Field(record, 0)), Field(record, 1));
  }
}

// With `remove` false the file stays on disk for a reader to open later. The path is needed for
// the unlink and can be freed only after it.
static void teardown_from_stw_single(bool remove) {
  vorn_unmap_shared_file(&current_mapping);
  if (remove) vorn_win32_unlink(current_ring_loc);
  vorn_stat_free(current_ring_loc);
  current_ring_loc = nullptr;
  current_metadata = nullptr;
  runtime_events_enabled.store(0);
}

static void stw_create_runtime_events(vorn_domain_state *, void *, int participating,
                                      vorn_domain_state **) {
  // The flag is tested again inside the barrier because two domains may both have asked to start;
  // the second request then finds tracing on and does nothing.
  vorn_global_barrier_as_final(participating, [] {
    if (!runtime_events_enabled.load()) create_from_stw_single();
  });
}

static void stw_teardown_runtime_events(vorn_domain_state *, void *remove, int participating,
                                        vorn_domain_state **) {
  // `remove` arrives as a pointer to the bool in vorn_runtime_events_destroy. As with creation, a
  // repeated request finds the flag already changed and does nothing.
  vorn_global_barrier_as_final(participating, [remove] {
    if (runtime_events_enabled.load()) teardown_from_stw_single(*(bool *)remove);
  });
}

void vorn_runtime_events_init() {
  // The lock and the root come first, because starting from the environment at the end of this
  // function takes the lock and reads the list.
  vorn_plat_mutex_init(&user_events_lock);
  vorn_register_generational_global_root(&user_events);
  const char_os *dir = vorn_secure_getenv(VORN_T("NUVEX_RUNTIME_EVENTS_DIR"));
  // An empty variable counts as unset, here and for the two below. The string belongs to the
  // environment, so a copy is kept.
  if (dir != nullptr && *dir != 0) runtime_events_path = vorn_stat_strdup_os(dir);
  const char_os *preserve = vorn_secure_getenv(VORN_T("NUVEX_RUNTIME_EVENTS_PRESERVE"));
  // Any non-empty text turns this on, even "0".
  preserve_ring = preserve != nullptr && *preserve != 0;
  const char_os *start = vorn_secure_getenv(VORN_T("NUVEX_RUNTIME_EVENTS_START"));
  if (start != nullptr && *start != 0) vorn_runtime_events_start();
}

void vorn_runtime_events_start() {
  // One request may not be carried out, so it is repeated until tracing is on, whichever domain
  // turned it on.
  while (!runtime_events_enabled.load())
    vorn_try_run_on_all_domains(stw_create_runtime_events, nullptr, nullptr);
}

void vorn_runtime_events_destroy() {
  if (!runtime_events_enabled.load()) return;
  // Must be written while the ring is still mapped. It gets through even when tracing is paused.
  write_lifecycle(EV_RING_STOP, 0);
  bool remove = !preserve_ring;
  while (runtime_events_enabled.load())
    vorn_try_run_on_all_domains(stw_teardown_runtime_events, &remove, nullptr);
}

// ---- Pausing ----

bool vorn_runtime_events_are_active() {
  // Two separate relaxed loads, so the answer describes roughly the moment of the call. The life
  // of the mapping rests on the stop-the-world sections, not on the memory order used here.
  return runtime_events_enabled.load(std::memory_order_relaxed) &&
         !runtime_events_paused.load(std::memory_order_relaxed);
}

void vorn_runtime_events_pause() {
  if (!runtime_events_enabled.load()) return;
  uintnat running = 0;
  // Tracing is already paused when the event is written, which is why write_to_ring makes an
  // exception for EV_RING_PAUSE. A second pause fails the exchange and writes nothing.
  if (runtime_events_paused.compare_exchange_strong(running, 1)) write_lifecycle(EV_RING_PAUSE, 0);
}

void vorn_runtime_events_resume() {
  if (!runtime_events_enabled.load()) return;
  uintnat paused = 1;
  // The flag is cleared before the event is written, since EV_RING_RESUME has no exception in
  // write_to_ring and would be dropped while paused.
  if (runtime_events_paused.compare_exchange_strong(paused, 0)) write_lifecycle(EV_RING_RESUME, 0);
}

// The result is a copy that the caller frees with vorn_stat_free, or null when tracing is off.
char_os *vorn_runtime_events_current_location() {
  return runtime_events_enabled.load() ? vorn_stat_strdup_os(current_ring_loc) : nullptr;
}

// ---- Writing ----

// EV_RING_STOP and the pause event are written whenever tracing is enabled; everything else
// only while it is active.
static void write_to_ring(ev_category category, int type, int id, int k, const uint64_t *payload) {
  bool lifecycle_always = category == EV_RUNTIME && type == EV_LIFECYCLE &&
                          (id == EV_RING_STOP || id == EV_RING_PAUSE);
  if (!(lifecycle_always ? runtime_events_enabled.load() : vorn_runtime_events_are_active()))
    return;
  // A thread without a domain state has no ring to write to, so its event is dropped.
  vorn_domain_state *d = vorn_get_domain_state();
  if (d == nullptr) return;
  runtime_events_buffer_header *hdr = ring_header((uintnat)d->id);
  uint64_t *ring = ring_data((uintnat)d->id);
  const uint64_t w = ring_size_words, mask = w - 1;
  // Two words precede the payload: the event header and the timestamp.
  uint64_t len = (uint64_t)k + 2;
  uint64_t head = hdr->ring_head.load(std::memory_order_acquire);
  uint64_t tail = hdr->ring_tail.load(std::memory_order_relaxed);
  // An event has to lie in consecutive words. If it does not fit before the ring's end, the rest
  // is padded and the event starts at index 0. With w = 16, tail = 29 and len = 4, pos is 13 and
  // room is 3, so needed = 29 + 3 + 4 = 36.
  uint64_t pos = tail & mask, room = w - pos;
  bool padding = room < len;
  uint64_t needed = padding ? tail + room + len : tail + len;
  // Drops the oldest events until fewer than w words are in use, the new ones included; in the
  // example above head must get past 20. Moving by the length in each old header keeps head on the
  // start of an event.
  while (needed - head >= w) {
    head += Event_length(ring[head & mask]);
    hdr->ring_head.store(head, std::memory_order_release);
  }
  if (padding) {
    // The padding is an event too, so the loop above can later step over it by its length. At
    // least one word is left at this point, enough for its header.
    ring[pos] = Event_header(room, 0, EV_INTERNAL, 0);
    tail += room;
    hdr->ring_tail.store(tail, std::memory_order_release);
    pos = 0;
  }
  ring[pos] = Event_header(len, category, (uint64_t)type, (uint64_t)id);
  ring[pos + 1] = vorn_time_counter();
  if (k > 0) memcpy(ring + pos + 2, payload, (size_t)k * sizeof(uint64_t));
  // The release store makes the words written above visible to a reader that loads the new tail
  // with acquire order.
  hdr->ring_tail.store(tail + len, std::memory_order_release);
}

void vorn_ev_begin(ev_runtime_phase phase) { write_to_ring(EV_RUNTIME, EV_BEGIN, phase, 0, nullptr); }

void vorn_ev_end(ev_runtime_phase phase) { write_to_ring(EV_RUNTIME, EV_EXIT, phase, 0, nullptr); }

void vorn_ev_counter(ev_runtime_counter counter, uint64_t value) {
  write_to_ring(EV_RUNTIME, EV_COUNTER, counter, 1, &value);
}

void vorn_ev_lifecycle(ev_lifecycle id, int64_t data) { write_lifecycle(id, data); }

void vorn_ev_alloc(uint64_t words) {
  if (!vorn_runtime_events_are_active()) return;
  // Sizes 0 to 9 have a bucket each, then there is one for each ten, then one for 100 words and
  // more: 7 goes to bucket 7, 42 to 4 + 9 = 13, 99 to 18 and 250 to 19.
  int bucket = words <= 9 ? (int)words : words <= 99 ? (int)(words / 10 + 9) : 19;
  alloc_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
}

void vorn_ev_alloc_flush() {
  if (!vorn_runtime_events_are_active()) return;
  uint64_t counts[RUNTIME_EVENTS_ALLOC_BUCKETS];
  for (int i = 0; i < RUNTIME_EVENTS_ALLOC_BUCKETS; i++) counts[i] = alloc_buckets[i].load();
  // A count's position in the payload is its bucket number; the event id carries nothing.
  write_to_ring(EV_RUNTIME, EV_ALLOC, 0, RUNTIME_EVENTS_ALLOC_BUCKETS, counts);
  for (int i = 1; i < RUNTIME_EVENTS_ALLOC_BUCKETS; i++) alloc_buckets[i].store(0);
}

// ---- User events ----
//
// A record is a block of four fields: its index, its name, its type (a tagged
// ev_user_ml_type, or for a custom type a block whose field 0 holds a record whose field 0 is
// the serialising closure) and the program's tag.

static value register_user_event(value name, value tag, value type) {
  // The allocations below may run the collector, which can move these values; as roots, the
  // variables are kept up to date.
  VORN_PARAM3(name, tag, type);
  VORN_LOCAL2(record, cell);
  uintnat index = runtime_custom_event_index.fetch_add(1);
  if (index >= RUNTIME_EVENTS_MAX_CUSTOM_EVENTS)
    vorn_invalid_argument("Runtime_events.User.register: maximum number of custom events exceeded");
  // The test is >= so that the name slot keeps a byte for the terminating zero.
  if (vorn_string_length(name) >= RUNTIME_EVENTS_MAX_NAME_LENGTH)
    vorn_invalid_argument("Runtime_events.User.register: maximum length for event name exceeded");
  if (!Bool_val(vorn_string_is_c_safe(name)))
    vorn_invalid_argument("Runtime_events.User.register: event name has null characters");
  // Both blocks are allocated before the lock is taken, so that nothing allocates while it is
  // held. The cell's tail is a placeholder until then.
  record = vorn_alloc_4(0, Val_long((intnat)index), name, type, tag);
  cell = vorn_alloc_2(0, record, Val_emptylist);
  vorn_plat_lock_blocking(&user_events_lock);
  if (runtime_events_enabled.load()) copy_user_event_name(index, name);
  // The tail is read under the lock, since another domain may have added an event after the cell
  // was made.
  vorn_modify(&Field(cell, 1), user_events);
  vorn_modify_generational_global_root(&user_events, cell);
  vorn_plat_unlock(&user_events_lock);
  VORN_RETURN(record);
}

VORN_PRIM value vorn_runtime_events_user_register(value name, value tag, value type) {
  return register_user_event(name, tag, type);
}

value vorn_runtime_events_user_resolve(const char *name, value type_id) {
  VORN_PARAM1(type_id);
  VORN_LOCAL1(events);
  // Registration adds at the front, so of two events with the same name the newer one is found.
  for (events = user_events; events != Val_emptylist; events = Field(events, 1)) {
    value record = Field(events, 0);
    if (strcmp(String_val(Field(record, 1)), name) == 0) VORN_RETURN(record);
  }
  // A custom type needs a serialising closure, which a bare type id cannot supply. Val_unit tells
  // the caller that there is no event.
  if (Is_block(type_id) || Long_val(type_id) == EV_USER_ML_TYPE_CUSTOM) VORN_RETURN(Val_unit);
  VORN_RETURN(register_user_event(vorn_copy_string(name), Val_unit, type_id));
}

// A custom event of b bytes from the buffer: its last word's last byte tells how many bytes of
// that word are padding, as in a string's last word on a 64-bit machine.
static void write_custom_event(int id, value buffer, intnat bytes) {
  // One word more than the full words, which leaves room for the padding count. With 10 bytes,
  // words is 2 and byte 15 becomes 7 - 2 = 5; with 16 bytes, words is 3 and byte 23 becomes 7.
  uintnat words = (uintnat)bytes / 8 + 1;
  // The length comes from the program's closure, so it is checked before the buffer is indexed.
  // The 2 stands for the event's header and timestamp.
  if (bytes < 0 || words * 8 > vorn_string_length(buffer) || words + 2 > RUNTIME_EVENTS_MAX_EVENT_WORDS)
    vorn_invalid_argument("Runtime_events.User.write: event larger than its buffer");
  Bytes_val(buffer)[(words - 1) * 8 + 7] = (unsigned char)(7 - bytes % 8);
  uint64_t payload[RUNTIME_EVENTS_MAX_EVENT_WORDS];
  memcpy(payload, Bytes_val(buffer), words * 8);
  write_to_ring(EV_USER, EV_USER_MSG_TYPE_CUSTOM, id, (int)words, payload);
}

VORN_PRIM value vorn_runtime_events_user_write(value buffer, value event, value content) {
  if (!vorn_runtime_events_are_active()) return Val_unit;
  VORN_PARAM3(buffer, event, content);
  int id = (int)Long_val(Field(event, 0));
  value type = Field(event, 2);
  if (Is_block(type)) {
    value serialise = Field(Field(type, 0), 0);
    intnat bytes = Long_val(vorn_callback2(serialise, buffer, content));
    // The closure may have paused or stopped tracing, so the state is tested again before its
    // length is checked and its bytes are copied.
    if (vorn_runtime_events_are_active()) write_custom_event(id, buffer, bytes);
    VORN_RETURN(Val_unit);
  }
  switch (Long_val(type)) {
    case EV_USER_ML_TYPE_UNIT: write_to_ring(EV_USER, EV_USER_MSG_TYPE_UNIT, id, 0, nullptr); break;
    case EV_USER_ML_TYPE_INT: {
      // Widened with its sign: -1 is written as 64 one bits.
      uint64_t n = (uint64_t)(int64_t)Long_val(content);
      write_to_ring(EV_USER, EV_USER_MSG_TYPE_INT, id, 1, &n);
      break;
    }
    case EV_USER_ML_TYPE_SPAN:
      write_to_ring(EV_USER,
                    content == Val_int(0) ? EV_USER_MSG_TYPE_SPAN_BEGIN : EV_USER_MSG_TYPE_SPAN_END,
                    id, 0, nullptr);
      break;
  }
  VORN_RETURN(Val_unit);
}

// ---- Primitives ----

VORN_PRIM value vorn_ml_runtime_events_start(value) {
  vorn_runtime_events_start();
  return Val_unit;
}

VORN_PRIM value vorn_ml_runtime_events_pause(value) {
  vorn_runtime_events_pause();
  return Val_unit;
}

VORN_PRIM value vorn_ml_runtime_events_resume(value) {
  vorn_runtime_events_resume();
  return Val_unit;
}

VORN_PRIM value vorn_ml_runtime_events_are_active(value) {
  return Val_bool(vorn_runtime_events_are_active());
}

VORN_PRIM value vorn_ml_runtime_events_path(value) {
  char_os *path = vorn_runtime_events_current_location();
  if (path == nullptr) return Val_none;
  VORN_PARAM0;
  VORN_LOCAL1(text);
  // `text` is a root because vorn_alloc_some may run the collector after this copy is made.
  text = vorn_copy_string_of_os(path);
  vorn_stat_free(path);
  VORN_RETURN(vorn_alloc_some(text));
}
