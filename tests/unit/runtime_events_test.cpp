// Runtime events inside one process: the file's layout, the ring protocol with its padding and
// overwriting, pausing, and the checks on user event names.
#include <cstdio>
#include <vector>

#include "prim_support.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/runtime_events.h"
#include "vorn/startup_aux.h"

namespace {

// The trace file as it is now.
std::vector<uint64_t> file_words() {
  char_os *path = vorn_runtime_events_current_location();
  EXPECT_NE(path, nullptr);
  std::vector<uint64_t> words;
  if (path == nullptr) return words;
#ifdef _WIN32
  FILE *f = _wfopen(path, L"rb");
#else
  FILE *f = fopen(path, "rb");
#endif
  vorn_stat_free(path);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return words;
  uint64_t w;
  while (fread(&w, sizeof w, 1, f) == 1) words.push_back(w);
  fclose(f);
  return words;
}

struct ring_view {
  runtime_events_metadata_header meta;
  uint64_t head, tail;
  std::vector<uint64_t> data;  // ring 0
};

ring_view ring0() {
  std::vector<uint64_t> w = file_words();
  ring_view r{};
  if (w.size() < 8) return r;
  memcpy(&r.meta, w.data(), sizeof r.meta);
  r.head = w[r.meta.headers_offset / 8];
  r.tail = w[r.meta.headers_offset / 8 + 1];
  r.data.assign(w.begin() + (ptrdiff_t)(r.meta.data_offset / 8),
                w.begin() + (ptrdiff_t)(r.meta.data_offset / 8 + r.meta.ring_size_elements));
  return r;
}

// Tracing with rings of 2^log_words words for the duration of a test.
class RuntimeEvents : public PrimitiveTest {
protected:
  void start(uintnat log_words) {
    saved_ = params()->runtime_events_log_wsize;
    params()->runtime_events_log_wsize = log_words;
    vorn_runtime_events_start();
  }
  void TearDown() override {
    vorn_runtime_events_destroy();
    params()->runtime_events_log_wsize = saved_;
  }
  static vorn_params_t *params() { return const_cast<vorn_params_t *>(vorn_params); }
  uintnat saved_ = 16;
};

using RuntimeEventsDeathTest = RuntimeEvents;

} // namespace

TEST_F(RuntimeEvents, FileLayoutAndTheFirstEvent) {
  start(16);
  std::vector<uint64_t> w = file_words();
  uint64_t n = vorn_params->max_domains;
  EXPECT_EQ(w.size() * 8, (65536 + 10) * n * 8 + 1048640);
  ring_view r = ring0();
  EXPECT_EQ(r.meta.version, 1u);
  EXPECT_EQ(r.meta.max_domains, n);
  EXPECT_EQ(r.meta.ring_header_size_bytes, 80u);
  EXPECT_EQ(r.meta.ring_size_elements, 65536u);
  EXPECT_EQ(r.meta.ring_size_bytes, 65536u * 8);
  EXPECT_EQ(r.meta.headers_offset, 64u);
  EXPECT_EQ(r.meta.data_offset, 64 + 80 * n);
  EXPECT_EQ(r.meta.custom_events_offset, 64 + 80 * n + 8 * 65536 * n);
  // EV_RING_START with the process id comes first: three words.
  EXPECT_EQ(r.head, 0u);
  EXPECT_GE(r.tail, 3u);
  EXPECT_EQ(r.data[0], Event_header(3, EV_RUNTIME, EV_LIFECYCLE, EV_RING_START));
  EXPECT_EQ(r.data[2], (uint64_t)vorn_process_id());
}

TEST_F(RuntimeEvents, FullRingsPadAndOverwriteTheOldest) {
  start(11);  // 2048 words; counters take 3
  ring_view r = ring0();
  const uint64_t w = r.meta.ring_size_elements;
  ASSERT_EQ(w, 2048u);
  // Fill up to a tail that leaves fewer than 3 words before the end of the ring.
  uint64_t tail = r.tail;
  for (uint64_t i = 0; tail % w + 3 <= w; i++, tail += 3)
    vorn_ev_counter(EV_C_MINOR_PROMOTED, 100 + i);
  uint64_t room = w - tail % w;
  // The next event does not fit: the rest of the ring becomes padding, the event goes to
  // position 0, and the oldest events are dropped to make room.
  vorn_ev_counter(EV_C_MINOR_PROMOTED, 999);
  r = ring0();
  EXPECT_EQ(r.data[tail % w], Event_header(room, 0, EV_INTERNAL, 0));
  EXPECT_EQ(r.tail, tail + room + 3);
  EXPECT_LE(r.tail - r.head, w - 1);
  EXPECT_EQ(r.data[0], Event_header(3, EV_RUNTIME, EV_COUNTER, EV_C_MINOR_PROMOTED));
  EXPECT_EQ(r.data[2], 999u);
  // Once more round the ring: the newest is always kept.
  for (uint64_t i = 0; i < w / 3 + 40; i++) {
    vorn_ev_counter(EV_C_MINOR_ALLOCATED, i);
    if (i % 97 != 0 && i + 1 < w / 3 + 40) continue;
    r = ring0();
    ASSERT_LE(r.tail - r.head, w - 1);
    ASSERT_EQ(r.data[(r.tail - 1) % w], i);
  }
}

