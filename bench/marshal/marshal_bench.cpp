// Marshalling throughput: a structured value of about 10 MB (records of strings, floats, boxed
// integers and shared sub-values) written to bytes and read back; prints MB/s for each way.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/custom.h"
#include "vorn/fail.h"
#include "vorn/gc_ctrl.h"
#include "vorn/intext.h"
#include "vorn/ints.h"
#include "vorn/roots.h"
#include "vorn/startup_aux.h"

// Builds one linked list of 143000 records in data, then times five passes that serialize it into
// message and five that decode message again. Both globals are registered as roots before any
// record is allocated, because the collector must see them during the build and timing loops.
// Decoded values are dropped, so reading is timed without keeping its results.
static value data = Val_unit, message = Val_unit;

static value make_record(int i, value shared) {
  VORN_PARAM1(shared);
  VORN_LOCAL3(name, weights, box);
  char text[32];
  snprintf(text, sizeof text, "record-%d", i);
  name = vorn_copy_string(text);
  weights = vorn_alloc_float_array(4);
  // Record 3, for example, stores 0.75, 1.75, 2.75 and 3.75.
  for (int k = 0; k < 4; k++) Store_double_flat_field(weights, k, i * 0.25 + k);
  // The cast widens before multiplying: the last record, 142999, gives 142999428997, which does
  // not fit in 32 bits.
  box = vorn_copy_int64((int64_t)i * 1000003);
  VORN_RETURN(vorn_alloc_5(0, Val_int(i), name, weights, box, shared));
}

int main() {
  vorn_parse_dodozadovorez();
  vorn_init_codefrag();
  vorn_init_custom_operations();
  vorn_init_gc();
  vorn_register_global_root(&data);
  vorn_register_global_root(&message);
  VORN_PARAM0;
  VORN_LOCAL2(shared, rec);
  shared = vorn_copy_string("a string shared by every record");
  data = Val_emptylist;
  // About 70 bytes of message per record: 10 MB in all.
  for (int i = 0; i < 143000; i++) {
    rec = make_record(i, shared);
    data = vorn_alloc_2(0, rec, data);
  }
  const int rounds = 5;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++) message = vorn_output_value_to_bytes(data, Val_emptylist);
  auto t1 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++) vorn_input_value_from_bytes(message, Val_int(0));
  auto t2 = std::chrono::steady_clock::now();
  // Counts the bytes of all rounds, so a 10 MB message makes 50 MB to divide by the elapsed
  // seconds.
  double mb = (double)vorn_string_length(message) * rounds / 1e6;
  printf("message: %.1f MB\n", (double)vorn_string_length(message) / 1e6);
  printf("write: %.0f MB/s\n", mb / std::chrono::duration<double>(t1 - t0).count());
  printf("read: %.0f MB/s\n", mb / std::chrono::duration<double>(t2 - t1).count());
  // Unlinks main's local roots by hand, since it returns a plain int without VORN_RETURN.
  vorn_state->local_roots = vorn__frame;
  return 0;
}
