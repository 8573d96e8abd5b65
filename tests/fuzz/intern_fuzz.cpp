// Mutation fuzzing of the deserializer: messages made by the serializer from a set of seed
// values, and a few malformed fixtures, are mutated (byte flips, insertions, deletions, header
// edits, item codes, runs of other inputs' items) and read back. Every input must either give
// a value or raise an exception, and every value it gives must be usable: it is hashed,
// compared with itself and its words are counted; it hashes and compares equal to a second
// reading of the same input (object ids aside); it is serialised again, which must give the
// same bytes twice (before and after a minor collection) and bytes that read back to an equal
// value serialising to them again. A crash, a sanitizer report or a failed check is a failure:
// the input is printed in hexadecimal and the program aborts. Usage: vorn_intern_fuzz SECONDS
// [SEED], which prints the executions and the outcomes, or vorn_intern_fuzz --replay "HEX
// BYTES" to check one input.
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/codefrag.h"
#include "vorn/compare.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/floats.h"
#include "vorn/gc_ctrl.h"
#include "vorn/hash.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/minor_gc.h"
#include "vorn/roots.h"
#include "vorn/startup_aux.h"

// Keeps a corpus of byte messages that starts with six serialized seeds and grows with some of the
// mutated messages that were accepted. Each execution copies a corpus entry, applies one to four
// random edits, puts the bytes in a runtime string and reads it under catch_raise, which turns an
// exception into a flag so that the loop goes on. start_runtime has to come first, because making
// the seeds already allocates.
typedef std::vector<unsigned char> bytes;

// Values kept across allocations: the seed being built and the values of one input.
static value seed_root = Val_unit, first = Val_unit, second = Val_unit, message_root = Val_unit;

static void start_runtime() {
  vorn_parse_dodozadovorez();
  vorn_init_codefrag();
  vorn_init_custom_operations();
  vorn_init_gc();
  value data = vorn_alloc_shr(12, 0);
  for (int i = 0; i < 12; i++) vorn_initialize(&Field(data, i), Val_unit);
  vorn_global_data = data;
  vorn_register_generational_global_root(&vorn_global_data);
  for (int i = 0; i < 12; i++) {
    value name = vorn_copy_string("exn");
    vorn_modify(&Field(vorn_global_data, i), vorn_alloc_2(Object_tag, name, Val_long(-1 - i)));
  }
  for (value *root : {&seed_root, &first, &second, &message_root}) vorn_register_global_root(root);
}

// ---- Running what may raise ----

static value caught_exception;

// Runs fn(); false when it raised (the exception is in caught_exception).
template <typename F> static bool without_raise(F fn) {
  vorn_exception_context ctx;
  static volatile value bucket;
  ctx.local_roots = vorn_state->local_roots;
  ctx.exn_bucket = &bucket;
  vorn_exception_context *saved = vorn_state->external_raise;
  vorn_state->external_raise = &ctx;
  if (setjmp(ctx.jmp) == 0) {
    fn();
    vorn_state->external_raise = saved;
    return true;
  }
  vorn_state->external_raise = saved;
  caught_exception = bucket;
  return false;
}

static bool raised_out_of_memory() {
  return caught_exception == Field(vorn_global_data, 0);
}

// ---- Seeds ----

static char code[256];

static value closure_pair() {
  VORN_PARAM0;
  VORN_LOCAL1(clos);
  // Two mutually recursive functions over one environment value, and a pointer to the second.
  clos = vorn_alloc(6, Closure_tag);
  Field(clos, 0) = (value)(code + 8);
  Field(clos, 1) = Make_closinfo(0, 5);
  Field(clos, 2) = (value)Make_header(3, Infix_tag, 0);
  Field(clos, 3) = (value)(code + 24);
  Field(clos, 4) = Make_closinfo(0, 2);
  Field(clos, 5) = Val_int(77);
  VORN_RETURN(vorn_alloc_2(0, (value)&Field(clos, 3), clos));
}

