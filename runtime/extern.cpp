// The serializer: a value graph to a message of the marshal format, written into a chain of
// out-of-heap blocks, a caller's buffer, a channel or a new bytes value.
//
// The graph is walked with an explicit stack of (next field, fields left) items; objects
// already written are found in an open-addressing table of their addresses (see Sharing). Small
// values use only the state's inline stack and table; a larger table is kept for the next calls
// of the domain, so that writing values of similar sizes neither grows nor clears it again.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/intext.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/roots.h"

namespace {
// Items on the stack have at least one field left: push is only called with a positive count, and
// the walking loops drop an item as soon as its count reaches zero. A block of many fields costs
// one item, not one per field.
struct extern_item {
  volatile value *v;
  mlsize_t count;
};

// A slot of the sharing table: a fingerprint in the top bits, a stamped object number below.
typedef uint32_t position_slot;

struct position_table {
  int shift; // 32 - log2 of the size
  mlsize_t size;
  mlsize_t mask;
  mlsize_t threshold; // number of objects at which the table grows
  position_slot *slots;
  value *objs; // the objects by number, room for `threshold` of them
};

constexpr int SIZE_EXTERN_OUTPUT_BLOCK = 8100;

struct output_block {
  output_block *next;
  char *end;   // one past the last byte written
  char *limit; // one past the data area
  char data[];
};
static_assert(offsetof(output_block, data) == 12);
// At most this many plain blocks (16 MB) are kept for the next message.
constexpr int OUTPUT_KEEP_MAX_BLOCKS = 2048;

constexpr int EXTERN_STACK_INIT_SIZE = 256;
constexpr mlsize_t EXTERN_STACK_MAX_SIZE = 100u << 20;
constexpr int POS_TABLE_INIT_SIZE_LOG2 = 8;
constexpr mlsize_t POS_TABLE_INIT_SIZE = 1u << POS_TABLE_INIT_SIZE_LOG2;
constexpr mlsize_t pos_table_threshold(mlsize_t size) { return (mlsize_t)((uint64_t)size * 2 / 3); }
constexpr mlsize_t POS_TABLE_INIT_THRESHOLD = pos_table_threshold(POS_TABLE_INIT_SIZE);
// A larger table fails as out of memory.
constexpr int POS_TABLE_MAX_SIZE_LOG2 = 28;
constexpr int POS_FINGERPRINT_BITS = 4;
constexpr uint32_t POS_NUMBER_MASK = (1u << (32 - POS_FINGERPRINT_BITS)) - 1;
// Stamped numbers stay within their bits: base plus every number of one call.
constexpr uintnat POS_BASE_MAX =
    POS_NUMBER_MASK - pos_table_threshold((mlsize_t)1 << POS_TABLE_MAX_SIZE_LOG2);
static_assert(POS_TABLE_MAX_SIZE_LOG2 + POS_FINGERPRINT_BITS <= 32);
// A table larger than this (28 MB) is freed at the end of its call; a smaller one is freed after
// this many calls in a row that a table an eighth of its size would have held.
constexpr mlsize_t POS_TABLE_KEEP_MAX_SIZE = 1u << 22;
constexpr int POS_TABLE_KEEP_IDLE_CALLS = 16;
} // namespace

struct vorn_extern_state {
  int extern_flags;
  uintnat obj_counter;
  uintnat size_32;
  uintnat size_64;
  extern_item extern_stack_init[EXTERN_STACK_INIT_SIZE];
  extern_item *extern_stack;
  extern_item *extern_stack_limit;
  position_slot pos_table_slots_init[POS_TABLE_INIT_SIZE];
  value pos_table_objs_init[POS_TABLE_INIT_THRESHOLD];
  position_table pos_table;      // in use: the inline table or the kept one
  position_table pos_table_kept; // the allocated table, slots null when there is none
  uintnat pos_base; // added to the object numbers of this call in the slots
  int pos_table_idle_calls; // calls in a row that needed much less than the kept table
  char *extern_userprovided_output;
  char *extern_ptr;
  char *extern_limit;
  output_block *extern_output_first;
  output_block *extern_output_block;
  output_block *extern_output_spare; // plain blocks of the last message, for the next one
  int extern_output_spare_count;
  bool compat_32;
};

static vorn_extern_state *get_extern_state() {
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->extern_state == nullptr) {
    vorn_extern_state *s = (vorn_extern_state *)vorn_stat_alloc(sizeof(vorn_extern_state));
    s->extern_stack = s->extern_stack_init;
    s->extern_stack_limit = s->extern_stack_init + EXTERN_STACK_INIT_SIZE;
    s->obj_counter = 0;
    memset(s->pos_table_slots_init, 0, sizeof s->pos_table_slots_init);
    s->pos_table_kept.slots = nullptr;
    s->pos_base = 1;
    s->pos_table_idle_calls = 0;
    s->extern_userprovided_output = nullptr;
    s->extern_output_first = s->extern_output_block = nullptr;
    s->extern_output_spare = nullptr;
    s->extern_output_spare_count = 0;
    s->compat_32 = true;
    d->extern_state = s;
  }
  return d->extern_state;
}

