/*
 * Maps a runtime-events file, copies new events out of its rings and turns them into text lines or
 * pause statistics. The constructor checks the header once, and the ring accessors rely on that
 * check for the ring geometry. poll() runs read_ring() over every ring, which moves that ring's
 * cursor, and then merges the batch by time. A caller passes the events to describe() for a line
 * each, or to pause_summary::add(), which pairs begins with ends and so needs them in time order.
 * report() and svg() read the durations gathered so far and change nothing.
 */
#include "events_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace vorntool {

namespace {

// "EV_C_MINOR_PROMOTED" -> "minor_promoted"
std::string printed_name(const char *enumerator) {
  std::string s = enumerator;
  // The rfind from position 0 matches at the very start or not at all. Counters lose the five
  // characters of "EV_C_"; other enumerators lose three, so EV_RING_START becomes ring_start.
  s.erase(0, s.rfind("EV_C_", 0) == 0 ? 5 : 3);
  for (char &c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Expanding the format header's own lists keeps these tables in step with it: a name's index is
// its position in the list, and name_in() uses the event id as that index.
#define VORN_EV_NAME(name) #name,
const char *const phase_names[] = {VORN_RUNTIME_PHASES(VORN_EV_NAME)};
const char *const counter_names[] = {VORN_RUNTIME_COUNTERS(VORN_EV_NAME)};
#undef VORN_EV_NAME
// Written out by hand, so the order must follow the numeric lifecycle ids: EV_RING_START answers
// to id 0 and EV_DOMAIN_TERMINATE to id 7.
const char *const lifecycle_names[] = {"EV_RING_START",     "EV_RING_STOP",   "EV_RING_PAUSE",
                                       "EV_RING_RESUME",    "EV_FORK_PARENT", "EV_FORK_CHILD",
                                       "EV_DOMAIN_SPAWN",   "EV_DOMAIN_TERMINATE"};

// N is deduced from the array, so the bound follows the table. An id beyond it still prints:
// lifecycle id 9 gives "event_9".
template <size_t N> std::string name_in(const char *const (&names)[N], unsigned id) {
  return id < N ? printed_name(names[id]) : "event_" + std::to_string(id);
}

} // namespace

std::string phase_name(unsigned id) { return name_in(phase_names, id); }
std::string counter_name(unsigned id) { return name_in(counter_names, id); }
std::string lifecycle_name(unsigned id) { return name_in(lifecycle_names, id); }

// ---- The file ----

events_file::events_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd == -1) throw std::runtime_error(path + ": " + std::strerror(errno));
  struct stat st;
  // The size is tested before mapping because the header fields are read straight from the mapped
  // bytes.
  if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(runtime_events_metadata_header)) {
    close(fd);
    throw std::runtime_error(path + ": not a runtime-events file (too short)");
  }
  size_ = (size_t)st.st_size;
  // A shared mapping lets later polls see what a running writer adds. It stays valid after the
  // descriptor is closed.
  map_ = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map_ == MAP_FAILED) throw std::runtime_error(path + ": cannot map: " + std::strerror(errno));
  meta_ = (const runtime_events_metadata_header *)map_;
  const runtime_events_metadata_header &m = *meta_;
  // The ring size must be a power of two because read_ring() wraps positions with a mask: 1024 &
  // 1023 is 0, while 1000 & 999 is not. The last two tests keep the name table inside the file and
  // the ring data below the name table.
  bool sane = m.version == RUNTIME_EVENTS_VERSION && m.max_domains > 0 &&
              m.ring_size_elements > 0 && (m.ring_size_elements & (m.ring_size_elements - 1)) == 0 &&
              m.ring_header_size_bytes == sizeof(runtime_events_buffer_header) &&
              m.custom_events_offset + RUNTIME_EVENTS_NAMES_SIZE <= size_ &&
              m.data_offset + m.max_domains * m.ring_size_elements * 8 <= m.custom_events_offset;
  if (!sane) {
    // The destructor does not run when a constructor throws, so the mapping has to be released
    // here.
    munmap(map_, size_);
    throw std::runtime_error(path + ": not a runtime-events file (bad header)");
  }
  cursor_.assign(m.max_domains, 0);
}

events_file::~events_file() { munmap(map_, size_); }

