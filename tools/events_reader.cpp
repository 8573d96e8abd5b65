#include "events_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(runtime_events_metadata_header)) {
    close(fd);
    throw std::runtime_error(path + ": not a runtime-events file (too short)");
  }
  size_ = (size_t)st.st_size;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  map_ = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map_ == MAP_FAILED) throw std::runtime_error(path + ": cannot map: " + std::strerror(errno));
  meta_ = (const runtime_events_metadata_header *)map_;
  const runtime_events_metadata_header &m = *meta_;
  bool sane = m.version == RUNTIME_EVENTS_VERSION && m.max_domains > 0 &&
              m.ring_size_elements > 0 && (m.ring_size_elements & (m.ring_size_elements - 1)) == 0 &&
              m.ring_header_size_bytes == sizeof(runtime_events_buffer_header) &&
              m.custom_events_offset + RUNTIME_EVENTS_NAMES_SIZE <= size_ &&
              m.data_offset + m.max_domains * m.ring_size_elements * 8 <= m.custom_events_offset;
  if (!sane) {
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

// Reads every process's /proc/PID/maps, whose lines are "start-end perms offset major:minor
// inode path", the numbers in hexadecimal but the inode.
bool events_file::writer_present() const {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(proc)) {
    if (found || !std::isdigit((unsigned char)e->d_name[0])) continue;
    std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
    for (std::string line; !found && std::getline(maps, line);) {
      char perms[8];
      unsigned major_number, minor_number;
      unsigned long long inode;
      if (sscanf(line.c_str(), "%*x-%*x %7s %*x %x:%x %llu", perms, &major_number, &minor_number, &inode) != 4)
        continue;
      found = perms[1] == 'w' && perms[3] == 's' && inode == (unsigned long long)inode_ &&
              makedev(major_number, minor_number) == device_;
    }
  }
  closedir(proc);
  return found;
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
  auto covered = covered_.try_emplace(e.ring, e.time, e.time).first;
  covered->second.first = std::min(covered->second.first, e.time);
  covered->second.second = std::max(covered->second.second, e.time);
  if (e.user) return;
  auto key = std::make_pair(e.ring, e.id);
  if (e.type == EV_BEGIN) {
    open_[key].push_back(e.time);
  } else if (e.type == EV_EXIT) {
    std::vector<uint64_t> &starts = open_[key];
    if (starts.empty()) return;  // its beginning was overwritten or before the trace
    uint64_t start = starts.back();
    starts.pop_back();
    spans_.push_back({e.ring, e.id, start, std::max(start, e.time)});
  }
}

std::vector<uint64_t> pause_summary::durations(unsigned phase) const {
  std::vector<uint64_t> d;
  for (const trace_span &s : spans_)
    if (s.phase == phase) d.push_back(s.duration());
  return d;
}