// ---- Clean-up and errors ----

static void free_stack(vorn_extern_state *s) {
  // The inline array is part of the state and must not be freed on its own. Restoring it also
  // restores the limit, so the next run starts again with 256 items.
  if (s->extern_stack != s->extern_stack_init) {
    vorn_stat_free(s->extern_stack);
    s->extern_stack = s->extern_stack_init;
    s->extern_stack_limit = s->extern_stack_init + EXTERN_STACK_INIT_SIZE;
  }
}

static void free_kept_position_table(vorn_extern_state *s) {
  vorn_stat_free(s->pos_table_kept.slots);
  s->pos_table_kept.slots = nullptr;
  s->pos_table_idle_calls = 0;
}

// The end of a call: the kept table stays for the next calls unless it is very large or has
// long been much larger than the calls needed.
static void release_position_table(vorn_extern_state *s) {
  const position_table &kept = s->pos_table_kept;
  if (kept.slots == nullptr) return;
  if (s->obj_counter >= kept.threshold / 8)
    s->pos_table_idle_calls = 0;
  else
    s->pos_table_idle_calls++;
  if (kept.size > POS_TABLE_KEEP_MAX_SIZE || s->pos_table_idle_calls >= POS_TABLE_KEEP_IDLE_CALLS)
    free_kept_position_table(s);
}

// A plain block: a spare one, or else a new one; a new enlarged block when extra > 0.
static output_block *new_output_block(vorn_extern_state *s, intnat extra) {
  output_block *b = s->extern_output_spare;
  if (extra == 0 && b != nullptr) {
    s->extern_output_spare = b->next;
    s->extern_output_spare_count--;
  } else {
    b = (output_block *)vorn_stat_alloc_noexc(sizeof(output_block) + SIZE_EXTERN_OUTPUT_BLOCK +
                                              extra);
    if (b == nullptr) return nullptr;
    b->limit = b->data + SIZE_EXTERN_OUTPUT_BLOCK + extra;
  }
  b->next = nullptr;
  return b;
}

// A block whose bytes are delivered: a spare one if it is plain and there is room, else freed.
static void release_output_block(vorn_extern_state *s, output_block *b) {
  if (b->limit - b->data == SIZE_EXTERN_OUTPUT_BLOCK &&
      s->extern_output_spare_count < OUTPUT_KEEP_MAX_BLOCKS) {
    b->next = s->extern_output_spare;
    s->extern_output_spare = b;
    s->extern_output_spare_count++;
  } else {
    vorn_stat_free(b);
  }
}

static void free_spare_blocks(vorn_extern_state *s) {
  while (s->extern_output_spare != nullptr) {
    output_block *next = s->extern_output_spare->next;
    vorn_stat_free(s->extern_output_spare);
    s->extern_output_spare = next;
  }
  s->extern_output_spare_count = 0;
}

void vorn_free_extern_state() {
  vorn_domain_state *d = vorn_domain_state_checked();
  vorn_extern_state *s = d->extern_state;
  if (s != nullptr) {
    vorn_stat_free(s->pos_table_kept.slots);
    free_spare_blocks(s);
  }
  vorn_stat_free(s);
  d->extern_state = nullptr;
}

static void free_output(vorn_extern_state *s) {
  if (s->extern_userprovided_output == nullptr) {
    for (output_block *b = s->extern_output_first; b != nullptr;) {
      output_block *next = b->next;
      release_output_block(s, b);
      b = next;
    }
    s->extern_output_first = s->extern_output_block = nullptr;
  }
  free_stack(s);
  release_position_table(s);
}

// Clean-up has to come first, since the raise does not return here.
VORN_NORETURN static void extern_out_of_memory(vorn_extern_state *s) {
  free_output(s);
  vorn_raise_out_of_memory();
}

VORN_NORETURN static void extern_invalid_argument(vorn_extern_state *s, const char *msg) {
  free_output(s);
  vorn_invalid_argument(msg);
}

// ---- Output ----

static void init_output_chain(vorn_extern_state *s) {
  s->extern_userprovided_output = nullptr;
  output_block *b = new_output_block(s, 0);
  if (b == nullptr) vorn_raise_out_of_memory();
  s->extern_output_first = s->extern_output_block = b;
  s->extern_ptr = b->data;
  s->extern_limit = b->limit;
}