const runtime_events_buffer_header &events_file::ring_header(unsigned ring) const {
  return ((const runtime_events_buffer_header *)((const char *)map_ + meta_->headers_offset))[ring];
}

// Rings lie end to end, so with 1024 words per ring, ring 2 starts 2048 words into the data.
const uint64_t *events_file::ring_data(unsigned ring) const {
  return (const uint64_t *)((const char *)map_ + meta_->data_offset) +
         (uint64_t)ring * meta_->ring_size_elements;
}

std::string events_file::user_event_name(unsigned id) const {
  if (id >= RUNTIME_EVENTS_MAX_CUSTOM_EVENTS) return "";
  const char *slot = (const char *)map_ + meta_->custom_events_offset +
                     (uint64_t)id * RUNTIME_EVENTS_MAX_NAME_LENGTH;
  // A name that fills its whole slot has no terminating NUL, hence the bounded length.
  return std::string(slot, strnlen(slot, RUNTIME_EVENTS_MAX_NAME_LENGTH));
}

// Copies the words [from, tail) first, then checks that the writer has not overwritten them
// meanwhile: words below the head it reads afterwards may be torn, and are dropped.
void events_file::read_ring(unsigned ring, std::vector<trace_event> &out) {
  const runtime_events_buffer_header &h = ring_header(ring);
  const uint64_t *data = ring_data(ring);
  // Head, tail and cursor are word positions that keep growing; the mask turns them into indexes.
  // In a ring of 8 words, position 13 is read from index 13 & 7 = 5.
  const uint64_t w = meta_->ring_size_elements, mask = w - 1;
  uint64_t tail = h.ring_tail.load(std::memory_order_acquire);
  uint64_t from = std::max(cursor_[ring], h.ring_head.load(std::memory_order_acquire));
  std::vector<uint64_t> words(tail - from);
  for (uint64_t i = from; i < tail; i++) words[i - from] = data[i & mask];
  uint64_t head = h.ring_head.load(std::memory_order_acquire);
  // Parsing has to begin on an event header, which the new head must therefore point to. If 100
  // was the first word copied and the head has since moved to 108, parsing starts at words[8].
  uint64_t start = std::max(from, head);
  lost_ += start - cursor_[ring];
  for (uint64_t i = start; i < tail;) {
    uint64_t header = words[i - from];
    uint64_t len = Event_length(header);
    if (len == 0 || i + len > tail) break;  // never written so: stop rather than misread
    // Internal runtime events are skipped. User events number their types separately, so one whose
    // type happens to equal EV_INTERNAL must still be kept.
    if (Event_type(header) != EV_INTERNAL || Event_category(header) == EV_USER) {
      trace_event e;
      e.ring = ring;
      e.user = Event_category(header) == EV_USER;
      e.type = (unsigned)Event_type(header);
      e.id = (unsigned)Event_id(header);
      // The length counts the header itself: an event of length 4 is a header, a time and two
      // payload words.
      e.time = len > 1 ? words[i + 1 - from] : 0;
      e.payload.assign(words.begin() + (ptrdiff_t)(i + 2 - from),
                       words.begin() + (ptrdiff_t)(i + len - from));
      out.push_back(std::move(e));
    }
    i += len;
  }
  cursor_[ring] = tail;
}

std::vector<trace_event> events_file::poll() {
  std::vector<trace_event> out;
  for (unsigned ring = 0; ring < meta_->max_domains; ring++) read_ring(ring, out);
  // Rings were appended one after another, so the batch needs merging. Stability keeps events of
  // equal time in the order their ring recorded them, which matters for a begin and end in the
  // same nanosecond.
  std::stable_sort(out.begin(), out.end(),
                   [](const trace_event &a, const trace_event &b) { return a.time < b.time; });
  return out;
}

// ---- Printing ----

static std::string custom_bytes(const std::vector<uint64_t> &payload) {
  // The last byte of the last word tells how many of that word's bytes are padding.
  std::string bytes(payload.size() * 8, '\0');
  memcpy(bytes.data(), payload.data(), bytes.size());
  // The count byte itself goes too, hence the extra 1: a single word whose last byte is 2 leaves 8
  // - 1 - 2 = 5 bytes. Capping at 7 keeps a larger value from reaching beyond the last word.
  if (!bytes.empty()) bytes.resize(bytes.size() - 1 - std::min<size_t>((unsigned char)bytes.back(), 7));
  std::ostringstream out;
  out << std::hex;
  for (unsigned char c : bytes) out << (c < 16 ? "0" : "") << (unsigned)c;
  return out.str();
}

