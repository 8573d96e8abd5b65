// The debug-information registry: for each block of loaded code its debug events, sorted by
// code address, which turn code positions into file, line and character ranges.
//
// Entry 0 is the main program, registered without events; its events are read from the DBUG
// section of the executable (or of the file named by VORN_DEBUG_FILE) when first needed:
//   count of compilation units (32-bit big-endian), then for each unit its code offset in
//   bytes (32-bit big-endian), a marshalled list of events and a marshalled list of
//   directories (ignored).
// An event is a block: field 0 its byte offset in the unit, field 2 its location (a pair of
// positions), field 4 the name of the enclosing definition. A position is a block (file name,
// line, offset of the line's beginning, character offset).
//
// Debug information is read, never trusted: the section is read whole and parsed within its
// bytes, every value is checked for its shape, and an event must lie inside its code. Anything
// else (a short section, a message that does not unmarshal, a list that is not one or does not
// end, an event of the wrong shape) leaves the entry without events, marked corrupt; a raise
// then reports positions as unknown and never fails because of it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vorn/backtrace.h"
#include "vorn/debugger.h"
#include "vorn/fail.h"
#include "vorn/fix_code.h"
#include "vorn/instruct.h"
#include "vorn/intext.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/startup.h"
#include "vorn/startup_aux.h"

namespace {

struct debug_info {
  code_t start;
  code_t end;
  mlsize_t num_events;
  ev_info *events;
  int already_read;  // 0 not read, 1 read, or why reading failed: FILE_NOT_FOUND, BAD_BYTECODE
                     // (the file or its DBUG section is corrupt), WRONG_MAGIC or NO_FDS
};

// The events of one block of code, growing as lists of events are added.
struct event_table {
  code_t code_start;
  asize_t code_size;  // in bytes
  ev_info *events;
  mlsize_t count;
};

// The DBUG section's bytes and the events read from them.
struct dbug_reader {
  const char *p, *end;
  event_table table;
};

enum : int { EV_POS = 0, EV_LOC = 2, EV_DEFNAME = 4 };
enum : int { POS_FNAME = 0, POS_LNUM = 1, POS_BOL = 2, POS_CNUM = 3 };

} // namespace

static ext_table debug_info_table;

static debug_info *entry(int i) { return (debug_info *)debug_info_table.contents[i]; }

static debug_info *find_debug_info(code_t pc) {
  for (int i = 0; i < debug_info_table.size; i++) {
    debug_info *di = entry(i);
    if (pc >= di->start && pc < di->end) return di;
  }
  return nullptr;
}

int vorn_is_code_address_with_debug_info(code_t pc) { return find_debug_info(pc) != nullptr; }

static char *copy_text(const char *s) {
  char *copy = vorn_stat_strdup_noexc(s);
  if (copy == nullptr) vorn_fatal_error("vorn_add_debug_info: out of memory");
  return copy;
}

static bool event_before(const ev_info &a, const ev_info &b) {
  if (a.ev_pc != b.ev_pc) return a.ev_pc < b.ev_pc;
  if (a.ev_start_lnum != b.ev_start_lnum) return a.ev_start_lnum < b.ev_start_lnum;
  if (a.ev_start_chr != b.ev_start_chr) return a.ev_start_chr < b.ev_start_chr;
  return a.ev_end_offset < b.ev_end_offset;
}

// ---- Checking and converting events ----

static bool is_block_of(value v, tag_t tag, mlsize_t min_size) {
  return Is_block(v) && Tag_val(v) == tag && Wosize_val(v) >= min_size;
}

static bool is_string(value v) { return Is_block(v) && Tag_val(v) == String_tag; }

static bool is_list_cell(value v) { return Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) == 2; }

// The length of the list l, or -1 when l is not a list: a cell that is not a pair, or cells
// that come round again (the second pointer moves at half speed and meets the first in a cycle).
static intnat list_length(value l) {
  value slow = l;
  intnat n = 0;
  for (value cell = l; cell != Val_emptylist; n++) {
    if (!is_list_cell(cell)) return -1;
    cell = Field(cell, 1);
    if (n % 2 == 1) slow = Field(slow, 1);
    if (cell == slow) return -1;
  }
  return n;
}

static bool is_position(value pos) {
  return is_block_of(pos, 0, 4) && is_string(Field(pos, POS_FNAME)) &&
         Is_long(Field(pos, POS_LNUM)) && Is_long(Field(pos, POS_BOL)) &&
         Is_long(Field(pos, POS_CNUM));
}

static bool is_event(value ev) {
  if (!is_block_of(ev, 0, EV_DEFNAME + 1) || !Is_long(Field(ev, EV_POS))) return false;
  value loc = Field(ev, EV_LOC);
  return is_block_of(loc, 0, 2) && is_position(Field(loc, 0)) && is_position(Field(loc, 1));
}

static void free_events(ev_info *events, mlsize_t count) {
  for (mlsize_t i = 0; i < count; i++) {
    vorn_stat_free(events[i].ev_filename);
    vorn_stat_free(events[i].ev_defname);
  }
  vorn_stat_free(events);
}

