// Buffered channels: the record, its buffer and descriptor operations, the list of managed
// channels and the vorn_ml_ primitives.
#include "vorn/io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/fail.h"
#include "vorn/host.h"
#include "vorn/ints.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"
#include "vorn/sys.h"

// Implements buffered input and output over file descriptors, plus the primitives that expose
// channels as garbage-collected values. A primitive takes the channel's mutex, works on the buffer
// through the plain C functions, then unlocks; when a step raises, the lock is left to
// vorn_channel_cleanup_on_raise. Output gathers between buff and curr until a flush writes it,
// while input is read up to max and consumed from curr. A null max marks an open output channel.
// Managed records sit on a shared list and are reference counted, one reference per value, so that
// unflushed output stays reachable after its value dies.
channel *vorn_all_opened_channels = nullptr;
// Guards the list head, the next and prev links and the reference counts of listed channels. It is
// separate from the mutex in each channel, which guards the buffer and descriptor.
static vorn_plat_mutex vorn_all_opened_channels_mutex = PTHREAD_MUTEX_INITIALIZER;
// There is one slot per thread, so a thread should hold one channel at a time: locking a second
// would overwrite the first, and unlocking either clears the slot.
static thread_local channel *last_channel_locked = nullptr;
// What closed channels point into.
static char dummy_buff[1];

// ---- Locking ----

void vorn_channel_lock(channel *ch) {
  // The uncontended case takes the mutex without a blocking section. In the contended case other
  // threads may run and the heap may change, so primitives take addresses inside heap values only
  // after this call.
  if (!vorn_plat_try_lock(&ch->mutex)) {
    // Wait outside the domain, so that stop-the-world sections are not held up.
    vorn_enter_blocking_section_no_pending();
    vorn_plat_lock_blocking(&ch->mutex);
    vorn_leave_blocking_section();
  }
  last_channel_locked = ch;
}

void vorn_channel_unlock(channel *ch) {
  vorn_plat_unlock(&ch->mutex);
  last_channel_locked = nullptr;
}

// Releases the channel this thread still holds when an exception leaves a primitive midway, since
// the error paths below raise without unlocking. Does nothing if no channel is held.
void vorn_channel_cleanup_on_raise() {
  channel *ch = last_channel_locked;
  if (ch != nullptr) vorn_channel_unlock(ch);
}

// Runs pending actions before a descriptor operation. A managed channel is unlocked while they
// run, so that a raising action leaves it unlocked.
static void check_pending(channel *ch) {
  // Another thread may use or close the channel while it is unlocked here, so callers must read
  // fd, curr and max after this call, not before.
  if (!vorn_check_pending_actions()) return;
  if (ch->flags & CHANNEL_FLAG_MANAGED_BY_GC) {
    vorn_channel_unlock(ch);
    vorn_process_pending_actions();
    vorn_channel_lock(ch);
  } else {
    vorn_process_pending_actions();
  }
}

// ---- Opening and closing ----

static int64_t seek_outside(int fd, int64_t offset, int whence) {
  vorn_enter_blocking_section_no_pending();
  int64_t r = vorn_lseek_os(fd, offset, whence);
  vorn_leave_blocking_section();
  return r;
}

// Builds an unlisted, unmanaged record with an empty input buffer. The starting offset is the
// descriptor's current position, and a failed seek is not an error here, so descriptors that
// cannot seek are accepted.
channel *vorn_open_descriptor_in(int fd) {
  channel *ch = (channel *)vorn_stat_alloc(sizeof(channel));
  ch->buff = (char *)vorn_stat_alloc_noexc(IO_BUFFER_SIZE);
  if (ch->buff == nullptr) {
    // The record must be released before raising, because nothing else points to it yet.
    vorn_stat_free(ch);
    vorn_raise_out_of_memory();
  }
  ch->fd = fd;
  ch->offset = seek_outside(fd, 0, SEEK_CUR);
  ch->curr = ch->max = ch->buff;
  ch->end = ch->buff + IO_BUFFER_SIZE;
  vorn_plat_mutex_init(&ch->mutex);
  ch->refcount = 0;
  ch->next = ch->prev = nullptr;
  ch->name = nullptr;
  ch->flags = vorn_fd_is_text_mode(fd) ? CHANNEL_TEXT_MODE : 0;
  return ch;
}

