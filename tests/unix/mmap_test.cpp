// Files mapped into bigarrays: deduced and given extents, offsets inside the allocation
// granularity, shared and private mappings, the argument checks, and unmapping by the last
// array that uses the view.
#include <cerrno>

#include "unix_fixture.h"
#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/ints.h"

// Maps scratch files into bigarrays and checks extents, contents, error texts and the lifetime of
// the view. mapped_file writes a known byte pattern, map() packs its arguments for the bytecode
// entry point, and the tests compare array elements with the pattern or with byte_at. finalise_now
// releases a mapping at a chosen moment instead of at some later collection, so each test ends its
// mappings before the file's handle closes.
VORN_PRIM value vorn_unix_map_file_bytecode(value *argv, int argn);

namespace {
constexpr int CHAR_KIND = VORN_BA_CHAR, INT32_KIND = VORN_BA_INT32;
constexpr int C = 0, FORTRAN = 1;

// A scratch file holding `size` bytes 0, 1, 2, ... (mod 251), open for reading and writing.
struct mapped_file {
  std::string path;
  // `h` and `fd` stand for the same handle. The destructor closes it through `h`, so a test
  // mustn't close `fd` as well.
  HANDLE h;
  rooted fd;
  explicit mapped_file(const char *name, DWORD size) : path(temp_path(name)) {
    // The file disappears when its last handle closes, so there is no delete call. CREATE_ALWAYS
    // replaces a leftover.
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::string bytes(size, '\0');
    // With 251 the pattern doesn't line up with powers of two: byte 65536 holds 25, not 0, so a
    // mapping that started at the wrong boundary would show.
    for (DWORD i = 0; i < size; i++) bytes[i] = (char)(i % 251);
    DWORD n;
    EXPECT_TRUE(WriteFile(h, bytes.data(), size, &n, nullptr));
    fd.v = vorn_win32_alloc_handle(h);
  }
  ~mapped_file() { CloseHandle(h); }
  // Reads through the handle, not the mapping, and moves the handle's file position.
  unsigned char byte_at(LONG pos) {
    SetFilePointer(h, pos, nullptr, FILE_BEGIN);
    unsigned char c = 0;
    DWORD n;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    return c;
  }
};

// May raise: it registers nothing.
value map(value fd, int kind, int layout, bool shared, std::initializer_list<intnat> dims,
          int64_t start) {
  value s = vorn_copy_int64(start);
  value d = vorn_alloc(dims.size(), 0);
  int i = 0;
  for (intnat x : dims) Field(d, i++) = Val_long(x);
  // The bytecode entry point takes its six arguments as one array, so their order here is the
  // call's signature.
  value args[6] = {fd, Val_int(kind), Val_int(layout), Val_bool(shared), d, s};
  return vorn_unix_map_file_bytecode(args, 6);
}

std::vector<intnat> extents(value ba) {
  vorn_ba_array *b = Vorn_ba_array_val(ba);
  return std::vector<intnat>(b->dim, b->dim + b->num_dims);
}

// Runs the array's finaliser now, and leaves it one that does nothing for its collection.
void finalise_now(value ba) {
  Custom_ops_val(ba)->finalize(ba);
  // Without this swap the collector would later run the same finaliser again, on a view already
  // released.
  Custom_ops_val(ba) = (custom_operations *)&vorn_ba_ops;
}

// Only asks the system about the address and never reads through it, so it also works after the
// unmapping.
bool is_mapped(const void *p) {
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(p, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT;
}
} // namespace

TEST_F(UnixTest, MappedFilesShareTheirBytesWithTheFile) {
  mapped_file f("map-shared", 100);
  // -1 asks for the extent to be deduced: 100 bytes of one-byte elements give 100.
  rooted ba(map(f.fd.v, CHAR_KIND, C, true, {-1}, 0));
  EXPECT_EQ(extents(ba.v), std::vector<intnat>{100});
  EXPECT_EQ(vorn_ba_get_1(ba.v, Val_int(42)), Val_int(42));
  vorn_ba_set_1(ba.v, Val_int(7), Val_int('z'));
  EXPECT_EQ(f.byte_at(7), 'z');
  // A private mapping copies on write.
  rooted priv(map(f.fd.v, CHAR_KIND, C, false, {10, 10}, 0));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(extents(priv.v), (std::vector<intnat>{10, 10}));
  vorn_ba_set_2(priv.v, Val_int(0), Val_int(8), Val_int('p'));
  EXPECT_EQ(vorn_ba_get_2(priv.v, Val_int(0), Val_int(8)), Val_int('p'));
  // The file keeps its pattern byte 8, although the private array now holds 'p' there.
  EXPECT_EQ(f.byte_at(8), 8);
  finalise_now(priv.v);
  finalise_now(ba.v);
}

TEST_F(UnixTest, MappedFilesStartAnywhere) {
  mapped_file f("map-offset", 70000);
  // Windows maps views only at multiples of the allocation granularity, usually 65536. Position
  // 65537 is one past such a boundary, so the data begins inside the view.
  rooted ba(map(f.fd.v, CHAR_KIND, C, true, {-1}, 65537));
  EXPECT_EQ(extents(ba.v), std::vector<intnat>{70000 - 65537});
  // 65537 % 251 is 26.
  EXPECT_EQ(vorn_ba_get_1(ba.v, Val_int(0)), Val_int(65537 % 251));
  // Fortran arrays deduce their last extent.
  rooted fortran(map(f.fd.v, INT32_KIND, FORTRAN, true, {5, -1}, 100));
  // A row of five 4-byte integers takes 20 bytes, and the 69900 bytes after the start give 3495 of
  // them.
  EXPECT_EQ(extents(fortran.v), (std::vector<intnat>{5, (70000 - 100) / 20}));
  finalise_now(fortran.v);
  finalise_now(ba.v);
}

TEST_F(UnixTest, TheLastArrayUsingAViewUnmapsIt) {
  mapped_file f("map-views", 64);
  rooted ba(map(f.fd.v, CHAR_KIND, C, true, {-1}, 0));
  void *data = Vorn_ba_data_val(ba.v);
  // The sub-array covers elements 8 to 15 of the same memory, without a mapping of its own.
  rooted view(vorn_ba_sub(ba.v, Val_int(8), Val_int(8)));
  finalise_now(ba.v);
  // One array still uses the view, so finalising the first mustn't unmap it.
  EXPECT_TRUE(is_mapped(data));
  EXPECT_EQ(vorn_ba_get_1(view.v, Val_int(0)), Val_int(8));
  finalise_now(view.v);
  EXPECT_FALSE(is_mapped(data));
}

TEST_F(UnixTest, MapFileChecks) {
  mapped_file f("map-checks", 10);
  // Only the extent that varies slowest may be -1: the first in C layout, the last in Fortran.
  // Elsewhere it counts as negative. The last two rows depend on the file's 10 bytes: position 11
  // is past the end, and 10 isn't a multiple of 4.
  struct {
    std::initializer_list<intnat> dims;
    int kind;
    int layout;
    int64_t start;
    const char *raised;
  } cases[] = {
      {{}, CHAR_KIND, C, 0, "Invalid_argument: Unix.map_file: bad number of dimensions"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, CHAR_KIND, C, 0,
       "Invalid_argument: Unix.map_file: bad number of dimensions"},
      {{-2}, CHAR_KIND, C, 0, "Invalid_argument: Unix.map_file: negative dimension"},
      {{2, -1}, CHAR_KIND, C, 0, "Invalid_argument: Unix.map_file: negative dimension"},
      {{-1, 2}, CHAR_KIND, FORTRAN, 0, "Invalid_argument: Unix.map_file: negative dimension"},
      {{-1}, CHAR_KIND, C, 11, "Failure: Unix.map_file: file position exceeds file size"},
      {{-1}, INT32_KIND, C, 0, "Failure: Unix.map_file: file size doesn't match array dimensions"},
  };
  for (auto &c : cases)
    EXPECT_EQ(raised_text([&] { map(f.fd.v, c.kind, c.layout, true, c.dims, c.start); }), c.raised);
  // A descriptor around an invalid handle stands for a closed one.
  rooted closed(vorn_win32_alloc_handle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(unix_raised([&] { map(closed.v, CHAR_KIND, C, true, {-1}, 0); }),
            unix_error_text(EBADF, "map_file"));
}
