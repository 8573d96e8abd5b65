// Channels over files: buffering, line scanning, positions, closing and the output list.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/io.h"
#include "vorn/ints.h"
#include "vorn/roots.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// Runs channels against real temporary files, at two levels. Each test creates its file with a
// helper, opens a descriptor on it and hands that to a channel. The buffer tests use the C channel
// pointer directly, reading and moving `curr` within `buff`; the others call the `vorn_ml_`
// primitives on values kept in `rooted` holders, since allocation may trigger a collection. Output
// is checked by reading the file back through a separate handle, which sees only what the channel
// has already written out.
VORN_PRIM value vorn_ml_pos_in(value vchannel);
VORN_PRIM value vorn_ml_pos_in_64(value vchannel);
VORN_PRIM value vorn_ml_seek_in_64(value vchannel, value pos);
VORN_PRIM value vorn_ml_input_char(value vchannel);
VORN_PRIM value vorn_ml_input_int(value vchannel);
VORN_PRIM value vorn_ml_output_char(value vchannel, value c);

namespace {
class Channels : public ::testing::Test {
protected:
  void SetUp() override { vorn_test_start_runtime(); }
};

// Creates or overwrites the file and returns its path. The process id in the name keeps concurrent
// runs apart; within one run, each test needs its own `name`.
std::string temp_file(const char *name, const std::string &contents) {
#ifdef _WIN32
  char tmp[MAX_PATH + 1];
  GetTempPathA(sizeof tmp, tmp);
  // No separator is added, because GetTempPathA returns a path ending in a backslash.
  std::string path = std::string(tmp) + "vorn-h4-" + name + std::to_string(GetCurrentProcessId());
#else
  std::string path = std::string("/tmp/vorn-h4-") + name + std::to_string(getpid());
#endif
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
  return path;
}

int open_read(const std::string &path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return open(path.c_str(), O_RDONLY);
#endif
}

// Empties an existing file but never creates one, so `temp_file` must have made the path first.
// Binary mode on Windows stops newline translation, which would upset byte counts.
int open_write(const std::string &path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
#else
  return open(path.c_str(), O_WRONLY | O_TRUNC);
#endif
}

std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}
} // namespace

// The scan consumes nothing, so the test advances `curr` itself. A positive result counts the
// bytes through the newline; a negative one is minus the bytes available without a newline, from a
// full buffer or at end of file; 0 means end of file with nothing left.
TEST_F(Channels, ScanLineReturnsLongLinesInPieces) {
  std::string line(70000, 'y');
  channel *ch = vorn_open_descriptor_in(open_read(temp_file("lines", "ab\n" + line + "\nz")));
  EXPECT_EQ(vorn_input_scan_line(ch), 3);
  ch->curr += 3;
  EXPECT_EQ(vorn_input_scan_line(ch), -IO_BUFFER_SIZE);
  ch->curr += IO_BUFFER_SIZE;
  // The long line is 70000 bytes plus its newline, so 70001 less the piece already taken remains.
  EXPECT_EQ(vorn_input_scan_line(ch), 70001 - IO_BUFFER_SIZE);
  ch->curr += 70001 - IO_BUFFER_SIZE;
  EXPECT_EQ(vorn_input_scan_line(ch), -1);
  ch->curr += 1;
  EXPECT_EQ(vorn_input_scan_line(ch), 0);
  vorn_close_channel(ch);
}

TEST_F(Channels, InputTakesWhatIsBufferedWithoutReading) {
  channel *ch = vorn_open_descriptor_in(open_read(temp_file("small", "abcdefgh")));
  char buf[10];
  EXPECT_EQ(vorn_getblock(ch, buf, 5), 5);
  // The first call leaves "fgh" buffered, so a request for 10 returns those 3 rather than waiting
  // for more.
  EXPECT_EQ(vorn_getblock(ch, buf, 10), 3);
  EXPECT_EQ(memcmp(buf, "fgh", 3), 0);
  vorn_seek_in(ch, 2);
  EXPECT_EQ(ch->curr - ch->buff, 2);  // inside the buffer: no system call
  EXPECT_EQ(vorn_getch(ch), 'c');
  EXPECT_EQ(vorn_pos_in(ch), 3);
  vorn_seek_in(ch, 8);
  EXPECT_EQ(vorn_getblock(ch, buf, 10), 0);
  vorn_close_channel(ch);
}

TEST_F(Channels, PutblockWithExactlyTheRoomLeftFlushes) {
  std::string path = temp_file("put", "");
  channel *ch = vorn_open_descriptor_out(open_write(path));
  std::string data(IO_BUFFER_SIZE, 'q');
  EXPECT_EQ(vorn_putblock(ch, data.data(), IO_BUFFER_SIZE - 1), IO_BUFFER_SIZE - 1);
  EXPECT_EQ(ch->curr - ch->buff, IO_BUFFER_SIZE - 1);
  // Drops all but the first 10 buffered bytes, so the next block fits the remaining room exactly.
  // That must flush at once and leave `curr` at the start of the buffer.
  ch->curr = ch->buff + 10;
  EXPECT_EQ(vorn_putblock(ch, data.data(), IO_BUFFER_SIZE - 10), IO_BUFFER_SIZE - 10);
  EXPECT_EQ(ch->curr, ch->buff);
  EXPECT_EQ(vorn_pos_out(ch), IO_BUFFER_SIZE);
  vorn_close_channel(ch);
  EXPECT_EQ(read_file(path).size(), (size_t)IO_BUFFER_SIZE);
}

