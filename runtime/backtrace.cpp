// Exception backtraces and call stacks: recording code positions from the stack, the
// primitives that hand them to bytecode, and printing.
//
// A domain's buffer (BACKTRACE_BUFFER_SIZE slots, allocated on first use) holds the code
// positions of the last exception raised while recording was on, backtrace_last_exn being
// that exception; a re-raise of the same exception appends to it.
#include "vorn/backtrace.h"

#include <cstdio>

#include "vorn/alloc.h"
#include "vorn/domain_state.h"
#include "vorn/exec.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/roots.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

void vorn_record_backtraces(int flag) {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (flag == d->backtrace_active) return;
  d->backtrace_active = flag;
  d->backtrace_pos = 0;
  vorn_modify_generational_global_root(&d->backtrace_last_exn, Val_unit);
}

VORN_PRIM value vorn_record_backtrace(value vflag) {
  vorn_record_backtraces(Bool_val(vflag));
  return Val_unit;
}

VORN_PRIM value vorn_backtrace_status(value) {
  return Val_bool(vorn_domain_state_checked()->backtrace_active != 0);
}

int vorn_alloc_backtrace_buffer() {
  vorn_domain_state *d = vorn_domain_state_checked();
  d->backtrace_buffer =
      (backtrace_slot *)vorn_stat_alloc_noexc(BACKTRACE_BUFFER_SIZE * sizeof(backtrace_slot));
  return d->backtrace_buffer == nullptr ? -1 : 0;
}

void vorn_free_backtrace_buffer(backtrace_slot *buffer) { vorn_stat_free(buffer); }

// The highest stack word that belongs to the code the exception leaves: up to the trap frame
// that will catch it, or the top of the stack when this activation has no trap.
static value *stash_limit(vorn_domain_state *d) {
  value *high = Stack_high(d->current_stack);
  return d->trap_sp_off <= 0 ? high + d->trap_sp_off : high;
}

void vorn_stash_backtrace(value exn, value *sp, int reraise) {
  vorn_domain_state *d = vorn_state;
  if (exn != d->backtrace_last_exn || !reraise) {
    d->backtrace_pos = 0;
    vorn_modify_generational_global_root(&d->backtrace_last_exn, exn);
  }
  if (d->backtrace_buffer == nullptr && vorn_alloc_backtrace_buffer() == -1) return;
  value *limit = stash_limit(d);
  for (; sp < limit && d->backtrace_pos < BACKTRACE_BUFFER_SIZE; sp++) {
    value w = *sp;
    if (Is_long(w) || !vorn_is_code_address_with_debug_info((code_t)w)) continue;
    d->backtrace_buffer[d->backtrace_pos++] = (backtrace_slot)w;
  }
}

// An array of tagged slots (the atom of tag 0 when there are none).
value vorn_alloc_slot_array(const backtrace_slot *slots, intnat n) {
  if (n == 0) return vorn_atom(0);
  value a = vorn_alloc((mlsize_t)n, 0);
  for (intnat i = 0; i < n; i++) Field(a, i) = Val_backtrace_slot(slots[i]);
  return a;
}

VORN_PRIM value vorn_get_exception_raw_backtrace(value) {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (!d->backtrace_active || d->backtrace_buffer == nullptr || d->backtrace_pos == 0)
    return vorn_atom(0);
  // The allocation may run code that raises and refills the buffer: copy it first.
  backtrace_slot copy[BACKTRACE_BUFFER_SIZE];
  intnat n = d->backtrace_pos;
  for (intnat i = 0; i < n; i++) copy[i] = d->backtrace_buffer[i];
  return vorn_alloc_slot_array(copy, n);
}

VORN_PRIM value vorn_restore_raw_backtrace(value exn, value bt) {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_modify_generational_global_root(&d->backtrace_last_exn, exn);
  mlsize_t n = Wosize_val(bt);
  if (n > BACKTRACE_BUFFER_SIZE) n = BACKTRACE_BUFFER_SIZE;
  if (n == 0) {
    d->backtrace_pos = 0;
    return Val_unit;
  }
  if (d->backtrace_buffer == nullptr && vorn_alloc_backtrace_buffer() == -1) return Val_unit;
  d->backtrace_pos = (intnat)n;
  for (mlsize_t i = 0; i < n; i++) d->backtrace_buffer[i] = Backtrace_slot_val(Field(bt, i));
  return Val_unit;
}