static std::string describe_user(const trace_event &e, const events_file &file) {
  std::string name = file.user_event_name(e.id);
  std::string text = "user " + (name.empty() ? "#" + std::to_string(e.id) : name);
  switch (e.type) {
    case EV_USER_MSG_TYPE_UNIT: return text;
    case EV_USER_MSG_TYPE_INT:
      return text + " " + std::to_string(e.payload.empty() ? 0 : (int64_t)e.payload[0]);
    case EV_USER_MSG_TYPE_SPAN_BEGIN: return text + " begin";
    case EV_USER_MSG_TYPE_SPAN_END: return text + " end";
    case EV_USER_MSG_TYPE_CUSTOM: return text + " " + custom_bytes(e.payload);
  }
  return text + " type " + std::to_string(e.type);
}

std::string describe(const trace_event &e, const events_file &file) {
  std::ostringstream out;
  out << "ring " << e.ring << " " << e.time << " ";
  if (e.user) return out.str() + describe_user(e, file);
  // A missing payload reads as 0, which a counter prints, whereas a lifecycle line leaves the
  // value out.
  uint64_t word = e.payload.empty() ? 0 : e.payload[0];
  switch (e.type) {
    case EV_LIFECYCLE:
      out << "lifecycle " << lifecycle_name(e.id);
      if (!e.payload.empty()) out << " " << (int64_t)word;
      break;
    case EV_BEGIN: out << "begin " << phase_name(e.id); break;
    case EV_EXIT: out << "end " << phase_name(e.id); break;
    case EV_COUNTER: out << "counter " << counter_name(e.id) << " " << word; break;
    case EV_ALLOC:
      out << "alloc";
      for (uint64_t n : e.payload) out << " " << n;
      break;
    default: out << "type " << e.type << " id " << e.id;
  }
  return out.str();
}

// ---- Pauses ----

void pause_summary::add(const trace_event &e) {
  // User events have ids of their own, which would otherwise be mistaken for runtime phases.
  if (e.user) return;
  auto key = std::make_pair(e.ring, e.id);
  if (e.type == EV_BEGIN) {
    open_[key].push_back(e.time);
  } else if (e.type == EV_EXIT) {
    std::vector<uint64_t> &starts = open_[key];
    if (starts.empty()) return;  // its beginning was overwritten or before the trace
    // Spans of one phase may nest within a ring, so an end closes the most recently opened begin.
    uint64_t start = starts.back();
    starts.pop_back();
    // An end earlier than its begin counts as 0, since the unsigned subtraction would wrap to a
    // huge duration.
    durations_[e.id].push_back(e.time >= start ? e.time - start : 0);
  }
}

namespace {

const unsigned pause_phases[] = {EV_MINOR, EV_MAJOR_SLICE};

// Bucket 0: under 1 us; bucket k > 0: [2^(k-1), 2^k) us.
unsigned bucket_of(uint64_t ns) {
  // The result is the bit length of the whole microseconds: 5000 ns is 5 us, binary 101, so three
  // shifts give bucket 3, which covers 4 to 8 us.
  unsigned b = 0;
  for (uint64_t us = ns / 1000; us > 0; us >>= 1) b++;
  return b;
}

std::string bucket_label(unsigned b) {
  // Labels show the bucket's lower bound, cut to whole decimal units: bucket 11 starts at 1024 us
  // and reads "1ms".
  auto us = [](uint64_t n) {
    return n >= 1000000 ? std::to_string(n / 1000000) + "s"
           : n >= 1000  ? std::to_string(n / 1000) + "ms"
                        : std::to_string(n) + "us";
  };
  return b == 0 ? "<1us" : us((uint64_t)1 << (b - 1));
}

std::vector<uint64_t> histogram(const std::vector<uint64_t> &d) {
  std::vector<uint64_t> h;
  for (uint64_t ns : d) {
    unsigned b = bucket_of(ns);
    if (h.size() <= b) h.resize(b + 1, 0);
    h[b]++;
  }
  return h;
}

// Nearest-rank percentile of sorted durations.
uint64_t percentile(const std::vector<uint64_t> &sorted, double p) {
  // Adding just under 1 before truncating rounds the rank up: the median of 5 values is 2.5 +
  // 0.999999, so rank 3. The list must not be empty, which report() ensures.
  size_t rank = (size_t)(p / 100.0 * (double)sorted.size() + 0.999999);
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string micros(uint64_t ns) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << (double)ns / 1000.0 << "us";
  return out.str();
}

} // namespace

