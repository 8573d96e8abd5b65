// The debugger's end of the link with a running program: the requests it sends and the reports
// and replies it reads. Words travel as 32-bit big-endian integers, values as the 4 bytes of
// the program's own words (opaque handles to the debugger).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorndbg {

// A position in the program's code: a code fragment and a byte offset in it.
struct code_pos {
  int32_t fragment = 0;
  int32_t offset = 0;
};

// A frame: its fiber (0 the outermost), its distance in words from the fiber's high end, and
// the code position it stands at.
struct frame_pos {
  int32_t fiber = -1;
  int32_t distance = -1;
  code_pos pc;
};

// What the program reports when it stops.
struct report {
  enum kind_t : char {
    event = 'e',
    breakpoint = 'b',
    exited = 'x',
    trap = 's',
    uncaught_exception = 'u',
    debug_info = 'D',
    code_loaded = 'L',
    code_unloaded = 'U',
  } kind = exited;
  int32_t event_count = 0;
  frame_pos frame;           // for events and breakpoints
  int32_t fragment = 0;      // for code loaded and unloaded
  std::string debug_events;  // for debug information: the marshalled events
};

// A raw value of the program.
using raw_value = uint32_t;

class link {
 public:
  // Takes the connected socket; reads the greeting (the first connection's -1, then the
  // process id).
  explicit link(int fd);
  ~link();
  link(const link &) = delete;
  link &operator=(const link &) = delete;

  int32_t pid() const { return pid_; }

  void set_event(code_pos p) { position_request('e', p); }
  void set_breakpoint(code_pos p) { position_request('B', p); }
  void reset_instruction(code_pos p) { position_request('i', p); }
  // Resumes the program for `events` events; the report of the next stop.
  report go(int32_t events);
  // Lets the program go on to its end, which reports nothing more.
  void release();
  // Ends the program (exit status 0).
  void stop();

  frame_pos initial_frame();
  frame_pos get_frame();
  void set_frame(int32_t fiber, int32_t distance);
  // The frame above the current one, whose own stack takes `size` words; none at the top.
  std::optional<frame_pos> up_frame(int32_t size);
  void set_trap_barrier(int32_t fiber, int32_t distance);
  void set_fork_mode(int32_t mode);

  raw_value local(int32_t i) { return value_request('L', i); }
  raw_value environment(int32_t i) { return value_request('E', i); }
  raw_value global(int32_t i) { return value_request('G', i); }
  raw_value accu();
  uint32_t header(raw_value v);
  // Field i of block v: a value, or the 8 bytes of a float when v is a float array.
  struct field {
    bool is_float = false;
    raw_value v = 0;
    double x = 0;
  };
  field get_field(raw_value v, int32_t i);
  // The marshal message of v (closures allowed), or none when the program cannot marshal it.
  std::optional<std::string> marshal(raw_value v);
  code_pos closure_code(raw_value v);

 private:
  void position_request(char request, code_pos p);
  raw_value value_request(char request, int32_t i);
  void put_byte(char c);
  void put_word(int32_t w);
  void put_value(raw_value v);
  void flush();
  uint8_t get_byte();
  int32_t get_word();
  raw_value get_value();
  std::string get_bytes(size_t n);
  frame_pos get_frame_reply();

  int fd_;
  int32_t pid_ = 0;
  std::string out_;
  std::string in_;
  size_t in_pos_ = 0;
};

} // namespace vorndbg