namespace {

const unsigned pause_phases[] = {EV_MINOR, EV_MAJOR_SLICE};

// Durations go into buckets of powers of two of microseconds: bucket 0 holds [0, 1us),
// bucket k > 0 holds [2^(k-1)us, 2^k us).
unsigned bucket_of(uint64_t ns) {
  // The result is the bit length of the whole microseconds: 5000 ns is 5 us, binary 101, so three
  // shifts give bucket 3, which covers 4 to 8 us.
  unsigned b = 0;
  for (uint64_t us = ns / 1000; us > 0; us >>= 1) b++;
  return b;
}

std::string printed(const char *format, double x) {
  char buf[48];
  snprintf(buf, sizeof buf, format, x);
  return buf;
}

// The lower edge of bucket k, to three significant digits: 0, 1us, 2us, ... 512us, 1.02ms, ...
std::string edge_text(unsigned k) {
  if (k == 0) return "0";
  double us = std::ldexp(1.0, (int)k - 1);
  if (us >= 1e6) return printed("%.3gs", us / 1e6);
  if (us >= 1e3) return printed("%.3gms", us / 1e3);
  return printed("%.3gus", us);
}

std::string bucket_text(unsigned b) { return "[" + edge_text(b) + ", " + edge_text(b + 1) + ")"; }

std::string duration_text(uint64_t ns) {
  if (ns < 1000000) return printed("%.1fus", (double)ns / 1e3);
  if (ns < 1000000000) return printed("%.2fms", (double)ns / 1e6);
  return printed("%.3fs", (double)ns / 1e9);
}

std::string pauses(uint64_t n) { return std::to_string(n) + (n == 1 ? " pause" : " pauses"); }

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

std::vector<uint64_t> sorted(std::vector<uint64_t> d) {
  std::sort(d.begin(), d.end());
  return d;
}

std::string phase_title(unsigned phase) {
  return phase == EV_MINOR ? "minor collections" : phase == EV_MAJOR_SLICE ? "major slices" : phase_name(phase);
}

std::string xml_escaped(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

// The SVG picture: panels stacked, each a histogram over the same buckets, so that one
// duration lies at the same abscissa in every panel.
class histogram_picture {
public:
  explicit histogram_picture(unsigned buckets) : buckets_(buckets), bar_w_((double)plot_w / buckets) {}

  void panel(const std::string &title, const std::vector<uint64_t> &d) {  // d sorted
    int top = y0_ + 56, base = top + plot_h;
    std::string heading = title + ": " + pauses(d.size());
    if (!d.empty())
      heading += ", total " + duration_text(total(d)) + ", mean " + duration_text(total(d) / d.size());
    text(left, y0_ + 20, heading, "font-size=\"14\" font-weight=\"bold\"");
    axes(top, base);
    if (d.empty()) {
      text(left + plot_w / 2, top + plot_h / 2, "no pauses", "text-anchor=\"middle\"");
    } else {
      bars(histogram(d), base);
      markers(d, top, base);
    }
    y0_ += panel_h;
  }

  std::string finish() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(y0_) +
           "\" font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%\" height=\"100%\" "
           "fill=\"white\"/>\n" + out_.str() + "</svg>\n";
  }

private:
  static constexpr int width = 780, left = 80, plot_w = 660, plot_h = 150, panel_h = 270;

  static uint64_t total(const std::vector<uint64_t> &d) {
    uint64_t t = 0;
    for (uint64_t ns : d) t += ns;
    return t;
  }

  // The abscissa of a duration: linear within bucket 0, logarithmic in the others.
  double x_of(uint64_t ns) const {
    unsigned b = bucket_of(ns);
    double us = (double)ns / 1e3;
    double within = b == 0 ? us : std::log2(us / std::ldexp(1.0, (int)b - 1));
    return left + (b + std::min(within, 1.0)) * bar_w_;
  }

  void text(double x, double y, const std::string &s, const std::string &attributes = "") {
    out_ << "<text x=\"" << x << "\" y=\"" << y << "\"" << (attributes.empty() ? "" : " ") << attributes
         << ">" << xml_escaped(s) << "</text>\n";
  }

  void line(double x1, double y1, double x2, double y2, const std::string &attributes) {
    out_ << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2 << "\" "
         << attributes << "/>\n";
  }

  void axes(int top, int base) {
    line(left, top, left, base, "stroke=\"black\"");
    line(left, base, left + plot_w, base, "stroke=\"black\"");
    // Edges far enough apart to be labelled.
    unsigned step = (unsigned)std::ceil(44.0 / bar_w_);
    for (unsigned k = 0; k <= buckets_; k++) {
      double x = left + k * bar_w_;
      line(x, base, x, base + 4, "stroke=\"black\"");
      if (k % step == 0) text(x, base + 16, edge_text(k), "text-anchor=\"middle\"");
    }
    text(left + plot_w / 2, base + 34,
         "pause duration: a bar counts the pauses from its left edge (included) to its right edge (excluded)",
         "text-anchor=\"middle\"");
    out_ << "<text x=\"" << left - 48 << "\" y=\"" << (top + base) / 2 << "\" text-anchor=\"middle\" "
         << "transform=\"rotate(-90 " << left - 48 << " " << (top + base) / 2 << ")\">pauses</text>\n";
  }

  void bars(const std::vector<uint64_t> &h, int base) {
    uint64_t most = *std::max_element(h.begin(), h.end());
    std::vector<uint64_t> ticks = {0, most};
    if (most >= 4) ticks.insert(ticks.begin() + 1, most / 2);
    for (uint64_t tick : ticks) {
      double y = base - (double)tick / (double)most * plot_h;
      line(left - 4, y, left, y, "stroke=\"black\"");
      text(left - 7, y + 4, std::to_string(tick), "text-anchor=\"end\"");
    }
    for (unsigned b = 0; b < h.size(); b++) {
      if (h[b] == 0) continue;
      double bh = (double)h[b] / (double)most * plot_h, x = left + b * bar_w_;
      out_ << "<rect x=\"" << x + 1 << "\" y=\"" << base - bh << "\" width=\"" << std::max(bar_w_ - 2, 1.0)
           << "\" height=\"" << bh << "\" fill=\"steelblue\"><title>"
           << xml_escaped(bucket_text(b) + ": " + pauses(h[b])) << "</title></rect>\n";
      text(x + bar_w_ / 2, base - bh - 3, std::to_string(h[b]), "text-anchor=\"middle\"");
    }
  }

  void markers(const std::vector<uint64_t> &d, int top, int base) {
    struct marker {
      const char *name, *colour;
      uint64_t ns;
    } marks[] = {{"p50", "darkgreen", percentile(d, 50)},
                 {"p99", "darkorange", percentile(d, 99)},
                 {"max", "firebrick", d.back()}};
    int row = 0;
    for (const marker &m : marks) {
      double x = x_of(m.ns);
      line(x, top - 4, x, base, "stroke=\"" + std::string(m.colour) + "\" stroke-dasharray=\"4 3\"");
      // Labels right of their line, or left of it near the right end of the axis.
      bool right = x < left + 0.75 * plot_w;
      text(right ? x + 3 : x - 3, top - 24 + 11 * row++, std::string(m.name) + " " + duration_text(m.ns),
           "fill=\"" + std::string(m.colour) + "\"" + (right ? "" : " text-anchor=\"end\""));
    }
  }

  unsigned buckets_;
  double bar_w_;
  int y0_ = 0;
  std::ostringstream out_;
};

} // namespace

