// The runtime side of the debugger link: the connection named by VORN_DEBUG_SOCKET, the reports
// of events and the requests served while the program is stopped.
//
// The program is stopped exactly while vorn_debugger runs; the debugger speaks only then. Its
// current frame is a pair (fiber, frame pointer) where the frame pointer addresses the pc word
// of a frame: frame[1] is its env, frame[2] its T(extra_args) and frame[3 + i] local i. Frames
// are sent as (fiber number, distance in words from the fiber's high end), fibers numbered by
// depth from the outermost ancestor (0); code positions as (fragment number, byte offset).
//
// event_points_table maps each code address where EVENT or BREAK was stored to the threaded word
// it replaced; an address is in the table exactly while it holds one of the two, and the points
// of code that is unloaded are forgotten with it.
//
// sent_blocks holds the blocks whose words the program has sent since it stopped: the debugger
// names a block by such a word, and a request naming any other address is malformed. The
// program does not run while stopped, so the blocks stay where they were sent from.
#include "vorn/debugger.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/host.h"
#include "vorn/instruct.h"
#include "vorn/intext.h"
#include "vorn/io.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/roots.h"
#include "vorn/skiplist.h"

int vorn_debugger_in_use = 0;
intnat vorn_event_count = 0;
int vorn_debugger_fork_mode = 0;

static int dbg_socket = -1;
static channel *dbg_in;
static channel *dbg_out;
static char *dbg_addr;
static vorn_sock_address sock_addr;
static skiplist event_points_table;
static skiplist sent_blocks;
// [Closures], the flags of the marshal request.
static value marshal_flags = Val_emptylist;

static stack_info *frame_fiber;
static value *frame;

enum debugger_reply : char {
  REP_EVENT = 'e',
  REP_BREAKPOINT = 'b',
  REP_EXITED = 'x',
  REP_TRAP = 's',
  REP_UNCAUGHT_EXC = 'u',
  REP_CODE_DEBUG_INFO = 'D',
  REP_CODE_LOADED = 'L',
  REP_CODE_UNLOADED = 'U',
};

enum debugger_request : char {
  REQ_SET_EVENT = 'e',
  REQ_SET_BREAKPOINT = 'B',
  REQ_RESET_INSTR = 'i',
  REQ_CHECKPOINT = 'c',
  REQ_GO = 'g',
  REQ_STOP = 's',
  REQ_WAIT = 'w',
  REQ_INITIAL_FRAME = '0',
  REQ_GET_FRAME = 'f',
  REQ_SET_FRAME = 'S',
  REQ_UP_FRAME = 'U',
  REQ_SET_TRAP_BARRIER = 'b',
  REQ_GET_LOCAL = 'L',
  REQ_GET_ENVIRONMENT = 'E',
  REQ_GET_GLOBAL = 'G',
  REQ_GET_ACCU = 'A',
  REQ_GET_HEADER = 'H',
  REQ_GET_FIELD = 'F',
  REQ_MARSHAL_OBJ = 'M',
  REQ_GET_CLOSURE_CODE = 'C',
  REQ_SET_FORK_MODE = 'K',
};

// ---- Connecting ----

// A local socket is named by a path: no ':' at all, an absolute path, a drive letter, or a path
// relative to the current directory.
static bool names_local_socket(const char *a) {
  if (strchr(a, ':') == nullptr || a[0] == '/' || a[0] == '\\' || a[1] == ':') return true;
  if (a[0] != '.') return false;
  const char *rest = a[1] == '.' ? a + 2 : a + 1;
  return rest[0] == '/' || rest[0] == '\\';
}

// The family word, then the path, terminated.
static void local_address(const char *path) {
  constexpr size_t max_path = 107;
  size_t len = strlen(path);
  if (len > max_path)
    vorn_fatal_error("debug socket path length exceeds maximum permitted length");
  uint16_t family = 1;  // AF_UNIX
  memset(sock_addr.bytes, 0, sizeof sock_addr.bytes);
  memcpy(sock_addr.bytes, &family, sizeof family);
  memcpy(sock_addr.bytes + sizeof family, path, len);
  sock_addr.domain = 1;
  sock_addr.len = (int)(len + sizeof family);
}

