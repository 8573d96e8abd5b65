// Out-of-heap allocation for the runtime's own structures, and the pool that lets shutdown
// release all of it.
#include "vorn/memory.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/misc.h"
#include "vorn/platform.h"

// The link words that precede every pooled allocation. The pool is a circular list whose head
// is a bare node (the two link words only) allocated with plain malloc.
struct pool_block {
  pool_block *next;
  pool_block *prev;
  alignas(8) char data[];
};
static_assert(offsetof(pool_block, data) == 8);

// While this is null, the functions below fall back on plain malloc, realloc and free. The two
// kinds of block do not mix: one allocated without link words must not be resized or freed once
// the pool exists.
static pool_block *pool = nullptr;
static vorn_plat_mutex pool_mutex;  // initialised by vorn_stat_create_pool

static pool_block *block_of(void *p) { return (pool_block *)((char *)p - offsetof(pool_block, data)); }

static void link_block(pool_block *b) {
  vorn_plat_lock_blocking(&pool_mutex);
  b->next = pool->next;
  b->prev = pool;
  // pool->next must still be the old first block here, so this precedes the next line. In an empty
  // pool that block is the head itself.
  pool->next->prev = b;
  pool->next = b;
  vorn_plat_unlock(&pool_mutex);
}

static void unlink_block(pool_block *b) {
  vorn_plat_lock_blocking(&pool_mutex);
  b->prev->next = b->next;
  b->next->prev = b->prev;
  vorn_plat_unlock(&pool_mutex);
}

void vorn_stat_create_pool() {
  if (pool != nullptr) return;
  vorn_plat_mutex_init(&pool_mutex);
  pool = (pool_block *)malloc(offsetof(pool_block, data));
  if (pool == nullptr) vorn_fatal_error("Fatal error: out of memory.\n");
  pool->next = pool;
  pool->prev = pool;
}

intnat vorn_stat_pool_count() {
  if (pool == nullptr) return -1;
  intnat n = 0;
  vorn_plat_lock_blocking(&pool_mutex);
  for (pool_block *b = pool->next; b != pool; b = b->next) n++;
  vorn_plat_unlock(&pool_mutex);
  return n;
}

void vorn_stat_destroy_pool() {
  if (pool == nullptr) return;
  vorn_plat_lock_blocking(&pool_mutex);
  // Opens the ring so that the walk ends after the last block. In an empty pool this sets the
  // head's own next to null and the loop does nothing.
  pool->prev->next = nullptr;
  for (pool_block *b = pool->next; b != nullptr;) {
    pool_block *next = b->next;
    vorn_aligned_free8(b);
    b = next;
  }
  free(pool);
  pool = nullptr;
  vorn_plat_unlock(&pool_mutex);
}

// A pooled allocation of sz bytes takes its link words too: sizes for which the sum wraps are
// refused.
static bool poolable(asize_t sz) { return sz <= ~(asize_t)0 - offsetof(pool_block, data); }

void *vorn_stat_alloc_noexc(asize_t sz) {
  if (pool == nullptr) return malloc(sz);
  if (!poolable(sz)) return nullptr;
  pool_block *b = (pool_block *)vorn_aligned_malloc8(sz + offsetof(pool_block, data));
  if (b == nullptr) return nullptr;
  link_block(b);
  return b->data;
}

void *vorn_stat_alloc(asize_t sz) {
  void *p = vorn_stat_alloc_noexc(sz);
  // malloc(0) may return null, which is not a failure.
  if (p == nullptr && sz != 0) vorn_raise_out_of_memory();
  return p;
}

void *vorn_stat_alloc_aligned_noexc(asize_t sz, int modulo, void **raw) {
  if (sz > ~(asize_t)0 - 4096) return nullptr;
  char *mem = (char *)vorn_stat_alloc_noexc(sz + 4096);
  if (mem == nullptr) return nullptr;
  *raw = mem;
  uintptr_t aligned = ((uintptr_t)mem + (uintptr_t)modulo) & ~(uintptr_t)4095;
  return (void *)(aligned + 4096 - (uintptr_t)modulo);
}

void *vorn_stat_alloc_aligned(asize_t sz, int modulo, void **raw) {
  void *p = vorn_stat_alloc_aligned_noexc(sz, modulo, raw);
  if (p == nullptr) vorn_raise_out_of_memory();
  return p;
}