static void grow_extern_output(vorn_extern_state *s, intnat required) {
  if (s->extern_userprovided_output != nullptr) {
    free_output(s);
    vorn_failwith("Marshal.to_buffer: buffer overflow");
  }
  s->extern_output_block->end = s->extern_ptr;
  output_block *b = new_output_block(s, required > SIZE_EXTERN_OUTPUT_BLOCK / 2 ? required : 0);
  if (b == nullptr) extern_out_of_memory(s);
  s->extern_output_block->next = b;
  s->extern_output_block = b;
  s->extern_ptr = b->data;
  s->extern_limit = b->limit;
}

// Room for n more bytes.
static inline char *reserve(vorn_extern_state *s, intnat n) {
  // The n bytes are contiguous, because growth moves on to a fresh block instead of splitting the
  // request. extern_ptr must be read after this call, which may change it.
  if (s->extern_limit - s->extern_ptr < n) grow_extern_output(s, n);
  char *p = s->extern_ptr;
  s->extern_ptr += n;
  return p;
}

// Most significant byte first, one byte at a time, so p needs no alignment: 0x1234 becomes 0x12,
// 0x34.
static inline void store16(char *p, uint32_t x) {
  p[0] = (char)(x >> 8);
  p[1] = (char)x;
}
static inline void store32(char *p, uint32_t x) {
  p[0] = (char)(x >> 24);
  p[1] = (char)(x >> 16);
  p[2] = (char)(x >> 8);
  p[3] = (char)x;
}
static inline void store64(char *p, uint64_t x) {
  store32(p, (uint32_t)(x >> 32));
  store32(p + 4, (uint32_t)x);
}

static inline void write8(vorn_extern_state *s, int c) { *reserve(s, 1) = (char)c; }
// Only the low byte of x is kept, so -1 is stored as 0xFF; the caller picks a code whose range
// holds x.
static inline void writecode8(vorn_extern_state *s, int code, intnat x) {
  char *p = reserve(s, 2);
  p[0] = (char)code;
  p[1] = (char)x;
}
static inline void writecode16(vorn_extern_state *s, int code, intnat x) {
  char *p = reserve(s, 3);
  p[0] = (char)code;
  store16(p + 1, (uint32_t)x);
}
static inline void writecode32(vorn_extern_state *s, int code, intnat x) {
  char *p = reserve(s, 5);
  p[0] = (char)code;
  store32(p + 1, (uint32_t)x);
}
static inline void writeblock(vorn_extern_state *s, const void *data, intnat len) {
  memcpy(reserve(s, len), data, (size_t)len);
}

// The message's data length.
static intnat output_length(vorn_extern_state *s) {
  if (s->extern_userprovided_output != nullptr)
    return s->extern_ptr - s->extern_userprovided_output;
  // The last block is still open at this point. Closing it here is also what lets copy_chain and
  // vorn_output_val rely on end in every block.
  s->extern_output_block->end = s->extern_ptr;
  intnat len = 0;
  for (output_block *b = s->extern_output_first; b != nullptr; b = b->next) len += b->end - b->data;
  return len;
}

// ---- Sharing ----
//
// The table maps the address of every object numbered so far to its number. Its slots are
// probed linearly from the home slot of the address (see home_slot). A slot holds the object's
// number plus pos_base in its low 28 bits and, in its top 4, a fingerprint of the address; the
// addresses are in `objs` by number and are read only when that fingerprint matches. So a
// lookup of a new object usually reads one 4-byte slot, and the table is half the size of one
// holding the addresses themselves.
//
// A slot whose stamped number is below pos_base is free. Every call starts with pos_base past the
// numbers of the calls before, so that their slots read as free and the table is not cleared.

static void set_table_size(position_table *t, int size_log2) {
  t->size = (mlsize_t)1 << size_log2;
  t->shift = 32 - size_log2;
  t->mask = t->size - 1;
  t->threshold = pos_table_threshold(t->size);
}

// The start of a call: the inline table, and the numbers of the previous call made stale.
static void init_position_table(vorn_extern_state *s) {
  s->pos_base += s->obj_counter;
  s->obj_counter = 0;
  position_table &kept = s->pos_table_kept;
  if (s->pos_base > POS_BASE_MAX) {
    memset(s->pos_table_slots_init, 0, sizeof s->pos_table_slots_init);
    if (kept.slots != nullptr) memset(kept.slots, 0, kept.size * sizeof(position_slot));
    s->pos_base = 1;
  }
  s->pos_table.slots = s->pos_table_slots_init;
  s->pos_table.objs = s->pos_table_objs_init;
  set_table_size(&s->pos_table, POS_TABLE_INIT_SIZE_LOG2);
}

// Fibonacci hashing: the top bits of the product spread consecutive numbers evenly.
static inline uint32_t fibonacci_hash(uint32_t x) { return x * 0x9E3779B9u; }

