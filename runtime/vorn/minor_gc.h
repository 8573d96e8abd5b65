// The minor heap (each domain's young area) and minor collection: the remembered sets, the
// stop-the-world collection of every young area at once, and promotion into the shared heap.
//
// During a collection a young block's header is 0 once it has been promoted (field 0 then
// holds the copy) and In_progress_header while a domain is copying it.
#pragma once

#include <atomic>

#include "domain_state.h"
#include "fiber.h"

constexpr header_t In_progress_header = 256;

// A remembered set: a plain array appended without any check but ptr >= limit. `limit` is
// `threshold` at first and `end` once the threshold has been crossed in this cycle.
template <typename T> struct vorn_generic_table {
  T *base;
  T *end;
  T *threshold;
  T *ptr;
  T *limit;
  asize_t size;
  asize_t reserve;
};

struct vorn_ephe_ref_elt {
  value ephe;
  mlsize_t offset;
  value locked;  // unit, or the young key withheld from promotion in this collection
};

struct custom_operations;
struct vorn_custom_elt {
  value block;
  mlsize_t mem;
  mlsize_t max;
};

typedef vorn_generic_table<value *> vorn_ref_table;
typedef vorn_generic_table<vorn_ephe_ref_elt> vorn_ephe_ref_table;
typedef vorn_generic_table<vorn_custom_elt> vorn_custom_table;

struct vorn_minor_tables {
  vorn_ref_table major_ref;
  vorn_ephe_ref_table ephe_ref;
  vorn_custom_table custom;
};

extern std::atomic<uintnat> vorn_minor_collections_count;
extern std::atomic<uintnat> vorn_minor_cycles_started;
extern void (*vorn_minor_gc_begin_hook)();
extern void (*vorn_minor_gc_end_hook)();

vorn_minor_tables *vorn_alloc_minor_tables();
void vorn_free_minor_tables(vorn_minor_tables *tables);
void vorn_realloc_ref_table(vorn_ref_table *tbl);
void vorn_realloc_ephe_ref_table(vorn_ephe_ref_table *tbl);
void vorn_realloc_custom_table(vorn_custom_table *tbl);
void vorn_alloc_table(vorn_ref_table *tbl, asize_t sz, asize_t rsv);

// Records a young custom block that holds out-of-heap resources (or has a finaliser).
void vorn_add_to_custom_table(vorn_domain_state *domain, value block, mlsize_t mem,
                              mlsize_t max);
// Records a young value stored into an ephemeron field whose old content was not young.
void vorn_add_to_ephe_ref_table(vorn_domain_state *domain, value ephe, mlsize_t offset);

void vorn_minor_collection();
void vorn_empty_minor_heaps_once();
int vorn_try_empty_minor_heap_on_all_domains();
void vorn_empty_minor_heap_no_major_slice_from_stw(vorn_domain_state *domain, void *unused,
                                                   int participating_count,
                                                   vorn_domain_state **participating);
void vorn_stw_empty_minor_heap(vorn_domain_state *domain, void *mark_requested,
                               int participating_count, vorn_domain_state **participating);
void vorn_empty_minor_heap_setup(vorn_domain_state *domain, void *mark_requested);
int vorn_do_opportunistic_major_slice(vorn_domain_state *domain, void *unused);
void vorn_empty_minor_heap_domain_clear(vorn_domain_state *domain);
void vorn_set_minor_heap_size(asize_t wsize);

// The header of a young block, waiting out a promotion in progress (then 0).
header_t vorn_get_header_val(value v);
