// Files and pipes: opening with every flag, reading and writing, positions, record locks,
// truncation and file status.
#include <cerrno>
#include <cmath>
#include <ctime>
#include <initializer_list>

#include "unix_fixture.h"
#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/floats.h"
#include "vorn/ints.h"

// Exercises the runtime's file and pipe primitives against real files, comparing results,
// positions and raised errors with exact values. A typical test makes a temp_file, opens it with a
// list built by flags(), then passes the descriptor to write_text and read_text or straight to a
// primitive. The descriptor's position carries over from one call to the next, so the order of the
// statements in a test matters. Expected failures run inside unix_raised, whose text is compared
// with unix_error_text; an empty text means nothing was raised.
VORN_PRIM value vorn_unix_open(value path, value flags, value perm);
VORN_PRIM value vorn_unix_pipe(value cloexec);
VORN_PRIM value vorn_unix_read(value fd, value buf, value ofs, value len);
VORN_PRIM value vorn_unix_write(value fd, value buf, value ofs, value len);
VORN_PRIM value vorn_unix_single_write(value fd, value buf, value ofs, value len);
VORN_PRIM value vorn_unix_read_bigarray(value fd, value ba, value ofs, value len);
VORN_PRIM value vorn_unix_write_bigarray(value fd, value ba, value ofs, value len, value single);
VORN_PRIM value vorn_unix_lseek(value fd, value ofs, value cmd);
VORN_PRIM value vorn_unix_lseek_64(value fd, value ofs, value cmd);
VORN_PRIM value vorn_unix_lockf(value fd, value cmd, value len);
VORN_PRIM value vorn_unix_truncate(value path, value len);
VORN_PRIM value vorn_unix_ftruncate_64(value fd, value len);
VORN_PRIM value vorn_unix_stat(value path);
VORN_PRIM value vorn_unix_stat_64(value path);
VORN_PRIM value vorn_unix_lstat(value path);
VORN_PRIM value vorn_unix_fstat(value fd);
VORN_PRIM value vorn_unix_fsync(value fd);