// The home slot of an object: the Fibonacci hash of its 1 KB chunk of memory chooses where a
// run of 256 slots starts, and its word in the chunk is the slot in that run. Objects written
// one after the other usually lie next to each other in memory, so their lookups touch the same
// few cache lines of the table instead of one line each; and since the hash places consecutive
// chunks' runs evenly apart, the runs of a densely filled heap overlap little, which keeps the
// linear probes short.
constexpr int POS_CHUNK_LOG2 = 10;
constexpr uint32_t POS_CHUNK_WORD_MASK = (1u << (POS_CHUNK_LOG2 - 2)) - 1;

static inline uintnat home_slot(const position_table &t, value obj) {
  uint32_t a = (uint32_t)obj;
  return ((fibonacci_hash(a >> POS_CHUNK_LOG2) >> t.shift) + ((a >> 2) & POS_CHUNK_WORD_MASK)) &
         t.mask;
}

// The fingerprint of an object, in place in a slot: the top bits of its address's hash.
static inline uint32_t fingerprint(value obj) {
  return fibonacci_hash((uint32_t)obj) & ~POS_NUMBER_MASK;
}

static inline position_slot stamped_slot(const vorn_extern_state *s, value obj, uintnat number) {
  return fingerprint(obj) | (uint32_t)(s->pos_base + number);
}

static inline bool is_recorded(const vorn_extern_state *s, const position_slot *e) {
  return (*e & POS_NUMBER_MASK) >= s->pos_base;
}

static inline uintnat object_number(const vorn_extern_state *s, const position_slot *e) {
  return (*e & POS_NUMBER_MASK) - s->pos_base;
}

// The slot that records obj in this call, or else the free slot where it is to be recorded.
static inline position_slot *lookup_position(const vorn_extern_state *s, value obj) {
  const position_table &t = s->pos_table;
  uint32_t f = fingerprint(obj);
  for (uintnat i = home_slot(t, obj);; i = (i + 1) & t.mask) {
    position_slot *e = &t.slots[i];
    if (!is_recorded(s, e)) return e;
    if ((*e & ~POS_NUMBER_MASK) == f && t.objs[object_number(s, e)] == obj) return e;
  }
}

// Enters the objects of this call, numbered in `objs`, into the table in use.
static void rehash_position_table(vorn_extern_state *s, const value *objs) {
  const position_table &t = s->pos_table;
  for (uintnat n = 0; n < s->obj_counter; n++) {
    t.objs[n] = objs[n];
    *lookup_position(s, objs[n]) = stamped_slot(s, objs[n], n);
  }
}

// A full table: the kept one when the inline table is full, else a larger one, which is kept.
static void resize_position_table(vorn_extern_state *s) {
  position_table old = s->pos_table;
  position_table &kept = s->pos_table_kept;
  if (old.slots == s->pos_table_slots_init && kept.slots != nullptr) {
    s->pos_table = kept;
    rehash_position_table(s, old.objs);
    return;
  }
  int size_log2 = 32 - old.shift + (old.size < 1000000 ? 3 : 1);
  if (size_log2 > POS_TABLE_MAX_SIZE_LOG2) extern_out_of_memory(s);
  position_table t;
  set_table_size(&t, size_log2);
  t.slots = (position_slot *)vorn_stat_alloc_noexc((t.size + t.threshold) * sizeof(position_slot));
  if (t.slots == nullptr) extern_out_of_memory(s);
  memset(t.slots, 0, t.size * sizeof(position_slot));
  t.objs = (value *)(t.slots + t.size);
  s->pos_table = t;
  rehash_position_table(s, old.objs);
  if (old.slots != s->pos_table_slots_init) vorn_stat_free(old.slots);
  kept = t;
}

// Gives obj the next object number, in the slot found by lookup_position.
static void record_location(vorn_extern_state *s, value obj, position_slot *e) {
  if (s->extern_flags & NO_SHARING) return;
  *e = stamped_slot(s, obj, s->obj_counter);
  s->pos_table.objs[s->obj_counter] = obj;
  s->obj_counter++;
  if (s->obj_counter >= s->pos_table.threshold) resize_position_table(s);
}

// ---- The traversal stack ----

static extern_item *resize_stack(vorn_extern_state *s, extern_item *sp) {
  // Moves the stack to a block twice as large and returns the new top. The caller must go on with
  // that result, as pointers into a former heap stack are dangling.
  mlsize_t size = (mlsize_t)(s->extern_stack_limit - s->extern_stack);
  mlsize_t new_size = 2 * size;
  mlsize_t live = (mlsize_t)(sp - s->extern_stack);
  extern_item *new_stack = nullptr;
  if (new_size < EXTERN_STACK_MAX_SIZE)
    new_stack = (extern_item *)vorn_stat_alloc_noexc(new_size * sizeof(extern_item));
  if (new_stack == nullptr) {
    vorn_gc_message(0x04, "Stack overflow in marshaling value\n");
    extern_out_of_memory(s);
  }
  memcpy(new_stack, s->extern_stack, live * sizeof(extern_item));
  // The first growth leaves the inline array, which is not a heap block; later ones free the
  // previous block.
  if (s->extern_stack != s->extern_stack_init) vorn_stat_free(s->extern_stack);
  s->extern_stack = new_stack;
  s->extern_stack_limit = new_stack + new_size;
  return new_stack + live;
}

