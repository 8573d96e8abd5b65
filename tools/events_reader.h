// Reading a runtime-events file, while the program that writes it runs or afterwards, and
// summarising the collector's pauses that it records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "vorn/runtime_events_format.h"

namespace vorntool {

struct trace_event {
  unsigned ring = 0;  // the domain slot that wrote it
  uint64_t time = 0;  // nanoseconds of the writer's monotonic clock
  bool user = false;
  unsigned type = 0;  // an ev_runtime_message_type, or for user events an ev_user_message_type
  unsigned id = 0;
  std::vector<uint64_t> payload;
};

// A mapped events file. Each poll returns the events written since the previous one, in time
// order; events the writer overwrote before they were read are counted as lost.
class events_file {
public:
  explicit events_file(const std::string &path);  // throws std::runtime_error
  ~events_file();
  events_file(const events_file &) = delete;
  events_file &operator=(const events_file &) = delete;

  std::vector<trace_event> poll();
  uint64_t lost_words() const { return lost_; }
  const runtime_events_metadata_header &metadata() const { return *meta_; }
  // The name of user event `id` ("" when none is recorded).
  std::string user_event_name(unsigned id) const;
  // Whether a process still maps the file shared and writable, as its writer does until it
  // stops tracing (under an emulator too, whose process maps it). Only processes whose
  // mappings this one may read are seen.
  bool writer_present() const;

private:
  const runtime_events_buffer_header &ring_header(unsigned ring) const;
  const uint64_t *ring_data(unsigned ring) const;
  void read_ring(unsigned ring, std::vector<trace_event> &out);

  void *map_ = nullptr;
  size_t size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  const runtime_events_metadata_header *meta_ = nullptr;
  std::vector<uint64_t> cursor_;
  uint64_t lost_ = 0;
};

// Names of the numbered events, as printed ("minor", "major_slice", "ring_start", ...).
std::string phase_name(unsigned id);
std::string counter_name(unsigned id);
std::string lifecycle_name(unsigned id);

// One line describing the event.
std::string describe(const trace_event &e, const events_file &file);

// A phase of the runtime from its beginning to its end, in one ring (nanoseconds).
struct trace_span {
  unsigned ring = 0;
  unsigned phase = 0;
  uint64_t start = 0, end = 0;
  uint64_t duration() const { return end - start; }
};

// The spans of the trace, matched begin to end per ring and phase, and the time each ring's
// events cover; summarised as the collector's pauses (minor collections and major slices).
class pause_summary {
public:
  void add(const trace_event &e);
  const std::vector<trace_span> &spans() const { return spans_; }
  // The durations of the spans of `phase`, in every ring, in the order they ended.
  std::vector<uint64_t> durations(unsigned phase) const;
  // For each pause phase over all rings: count, total, mean, percentiles, maximum and a
  // histogram; then, for each ring and for all of them, the time spent in pauses and its share
  // of the time the trace covers (from its first event to its last).
  std::string report() const;
  // The two histograms as an SVG picture, one panel per phase on the same duration axis,
  // with the median, the 99th percentile and the maximum marked.
  std::string svg() const;
  // One line for every phase that has spans: count, total, 50th/99th percentiles, maximum and
  // the total of each ring (to see which domain waited for which).
  std::string phase_report() const;

private:
  std::string collection_share() const;

  std::map<std::pair<unsigned, unsigned>, std::vector<uint64_t>> open_;  // (ring, phase) -> starts
  std::vector<trace_span> spans_;
  std::map<unsigned, std::pair<uint64_t, uint64_t>> covered_;  // ring -> first, last event time
};

} // namespace vorntool
