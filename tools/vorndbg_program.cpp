// The program's debug events and global names, read from its executable.
#include "vorndbg_program.h"

#include <algorithm>
#include <stdexcept>

#include "disassembler.h"
#include "exec_image.h"
#include "marshal.h"

namespace vorndbg {

using vorntool::data;
using vorntool::data_kind;

namespace {

bool is_int(const data &v) { return v->kind == data_kind::integer; }
bool is_string(const data &v) { return v->kind == data_kind::string; }
// Asks for at least this many fields, so longer records are accepted as well.
bool is_block(const data &v, size_t fields) {
  return v->kind == data_kind::block && v->fields.size() >= fields;
}

// `what` names the data in the error message.
std::vector<data> items_of(const data &v, const char *what) {
  auto items = vorntool::list_items(v);
  if (!items) throw std::runtime_error(std::string(what) + " is not a list");
  return *items;
}

// (file, line, beginning of line, character offset)
bool is_position(const data &p) {
  return is_block(p, 4) && is_string(p->fields[0]) && is_int(p->fields[1]) &&
         is_int(p->fields[2]) && is_int(p->fields[3]);
}

// The module the toolchain links after the program's own, to run the at-exit functions.
const char exit_module[] = "Std_exit";

bool is_location(const data &l) { return is_block(l, 2) && is_position(l->fields[0]); }

void locate(event_info &e, const data &location) {
  const data &start = location->fields[0];
  e.file = start->fields[0]->bytes;
  e.line = start->fields[1]->integer;
  e.column = start->fields[3]->integer - start->fields[2]->integer;
}

event_info event_of_record(const data &r, uint32_t unit_offset) {
  if (!is_block(r, 5) || !is_int(r->fields[0]) || !is_location(r->fields[2]))
    throw std::runtime_error("malformed debug event");
  event_info e;
  e.offset = unit_offset + (uint32_t)r->fields[0]->integer;
  locate(e, r->fields[2]);
  e.before = is_int(r->fields[3]) && r->fields[3]->integer == 1;
  e.defname = is_string(r->fields[4]) ? r->fields[4]->bytes : "<old bytecode>";
  if (r->fields.size() >= 7 && is_int(r->fields[5])) {
    e.stack_size = r->fields[5]->integer;
    for (const data &v : items_of(r->fields[6], "the variables of an event")) {
      if (!is_block(v, 3) || !is_string(v->fields[0]) || !is_int(v->fields[1]) ||
          !is_int(v->fields[2]))
        throw std::runtime_error("malformed variable");
      data type = v->fields.size() > 3 ? v->fields[3] : data();
      if (type) type_table::check(type);
      e.variables.push_back(
          {v->fields[0]->bytes, v->fields[1]->integer != 0, v->fields[2]->integer, type});
    }
  }
  return e;
}

uint32_t be32_at(const std::string &b, size_t &pos) {
  if (b.size() - pos < 4) throw std::runtime_error("truncated");
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | (uint8_t)b[pos++];
  return v;
}

// The words a call (an instruction described after it) takes off the stack.
int words_taken(const vorntool::decoded_instruction &ins) {
  using vorntool::opcode;
  switch (*ins.op) {
  case opcode::APPLY: return (int)ins.operands[0] + 3;  // the arguments and the return frame
  case opcode::APPLY1: case opcode::C_CALL2: case opcode::DIVINT: case opcode::MODINT: return 1;
  case opcode::APPLY2: case opcode::C_CALL3: return 2;
  case opcode::APPLY3: case opcode::C_CALL4: case opcode::RESUME: return 3;
  case opcode::C_CALL5: return 4;
  case opcode::C_CALLN: return (int)ins.operands[0] - 1;
  default: return 0;  // C_CALL1, PERFORM
  }
}

} // namespace

std::optional<int32_t> place::stack_size() const {
  if (event == nullptr || event->stack_size < 0) return std::nullopt;
  return event->stack_size + extra_words;
}

int place::index_of(const vorntool::debug_variable &v) const {
  return v.in_env ? v.index : v.index + extra_words;
}

program_info::program_info(const std::string &path) {
  std::string file = vorntool::read_file(path);
  vorntool::section_layout layout = vorntool::read_layout(file);
  for (const char *name : {"DBUG", "DBGS"})
    if (const auto *s = layout.find(name)) read_events(name, file.substr(s->offset, s->length));
  std::stable_sort(events_.begin(), events_.end(),
                   [](const event_info &a, const event_info &b) { return a.offset < b.offset; });
  if (const auto *s = layout.find("DTYP")) types_.read(file.substr(s->offset, s->length));
  if (const auto *s = layout.find("CODE")) read_code(file.substr(s->offset, s->length));
  if (const auto *s = layout.find("SYMB")) {
    vorntool::unmarshalled u = vorntool::unmarshal(file.substr(s->offset, s->length));
    if (!is_block(u.value, 2) || !is_int(u.value->fields[0]))
      throw std::runtime_error("SYMB: malformed");
    global_count_ = u.value->fields[0]->integer;
    for (const data &e : items_of(u.value->fields[1], "SYMB")) {
      if (!is_block(e, 2) || !is_string(e->fields[0]) || !is_int(e->fields[1]))
        throw std::runtime_error("SYMB: malformed entry");
      globals_[e->fields[0]->bytes] = e->fields[1]->integer;
    }
  }
}

void program_info::read_events(const std::string &section, const std::string &dbug) try {
  size_t pos = 0;
  uint32_t units = be32_at(dbug, pos);
  for (uint32_t k = 0; k < units; k++) {
    uint32_t unit_offset = be32_at(dbug, pos);
    vorntool::unmarshalled events = vorntool::unmarshal(dbug, pos);
    pos += events.length;
    pos += vorntool::unmarshal(dbug, pos).length;  // the directories
    for (const data &r : items_of(events.value, "the events of a unit")) {
      events_.push_back(event_of_record(r, unit_offset));
      if (!is_string(r->fields[1]) || r->fields[1]->bytes != exit_module)
        main_file_ = events_.back().file;
    }
  }
} catch (const std::exception &e) {
  throw std::runtime_error(section + ": " + e.what());
}

// The instructions, and the calls events describe: as in the dumper's listing, the first event
// at the return address of a call describes it.
void program_info::read_code(const std::string &code) {
  for (const vorntool::decoded_instruction &ins : vorntool::decode_code(code)) {
    if (ins.op) instructions_.insert(ins.offset);
    if (!ins.op || !vorntool::described_after(*ins.op)) continue;
    auto it = std::lower_bound(events_.begin(), events_.end(), vorntool::end_of(ins),
                               [](const event_info &e, uint32_t o) { return e.offset < o; });
    if (it == events_.end() || it->offset != vorntool::end_of(ins) || it->before) continue;
    it->call = ins.offset;
    it->call_words = words_taken(ins);
    calls_[ins.offset] = &*it;
  }
}

place program_info::place_at(uint32_t offset) const {
  if (const event_info *e = event_at(offset)) return {e, 0};
  auto it = calls_.find(offset);
  if (it == calls_.end()) return {};
  return {it->second, it->second->call_words};
}

place program_info::stop_at(uint32_t offset) const {
  for (auto it = std::lower_bound(events_.begin(), events_.end(), offset,
                                  [](const event_info &e, uint32_t o) { return e.offset < o; });
       it != events_.end() && it->offset == offset; ++it)
    if (it->before) return {&*it, 0};
  return place_at(offset);
}

std::optional<std::pair<uint32_t, place>> program_info::line_start(const std::string &file,
                                                                   int line) const {
  const event_info *e = event_on_line(file, line);
  if (e == nullptr) return std::nullopt;
  if (e->call) return std::make_pair(*e->call, place{e, e->call_words});
  return std::make_pair(e->offset, place{e, 0});
}

const event_info *program_info::event_at(uint32_t offset) const {
  // Finds the first event not before the offset, which may be a later one, so equality is tested
  // afterwards.
  auto it = std::lower_bound(events_.begin(), events_.end(), offset,
                             [](const event_info &e, uint32_t o) { return e.offset < o; });
  return it != events_.end() && it->offset == offset ? &*it : nullptr;
}

// Whether `path` is `file` or ends with "/" and `file` (any path, for an empty `file`).
static bool names_file(const std::string &path, const std::string &file) {
  if (file.empty()) return true;
  if (path.size() < file.size() || path.compare(path.size() - file.size(), file.size(), file) != 0)
    return false;
  return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

const event_info *program_info::event_on_line(const std::string &file, int line) const {
  const event_info *best = nullptr;
  for (const event_info &e : events_) {
    if (!names_file(e.file, file) || e.line < line) continue;
    if (best == nullptr || e.line < best->line) best = &e;
  }
  return best;
}

std::optional<int32_t> program_info::global_slot(const std::string &name) const {
  auto it = globals_.find(name);
  if (it == globals_.end()) return std::nullopt;
  return it->second;
}

std::string describe(const event_info &e) {
  return e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column + 1) + " in " +
         e.defname;
}

} // namespace vorndbg
