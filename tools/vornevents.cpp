// vornevents: reads a runtime-events file, while its program runs (--follow) or afterwards,
// prints its events and summarises the collector's pauses.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "events_reader.h"

namespace {

const char usage[] =
    "usage: vornevents [options] FILE.events\n"
    "  --follow      keep reading while the program runs, until its trace stops\n"
    "  --quiet       print no events, only the summary\n"
    "  --summary     print the pause summary after the events\n"
    "  --svg FILE    write the pause histograms as an SVG picture\n";

struct options {
  std::string file, svg;
  bool follow = false, quiet = false, summary = false;
};

// Fails, so that main prints the usage, on an unknown option, a second file name or no file name
// at all.
bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--follow") o.follow = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--summary") o.summary = true;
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

} // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::cerr << usage;
    return 2;
  }
  try {
    vorntool::events_file file(o.file);
    vorntool::pause_summary pauses;
    // The stop event ends the loop only after its whole batch has been handled, so events behind
    // it are still printed and counted.
    for (bool stopped = false; !stopped;) {
      std::vector<vorntool::trace_event> events = file.poll();
      for (const vorntool::trace_event &e : events) {
        if (!o.quiet) std::cout << vorntool::describe(e, file) << "\n";
        // Outside the quiet test, since the summary and the SVG need the events that --quiet
        // hides.
        pauses.add(e);
        stopped = stopped || is_ring_stop(e);
      }
      if (!o.follow) break;
      // Waits between polls to avoid spinning, but not once the trace has stopped.
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (file.lost_words() > 0)
      std::cout << file.lost_words() << " words of events were overwritten before they were read\n";
    if (o.summary || o.quiet) std::cout << pauses.report();
    if (!o.svg.empty()) {
      std::ofstream out(o.svg);
      out << pauses.svg();
      // A failed open also leaves the stream in a failed state, so it is caught here too.
      if (!out) throw std::runtime_error(o.svg + ": cannot write");
    }
  } catch (const std::exception &e) {
    std::cerr << "vornevents: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