static inline extern_item *push(vorn_extern_state *s, extern_item *sp, volatile value *v,
                                mlsize_t count) {
  if (sp >= s->extern_stack_limit) sp = resize_stack(s, sp);
  *sp = {v, count};
  return sp + 1;
}

// ---- Items ----

static void extern_int(vorn_extern_state *s, intnat n) {
  // Picks the shortest form: 63 takes one byte, 64 and -128 take two, 200 takes three and 40000
  // takes five. The last case needs no range check because intnat has 32 bits here.
  if (n >= 0 && n < 0x40)
    write8(s, PREFIX_SMALL_INT + n);
  else if (n >= -(1 << 7) && n < (1 << 7))
    writecode8(s, CODE_INT8, n);
  else if (n >= -(1 << 15) && n < (1 << 15))
    writecode16(s, CODE_INT16, n);
  else
    writecode32(s, CODE_INT32, n);
}

// d is the distance back from the next object number, so it is at least 1. With objects 0 to 9
// recorded, a reference to object 7 is written as 3.
static void extern_shared_reference(vorn_extern_state *s, uintnat d) {
  if (d < 0x100)
    writecode8(s, CODE_SHARED8, (intnat)d);
  else if (d < 0x10000)
    writecode16(s, CODE_SHARED16, (intnat)d);
  else
    writecode32(s, CODE_SHARED32, (intnat)d);
}

// The one-byte form packs the tag in the low four bits and the size above them: size 2 with tag 0
// adds 32 to the prefix. Other blocks get a whole header word.
static void extern_header(vorn_extern_state *s, mlsize_t sz, tag_t tag) {
  if (tag < 16 && sz < 8)
    write8(s, PREFIX_SMALL_BLOCK + tag + (sz << 4));
  else
    writecode32(s, CODE_BLOCK32, (intnat)Make_header(sz, tag, NOT_MARKABLE));
}

// Only the len bytes of content are written; the terminator and padding of the heap block are not.
static void extern_string(vorn_extern_state *s, value v, mlsize_t len) {
  if (len < 0x20)
    write8(s, PREFIX_SMALL_STRING + len);
  else if (len < 0x100)
    writecode8(s, CODE_STRING8, (intnat)len);
  else
    writecode32(s, CODE_STRING32, (intnat)len);
  writeblock(s, String_val(v), (intnat)len);
}

static void extern_double_array(vorn_extern_state *s, value v, mlsize_t nfloats) {
  if (nfloats < 0x100)
    writecode8(s, CODE_DOUBLE_ARRAY8_LITTLE, (intnat)nfloats);
  else
    writecode32(s, CODE_DOUBLE_ARRAY32_LITTLE, (intnat)nfloats);
  // The elements are copied as they lie in memory, which agrees with the little-endian codes only
  // on a little-endian host.
  writeblock(s, (const char *)v, (intnat)(nfloats * sizeof(double)));
}

// A code address means nothing in another process, so it is written as an offset into its fragment
// plus the fragment's 16-byte digest. The flag is tested before the digest is asked for, since
// obtaining a digest may mean computing it.
static void extern_code_pointer(vorn_extern_state *s, char *codeptr) {
  code_fragment *cf = vorn_find_code_fragment_by_pc(codeptr);
  if (cf == nullptr) extern_invalid_argument(s, "output_value: abstract value (outside heap)");
  if (!(s->extern_flags & CLOSURES)) extern_invalid_argument(s, "output_value: functional value");
  const unsigned char *digest = vorn_digest_of_code_fragment(cf);
  if (digest == nullptr) extern_invalid_argument(s, "output_value: private function");
  writecode32(s, CODE_CODEPOINTER, (intnat)(codeptr - cf->code_start));
  writeblock(s, digest, 16);
}

