// The pause summary of a runtime-events file, from a file written here with known spans: the
// statistics and histograms as text, and the SVG picture read back by an XML parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "events_reader.h"

using namespace vorntool;

namespace {

// A file of the temporary directory named for this process too: the tests of a tree run in
// parallel, and so may those of several trees.
std::string temp_path(const std::string &name) {
  return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

// An events file of `rings` rings, each holding the events given to it, in order.
class trace_file {
public:
  explicit trace_file(unsigned rings) : rings_(rings) {}

  void event(unsigned ring, uint64_t time, unsigned type, unsigned id, std::vector<uint64_t> payload = {}) {
    std::vector<uint64_t> &w = words_[ring];
    w.push_back(Event_header(payload.size() + 2, EV_RUNTIME, type, id));
    w.push_back(time);
    w.insert(w.end(), payload.begin(), payload.end());
  }
  // A span of `phase` from `start` lasting `ns` nanoseconds.
  void span(unsigned ring, unsigned phase, uint64_t start, uint64_t ns) {
    event(ring, start, EV_BEGIN, phase);
    event(ring, start + ns, EV_EXIT, phase);
  }

  std::string write(const std::string &name) const {
    const uint64_t w = 1024;
    runtime_events_metadata_header m{RUNTIME_EVENTS_VERSION, rings_, 80, 8 * w, w, 64, 64 + 80 * rings_,
                                     64 + 80 * rings_ + 8 * w * rings_};
    std::string bytes(vorn_runtime_events_file_size(rings_, w), '\0');
    memcpy(bytes.data(), &m, sizeof m);
    for (auto &[ring, words] : words_) {
      uint64_t tail = words.size();
      memcpy(bytes.data() + 64 + 80 * ring + 8, &tail, 8);
      memcpy(bytes.data() + m.data_offset + 8 * w * ring, words.data(), 8 * words.size());
    }
    std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

private:
  uint64_t rings_;
  std::map<unsigned, std::vector<uint64_t>> words_;
};

// The summary of the events file at `path`, which it removes.
pause_summary summary_of(const std::string &path) {
  pause_summary s;
  {
    events_file file(path);
    for (const trace_event &e : file.poll()) s.add(e);
  }
  std::remove(path.c_str());
  return s;
}

// Standard output of a command.
std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Minor collections of 0.5, 1.5, 3 and 3 microseconds and one major slice of 100 in ring 0,
// from 1us to 160us; in ring 1 one minor collection of 3 microseconds from 20us.
trace_file small_trace() {
  trace_file t(2);
  t.event(0, 1000, EV_LIFECYCLE, EV_RING_START, {42});
  uint64_t at = 10000;
  for (uint64_t ns : {500, 1500, 3000, 3000}) t.span(0, EV_MINOR, at += 10000, ns);
  t.span(0, EV_MAJOR_SLICE, at += 10000, 100000);
  t.span(1, EV_MINOR, 20000, 3000);
  return t;
}

} // namespace

TEST(EventsSummary, PauseStatisticsAndHistograms) {
  std::string report = summary_of(small_trace().write("pauses.events")).report();
  EXPECT_NE(report.find("minor pauses: 5, total 11.0us, mean 2.2us, p50 3.0us, p90 3.0us, p99 3.0us, "
                        "max 3.0us\n"
                        "  [0, 1us)   ################# 1\n"
                        "  [1us, 2us) ################# 1\n"
                        "  [2us, 4us) ################################################## 3\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("major_slice pauses: 1, total 100.0us, mean 100.0us, p50 100.0us"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  [64us, 128us) "), std::string::npos) << report;
  // Ring 0's events cover 159us, ring 1's 3us; its collection overlaps ring 0's first one,
  // which the total counts once.
  EXPECT_NE(report.find("time in pauses, per ring:\n"
                        "  ring 0: minor 4 (8.0us), major_slice 1 (100.0us), collecting 108.0us of 159.0us "
                        "traced (67.9%)\n"
                        "  ring 1: minor 1 (3.0us), major_slice 0 (0.0us), collecting 3.0us of 3.0us traced "
                        "(100.0%)\n"
                        "  all rings: collecting 110.5us of 159.0us traced (69.5%)\n"),
            std::string::npos)
      << report;
}

// Every phase with spans, in the order of their numbers, with its count, total, percentiles, maximum and each ring's total.
TEST(EventsSummary, PhasesWithTheTotalOfEachRing) {
  std::string phases = summary_of(small_trace().write("phases.events")).phase_report();
  EXPECT_EQ(phases,
            "minor: 5, total 11.0us, p50 3.0us, p99 3.0us, max 3.0us, per ring 0:8.0us 1:3.0us\n"
            "major_slice: 1, total 100.0us, p50 100.0us, p99 100.0us, max 100.0us, per ring 0:100.0us\n")
      << phases;
}

// The picture parses as XML; both panels put a bucket edge at the same abscissa; the bars,
// their labels and the markers are there.
TEST(EventsSummary, SvgIsWellFormedWithOneDurationAxis) {
  std::string svg_path = temp_path("pauses.svg");
  std::ofstream(svg_path) << summary_of(small_trace().write("pauses.events")).svg();
  // One line per element of interest: "text X CONTENT" and "rect X WIDTH".
  std::string listing = output_of(
      "python3 -c 'import sys, xml.etree.ElementTree as E\n"
      "ns = \"{http://www.w3.org/2000/svg}\"\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "assert root.tag == ns + \"svg\", root.tag\n"
      "for e in root.iter():\n"
      "  if e.tag == ns + \"text\": print(\"text\", e.get(\"x\"), e.text)\n"
      "  if e.tag == ns + \"rect\" and e.get(\"x\"): print(\"rect\", e.get(\"x\"), e.get(\"width\"))\n"
      "' " + svg_path + " 2>&1");
  std::remove(svg_path.c_str());
  std::map<std::string, std::vector<std::string>> abscissae;  // text -> x of each occurrence
  size_t rects = 0;
  std::istringstream in(listing);
  for (std::string kind, x, rest; in >> kind >> x && std::getline(in, rest);) {
    if (kind == "text") abscissae[rest.substr(1)].push_back(x);
    rects += kind == "rect";
  }
  ASSERT_FALSE(abscissae.empty()) << listing;
  EXPECT_EQ(rects, 4u) << listing;  // three buckets of minor collections, one of major slices
  for (const char *edge : {"1us", "2us", "64us", "128us"}) {
    ASSERT_EQ(abscissae[edge].size(), 2u) << edge << "\n" << listing;
    EXPECT_EQ(abscissae[edge][0], abscissae[edge][1]) << edge;
  }
  for (const char *label : {"p50 3.0us", "p99 3.0us", "max 3.0us", "p50 100.0us", "max 100.0us"})
    EXPECT_EQ(abscissae[label].size(), 1u) << label << "\n" << listing;
  bool titled = false;
  for (auto &[text, xs] : abscissae) titled = titled || text.rfind("minor collections: 5 pauses", 0) == 0;
  EXPECT_TRUE(titled) << listing;
}
