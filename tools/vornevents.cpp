// vornevents: reads a runtime-events file, while its program runs (--follow) or afterwards,
// prints its events and summarises the collector's pauses.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "events_reader.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vornevents [options] FILE.events\n"
    "  --follow      keep reading while the program runs, until its trace stops or the\n"
    "                program ends without stopping it\n"
    "  --quiet       print no events, only the summary\n"
    "  --summary     print the pause summary after the events\n"
    "  --phases      print the durations of every phase after the events, in total and per ring\n"
    "  --svg FILE    write the pause histograms as an SVG picture\n";

struct options {
  std::string file, svg;
  bool follow = false, quiet = false, summary = false, phases = false;
};

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--follow") o.follow = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--summary") o.summary = true;
    else if (a == "--phases") o.phases = true;
    else if (a == "--svg" && i + 1 < argc) o.svg = argv[++i];
    else if (a[0] != '-' && o.file.empty()) o.file = a;
    else return false;
  }
  return !o.file.empty();
}

// The user flag is tested first so that a program's own event with the same type and id cannot end
// --follow.
bool is_ring_stop(const vorntool::trace_event &e) {
  return !e.user && e.type == EV_LIFECYCLE && e.id == EV_RING_STOP;
}

// Reads the events as they are written, handing each batch to `take` (which says whether the
// trace stopped), until the trace stops: true; or until its writer is gone without stopping
// it, which is asked after each half second without events: false.
template <class Take> bool follow(vorntool::events_file &file, Take take) {
  using clock = std::chrono::steady_clock;
  auto idle_since = clock::now();
  while (true) {
    std::vector<vorntool::trace_event> events = file.poll();
    if (take(events)) return true;
    auto now = clock::now();
    if (!events.empty()) {
      idle_since = now;
    } else if (now - idle_since >= std::chrono::milliseconds(500)) {
      if (!file.writer_present()) return take(file.poll());  // what it wrote before it went
      idle_since = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<options>(argc, argv, "vornevents", usage, parse, [](const options &o) {
    vorntool::events_file file(o.file);
    vorntool::pause_summary pauses;
    auto take = [&](const std::vector<vorntool::trace_event> &events) {
      bool stopped = false;
      for (const vorntool::trace_event &e : events) {
        if (!o.quiet) std::cout << vorntool::describe(e, file) << "\n";
        pauses.add(e);
        stopped = stopped || is_ring_stop(e);
      }
      if (o.follow) std::cout.flush();  // each batch as it comes, for a reader at the other end
      return stopped;
    };
    if (!o.follow) take(file.poll());
    else if (!follow(file, take))
      std::cerr << "vornevents: " << o.file << ": the program ended without stopping its trace\n";
    if (file.lost_words() > 0)
      std::cout << file.lost_words() << " words of events were overwritten before they were read\n";
    if (o.summary || (o.quiet && !o.phases)) std::cout << pauses.report();
    if (o.phases) std::cout << pauses.phase_report();
    if (!o.svg.empty()) {
      std::ofstream out(o.svg);
      out << pauses.svg();
      if (!out) throw std::runtime_error(o.svg + ": cannot write");
    }
    return 0;
  });
}