// A custom block: its identifier, its payload as the operations write it, and its sizes.
static void extern_custom(vorn_extern_state *s, value v) {
  const custom_operations *ops = Custom_ops_val(v);
  // Refused before any byte of the block is written.
  if (ops->serialize == nullptr) extern_invalid_argument(s, "output_value: abstract value (Custom)");
  const custom_fixed_length *fixed = ops->fixed_length;
  uintnat b32 = 0, b64 = 0;
  write8(s, fixed != nullptr ? CODE_CUSTOM_FIXED : CODE_CUSTOM_LEN);
  // The terminating NUL is included and marks where the identifier ends.
  writeblock(s, ops->identifier, (intnat)strlen(ops->identifier) + 1);
  if (fixed != nullptr) {
    // Fixed-length blocks carry no sizes in the message, so a serialize function that reports
    // other sizes than it declared stops the program.
    ops->serialize(v, &b32, &b64);
    if ((intnat)b32 != fixed->bsize_32 || (intnat)b64 != fixed->bsize_64)
      vorn_fatal_error("output_value: incorrect fixed sizes specified by %s", ops->identifier);
  } else {
    // The sizes are known once the payload is written; the block chain does not move what is
    // already reserved.
    char *sizes = reserve(s, 12);
    // The operations write their payload through the vorn_serialize functions, which reach this
    // same state, and report the payload's size for both word widths.
    ops->serialize(v, &b32, &b64);
    store32(sizes, b32);
    store64(sizes + 4, b64);
  }
  // Two words cover the header and the operations pointer; the payload is rounded up. A payload of
  // 5 bytes on both widths counts 4 words for 32 bits and 3 for 64 bits.
  s->size_32 += 2 + (b32 + 3) / 4;
  s->size_64 += 2 + (b64 + 7) / 8;
}

// Whether a forwarding block is written as its target.
static bool forward_is_short_circuited(value target) {
  // An immediate target has no tag to read, so it must be handled before Tag_val.
  if (Is_long(target)) return true;
  tag_t t = Tag_val(target);
  // For these four tags the forwarding block itself is written, which keeps the indirection in the
  // rebuilt value.
  return t != Forward_tag && t != Lazy_tag && t != Forcing_tag && t != Double_tag;
}

static void extern_rec(vorn_extern_state *s, value v) {
  extern_item *sp = s->extern_stack;
  for (;;) {
    if (Is_long(v)) {
      extern_int(s, Long_val(v));
    } else {
      header_t hd = Hd_val(v);
      tag_t tag = Tag_hd(hd);
      mlsize_t sz = Wosize_hd(hd);
      if (tag == Forward_tag && forward_is_short_circuited(Field(v, 0))) {
        v = Field(v, 0);
        continue;
      }
      position_slot *e = nullptr;
      if (sz == 0) {
        extern_header(s, 0, tag);
      } else if (!(s->extern_flags & NO_SHARING) && is_recorded(s, e = lookup_position(s, v))) {
        extern_shared_reference(s, s->obj_counter - object_number(s, e));
      } else {
        switch (tag) {
        case Cont_tag: extern_invalid_argument(s, "output_value: continuation value");
        case Abstract_tag: extern_invalid_argument(s, "output_value: abstract value (Abstract)");
        case Infix_tag:
          writecode32(s, CODE_INFIXPOINTER, (intnat)Infix_offset_hd(hd));
          v -= (value)Infix_offset_hd(hd);
          continue;
        case String_tag: {
          mlsize_t len = vorn_string_length(v);
          extern_string(s, v, len);
          s->size_32 += 1 + (len + 4) / 4;
          s->size_64 += 1 + (len + 8) / 8;
          record_location(s, v, e);
          break;
        }
        case Double_tag:
          write8(s, CODE_DOUBLE_LITTLE);
          writeblock(s, (const char *)v, 8);
          s->size_32 += 3;
          s->size_64 += 2;
          record_location(s, v, e);
          break;
        case Double_array_tag: {
          mlsize_t nfloats = sz / Double_wosize;
          extern_double_array(s, v, nfloats);
          s->size_32 += 1 + 2 * nfloats;
          s->size_64 += 1 + nfloats;
          record_location(s, v, e);
          break;
        }
        case Custom_tag:
          extern_custom(s, v);
          record_location(s, v, e);
          break;
        case Closure_tag: {
          writecode32(s, CODE_BLOCK32, (intnat)Make_header(sz, tag, NOT_MARKABLE));
          s->size_32 += 1 + sz;
          s->size_64 += 1 + sz;
          record_location(s, v, e);
          mlsize_t startenv = Start_env_closinfo(Closinfo_val(v));
          for (mlsize_t i = 0; i < startenv;) {
            extern_code_pointer(s, (char *)Field(v, i));
            i++;
            value info = Field(v, i);
            extern_int(s, Long_val(info));
            i++;
            if (Arity_closinfo(info) > 1) {
              extern_code_pointer(s, (char *)Field(v, i));
              i++;
            }
            // The infix header of the next function reads as an integer (its low bit is 1).
            if (i < startenv) {
              extern_int(s, Long_val(Field(v, i)));
              i++;
            }
          }
          if (startenv < sz) {
            if (sz - startenv > 1) sp = push(s, sp, &Field(v, startenv + 1), sz - startenv - 1);
            v = Field(v, startenv);
            continue;
          }
          break;
        }
        default:
          extern_header(s, sz, tag);
          s->size_32 += 1 + sz;
          s->size_64 += 1 + sz;
          record_location(s, v, e);
          if (sz > 1) sp = push(s, sp, &Field(v, 1), sz - 1);
          v = Field(v, 0);
          continue;
        }
      }
    }
    // The next value: the next field of the top item.
    if (sp == s->extern_stack) return;
    v = *sp[-1].v++;
    if (--sp[-1].count == 0) sp--;
  }
}

