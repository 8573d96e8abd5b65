// Buffered channels over C-runtime descriptors.
//
// Invariants, while a channel is open: buff <= curr <= end and end - buff == IO_BUFFER_SIZE;
// an input channel also has buff <= curr <= max <= end; an output channel has max == null.
// `offset` is the file position of a fixed point of the buffer: of `max` for an input channel,
// of `buff` for an output channel.
//
// Locks: every channel has its own mutex, which the language-level primitives hold for one
// operation; the list of managed channels and every refcount are guarded by
// vorn_all_opened_channels_mutex. The two are never held together. The C-level operations
// below do no locking of their own.
#pragma once

#include "custom.h"
#include "platform.h"
#include "value.h"

constexpr int IO_BUFFER_SIZE = 65536;

enum : int {
  CHANNEL_FLAG_FROM_SOCKET = 1,   // reads and writes use recv/send
  CHANNEL_FLAG_MANAGED_BY_GC = 4, // owned by heap custom blocks, listed, locked by primitives
  CHANNEL_TEXT_MODE = 8,          // the descriptor translates CR-LF
  CHANNEL_FLAG_UNBUFFERED = 16,   // every language-level output is followed by a flush
};

typedef int64_t file_offset;

struct channel {
  int fd;             // -1 once closed
  file_offset offset;
  char *end;
  char *curr;
  char *max;          // null for an output channel
  vorn_plat_mutex mutex;
  channel *next, *prev;
  uintnat refcount;   // heap custom blocks that refer to the record
  int flags;
  char *buff;
  char *name;         // for diagnostics; null when unknown
};

#define Channel(v) (*((channel **)Data_custom_val(v)))

extern channel *vorn_all_opened_channels;

// Records that are not linked and not counted, for the runtime's own use.
channel *vorn_open_descriptor_in(int fd);
channel *vorn_open_descriptor_out(int fd);
// Closes the descriptor and frees the record; errors are ignored.
void vorn_close_channel(channel *ch);
file_offset vorn_channel_size(channel *ch);
bool vorn_channel_binary_mode(channel *ch);

// Output.
bool vorn_flush_partial(channel *ch);
void vorn_flush(channel *ch);
void vorn_flush_if_unbuffered(channel *ch);
inline void vorn_putch(channel *ch, int c) {
  while (ch->curr >= ch->end) vorn_flush_partial(ch);
  *ch->curr++ = (char)c;
}
void vorn_putword(channel *ch, uint32_t w);
// Copies what fits into the buffer; returns the count taken.
int vorn_putblock(channel *ch, const char *p, intnat len);
void vorn_really_putblock(channel *ch, const char *p, intnat len);
void vorn_seek_out(channel *ch, file_offset dest);
file_offset vorn_pos_out(channel *ch);

// Input.
int vorn_do_read(int fd, char *p, unsigned n);
unsigned char vorn_refill(channel *ch);
inline unsigned char vorn_getch(channel *ch) {
  return ch->curr >= ch->max ? vorn_refill(ch) : (unsigned char)*ch->curr++;
}
uint32_t vorn_getword(channel *ch);
// Up to len bytes with at most one read; 0 at end of file.
int vorn_getblock(channel *ch, char *p, intnat len);
// Repeats vorn_getblock until n bytes or end of file; the count obtained.
intnat vorn_really_getblock(channel *ch, char *p, intnat n);
void vorn_seek_in(channel *ch, file_offset dest);
file_offset vorn_pos_in(channel *ch);
// The length of the next line with its newline; 0 at end of file with nothing buffered;
// minus the buffered count when the buffer is full or the file ends without a newline.
intnat vorn_input_scan_line(channel *ch);

// Language-level channels.
value vorn_alloc_channel(channel *ch);
void vorn_channel_lock(channel *ch);
void vorn_channel_unlock(channel *ch);
// Called on every raise: releases the channel lock the raising thread holds, if any.
void vorn_channel_cleanup_on_raise();
void vorn_finalize_channel(value vchan);

VORN_PRIM value vorn_ml_open_descriptor_in_with_flags(int fd, int flags);
VORN_PRIM value vorn_ml_open_descriptor_out_with_flags(int fd, int flags);
VORN_PRIM value vorn_ml_open_descriptor_in(value fd);
VORN_PRIM value vorn_ml_open_descriptor_out(value fd);
VORN_PRIM value vorn_ml_out_channels_list(value unit);
VORN_PRIM value vorn_ml_close_channel(value vchannel);
VORN_PRIM value vorn_ml_flush(value vchannel);
VORN_PRIM value vorn_ml_output_bytes(value vchannel, value buff, value start, value length);
VORN_PRIM value vorn_ml_input(value vchannel, value buff, value vstart, value vlength);
// The same from and into a bigarray's data; start and length count bytes.
VORN_PRIM value vorn_ml_output_bigarray(value vchannel, value vbuf, value start, value length);
VORN_PRIM value vorn_ml_input_bigarray(value vchannel, value vbuf, value start, value length);
VORN_PRIM value vorn_ml_input_scan_line(value vchannel);
