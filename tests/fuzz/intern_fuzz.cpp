// Mutation fuzzing of the deserializer: messages made by the serializer from a set of seed
// values are mutated (byte flips, insertions, deletions, header edits) and read back. Every
// input must either give a value or raise an exception; a crash or a sanitizer report is a
// failure. Usage: vorn_intern_fuzz SECONDS [SEED]; prints the executions and the outcomes.
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/gc_ctrl.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/roots.h"
#include "vorn/startup_aux.h"

// Keeps a corpus of byte messages that starts with six serialized seeds and grows with some of the
// mutated messages that were accepted. Each execution copies a corpus entry, applies one to four
// random edits, puts the bytes in a runtime string and reads it under catch_raise, which turns an
// exception into a flag so that the loop goes on. start_runtime has to come first, because making
// the seeds already allocates.
typedef std::vector<unsigned char> bytes;

// Installs its own setjmp frame as external_raise while fn runs. The previous context is put back
// on both ways out, so the runtime is not left pointing at a frame that has ended.
static value catch_raise(value (*fn)(value), value arg, bool *raised) {
  vorn_exception_context ctx;
  static volatile value bucket;
  ctx.local_roots = vorn_state->local_roots;
  ctx.exn_bucket = &bucket;
  vorn_exception_context *saved = vorn_state->external_raise;
  vorn_state->external_raise = &ctx;
  if (setjmp(ctx.jmp) == 0) {
    value r = fn(arg);
    vorn_state->external_raise = saved;
    *raised = false;
    return r;
  }
  vorn_state->external_raise = saved;
  *raised = true;
  return bucket;
}

static value read_back(value b) { return vorn_input_value_from_bytes(b, Val_int(0)); }

static void start_runtime() {
  vorn_parse_dodozadovorez();
  vorn_init_codefrag();
  vorn_init_custom_operations();
  vorn_init_gc();
  value data = vorn_alloc_shr(12, 0);
  // The fields get valid values before the block becomes a root and the allocations below can
  // start a collection.
  for (int i = 0; i < 12; i++) vorn_initialize(&Field(data, i), Val_unit);
  vorn_global_data = data;
  vorn_register_generational_global_root(&vorn_global_data);
  for (int i = 0; i < 12; i++) {
    value name = vorn_copy_string("exn");
    vorn_modify(&Field(vorn_global_data, i), vorn_alloc_2(Object_tag, name, Val_long(-1 - i)));
  }
}

static value seed_root = Val_unit;

// A value with sharing, strings, floats, boxed integers and a cycle.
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
    // a was made with a placeholder in field 1, since b needs a to exist first; this store closes
    // the cycle.
    vorn_modify(&Field(a, 1), b);
    break;
  default:
    a = Val_emptylist;
    // Strings of length 0 to 39, the longest at the head of the list.
    for (int i = 0; i < 40; i++) {
      b = vorn_alloc_string(i);
      memset(Bytes_val(b), 'a' + i % 26, i);
      a = vorn_alloc_2(0, b, a);
    }
    break;
  }
  VORN_RETURN(a);
}

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 10;
  unsigned seed = argc > 2 ? (unsigned)atoi(argv[2]) : 12345;
  start_runtime();
  vorn_register_global_root(&seed_root);
  std::vector<bytes> corpus;
  for (int k = 0; k < 6; k++) {
    seed_root = make_seed(k);
    value m = vorn_output_value_to_bytes(seed_root, Val_emptylist);
    corpus.emplace_back(Bytes_val(m), Bytes_val(m) + vorn_string_length(m));
  }
  std::mt19937 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0, accepted = 0, refused = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 1000; batch++) {
      bytes in = corpus[rng() % corpus.size()];
      int edits = 1 + rng() % 4;
      for (int e = 0; e < edits; e++) {
        // An empty message would make the modulo divide by zero; position 0 still lets an
        // insertion work.
        size_t pos = in.empty() ? 0 : rng() % in.size();
        switch (rng() % 5) {
        case 0: if (!in.empty()) in[pos] ^= (unsigned char)(1u << (rng() % 8)); break;
        case 1: if (!in.empty()) in[pos] = (unsigned char)rng(); break;
        case 2: in.insert(in.begin() + pos, (unsigned char)rng()); break;
        case 3: if (!in.empty()) in.erase(in.begin() + pos); break;
        // Overwrites one of bytes 4 to 19, hence the minimum size of 20.
        default: if (in.size() >= 20) in[4 + rng() % 16] = (unsigned char)rng(); break;
        }
      }
      value b = vorn_alloc_initialized_string(in.size(), (const char *)in.data());
      bool raised;
      catch_raise(read_back, b, &raised);
      runs++;
      (raised ? refused : accepted)++;
      // The 64th, 128th and so on accepted input joins the corpus until it holds 256 entries, so
      // later edits can pile up on messages that already differ from the seeds.
      if (!raised && accepted % 64 == 0 && corpus.size() < 256) corpus.push_back(in);
    }
  }
  printf("executions: %lu, accepted: %lu, refused with an exception: %lu, crashes: 0\n", runs,
         accepted, refused);
  return 0;
}
