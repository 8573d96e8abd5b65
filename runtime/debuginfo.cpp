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
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vorn/alloc.h"
#include "vorn/backtrace.h"
#include "vorn/debugger.h"
#include "vorn/fix_code.h"
#include "vorn/instruct.h"
#include "vorn/intext.h"
#include "vorn/io.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/roots.h"
#include "vorn/startup.h"
#include "vorn/startup_aux.h"

namespace {

struct debug_info {
  code_t start;
  code_t end;
  mlsize_t num_events;
  ev_info *events;
  int already_read;  // 0 not read, 1 read, or the negative result of opening the file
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

static char *copy_text(value s) {
  char *copy = vorn_stat_strdup_noexc(String_val(s));
  if (copy == nullptr) vorn_fatal_error("vorn_add_debug_info: out of memory");
  return copy;
}

static bool event_before(const ev_info &a, const ev_info &b) {
  if (a.ev_pc != b.ev_pc) return a.ev_pc < b.ev_pc;
  if (a.ev_start_lnum != b.ev_start_lnum) return a.ev_start_lnum < b.ev_start_lnum;
  if (a.ev_start_chr != b.ev_start_chr) return a.ev_start_chr < b.ev_start_chr;
  return a.ev_end_offset < b.ev_end_offset;
}

// Converts the events of an array of event lists for the code at code_start.
static ev_info *process_debug_events(code_t code_start, value events_heap, mlsize_t *num_events) {
  mlsize_t n = 0;
  for (mlsize_t i = 0; i < Wosize_val(events_heap); i++)
    for (value l = Field(events_heap, i); l != Val_emptylist; l = Field(l, 1)) n++;
  *num_events = n;
  if (n == 0) return nullptr;
  ev_info *events = (ev_info *)vorn_stat_alloc_noexc(n * sizeof(ev_info));
  if (events == nullptr) vorn_fatal_error("vorn_add_debug_info: out of memory");
  mlsize_t j = 0;
  for (mlsize_t i = 0; i < Wosize_val(events_heap); i++) {
    for (value l = Field(events_heap, i); l != Val_emptylist; l = Field(l, 1), j++) {
      value ev = Field(l, 0);
      value loc = Field(ev, EV_LOC);
      value start = Field(loc, 0), end = Field(loc, 1);
      ev_info &e = events[j];
      e.ev_pc = (code_t)((char *)code_start + Long_val(Field(ev, EV_POS)));
      e.ev_filename = copy_text(Field(start, POS_FNAME));
      value defname = Field(ev, EV_DEFNAME);
      e.ev_defname = Is_block(defname) && Tag_val(defname) == String_tag
                         ? copy_text(defname)
                         : vorn_stat_strdup_noexc("<old bytecode>");
      if (e.ev_defname == nullptr) vorn_fatal_error("vorn_add_debug_info: out of memory");
      intnat start_bol = Long_val(Field(start, POS_BOL));
      e.ev_start_lnum = (int)Long_val(Field(start, POS_LNUM));
      e.ev_start_chr = (int)(Long_val(Field(start, POS_CNUM)) - start_bol);
      e.ev_end_lnum = (int)Long_val(Field(end, POS_LNUM));
      e.ev_end_chr = (int)(Long_val(Field(end, POS_CNUM)) - Long_val(Field(end, POS_BOL)));
      e.ev_end_offset = (int)(Long_val(Field(end, POS_CNUM)) - start_bol);
    }
  }
  std::sort(events, events + n, event_before);
  return events;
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
  vorn_read_section_descriptors(fd, &trail);
  if (vorn_seek_optional_section(fd, &trail, "DBUG") == -1) {
    close(fd);
    vorn_stat_free(trail.section);
    return;
  }
  vorn_stat_free(trail.section);
  channel *chan = vorn_open_descriptor_in(fd);
  VORN_PARAM0;
  VORN_LOCAL2(units, list);
  uint32_t num_units = vorn_getword(chan);
  units = vorn_alloc((mlsize_t)num_units, 0);
  for (uint32_t i = 0; i < num_units; i++) {
    intnat orig = (intnat)vorn_getword(chan);
    list = vorn_input_val(chan);
    vorn_input_val(chan);  // directories
    for (value l = list; l != Val_emptylist; l = Field(l, 1)) {
      value ev = Field(l, 0);
      Field(ev, EV_POS) = Val_long(Long_val(Field(ev, EV_POS)) + orig);
    }
    vorn_modify(&Field(units, i), list);
  }
  vorn_close_channel(chan);
  di->events = process_debug_events(vorn_start_code, units, &di->num_events);
  vorn_state->local_roots = vorn__frame;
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
  if (events_heap == Val_unit) {
    di->events = nullptr;
    di->num_events = 0;
    di->already_read = 0;
  } else {
    di->events = process_debug_events(code_start, events_heap, &di->num_events);
    di->already_read = 1;
  }
  vorn_ext_table_add(&debug_info_table, di);
}

void vorn_remove_debug_info(code_t code_start) {
  for (int i = 0; i < debug_info_table.size; i++) {
    debug_info *di = entry(i);
    if (di->start != code_start) continue;
    for (mlsize_t j = 0; j < di->num_events; j++) {
      vorn_stat_free(di->events[j].ev_filename);
      vorn_stat_free(di->events[j].ev_defname);
    }
    vorn_stat_free(di->events);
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