namespace {

// Positions, not bit masks: each value goes to the open primitive as Val_int of its index, so
// O_CREAT is 5 and O_KEEPEXEC is 14. Inserting or reordering a name changes the meaning of those
// after it.
enum open_flag { O_RDONLY, O_WRONLY, O_RDWR, O_NONBLOCK, O_APPEND, O_CREAT, O_TRUNC, O_EXCL,
                 O_NOCTTY, O_DSYNC, O_SYNC, O_RSYNC, O_SHARE_DELETE, O_CLOEXEC, O_KEEPEXEC };
// The trailing underscores keep these clear of the SEEK_SET, SEEK_CUR and SEEK_END macros that
// <cstdio> defines.
enum { SEEK_SET_, SEEK_CUR_, SEEK_END_ };
// Lock commands by index, 0 to 5; the lock test passes 6 as the first value out of range.
enum { F_ULOCK, F_LOCK, F_TLOCK, F_TEST, F_RLOCK, F_TRLOCK };
// Field indexes in the block that the stat calls return, so ST_SIZE reads field 8. The order must
// match the layout of that block.
enum stat_field { ST_DEV, ST_INO, ST_KIND, ST_PERM, ST_NLINK, ST_UID, ST_GID, ST_RDEV, ST_SIZE,
                  ST_ATIME, ST_MTIME, ST_CTIME };
enum file_kind { S_REG, S_DIR, S_CHR, S_BLK, S_LNK, S_FIFO, S_SOCK };

// Conses each flag onto the front, so the list comes out reversed: {O_WRONLY, O_CREAT} gives
// O_CREAT first, then O_WRONLY.
value flags(std::initializer_list<int> fs) {
  value l = Val_emptylist;
  for (int f : fs) l = vorn_alloc_2(0, Val_int(f), l);
  return l;
}

// Owns a name in the temporary directory, not a descriptor. The constructor removes any leftover
// of an earlier run, so O_CREAT really creates and a temp_file that is never opened serves as a
// missing path.
struct temp_file {
  std::string path;
  explicit temp_file(const char *name) : path(temp_path(name)) { DeleteFileA(path.c_str()); }
  ~temp_file() {
    // Windows refuses to delete a read-only file, which is what opening with 0444 creates, so the
    // attribute is cleared first.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
  // Local roots, which a raise leaves in order (unlike `rooted`).
  value open(std::initializer_list<int> fs, int perm = 0644) const {
    VORN_PARAM0;
    VORN_LOCAL2(p, f);
    // The path goes into a registered root before flags() allocates the list cells.
    p = str(path.c_str());
    f = flags(fs);
    VORN_RETURN(vorn_unix_open(p, f, Val_int(perm)));
  }
};

// Copies the text into a runtime string and returns the count the write primitive reports. The
// size is explicit, so NUL bytes are written like any others.
intnat write_text(value fd, const std::string &s) {
  VORN_PARAM1(fd);
  VORN_LOCAL1(b);
  b = vorn_alloc_initialized_string(s.size(), s.data());
  VORN_RETURNT(intnat, Long_val(vorn_unix_write(fd, b, Val_int(0), Val_long((intnat)s.size()))));
}

// Makes a single read of at most `len` bytes and returns just what arrived. An empty result
// therefore means end of file, and a short one isn't retried.
std::string read_text(value fd, intnat len) {
  VORN_PARAM1(fd);
  VORN_LOCAL1(b);
  b = vorn_alloc_string((mlsize_t)len);
  intnat n = Long_val(vorn_unix_read(fd, b, Val_int(0), Val_long(len)));
  // Only the first n bytes were filled by the read; the string's own length is still `len`.
  VORN_RETURNT(std::string, std::string(String_val(b), (size_t)n));
}

} // namespace

TEST_F(UnixTest, OpenCreatesTruncatesAppendsAndRefuses) {
  temp_file t("open.txt");
  rooted fd(t.open({O_WRONLY, O_CREAT, O_TRUNC}));
  EXPECT_EQ(write_text(fd.v, "hello"), 5);
  vorn_unix_close(fd.v);
  // The file exists from the first open, so O_CREAT together with O_EXCL must refuse it.
  EXPECT_EQ(unix_raised([&] { t.open({O_WRONLY, O_CREAT, O_EXCL}); }),
            unix_error_text(EEXIST, "open", t.path));
  // Without O_TRUNC the five bytes stay, and the append puts "!" after them.
  fd.v = t.open({O_WRONLY, O_APPEND});
  EXPECT_EQ(write_text(fd.v, "!"), 1);
  vorn_unix_close(fd.v);
  fd.v = t.open({O_RDONLY});
  // Asks for 100 bytes and gets the 6 that exist.
  EXPECT_EQ(read_text(fd.v, 100), "hello!");
  vorn_unix_close(fd.v);
  // O_TRUNC empties an existing file even without O_CREAT, so the first read is already at the
  // end.
  fd.v = t.open({O_RDWR, O_TRUNC});
  EXPECT_EQ(read_text(fd.v, 100), "");
  vorn_unix_close(fd.v);
  temp_file missing("missing.txt");
  EXPECT_EQ(unix_raised([&] { missing.open({O_RDONLY}); }),
            unix_error_text(ENOENT, "open", missing.path));
  // A path with an inner NUL is refused whole, not cut to "a", and the error carries all three
  // bytes.
  rooted nul(vorn_alloc_initialized_string(3, "a\0b"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_open(nul.v, Val_emptylist, Val_int(0)); }),
            unix_error_text(ENOENT, "open", std::string("a\0b", 3)));
}