// Values with sharing, strings, floats, custom blocks, closures, objects and cycles; kind 4 is
// the cyclic one.
static value make_seed(int kind) {
  VORN_PARAM0;
  VORN_LOCAL3(a, b, c);
  switch (kind) {
  case 0: a = vorn_copy_string("hello, world"); break;
  case 1:
    a = vorn_alloc_float_array(3);
    for (int i = 0; i < 3; i++) Store_double_flat_field(a, i, i * 1.5);
    break;
  case 2:
    b = vorn_copy_int64(-5);
    c = vorn_copy_nativeint(9);
    a = vorn_alloc_3(0, b, c, vorn_copy_int32(7));
    break;
  case 3:
    b = vorn_copy_string("shared");
    a = vorn_alloc_2(0, b, b);
    a = vorn_alloc_2(3, a, b);
    break;
  case 4:
    a = vorn_alloc_2(0, Val_int(1), Val_unit);
    b = vorn_alloc_2(0, Val_int(2), a);
    vorn_modify(&Field(a, 1), b);
    break;
  case 5:
    a = Val_emptylist;
    for (int i = 0; i < 40; i++) {
      b = vorn_alloc_string(i);
      memset(Bytes_val(b), 'a' + i % 26, i);
      a = vorn_alloc_2(0, b, a);
    }
    break;
  case 6: a = closure_pair(); break;
  case 7:
    // An object, a forwarded lazy value and a boxed float.
    b = vorn_alloc_3(Object_tag, Val_int(0), Val_int(5), vorn_copy_double(2.5));
    c = vorn_alloc_1(Forward_tag, vorn_copy_double(-1.0));
    a = vorn_alloc_3(0, b, c, vorn_alloc_1(Lazy_tag, Val_int(3)));
    break;
  case 8:
    // Beyond the largest young block: objects in the shared heap, a 4-byte element count.
    a = vorn_alloc_float_array(256);
    for (int i = 0; i < 256; i++) Store_double_flat_field(a, i, i * -0.25);
    break;
  default: {
    intnat dims[2] = {2, 3};
    a = vorn_ba_alloc(VORN_BA_INT32, 2, nullptr, dims);
    memset(Vorn_ba_data_val(a), 7, 24);
    a = vorn_alloc_2(0, a, a);
    break;
  }
  }
  VORN_RETURN(a);
}
constexpr int Seed_kinds = 10;

// The flag list [Closures] or [Closures; No_sharing].
static value flags(bool sharing) {
  value l = sharing ? Val_emptylist : vorn_alloc_2(0, Val_int(0), Val_emptylist);
  return vorn_alloc_2(0, Val_int(1), l);
}

static bytes to_vector(value m) { return bytes(Bytes_val(m), Bytes_val(m) + vorn_string_length(m)); }

// The message of v, with closures allowed.
static bytes serialise(value v, bool sharing = true) {
  message_root = v;
  value f = flags(sharing);
  return to_vector(vorn_output_value_to_bytes(message_root, f));
}

static void store32(bytes &m, size_t at, uint32_t w) {
  for (int k = 0; k < 4; k++) m[at + k] = (unsigned char)(w >> (24 - 8 * k));
}

