// Runtime events end to end: programs that trace themselves, and the file they write read back
// with the toolchain's reader, after the program has ended and while it still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "events_reader.h"
#include "harness.h"

using vorntool::trace_event;

namespace {

// The one events file in `dir`, if there is one yet.
std::optional<std::string> events_file_in(const std::string &dir) {
  // Stays empty when the directory cannot be opened or holds no match, so a caller can simply ask
  // again later. With several matches the last one read would win.
  std::optional<std::string> found;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // The suffix is 7 characters long and the size must exceed that, so "12.events" matches but a
    // bare ".events" does not.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".events") == 0) found = dir + "/" + name;
  }
  closedir(d);
  return found;
}

// The path of the events file a program running in `dir` writes, once the runtime has filled in
// its header; none if `waiting` says to stop before that.
std::optional<std::string> wait_for_trace(const std::string &dir, const std::function<bool()> &waiting) {
  std::optional<std::string> path;
  while (!(path = events_file_in(dir)) && waiting())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (path && waiting()) {
    try {
      vorntool::events_file file(*path);
      return path;
    } catch (const std::exception &) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return std::nullopt;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An event carries only a numeric id; the name comes from the file it was read from, so e and f
// must belong together.
bool is_user(const trace_event &e, const vorntool::events_file &f, const std::string &name) {
  return e.user && f.user_event_name(e.id) == name;
}

bool is_lifecycle(const trace_event &e, unsigned id) {
  return !e.user && e.type == EV_LIFECYCLE && e.id == id;
}

// Each print marks a state the test checks: no path before start, a path after it, then paused and
// active. Pause and resume are called twice in a row to show that the second call adds no event.
// The paused event is written while tracing is off and must not turn up in the file. The loop
// builds 30 lists of 2000 cells, 60,000 in all, to force minor collections.
const char traced_program[] = R"(
(define (make n) (if (= n 0) (list) (Cons n (make (- n 1)))))
(define (serialise buf s)
  (Bytes.blit_string s 0 buf 0 (String.length s))
  (String.length s))
(define unit_event (Runtime_events.register "unit" () Runtime_events.type_unit))
(define int_event (Runtime_events.register "count" () Runtime_events.type_int))
(define span_event (Runtime_events.register "phase" () Runtime_events.type_span))
(define custom_event (Runtime_events.register "blob" () (Runtime_events.type_custom serialise)))
(define paused_event (Runtime_events.register "paused" () Runtime_events.type_unit))
(print_string (match (Runtime_events.path ()) ((Some p) "path ") (None "none ")))
(Runtime_events.start ())
(print_string (match (Runtime_events.path ()) ((Some p) "path ") (None "none ")))
(Runtime_events.write span_event Runtime_events.Begin)
(for (i 1 30) (make 2000))
(Gc.full_major ())
(Runtime_events.write unit_event ())
(Runtime_events.write int_event -5)
(Runtime_events.write custom_event "thirteen byte")
(Runtime_events.write span_event Runtime_events.End)
(Runtime_events.pause ())
(Runtime_events.pause ())
(print_string (if (Runtime_events.are_active ()) "active " "paused "))
(Runtime_events.write paused_event ())
(Gc.minor ())
(Runtime_events.resume ())
(Runtime_events.resume ())
(print_string (if (Runtime_events.are_active ()) "active" "paused"))
)";

} // namespace

