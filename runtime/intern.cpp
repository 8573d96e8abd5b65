// The deserializer: a message of the marshal format back into a value graph in the heap.
//
// The heap space of the whole value is obtained before any item is decoded, from the header's
// size field: one young block that the objects are laid out in, one after the other, when it
// fits, else one shared-heap block per object. Decoding itself never collects, so raw pointers
// into the new objects stay valid; pending actions run only after clean-up.
//
// The reader does not trust the message: every read stays within the data, every object within
// the reserved words and the object table, every shared item refers to an object already read,
// every block is one that its users can read (a closure's function slots are laid out as the
// interpreter makes them, an infix pointer lands on a function of its closure, code pointers
// stand only in function slots); a message that breaks any of these is "ill-formed".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/intext.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/minor_gc.h"
#include "vorn/misc.h"
#include "vorn/obj.h"
#include "vorn/roots.h"
#include "vorn/shared_heap.h"
#include "vorn/signals.h"

namespace {
// OReadItems decodes `arg` consecutive values into `dest` and onwards, and needs `arg` to be at
// least 1. OFreshOID carries the object itself in `dest`, not a slot. OShift adds `arg` bytes to
// the pointer already stored at `dest`.
enum intern_op : int { OReadItems = 0, OFreshOID = 1, OShift = 2 };

struct intern_item {
  value *dest;
  intnat arg;
  intern_op op;
};

// Sizes count items, not bytes. The first 256 items live inside the state, so shallow values need
// no stack allocation.
constexpr int INTERN_STACK_INIT_SIZE = 256;
constexpr mlsize_t INTERN_STACK_MAX_SIZE = 100u << 20;
} // namespace

// One state per domain, reused from message to message. Between messages the buffers are released
// and the stack is the built-in one; intern_cleanup restores this on success and on error.
struct vorn_intern_state {
  const unsigned char *intern_src;
  // Owned by the state and released with `free`, so it must come from malloc. It stays null while
  // the data belongs to the caller, as with a byte string or a borrowed block.
  unsigned char *intern_input;
  uintnat obj_counter;
  // Maps object numbers to values for shared items. It is null when the header announces no
  // objects, in which case nothing is numbered and shared items are refused.
  value *intern_obj_table;
  intern_item intern_stack_init[INTERN_STACK_INIT_SIZE];
  intern_item *intern_stack;
  intern_item *intern_stack_limit;
  header_t *intern_dest;
  bool compressed;
  // The checks on untrusted input: the end of the data, the end of the young block (or the
  // words left for shared-heap objects), the size of the object table, and the function name
  // that prefixes error messages.
  const unsigned char *intern_end;
  header_t *intern_dest_end;
  uintnat words_left;
  uintnat num_objects;
  const char *fun_name;
};

// Receives the output buffer and its size, then the input and its size, and must return the number
// of bytes produced. Any result other than the full output size is treated as an error.
intnat (*vorn_intern_decompress_input)(unsigned char *, uintnat, const unsigned char *,
                                       uintnat) = nullptr;

// Creates the state on first use. The zeroed fields make intern_cleanup valid even before anything
// was read, since it then frees only null pointers.
static vorn_intern_state *get_intern_state() {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->intern_state == nullptr) {
    vorn_intern_state *s = (vorn_intern_state *)vorn_stat_alloc(sizeof(vorn_intern_state));
    memset(s, 0, sizeof *s);
    s->intern_stack = s->intern_stack_init;
    s->intern_stack_limit = s->intern_stack_init + INTERN_STACK_INIT_SIZE;
    d->intern_state = s;
  }
  return d->intern_state;
}

// Releases the structure alone, so the buffers it points to must already have gone through
// intern_cleanup.
void vorn_free_intern_state() {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_stat_free(d->intern_state);
  d->intern_state = nullptr;
}

// ---- Clean-up and errors ----

static void intern_cleanup(vorn_intern_state *s) {
  // Every pointer is reset once freed, so a second clean-up does no harm and the next message
  // cannot pick up a stale buffer or table.
  free(s->intern_input);
  s->intern_input = nullptr;
  vorn_stat_free(s->intern_obj_table);
  s->intern_obj_table = nullptr;
  s->intern_dest = nullptr;
  if (s->intern_stack != s->intern_stack_init) {
    vorn_stat_free(s->intern_stack);
    s->intern_stack = s->intern_stack_init;
    s->intern_stack_limit = s->intern_stack_init + INTERN_STACK_INIT_SIZE;
  }
}

VORN_NORETURN static void intern_failwith(vorn_intern_state *s, const char *msg) {
  intern_cleanup(s);
  vorn_failwith(msg);
}

// Failure "<function name>: <text>[ <identifier>]".
VORN_NORETURN static void intern_error(vorn_intern_state *s, const char *text,
                                       const char *ident = nullptr) {
  // The text is formatted before the clean-up because `ident` may point into intern_input, which
  // the clean-up frees. The precision of 200 leaves room in the buffer for the prefix and text.
  char msg[320];
  if (ident != nullptr)
    snprintf(msg, sizeof msg, "%s: %s %.200s", s->fun_name, text, ident);
  else
    snprintf(msg, sizeof msg, "%s: %s", s->fun_name, text);
  intern_failwith(s, msg);
}