// Fixtures of malformed closures: an infix item into a string, and a closure whose
// information word places its environment past the block.
static std::vector<bytes> fixtures() {
  bytes infix_into_string = {0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 3,
                             0x11, 0, 0, 0, 4, 0x28, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  seed_root = closure_pair();
  bytes forged = serialise(Field(seed_root, 1));
  // Items: 08, the 4-byte header, the code pointer (21 bytes), then the information word 5 as
  // the small integer 0x42.
  forged[20 + 5 + 21] = 0x7F;  // start of environment 63 in a block of 6 fields
  return {infix_into_string, forged};
}

// ---- Using an accepted value ----

// Objects get fresh identifiers when read: the checks compare messages with these set to 0.
static void clear_object_ids(value root) {
  std::unordered_set<value> seen;
  std::vector<value> todo = {root};
  while (!todo.empty()) {
    value v = todo.back();
    todo.pop_back();
    if (Is_long(v)) continue;
    if (Tag_val(v) == Infix_tag) v -= (value)Infix_offset_val(v);
    if (!seen.insert(v).second || Tag_val(v) >= No_scan_tag) continue;
    // An identifier that is not a negative integer may be written as one that is renewed.
    if (Tag_val(v) == Object_tag && !(Is_long(Field(v, 1)) && Long_val(Field(v, 1)) < 0))
      vorn_modify(&Field(v, 1), Val_int(0));
    mlsize_t from = Tag_val(v) == Closure_tag ? Start_env_closinfo(Closinfo_val(v)) : 0;
    for (mlsize_t i = from; i < Wosize_val(v); i++) todo.push_back(Field(v, i));
  }
}

// Structural comparison walks a value as a tree: it does not end on a cyclic value and takes
// exponential time on a deep enough sharing of sub-values, by definition. The comparisons are
// only made when the tree has at most Compare_bound blocks.
constexpr uintnat Compare_bound = 100000;

static bool comparable(value root) {
  std::unordered_map<value, uintnat> size;  // 0 while a block is being walked
  std::vector<std::pair<value, mlsize_t>> path = {{root, 0}};
  while (!path.empty()) {
    auto &[v, next] = path.back();
    if (Is_long(v)) {
      path.pop_back();
      continue;
    }
    tag_t tag = Tag_val(v);
    bool leaf = tag >= No_scan_tag || tag == Closure_tag || tag == Infix_tag || tag == Object_tag;
    if (next == 0) {
      auto [it, fresh] = size.emplace(v, 0);
      if (!fresh) {
        if (it->second == 0) return false;  // a cycle
        path.pop_back();
        continue;
      }
    }
    if (!leaf && next < Wosize_val(v)) {
      value field = Field(v, next++);
      path.push_back({field, 0});
      continue;
    }
    uintnat total = 1;
    if (!leaf)
      for (mlsize_t i = 0; i < Wosize_val(v); i++)
        if (Is_block(Field(v, i))) total += size[Field(v, i)];
    if (total > Compare_bound) return false;
    size[v] = total;
    path.pop_back();
  }
  return true;
}

static void print_hex(const char *what, const bytes &b) {
  fprintf(stderr, "%s:", what);
  for (unsigned char c : b) fprintf(stderr, " %02X", c);
  fprintf(stderr, "\n");
}

// The input being checked, printed also when the program dies of a crash or a sanitizer report.
static const bytes *current_input = nullptr;

static void print_current_input() {
  if (current_input != nullptr) print_hex("input", *current_input);
}

#ifdef __SANITIZE_ADDRESS__
static void on_crash() {
  __sanitizer_set_death_callback(print_current_input);
}
#else
static void crash_handler(int sig) {
  print_current_input();
  signal(sig, SIG_DFL);
  raise(sig);
}

static void on_crash() {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, crash_handler);
}
#endif

// A failed check: the input, and the two messages that differ when there are.
VORN_NORETURN static void fault(const char *what, const bytes &in, const bytes *a = nullptr,
                                const bytes *b = nullptr) {
  fprintf(stderr, "fault: %s\n", what);
  print_hex("input", in);
  if (a != nullptr) print_hex("message", *a);
  if (b != nullptr) print_hex("other message", *b);
  abort();
}

static value read_bytes(const bytes &b) {
  value s = vorn_alloc_initialized_string(b.size(), (const char *)b.data());
  return vorn_input_value_from_bytes(s, Val_int(0));
}

// Two hashes of v, with small and large limits.
static std::pair<value, value> hashes(value v) {
  return {vorn_hash(Val_int(10), Val_int(100), Val_int(0), v),
          vorn_hash(Val_int(1000000), Val_int(256), Val_int(7), v)};
}

// `second`, another reading of the value `first`, must hash and compare the same.
static void check_same_value(const bytes &in, const char *hash_fault, const char *compare_fault) {
  clear_object_ids(second);
  if (hashes(first) != hashes(second)) fault(hash_fault, in);
  // Comparison raises on functional and abstract values, and on depth.
  if (comparable(first)) {
    value order = Val_int(0);
    without_raise([&] { order = vorn_compare(first, second); });
    if (order != Val_int(0)) fault(compare_fault, in);
  }
}

// `first` holds the value read from `in`.
static void use(const bytes &in) {
  clear_object_ids(first);
  if (comparable(first)) without_raise([] { vorn_equal(first, first); });
  without_raise([] { vorn_obj_reachable_words(first); });
  if (!without_raise([&] { second = read_bytes(in); })) fault("a second reading refused", in);
  check_same_value(in, "two readings hash differently", "two readings compare unequal");

  bytes m1, m2, m3;
  if (!without_raise([&] { m1 = serialise(first); })) {
    if (raised_out_of_memory()) return;
    fault("the value cannot be serialised", in);
  }
  // The collector moves the value in between: what it keeps must serialise the same.
  vorn_minor_collection();
  if (!without_raise([&] { m2 = serialise(first); })) fault("a second serialisation failed", in);
  if (m1 != m2) fault("two serialisations differ", in, &m1, &m2);
  if (!without_raise([&] { second = read_bytes(m1); })) fault("its serialisation is refused", in);
  check_same_value(in, "a value read back hashes differently", "a value read back compares unequal");
  if (!without_raise([&] { m3 = serialise(second); })) fault("a value read back cannot be serialised", in);
  if (m3 != m1) fault("a value read back serialises differently", in, &m1, &m3);
}

