// The per-domain runtime state record and the thread-local pointer to it.
//
// The record is private to its domain: only the thread holding the domain lock touches it,
// except young_limit (the interrupt word) and requested_external_interrupt, which other threads
// access atomically. Every field sits in its own 8-byte slot so that the layout is the same on
// 32- and 64-bit builds.
#pragma once

#include <cstdint>
#ifdef _WIN32
#include <intrin.h>
#endif

#include "value.h"

struct stack_info;
struct c_stack_link;
struct vorn_minor_tables;
struct mark_stack;
struct vorn_ephe_info;
struct vorn_final_info;
struct vorn_heap_state;
struct vorn_extern_state;
struct vorn_intern_state;
struct vorn_exception_context;
struct memprof_domain_s;
struct vorn__roots_block;
typedef void *backtrace_slot;
typedef intnat vorn_gc_policy;
typedef value extra_params_area[64];

#define VORN_DOMAIN_STATE_FIELDS(X)                                                                \
  X(uintnat, young_limit)                                                                          \
  X(value *, young_ptr)                                                                            \
  X(value *, young_start)                                                                          \
  X(value *, young_end)                                                                            \
  X(value *, young_trigger)                                                                        \
  X(stack_info *, current_stack)                                                                   \
  X(void *, exn_handler)                                                                           \
  X(intnat, action_pending)                                                                        \
  X(c_stack_link *, c_stack)                                                                       \
  X(stack_info **, stack_cache)                                                                    \
  X(value *, gc_regs_buckets)                                                                      \
  X(value *, gc_regs)                                                                              \
  X(vorn_minor_tables *, minor_tables)                                                             \
  X(struct mark_stack *, mark_stack)                                                               \
  X(uintnat, marking_done)                                                                         \
  X(uintnat, sweeping_done)                                                                        \
  X(uintnat, allocated_words)                                                                      \
  X(uintnat, allocated_words_direct)                                                               \
  X(uintnat, allocated_words_suspended)                                                            \
  X(uintnat, allocated_words_resumed)                                                              \
  X(intnat, current_ramp_up_allocated_words_diff)                                                  \
  X(uintnat, swept_words)                                                                          \
  X(vorn_gc_policy, gc_policy)                                                                     \
  X(uintnat, major_slice_epoch)                                                                    \
  X(vorn__roots_block *, local_roots)                                                              \
  X(vorn_ephe_info *, ephe_info)                                                                   \
  X(vorn_final_info *, final_info)                                                                 \
  X(intnat, backtrace_pos)                                                                         \
  X(intnat, backtrace_active)                                                                      \
  X(backtrace_slot *, backtrace_buffer)                                                            \
  X(value, backtrace_last_exn)                                                                     \
  X(intnat, compare_unordered)                                                                     \
  X(uintnat, oo_next_id_local)                                                                     \
  X(uintnat, requested_major_slice)                                                                \
  X(uintnat, requested_global_major_slice)                                                         \
  X(uintnat, requested_minor_gc)                                                                   \
  X(uintnat, requested_external_interrupt)                                                         \
  X(int, parser_trace)                                                                             \
  X(asize_t, minor_heap_wsz)                                                                       \
  X(vorn_heap_state *, shared_heap)                                                                \
  X(int, id)                                                                                       \
  X(int, unique_id)                                                                                \
  X(value, dls_root)                                                                               \
  X(double, extra_heap_resources)                                                                  \
  X(double, extra_heap_resources_minor)                                                            \
  X(uintnat, dependent_size)                                                                       \
  X(uintnat, dependent_allocated)                                                                  \
  X(intnat, slice_target)                                                                          \
  X(intnat, slice_budget)                                                                          \
  X(intnat, major_work_done_between_slices)                                                        \
  X(vorn_extern_state *, extern_state)                                                             \
  X(vorn_intern_state *, intern_state)                                                             \
  X(uintnat, stat_minor_words)                                                                     \
  X(uintnat, stat_promoted_words)                                                                  \
  X(uintnat, stat_major_words)                                                                     \
  X(intnat, stat_forced_major_collections)                                                         \
  X(uintnat, stat_blocks_marked)                                                                   \
  X(int, inside_stw_handler)                                                                       \
  X(intnat, trap_sp_off)                                                                           \
  X(intnat, trap_barrier_off)                                                                      \
  X(int64_t, trap_barrier_block)                                                                   \
  X(vorn_exception_context *, external_raise)                                                      \
  X(memprof_domain_s *, memprof)                                                                   \
  X(value *, memprof_young_trigger)

struct vorn_domain_state {
#define VORN_DOMAIN_STATE_FIELD(type, name) alignas(8) type name;
  VORN_DOMAIN_STATE_FIELDS(VORN_DOMAIN_STATE_FIELD)
#undef VORN_DOMAIN_STATE_FIELD
  alignas(8) extra_params_area extra_params;
};

// Field i (from 0) of the list above sits at byte 8*i; extra_params follows the 64 slots.
static_assert(offsetof(vorn_domain_state, young_limit) == 0);
static_assert(offsetof(vorn_domain_state, young_ptr) == 8);
static_assert(offsetof(vorn_domain_state, local_roots) == 8 * 24);
static_assert(offsetof(vorn_domain_state, trap_sp_off) == 8 * 58);
static_assert(offsetof(vorn_domain_state, memprof_young_trigger) == 8 * 63);
static_assert(offsetof(vorn_domain_state, extra_params) == 8 * 64);
static_assert(sizeof(vorn_domain_state) == 8 * 64 + sizeof(extra_params_area));

// The state of the domain whose lock the current thread holds; null in any other thread. Every
// allocation and raise reads it, so a read must cost a load, not a call.
#ifdef _WIN32
// The compiler's thread-local variables are emulated on Windows (a library call per access);
// the pointer lives in a Win32 TLS slot instead, read from the thread's environment block
// (whose first 64 slots sit at a fixed offset) and written through the system.
extern unsigned long vorn_state_tls_index;
vorn_domain_state *vorn_state_read_slow();
void vorn_state_write(vorn_domain_state *state);

inline vorn_domain_state *vorn_state_read() {
  unsigned long index = vorn_state_tls_index;
  if (index >= 64) [[unlikely]]
    return vorn_state_read_slow();
  return (vorn_domain_state *)__readfsdword(0xe10 + 4 * index);
}

// Reads and stores like the pointer variable it stands for.
struct vorn_state_slot {
  operator vorn_domain_state *() const { return vorn_state_read(); }
  vorn_domain_state *operator->() const { return vorn_state_read(); }
  const vorn_state_slot &operator=(vorn_domain_state *state) const {
    vorn_state_write(state);
    return *this;
  }
};
inline constexpr vorn_state_slot vorn_state{};
#else
// Constant-initialised, so that a read needs no initialisation check.
extern constinit thread_local vorn_domain_state *vorn_state;
#endif

inline vorn_domain_state *vorn_get_domain_state() { return vorn_state; }

// Fatal error "no domain lock held".
VORN_NORETURN void vorn_bad_vorn_state();

// The current domain's state, or the fatal error when the thread holds no domain.
inline vorn_domain_state *vorn_domain_state_checked() {
  vorn_domain_state *s = vorn_state;
  if (s == nullptr) [[unlikely]]
    vorn_bad_vorn_state();
  return s;
}