channel *vorn_open_descriptor_out(int fd) {
  channel *ch = vorn_open_descriptor_in(fd);
  // A null max is the mark of an output channel, tested by the finaliser, the list of output
  // channels and the close primitive.
  ch->max = nullptr;
  return ch;
}

static void free_record(channel *ch) {
  vorn_plat_mutex_free(&ch->mutex);
  vorn_stat_free(ch->name);
  // Once fd is -1, buff points at the static dummy_buff, which must not be passed to the
  // allocator.
  if (ch->fd != -1) vorn_stat_free(ch->buff);
  vorn_stat_free(ch);
}

// Neither writes out buffered bytes nor unlinks the record: flush output first, and use this only
// on channels that were never put on the list.
void vorn_close_channel(channel *ch) {
  vorn_close_os(ch->fd);
  free_record(ch);
}

file_offset vorn_channel_size(channel *ch) {
  check_pending(ch);
  // Text mode may translate line ends, so offset, which counts bytes transferred, need not match
  // the file position; -1 makes the code below ask the system instead.
  file_offset here = (ch->flags & CHANNEL_TEXT_MODE) ? -1 : ch->offset;
  vorn_enter_blocking_section_no_pending();
  if (here == -1) here = vorn_lseek_os(ch->fd, 0, SEEK_CUR);
  file_offset end = here == -1 ? -1 : vorn_lseek_os(ch->fd, 0, SEEK_END);
  // The size is found by seeking to the end, so the old position must be restored, or the next
  // read or write would happen at the end of the file.
  bool ok = end != -1 && vorn_lseek_os(ch->fd, here, SEEK_SET) == here;
  vorn_leave_blocking_section();
  if (!ok) vorn_sys_error(Val_unit);
  return end;
}

bool vorn_channel_binary_mode(channel *ch) { return !(ch->flags & CHANNEL_TEXT_MODE); }

// ---- Output ----

static bool flush_partial(channel *ch, bool exn_if_closed) {
  for (;;) {
    check_pending(ch);
    // Tested after the pending actions and again after each interrupted write, since the channel
    // may have been closed while it was unlocked.
    if (ch->fd == -1) {
      // A closed output channel keeps curr one past buff, so without this early true the loop in
      // vorn_ml_flush would never see an empty buffer.
      if (!exn_if_closed) return true;
      errno = EBADF;
      vorn_sys_io_error(Val_unit);
    }
    int towrite = (int)(ch->curr - ch->buff);
    if (towrite > 0) {
      int written = vorn_write_fd(ch->fd, ch->flags, ch->buff, towrite);
      if (written == -1) {
        if (errno == EINTR) continue;
        // The data cannot be written any more: drop it, so that a later flush (at exit, say)
        // finds the buffer empty.
        if (errno == EBADF || errno == EPIPE || errno == ECONNRESET) ch->curr = ch->buff;
        vorn_sys_io_error(Val_unit);
      }
      ch->offset += written;
      if (written < towrite) memmove(ch->buff, ch->buff + written, (size_t)(towrite - written));
      ch->curr -= written;
    }
    return ch->curr == ch->buff;
  }
}

bool vorn_flush_partial(channel *ch) { return flush_partial(ch, true); }

void vorn_flush(channel *ch) {
  while (!vorn_flush_partial(ch)) {
  }
}

void vorn_flush_if_unbuffered(channel *ch) {
  if (ch->flags & CHANNEL_FLAG_UNBUFFERED) vorn_flush(ch);
}

