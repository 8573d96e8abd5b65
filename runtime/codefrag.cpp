// The code-fragment registry: two lock-free skip lists over the same records, one keyed by
// start address and one by fragment number.
//
// Lookups run concurrently with registration and removal on other domains. A removed record
// stays readable (a lookup that found it may use it) until the next stop-the-world section
// frees it together with the skip lists' own garbage.
#include "vorn/codefrag.h"

#include <atomic>
#include <cstring>

#include "vorn/md5.h"
#include "vorn/memory.h"
#include "vorn/skiplist.h"

// Maps code addresses, fragment numbers and digests to records that describe ranges of code.
// Registration completes a record before publishing it in both skip lists, and lookups return the
// shared record itself, not a copy. Removal unlinks the record and pushes a node of this type onto
// an atomic list, which the stop-the-world cleanup empties. Each record's mutex guards only its
// digest, which may be computed on first demand. The lists must be initialised before any other
// call.
struct code_fragment_garbage {
  code_fragment *cf;
  code_fragment_garbage *next;
};

static lf_skiplist code_fragments_by_pc;
static lf_skiplist code_fragments_by_num;
static std::atomic<int> code_fragments_counter{1};
static std::atomic<code_fragment_garbage *> garbage_head{nullptr};

void vorn_init_codefrag() {
  vorn_lf_skiplist_init(&code_fragments_by_pc);
  vorn_lf_skiplist_init(&code_fragments_by_num);
}

int vorn_register_code_fragment(char *start, char *end, digest_status digest_kind,
                                const unsigned char *opt_digest) {
  code_fragment *cf = (code_fragment *)vorn_stat_alloc(sizeof(code_fragment));
  cf->code_start = start;
  cf->code_end = end;
  switch (digest_kind) {
  case DIGEST_NOW:
    vorn_md5_block(cf->digest, start, (uintnat)(end - start));
    cf->digest_status = DIGEST_PROVIDED;
    break;
  case DIGEST_PROVIDED:
    memcpy(cf->digest, opt_digest, 16);
    cf->digest_status = DIGEST_PROVIDED;
    break;
  default:
    cf->digest_status = digest_kind;
    break;
  }
  // Relaxed order is enough because only the uniqueness of the number matters; the insertions
  // below publish the record.
  cf->fragnum = code_fragments_counter.fetch_add(1, std::memory_order_relaxed);
  vorn_plat_mutex_init(&cf->mutex);
  vorn_lf_skiplist_insert(&code_fragments_by_pc, (uintnat)start, (uintnat)cf);
  vorn_lf_skiplist_insert(&code_fragments_by_num, (uintnat)cf->fragnum, (uintnat)cf);
  return cf->fragnum;
}

void vorn_remove_code_fragment(code_fragment *cf) {
  vorn_lf_skiplist_remove(&code_fragments_by_pc, (uintnat)cf->code_start);
  // If two domains remove the same fragment, only the one whose removal by number succeeds queues
  // the record, so it is freed once.
  if (!vorn_lf_skiplist_remove(&code_fragments_by_num, (uintnat)cf->fragnum)) return;
  code_fragment_garbage *g = (code_fragment_garbage *)vorn_stat_alloc(sizeof *g);
  g->cf = cf;
  g->next = garbage_head.load(std::memory_order_acquire);
  // A failed exchange reloads the current head into g->next, so the retry needs no separate load.
  while (!garbage_head.compare_exchange_weak(g->next, g, std::memory_order_acq_rel)) {
  }
}

code_fragment *vorn_find_code_fragment_by_pc(const char *pc) {
  uintnat key, data;
  if (!vorn_lf_skiplist_find_below(&code_fragments_by_pc, (uintnat)pc, &key, &data))
    return nullptr;
  code_fragment *cf = (code_fragment *)data;
  // The nearest start may belong to a fragment that ends before pc, and the end is exclusive: for
  // a fragment from 100 to 200, pc 199 matches and pc 200 gives null.
  return pc < cf->code_end ? cf : nullptr;
}

code_fragment *vorn_find_code_fragment_by_num(int fragnum) {
  uintnat data;
  if (!vorn_lf_skiplist_find(&code_fragments_by_num, (uintnat)fragnum, &data)) return nullptr;
  return (code_fragment *)data;
}

// Returns null for DIGEST_IGNORE. A DIGEST_LATER digest is computed under the mutex, so concurrent
// callers hash the code once; after that the bytes no longer change and can be read without the
// lock.
const unsigned char *vorn_digest_of_code_fragment(code_fragment *cf) {
  const unsigned char *digest = cf->digest;
  vorn_plat_lock_blocking(&cf->mutex);
  if (cf->digest_status == DIGEST_IGNORE) {
    digest = nullptr;
  } else if (cf->digest_status == DIGEST_LATER) {
    vorn_md5_block(cf->digest, cf->code_start, (uintnat)(cf->code_end - cf->code_start));
    cf->digest_status = DIGEST_PROVIDED;
  }
  vorn_plat_unlock(&cf->mutex);
  return digest;
}

// A linear scan that may hash each DIGEST_LATER fragment it passes; fragments without a digest
// never match.
code_fragment *vorn_find_code_fragment_by_digest(const unsigned char digest[16]) {
  VORN_LF_SKIPLIST_FOREACH(cell, &code_fragments_by_pc) {
    if (cell->forward[0].load(std::memory_order_acquire) & 1) continue;  // removed
    code_fragment *cf = (code_fragment *)cell->data.load(std::memory_order_acquire);
    const unsigned char *d = vorn_digest_of_code_fragment(cf);
    if (d != nullptr && memcmp(d, digest, 16) == 0) return cf;
  }
  return nullptr;
}

void vorn_code_fragment_cleanup_from_stw_single() {
  vorn_lf_skiplist_free_garbage(&code_fragments_by_pc);
  vorn_lf_skiplist_free_garbage(&code_fragments_by_num);
  code_fragment_garbage *g = garbage_head.exchange(nullptr, std::memory_order_acq_rel);
  while (g != nullptr) {
    // The link is read before its node is freed.
    code_fragment_garbage *next = g->next;
    vorn_plat_mutex_free(&g->cf->mutex);
    vorn_stat_free(g->cf);
    vorn_stat_free(g);
    g = next;
  }
}