std::string pause_summary::report() const {
  std::ostringstream out;
  for (unsigned phase : pause_phases) {
    auto it = durations_.find(phase);
    out << phase_name(phase) << " pauses: ";
    if (it == durations_.end() || it->second.empty()) {
      out << "none\n";
      continue;
    }
    // Sorting a copy leaves the stored durations in arrival order, as a const method must.
    std::vector<uint64_t> d = it->second;
    std::sort(d.begin(), d.end());
    uint64_t total = 0;
    for (uint64_t ns : d) total += ns;
    out << d.size() << ", total " << micros(total) << ", mean " << micros(total / d.size())
        << ", p50 " << micros(percentile(d, 50)) << ", p90 " << micros(percentile(d, 90))
        << ", p99 " << micros(percentile(d, 99)) << ", max " << micros(d.back()) << "\n";
    std::vector<uint64_t> h = histogram(d);
    uint64_t most = *std::max_element(h.begin(), h.end());
    for (unsigned b = 0; b < h.size(); b++) {
      if (h[b] == 0) continue;
      // Rounding up gives a rare bucket at least one mark: with a peak of 200, a count of 1 gives
      // (50 + 199) / 200 = 1.
      std::string bar((size_t)((h[b] * 50 + most - 1) / most), '#');
      out << "  " << std::string(6 - std::min<size_t>(6, bucket_label(b).size()), ' ')
          << bucket_label(b) << " " << bar << " " << h[b] << "\n";
    }
  }
  return out.str();
}

std::string pause_summary::svg() const {
  // Each phase gets a band of 260: 40 above the plot, 180 for the bars and 40 below for labels.
  // The total height of two bands matches the two entries of pause_phases.
  const int width = 720, chart = 260, top = 40, left = 60, plot_w = 620, plot_h = 180;
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
      << chart * 2 << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  int y0 = 0;
  for (unsigned phase : pause_phases) {
    auto it = durations_.find(phase);
    std::vector<uint64_t> h = it == durations_.end() ? std::vector<uint64_t>() : histogram(it->second);
    out << "<text x=\"" << left << "\" y=\"" << y0 + 20 << "\" font-size=\"14\">" << phase_name(phase)
        << " pauses (" << (it == durations_.end() ? 0 : it->second.size()) << ")</text>\n";
    int base = y0 + top + plot_h;
    out << "<line x1=\"" << left << "\" y1=\"" << base << "\" x2=\"" << left + plot_w << "\" y2=\""
        << base << "\" stroke=\"black\"/>\n";
    // A phase without pauses still gets its title and axis; the minimum of 1 here and for n below
    // avoids dividing by zero.
    uint64_t most = h.empty() ? 1 : std::max<uint64_t>(1, *std::max_element(h.begin(), h.end()));
    int n = std::max<int>(1, (int)h.size());
    int bar_w = plot_w / n;
    for (int b = 0; b < (int)h.size(); b++) {
      // SVG's y axis points down, so a bar's top is the base line minus its height.
      int bh = (int)((double)h[b] / (double)most * plot_h);
      int x = left + b * bar_w;
      out << "<rect x=\"" << x + 1 << "\" y=\"" << base - bh << "\" width=\"" << bar_w - 2
          << "\" height=\"" << bh << "\" fill=\"steelblue\"><title>" << h[b] << "</title></rect>\n";
      out << "<text x=\"" << x + bar_w / 2 << "\" y=\"" << base + 14
          << "\" text-anchor=\"middle\">" << bucket_label(b) << "</text>\n";
      if (h[b] > 0)
        out << "<text x=\"" << x + bar_w / 2 << "\" y=\"" << base - bh - 3
            << "\" text-anchor=\"middle\">" << h[b] << "</text>\n";
    }
    y0 += chart;
  }
  out << "</svg>\n";
  return out.str();
}

} // namespace vorntool