// Bigarray data go through the channel buffer as bytes, from and to a byte offset of the data;
// input takes at most one read.
TEST_F(Channels, BigarrayInputAndOutput) {
  std::string path = temp_file("bigarray", "");
  rooted out(vorn_ml_open_descriptor_out(Val_int(open_write(path))));
  rooted words(vorn_ba_create(Val_int(VORN_BA_INT32), Val_int(0), vorn_alloc_1(0, Val_int(3))));
  int32_t *w = (int32_t *)Vorn_ba_data_val(words.v);
  w[0] = 0x64636261;  // "abcd" in memory
  w[1] = 0x68676665;
  w[2] = 0x6c6b6a69;
  // Offset 2 and length 9 select "cdefghijk" from the 12 bytes "abcdefghijkl". The word constants
  // give this order on a little-endian machine.
  vorn_ml_output_bigarray(out.v, words.v, Val_int(2), Val_int(9));
  EXPECT_EQ(read_file(path), "");  // buffered
  vorn_ml_flush(out.v);
  vorn_ml_close_channel(out.v);
  EXPECT_EQ(read_file(path), "cdefghijk");

  rooted in(vorn_ml_open_descriptor_in(Val_int(open_read(path))));
  rooted buf(vorn_ba_create(Val_int(VORN_BA_CHAR), Val_int(1), vorn_alloc_1(0, Val_int(12))));
  char *b = (char *)Vorn_ba_data_val(buf.v);
  memset(b, '.', 12);
  EXPECT_EQ(Long_val(vorn_ml_input_bigarray(in.v, buf.v, Val_int(1), Val_int(4))), 4);
  // The first call read all 9 bytes of the file into the channel buffer and took 4. This one asks
  // for 7 and gets the 5 left, stored at offsets 5 to 9; the dots at 0, 10 and 11 show nothing
  // else was touched.
  EXPECT_EQ(Long_val(vorn_ml_input_bigarray(in.v, buf.v, Val_int(5), Val_int(7))), 5);
  EXPECT_EQ(Long_val(vorn_ml_input_bigarray(in.v, buf.v, Val_int(0), Val_int(1))), 0);
  EXPECT_EQ(std::string(b, 12), ".cdefghijk..");
  vorn_ml_close_channel(in.v);
  // Clearing the roots makes both arrays unreachable, so the collection below can finalise them.
  words.v = buf.v = Val_unit;
  vorn_gc_full_major(Val_unit);  // releases the arrays' memory
}

TEST_F(Channels, ClosedChannels) {
  std::string path = temp_file("closed", "12345678");
  rooted in(vorn_ml_open_descriptor_in(Val_int(open_read(path))));
  vorn_ml_close_channel(in.v);
  // Closing a second time must be harmless.
  vorn_ml_close_channel(in.v);
  value raised = vorn_test_raised([&] { vorn_ml_input_char(in.v); });
  // `rfind` with position 0 is a prefix test; the rest of the message is left unchecked and only
  // printed on failure.
  EXPECT_EQ(vorn_test_describe(raised).rfind("Sys_error", 0), 0u) << vorn_test_describe(raised);
  rooted out(vorn_ml_open_descriptor_out(Val_int(open_write(path))));
  vorn_ml_close_channel(out.v);
  // Flushing a closed output channel succeeds silently, whereas writing a character to it raises.
  EXPECT_EQ(vorn_ml_flush(out.v), Val_unit);
  raised = vorn_test_raised([&] { vorn_ml_output_char(out.v, Val_int('a')); });
  EXPECT_EQ(vorn_test_describe(raised).rfind("Sys_error", 0), 0u) << vorn_test_describe(raised);
  // A raise releases the channel's lock: the next operation can take it.
  EXPECT_EQ(vorn_ml_flush(out.v), Val_unit);
}

TEST_F(Channels, InputIntNeedsFourBytesAndPositionsOverflow) {
  std::string path = temp_file("int", "\x01\x02\x03\x04\x05");
  rooted in(vorn_ml_open_descriptor_in(Val_int(open_read(path))));
  // The first byte is the most significant: 01 02 03 04 gives 0x01020304. One byte then remains,
  // too few for another integer, hence End_of_file.
  EXPECT_EQ(vorn_ml_input_int(in.v), Val_long(0x01020304));
  value raised = vorn_test_raised([&] { vorn_ml_input_int(in.v); });
  EXPECT_EQ(vorn_test_describe(raised), "End_of_file");
  // Seeking far beyond the 5-byte file is accepted. Position 2^31 is one above the largest signed
  // 32-bit integer: the 64-bit primitive returns it, while `vorn_ml_pos_in` raises.
  vorn_ml_seek_in_64(in.v, vorn_copy_int64((int64_t)1 << 31));
  EXPECT_EQ(Int64_val(vorn_ml_pos_in_64(in.v)), (int64_t)1 << 31);
  raised = vorn_test_raised([&] { vorn_ml_pos_in(in.v); });
  EXPECT_EQ(vorn_test_describe(raised).rfind("Sys_error", 0), 0u);
  vorn_ml_close_channel(in.v);
}

TEST_F(Channels, OutChannelsListHoldsOpenOutputChannels) {
  std::string path = temp_file("list", "");
  rooted out(vorn_ml_open_descriptor_out(Val_int(open_write(path))));
  value list = vorn_ml_out_channels_list(Val_unit);
  ASSERT_TRUE(Is_block(list));
  // Compares the underlying channel pointers, not the values wrapping them. The newly opened
  // channel is expected at the head.
  EXPECT_EQ(Channel(Field(list, 0)), Channel(out.v));
  vorn_ml_close_channel(out.v);
  list = vorn_ml_out_channels_list(Val_unit);
  // Other output channels may still be listed, so the whole list is walked to show that the closed
  // one is gone.
  for (; Is_block(list); list = Field(list, 1)) EXPECT_NE(Channel(Field(list, 0)), Channel(out.v));
}