static const int extern_flag_values[] = {NO_SHARING, CLOSURES, COMPAT_32, COMPRESSED};

// Writes the message's items to the output and its 20-byte header to `header`; returns the
// data length.
static intnat extern_value(vorn_extern_state *s, value v, value flags, char header[20]) {
  s->extern_flags = vorn_convert_flag_list(flags, extern_flag_values) & ~COMPRESSED;
  s->compat_32 = true;
  s->size_32 = 0;
  s->size_64 = 0;
  init_position_table(s);
  extern_rec(s, v);
  free_stack(s);
  release_position_table(s);
  // The spare blocks that this message did not take.
  free_spare_blocks(s);
  intnat data_len = output_length(s);
  store32(header, Intext_magic_number_small);
  store32(header + 4, (uint32_t)data_len);
  store32(header + 8, s->obj_counter);
  store32(header + 12, s->size_32);
  store32(header + 16, s->size_64);
  return data_len;
}

// ---- Entry points ----

void vorn_output_val(channel *chan, value v, value flags) {
  if (!vorn_channel_binary_mode(chan)) vorn_failwith("output_value: not a binary channel");
  vorn_extern_state *s = get_extern_state();
  init_output_chain(s);
  char header[Intext_small_header_size];
  extern_value(s, v, flags, header);
  // Everything is produced before anything reaches the channel.
  output_block *b = s->extern_output_first;
  s->extern_output_first = s->extern_output_block = nullptr;
  vorn_really_putblock(chan, header, sizeof header);
  while (b != nullptr) {
    vorn_really_putblock(chan, b->data, b->end - b->data);
    output_block *next = b->next;
    release_output_block(s, b);
    b = next;
  }
}