// host:port, split at the last ':'; a bracketed host is an IPv6 literal.
static void internet_address(char *a) {
  char *colon = strrchr(a, ':');
  *colon = 0;
  char *host = a, *port = colon + 1;
  size_t hlen = strlen(host);
  if (hlen > 2 && host[0] == '[' && host[hlen - 1] == ']') {
    host[hlen - 1] = 0;
    host++;
  }
  if (*host == 0 || *port == 0) vorn_fatal_error("empty host or empty port");
  unsigned long err = 0;
  char text[512];
  int found = vorn_host_resolve_stream(host, port, &sock_addr, &err, text, sizeof text);
  if (found < 0 && text[0] != 0)
    vorn_fatal_error("cannot connect to debugger at %s port %s\nerror: %s", host, port, text);
  if (found < 0)
    vorn_fatal_error("cannot connect to debugger at %s port %s\nerror: %lu", host, port, err);
  if (found == 0) vorn_fatal_error("unknown debugging host %s port %s", host, port);
}

static void open_connection() {
  static bool connected_before = false;
  int flags;
  dbg_socket = vorn_host_connect_stream(&sock_addr, dbg_addr, &flags);
  dbg_in = vorn_open_descriptor_in(dbg_socket);
  dbg_out = vorn_open_descriptor_out(dbg_socket);
  dbg_in->flags |= flags;
  dbg_out->flags |= flags;
  if (!connected_before) vorn_putword(dbg_out, (uint32_t)-1);
  connected_before = true;
  vorn_putword(dbg_out, (uint32_t)vorn_host_process_id());
  vorn_flush(dbg_out);
}

void vorn_debugger_init() {
  vorn_skiplist_init(&event_points_table);
  vorn_skiplist_init(&sent_blocks);
  marshal_flags = vorn_alloc_2(0, Val_int(1), Val_emptylist);
  vorn_register_generational_global_root(&marshal_flags);

  const char_os *address = vorn_secure_getenv(VORN_T("VORN_DEBUG_SOCKET"));
  if (address == nullptr) return;
  vorn_stat_free(dbg_addr);
  dbg_addr = vorn_stat_strdup_of_os(address);
  vorn_host_clear_env(VORN_T("VORN_DEBUG_SOCKET"));
  vorn_host_start_sockets();
  if (dbg_addr[0] == 0) vorn_fatal_error("cannot connect to debugger: empty address");
  char *a = vorn_stat_strdup(dbg_addr);
  if (names_local_socket(a))
    local_address(a);
  else
    internet_address(a);
  vorn_stat_free(a);
  open_connection();

  vorn_debugger_in_use = 1;
  vorn_domain_state *d = vorn_domain_state_checked();
  d->trap_barrier_off = 2;
  d->trap_barrier_block = -1;
}

// ---- Frames and code positions ----

static int fiber_number(stack_info *s) {
  int n = 0;
  while ((s = Stack_parent(s)) != nullptr) n++;
  return n;
}

// The fiber of that number in the current chain, or null.
static stack_info *fiber_of_number(int n) {
  stack_info *s = vorn_domain_state_checked()->current_stack;
  int steps = fiber_number(s) - n;
  if (n < 0 || steps < 0) return nullptr;
  while (steps-- > 0) s = Stack_parent(s);
  return s;
}

static void put_frame_position(stack_info *fiber, value *f) {
  vorn_putword(dbg_out, (uint32_t)fiber_number(fiber));
  vorn_putword(dbg_out, (uint32_t)(Stack_high(fiber) - f));
}

// The fragment of a code address, or null for any other word.
static code_fragment *fragment_of(value word) {
  return vorn_find_code_fragment_by_pc((const char *)word);
}

static void put_code_position(code_fragment *cf, value pc) {
  vorn_putword(dbg_out, (uint32_t)cf->fragnum);
  vorn_putword(dbg_out, (uint32_t)((const char *)pc - cf->code_start));
}

// The debugger names stack frames, slots, fields and globals by number, and values by words the
// program sent it. A number outside what it names, or a word that is no block where a block is
// read, makes the request malformed: the program ends with a fatal error naming it rather than
// reading memory the request does not name.
VORN_NORETURN static void malformed_request(int request) {
  vorn_fatal_error("debugger: malformed request '%c'", request);
}

// The words of the current frame from `from` to the high end of its fiber.
static uintnat frame_words_from(intnat from) {
  intnat words = Stack_high(frame_fiber) - frame;
  return words > from ? (uintnat)(words - from) : 0;
}

static void reset_frame() {
  frame_fiber = vorn_domain_state_checked()->current_stack;
  frame = frame_fiber->sp + 1;
}

static void put_frame() {
  put_frame_position(frame_fiber, frame);
  code_fragment *cf = frame < Stack_high(frame_fiber) ? fragment_of(frame[0]) : nullptr;
  if (cf != nullptr) {
    put_code_position(cf, frame[0]);
  } else {
    vorn_putword(dbg_out, 0);
    vorn_putword(dbg_out, 0);
  }
}