VORN_PRIM value vorn_raw_backtrace_length(value bt) { return Val_long(Wosize_val(bt)); }

VORN_PRIM value vorn_raw_backtrace_slot(value bt, value index) {
  intnat i = Long_val(index);
  if (i < 0 || (mlsize_t)i >= Wosize_val(bt))
    vorn_invalid_argument("Printexc.get_raw_backtrace_slot: index out of bounds");
  return Field(bt, i);
}

// Bytecode has no inlined frames.
VORN_PRIM value vorn_raw_backtrace_next_slot(value) { return Val_none; }

// A location record: for a known location a block of tag 0 (is_raise, file name, start line,
// start character, end offset, end line, end character, is_inlined, definition name); else a
// block of tag 1 holding is_raise.
static value convert_debuginfo(backtrace_slot slot) {
  vorn_loc_info li;
  vorn_debuginfo_location(slot, &li);
  if (!li.loc_valid) return vorn_alloc_1(1, Val_bool(li.loc_is_raise));
  VORN_PARAM0;
  VORN_LOCAL2(fname, dname);
  fname = vorn_copy_string(li.loc_filename);
  dname = vorn_copy_string(li.loc_defname);
  value loc = vorn_alloc_small(9, 0);
  Field(loc, 0) = Val_bool(li.loc_is_raise);
  Field(loc, 1) = fname;
  Field(loc, 2) = Val_int(li.loc_start_lnum);
  Field(loc, 3) = Val_int(li.loc_start_chr);
  Field(loc, 4) = Val_int(li.loc_end_offset);
  Field(loc, 5) = Val_int(li.loc_end_lnum);
  Field(loc, 6) = Val_int(li.loc_end_chr);
  Field(loc, 7) = Val_bool(li.loc_is_inlined);
  Field(loc, 8) = dname;
  VORN_RETURN(loc);
}

static void require_debug_info() {
  if (!vorn_debug_info_available()) vorn_failwith("No debug information available");
}

VORN_PRIM value vorn_convert_raw_backtrace_slot(value slot) {
  require_debug_info();
  return convert_debuginfo(Backtrace_slot_val(slot));
}

// The array of location records of a raw backtrace.
static value convert_raw_backtrace(value bt) {
  VORN_PARAM1(bt);
  VORN_LOCAL2(array, loc);
  mlsize_t n = Wosize_val(bt);
  if (n == 0) VORN_RETURN(vorn_atom(0));
  array = vorn_alloc(n, 0);
  for (mlsize_t i = 0; i < n; i++) {
    loc = convert_debuginfo(Backtrace_slot_val(Field(bt, i)));
    vorn_modify(&Field(array, i), loc);
  }
  VORN_RETURN(array);
}

VORN_PRIM value vorn_convert_raw_backtrace(value bt) {
  require_debug_info();
  return convert_raw_backtrace(bt);
}

VORN_PRIM value vorn_get_exception_backtrace(value) {
  if (!vorn_debug_info_available()) return Val_none;
  VORN_PARAM0;
  VORN_LOCAL1(array);
  array = convert_raw_backtrace(vorn_get_exception_raw_backtrace(Val_unit));
  VORN_RETURN(vorn_alloc_some(array));
}

VORN_PRIM value vorn_ml_debug_info_status(value) { return Val_int(vorn_debug_info_status()); }

// Call stacks.

code_t vorn_next_frame_pointer(value *stack_high, value **sp, intnat *trap_off) {
  while (*sp < stack_high) {
    value *p = (*sp)++;
    if (p == stack_high + *trap_off) {
      // A trap frame's handler; the next word links to the enclosing trap.
      *trap_off = Long_val(**sp);
      continue;
    }
    if (Is_block(*p) && vorn_is_code_address_with_debug_info((code_t)*p)) return (code_t)*p;
  }
  return nullptr;
}

