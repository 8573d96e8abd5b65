// The statistical allocation profiler: sampling of allocated words at a rate chosen by the
// program, and the tracker callbacks for the sampled blocks (allocation, promotion,
// deallocation), run later as a pending action.
//
// The young allocator learns about sampling through one pointer, memprof_young_trigger: an
// allocation that moves young_ptr below it contains a sampled word. The trigger is folded into
// young_limit (vorn_reset_young_limit), so the common allocation costs nothing more.
#pragma once

#include "domain_state.h"
#include "fiber.h"

struct memprof_thread_s;

// Where a sampled block comes from (the `source` field of the allocation record).
enum : int {
  VORN_MEMPROF_SRC_NORMAL = 0,
  VORN_MEMPROF_SRC_MARSHAL = 1,
  VORN_MEMPROF_SRC_CUSTOM = 2,
  VORN_MEMPROF_SRC_MAP_FILE = 3,
};

// Primitives. The tracker is a block of the five callbacks: allocation of a young block,
// allocation of a shared-heap block, promotion, deallocation of a block that died young, and
// deallocation of a block that died in the shared heap.
VORN_PRIM value vorn_memprof_start(value lambda, value callstack_size, value tracker);
VORN_PRIM value vorn_memprof_stop(value unit);
VORN_PRIM value vorn_memprof_discard(value profile);
VORN_PRIM value vorn_memprof_is_sampling(value unit);

// Sets memprof_young_trigger for the next young sample (young_start when not sampling); the
// caller then resets the young limit.
void vorn_memprof_set_trigger(vorn_domain_state *state);
// From the allocation slow path, once young_ptr has moved below the trigger. From C
// (from_vorn 0) the block at young_ptr is tracked at once, its callstack held outside the heap.
// From the interpreter the allocation is undone, the allocation callbacks run on a consistent
// heap and the allocation is redone, unless a callback raised: then the exception is raised
// and nothing is allocated. `allocs` blocks are combined; their encoded sizes are
// `encoded_lens` (null: `allocs` is 1).
void vorn_memprof_sample_young(uintnat wosize, int from_vorn, int allocs,
                               unsigned char *encoded_lens);
// A block allocated elsewhere (shared heap, custom block, deserializer, mapped file):
// `sampled_words` words take part in sampling, `allocated_words` is the size reported.
void vorn_memprof_sample_block(value block, uintnat allocated_words, uintnat sampled_words,
                               int source);
// The pending action: runs the callbacks that are due; unit or the exception of one.
vorn_result vorn_memprof_run_callbacks_res();

// Collections. The sampled blocks are weak references: scan_roots applies f to them only when
// `weak` is set (compaction), and always to the callbacks' values and the profiles.
void vorn_memprof_scan_roots(scanning_action f, scanning_action_flags flags, void *data,
                             vorn_domain_state *state, int weak);
void vorn_memprof_after_minor_gc(vorn_domain_state *state);
// At the end of a major cycle, before the colours rotate.
void vorn_memprof_after_major_gc(vorn_domain_state *state);

// Domains: a new domain takes its parent's profile (parent null for the first domain); false
// when memory is short. A terminating domain hands its tracked blocks to the other domains.
bool vorn_memprof_new_domain(vorn_domain_state *parent, vorn_domain_state *child);
void vorn_memprof_delete_domain(vorn_domain_state *state);

// Thread records: each domain has a main one; a threads library adds others, deletes them and
// enters the one that runs.
memprof_thread_s *vorn_memprof_new_thread(vorn_domain_state *state);
memprof_thread_s *vorn_memprof_main_thread(vorn_domain_state *state);
void vorn_memprof_delete_thread(memprof_thread_s *thread);
void vorn_memprof_enter_thread(memprof_thread_s *thread);
// Suspends (or resumes) sampling and callbacks on the running thread.
void vorn_memprof_update_suspended(bool suspended);