// The frame above the current one, whose own frame takes `size` words; in the parent fiber
// when the current frame is the outermost of its fiber.
static void up_frame(intnat size) {
  if (size < 0) malformed_request(REQ_UP_FRAME);
  stack_info *fiber = frame_fiber;
  value *next = frame;
  if (frame < Stack_high(fiber)) {
    uintnat words = (uintnat)Long_val(frame[2]) + (uintnat)size + 3;
    next = words < frame_words_from(0) ? frame + words : Stack_high(fiber);
  }
  if (next >= Stack_high(fiber)) {
    fiber = Stack_parent(fiber);
    next = fiber != nullptr ? fiber->sp + 2 : nullptr;
  }
  code_fragment *cf = next != nullptr ? fragment_of(next[0]) : nullptr;
  if (cf == nullptr) {
    vorn_putword(dbg_out, (uint32_t)-1);
    vorn_putword(dbg_out, (uint32_t)-1);
    return;
  }
  put_frame_position(fiber, next);
  put_code_position(cf, next[0]);
  frame_fiber = fiber;
  frame = next;
}


// ---- Event points ----

static void set_event_point(code_t pc, opcode_t instr) {
  uintnat saved;
  if (!vorn_skiplist_find(&event_points_table, (uintnat)pc, &saved))
    vorn_skiplist_insert(&event_points_table, (uintnat)pc, (uintnat)*pc);
  vorn_set_instruction(pc, instr);
}

// The word is saved before EVENT or BREAK is stored, and written back before it is forgotten:
// whoever finds one of the two at an address finds the word it replaced, in the table or, once
// reset, at the address itself.
static void reset_event_point(code_t pc) {
  uintnat saved;
  if (!vorn_skiplist_find(&event_points_table, (uintnat)pc, &saved)) return;
  *pc = (opcode_t)saved;
  vorn_skiplist_remove(&event_points_table, (uintnat)pc);
}

// Forgets the event points of a fragment whose code is going away: its addresses may later hold
// other code.
static void forget_event_points(const code_fragment *cf) {
  uintnat key, saved;
  uintnat below = (uintnat)cf->code_end - 1;
  while (vorn_skiplist_find_below(&event_points_table, below, &key, &saved) &&
         key >= (uintnat)cf->code_start) {
    vorn_skiplist_remove(&event_points_table, key);
    below = key - 1;
  }
}

opcode_t vorn_debugger_original_instruction(code_t pc) {
  uintnat saved;
  return vorn_skiplist_find(&event_points_table, (uintnat)pc, &saved) ? (opcode_t)saved : *pc;
}

static opcode_t original_word(const opcode_t *pc) {
  return vorn_debugger_original_instruction((code_t)pc);
}

// The address of a code position; null when no fragment has that number (its code may have
// gone). A position in a fragment must be where one of its instructions starts.
static code_t code_address(int request, int fragnum, intnat offset) {
  code_fragment *cf = vorn_find_code_fragment_by_num(fragnum);
  if (cf == nullptr) return nullptr;
  const opcode_t *code = (const opcode_t *)cf->code_start, *end = (const opcode_t *)cf->code_end;
  if (offset < 0 || offset % sizeof(opcode_t) != 0 || offset >= cf->code_end - cf->code_start ||
      !vorn_starts_instruction(code, end, code + offset / sizeof(opcode_t), original_word))
    malformed_request(request);
  return (code_t)(cf->code_start + offset);
}

// An EVENT or BREAK reset while the program was stopped at it runs the word written back.
opcode_t vorn_debugger_saved_instruction(code_t pc) {
  opcode_t instr = vorn_debugger_original_instruction(pc);
  if (vorn_is_instruction(instr, EVENT) || vorn_is_instruction(instr, BREAK))
    vorn_fatal_error("no instruction saved for EVENT or BREAK at %p", (void *)pc);
  return instr;
}

// ---- Values ----

static value get_raw_value() {
  value v;
  if (vorn_really_getblock(dbg_in, (char *)&v, sizeof v) < (intnat)sizeof v)
    vorn_raise_end_of_file();
  return v;
}

static void put_raw_value(value v) { vorn_really_putblock(dbg_out, (const char *)&v, sizeof v); }

// A word that is a value: a block's address becomes a name the debugger may use.
static void put_value(value v) {
  if (Is_block(v)) vorn_skiplist_insert(&sent_blocks, (uintnat)v, 0);
  put_raw_value(v);
}

static bool was_sent(value v) {
  uintnat unused;
  return vorn_skiplist_find(&sent_blocks, (uintnat)v, &unused);
}

