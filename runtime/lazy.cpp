// Lazy values: the tag transitions of forcing, atomic on the header word.
//
// A lazy block moves 246 (Lazy) -> 244 (Forcing) when forcing starts, then 244 -> 250
// (Forward, field 0 the result) when it succeeds or 244 -> 246 when the computation raised and
// may be retried. Only one caller wins the first transition: with several domains running the
// header word is changed by compare-and-swap, alone a release store of the tag byte suffices.
#include "vorn/obj.h"

#include "vorn/alloc.h"
#include "vorn/domain.h"
#include "vorn/platform.h"

enum class tag_update { changed, other_tag, contended };

static tag_update try_update_tag(value blk, tag_t old_tag, tag_t new_tag) {
  header_t *hp = Hp_val(blk);
  header_t hd = __atomic_load_n(hp, __ATOMIC_ACQUIRE);
  if (Tag_hd(hd) != old_tag) return tag_update::other_tag;
  if (vorn_num_domains_running.load() == 1) {
    __atomic_store_n(&Tag_val(blk), (unsigned char)new_tag, __ATOMIC_RELEASE);
    return tag_update::changed;
  }
  header_t updated = (hd & ~(header_t)0xFF) | new_tag;
  if (__atomic_compare_exchange_n(hp, &hd, updated, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return tag_update::changed;
  return tag_update::contended;
}

// Whether blk's tag was old_tag and is now new_tag.
static bool obj_update_tag(value blk, tag_t old_tag, tag_t new_tag) {
  tag_update res;
  Vorn_spin_wait_while((res = try_update_tag(blk, old_tag, new_tag)) == tag_update::contended);
  return res == tag_update::changed;
}

VORN_PRIM value vorn_lazy_make_forward(value v) { return vorn_alloc_1(Forward_tag, v); }

// Tagged 0 if this call started forcing v, tagged 1 otherwise.
VORN_PRIM value vorn_lazy_update_to_forcing(value v) {
  return Val_int(Is_block(v) && obj_update_tag(v, Lazy_tag, Forcing_tag) ? 0 : 1);
}

VORN_PRIM value vorn_lazy_reset_to_lazy(value v) {
  obj_update_tag(v, Forcing_tag, Lazy_tag);
  return Val_unit;
}

VORN_PRIM value vorn_lazy_update_to_forward(value v) {
  obj_update_tag(v, Forcing_tag, Forward_tag);
  return Val_unit;
}

VORN_PRIM value vorn_lazy_read_result(value v) {
  return Is_block(v) && Tag_val(v) == Forward_tag ? Field(v, 0) : v;
}