// Converts a checked event at byte offset unit_offset + (its offset) of the code; false when
// that lies outside the code.
static bool convert_event(const event_table *t, value ev, uint32_t unit_offset, ev_info *e) {
  int64_t offset = (int64_t)unit_offset + Long_val(Field(ev, EV_POS));
  if (offset < 0 || offset > (int64_t)t->code_size) return false;
  value loc = Field(ev, EV_LOC);
  value start = Field(loc, 0), end = Field(loc, 1);
  e->ev_pc = (code_t)((char *)t->code_start + offset);
  e->ev_filename = copy_text(String_val(Field(start, POS_FNAME)));
  value defname = Field(ev, EV_DEFNAME);
  e->ev_defname = copy_text(is_string(defname) ? String_val(defname) : "<old bytecode>");
  // Positions are tagged integers, so their differences fit in an int.
  intnat start_bol = Long_val(Field(start, POS_BOL));
  e->ev_start_lnum = (int)Long_val(Field(start, POS_LNUM));
  e->ev_start_chr = (int)(Long_val(Field(start, POS_CNUM)) - start_bol);
  e->ev_end_lnum = (int)Long_val(Field(end, POS_LNUM));
  e->ev_end_chr = (int)(Long_val(Field(end, POS_CNUM)) - Long_val(Field(end, POS_BOL)));
  e->ev_end_offset = (int)(Long_val(Field(end, POS_CNUM)) - start_bol);
  return true;
}

// Adds the events of the list l, whose offsets count from unit_offset; false, with the table
// holding what was converted so far, when l or one of its events is malformed.
static bool add_events(event_table *t, value l, uint32_t unit_offset) {
  intnat n = list_length(l);
  if (n < 0) return false;
  if (n == 0) return true;
  asize_t bytes = ((asize_t)t->count + (asize_t)n) * sizeof(ev_info);
  if (bytes / sizeof(ev_info) != t->count + (mlsize_t)n) return false;
  ev_info *grown = (ev_info *)vorn_stat_resize_noexc(t->events, bytes);
  if (grown == nullptr) vorn_fatal_error("vorn_add_debug_info: out of memory");
  t->events = grown;
  for (; l != Val_emptylist; l = Field(l, 1)) {
    value ev = Field(l, 0);
    if (!is_event(ev) || !convert_event(t, ev, unit_offset, &t->events[t->count])) return false;
    t->count++;
  }
  return true;
}

// An empty table for the code of di.
static event_table table_for(const debug_info *di) {
  return {di->start, (asize_t)((char *)di->end - (char *)di->start), nullptr, 0};
}

// Gives the events of table t to di, sorted, or none when `complete` is false.
static void install_events(debug_info *di, event_table *t, bool complete) {
  if (!complete) {
    free_events(t->events, t->count);
    di->events = nullptr;
    di->num_events = 0;
    di->already_read = BAD_BYTECODE;
    return;
  }
  std::sort(t->events, t->events + t->count, event_before);
  di->events = t->events;
  di->num_events = t->count;
  di->already_read = 1;
}

// ---- Reading the DBUG section ----

static bool take_be32(dbug_reader *r, uint32_t *out) {
  if (r->end - r->p < 4) return false;
  const unsigned char *b = (const unsigned char *)r->p;
  *out = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
  r->p += 4;
  return true;
}

// The length of the marshalled message at the reader's position, or -1 when the section
// does not hold all of it.
static intnat message_length(const dbug_reader *r) {
  return vorn_marshal_message_length(r->p, r->end - r->p);
}

// One unit: its code offset, its events and its directories.
static bool read_unit(dbug_reader *r) {
  uint32_t offset;
  if (!take_be32(r, &offset)) return false;
  intnat len = message_length(r);
  if (len < 0) return false;
  value events = vorn_input_value_from_block(r->p, len);
  r->p += len;
  if (!add_events(&r->table, events, offset)) return false;
  len = message_length(r);
  if (len < 0) return false;
  r->p += len;
  return true;
}

// Reads every unit; sets the reader's end to null when all were read. Unmarshalling may raise.
static void read_units(void *data) {
  dbug_reader *r = (dbug_reader *)data;
  uint32_t units;
  if (!take_be32(r, &units)) return;
  for (uint32_t i = 0; i < units; i++)
    if (!read_unit(r)) return;
  r->end = nullptr;
}

// The events of the len bytes of a DBUG section at data, into di.
static void read_dbug_section(debug_info *di, const char *data, asize_t len) {
  dbug_reader r = {data, data + len, table_for(di)};
  bool complete = vorn_call_noexc(read_units, &r) && r.end == nullptr;
  install_events(di, &r.table, complete);
}

// The events of code the program loads: an array of event lists, offsets counted from the
// code's start.
static void add_events_of_array(debug_info *di, value lists) {
  event_table t = table_for(di);
  bool complete = Is_block(lists) && Tag_val(lists) == 0;
  for (mlsize_t i = 0; complete && i < Wosize_val(lists); i++)
    complete = add_events(&t, Field(lists, i), 0);
  install_events(di, &t, complete);
}