VORN_NORETURN static void ill_formed(vorn_intern_state *s) { intern_error(s, "ill-formed message"); }

VORN_NORETURN static void intern_out_of_memory(vorn_intern_state *s) {
  intern_cleanup(s);
  vorn_raise_out_of_memory();
}

// For use by a custom block's deserialize function, which must abandon the message this way so
// that the table, stack and input buffer are released before the exception leaves.
void vorn_deserialize_error(const char *msg) {
  vorn_intern_state *s = get_intern_state();
  intern_failwith(s, msg);
}

// ---- Reading the data ----

static inline void need(vorn_intern_state *s, uintnat n) {
  if ((uintnat)(s->intern_end - s->intern_src) < n) ill_formed(s);
}

static inline const unsigned char *take(vorn_intern_state *s, uintnat n) {
  need(s, n);
  const unsigned char *p = s->intern_src;
  s->intern_src += n;
  return p;
}

static inline uint32_t be32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline uint64_t be64(const unsigned char *p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }

static inline unsigned read8u(vorn_intern_state *s) { return *take(s, 1); }
static inline int read8s(vorn_intern_state *s) { return (signed char)*take(s, 1); }
static inline unsigned read16u(vorn_intern_state *s) {
  const unsigned char *p = take(s, 2);
  return ((unsigned)p[0] << 8) | p[1];
}
static inline int read16s(vorn_intern_state *s) { return (int16_t)read16u(s); }
static inline uint32_t read32u(vorn_intern_state *s) { return be32(take(s, 4)); }
static inline int32_t read32s(vorn_intern_state *s) { return (int32_t)read32u(s); }

// ---- Headers ----

enum header_status { HEADER_OK, HEADER_SHORT, HEADER_BAD, HEADER_TOO_LARGE_32, HEADER_TOO_LARGE };