TEST_F(UnixTest, OpenPermissionsAndInheritance) {
  struct {
    // The arrays behind these lists live as long as `cases` because the struct is an aggregate.
    // Giving it a constructor that takes a list would leave them dangling.
    std::initializer_list<int> fs;
    int perm;
    bool readonly, inheritable;
  } cases[] = {
      {{O_WRONLY, O_CREAT}, 0444, true, true},
      {{O_WRONLY, O_CREAT}, 0644, false, true},
      {{O_WRONLY, O_CREAT, O_CLOEXEC}, 0600, false, false},
      {{O_WRONLY, O_CREAT, O_KEEPEXEC}, 0200, false, true},
      {{O_RDONLY, O_CREAT, O_CLOEXEC, O_KEEPEXEC}, 0600, false, false},
  };
  // Each pass reuses the same name. The temp_file of the pass before has deleted its file by then,
  // so O_CREAT makes a new one and the permission of this row applies.
  for (auto &c : cases) {
    temp_file t("perm.txt");
    rooted fd(t.open(c.fs, c.perm));
    // The expected attribute follows the owner's write bit: 0444 & 0200 is 0, so the file is
    // read-only, while 0644, 0600 and 0200 all keep the bit.
    EXPECT_EQ((GetFileAttributesA(t.path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0, c.readonly)
        << c.perm;
    // Handles are inheritable unless O_CLOEXEC is given, and the last row shows that it wins over
    // O_KEEPEXEC.
    EXPECT_EQ(handle_is_inheritable(Handle_val(fd.v)), c.inheritable) << c.perm;
    // Has to come before `t` is destroyed: a file opened without O_SHARE_DELETE can't be deleted
    // while its handle is open.
    vorn_unix_close(fd.v);
  }
}

TEST_F(UnixTest, ShareDeletionLetsAnOpenFileBeDeleted) {
  temp_file t("share.txt");
  rooted fd(t.open({O_WRONLY, O_CREAT, O_SHARE_DELETE}));
  // The descriptor is still open here; sharing deletion is what lets the call succeed.
  EXPECT_TRUE(DeleteFileA(t.path.c_str()));
  vorn_unix_close(fd.v);
  temp_file u("noshare.txt");
  fd.v = u.open({O_WRONLY, O_CREAT});
  // The same call without O_SHARE_DELETE fails as long as the descriptor is open.
  EXPECT_FALSE(DeleteFileA(u.path.c_str()));
  vorn_unix_close(fd.v);
}

TEST_F(UnixTest, PipesReadWhatWasWrittenThenEndOfFile) {
  // Field 0 of the pair is the reading end and field 1 the writing end.
  rooted p(vorn_unix_pipe(Val_none));
  EXPECT_TRUE(handle_is_inheritable(Handle_val(Field(p.v, 0))));
  EXPECT_EQ(write_text(Field(p.v, 1), "abc"), 3);
  // Closing the only writer is what turns the second read below into an end of file; with a writer
  // left, reading the empty pipe would wait.
  vorn_unix_close(Field(p.v, 1));
  EXPECT_EQ(read_text(Field(p.v, 0), 10), "abc");
  EXPECT_EQ(read_text(Field(p.v, 0), 10), "");
  vorn_unix_close(Field(p.v, 0));
  // Some true asks for close-on-exec, and it applies to both ends.
  rooted q(vorn_unix_pipe(vorn_alloc_some(Val_true)));
  EXPECT_FALSE(handle_is_inheritable(Handle_val(Field(q.v, 0))));
  EXPECT_FALSE(handle_is_inheritable(Handle_val(Field(q.v, 1))));
  vorn_unix_close(Field(q.v, 0));
  // Writing into a pipe whose reader is gone, reading a closed descriptor.
  EXPECT_EQ(unix_raised([&] { write_text(Field(q.v, 1), "x"); }), unix_error_text(EPIPE, "write"));
  vorn_unix_close(Field(q.v, 1));
  // Field 0 was closed above, before the failed write.
  EXPECT_EQ(unix_raised([&] { read_text(Field(q.v, 0), 1); }), unix_error_text(EBADF, "read"));
}

// The cap is 65536 bytes a call. A plain write repeats until everything is out, while a single
// write and a read stop after one buffer.
TEST_F(UnixTest, ReadsAndWritesMoveAtMostABufferPerCall) {
  temp_file t("big.bin");
  rooted fd(t.open({O_RDWR, O_CREAT}));
  std::string big(100000, 'z');
  // One odd byte marks a known offset, so a read that started at the wrong place would show.
  big[70000] = 'y';
  EXPECT_EQ(write_text(fd.v, big), 100000);
  rooted b(vorn_alloc_initialized_string(big.size(), big.data()));
  // Only the first 65536 bytes go out, so the file now holds 100000 + 65536 = 165536.
  EXPECT_EQ(vorn_unix_single_write(fd.v, b.v, Val_int(0), Val_int(100000)), Val_int(65536));
  EXPECT_EQ(vorn_unix_lseek(fd.v, Val_int(0), Val_int(SEEK_SET_)), Val_int(0));
  EXPECT_EQ(read_text(fd.v, 100000).size(), 65536u);
  EXPECT_EQ(vorn_unix_lseek(fd.v, Val_int(0), Val_int(SEEK_CUR_)), Val_int(65536));
  // This read starts at 65536, so the marker of offset 70000 is at index 4464, followed by a 'z'.
  EXPECT_EQ(read_text(fd.v, 100000).substr(70000 - 65536, 2), "yz");
  // One before the end: 165536 - 1.
  EXPECT_EQ(vorn_unix_lseek(fd.v, Val_int(-1), Val_int(SEEK_END_)), Val_int(165535));
  // A read into the middle of a buffer leaves the rest alone.
  vorn_unix_lseek(fd.v, Val_int(70000), Val_int(SEEK_SET_));
  rooted dst(str("......"));
  // Two bytes from file offset 70000 go to buffer offsets 2 and 3.
  EXPECT_EQ(vorn_unix_read(fd.v, dst.v, Val_int(2), Val_int(2)), Val_int(2));
  EXPECT_EQ(text(dst.v), "..yz..");
  vorn_unix_fsync(fd.v);
  vorn_unix_close(fd.v);
}

TEST_F(UnixTest, BigarraysAreReadAndWrittenInPlaceWithoutTheCap) {
  temp_file t("bigarray.bin");
  rooted fd(t.open({O_RDWR, O_CREAT}));
  rooted ba(vorn_ba_alloc_dims((int)VORN_BA_CHAR | VORN_BA_C_LAYOUT | VORN_BA_MANAGED, 1, nullptr,
                               (intnat)200000));
  char *data = (char *)Vorn_ba_data_val(ba.v);
  for (int i = 0; i < 200000; i++) data[i] = (char)('a' + i % 26);
  // With `single` true the whole 150000 bytes still go out in one call, past the 65536 cap on
  // string buffers. They start at array offset 10, whose letter is 'a' + 10, 'k'.
  EXPECT_EQ(vorn_unix_write_bigarray(fd.v, ba.v, Val_int(10), Val_int(150000), Val_true),
            Val_int(150000));
  EXPECT_EQ(vorn_unix_write_bigarray(fd.v, ba.v, Val_int(0), Val_int(5), Val_false), Val_int(5));
  vorn_unix_lseek(fd.v, Val_int(0), Val_int(SEEK_SET_));
  // Clears the letters, so whatever the checks below find must have come from the file.
  memset(data, 0, 200000);
  EXPECT_EQ(vorn_unix_read_bigarray(fd.v, ba.v, Val_int(1), Val_int(200000)), Val_int(150005));
  // Index 0 lies before the read's offset and keeps its zero. The file's first bytes, "klm",
  // follow from index 1.
  EXPECT_EQ(std::string(data, 4), std::string("\0kl", 3) + "m");
  // The second write began at file offset 150000, which lands one further on in the array.
  EXPECT_EQ(std::string(data + 150001, 5), "abcde");
  vorn_unix_close(fd.v);
  EXPECT_EQ(unix_raised([&] { vorn_unix_read_bigarray(fd.v, ba.v, Val_int(0), Val_int(1)); }),
            unix_error_text(EBADF, "read_bigarray"));
}

TEST_F(UnixTest, PositionsBeyondTheIntegerRangeOverflowOnlyThePlainSeek) {
  temp_file t("seek.bin");
  rooted fd(t.open({O_RDWR, O_CREAT}));
  // 2147483648 doesn't fit the plain integer of this platform, so it travels as a boxed int64.
  rooted beyond(vorn_copy_int64(int64_t(1) << 31));
  // Seeking past the end of the empty file is allowed.
  value pos = vorn_unix_lseek_64(fd.v, beyond.v, Val_int(SEEK_SET_));
  EXPECT_EQ(Int64_val(pos), int64_t(1) << 31);
  // Offset 0 from the current position moves nothing; it's the position to be returned that
  // doesn't fit.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lseek(fd.v, Val_int(0), Val_int(SEEK_CUR_)); }),
            unix_error_text(-534, "lseek"));
  // The code must survive the trip into an error value and back, since the check above relies on
  // it.
  EXPECT_EQ(vorn_unix_code_of_unix_error(vorn_unix_error_of_code(-534)), -534);
  // Five bytes before the start is an invalid position, not an overflow.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lseek(fd.v, Val_int(-5), Val_int(SEEK_SET_)); }),
            unix_error_text(EINVAL, "lseek"));
  vorn_unix_close(fd.v);
}

