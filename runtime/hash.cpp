// Structural hashing: the MurmurHash3-style mixing steps and the bounded breadth-first walk.
//
// The walk examines at most `limit` values (the root included) in a fixed queue on the machine
// stack, and mixes at most `count` meaningful ones; queue positions are never reused, so cyclic
// values terminate and hashing never allocates. Results keep the low 30 bits, so that they are
// the same on 32- and 64-bit words.
#include "vorn/hash.h"

#include <bit>

#include "vorn/custom.h"

// With a fixed `d`, each step on `h` can be undone (xor, rotation, odd multiplier), so two states
// that differ still differ after mixing the same word. With a fixed `h`, different words likewise
// give different states.
static constexpr uint32_t mix_step(uint32_t h, uint32_t d) {
  d *= 0xcc9e2d51u;
  d = std::rotl(d, 15);
  d *= 0x1b873593u;
  h ^= d;
  h = std::rotl(h, 13);
  return h * 5 + 0xe6546b64u;
}

static constexpr uint32_t final_mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// final_mix can be undone as well, so states merge only in this mask. Its 30 bits fit a tagged
// integer on 32-bit words and keep the result non-negative.
static constexpr value hash_result(uint32_t h) { return Val_long(final_mix(h) & 0x3FFFFFFFu); }

uint32_t vorn_hash_mix_uint32(uint32_t h, uint32_t d) { return mix_step(h, d); }

uint32_t vorn_hash_mix_intnat(uint32_t h, intnat d) { return mix_step(h, (uint32_t)d); }

uint32_t vorn_hash_mix_int64(uint32_t h, int64_t d) {
  uint64_t u = (uint64_t)d;
  return mix_step(mix_step(h, (uint32_t)u), (uint32_t)(u >> 32));
}

uint32_t vorn_hash_mix_double(uint32_t h, double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  uint32_t hi = (uint32_t)(bits >> 32), lo = (uint32_t)bits;
  // Equal doubles must hash alike: -0.0 (hi 0x80000000, lo 0) is turned into +0.0, and NaNs of
  // either sign and with different payloads become the single pair 0x7FF00000, 1. An infinity has
  // a zero mantissa and passes unchanged.
  if ((hi & 0x7FF00000u) == 0x7FF00000u && (lo | (hi & 0xFFFFFu)) != 0) {
    hi = 0x7FF00000u;
    lo = 1;
  } else if (hi == 0x80000000u && lo == 0) {
    hi = 0;
  }
  return mix_step(mix_step(h, lo), hi);
}

uint32_t vorn_hash_mix_float(uint32_t h, float f) {
  uint32_t i = std::bit_cast<uint32_t>(f);
  if ((i & 0x7F800000u) == 0x7F800000u && (i & 0x007FFFFFu) != 0)
    i = 0x7F800001u;
  else if (i == 0x80000000u)
    i = 0;
  return mix_step(h, i);
}

uint32_t vorn_hash_mix_string(uint32_t h, value s) {
  mlsize_t len = vorn_string_length(s);
  const unsigned char *p = Bytes_val(s);
  mlsize_t i = 0;
  // Words are built from bytes in little-endian order, whatever the host's own order. The fourth
  // byte is widened first, because 128 or more shifted by 24 does not fit a signed int.
  for (; i + 4 <= len; i += 4)
    h = mix_step(h, p[i] | p[i + 1] << 8 | p[i + 2] << 16 | (uint32_t)p[i + 3] << 24);
  if (i < len) {
    uint32_t w = 0;
    for (mlsize_t k = 0; i + k < len; k++) w |= (uint32_t)p[i + k] << (8 * k);
    h = mix_step(h, w);
  }
  // The tail word is padded with zeros, so "a" and "a" followed by a zero byte both mix 0x61; the
  // length tells them apart.
  return h ^ (uint32_t)len;
}

value vorn_hash_variant(const char *name) {
  value accu = Val_int(0);
  for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++)
    accu = Val_long((intnat)(223u * (uint32_t)Long_val(accu) + *p));
  return accu;
}

// Forwarding chains longer than this contribute nothing.
constexpr int Max_forward_links = 1000;
constexpr int Hash_queue_size = 256;