// Reads the DBUG section of the main program into entry di.
static void read_main_debug_info(debug_info *di) {
  di->already_read = 1;
  const char_os *file = vorn_params->cds_file != nullptr ? vorn_params->cds_file
                                                          : vorn_params->exe_name;
  if (file == nullptr) {
    di->already_read = FILE_NOT_FOUND;
    return;
  }
  char_os *name = (char_os *)file;
  exec_trailer trail;
  int fd = vorn_attempt_open(&name, &trail, 1);
  if (fd < 0) {
    di->already_read = fd;
    return;
  }
  if (vorn_read_section_descriptors_noexc(fd, &trail) != 0) {
    close(fd);
    di->already_read = BAD_BYTECODE;
    return;
  }
  int32_t len = vorn_seek_optional_section_noexc(fd, &trail, "DBUG");
  vorn_stat_free(trail.section);
  // One byte more, so that an empty section has a buffer too.
  char *data = len >= 0 ? (char *)vorn_stat_alloc_noexc((asize_t)len + 1) : nullptr;
  bool read = data != nullptr && vorn_read_exactly(fd, data, (asize_t)len) == (asize_t)len;
  close(fd);
  if (read)
    read_dbug_section(di, data, (asize_t)len);
  else if (len != -1)
    di->already_read = BAD_BYTECODE;
  vorn_stat_free(data);
}

void vorn_init_debug_info() {
  vorn_ext_table_init(&debug_info_table, 1);
  vorn_add_debug_info(vorn_start_code, Val_long(vorn_code_size), Val_unit);
}

void vorn_add_debug_info(code_t code_start, value code_size, value events_heap) {
  if (events_heap != Val_unit) vorn_debugger(DEBUG_INFO_ADDED, events_heap);
  debug_info *di = (debug_info *)vorn_stat_alloc(sizeof(debug_info));
  di->start = code_start;
  di->end = (code_t)((char *)code_start + Long_val(code_size));
  di->events = nullptr;
  di->num_events = 0;
  di->already_read = 0;
  if (events_heap != Val_unit) add_events_of_array(di, events_heap);
  vorn_ext_table_add(&debug_info_table, di);
}

void vorn_remove_debug_info(code_t code_start) {
  for (int i = 0; i < debug_info_table.size; i++) {
    debug_info *di = entry(i);
    if (di->start != code_start) continue;
    free_events(di->events, di->num_events);
    vorn_ext_table_remove(&debug_info_table, di);
    return;
  }
}

void vorn_load_main_debug_info() {
  if (vorn_params->backtrace_enabled > 1 && debug_info_table.size > 0)
    read_main_debug_info(entry(0));
}

int vorn_debug_info_available() { return debug_info_table.size != 0; }

int vorn_debug_info_status() {
  if (!vorn_debug_info_available()) return 0;
  return entry(0)->already_read;
}

// The event of the code position pc: the last event at or before pc, if it is at pc or the
// word after; or else the next event, if it is at the word after pc.
static ev_info *event_for_location(code_t pc) {
  debug_info *di = find_debug_info(pc);
  if (di == nullptr) return nullptr;
  if (!di->already_read) read_main_debug_info(di);
  if (di->num_events == 0) return nullptr;
  mlsize_t low = 0, high = di->num_events;
  while (low + 1 < high) {
    mlsize_t mid = (low + high) / 2;
    if (pc >= di->events[mid].ev_pc)
      low = mid;
    else
      high = mid;
  }
  ev_info *events = di->events;
  if (events[low].ev_pc == pc || events[low].ev_pc == pc + 1) return &events[low];
  if (low + 1 < di->num_events && events[low + 1].ev_pc == pc + 1) return &events[low + 1];
  return nullptr;
}

ev_info *vorn_exact_event_for_location(code_t pc) {
  ev_info *ev = event_for_location(pc);
  return ev != nullptr && ev->ev_pc == pc ? ev : nullptr;
}

void vorn_debuginfo_location(backtrace_slot slot, vorn_loc_info *li) {
  code_t pc = (code_t)slot;
  opcode_t instr = vorn_debugger_original_instruction(pc);  // not the debugger's EVENT or BREAK
  li->loc_is_raise = vorn_is_instruction(instr, RAISE) || vorn_is_instruction(instr, RERAISE);
  li->loc_is_inlined = 0;
  ev_info *ev = event_for_location(pc);
  if (ev == nullptr) {
    li->loc_valid = 0;
    return;
  }
  li->loc_valid = 1;
  li->loc_filename = ev->ev_filename;
  li->loc_defname = ev->ev_defname;
  li->loc_start_lnum = ev->ev_start_lnum;
  li->loc_start_chr = ev->ev_start_chr;
  li->loc_end_lnum = ev->ev_end_lnum;
  li->loc_end_chr = ev->ev_end_chr;
  li->loc_end_offset = ev->ev_end_offset;
}