// Writes the most significant byte first: 0x01020304 goes out as 1, 2, 3, 4, the order
// vorn_getword expects.
void vorn_putword(channel *ch, uint32_t w) {
  if (!vorn_channel_binary_mode(ch)) vorn_failwith("output_binary_int: not a binary channel");
  vorn_putch(ch, (int)(w >> 24));
  vorn_putch(ch, (int)(w >> 16));
  vorn_putch(ch, (int)(w >> 8));
  vorn_putch(ch, (int)w);
}

// Takes as many bytes as fit and returns that count, which can be less than len. With 10 bytes
// free and 25 to write, it copies 10, flushes and returns 10, leaving 15 for the caller's next
// call.
int vorn_putblock(channel *ch, const char *p, intnat len) {
  int n = len >= INT_MAX ? INT_MAX : (int)len;
  int free = (int)(ch->end - ch->curr);
  // The comparison is strict, so a block that exactly fills the buffer is flushed at once. On a
  // closed output channel free is 0, which leads to the flush below and its EBADF error.
  if (n < free) {
    memmove(ch->curr, p, (size_t)n);
    ch->curr += n;
    return n;
  }
  memmove(ch->curr, p, (size_t)free);
  ch->curr = ch->end;
  vorn_flush_partial(ch);
  return free;
}

void vorn_really_putblock(channel *ch, const char *p, intnat len) {
  while (len > 0) {
    int written = vorn_putblock(ch, p, len);
    p += written;
    len -= written;
  }
}

// The descriptor at `dest`, or Sys_error.
static void seek_to(channel *ch, file_offset dest) {
  if (seek_outside(ch->fd, dest, SEEK_SET) != dest) vorn_sys_error(Val_unit);
  ch->offset = dest;
}

void vorn_seek_out(channel *ch, file_offset dest) {
  // Buffered bytes belong at the old position, so they must all be written before the descriptor
  // moves.
  vorn_flush(ch);
  seek_to(ch, dest);
}

// offset is where the descriptor stands after the last write; bytes still buffered are added on
// top. With offset 60 and 40 bytes buffered the position is 100.
file_offset vorn_pos_out(channel *ch) { return ch->offset + (ch->curr - ch->buff); }

// ---- Input ----

int vorn_do_read(int fd, char *p, unsigned n) {
  int r;
  do {
    r = vorn_read_fd(fd, 0, p, (int)n);
  } while (r == -1 && errno == EINTR);
  return r;
}

// One read of up to n bytes into dst, retried after pending actions when interrupted.
static int read_retrying(channel *ch, char *dst, int n) {
  for (;;) {
    int r = vorn_read_fd(ch->fd, ch->flags, dst, n);
    if (r != -1) return r;
    if (errno != EINTR) vorn_sys_io_error(Val_unit);
    check_pending(ch);
  }
}

// Called when the buffer is exhausted: it reads a new bufferful and hands back its first byte,
// which is why curr starts at buff + 1. At end of file it raises before changing any field.
unsigned char vorn_refill(channel *ch) {
  check_pending(ch);
  int n = read_retrying(ch, ch->buff, (int)(ch->end - ch->buff));
  if (n == 0) vorn_raise_end_of_file();
  // For input, offset is the file position that matches max, not curr. vorn_pos_in and
  // vorn_seek_in rely on this, so both fields must advance together.
  ch->offset += n;
  ch->max = ch->buff + n;
  ch->curr = ch->buff + 1;
  return (unsigned char)ch->buff[0];
}

uint32_t vorn_getword(channel *ch) {
  if (!vorn_channel_binary_mode(ch)) vorn_failwith("input_binary_int: not a binary channel");
  uint32_t w = 0;
  // Each byte pushes the earlier ones up by 8 bits, so 1, 2, 3, 4 gives 0x01020304. If input ends
  // partway, the bytes already read stay consumed.
  for (int i = 0; i < 4; i++) w = (w << 8) | vorn_getch(ch);
  return w;
}