// Rings hold at least two of the longest events, so that making room always ends; sizes
// beyond what 32-bit offsets address are refused.
TEST_F(RuntimeEvents, RingSizesOutsideTheLayout) {
  for (uintnat log_words : {0u, 1u, 5u}) {
    start(log_words);
    ring_view r = ring0();
    EXPECT_EQ(r.meta.ring_size_elements, 2048u) << log_words;
    // Events of the longest kind still go round the ring.
    for (int i = 0; i < 300; i++) vorn_ev_alloc_flush();
    r = ring0();
    EXPECT_LE(r.tail - r.head, 2047u) << log_words;
    EXPECT_GT(r.tail, 2048u) << log_words;
    TearDown();
  }
}

TEST_F(RuntimeEventsDeathTest, RingSizesBeyondTheAddressSpace) {
  ASSERT_GE(vorn_params->max_domains, 2u);
  EXPECT_DEATH(start(0xffffffff), "Fatal error: Could not create file mapping");
}

TEST_F(RuntimeEvents, PausedTracesWriteOnlyThePauseAndResume) {
  start(10);
  uint64_t before = ring0().tail;
  vorn_runtime_events_pause();
  vorn_runtime_events_pause();
  EXPECT_FALSE(vorn_runtime_events_are_active());
  vorn_ev_begin(EV_MINOR);
  vorn_ev_counter(EV_C_MINOR_ALLOCATED, 1);
  vorn_ev_lifecycle(EV_DOMAIN_SPAWN, 1);
  vorn_ev_alloc(3);
  vorn_ev_alloc_flush();
  ring_view r = ring0();
  EXPECT_EQ(r.tail, before + 3);  // the one pause event
  EXPECT_EQ(r.data[before], Event_header(3, EV_RUNTIME, EV_LIFECYCLE, EV_RING_PAUSE));
  vorn_runtime_events_resume();
  vorn_runtime_events_resume();
  EXPECT_TRUE(vorn_runtime_events_are_active());
  vorn_ev_alloc_flush();
  r = ring0();
  EXPECT_EQ(r.data[before + 3], Event_header(3, EV_RUNTIME, EV_LIFECYCLE, EV_RING_RESUME));
  // The allocation while paused was not counted: the flush that follows holds zeros.
  ASSERT_EQ(r.tail, before + 6 + 22);
  EXPECT_EQ(r.data[before + 6], Event_header(22, EV_RUNTIME, EV_ALLOC, 0));
  EXPECT_EQ(r.data[before + 8 + 3], 0u);
}

TEST_F(RuntimeEvents, UserEventNames) {
  start(10);
  value tag = Val_unit, type = Val_int(EV_USER_ML_TYPE_UNIT);
  std::string longest(127, 'n'), too_long(128, 'n');
  value record = vorn_runtime_events_user_register(str(longest.c_str()), tag, type);
  EXPECT_EQ(text(Field(record, 1)), longest);
  EXPECT_EQ(raised_text([&] {
              vorn_runtime_events_user_register(str(too_long.c_str()), tag, type);
            }),
            "Invalid_argument: Runtime_events.User.register: maximum length for event name exceeded");
  EXPECT_EQ(raised_text([&] {
              vorn_runtime_events_user_register(vorn_alloc_initialized_string(3, "a\0b"), tag, type);
            }),
            "Invalid_argument: Runtime_events.User.register: event name has null characters");
  // The name is in its slot of the file, and resolving finds the same record.
  std::vector<uint64_t> w = file_words();
  const char *names = (const char *)w.data() + ring0().meta.custom_events_offset;
  EXPECT_EQ(std::string(names + Long_val(Field(record, 0)) * 128), longest);
  EXPECT_EQ(vorn_runtime_events_user_resolve(longest.c_str(), type), record);
}