// The return addresses of the fiber chain from `stack` (sp and trap offset given), at most
// max_slots, into *buffer of *alloc_size slots, grown from 16 slots by doubling as needed; an
// empty result when the buffer cannot grow.
static intnat collect_callstack(stack_info *stack, value *sp, intnat trap_off, intnat max_slots,
                                backtrace_slot **buffer, intnat *alloc_size) {
  intnat n = 0;
  while (n < max_slots) {
    code_t pc = vorn_next_frame_pointer(Stack_high(stack), &sp, &trap_off);
    if (pc == nullptr) {
      stack = Stack_parent(stack);
      if (stack == nullptr) break;
      sp = stack->sp;
      trap_off = Long_val(*sp);
      continue;
    }
    if (n == *alloc_size) {
      intnat size = n == 0 ? 16 : 2 * n;
      backtrace_slot *grown =
          (backtrace_slot *)vorn_stat_resize_noexc(*buffer, size * sizeof(backtrace_slot));
      if (grown == nullptr) return 0;
      *buffer = grown;
      *alloc_size = size;
    }
    (*buffer)[n++] = pc;
  }
  return n;
}

intnat vorn_get_callstack(intnat max_slots, backtrace_slot **buffer, intnat *alloc_size) {
  vorn_domain_state *d = vorn_domain_state_checked();
  return collect_callstack(d->current_stack, d->current_stack->sp, d->trap_sp_off, max_slots,
                           buffer, alloc_size);
}

// The slots collected into `buffer` as an array of tagged slots; the buffer is freed.
static value callstack_array(backtrace_slot *buffer, intnat n) {
  value result = vorn_alloc_slot_array(buffer, n);
  vorn_stat_free(buffer);
  return result;
}

VORN_PRIM value vorn_get_current_callstack(value max_frames) {
  backtrace_slot *buffer = nullptr;
  intnat size = 0;
  intnat n = vorn_get_callstack(Long_val(max_frames), &buffer, &size);
  return callstack_array(buffer, n);
}

// The continuation is taken while its chain is walked from the first fiber's saved sp (whose
// top word is its trap offset), then put back before the array is allocated.
VORN_PRIM value vorn_get_continuation_callstack(value cont, value max_frames) {
  stack_info *stack = Ptr_val<stack_info>(vorn_continuation_use(cont));
  backtrace_slot *buffer = nullptr;
  intnat size = 0;
  intnat n = collect_callstack(stack, stack->sp, Long_val(*stack->sp), Long_val(max_frames),
                               &buffer, &size);
  vorn_continuation_replace(cont, stack);
  return callstack_array(buffer, n);
}

// Printing.

static void print_location(const vorn_loc_info &li, intnat index) {
  const char *info;
  if (li.loc_is_raise)
    info = index == 0 ? "Raised at" : "Re-raised at";
  else
    info = index == 0 ? "Raised by primitive operation at" : "Called from";
  const char *inlined = li.loc_is_inlined ? " (inlined)" : "";
  if (!li.loc_valid) {
    // A raise without a location was inserted by the compiler: nothing to show.
    if (!li.loc_is_raise) fprintf(stderr, "%s unknown location%s\n", info, inlined);
  } else if (li.loc_start_lnum == li.loc_end_lnum) {
    fprintf(stderr, "%s %s in file \"%s\"%s, line %d, characters %d-%d\n", info, li.loc_defname,
            li.loc_filename, inlined, li.loc_start_lnum, li.loc_start_chr, li.loc_end_chr);
  } else {
    fprintf(stderr, "%s %s in file \"%s\"%s, lines %d-%d, characters %d-%d\n", info,
            li.loc_defname, li.loc_filename, inlined, li.loc_start_lnum, li.loc_end_lnum,
            li.loc_start_chr, li.loc_end_chr);
  }
}

void vorn_print_exception_backtrace() {
  if (!vorn_debug_info_available()) {
    fprintf(stderr, "(Cannot print stack backtrace: no debug information available)\n");
    return;
  }
  vorn_domain_state *d = vorn_domain_state_checked();
  for (intnat i = 0; i < d->backtrace_pos; i++) {
    vorn_loc_info li;
    vorn_debuginfo_location(d->backtrace_buffer[i], &li);
    print_location(li, i);
  }
  switch (vorn_debug_info_status()) {
  case NO_FDS:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file cannot be "
                    "opened;\n -- too many open files. Try running with DODOZADOVOREZ=b=2)\n");
    break;
  case WRONG_MAGIC:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file has wrong "
                    "magic number)\n");
    break;
  case BAD_BYTECODE:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file appears to be "
                    "corrupt)\n");
    break;
  case FILE_NOT_FOUND:
    fprintf(stderr, "(Cannot print locations:\n bytecode executable program file not found)\n");
    break;
  default:
    break;
  }
}
