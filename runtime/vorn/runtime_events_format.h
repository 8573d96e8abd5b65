// The runtime-events file: its layout, the event word format and the numbering of every
// event. Shared by the runtime, which writes the file, and the tools that read it.
#pragma once

#include <atomic>
#include <cstdint>

// ---- The file ----
//
//   offset 0                 runtime_events_metadata_header (64 bytes)
//   64                       one runtime_events_buffer_header (80 bytes) per domain slot
//   64 + 80n                 the ring data: W 64-bit words per domain slot
//   64 + 80n + 8Wn           8192 user event names of 128 bytes (NUL-padded)
//
// Integers are 64-bit little-endian. Ring indices grow without bound: word index i is at ring
// position i mod W; [ring_head, ring_tail) are the valid words, never more than W - 1 of them.

struct runtime_events_metadata_header {
  uint64_t version;
  uint64_t max_domains;
  uint64_t ring_header_size_bytes;
  uint64_t ring_size_bytes;
  uint64_t ring_size_elements;
  uint64_t headers_offset;
  uint64_t data_offset;
  uint64_t custom_events_offset;
};
static_assert(sizeof(runtime_events_metadata_header) == 64);

struct runtime_events_buffer_header {
  std::atomic<uint64_t> ring_head;
  std::atomic<uint64_t> ring_tail;
  uint64_t padding[8];
};
static_assert(sizeof(runtime_events_buffer_header) == 80);

constexpr uint64_t RUNTIME_EVENTS_VERSION = 1;
constexpr uint64_t RUNTIME_EVENTS_MAX_CUSTOM_EVENTS = 8192;
constexpr uint64_t RUNTIME_EVENTS_MAX_NAME_LENGTH = 128;  // with the NUL
constexpr uint64_t RUNTIME_EVENTS_NAMES_SIZE =
    RUNTIME_EVENTS_MAX_CUSTOM_EVENTS * RUNTIME_EVENTS_MAX_NAME_LENGTH;

// An event: a header word, a timestamp word (monotonic nanoseconds), then its payload. Header
// bits, most significant first: length in words (10, header and timestamp included), category
// (1), message type (4), identifier (13), then 36 zero bits. A padding record is a header alone
// whose length covers the rest of the ring, all its other fields 0.
constexpr uint64_t Event_header(uint64_t len, uint64_t category, uint64_t type, uint64_t id) {
  return len << 54 | category << 53 | type << 49 | id << 36;
}
constexpr uint64_t Event_length(uint64_t h) { return h >> 54; }
constexpr uint64_t Event_category(uint64_t h) { return (h >> 53) & 1; }
constexpr uint64_t Event_type(uint64_t h) { return (h >> 49) & 0xF; }
constexpr uint64_t Event_id(uint64_t h) { return (h >> 36) & 0x1FFF; }
constexpr uint64_t RUNTIME_EVENTS_MAX_EVENT_WORDS = 1023;

enum ev_category { EV_RUNTIME = 0, EV_USER = 1 };

enum ev_runtime_message_type {
  EV_INTERNAL, EV_LIFECYCLE, EV_BEGIN, EV_EXIT, EV_COUNTER, EV_ALLOC, EV_FLUSH
};

enum ev_user_message_type {
  EV_USER_MSG_TYPE_UNIT, EV_USER_MSG_TYPE_INT, EV_USER_MSG_TYPE_SPAN_BEGIN,
  EV_USER_MSG_TYPE_SPAN_END, EV_USER_MSG_TYPE_CUSTOM
};

// The types of user events as programs declare them.
enum ev_user_ml_type {
  EV_USER_ML_TYPE_UNIT, EV_USER_ML_TYPE_INT, EV_USER_ML_TYPE_SPAN, EV_USER_ML_TYPE_CUSTOM
};

enum ev_lifecycle {
  EV_RING_START, EV_RING_STOP, EV_RING_PAUSE, EV_RING_RESUME, EV_FORK_PARENT, EV_FORK_CHILD,
  EV_DOMAIN_SPAWN, EV_DOMAIN_TERMINATE
};

