// The debugger's end of the link: requests, replies and reports on the socket.
#include "vorndbg_link.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace vorndbg {

namespace {

constexpr uint32_t marshal_magic_small = 0x8495A6BE;
// Size of the header in bytes. Its first word is the magic number and its second the length of the
// data after the header, as go and marshal use them.
constexpr size_t marshal_small_header = 20;

// The four bytes from `at` on must exist. The cast to uint8_t keeps bytes above 127 from being
// sign-extended: 00 00 01 02 gives 258.
uint32_t be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | (uint8_t)s[at + i];
  return v;
}

} // namespace

link::link(int fd) : fd_(fd) {
  int32_t first = get_word();
  if (first != -1) throw std::runtime_error("the program did not greet the debugger");
  pid_ = get_word();
}

// The link owns the descriptor it was given.
link::~link() { close(fd_); }

void link::put_byte(char c) { out_.push_back(c); }

// Highest byte first: 258 goes out as 00 00 01 02.
void link::put_word(int32_t w) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back((char)((uint32_t)w >> shift));
}

// Lowest byte first, the reverse of put_word: 258 goes out as 02 01 00 00. get_value undoes the
// same order.
void link::put_value(raw_value v) {
  for (int shift = 0; shift < 32; shift += 8) out_.push_back((char)(v >> shift));
}

// write may take only part of the buffer or be interrupted, so it is repeated from where it
// stopped. The buffer is cleared once all of it is out.
void link::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the link to the program is broken");
    done += (size_t)n;
  }
  out_.clear();
}

uint8_t link::get_byte() {
  // Sends the pending request before waiting for its reply; otherwise both sides would wait
  // forever. Requests that read a reply therefore need no flush, while those without one must call
  // it themselves.
  flush();
  // Reads more only when the buffered bytes are used up. One read may bring several replies or
  // part of one, and what is left over serves the next calls.
  if (in_pos_ == in_.size()) {
    char buf[4096];
    ssize_t n;
    do n = read(fd_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) throw std::runtime_error("the program closed the link");
    in_.assign(buf, (size_t)n);
    in_pos_ = 0;
  }
  return (uint8_t)in_[in_pos_++];
}

std::string link::get_bytes(size_t n) {
  std::string s;
  while (s.size() < n) s.push_back((char)get_byte());
  return s;
}

int32_t link::get_word() { return (int32_t)be32(get_bytes(4), 0); }

raw_value link::get_value() {
  std::string b = get_bytes(4);
  raw_value v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | (uint8_t)b[(size_t)i];
  return v;
}

void link::position_request(char request, code_pos p) {
  put_byte(request);
  put_word(p.fragment);
  put_word(p.offset);
  flush();
}

raw_value link::value_request(char request, int32_t i) {
  put_byte(request);
  put_word(i);
  return get_value();
}

// The report must be read in the order sent: kind, data of that kind, event count, frame. Leaving
// any of it unread would make the next reply start in the wrong place.
report link::go(int32_t events) {
  put_byte('g');
  put_word(events);
  report r;
  r.kind = (report::kind_t)get_byte();
  switch (r.kind) {
  case report::debug_info: {
    std::string head = get_bytes(marshal_small_header);
    if (be32(head, 0) != marshal_magic_small)
      throw std::runtime_error("the program sent debug events in an unknown format");
    // The length in the header excludes the header itself: with 300 in the second word, 300 more
    // bytes are read and 320 are kept.
    r.debug_events = head + get_bytes(be32(head, 4));
    break;
  }
  case report::code_loaded:
  case report::code_unloaded: r.fragment = get_word(); break;
  case report::event:
  case report::breakpoint:
  case report::exited:
  case report::trap:
  case report::uncaught_exception: break;
  default: throw std::runtime_error("the program sent an unknown report");
  }
  r.event_count = get_word();
  r.frame = get_frame_reply();
  return r;
}

void link::release() {
  // The same request as go, with a count of 0, but no report is read.
  put_byte('g');
  put_word(0);
  flush();
}

void link::stop() {
  put_byte('s');
  flush();
}

frame_pos link::get_frame_reply() {
  frame_pos f;
  f.fiber = get_word();
  f.distance = get_word();
  f.pc.fragment = get_word();
  f.pc.offset = get_word();
  return f;
}

frame_pos link::initial_frame() {
  put_byte('0');
  return get_frame_reply();
}

frame_pos link::get_frame() {
  put_byte('f');
  return get_frame_reply();
}

void link::set_frame(int32_t fiber, int32_t distance) {
  put_byte('S');
  put_word(fiber);
  put_word(distance);
  flush();
}

std::optional<frame_pos> link::up_frame(int32_t size) {
  put_byte('U');
  put_word(size);
  frame_pos f;
  f.fiber = get_word();
  f.distance = get_word();
  // A fiber of -1 means there is no frame above. The distance still comes with it but no code
  // position does, so reading on would block or eat the next reply.
  if (f.fiber == -1) return std::nullopt;
  f.pc.fragment = get_word();
  f.pc.offset = get_word();
  return f;
}

void link::set_trap_barrier(int32_t fiber, int32_t distance) {
  put_byte('b');
  put_word(fiber);
  put_word(distance);
  flush();
}

void link::set_fork_mode(int32_t mode) {
  put_byte('K');
  put_word(mode);
  flush();
}

raw_value link::accu() {
  put_byte('A');
  return get_value();
}

uint32_t link::header(raw_value v) {
  put_byte('H');
  put_value(v);
  return (uint32_t)get_word();
}

link::field link::get_field(raw_value v, int32_t i) {
  put_byte('F');
  put_value(v);
  put_word(i);
  field f;
  // The first byte tells what follows: 1 means eight bytes of a float, anything else a four-byte
  // value.
  f.is_float = get_byte() == 1;
  if (f.is_float) {
    std::string b = get_bytes(8);
    // The bytes are copied unchanged, so the program and the debugger must store doubles in the
    // same byte order.
    memcpy(&f.x, b.data(), 8);
  } else {
    f.v = get_value();
  }
  return f;
}

std::optional<std::string> link::marshal(raw_value v) {
  put_byte('M');
  put_value(v);
  std::string head = get_bytes(4);
  // A single zero word is the whole reply when the value cannot be marshalled, so the rest of the
  // header may be read only after this test.
  if (be32(head, 0) == 0) return std::nullopt;
  if (be32(head, 0) != marshal_magic_small)
    throw std::runtime_error("the program sent a value in an unknown format");
  head += get_bytes(marshal_small_header - 4);
  return head + get_bytes(be32(head, 4));
}

code_pos link::closure_code(raw_value v) {
  put_byte('C');
  put_value(v);
  code_pos p;
  p.fragment = get_word();
  p.offset = get_word();
  return p;
}

} // namespace vorndbg