// Two descriptors on one file lock ranges that start at their own positions. Each check depends on
// the seeks and locks before it, so none can be moved alone.
TEST_F(UnixTest, LocksConflictBetweenDescriptorsAndFollowThePosition) {
  temp_file t("lock.txt");
  rooted a(t.open({O_RDWR, O_CREAT})), b(t.open({O_RDWR}));
  write_text(a.v, "0123456789");
  vorn_unix_lseek(a.v, Val_int(4), Val_int(SEEK_SET_));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(a.v, Val_int(F_TLOCK), Val_int(0)); }), "");  // from 4 to any end
  // b is still at 0, since a's write didn't move it. Bytes 0 to 999 overlap a's lock from 4 on.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TLOCK), Val_int(1000)); }),
            unix_error_text(EACCES, "lockf"));
  // Bytes 0 to 3 end just before the lock.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TEST), Val_int(4)); }), "");
  vorn_unix_lseek(b.v, Val_int(2), Val_int(SEEK_SET_));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TEST), Val_int(2)); }), "");
  // From position 2, three bytes reach byte 4, which a holds; the two tested above stop at 3.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TEST), Val_int(3)); }),
            unix_error_text(EACCES, "lockf"));
  // A shared lock is refused too, because a's lock is exclusive.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TRLOCK), Val_int(5)); }),
            unix_error_text(EACCES, "lockf"));
  // Shared locks do not exclude each other; a negative length covers the bytes before.
  vorn_unix_lseek(b.v, Val_int(4), Val_int(SEEK_SET_));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TRLOCK), Val_int(-4)); }), "");
  // a is at 4, so -2 covers bytes 2 and 3, inside the range 0 to 3 that b has just locked shared.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(a.v, Val_int(F_RLOCK), Val_int(-2)); }), "");
  // F_TEST asks whether an exclusive lock would succeed, so shared locks count as conflicts.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TEST), Val_int(-4)); }),
            unix_error_text(EACCES, "lockf"));
  // From 4, a length of -5 would start at byte -1.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_TLOCK), Val_int(-5)); }),
            unix_error_text(EINVAL, "lockf"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(6), Val_int(1)); }),
            unix_error_text(EINVAL, "lockf"));
  // The unlock must name the region exactly as it was locked: position 4 and length 0.
  vorn_unix_lseek(a.v, Val_int(4), Val_int(SEEK_SET_));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(a.v, Val_int(F_ULOCK), Val_int(0)); }), "");
  vorn_unix_lseek(b.v, Val_int(4), Val_int(SEEK_SET_));
  // F_LOCK waits rather than failing, so it can only follow the unlock. Bytes 4 to 6 are free, and
  // the shared locks below 4 don't touch them.
  EXPECT_EQ(unix_raised([&] { vorn_unix_lockf(b.v, Val_int(F_LOCK), Val_int(3)); }), "");
  vorn_unix_close(a.v);
  vorn_unix_close(b.v);
}

