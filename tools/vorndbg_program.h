// What the debugger knows of the program from its file: the debug events of its DBUG section
// (source positions, frame sizes and variables, by code offset) and the names of its globals
// (SYMB).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "module.h"

namespace vorndbg {

// The program's code is the third code fragment a runtime registers at start, after the
// interpreter's and the callbacks' own code.
constexpr int32_t program_fragment = 3;

struct event_info {
  uint32_t offset = 0;  // in the program's code
  std::string file, defname;
  int line = 0, column = 0;
  int stack_size = -1;  // -1 when the event does not say
  std::vector<vorntool::debug_variable> variables;
};

class program_info {
 public:
  // Reads the executable's sections; throws format_error or runtime_error when they are
  // malformed. A program without DBUG has no events.
  explicit program_info(const std::string &path);

  const std::vector<event_info> &events() const { return events_; }
  const event_info *event_at(uint32_t offset) const;
  // The first event (in code order) on the line, or on the first later line that has one, of
  // files whose name ends with `file` (any file when empty).
  const event_info *event_on_line(const std::string &file, int line) const;
  std::optional<int32_t> global_slot(const std::string &name) const;

 private:
  void read_events(const std::string &dbug);
  std::vector<event_info> events_;  // by offset
  std::map<std::string, int32_t> globals_;
};

// "FILE:LINE:COLUMN in DEFINITION".
std::string describe(const event_info &e);

} // namespace vorndbg