std::string pause_summary::report() const {
  std::ostringstream out;
  for (unsigned phase : pause_phases) {
    std::vector<uint64_t> d = sorted(durations(phase));
    out << phase_name(phase) << " pauses: ";
    if (d.empty()) {
      out << "none\n";
      continue;
    }
    uint64_t total = 0;
    for (uint64_t ns : d) total += ns;
    out << d.size() << ", total " << duration_text(total) << ", mean " << duration_text(total / d.size())
        << ", p50 " << duration_text(percentile(d, 50)) << ", p90 " << duration_text(percentile(d, 90))
        << ", p99 " << duration_text(percentile(d, 99)) << ", max " << duration_text(d.back()) << "\n";
    std::vector<uint64_t> h = histogram(d);
    uint64_t most = *std::max_element(h.begin(), h.end());
    size_t label_w = 0;
    for (unsigned b = 0; b < h.size(); b++) label_w = std::max(label_w, bucket_text(b).size());
    for (unsigned b = 0; b < h.size(); b++) {
      if (h[b] == 0) continue;
      std::string label = bucket_text(b);
      std::string bar((size_t)((h[b] * 50 + most - 1) / most), '#');
      out << "  " << label << std::string(label_w - label.size(), ' ') << " " << bar << " " << h[b] << "\n";
    }
  }
  return out.str() + collection_share();
}

std::string pause_summary::phase_report() const {
  std::map<unsigned, std::vector<uint64_t>> by_phase;
  std::map<unsigned, std::map<unsigned, uint64_t>> by_ring;  // phase -> ring -> total
  for (const trace_span &s : spans_) {
    by_phase[s.phase].push_back(s.duration());
    by_ring[s.phase][s.ring] += s.duration();
  }
  std::ostringstream out;
  for (auto &[phase, spans] : by_phase) {
    std::vector<uint64_t> d = sorted(spans);
    uint64_t total = 0;
    for (uint64_t ns : d) total += ns;
    out << phase_name(phase) << ": " << d.size() << ", total " << duration_text(total) << ", p50 "
        << duration_text(percentile(d, 50)) << ", p99 " << duration_text(percentile(d, 99))
        << ", max " << duration_text(d.back()) << ", per ring";
    for (auto [ring, ns] : by_ring[phase]) out << " " << ring << ":" << duration_text(ns);
    out << "\n";
  }
  return out.str();
}

namespace {

// The length of the union of the spans: nested or overlapping pauses count once.
uint64_t union_length(std::vector<std::pair<uint64_t, uint64_t>> spans) {
  std::sort(spans.begin(), spans.end());
  uint64_t total = 0, reach = 0;
  for (auto [start, end] : spans) {
    uint64_t from = std::max(start, reach);
    if (end > from) total += end - from;
    reach = std::max(reach, end);
  }
  return total;
}

std::string share_text(uint64_t collecting, uint64_t covered) {
  return "collecting " + duration_text(collecting) + " of " + duration_text(covered) + " traced (" +
         (covered == 0 ? std::string("-") : printed("%.1f%%", 100.0 * (double)collecting / (double)covered)) + ")";
}

bool is_pause(const trace_span &s) {
  return std::find(std::begin(pause_phases), std::end(pause_phases), s.phase) != std::end(pause_phases);
}

} // namespace

std::string pause_summary::collection_share() const {
  std::ostringstream out;
  out << "time in pauses, per ring:\n";
  std::vector<std::pair<uint64_t, uint64_t>> all;
  uint64_t first = UINT64_MAX, last = 0;
  for (auto &[ring, covered] : covered_) {
    std::vector<std::pair<uint64_t, uint64_t>> own;
    std::map<unsigned, std::pair<size_t, uint64_t>> phases;  // phase -> count, total
    for (const trace_span &s : spans_) {
      if (s.ring != ring || !is_pause(s)) continue;
      own.emplace_back(s.start, s.end);
      phases[s.phase].first++;
      phases[s.phase].second += s.duration();
    }
    out << "  ring " << ring << ":";
    for (unsigned phase : pause_phases)
      out << " " << phase_name(phase) << " " << phases[phase].first << " (" << duration_text(phases[phase].second)
          << "),";
    out << " " << share_text(union_length(own), covered.second - covered.first) << "\n";
    all.insert(all.end(), own.begin(), own.end());
    first = std::min(first, covered.first);
    last = std::max(last, covered.second);
  }
  if (!covered_.empty()) out << "  all rings: " << share_text(union_length(all), last - first) << "\n";
  return out.str();
}

std::string pause_summary::svg() const {
  std::vector<std::vector<uint64_t>> d;
  unsigned buckets = 1;
  for (unsigned phase : pause_phases) {
    d.push_back(sorted(durations(phase)));
    if (!d.back().empty()) buckets = std::max(buckets, bucket_of(d.back().back()) + 1);
  }
  histogram_picture picture(buckets);
  for (size_t i = 0; i < d.size(); i++) picture.panel(phase_title(pause_phases[i]), d[i]);
  return picture.finish();
}

} // namespace vorntool