TEST_F(UnixTest, TruncationByPathAndByDescriptor) {
  temp_file t("trunc.txt");
  rooted fd(t.open({O_RDWR, O_CREAT}));
  write_text(fd.v, "0123456789");
  rooted len(vorn_copy_int64(4));
  vorn_unix_ftruncate_64(fd.v, len.v);
  EXPECT_EQ(Field(vorn_unix_fstat(fd.v), ST_SIZE), Val_int(4));
  vorn_unix_close(fd.v);
  // Truncation also lengthens: the file grows from 4 bytes to 7.
  vorn_unix_truncate(str(t.path.c_str()), Val_int(7));
  EXPECT_EQ(Field(vorn_unix_stat(str(t.path.c_str())), ST_SIZE), Val_int(7));
  temp_file missing("none.txt");
  EXPECT_EQ(unix_raised([&] { vorn_unix_truncate(str(missing.path.c_str()), Val_int(0)); }),
            unix_error_text(ENOENT, "truncate", missing.path));
}

TEST_F(UnixTest, StatusOfFilesDirectoriesAndPrograms) {
  temp_file t("status.txt");
  rooted fd(t.open({O_WRONLY, O_CREAT}, 0444));
  // The file was created read-only, yet the descriptor from that open can still write.
  write_text(fd.v, "12345");
  vorn_unix_close(fd.v);
  rooted st(vorn_unix_stat(str(t.path.c_str())));
  EXPECT_EQ(Field(st.v, ST_KIND), Val_int(S_REG));
  EXPECT_EQ(Field(st.v, ST_PERM), Val_int(0444));
  EXPECT_EQ(Field(st.v, ST_SIZE), Val_int(5));
  EXPECT_EQ(Field(st.v, ST_NLINK), Val_int(1));
  EXPECT_EQ(Field(st.v, ST_UID), Val_int(0));
  EXPECT_EQ(Field(st.v, ST_RDEV), Field(st.v, ST_DEV));
  double mtime = Double_val(Field(st.v, ST_MTIME));
  // Ten minutes of slack are enough to tell seconds since 1970 from another unit or epoch.
  EXPECT_LT(std::fabs(mtime - (double)time(nullptr)), 600.0);
  EXPECT_GE(Double_val(Field(st.v, ST_CTIME)), 1e9);
  rooted st64(vorn_unix_stat_64(str(t.path.c_str())));
  // Of the fields read here, only the size is boxed as an int64; the inode compares directly with
  // the plain stat's.
  EXPECT_EQ(Int64_val(Field(st64.v, ST_SIZE)), 5);
  EXPECT_EQ(Field(st64.v, ST_INO), Field(st.v, ST_INO));

  temp_file prog("prog.EXE");
  vorn_unix_close(prog.open({O_WRONLY, O_CREAT}));
  // The extension alone gives the execute bits, and in capitals too: the file is empty.
  EXPECT_EQ(Field(vorn_unix_stat(str(prog.path.c_str())), ST_PERM), Val_int(0777));
  EXPECT_EQ(Field(vorn_unix_lstat(str(prog.path.c_str())), ST_PERM), Val_int(0777));

  char dir[MAX_PATH + 1];
  // The path ends in a backslash, so stat must accept a trailing separator.
  GetTempPathA(sizeof dir, dir);
  rooted d(vorn_unix_stat(str(dir)));
  EXPECT_EQ(Field(d.v, ST_KIND), Val_int(S_DIR));
  EXPECT_EQ(Field(d.v, ST_SIZE), Val_int(0));
  EXPECT_EQ(Field(d.v, ST_PERM), Val_int(0777));

  temp_file missing("gone.txt");
  EXPECT_EQ(unix_raised([&] { vorn_unix_stat(str(missing.path.c_str())); }),
            unix_error_text(ENOENT, "stat", missing.path));
  rooted nul(vorn_alloc_initialized_string(3, "a\0b"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_lstat(nul.v); }),
            unix_error_text(ENOENT, "lstat", std::string("a\0b", 3)));
}

