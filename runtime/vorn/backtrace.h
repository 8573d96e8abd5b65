// Exception backtraces, call stacks and the debug-information registry that maps code
// addresses to source locations.
#pragma once

#include "value.h"

#define BACKTRACE_BUFFER_SIZE 1024

// A slot is a code address; handed to bytecode with its low bit set, so it reads as an integer.
typedef void *backtrace_slot;
inline value Val_backtrace_slot(backtrace_slot s) { return (value)s | 1; }
inline backtrace_slot Backtrace_slot_val(value v) { return (backtrace_slot)(v & ~1); }

// One debug event: the code address it describes and its source location.
struct ev_info {
  code_t ev_pc;
  char *ev_filename;
  char *ev_defname;
  int ev_start_lnum;
  int ev_start_chr;
  int ev_end_lnum;
  int ev_end_chr;
  int ev_end_offset;
};

// A location as printers see it.
struct vorn_loc_info {
  int loc_valid;
  int loc_is_raise;
  const char *loc_filename;
  const char *loc_defname;
  int loc_start_lnum;
  int loc_start_chr;
  int loc_end_lnum;
  int loc_end_chr;
  int loc_end_offset;
  int loc_is_inlined;
};

// Recording.
void vorn_record_backtraces(int flag);
// Records the code addresses on the stack from sp up to the trap that will catch exn; a
// re-raise of the exception the buffer belongs to appends instead of starting again.
void vorn_stash_backtrace(value exn, value *sp, int reraise);
int vorn_alloc_backtrace_buffer();
void vorn_free_backtrace_buffer(backtrace_slot *buffer);

// The next return address of a walk up a fiber's stack from *sp, skipping the handler words of
// trap frames (whose chain *trap_off follows); null at the top of the stack.
code_t vorn_next_frame_pointer(value *stack_high, value **sp, intnat *trap_off);
// The return addresses of the running fiber chain, innermost first, at most max_slots, into
// *buffer of *alloc_size slots, which grows (from 16 slots, doubling) as needed and stays the
// caller's; 0 when it cannot grow.
intnat vorn_get_callstack(intnat max_slots, backtrace_slot **buffer, intnat *alloc_size);
// A heap array of n tagged slots (the atom of tag 0 when n is 0).
value vorn_alloc_slot_array(const backtrace_slot *slots, intnat n);
// The domain's current backtrace as such an array (empty when recording is off).
VORN_PRIM value vorn_get_exception_raw_backtrace(value unit);

// The debug-information registry. Entry 0 is the main program, whose events are read from its
// DBUG section on first need (or at startup with the runtime parameter b=2).
void vorn_init_debug_info();
void vorn_add_debug_info(code_t code_start, value code_size, value events_heap);
void vorn_remove_debug_info(code_t code_start);
void vorn_load_main_debug_info();
int vorn_debug_info_available();
// Whether pc lies in a block of code of the registry.
int vorn_is_code_address_with_debug_info(code_t pc);
// The main entry's state: 0 not read, 1 read, or the negative result of opening the file
// (FILE_NOT_FOUND, BAD_BYTECODE, WRONG_MAGIC, NO_FDS).
int vorn_debug_info_status();
void vorn_debuginfo_location(backtrace_slot slot, vorn_loc_info *li);
// The event exactly at pc, or null.
ev_info *vorn_exact_event_for_location(code_t pc);

// Prints the current backtrace on standard error.
void vorn_print_exception_backtrace();