// vorn_getblock with the destination asked of `dest` only once nothing can move it any more.
template <typename Dest> static int getblock_into(channel *ch, intnat len, Dest dest) {
  int n = len >= INT_MAX ? INT_MAX : (int)len;
  check_pending(ch);
  int avail = (int)(ch->max - ch->curr);
  if (n <= avail) {
    memmove(dest(), ch->curr, (size_t)n);
    ch->curr += n;
    return n;
  }
  // A short count is returned rather than reading more, since a read could block while data is
  // already at hand.
  if (avail > 0) {
    memmove(dest(), ch->curr, (size_t)avail);
    ch->curr += avail;
    return avail;
  }
  // The read goes into the channel's own buffer and not the destination, so that bytes beyond n
  // are kept for later calls. Asking for 10 and reading 50 leaves 40 buffered.
  int nread = read_retrying(ch, ch->buff, (int)(ch->end - ch->buff));
  ch->offset += nread;
  ch->max = ch->buff + nread;
  if (n > nread) n = nread;
  memmove(dest(), ch->buff, (size_t)n);
  ch->curr = ch->buff + n;
  return n;
}

// The address p is fixed before pending actions run, so it must not point into heap data that can
// move; vorn_ml_input passes a function to getblock_into for that reason.
int vorn_getblock(channel *ch, char *p, intnat len) {
  return getblock_into(ch, len, [p] { return p; });
}