// One VLQ number of a compressed header, at most 32 bits.
static header_status read_vlq(const unsigned char **p, const unsigned char *end, uintnat *out) {
  uintnat v = 0;
  for (;;) {
    if (*p >= end) return HEADER_SHORT;
    unsigned c = *(*p)++;
    // Checked before the shift: from 1 << 25 on, seven more bits would go past 32. The bytes 0x81
    // 0x00 give 1, then (1 << 7) | 0 = 128, and the clear top bit ends the number.
    if (v >= (1u << 25)) return HEADER_TOO_LARGE;
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  *out = v;
  return HEADER_OK;
}

// The magic, the header's length and data_len, which the first 16 bytes of a message always
// hold; *rest is set past what was read.
static header_status read_header_start(const unsigned char *p, const unsigned char *end,
                                       marshal_header *h, const unsigned char **rest) {
  if (end - p < 4) return HEADER_SHORT;
  h->magic = be32(p);
  switch (h->magic) {
  case Intext_magic_number_small:
    if (end - p < 8) return HEADER_SHORT;
    h->header_len = Intext_small_header_size;
    h->compressed = 0;
    h->data_len = be32(p + 4);
    *rest = p + 8;
    return HEADER_OK;
  case Intext_magic_number_big: return HEADER_TOO_LARGE_32;
  case Intext_magic_number_compressed: {
    if (end - p < 5) return HEADER_SHORT;
    h->header_len = p[4] & 0x3F;
    h->compressed = 1;
    if (h->header_len < 10 || h->header_len > Intext_max_header_size) return HEADER_BAD;
    const unsigned char *hend = p + h->header_len, *limit = end - p < h->header_len ? end : hend;
    *rest = p + 5;
    header_status st = read_vlq(rest, limit, &h->data_len);
    // Numbers that run past the header's own length are a bad header.
    return st == HEADER_SHORT && limit == hend ? HEADER_BAD : st;
  }
  default: return HEADER_BAD;
  }
}

// Parses the header in [p, end).
static header_status read_header(const unsigned char *p, const unsigned char *end,
                                 marshal_header *h) {
  const unsigned char *q;
  header_status st = read_header_start(p, end, h, &q);
  if (st != HEADER_OK) return st;
  if (end - p < h->header_len) return HEADER_SHORT;
  if (!h->compressed) {
    h->uncompressed_data_len = h->data_len;
    h->num_objects = be32(p + 8);
    h->whsize = be32(p + 12);
    return HEADER_OK;
  }
  const unsigned char *hend = p + h->header_len;
  uintnat size_64;
  if ((st = read_vlq(&q, hend, &h->uncompressed_data_len)) != HEADER_OK ||
      (st = read_vlq(&q, hend, &h->num_objects)) != HEADER_OK ||
      (st = read_vlq(&q, hend, &h->whsize)) != HEADER_OK ||
      (st = read_vlq(&q, hend, &size_64)) != HEADER_OK)
    return st == HEADER_SHORT ? HEADER_BAD : st;
  return HEADER_OK;
}

static const char *header_error_text(header_status st) {
  switch (st) {
  case HEADER_TOO_LARGE_32: return "object too large to be read back on a 32-bit platform";
  case HEADER_TOO_LARGE: return "object too large to be read back on this platform";
  default: return "bad object";
  }
}

// The header at intern_src, with fun_name prefixing errors; a header that does not fit before
// intern_end fails with `short_msg`. Advances intern_src past it.
static void parse_header(vorn_intern_state *s, const char *fun_name, marshal_header *h,
                         const char *short_msg) {
  // Set before parsing because intern_error prefixes its message with it. No field of `h` may be
  // used unless this function returns, since a failed parse can leave it half filled.
  s->fun_name = fun_name;
  header_status st = read_header(s->intern_src, s->intern_end, h);
  if (st == HEADER_SHORT) intern_failwith(s, short_msg);
  if (st != HEADER_OK) intern_error(s, header_error_text(st));
  s->compressed = h->compressed;
  s->intern_src += h->header_len;
}

void vorn_parse_header(vorn_intern_state *s, const char *fun_name, marshal_header *h) {
  parse_header(s, fun_name, h, "input_value: truncated object");
}

intnat vorn_marshal_message_length(const char *data, intnat len) {
  marshal_header h;
  const unsigned char *p = (const unsigned char *)data;
  if (len < 0 || read_header(p, p + len, &h) != HEADER_OK) return -1;
  uint64_t total = (uint64_t)h.header_len + h.data_len;
  return total <= (uint64_t)len ? (intnat)total : -1;
}

VORN_PRIM value vorn_marshal_data_size(value buff, value ofs) {
  intnat o = Long_val(ofs);
  mlsize_t len = vorn_string_length(buff);
  marshal_header h;
  const unsigned char *rest;
  header_status st =
      o < 0 || (mlsize_t)o > len
          ? HEADER_SHORT
          : read_header_start(Bytes_val(buff) + o, Bytes_val(buff) + len, &h, &rest);
  if (st != HEADER_OK) {
    char msg[100];
    snprintf(msg, sizeof msg, "Marshal.data_size: %s", header_error_text(st));
    vorn_failwith(msg);
  }
  return Val_long((intnat)(h.header_len - 16 + h.data_len));
}

// ---- Storage ----

static void intern_alloc_storage(vorn_intern_state *s, uintnat whsize, uintnat num_objects) {
  s->intern_dest = nullptr;
  s->words_left = whsize;
  // A size of 0 means that no block is needed, as for a lone integer. In that case, and for large
  // values, intern_dest stays null, and this is what makes intern_alloc_obj use the shared heap.
  if (whsize >= 2 && whsize - 1 <= Max_young_wosize) {
    // One young block, a string until the objects take its place; the profiler samples the
    // objects, not the storage.
    value block = vorn_alloc_young(whsize - 1, String_tag, VORN_FROM_C);
    s->intern_dest = Hp_val(block);
    s->intern_dest_end = s->intern_dest + whsize;
  }
  s->obj_counter = 0;
  s->num_objects = num_objects;
  if (num_objects > 0) {
    if (num_objects > (1u << 30)) intern_out_of_memory(s);
    s->intern_obj_table = (value *)vorn_stat_alloc_noexc(num_objects * sizeof(value));
    if (s->intern_obj_table == nullptr) intern_out_of_memory(s);
  }
}

static value intern_alloc_obj(vorn_intern_state *s, mlsize_t wosize, tag_t tag) {
  // Tested first so that `wosize + 1`, the object with its header, cannot wrap around in the
  // comparisons below.
  if (wosize > Max_wosize) ill_formed(s);
  header_t *hp;
  if (s->intern_dest != nullptr) {
    // The difference counts words. With 5 words reserved, a string of 2 words takes 3 with its
    // header; the 2 left hold one block of a single field, and anything larger is refused.
    if ((uintnat)(s->intern_dest_end - s->intern_dest) < wosize + 1) ill_formed(s);
    hp = s->intern_dest;
    *hp = Make_header(wosize, tag, 0);
    s->intern_dest += wosize + 1;
  } else {
    if (s->words_left < wosize + 1) ill_formed(s);
    s->words_left -= wosize + 1;
    vorn_domain_state *d = vorn_state;
    hp = (header_t *)vorn_shared_try_alloc(d->shared_heap, wosize, tag, 0);
    if (hp == nullptr) intern_out_of_memory(s);
    d->allocated_words += wosize + 1;
    d->allocated_words_direct += wosize + 1;
    if (d->gc_policy & 1) d->allocated_words_suspended += wosize + 1;
    // Scanned fields hold valid values until their items are decoded, so that a block left
    // half-built by an error is harmless.
    if (tag < No_scan_tag)
      for (mlsize_t i = 0; i < wosize; i++) ((value *)(hp + 1))[i] = Val_unit;
  }
  vorn_memprof_sample_block(Val_hp(hp), wosize, wosize + 1, VORN_MEMPROF_SRC_MARSHAL);
  return Val_hp(hp);
}

// Gives the object the next number.
static void number_object(vorn_intern_state *s, value v) {
  // Numbers follow the order in which objects are met, and shared items depend on it. A reader
  // function that creates a numbered object must therefore call this exactly once, at the same
  // point as the writer counts it.
  if (s->intern_obj_table == nullptr) return;
  if (s->obj_counter >= s->num_objects) ill_formed(s);
  s->intern_obj_table[s->obj_counter++] = v;
}

// ---- Decoding ----

static intern_item *resize_stack(vorn_intern_state *s, intern_item *sp) {
  mlsize_t size = (mlsize_t)(s->intern_stack_limit - s->intern_stack);
  mlsize_t new_size = 2 * size;
  mlsize_t live = (mlsize_t)(sp - s->intern_stack);
  intern_item *new_stack = nullptr;
  if (new_size < INTERN_STACK_MAX_SIZE)
    new_stack = (intern_item *)vorn_stat_alloc_noexc(new_size * sizeof(intern_item));
  if (new_stack == nullptr) {
    vorn_gc_message(0x04, "Stack overflow in un-marshaling value\n");
    intern_out_of_memory(s);
  }
  memcpy(new_stack, s->intern_stack, live * sizeof(intern_item));
  // The built-in array is part of the state and must not be freed; only a stack from an earlier
  // growth is.
  if (s->intern_stack != s->intern_stack_init) vorn_stat_free(s->intern_stack);
  s->intern_stack = new_stack;
  s->intern_stack_limit = new_stack + new_size;
  return new_stack + live;
}

static inline intern_item *push(vorn_intern_state *s, intern_item *sp, value *dest, intnat arg,
                                intern_op op) {
  if (sp >= s->intern_stack_limit) sp = resize_stack(s, sp);
  *sp = {dest, arg, op};
  return sp + 1;
}

static value read_string(vorn_intern_state *s, uintnat len) {
  // Taken before the allocation, so a length beyond the end of the data is refused without
  // reserving anything, and the size computed next cannot wrap.
  const unsigned char *data = take(s, len);
  mlsize_t wosize = (len + sizeof(value)) / sizeof(value);
  value v = intern_alloc_obj(s, wosize, String_tag);
  // With 4-byte words, 5 bytes need (5 + 4) / 4 = 2 words. The last word is cleared and byte 7 set
  // to 8 - 1 - 5 = 2, from which the length is recovered; the copy then fills bytes 0 to 4 and
  // leaves the padding intact.
  Field(v, wosize - 1) = 0;
  Byte(v, Bsize_wsize(wosize) - 1) = (char)(Bsize_wsize(wosize) - 1 - len);
  memcpy(Bytes_val(v), data, len);
  number_object(s, v);
  return v;
}

static void copy_double_bytes(char *dst, const unsigned char *src, bool big_endian) {
  if (!big_endian) {
    memcpy(dst, src, 8);
  } else {
    for (int i = 0; i < 8; i++) dst[i] = (char)src[7 - i];
  }
}

static value read_double_array(vorn_intern_state *s, uintnat n, bool big_endian) {
  if (n > Max_wosize / Double_wosize) ill_formed(s);
  const unsigned char *data = take(s, 8 * n);
  // Of no elements, the empty array that the runtime makes: the atom of tag 0, not a block of
  // no fields.
  value v = n == 0 ? vorn_atom(0) : intern_alloc_obj(s, n * Double_wosize, Double_array_tag);
  for (uintnat i = 0; i < n; i++) copy_double_bytes((char *)v + 8 * i, data + 8 * i, big_endian);
  number_object(s, v);
  return v;
}

static value read_double(vorn_intern_state *s, bool big_endian) {
  const unsigned char *data = take(s, 8);
  value v = intern_alloc_obj(s, Double_wosize, Double_tag);
  copy_double_bytes((char *)v, data, big_endian);
  number_object(s, v);
  return v;
}

// Code pointers only stand in the function slots of closures (read_closure_slots), on an
// instruction.
static value read_code_pointer(vorn_intern_state *s) {
  uint32_t ofs = read32u(s);
  if (ofs % sizeof(opcode_t) != 0) ill_formed(s);
  const unsigned char *digest = take(s, 16);
  code_fragment *cf = vorn_find_code_fragment_by_digest(digest);
  if (cf != nullptr && ofs < (uintnat)(cf->code_end - cf->code_start))
    return (value)(cf->code_start + ofs);
  // Functions of code that is not loaded stand for the debugger's placeholder, when it has one.
  if (const value *placeholder = vorn_named_value("Debugger.function_placeholder"))
    return (value)Code_val(*placeholder);
  char msg[100];
  snprintf(msg, sizeof msg,
           "input_value: unknown code module "
           "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X",
           digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
           digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
           digest[15]);
  intern_failwith(s, msg);
}

static value read_custom(vorn_intern_state *s, bool fixed) {
  const unsigned char *ident = s->intern_src;
  const unsigned char *nul =
      (const unsigned char *)memchr(ident, 0, (size_t)(s->intern_end - s->intern_src));
  if (nul == nullptr) ill_formed(s);
  s->intern_src = nul + 1;
  const char *name = (const char *)ident;
  const custom_operations *ops = vorn_find_custom_operations(name);
  if (ops == nullptr || ops->deserialize == nullptr)
    intern_error(s, "unknown custom block identifier", name);
  uintnat expected;
  if (fixed) {
    if (ops->fixed_length == nullptr) intern_error(s, "expected a fixed-size custom block", name);
    expected = (uintnat)ops->fixed_length->bsize_32;
  } else {
    expected = read32u(s);
    take(s, 8);
    // A payload of a fixed-size kind is never stated otherwise: its reader would overrun.
    if (ops->fixed_length != nullptr && expected != (uintnat)ops->fixed_length->bsize_32)
      intern_error(s, "error while deserializing custom block", name);
  }
  uint64_t wosize = 1 + ((uint64_t)expected + sizeof(value) - 1) / sizeof(value);
  if (wosize > Max_wosize) ill_formed(s);
  value v = intern_alloc_obj(s, (mlsize_t)wosize, Custom_tag);
  Custom_ops_val(v) = (custom_operations *)ops;
  uintnat read = ops->deserialize(Data_custom_val(v));
  // From here the block may hold resources: a young one is finalised when it dies, also when
  // the rest of the message is refused (a shared-heap one is when it is swept).
  if (ops->finalize != nullptr && Is_young(v)) vorn_add_to_custom_table(vorn_state, v, 0, 1);
  if (read != expected) intern_error(s, "error while deserializing custom block", name);
  number_object(s, v);
  return v;
}

// Whether a message may make a block of this tag and size, as the block's users take it: a
// forward block has one field (the minor collector copies only that one, the serializer may
// write it in the block's place); an object has a class and an id, which comparison and
// hashing read; no atom of a tag whose blocks always have fields; no block of the raw-data
// tags (strings, floats and custom blocks have items of their own), nor infix or continuation
// blocks, whose contents would be trusted.
static bool is_readable_block(tag_t tag, mlsize_t size) {
  if (tag == Forward_tag) return size == 1;
  if (tag == Object_tag) return size >= 2;
  if (size == 0)
    return tag != Closure_tag && tag != Infix_tag && tag != String_tag && tag != Double_tag &&
           tag != Custom_tag;
  return tag < No_scan_tag && tag != Infix_tag && tag != Cont_tag;
}

// The integer item of code `code`, if it is one.
static inline bool read_integer(vorn_intern_state *s, unsigned code, value *dest) {
  switch (code) {
  case CODE_INT8: *dest = Val_long(read8s(s)); return true;
  case CODE_INT16: *dest = Val_long(read16s(s)); return true;
  case CODE_INT32: *dest = Val_long(read32s(s)); return true;
  case CODE_INT64: intern_error(s, "integer too large");
  default:
    if (code < PREFIX_SMALL_INT || code >= PREFIX_SMALL_BLOCK) return false;
    *dest = Val_int(code & 0x3F);
    return true;
  }
}

static value read_integer_item(vorn_intern_state *s) {
  value v;
  if (!read_integer(s, read8u(s), &v)) ill_formed(s);
  return v;
}

static value read_code_pointer_item(vorn_intern_state *s) {
  if (read8u(s) != CODE_CODEPOINTER) ill_formed(s);
  return read_code_pointer(s);
}

// The function slots of a closure of `size` fields, read at once, so that the closure's layout
// is whole and checked before anything can point into it: for each function a code pointer,
// its information word, a second code pointer when its arity is above 1, and before each
// function but the first an infix header holding the function's distance from the block's
// start. Every information word must reach the same start of environment, which is returned.
static mlsize_t read_closure_slots(vorn_intern_state *s, value clos, mlsize_t size) {
  mlsize_t startenv = size;
  for (mlsize_t i = 0;;) {
    if (i + 2 > startenv) ill_formed(s);
    Field(clos, i) = read_code_pointer_item(s);
    value info = read_integer_item(s);
    Field(clos, i + 1) = info;
    if (i == 0) {
      startenv = Start_env_closinfo(info);
      if (startenv < 2 || startenv > size) ill_formed(s);
    } else if (Start_env_closinfo(info) != startenv - i) {
      ill_formed(s);
    }
    i += 2;
    if (Arity_closinfo(info) > 1) {
      if (i == startenv) ill_formed(s);
      Field(clos, i++) = read_code_pointer_item(s);
    }
    if (i == startenv) return startenv;
    header_t hd = (header_t)read_integer_item(s);
    if (Tag_hd(hd) != Infix_tag || Wosize_hd(hd) != i + 1) ill_formed(s);
    Field(clos, i++) = (value)hd;
  }
}

// Whether the byte offset `ofs` from v lands on a function of the closure v other than its
// first. In function slots laid out as read_closure_slots checks them, an infix header of size
// k at field k - 1, followed by a code pointer (an even word) and by an information word whose
// start of environment is the block's less k, occurs only before a function: an information
// word that reads as such a header is followed by an infix header (odd), by the environment,
// or by a second code pointer and then an infix header, whose start of environment differs
// from the one required in its low 7 bits.
static bool is_infix_offset(value v, uintnat ofs) {
  if (Is_long(v) || Tag_val(v) != Closure_tag || ofs % sizeof(value) != 0) return false;
  mlsize_t k = ofs / sizeof(value), startenv = Start_env_closinfo(Closinfo_val(v));
  if (k < 3 || k + 1 >= startenv) return false;
  header_t hd = (header_t)Field(v, k - 1);
  return Tag_hd(hd) == Infix_tag && Wosize_hd(hd) == k && Is_block(Field(v, k)) &&
         Is_long(Field(v, k + 1)) && Start_env_closinfo(Field(v, k + 1)) == startenv - k;
}

static void intern_rec(vorn_intern_state *s, value *root) {
  intern_item *sp = s->intern_stack;
  sp = push(s, sp, root, 1, OReadItems);
  while (sp != s->intern_stack) {
    intern_item *top = sp - 1;
    if (top->op == OFreshOID) {
      value obj = (value)top->dest;
      if (Is_long(Field(obj, 1)) && Long_val(Field(obj, 1)) >= 0)
        Field(obj, 1) = vorn_fresh_oo_id(Val_unit);
      sp--;
      continue;
    }
    if (top->op == OShift) {
      if (!is_infix_offset(*top->dest, (uintnat)top->arg)) ill_formed(s);
      *top->dest += top->arg;
      sp--;
      continue;
    }
    value *dest = top->dest++;
    if (--top->arg == 0) sp--;
    unsigned code = read8u(s);
    tag_t tag;
    mlsize_t size;
    if (code >= PREFIX_SMALL_BLOCK) {
      tag = code & 0xF;
      size = (code >> 4) & 0x7;
    } else if (read_integer(s, code, dest)) {
      continue;
    } else if (code >= PREFIX_SMALL_STRING) {
      *dest = read_string(s, code & 0x1F);
      continue;
    } else {
      switch (code) {
      case CODE_SHARED8:
      case CODE_SHARED16:
      case CODE_SHARED32: {
        uintnat d = code == CODE_SHARED8 ? read8u(s) : code == CODE_SHARED16 ? read16u(s) : read32u(s);
        uintnat n = s->compressed ? d : s->obj_counter - d;
        if (s->intern_obj_table == nullptr || (!s->compressed && (d == 0 || d > s->obj_counter)) ||
            n >= s->obj_counter)
          ill_formed(s);
        *dest = s->intern_obj_table[n];
        continue;
      }
      case CODE_BLOCK32: {
        header_t hd = read32u(s);
        tag = Tag_hd(hd);
        size = Wosize_hd(hd);
        break;
      }
      case CODE_STRING8: *dest = read_string(s, read8u(s)); continue;
      case CODE_STRING32: *dest = read_string(s, read32u(s)); continue;
      case CODE_DOUBLE_LITTLE: *dest = read_double(s, false); continue;
      case CODE_DOUBLE_BIG: *dest = read_double(s, true); continue;
      case CODE_DOUBLE_ARRAY8_LITTLE: *dest = read_double_array(s, read8u(s), false); continue;
      case CODE_DOUBLE_ARRAY8_BIG: *dest = read_double_array(s, read8u(s), true); continue;
      case CODE_DOUBLE_ARRAY32_LITTLE: *dest = read_double_array(s, read32u(s), false); continue;
      case CODE_DOUBLE_ARRAY32_BIG: *dest = read_double_array(s, read32u(s), true); continue;
      case CODE_INFIXPOINTER: {
        intnat ofs = (intnat)read32u(s);
        sp = push(s, sp, dest, ofs, OShift);
        sp = push(s, sp, dest, 1, OReadItems);
        continue;
      }
      case CODE_CUSTOM:
        intern_error(s, "custom blocks serialized with Nuvex 4.08.0 (or prior) are no longer "
                        "supported");
      case CODE_CUSTOM_LEN: *dest = read_custom(s, false); continue;
      case CODE_CUSTOM_FIXED: *dest = read_custom(s, true); continue;
      default: ill_formed(s);
      }
    }
    // A block of `size` fields with tag `tag`.
    if (!is_readable_block(tag, size)) ill_formed(s);
    if (size == 0) {
      *dest = vorn_atom(tag);
      continue;
    }
    value v = intern_alloc_obj(s, size, tag);
    number_object(s, v);
    *dest = v;
    if (tag == Object_tag) {
      // The class and id first, then a fresh id, then the other fields.
      if (size > 2) sp = push(s, sp, &Field(v, 2), (intnat)size - 2, OReadItems);
      sp = push(s, sp, (value *)v, 0, OFreshOID);
      sp = push(s, sp, &Field(v, 0), 2, OReadItems);
    } else if (tag == Closure_tag) {
      mlsize_t startenv = read_closure_slots(s, v, size);
      if (startenv < size) sp = push(s, sp, &Field(v, startenv), (intnat)(size - startenv), OReadItems);
    } else {
      sp = push(s, sp, &Field(v, 0), (intnat)size, OReadItems);
    }
  }
}

// Decompression, when the message is compressed: there is no decompressor in this build unless
// the hook is set.
static void intern_decompress_input(vorn_intern_state *s, const marshal_header *h) {
  if (vorn_intern_decompress_input == nullptr) intern_error(s, "compressed object, cannot decompress");
  unsigned char *out = (unsigned char *)malloc(h->uncompressed_data_len);
  if (out == nullptr) intern_out_of_memory(s);
  intnat n = vorn_intern_decompress_input(out, h->uncompressed_data_len, s->intern_src, h->data_len);
  if (n != (intnat)h->uncompressed_data_len) {
    free(out);
    intern_error(s, "decompression error");
  }
  // The compressed input is released only now, because the decompressor was reading from it. When
  // the data belongs to the caller, the pointer is null and nothing is freed.
  free(s->intern_input);
  s->intern_input = out;
  s->intern_src = out;
  s->intern_end = out + h->uncompressed_data_len;
}

// Every numbered object takes at least one byte of data.
static void check_object_count(vorn_intern_state *s, const marshal_header *h) {
  // Keeps the object table in proportion to the data, so that a short message cannot ask for a
  // huge one.
  if (h->num_objects > h->uncompressed_data_len) ill_formed(s);
}

// Decodes the data at intern_src (storage already obtained), cleans up and runs pending
// actions.
static value decode_and_finish(vorn_intern_state *s) {
  value result = Val_unit;
  intern_rec(s, &result);
  // Must come before the pending actions, which can run arbitrary code, including another read
  // that uses this same state. From then on `result` may be moved, so it is passed as a root.
  intern_cleanup(s);
  return vorn_process_pending_actions_with_root(result);
}

// The common part of the in-memory entry points: the data is at intern_src.
static value input_val_from_block(vorn_intern_state *s, const marshal_header *h) {
  s->fun_name = "input_val_from_block";
  if (h->compressed) intern_decompress_input(s, h);
  check_object_count(s, h);
  intern_alloc_storage(s, h->whsize, h->num_objects);
  return decode_and_finish(s);
}

// ---- Entry points ----

value vorn_input_val(channel *chan) {
  if (!vorn_channel_binary_mode(chan)) vorn_failwith("input_value: not a binary channel");
  unsigned char header[Intext_max_header_size];
  // Nothing at all is a normal end of file, while 1 to 4 bytes are a truncated object. Callers can
  // thus read values in a loop until End_of_file.
  intnat r = vorn_really_getblock(chan, (char *)header, 5);
  if (r == 0) vorn_raise_end_of_file();
  if (r < 5) vorn_failwith("input_value: truncated object");
  uint32_t magic = be32(header);
  // An unknown magic number is given the small size here and refused later by the header parser. A
  // big header is read in full as well, so that the error can say the object is too large.
  int header_len = magic == Intext_magic_number_big          ? Intext_big_header_size
                   : magic == Intext_magic_number_compressed ? header[4] & 0x3F
                                                             : Intext_small_header_size;
  if (header_len < 5 || header_len > Intext_max_header_size) vorn_failwith("input_value: bad object");
  if (vorn_really_getblock(chan, (char *)header + 5, header_len - 5) < header_len - 5)
    vorn_failwith("input_value: truncated object");
  vorn_intern_state *s = get_intern_state();
  s->intern_src = header;
  s->intern_end = header + header_len;
  marshal_header h;
  vorn_parse_header(s, "input_value", &h);
  // At least one byte is requested because malloc(0) may return null, which would be taken for
  // lack of memory.
  unsigned char *block = (unsigned char *)malloc(h.data_len > 0 ? h.data_len : 1);
  if (block == nullptr) vorn_raise_out_of_memory();
  if ((uintnat)vorn_really_getblock(chan, (char *)block, (intnat)h.data_len) < h.data_len) {
    // The block is not yet registered in the state, so intern_cleanup would miss it and it has to
    // be freed by hand. Once it is stored in intern_input, the clean-up owns it.
    free(block);
    vorn_failwith("input_value: truncated object");
  }
  s->intern_input = block;
  s->intern_src = block;
  s->intern_end = block + h.data_len;
  if (h.compressed) intern_decompress_input(s, &h);
  check_object_count(s, &h);
  intern_alloc_storage(s, h.whsize, h.num_objects);
  return decode_and_finish(s);
}

VORN_PRIM value vorn_input_value(value vchan) {
  VORN_PARAM1(vchan);
  channel *chan = Channel(vchan);
  vorn_channel_lock(chan);
  value v = vorn_input_val(chan);
  vorn_channel_unlock(chan);
  VORN_RETURN(v);
}

VORN_PRIM value vorn_input_value_to_outside_heap(value vchan) { return vorn_input_value(vchan); }

value vorn_input_val_from_bytes(value str, intnat ofs) {
  VORN_PARAM1(str);
  vorn_intern_state *s = get_intern_state();
  mlsize_t len = vorn_string_length(str);
  const char *bad_length = "input_val_from_string: bad length";
  if (ofs < 0 || (mlsize_t)ofs > len) vorn_failwith(bad_length);
  s->intern_input = nullptr;
  s->intern_src = Bytes_val(str) + ofs;
  s->intern_end = Bytes_val(str) + len;
  marshal_header h;
  parse_header(s, "input_val_from_string", &h, bad_length);
  // Summed in 64 bits so that large sizes in the header cannot wrap around and pass. A plain
  // failure is enough here, as the state owns nothing yet.
  if ((uint64_t)ofs + h.header_len + h.data_len > len) vorn_failwith(bad_length);
  if (!h.compressed) check_object_count(s, &h);
  intern_alloc_storage(s, h.whsize, h.num_objects);
  // The allocation may have moved the bytes.
  s->intern_src = Bytes_val(str) + ofs + h.header_len;
  s->intern_end = s->intern_src + h.data_len;
  if (h.compressed) {
    intern_decompress_input(s, &h);
    check_object_count(s, &h);
  }
  VORN_RETURN(decode_and_finish(s));
}

VORN_PRIM value vorn_input_value_from_bytes(value str, value ofs) {
  return vorn_input_val_from_bytes(str, Long_val(ofs));
}

value vorn_input_value_from_block(const char *data, intnat len) {
  vorn_intern_state *s = get_intern_state();
  const char *bad_length = "input_val_from_block: bad length";
  s->intern_input = nullptr;
  s->intern_src = (const unsigned char *)data;
  // A negative length counts as empty, so the header parse fails first and the cast to unsigned
  // further down sees only non-negative lengths.
  s->intern_end = s->intern_src + (len > 0 ? len : 0);
  marshal_header h;
  parse_header(s, "input_value_from_block", &h, bad_length);
  if ((uint64_t)len < (uint64_t)h.header_len + h.data_len) vorn_failwith(bad_length);
  s->intern_end = s->intern_src + h.data_len;
  return input_val_from_block(s, &h);
}

// Takes ownership of `data`, which must come from malloc: it is freed after decoding, after
// decompression, or on any error raised through the state, a bad header included. The caller must
// not use it again.
value vorn_input_value_from_malloc(char *data, intnat ofs) {
  vorn_intern_state *s = get_intern_state();
  s->intern_input = (unsigned char *)data;
  s->intern_src = (const unsigned char *)data + ofs;
  // The buffer's length is not known: the header is trusted to describe it.
  s->intern_end = s->intern_src + Intext_max_header_size;
  marshal_header h;
  parse_header(s, "input_value_from_malloc", &h, "input_val_from_block: bad length");
  s->intern_end = s->intern_src + h.data_len;
  return input_val_from_block(s, &h);
}

// ---- Input functions for custom blocks ----

static vorn_intern_state *deserializing_state() {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->intern_state == nullptr)
    vorn_fatal_error("intern_state not initialized: it is likely that a vorn_deserialize_* "
                     "function was called without going through vorn_input_*.");
  return d->intern_state;
}

