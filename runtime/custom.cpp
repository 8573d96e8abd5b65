// Custom blocks: allocation with out-of-heap resource accounting, and the registries of
// operations records.
#include "vorn/custom.h"

#include <atomic>

#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/gc_ctrl.h"
#include "vorn/ints.h"
#include "vorn/memory.h"
#include "vorn/memprof.h"
#include "vorn/minor_gc.h"
#include "vorn/roots.h"
#include "vorn/shared_heap.h"

// ---- Allocation ----

static value alloc_custom_gen(const custom_operations *ops, uintnat bsz, mlsize_t mem,
                              mlsize_t max_major, mlsize_t max_minor) {
  // One word holds the operations pointer and bsz is rounded up to whole words: with 8-byte words,
  // bsz 12 gives 1 + 19 / 8 = 3, and bsz 0 gives 1.
  mlsize_t wosize = 1 + (bsz + sizeof(value) - 1) / sizeof(value);
  VORN_PARAM0;
  VORN_LOCAL1(result);
  // A small block still goes to the major heap when mem exceeds the per-block limit.
  if (wosize <= Max_young_wosize && mem <= vorn_custom_minor_max_bsz) {
    result = vorn_alloc_small(wosize, Custom_tag);
    Custom_ops_val(result) = (custom_operations *)ops;
    // The table entry keeps mem and max_major with the young block; without outside memory or a
    // finalizer there is nothing to record.
    if (mem != 0 || ops->finalize != nullptr)
      vorn_add_to_custom_table(vorn_state, result, mem, max_major);
    if (mem != 0) vorn_adjust_minor_gc_speed(mem, max_minor);
  } else {
    result = vorn_alloc_shr(wosize, Custom_tag);
    Custom_ops_val(result) = (custom_operations *)ops;
    vorn_adjust_gc_speed(mem, max_major);
    // The operations pointer is stored before this point because a collection may run here, and
    // the returned value must replace result since the block is held through it.
    result = vorn_check_urgent_gc(result);
  }
  VORN_RETURN(result);
}

// The minor budget: the minor heap's bytes / 100 * the custom minor ratio.
static mlsize_t minor_budget() {
  // Dividing first keeps the product small but drops the remainder: 2097152 bytes at ratio 100
  // give 20971 * 100 = 2097100.
  return Bsize_wsize(vorn_domain_state_checked()->minor_heap_wsz) / 100 * vorn_custom_minor_ratio;
}

value vorn_alloc_custom(const custom_operations *ops, uintnat bsz, mlsize_t mem, mlsize_t max) {
  // A nonzero max serves as the limit for both heaps; zero selects the computed minor budget and
  // passes 0 for the major one.
  if (max != 0) return alloc_custom_gen(ops, bsz, mem, max, max);
  return alloc_custom_gen(ops, bsz, mem, 0, minor_budget());
}

value vorn_alloc_custom_mem(const custom_operations *ops, uintnat bsz, mlsize_t mem) {
  value v = alloc_custom_gen(ops, bsz, mem, 0, minor_budget());
  // The sample is weighted by the outside memory, not the block's own size, rounded up so that a
  // single byte counts as one word.
  mlsize_t mem_words = (mem + sizeof(value) - 1) / sizeof(value);
  vorn_memprof_sample_block(v, mem_words, mem_words, VORN_MEMPROF_SRC_CUSTOM);
  return v;
}

// len counts payload words only; the word for the operations pointer is added during allocation.
value vorn_alloc_final(mlsize_t len, void (*finalize)(value), mlsize_t mem, mlsize_t max) {
  return vorn_alloc_custom(vorn_final_custom_operations(finalize), len * sizeof(value), mem, max);
}

mlsize_t vorn_custom_get_max_major() {
  return vorn_heap_size(vorn_domain_state_checked()->shared_heap) / 150 * vorn_custom_major_ratio;
}

// ---- Registries ----

namespace {
struct custom_operations_list {
  const custom_operations *ops;
  custom_operations_list *next;
};
} // namespace

// Nodes are only ever added at the head and never freed, so readers can walk either list without a
// lock.
static std::atomic<custom_operations_list *> custom_ops_table{nullptr};
static std::atomic<custom_operations_list *> custom_ops_final_table{nullptr};

static void push(std::atomic<custom_operations_list *> *list, const custom_operations *ops) {
  custom_operations_list *node =
      (custom_operations_list *)vorn_stat_alloc(sizeof(custom_operations_list));
  node->ops = ops;
  node->next = list->load();
  // A failed exchange stores the current head in node->next, so the retry needs no loop body.
  while (!list->compare_exchange_weak(node->next, node)) {
  }
}

void vorn_register_custom_operations(const custom_operations *ops) { push(&custom_ops_table, ops); }

// The newest registration wins when identifiers coincide, because nodes are prepended.
const custom_operations *vorn_find_custom_operations(const char *identifier) {
  for (custom_operations_list *l = custom_ops_table.load(); l != nullptr; l = l->next)
    if (strcmp(l->ops->identifier, identifier) == 0) return l->ops;
  return nullptr;
}

// Records are matched by function pointer, since they all share one identifier, and kept out of
// the table searched by name.
const custom_operations *vorn_final_custom_operations(void (*finalize)(value)) {
  for (custom_operations_list *l = custom_ops_final_table.load(); l != nullptr; l = l->next)
    if (l->ops->finalize == finalize) return l->ops;
  custom_operations *ops = (custom_operations *)vorn_stat_alloc(sizeof(custom_operations));
  *ops = custom_operations{"_final", finalize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The record is filled in before this push makes it visible to other threads.
  push(&custom_ops_final_table, ops);
  return ops;
}

void vorn_init_custom_operations() {
  vorn_register_custom_operations(&vorn_int32_ops);
  vorn_register_custom_operations(&vorn_nativeint_ops);
  vorn_register_custom_operations(&vorn_int64_ops);
  vorn_register_custom_operations(&vorn_ba_ops);
  vorn_register_custom_operations(&vorn_ba_mapped_input_ops);
}