TEST_F(UnixTest, StatusOfSymbolicLinks) {
  // Destroyed in reverse order, so the link goes before its target.
  temp_file target("target.txt"), link("link.txt");
  vorn_unix_close(target.open({O_WRONLY, O_CREAT}));
  // Widens each char by itself, which is exact for ASCII paths.
  std::wstring wtarget(target.path.begin(), target.path.end()), wlink(link.path.begin(), link.path.end());
  // Some systems report success without making the link.
  if (!CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), 0) ||
      GetFileAttributesW(wlink.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "symbolic links are not available here";
  // lstat describes the link itself; the plain stat below follows it to the regular file.
  rooted l(vorn_unix_lstat(str(link.path.c_str())));
  EXPECT_EQ(Field(l.v, ST_KIND), Val_int(S_LNK));
  EXPECT_EQ(Field(vorn_unix_stat(str(link.path.c_str())), ST_KIND), Val_int(S_REG));
}

TEST_F(UnixTest, StatusOfPipesAndClosedDescriptors) {
  rooted p(vorn_unix_pipe(Val_none));
  write_text(Field(p.v, 1), "abcd");
  rooted st(vorn_unix_fstat(Field(p.v, 0)));
  EXPECT_EQ(Field(st.v, ST_KIND), Val_int(S_FIFO));
  // For a pipe the size is the number of bytes waiting to be read.
  EXPECT_EQ(Field(st.v, ST_SIZE), Val_int(4));
  vorn_unix_close(Field(p.v, 0));
  vorn_unix_close(Field(p.v, 1));
  EXPECT_EQ(unix_raised([&] { vorn_unix_fstat(Field(p.v, 0)); }), unix_error_text(EBADF, "fstat"));
}