TEST(RuntimeEvents, ProgramTraceReadBackInOrder) {
  std::string dir = harness::make_scratch_directory("events-trace");
  std::string exe = harness::make_core_executable("traced", traced_program);
  auto r = harness::run(exe, {},
                        {{"NUVEX_RUNTIME_EVENTS_DIR", dir}, {"NUVEX_RUNTIME_EVENTS_PRESERVE", "1"},
                         {"VORNRUNPARAM", "s=4k"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "none path paused active");
  std::optional<std::string> path = events_file_in(dir);
  ASSERT_TRUE(path) << "no events file in " << dir;

  vorntool::events_file file(*path);
  std::vector<trace_event> events = file.poll();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(file.lost_words(), 0u);
  EXPECT_TRUE(is_lifecycle(events.front(), EV_RING_START));
  ASSERT_EQ(events.front().payload.size(), 1u);
  EXPECT_NE(events.front().payload[0], 0u);  // the process id
  // The trace stops at exit; only the stop-the-world section that removes the file follows.
  auto stop = std::find_if(events.begin(), events.end(),
                           [](const trace_event &e) { return is_lifecycle(e, EV_RING_STOP); });
  ASSERT_NE(stop, events.end());
  for (auto e = stop + 1; e != events.end(); ++e)
    EXPECT_TRUE(!e->user && e->type == EV_BEGIN && e->id == EV_STW_LEADER) << vorntool::describe(*e, file);
  for (size_t i = 1; i < events.size(); i++) EXPECT_LE(events[i - 1].time, events[i].time);

  // The user events in the order written, and nothing while paused.
  std::vector<std::string> user;
  for (const trace_event &e : events)
    if (e.user) user.push_back(vorntool::describe(e, file).substr(vorntool::describe(e, file).find("user")));
  std::vector<std::string> expected = {"user phase begin", "user unit", "user count -5",
                                       "user blob 7468697274656" "56e2062797465",  // "thirteen byte"
                                       "user phase end"};
  EXPECT_EQ(user, expected);
  for (const trace_event &e : events)
    if (is_user(e, file, "blob")) {
      ASSERT_EQ(e.payload.size(), 2u);
      EXPECT_EQ(e.payload[1] >> 56, 2u);  // 16 - 13 - 1 bytes of padding after the text
    }

  // One pause and one resume, with nothing between them.
  size_t pause = 0, resume = 0, pauses = 0, resumes = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (is_lifecycle(events[i], EV_RING_PAUSE)) pause = i, pauses++;
    if (is_lifecycle(events[i], EV_RING_RESUME)) resume = i, resumes++;
  }
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(resumes, 1u);
  EXPECT_EQ(resume, pause + 1);

  // Minor collections and the explicit full major collection, as matched spans.
  vorntool::pause_summary spans;
  for (const trace_event &e : events) spans.add(e);
  EXPECT_GE(spans.durations(EV_MINOR).size(), 5u);
  EXPECT_EQ(spans.durations(EV_EXPLICIT_GC_FULL_MAJOR).size(), 1u);
  EXPECT_NE(spans.report().find("minor pauses: "), std::string::npos);
  EXPECT_NE(spans.svg().find("<rect"), std::string::npos);
}

TEST(RuntimeEvents, FileReadWhileTheProgramRuns) {
  std::string dir = harness::make_scratch_directory("events-live");
  std::string go = dir + "/go";
  std::string exe = harness::make_core_executable("live", R"(
(define ready (Runtime_events.register "ready" () Runtime_events.type_unit))
(Gc.minor ())
(Runtime_events.write ready ())
(while (not (Sys.file_exists (vector-ref Sys.argv 1))) ())
(print_string "went")
)");
  harness::outcome r;
  std::atomic<bool> ended{false};
  std::thread program([&] {
    r = harness::run(exe, {go},
                     {{"NUVEX_RUNTIME_EVENTS_DIR", dir}, {"NUVEX_RUNTIME_EVENTS_START", "1"},
                      {"NUVEX_RUNTIME_EVENTS_PRESERVE", "1"}});
    ended = true;
  });
  bool saw_ready = false, saw_minor = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto waiting = [&] { return !ended && std::chrono::steady_clock::now() < deadline; };
  if (std::optional<std::string> path = wait_for_trace(dir, waiting)) {
    vorntool::events_file file(*path);
    while (!saw_ready && waiting()) {
      for (const trace_event &e : file.poll()) {
        saw_ready = saw_ready || is_user(e, file, "ready");
        saw_minor = saw_minor || (!e.user && e.type == EV_BEGIN && e.id == EV_MINOR);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::ofstream(go) << "go";
  program.join();
  EXPECT_TRUE(saw_ready) << "the running program's event was not read";
  EXPECT_TRUE(saw_minor);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "went");
}

// An uncaught exception ends the program at once, without stopping its trace: a reader
// following the file ends once the program is gone, having printed what it wrote; started
// afterwards, it ends too.
TEST(RuntimeEvents, FollowEndsWhenTheProgramEndsWithoutStoppingItsTrace) {
  std::string dir = harness::make_scratch_directory("events-gone");
  std::string go = dir + "/go", seen = dir + "/seen";
  std::string exe = harness::make_core_executable("gone", R"(
(define ready (Runtime_events.register "ready" () Runtime_events.type_unit))
(Runtime_events.write ready ())
(while (not (Sys.file_exists (vector-ref Sys.argv 1))) ())
(raise Not_found)
)");
  harness::outcome r, follower;
  std::atomic<bool> ended{false};
  std::thread program([&] {
    r = harness::run(exe, {go}, {{"NUVEX_RUNTIME_EVENTS_DIR", dir}, {"NUVEX_RUNTIME_EVENTS_START", "1"}});
    ended = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto waiting = [&] { return !ended && std::chrono::steady_clock::now() < deadline; };
  std::optional<std::string> path = wait_for_trace(dir, waiting);
  std::thread reader;
  if (path) {
    // Status 124: still following after a minute.
    reader = std::thread([&] {
      follower = harness::run_host(
          {"sh", "-c", "exec timeout 60 \"$0\" --follow \"$1\" > \"$2\"", VORN_VORNEVENTS, *path, seen});
    });
    while (file_text(seen).find("user ready") == std::string::npos && waiting())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(go) << "go";
  program.join();
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(path) << "no events file in " << dir;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(follower.status, 0) << follower.err;
  EXPECT_NE(file_text(seen).find("user ready"), std::string::npos);
  EXPECT_NE(follower.err.find("the program ended without stopping its trace"), std::string::npos)
      << follower.err;
  harness::outcome late = harness::run_host({"timeout", "60", VORN_VORNEVENTS, "--follow", *path});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_NE(late.out.find("user ready"), std::string::npos) << late.out;
}