// Whether the fields of a block are values: not those of raw data, nor the fiber pointer of a
// continuation.
static bool fields_are_values(value v) {
  return Tag_val(v) < No_scan_tag && Tag_val(v) != Cont_tag;
}

static void put_field(value v, intnat i) {
  if (Tag_val(v) == Double_array_tag) {
    double d = Double_flat_field(v, (mlsize_t)i);
    vorn_putch(dbg_out, 1);
    vorn_really_putblock(dbg_out, (const char *)&d, sizeof d);
  } else {
    vorn_putch(dbg_out, 0);
    if (fields_are_values(v))
      put_value(Field(v, i));
    else
      put_raw_value(Field(v, i));
  }
}

// Marshals v with closures; a value that cannot be marshalled is sent as four zero bytes.
static void marshal_value(value v) {
  if (Is_block(v) && !was_sent(v)) malformed_request(REQ_MARSHAL_OBJ);
  // A code address (a frame's return address, a closure's code pointer) is no value: the
  // marshaller would read the code before it as a block's header.
  if (Is_block(v) && fragment_of(v) != nullptr) {
    vorn_putword(dbg_out, 0);
    return;
  }
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_exception_context ctx;
  volatile value exn = Val_unit;
  ctx.exn_bucket = &exn;
  ctx.local_roots = d->local_roots;
  vorn_exception_context *saved = d->external_raise;
  if (setjmp(ctx.jmp) == 0) {
    d->external_raise = &ctx;
    vorn_output_val(dbg_out, v, marshal_flags);
  } else {
    vorn_putword(dbg_out, 0);
  }
  d->external_raise = saved;
}

// ---- Serving requests ----

static intnat get_int() { return (intnat)(int32_t)vorn_getword(dbg_in); }

// A number below `count`.
static mlsize_t get_index(int request, uintnat count) {
  intnat i = get_int();
  if (i < 0 || (uintnat)i >= count) malformed_request(request);
  return (mlsize_t)i;
}

// The fields from v to the end of its block: for a function of a recursive set (an infix
// pointer, whose header gives its distance from the block's start), the block's fields after
// it; for any other block, its own.
static mlsize_t fields_from(value v) {
  if (Tag_val(v) != Infix_tag) return Wosize_val(v);
  value block = v - Infix_offset_val(v);
  return Wosize_val(block) - Wosize_val(v);
}

// A block of at least one field, named by a word the program sent (a code address is none).
static value get_block(int request) {
  value v = get_raw_value();
  if (!Is_block(v) || !was_sent(v) || fragment_of(v) != nullptr || Wosize_val(v) == 0)
    malformed_request(request);
  return v;
}

// The fields of a block that F reads: a float array's elements, or the words from v on.
static mlsize_t readable_fields(value v) {
  if (Tag_val(v) == Double_array_tag) return Wosize_val(v) / Double_wosize;
  return fields_from(v);
}

// The closure of the current frame, which a genuine frame holds at frame[1].
static value frame_closure() {
  value env = frame_words_from(1) > 0 ? frame[1] : Val_unit;
  if (!Is_block(env) || fragment_of(env) != nullptr ||
      (Tag_val(env) != Closure_tag && Tag_val(env) != Infix_tag))
    malformed_request(REQ_GET_ENVIRONMENT);
  return env;
}

static void set_frame(int fiber_num, intnat distance) {
  stack_info *fiber = fiber_of_number(fiber_num);
  if (fiber == nullptr) return;
  if (distance < 0 || distance >= Stack_high(fiber) - fiber->sp) malformed_request(REQ_SET_FRAME);
  frame_fiber = fiber;
  frame = Stack_high(fiber) - distance;
}

static void set_trap_barrier(int fiber_num, intnat distance) {
  vorn_domain_state *d = vorn_domain_state_checked();
  stack_info *fiber = fiber_of_number(fiber_num);
  d->trap_barrier_block = fiber != nullptr ? fiber->id : -1;
  d->trap_barrier_off = -distance;
}

static void set_instruction_request(int request, opcode_t instr) {
  int fragnum = (int)get_int();
  intnat offset = get_int();
  code_t pc = code_address(request, fragnum, offset);
  if (pc != nullptr) set_event_point(pc, instr);
}

