// What the debugger knows of the program from its file: the debug events of its DBUG and DBGS
// sections (source positions, frame sizes and variables with their types, by code offset), the
// calls they describe (from its CODE), its data types (DTYP) and the names of its globals (SYMB).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "module.h"
#include "vorndbg_values.h"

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
  bool before = false;  // the start of a statement, before its code
  // An event at the return address of a call describes that call: its offset, and the words
  // the call takes off the stack (its arguments and return frame), which the frame holds more
  // of before the call than at the event.
  std::optional<uint32_t> call;
  int call_words = 0;
};

// A position of the code as the debugger describes it: the event of the place, and the words
// the frame holds there beyond those of the event (a call's arguments, before the call).
struct place {
  const event_info *event = nullptr;
  int extra_words = 0;

  // The words of the frame's own stack there, when the event says.
  std::optional<int32_t> stack_size() const;
  // The index of a variable there: its local index moved by the extra words.
  int index_of(const vorntool::debug_variable &v) const;
};

class program_info {
 public:
  // Reads the executable's sections; throws format_error or runtime_error when they are
  // malformed. A program without DBUG and DBGS has no events.
  explicit program_info(const std::string &path);

  const std::vector<event_info> &events() const { return events_; }
  const event_info *event_at(uint32_t offset) const;
  // The place at an offset as a caller's frame stands there: its event (after a call), else
  // the call an event describes there.
  place place_at(uint32_t offset) const;
  // The place where the program stops at an offset: the statement that starts there, else as
  // place_at.
  place stop_at(uint32_t offset) const;
  // The first event (in code order) on the line, or on the first later line that has one, of
  // files named `file` or whose name ends with "/" and `file`.
  const event_info *event_on_line(const std::string &file, int line) const;
  // Where a breakpoint on the line stops first: before the call that line's first event
  // describes, else at that event (the start of a statement). None when no line from there on
  // has an event.
  std::optional<std::pair<uint32_t, place>> line_start(const std::string &file, int line) const;
  std::optional<int32_t> global_slot(const std::string &name) const;
  // The number of fields of the global data (0 when SYMB does not say).
  int32_t global_count() const { return global_count_; }
  // Whether an instruction of the code starts at the offset.
  bool starts_instruction(uint32_t offset) const { return instructions_.count(offset) != 0; }
  // The file of the program's last module with events but the exit module the toolchain links
  // after it: the file a line without one names before the program stops.
  const std::string &main_file() const { return main_file_; }
  const type_table &types() const { return types_; }

 private:
  // The events of DBUG (after calls) or DBGS (before statements).
  void read_events(const std::string &section, const std::string &dbug);
  void read_code(const std::string &code);
  std::vector<event_info> events_;  // by offset
  std::map<uint32_t, const event_info *> calls_;  // by the call's offset
  std::set<uint32_t> instructions_;               // their offsets
  std::map<std::string, int32_t> globals_;
  int32_t global_count_ = 0;
  std::string main_file_;
  type_table types_;
};

// "FILE:LINE:COLUMN in DEFINITION", the column counted from 1.
std::string describe(const event_info &e);

} // namespace vorndbg