// ---- Mutation ----

static const unsigned char item_codes[] = {0x04, 0x06, 0x08, 0x0A, 0x10, 0x11, 0x18, 0x19,
                                           0xF7, 0xF9, 0xFA, 0xFC, 0xFD, 0xFE, 0xFF, 0x00};

// Edits `in`; a splice inserts a run of the items of another input of the corpus.
static void mutate(bytes &in, const std::vector<bytes> &corpus, std::mt19937 &rng) {
  int edits = 1 + rng() % 4;
  for (int e = 0; e < edits; e++) {
    size_t pos = in.empty() ? 0 : rng() % in.size();
    switch (rng() % 7) {
    case 0: if (!in.empty()) in[pos] ^= (unsigned char)(1u << (rng() % 8)); break;
    case 1: if (!in.empty()) in[pos] = (unsigned char)rng(); break;
    case 2: in.insert(in.begin() + pos, (unsigned char)rng()); break;
    case 3: if (!in.empty()) in.erase(in.begin() + pos); break;
    case 4: if (!in.empty()) in[pos] = item_codes[rng() % sizeof item_codes]; break;
    case 5: {
      const bytes &other = corpus[rng() % corpus.size()];
      if (other.size() <= 20) break;
      size_t from = 20 + rng() % (other.size() - 20), len = 1 + rng() % 32;
      len = std::min(len, other.size() - from);
      in.insert(in.begin() + pos, other.begin() + from, other.begin() + from + len);
      break;
    }
    default: if (in.size() >= 20) in[4 + rng() % 16] = (unsigned char)rng(); break;
    }
  }
  // Mostly keep the header's data length true, so that the items are what gets read.
  if (in.size() >= 20 && rng() % 4 != 0) store32(in, 4, (uint32_t)(in.size() - 20));
}

// Checks one input given in hexadecimal (a fault's report), as the fuzzing loop does.
static int replay(const char *hex) {
  bytes in;
  for (unsigned c; sscanf(hex, " %2x", &c) == 1;) {
    in.push_back((unsigned char)c);
    while (*hex == ' ') hex++;
    hex += 2;
  }
  current_input = &in;
  if (!without_raise([&] { first = read_bytes(in); })) {
    printf("refused\n");
    return 0;
  }
  use(in);
  printf("accepted and usable\n");
  return 0;
}

int main(int argc, char **argv) {
  on_crash();
  if (argc > 2 && strcmp(argv[1], "--replay") == 0) {
    start_runtime();
    vorn_register_code_fragment(code, code + sizeof code, DIGEST_NOW, nullptr);
    return replay(argv[2]);
  }
  double seconds = argc > 1 ? atof(argv[1]) : 10;
  unsigned seed = argc > 2 ? (unsigned)atoi(argv[2]) : 12345;
  start_runtime();
  vorn_register_code_fragment(code, code + sizeof code, DIGEST_NOW, nullptr);
  std::vector<bytes> corpus = fixtures();
  for (int k = 0; k < Seed_kinds; k++) {
    seed_root = make_seed(k);
    corpus.push_back(serialise(seed_root));
    if (k != 4) corpus.push_back(serialise(seed_root, false));
  }
  std::mt19937 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0, accepted = 0, refused = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 1000; batch++) {
      bytes in = corpus[rng() % corpus.size()];
      mutate(in, corpus, rng);
      current_input = &in;
      runs++;
      if (!without_raise([&] { first = read_bytes(in); })) {
        refused++;
        continue;
      }
      accepted++;
      use(in);
      // The major collector marks and sweeps what the values left, finalising custom blocks.
      if (accepted % 4096 == 0) vorn_gc_full_major(Val_unit);
      if (accepted % 64 == 0 && corpus.size() < 256) corpus.push_back(in);
    }
  }
  // What was dropped is finalised, so that a leak report at exit is one of the runtime's.
  first = second = seed_root = message_root = Val_unit;
  vorn_gc_full_major(Val_unit);
  printf("executions: %lu, accepted: %lu, refused with an exception: %lu, crashes: 0\n", runs,
         accepted, refused);
  return 0;
}
