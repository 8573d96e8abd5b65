// The runtime's out-of-heap allocator and its optional pool.
//
// Without a pool these are malloc, realloc and free. With the pool (runtime parameter c), every
// allocation is a node of one circular doubly linked list headed by `pool`, so that shutdown
// can release everything the runtime ever allocated. Memory obtained before the pool existed
// must never be passed to the pooled vorn_stat_free.
//
// Functions without _noexc raise Out_of_memory when memory is exhausted for a non-zero size;
// the _noexc forms return null.
#pragma once

#include "config.h"

void vorn_stat_create_pool();
void vorn_stat_destroy_pool();
// The number of allocations in the pool (-1 without a pool): how tests see what the runtime
// holds outside the heap.
intnat vorn_stat_pool_count();

void *vorn_stat_alloc(asize_t sz);
void *vorn_stat_alloc_noexc(asize_t sz);
// Memory such that result + modulo is a multiple of 4096; *raw is what vorn_stat_free takes.
void *vorn_stat_alloc_aligned(asize_t sz, int modulo, void **raw);
void *vorn_stat_alloc_aligned_noexc(asize_t sz, int modulo, void **raw);
void *vorn_stat_calloc_noexc(asize_t num, asize_t sz);
void *vorn_stat_resize(void *p, asize_t sz);
void *vorn_stat_resize_noexc(void *p, asize_t sz);
void vorn_stat_free(void *p);

char *vorn_stat_strdup(const char *s);
char *vorn_stat_strdup_noexc(const char *s);
void *vorn_stat_memdup(const void *s, asize_t size, asize_t *out_size);
wchar_t *vorn_stat_wcsdup(const wchar_t *s);
wchar_t *vorn_stat_wcsdup_noexc(const wchar_t *s);
char *vorn_stat_strconcat(int n, ...);
wchar_t *vorn_stat_wcsconcat(int n, ...);

// Text of the operating system's character type (char_os).
#ifdef _WIN32
#define vorn_stat_strdup_os vorn_stat_wcsdup
#define vorn_stat_strconcat_os vorn_stat_wcsconcat
#else
#define vorn_stat_strdup_os vorn_stat_strdup
#define vorn_stat_strconcat_os vorn_stat_strconcat
#endif