#define VORN_RUNTIME_PHASES(X)                                                                     \
  X(EV_EXPLICIT_GC_SET) X(EV_EXPLICIT_GC_STAT) X(EV_EXPLICIT_GC_MINOR) X(EV_EXPLICIT_GC_MAJOR)     \
  X(EV_EXPLICIT_GC_FULL_MAJOR) X(EV_EXPLICIT_GC_COMPACT) X(EV_MAJOR) X(EV_MAJOR_SWEEP)             \
  X(EV_MAJOR_MARK_ROOTS) X(EV_MAJOR_MEMPROF_ROOTS) X(EV_MAJOR_MARK) X(EV_MINOR)                    \
  X(EV_MINOR_LOCAL_ROOTS) X(EV_MINOR_MEMPROF_ROOTS) X(EV_MINOR_MEMPROF_CLEAN)                      \
  X(EV_MINOR_FINALIZED) X(EV_EXPLICIT_GC_MAJOR_SLICE) X(EV_FINALISE_UPDATE_FIRST)                  \
  X(EV_FINALISE_UPDATE_LAST) X(EV_INTERRUPT_REMOTE) X(EV_MAJOR_EPHE_MARK) X(EV_MAJOR_EPHE_SWEEP)   \
  X(EV_MAJOR_FINISH_MARKING) X(EV_MAJOR_GC_CYCLE_DOMAINS) X(EV_MAJOR_GC_PHASE_CHANGE)              \
  X(EV_MAJOR_GC_STW) X(EV_MAJOR_MARK_OPPORTUNISTIC) X(EV_MAJOR_SLICE) X(EV_MAJOR_FINISH_CYCLE)     \
  X(EV_MINOR_CLEAR) X(EV_MINOR_FINALIZERS_OLDIFY) X(EV_MINOR_GLOBAL_ROOTS)                         \
  X(EV_MINOR_LEAVE_BARRIER) X(EV_STW_API_BARRIER) X(EV_STW_HANDLER) X(EV_STW_LEADER)               \
  X(EV_MAJOR_FINISH_SWEEPING) X(EV_MAJOR_MEMPROF_CLEAN) X(EV_MINOR_FINALIZERS_ADMIN)               \
  X(EV_MINOR_REMEMBERED_SET) X(EV_MINOR_REMEMBERED_SET_PROMOTE) X(EV_MINOR_LOCAL_ROOTS_PROMOTE)    \
  X(EV_DOMAIN_CONDITION_WAIT) X(EV_DOMAIN_RESIZE_HEAP_RESERVATION) X(EV_COMPACT)                   \
  X(EV_COMPACT_EVACUATE) X(EV_COMPACT_FORWARD) X(EV_COMPACT_RELEASE) X(EV_EMPTY_MINOR)             \
  X(EV_MINOR_EPHE_CLEAN)

#define VORN_RUNTIME_COUNTERS(X)                                                                   \
  X(EV_C_FORCE_MINOR_ALLOC_SMALL) X(EV_C_FORCE_MINOR_MAKE_VECT)                                    \
  X(EV_C_FORCE_MINOR_SET_MINOR_HEAP_SIZE) X(EV_C_FORCE_MINOR_MEMPROF) X(EV_C_MINOR_PROMOTED)       \
  X(EV_C_MINOR_ALLOCATED) X(EV_C_REQUEST_MAJOR_ALLOC_SHR) X(EV_C_REQUEST_MAJOR_ADJUST_GC_SPEED)    \
  X(EV_C_REQUEST_MINOR_REALLOC_REF_TABLE) X(EV_C_REQUEST_MINOR_REALLOC_EPHE_REF_TABLE)             \
  X(EV_C_REQUEST_MINOR_REALLOC_CUSTOM_TABLE) X(EV_C_MAJOR_HEAP_POOL_WORDS)                         \
  X(EV_C_MAJOR_HEAP_POOL_LIVE_WORDS) X(EV_C_MAJOR_HEAP_LARGE_WORDS)                                \
  X(EV_C_MAJOR_HEAP_POOL_FRAG_WORDS) X(EV_C_MAJOR_HEAP_POOL_LIVE_BLOCKS)                           \
  X(EV_C_MAJOR_HEAP_LARGE_BLOCKS) X(EV_C_MAJOR_HEAP_WORDS) X(EV_C_MAJOR_ALLOCATED_WORDS)           \
  X(EV_C_MAJOR_ALLOCATED_WORK) X(EV_C_MAJOR_DEPENDENT_WORK) X(EV_C_MAJOR_EXTRA_WORK)               \
  X(EV_C_MAJOR_WORK_COUNTER) X(EV_C_MAJOR_ALLOC_COUNTER) X(EV_C_MAJOR_SLICE_TARGET)                \
  X(EV_C_MAJOR_SLICE_BUDGET) X(EV_C_MINOR_ALLOCATED_WORDS) X(EV_C_MINOR_PROMOTED_WORDS)

#define VORN_EV_ENUMERATOR(name) name,
enum ev_runtime_phase { VORN_RUNTIME_PHASES(VORN_EV_ENUMERATOR) EV_RUNTIME_PHASE_COUNT };
enum ev_runtime_counter { VORN_RUNTIME_COUNTERS(VORN_EV_ENUMERATOR) EV_RUNTIME_COUNTER_COUNT };
#undef VORN_EV_ENUMERATOR

constexpr int RUNTIME_EVENTS_ALLOC_BUCKETS = 20;

// The file's total size for n domain slots of W words each.
constexpr uint64_t vorn_runtime_events_file_size(uint64_t n, uint64_t w) {
  return (w + 10) * n * 8 + 64 + RUNTIME_EVENTS_NAMES_SIZE;
}
