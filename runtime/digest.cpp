// The language's MD5 primitives: digests of strings, of byte sequences and of what a channel
// reads. The algorithm itself is in md5.cpp.
#include "vorn/digest.h"

#include "vorn/alloc.h"
#include "vorn/fail.h"
#include "vorn/io.h"
#include "vorn/md5.h"

constexpr int Md5_digest_size = 16;
// Channels are digested through a buffer of this size on the machine stack.
constexpr intnat Md5_channel_chunk = 4096;

// The input is consumed before the result is allocated, so that it cannot move meanwhile.
static value md5_of(value s, value ofs, value len) {
  unsigned char digest[Md5_digest_size];
  vorn_md5_block(digest, Bytes_val(s) + Long_val(ofs), (uintnat)Long_val(len));
  return vorn_alloc_initialized_string(Md5_digest_size, (const char *)digest);
}

VORN_PRIM value vorn_md5_string(value s, value ofs, value len) { return md5_of(s, ofs, len); }
VORN_PRIM value vorn_md5_bytes(value b, value ofs, value len) { return md5_of(b, ofs, len); }

// The digest of the next toread bytes of the channel, or of everything up to end of file when
// toread < 0. End of file before toread bytes raises End_of_file; the raise releases the lock.
value vorn_md5_channel(channel *ch, intnat toread) {
  MD5Context ctx;
  char buffer[Md5_channel_chunk];
  vorn_channel_lock(ch);
  vorn_MD5Init(&ctx);
  if (toread < 0) {
    for (int n; (n = vorn_getblock(ch, buffer, Md5_channel_chunk)) != 0;)
      vorn_MD5Update(&ctx, (const unsigned char *)buffer, n);
  } else {
    while (toread > 0) {
      int n = vorn_getblock(ch, buffer, toread < Md5_channel_chunk ? toread : Md5_channel_chunk);
      if (n == 0) vorn_raise_end_of_file();
      vorn_MD5Update(&ctx, (const unsigned char *)buffer, n);
      toread -= n;
    }
  }
  value res = vorn_alloc_string(Md5_digest_size);
  vorn_MD5Final(Bytes_val(res), &ctx);
  vorn_channel_unlock(ch);
  return res;
}

VORN_PRIM value vorn_md5_chan(value vchan, value len) {
  return vorn_md5_channel(Channel(vchan), Long_val(len));
}