void *vorn_stat_calloc_noexc(asize_t num, asize_t sz) {
  // The 64-bit product exposes an overflow: 65536 * 65536 is 2^32, above the limit, and gives null
  // instead of a block of 0 bytes.
  uint64_t total = (uint64_t)num * sz;
  if (total > UINT32_MAX) return nullptr;
  void *p = vorn_stat_alloc_noexc((asize_t)total);
  if (p != nullptr) memset(p, 0, (asize_t)total);
  return p;
}

void *vorn_stat_resize_noexc(void *p, asize_t sz) {
  if (p == nullptr) return vorn_stat_alloc_noexc(sz);
  if (pool == nullptr) return realloc(p, sz);
  if (!poolable(sz)) return nullptr;
  pool_block *old = block_of(p);
  unlink_block(old);
  pool_block *b = (pool_block *)vorn_aligned_realloc8(old, sz + offsetof(pool_block, data));
  if (b == nullptr) {
    link_block(old);
    return nullptr;
  }
  link_block(b);
  return b->data;
}

void *vorn_stat_resize(void *p, asize_t sz) {
  void *q = vorn_stat_resize_noexc(p, sz);
  if (q == nullptr && sz != 0) vorn_raise_out_of_memory();
  return q;
}

void vorn_stat_free(void *p) {
  if (pool == nullptr) {
    free(p);
    return;
  }
  // Null has no link words, so it is turned away before block_of computes an address from it.
  if (p == nullptr) return;
  pool_block *b = block_of(p);
  unlink_block(b);
  vorn_aligned_free8(b);
}

char *vorn_stat_strdup_noexc(const char *s) {
  asize_t n = strlen(s) + 1;
  char *copy = (char *)vorn_stat_alloc_noexc(n);
  if (copy != nullptr) memcpy(copy, s, n);
  return copy;
}

char *vorn_stat_strdup(const char *s) {
  char *copy = vorn_stat_strdup_noexc(s);
  if (copy == nullptr) vorn_raise_out_of_memory();
  return copy;
}

void *vorn_stat_memdup(const void *s, asize_t size, asize_t *out_size) {
  void *copy = vorn_stat_alloc(size);
  memcpy(copy, s, size);
  if (out_size != nullptr) *out_size = size;
  return copy;
}

wchar_t *vorn_stat_wcsdup_noexc(const wchar_t *s) {
  asize_t n = (wcslen(s) + 1) * sizeof(wchar_t);
  wchar_t *copy = (wchar_t *)vorn_stat_alloc_noexc(n);
  if (copy != nullptr) memcpy(copy, s, n);
  return copy;
}

wchar_t *vorn_stat_wcsdup(const wchar_t *s) {
  wchar_t *copy = vorn_stat_wcsdup_noexc(s);
  if (copy == nullptr) vorn_raise_out_of_memory();
  return copy;
}

// Concatenation of n NUL-terminated strings of character type C.
template <typename C, asize_t (*length)(const C *)>
static C *concat(int n, va_list args) {
  // The arguments are walked twice, for the total length and then to copy, and one va_list serves
  // a single walk, hence the copy. For "ab" and "c" the total is 3 and 4 characters are allocated;
  // n of 0 gives an empty string.
  va_list count;
  va_copy(count, args);
  asize_t total = 0;
  for (int i = 0; i < n; i++) total += length(va_arg(count, const C *));
  va_end(count);
  C *result = (C *)vorn_stat_alloc((total + 1) * sizeof(C));
  C *out = result;
  for (int i = 0; i < n; i++) {
    const C *s = va_arg(args, const C *);
    asize_t len = length(s);
    memcpy(out, s, len * sizeof(C));
    out += len;
  }
  *out = 0;
  return result;
}

static asize_t byte_length(const char *s) { return strlen(s); }
static asize_t wide_length(const wchar_t *s) { return wcslen(s); }

// n must not exceed the number of strings passed, as nothing else ends the list. The caller owns
// the result and releases it with vorn_stat_free.
char *vorn_stat_strconcat(int n, ...) {
  va_list args;
  va_start(args, n);
  char *result = concat<char, byte_length>(n, args);
  va_end(args);
  return result;
}

wchar_t *vorn_stat_wcsconcat(int n, ...) {
  va_list args;
  va_start(args, n);
  wchar_t *result = concat<wchar_t, wide_length>(n, args);
  va_end(args);
  return result;
}