VORN_PRIM value vorn_output_value(value vchan, value v, value flags) {
  VORN_PARAM3(vchan, v, flags);
  channel *chan = Channel(vchan);
  // Held across header and data, so that output from others taking the lock cannot fall between
  // them.
  vorn_channel_lock(chan);
  vorn_output_val(chan, v, flags);
  vorn_flush_if_unbuffered(chan);
  vorn_channel_unlock(chan);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_output_value_with_compat(value vchan, value v, value flags) {
  vorn_output_value(vchan, v, flags);
  return Val_bool(get_extern_state()->compat_32);
}

// Copies the chain after the header into dst, releasing the blocks.
static void copy_chain(vorn_extern_state *s, char *dst) {
  for (output_block *b = s->extern_output_first; b != nullptr;) {
    memcpy(dst, b->data, (size_t)(b->end - b->data));
    dst += b->end - b->data;
    output_block *next = b->next;
    release_output_block(s, b);
    b = next;
  }
  s->extern_output_first = s->extern_output_block = nullptr;
}

VORN_PRIM value vorn_output_value_to_bytes(value v, value flags) {
  vorn_extern_state *s = get_extern_state();
  init_output_chain(s);
  char header[Intext_small_header_size];
  intnat data_len = extern_value(s, v, flags, header);
  if ((uintnat)data_len > Max_string_length - sizeof header) extern_out_of_memory(s);
  value res = vorn_alloc_string((mlsize_t)(sizeof header + data_len));
  memcpy(Bytes_val(res), header, sizeof header);
  copy_chain(s, (char *)Bytes_val(res) + sizeof header);
  return res;
}

VORN_PRIM value vorn_output_value_to_string(value v, value flags) {
  return vorn_output_value_to_bytes(v, flags);
}

// Returns the total length, header included. The header is built aside and copied in only after
// the walk has succeeded. With len 24, 4 bytes are left for data; a longer message ends in the
// buffer overflow failure.
intnat vorn_output_value_to_block(value v, value flags, char *buf, intnat len) {
  vorn_extern_state *s = get_extern_state();
  char header[Intext_small_header_size];
  s->extern_userprovided_output = buf + sizeof header;
  s->extern_ptr = buf + sizeof header;
  s->extern_limit = buf + len;
  intnat data_len = extern_value(s, v, flags, header);
  // Later runs on this domain would otherwise still take this buffer for their output.
  s->extern_userprovided_output = nullptr;
  memcpy(buf, header, sizeof header);
  return (intnat)sizeof header + data_len;
}

// ofs and len are used as given, so the range must lie within buf.
VORN_PRIM value vorn_output_value_to_buffer(value buf, value ofs, value len, value v, value flags) {
  intnat n = vorn_output_value_to_block(v, flags, (char *)Bytes_val(buf) + Long_val(ofs),
                                        Long_val(len));
  return Val_long(n);
}

// The result comes from plain malloc, so whoever receives it releases it with free.
void vorn_output_value_to_malloc(value v, value flags, char **buf, intnat *len) {
  vorn_extern_state *s = get_extern_state();
  init_output_chain(s);
  char header[Intext_small_header_size];
  intnat data_len = extern_value(s, v, flags, header);
  char *res = (char *)malloc(sizeof header + (size_t)data_len);
  // The chain is still held by the state at this point, so the error path frees it.
  if (res == nullptr) extern_out_of_memory(s);
  memcpy(res, header, sizeof header);
  copy_chain(s, res + sizeof header);
  *buf = res;
  *len = (intnat)sizeof header + data_len;
}

VORN_PRIM value vorn_zstd_initialize(value) { return Val_unit; }

// ---- Reachable words ----

VORN_PRIM value vorn_obj_reachable_words(value v) {
  vorn_extern_state *s = get_extern_state();
  s->extern_flags = 0;
  init_position_table(s);
  uintnat size = 0;
  extern_item *sp = s->extern_stack;
  for (;;) {
    if (Is_block(v)) {
      if (Tag_val(v) == Infix_tag) v -= (value)Infix_offset_val(v);
      position_slot *e = lookup_position(s, v);
      if (!is_recorded(s, e)) {
        header_t hd = Hd_val(v);
        mlsize_t sz = Wosize_hd(hd);
        record_location(s, v, e);
        size += 1 + sz;
        if (Tag_hd(hd) < No_scan_tag) {
          mlsize_t start = Tag_hd(hd) == Closure_tag ? Start_env_closinfo(Closinfo_val(v)) : 0;
          if (start < sz) sp = push(s, sp, &Field(v, start), sz - start);
        }
      }
    }
    if (sp == s->extern_stack) break;
    v = *sp[-1].v++;
    if (--sp[-1].count == 0) sp--;
  }
  free_stack(s);
  release_position_table(s);
  return Val_long((intnat)size);
}

// ---- Output functions for custom blocks ----

static vorn_extern_state *serializing_state() {
  // Does not create a state: one made here would have no output area to write into.
  vorn_domain_state *d = vorn_domain_state_checked();
  if (d->extern_state == nullptr)
    vorn_fatal_error("extern_state not initialized: it is likely that a vorn_serialize_* function "
                     "was called without going through vorn_output_*.");
  return d->extern_state;
}

void vorn_serialize_int_1(int i) { *reserve(serializing_state(), 1) = (char)i; }
void vorn_serialize_int_2(int i) { store16(reserve(serializing_state(), 2), (uint32_t)i); }
void vorn_serialize_int_4(int32_t i) { store32(reserve(serializing_state(), 4), (uint32_t)i); }
void vorn_serialize_int_8(int64_t i) { store64(reserve(serializing_state(), 8), (uint64_t)i); }
// The bits are sent as an integer, hence big-endian, whereas vorn_serialize_float_8 copies the
// bytes in memory order.
void vorn_serialize_float_4(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  vorn_serialize_int_4((int32_t)bits);
}
void vorn_serialize_float_8(double f) { memcpy(reserve(serializing_state(), 8), &f, 8); }
// len is in bytes here; in the other block functions it counts elements.
void vorn_serialize_block_1(const void *data, intnat len) {
  memcpy(reserve(serializing_state(), len), data, (size_t)len);
}

// n units of `unit` bytes, each turned to big-endian.
static void serialize_swapped(const void *data, intnat n, int unit) {
  // Reversing the bytes of each unit gives big-endian order on a little-endian host: 04 03 02 01
  // in memory is written as 01 02 03 04.
  char *p = reserve(serializing_state(), n * unit);
  const char *q = (const char *)data;
  for (intnat i = 0; i < n; i++, p += unit, q += unit)
    for (int j = 0; j < unit; j++) p[j] = q[unit - 1 - j];
}
void vorn_serialize_block_2(const void *data, intnat len) { serialize_swapped(data, len, 2); }
void vorn_serialize_block_4(const void *data, intnat len) { serialize_swapped(data, len, 4); }
void vorn_serialize_block_8(const void *data, intnat len) { serialize_swapped(data, len, 8); }
// The doubles are not swapped; len 3 writes 24 bytes.
void vorn_serialize_block_float_8(const void *data, intnat len) {
  memcpy(reserve(serializing_state(), len * 8), data, (size_t)(len * 8));
}