// Serves one request; false when it resumes the program.
static bool serve_request(int request) {
  switch (request) {
  case REQ_SET_EVENT: set_instruction_request(request, EVENT); return true;
  case REQ_SET_BREAKPOINT: set_instruction_request(request, BREAK); return true;
  case REQ_RESET_INSTR: {
    int fragnum = (int)get_int();
    code_t pc = code_address(request, fragnum, get_int());
    if (pc != nullptr) reset_event_point(pc);
    return true;
  }
  case REQ_CHECKPOINT: vorn_fatal_error("REQ_CHECKPOINT command");
  case REQ_WAIT: vorn_fatal_error("REQ_WAIT command");
  case REQ_GO: vorn_event_count = get_int(); return false;
  case REQ_STOP: exit(0);
  case REQ_INITIAL_FRAME:
    reset_frame();
    put_frame();
    break;
  case REQ_GET_FRAME: put_frame(); break;
  case REQ_SET_FRAME: {
    int fiber_num = (int)get_int();
    set_frame(fiber_num, get_int());
    return true;
  }
  case REQ_UP_FRAME: up_frame(get_int()); break;
  case REQ_SET_TRAP_BARRIER: {
    int fiber_num = (int)get_int();
    set_trap_barrier(fiber_num, get_int());
    return true;
  }
  case REQ_GET_LOCAL: put_value(frame[3 + get_index(request, frame_words_from(3))]); break;
  case REQ_GET_ENVIRONMENT: {
    value env = frame_closure();
    put_value(Field(env, get_index(request, fields_from(env))));
    break;
  }
  case REQ_GET_GLOBAL:
    put_value(Field(vorn_global_data, get_index(request, Wosize_val(vorn_global_data))));
    break;
  case REQ_GET_ACCU: put_value(*vorn_domain_state_checked()->current_stack->sp); break;
  case REQ_GET_HEADER: vorn_putword(dbg_out, (uint32_t)Hd_val(get_block(request))); break;
  case REQ_GET_FIELD: {
    value v = get_block(request);
    put_field(v, (intnat)get_index(request, readable_fields(v)));
    break;
  }
  case REQ_MARSHAL_OBJ: marshal_value(get_raw_value()); break;
  case REQ_GET_CLOSURE_CODE: {
    value pc = (value)Code_val(get_block(request));
    code_fragment *cf = fragment_of(pc);
    if (cf != nullptr) {
      put_code_position(cf, pc);
    } else {
      vorn_putword(dbg_out, (uint32_t)-1);
      vorn_putword(dbg_out, (uint32_t)-1);
    }
    break;
  }
  case REQ_SET_FORK_MODE: vorn_debugger_fork_mode = (int)get_int(); return true;
  default: return true;
  }
  vorn_flush(dbg_out);
  return true;
}

// ---- Reporting ----

static debugger_reply reply_of(event_kind event) {
  switch (event) {
  case EVENT_COUNT: return REP_EVENT;
  case BREAKPOINT: return REP_BREAKPOINT;
  case PROGRAM_EXIT: return REP_EXITED;
  case TRAP_BARRIER: return REP_TRAP;
  case UNCAUGHT_EXC: return REP_UNCAUGHT_EXC;
  case DEBUG_INFO_ADDED: return REP_CODE_DEBUG_INFO;
  case CODE_LOADED: return REP_CODE_LOADED;
  case CODE_UNLOADED: return REP_CODE_UNLOADED;
  case PROGRAM_START: break;
  }
  return REP_EVENT;
}

static void report(event_kind event, value param) {
  vorn_putch(dbg_out, reply_of(event));
  if (event == DEBUG_INFO_ADDED) vorn_output_val(dbg_out, param, Val_emptylist);
  if (event == CODE_LOADED || event == CODE_UNLOADED)
    vorn_putword(dbg_out, (uint32_t)Long_val(param));
  vorn_putword(dbg_out, (uint32_t)vorn_event_count);
  if (event == EVENT_COUNT || event == BREAKPOINT) {
    put_frame_position(frame_fiber, frame);
    put_code_position(fragment_of(frame[0]), frame[0]);
  } else {
    vorn_putword(dbg_out, (uint32_t)-1);
    vorn_putword(dbg_out, (uint32_t)-1);
    vorn_putword(dbg_out, 0);
    vorn_putword(dbg_out, 0);
  }
  vorn_flush(dbg_out);
}

void vorn_debugger(event_kind event, value param) {
  if (dbg_socket == -1) return;
  vorn_skiplist_empty(&sent_blocks);
  reset_frame();
  if (event != PROGRAM_START) report(event, param);
  while (serve_request(vorn_getch(dbg_in))) {
  }
  if (event == CODE_UNLOADED) {
    code_fragment *cf = vorn_find_code_fragment_by_num((int)Long_val(param));
    if (cf != nullptr) forget_event_points(cf);
  }
}