int vorn_deserialize_uint_1() { return (int)read8u(deserializing_state()); }
int vorn_deserialize_sint_1() { return read8s(deserializing_state()); }
int vorn_deserialize_uint_2() { return (int)read16u(deserializing_state()); }
int vorn_deserialize_sint_2() { return read16s(deserializing_state()); }
uint32_t vorn_deserialize_uint_4() { return read32u(deserializing_state()); }
int32_t vorn_deserialize_sint_4() { return read32s(deserializing_state()); }
uint64_t vorn_deserialize_uint_8() { return be64(take(deserializing_state(), 8)); }
int64_t vorn_deserialize_sint_8() { return (int64_t)vorn_deserialize_uint_8(); }
float vorn_deserialize_float_4() {
  uint32_t bits = vorn_deserialize_uint_4();
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
double vorn_deserialize_float_8() {
  double d;
  memcpy(&d, take(deserializing_state(), 8), 8);
  return d;
}
void vorn_deserialize_need(uintnat len) { need(deserializing_state(), len); }

// The bytes of n units of `unit` bytes.
static const unsigned char *take_units(intnat n, uintnat unit) {
  vorn_intern_state *s = deserializing_state();
  uintnat len;
  if (n < 0 || __builtin_mul_overflow((uintnat)n, unit, &len)) ill_formed(s);
  return take(s, len);
}

void vorn_deserialize_block_1(void *data, intnat len) {
  memcpy(data, take_units(len, 1), (size_t)len);
}

// n units of `unit` bytes, each from big-endian.
static void deserialize_swapped(void *data, intnat n, int unit) {
  const unsigned char *p = take_units(n, (uintnat)unit);
  unsigned char *q = (unsigned char *)data;
  for (intnat i = 0; i < n; i++, p += unit, q += unit)
    for (int j = 0; j < unit; j++) q[j] = p[unit - 1 - j];
}
void vorn_deserialize_block_2(void *data, intnat len) { deserialize_swapped(data, len, 2); }
void vorn_deserialize_block_4(void *data, intnat len) { deserialize_swapped(data, len, 4); }
void vorn_deserialize_block_8(void *data, intnat len) { deserialize_swapped(data, len, 8); }
void vorn_deserialize_block_float_8(void *data, intnat len) {
  memcpy(data, take_units(len, 8), (size_t)len * 8);
}