// The header without its colour bits, which change as the collector runs.
static uint32_t cleaned_header(value v) { return Hd_val(v) & ~(3u << 8); }

struct hash_walk {
  value queue[Hash_queue_size];
  // `num` is what remains of the count and may fall below zero in mix_closure, so the main loop
  // tests for > 0. Entries from `rd` up to `wr` are waiting, and `wr` stops at `sz`.
  intnat rd, wr, sz, num;
  uint32_t h;

  void enqueue_fields(value v, mlsize_t from) {
    for (mlsize_t i = from, n = Wosize_val(v); i < n && wr < sz; i++) queue[wr++] = Field(v, i);
  }

  void mix_float_array(value v) {
    for (mlsize_t i = 0, n = Wosize_val(v) / Double_wosize; i < n; i++) {
      h = vorn_hash_mix_double(h, Double_flat_field(v, i));
      // The test for exactly zero relies on `num` being positive on entry, which the loop in
      // vorn_hash ensures.
      if (--num == 0) return;
    }
  }

  void mix_closure(value v) {
    h = vorn_hash_mix_uint32(h, cleaned_header(v));
    mlsize_t startenv = Start_env_closinfo(Closinfo_val(v));
    // The words before the environment are not ordinary values, so they are mixed raw here; only
    // the environment goes through the queue.
    for (mlsize_t i = 0; i < startenv; i++) h = vorn_hash_mix_uint32(h, (uint32_t)Field(v, i));
    num -= (intnat)startenv;
    enqueue_fields(v, startenv);
  }

  // Mixes one value taken from the queue.
  void examine(value v) {
    for (int links = 0;;) {
      if (Is_long(v)) {
        h = vorn_hash_mix_intnat(h, v);
        num--;
        return;
      }
      switch (Tag_val(v)) {
      case String_tag:
        h = vorn_hash_mix_string(h, v);
        num--;
        return;
      case Double_tag:
        h = vorn_hash_mix_double(h, Double_val(v));
        num--;
        return;
      case Double_array_tag:
        mix_float_array(v);
        return;
      case Custom_tag: {
        intnat (*hash)(value) = Custom_ops_val(v)->hash;
        if (hash != nullptr) {
          h = vorn_hash_mix_uint32(h, (uint32_t)hash(v));
          num--;
        }
        return;
      }
      case Forward_tag:
        if (++links > Max_forward_links) return;
        v = Field(v, 0);
        continue;
      case Infix_tag: {
        uintnat offset = Infix_offset_val(v);
        h = vorn_hash_mix_uint32(h, (uint32_t)offset);
        // Steps back from the inner closure to the enclosing block, which the next turn handles as
        // a closure. The offset mixed above keeps functions of one block distinct.
        v -= (value)offset;
        continue;
      }
      case Object_tag:
        // An object is hashed by its id alone, so changing its other fields leaves its hash as it
        // was.
        h = vorn_hash_mix_intnat(h, Long_val(Field(v, 1)));
        num--;
        return;
      case Closure_tag:
        mix_closure(v);
        return;
      case Cont_tag:
      case Abstract_tag:
        return;
      default:
        // The header brings size and tag into the hash but does not use up `num`; only the leaves
        // below count as meaningful.
        h = vorn_hash_mix_uint32(h, cleaned_header(v));
        enqueue_fields(v, 0);
        return;
      }
    }
  }
};

VORN_PRIM value vorn_hash(value count, value limit, value seed, value obj) {
  hash_walk w;
  // Compared as unsigned, a negative limit looks huge and is cut to 256 too. A limit of 0 still
  // examines the root, which is queued without a check, but none of its fields.
  w.sz = (uintnat)limit > (uintnat)Val_long(Hash_queue_size) ? Hash_queue_size : Long_val(limit);
  w.num = Long_val(count);
  w.h = (uint32_t)Long_val(seed);
  w.queue[0] = obj;
  w.rd = 0;
  w.wr = 1;
  while (w.rd < w.wr && w.num > 0) w.examine(w.queue[w.rd++]);
  return hash_result(w.h);
}

VORN_PRIM value vorn_string_hash(value seed, value s) {
  return hash_result(vorn_hash_mix_string((uint32_t)Long_val(seed), s));
}