// Repeats vorn_getblock until n bytes have arrived; a smaller result means the input ended first.
intnat vorn_really_getblock(channel *ch, char *p, intnat n) {
  intnat got = 0;
  while (got < n) {
    int r = vorn_getblock(ch, p + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

void vorn_seek_in(channel *ch, file_offset dest) {
  // If the target is still in the buffer, only curr moves. With offset 100 and 60 bytes in the
  // buffer, positions 40 to 100 qualify, and seeking to 70 sets curr to max - 30. Text mode is
  // excluded because distances in the buffer and in the file may differ.
  if (dest >= ch->offset - (ch->max - ch->buff) && dest <= ch->offset &&
      vorn_channel_binary_mode(ch)) {
    ch->curr = ch->max - (ch->offset - dest);
  } else {
    seek_to(ch, dest);
    // The buffer is emptied only after the seek succeeded, so a failed seek leaves the unread
    // bytes usable.
    ch->curr = ch->max = ch->buff;
  }
}

file_offset vorn_pos_in(channel *ch) { return ch->offset - (ch->max - ch->curr); }

// Looks for a newline without consuming anything. With "ab" and a newline ahead the result is 3,
// newline included. If the input ends or the buffer is full first, the result is minus the number
// of unread bytes, and 0 means end of input with nothing left.
intnat vorn_input_scan_line(channel *ch) {
  check_pending(ch);
  char *p = ch->curr;
  for (;;) {
    if (p >= ch->max) {
      // Unread bytes slide to the front to make room for a longer line. The scan pointer moves by
      // the same distance, so bytes already examined are not searched again.
      if (ch->curr > ch->buff) {
        intnat shift = ch->curr - ch->buff;
        memmove(ch->buff, ch->curr, (size_t)(ch->max - ch->curr));
        ch->curr -= shift;
        ch->max -= shift;
        p -= shift;
      }
      // The buffer is full of one unfinished line: the caller must consume these bytes before
      // scanning again.
      if (ch->max >= ch->end) return -(ch->max - ch->curr);
      int n = read_retrying(ch, ch->max, (int)(ch->end - ch->max));
      if (n == 0) return -(ch->max - ch->curr);
      ch->offset += n;
      ch->max += n;
    }
    if (*p++ == '\n') return p - ch->curr;
  }
}

// ---- Channels as values ----

static int compare_channel(value v1, value v2) {
  channel *c1 = Channel(v1), *c2 = Channel(v2);
  return (c1 > c2) - (c1 < c2);
}

static intnat hash_channel(value v) { return (intnat)(uintptr_t)Channel(v); }

static const custom_operations channel_operations = {
    "_chan", vorn_finalize_channel, compare_channel, hash_channel, nullptr, nullptr, nullptr,
    nullptr};

// Does not count the new value: the caller must already have taken a reference for it, which
// vorn_finalize_channel gives back.
value vorn_alloc_channel(channel *ch) {
  value v = vorn_alloc_custom(&channel_operations, sizeof(channel *), 0, 1);
  Channel(v) = ch;
  return v;
}

// The caller must hold the list mutex and the record must be listed. A null prev is taken to mean
// the head, so an unlisted record would overwrite the list head with its own next.
static void unlink_channel(channel *ch) {
  if (ch->prev != nullptr)
    ch->prev->next = ch->next;
  else
    vorn_all_opened_channels = ch->next;
  if (ch->next != nullptr) ch->next->prev = ch->prev;
  ch->next = ch->prev = nullptr;
}

void vorn_finalize_channel(value vchan) {
  channel *ch = Channel(vchan);
  if (!(ch->flags & CHANNEL_FLAG_MANAGED_BY_GC)) return;
  if (ch->fd != -1 && ch->name != nullptr && vorn_runtime_warnings_active())
    fprintf(stderr, "[nuvex] channel opened on file '%s' dies without being closed\n", ch->name);
  // Closing gives an output channel a non-null max, so only open ones with pending bytes match.
  // Their count can fall to 0 while they stay listed; vorn_ml_out_channels_list can then take a
  // new reference, and a later finaliser frees the record once it is flushed.
  if (ch->max == nullptr && ch->curr != ch->buff) {
    // Unflushed output: the record stays listed, so that the flush at exit still writes it.
    if (ch->name != nullptr && vorn_runtime_warnings_active())
      fprintf(stderr, "[nuvex] (moreover, it has unflushed data)\n");
    vorn_plat_lock_blocking(&vorn_all_opened_channels_mutex);
    ch->refcount--;
    vorn_plat_unlock(&vorn_all_opened_channels_mutex);
    return;
  }
  vorn_plat_lock_blocking(&vorn_all_opened_channels_mutex);
  // The count drops and the record leaves the list under one hold of the mutex, so that no
  // traversal can take a reference to a record about to be freed.
  bool last = --ch->refcount == 0;
  if (last) unlink_channel(ch);
  vorn_plat_unlock(&vorn_all_opened_channels_mutex);
  if (last) free_record(ch);
}

static value open_managed(channel *ch, int flags) {
  // This reference belongs to the value returned below. The record goes to the front of the list,
  // with prev still null from its creation.
  ch->refcount = 1;
  ch->flags |= flags | CHANNEL_FLAG_MANAGED_BY_GC;
  vorn_plat_lock_blocking(&vorn_all_opened_channels_mutex);
  ch->next = vorn_all_opened_channels;
  if (ch->next != nullptr) ch->next->prev = ch;
  vorn_all_opened_channels = ch;
  vorn_plat_unlock(&vorn_all_opened_channels_mutex);
  return vorn_alloc_channel(ch);
}

VORN_PRIM value vorn_ml_open_descriptor_in_with_flags(int fd, int flags) {
  return open_managed(vorn_open_descriptor_in(fd), flags);
}

VORN_PRIM value vorn_ml_open_descriptor_out_with_flags(int fd, int flags) {
  return open_managed(vorn_open_descriptor_out(fd), flags);
}

VORN_PRIM value vorn_ml_open_descriptor_in(value fd) {
  return vorn_ml_open_descriptor_in_with_flags(Int_val(fd), 0);
}

VORN_PRIM value vorn_ml_open_descriptor_out(value fd) {
  return vorn_ml_open_descriptor_out_with_flags(Int_val(fd), 0);
}

VORN_PRIM value vorn_ml_set_channel_name(value vchannel, value vname) {
  VORN_PARAM2(vchannel, vname);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_stat_free(ch->name);
  // The name is copied outside the heap because the record outlives the string. An empty name is
  // stored as null, which also silences the finaliser's warnings.
  ch->name = vorn_string_length(vname) > 0 ? vorn_stat_strdup(String_val(vname)) : nullptr;
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

namespace {
// A temporary list outside the heap. Building heap values while the list mutex is held could run
// vorn_finalize_channel, which takes that same mutex.
struct channel_cell {
  channel *ch;
  channel_cell *next;
};
} // namespace

VORN_PRIM value vorn_ml_out_channels_list(value) {
  channel_cell *cells = nullptr;
  vorn_plat_lock_blocking(&vorn_all_opened_channels_mutex);
  for (channel *ch = vorn_all_opened_channels; ch != nullptr; ch = ch->next) {
    // Passes over input channels and closed output channels, both of which have a non-null max.
    if (ch->max != nullptr) continue;
    channel_cell *cell = (channel_cell *)vorn_stat_alloc_noexc(sizeof(channel_cell));
    if (cell == nullptr) vorn_fatal_error("vorn_ml_out_channels_list: out of memory");
    // The reference is taken before the mutex is released, so a finaliser running during the
    // allocations below cannot free the record.
    ch->refcount++;
    *cell = {ch, cells};
    cells = cell;
  }
  vorn_plat_unlock(&vorn_all_opened_channels_mutex);
  // The cells hold the list reversed: consing them back restores its order.
  VORN_PARAM0;
  VORN_LOCAL2(result, chan);
  result = Val_emptylist;
  while (cells != nullptr) {
    channel_cell *cell = cells;
    cells = cell->next;
    chan = vorn_alloc_channel(cell->ch);
    vorn_stat_free(cell);
    result = vorn_alloc_2(0, chan, result);
  }
  VORN_RETURN(result);
}

VORN_PRIM value vorn_channel_descriptor(value vchannel) {
  int fd = Channel(vchannel)->fd;
  if (fd == -1) {
    errno = EBADF;
    vorn_sys_error(Val_unit);
  }
  return Val_int(fd);
}

// Closing twice is harmless, as the second call finds fd already -1. Buffered output is not
// written here, so it must be flushed beforehand.
VORN_PRIM value vorn_ml_close_channel(value vchannel) {
  VORN_PARAM1(vchannel);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  int fd = ch->fd;
  if (fd != -1) {
    // Marked closed before the system call, so the channel counts as closed even if that call
    // fails and raises.
    ch->fd = -1;
    vorn_stat_free(ch->buff);
    ch->buff = dummy_buff;
    ch->end = dummy_buff + 1;
    // An input channel refills at once; an output channel has no room and is no longer
    // listed as open for output.
    ch->curr = ch->max = ch->max != nullptr ? dummy_buff : dummy_buff + 1;
    vorn_enter_blocking_section_no_pending();
    int r = vorn_close_os(fd);
    vorn_leave_blocking_section();
    if (r == -1) vorn_sys_error(Val_unit);
  }
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

// A 64-bit position as a tagged integer, or Sys_error with EOVERFLOW.
static value tagged_offset(file_offset ofs) {
  // A tagged integer has one bit less than a machine word, so large positions are refused here;
  // the _64 primitives box the full value instead.
  if (ofs > Max_long) {
    errno = EOVERFLOW;
    vorn_sys_error(Val_unit);
  }
  return Val_long((intnat)ofs);
}

// The record lies outside the heap and does not move, but the caller must keep vchannel registered
// as a root so that it is not finalised during the blocking calls.
static file_offset locked_size(value vchannel) {
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  file_offset size = vorn_channel_size(ch);
  vorn_channel_unlock(ch);
  return size;
}

VORN_PRIM value vorn_ml_channel_size(value vchannel) {
  VORN_PARAM1(vchannel);
  VORN_RETURN(tagged_offset(locked_size(vchannel)));
}

VORN_PRIM value vorn_ml_channel_size_64(value vchannel) {
  VORN_PARAM1(vchannel);
  VORN_RETURN(vorn_copy_int64(locked_size(vchannel)));
}

VORN_PRIM value vorn_ml_set_binary_mode(value vchannel, value mode) {
  VORN_PARAM2(vchannel, mode);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  bool binary = Bool_val(mode);
  if (!binary && (ch->flags & CHANNEL_FLAG_FROM_SOCKET)) {
    errno = EINVAL;
    vorn_sys_error(Val_unit);
  }
  if (vorn_fd_set_binary_mode(ch->fd, binary) == -1) vorn_sys_error(Val_unit);
  // The flag changes only after the descriptor accepted the mode, so the two agree when the call
  // fails.
  if (binary)
    ch->flags &= ~CHANNEL_TEXT_MODE;
  else
    ch->flags |= CHANNEL_TEXT_MODE;
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_is_binary_mode(value vchannel) {
  return Val_bool(vorn_channel_binary_mode(Channel(vchannel)));
}

VORN_PRIM value vorn_ml_flush(value vchannel) {
  VORN_PARAM1(vchannel);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  // Unlike vorn_flush, this treats a closed channel as already flushed instead of raising EBADF.
  while (!flush_partial(ch, false)) {
  }
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_set_buffered(value vchannel, value mode) {
  VORN_PARAM2(vchannel, mode);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  if (Bool_val(mode)) {
    ch->flags &= ~CHANNEL_FLAG_UNBUFFERED;
  } else {
    ch->flags |= CHANNEL_FLAG_UNBUFFERED;
    // Bytes gathered while buffering was on go out at once. A closed channel is skipped, since
    // vorn_flush would raise on it.
    if (ch->fd != -1) vorn_flush(ch);
  }
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_is_buffered(value vchannel) {
  return Val_bool(!(Channel(vchannel)->flags & CHANNEL_FLAG_UNBUFFERED));
}

VORN_PRIM value vorn_ml_output_char(value vchannel, value ch_value) {
  VORN_PARAM2(vchannel, ch_value);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_putch(ch, Int_val(ch_value));
  vorn_flush_if_unbuffered(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

// Only the low 32 bits of the integer are written; higher bits are dropped by the cast.
VORN_PRIM value vorn_ml_output_int(value vchannel, value w) {
  VORN_PARAM2(vchannel, w);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_putword(ch, (uint32_t)Long_val(w));
  vorn_flush_if_unbuffered(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_output_bytes(value vchannel, value buff, value start, value length) {
  VORN_PARAM4(vchannel, buff, start, length);
  channel *ch = Channel(vchannel);
  intnat pos = Long_val(start), len = Long_val(length);
  vorn_channel_lock(ch);
  // The bytes may move at each flush: their address is taken afresh for every piece.
  while (len > 0) {
    int written = vorn_putblock(ch, (const char *)Bytes_val(buff) + pos, len);
    pos += written;
    len -= written;
  }
  vorn_flush_if_unbuffered(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_output(value vchannel, value buff, value start, value length) {
  return vorn_ml_output_bytes(vchannel, buff, start, length);
}

// The bigarray's data lie outside the heap and stay in place; no unbuffered flush.
VORN_PRIM value vorn_ml_output_bigarray(value vchannel, value vbuf, value start, value length) {
  VORN_PARAM4(vchannel, vbuf, start, length);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_really_putblock(ch, (const char *)Vorn_ba_data_val(vbuf) + Long_val(start), Long_val(length));
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_unit);
}

static void locked_seek_out(value vchannel, file_offset dest) {
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_seek_out(ch, dest);
  vorn_channel_unlock(ch);
}

VORN_PRIM value vorn_ml_seek_out(value vchannel, value pos) {
  VORN_PARAM2(vchannel, pos);
  locked_seek_out(vchannel, Long_val(pos));
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_seek_out_64(value vchannel, value pos) {
  VORN_PARAM2(vchannel, pos);
  locked_seek_out(vchannel, Int64_val(pos));
  VORN_RETURN(Val_unit);
}

// Shared by both directions: the function passed in decides whether buffered bytes are added to
// offset or unread ones are subtracted. The lock keeps offset and the buffer pointers consistent
// while they are read.
static file_offset locked_pos(value vchannel, file_offset (*pos)(channel *)) {
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  file_offset p = pos(ch);
  vorn_channel_unlock(ch);
  return p;
}

VORN_PRIM value vorn_ml_pos_out(value vchannel) {
  return tagged_offset(locked_pos(vchannel, vorn_pos_out));
}

VORN_PRIM value vorn_ml_pos_out_64(value vchannel) {
  return vorn_copy_int64(locked_pos(vchannel, vorn_pos_out));
}

VORN_PRIM value vorn_ml_input_char(value vchannel) {
  VORN_PARAM1(vchannel);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  int c = vorn_getch(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_int(c));
}

VORN_PRIM value vorn_ml_input_int(value vchannel) {
  VORN_PARAM1(vchannel);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  uint32_t w = vorn_getword(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_long((intnat)w));
}

VORN_PRIM value vorn_ml_input(value vchannel, value buff, value vstart, value vlength) {
  VORN_PARAM4(vchannel, buff, vstart, vlength);
  channel *ch = Channel(vchannel);
  intnat start = Long_val(vstart);
  vorn_channel_lock(ch);
  // The bytes are a registered root: their address is taken only after pending actions ran.
  int n = getblock_into(ch, Long_val(vlength), [&] { return (char *)Bytes_val(buff) + start; });
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_int(n));
}

VORN_PRIM value vorn_ml_input_bigarray(value vchannel, value vbuf, value start, value length) {
  VORN_PARAM4(vchannel, vbuf, start, length);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  // The data address can be computed before pending actions run because bigarray data stay in
  // place, so the plain vorn_getblock will do.
  int n = vorn_getblock(ch, (char *)Vorn_ba_data_val(vbuf) + Long_val(start), Long_val(length));
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_int(n));
}

static void locked_seek_in(value vchannel, file_offset dest) {
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  vorn_seek_in(ch, dest);
  vorn_channel_unlock(ch);
}

VORN_PRIM value vorn_ml_seek_in(value vchannel, value pos) {
  VORN_PARAM2(vchannel, pos);
  locked_seek_in(vchannel, Long_val(pos));
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_seek_in_64(value vchannel, value pos) {
  VORN_PARAM2(vchannel, pos);
  locked_seek_in(vchannel, Int64_val(pos));
  VORN_RETURN(Val_unit);
}

VORN_PRIM value vorn_ml_pos_in(value vchannel) {
  return tagged_offset(locked_pos(vchannel, vorn_pos_in));
}

VORN_PRIM value vorn_ml_pos_in_64(value vchannel) {
  return vorn_copy_int64(locked_pos(vchannel, vorn_pos_in));
}

// Hands on the signed count unchanged and consumes nothing: the caller reads the line afterwards
// with an input primitive.
VORN_PRIM value vorn_ml_input_scan_line(value vchannel) {
  VORN_PARAM1(vchannel);
  channel *ch = Channel(vchannel);
  vorn_channel_lock(ch);
  intnat n = vorn_input_scan_line(ch);
  vorn_channel_unlock(ch);
  VORN_RETURN(Val_long(n));
}

VORN_PRIM value vorn_terminfo_rows(value vchannel) {
  return Val_int(vorn_num_rows_fd(Channel(vchannel)->fd));
}
