// Operations by file name: access, permissions, directories and their listing, renaming,
// removing, links, canonical names and file times.
#include <cerrno>
#include <cmath>

#include <algorithm>
#include <functional>
#include <vector>

#include "unix_fixture.h"
#include "vorn/alloc.h"
#include "vorn/floats.h"

// Runs the primitives that take file names against real entries in the temporary directory.
// write_file and read_file go through the C library and modification_time through Win32, so the
// effect of a primitive is checked independently of it. The first two tests drive tables of calls
// with a bad and a missing path, and expect ENOENT with the call's name and the path. The others
// build their own files and must remove them again, since no destructor does.
VORN_PRIM value vorn_unix_access(value path, value perms);
VORN_PRIM value vorn_unix_chmod(value path, value perm);
VORN_PRIM value vorn_unix_chdir(value path);
VORN_PRIM value vorn_unix_mkdir(value path, value perm);
VORN_PRIM value vorn_unix_rmdir(value path);
VORN_PRIM value vorn_unix_rename(value oldpath, value newpath);
VORN_PRIM value vorn_unix_unlink(value path);
VORN_PRIM value vorn_unix_getcwd(value unit);
VORN_PRIM value vorn_unix_link(value follow, value target, value link);
VORN_PRIM value vorn_unix_symlink(value to_dir, value target, value link);
VORN_PRIM value vorn_unix_has_symlink(value unit);
VORN_PRIM value vorn_unix_readlink(value path);
VORN_PRIM value vorn_unix_realpath(value path);
VORN_PRIM value vorn_unix_utimes(value path, value atime, value mtime);
VORN_PRIM value vorn_unix_findfirst(value pattern);
VORN_PRIM value vorn_unix_findnext(value handle);
VORN_PRIM value vorn_unix_findclose(value handle);

namespace {

// Unlike str, which takes a C string, this keeps a NUL inside the path.
value bytes_value(const std::string &s) { return vorn_alloc_initialized_string(s.size(), s.data()); }
// Builds a list of constructor indexes, last argument first; an empty argument gives the empty
// list.
value perms(std::initializer_list<int> ps) {
  value l = Val_emptylist;
  for (int p : ps) l = vorn_alloc_2(0, Val_int(p), l);
  return l;
}
constexpr int R_OK_V = 0, W_OK_V = 1, X_OK_V = 2, F_OK_V = 3;

// The assertion only leaves this helper: a test whose file couldn't be written goes on with a
// recorded failure.
void write_file(const std::string &path, const std::string &contents) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
}

// Returns at most the first 256 bytes, plenty for the short contents used here. The marker lets a
// missing file be compared like any text.
std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return std::string(buf, n);
}

// The names a pattern lists, sorted.
std::vector<std::string> listing(const std::string &pattern) {
  rooted first(vorn_unix_findfirst(str(pattern.c_str())));
  // findfirst returns the first name in field 0 and the search handle in field 1, so the first
  // name has to be added before the loop.
  std::vector<std::string> names = {text(Field(first.v, 0))};
  for (;;) {
    std::string next;
    // The end of the listing arrives as an exception, not a value, so the name is passed out of
    // the lambda through `next`.
    std::string raised = unix_raised([&] { next = text(vorn_unix_findnext(Field(first.v, 1))); });
    if (raised == "End_of_file") break;
    EXPECT_EQ(raised, "");
    names.push_back(next);
  }
  // The handle stays open after End_of_file and has to be closed here.
  vorn_unix_findclose(Field(first.v, 1));
  // The order of entries depends on the file system, so they are sorted for comparison.
  std::sort(names.begin(), names.end());
  return names;
}

double modification_time(const std::string &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
  // A FILETIME counts units of 100 nanoseconds since 1601, split into two 32-bit halves.
  uint64_t units = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
  // The constant is the distance from 1601 to 1970 in the same units. It is subtracted as an
  // unsigned integer, so the time must not be before 1970; dividing by 1e7 then gives seconds.
  return (double)(units - 116444736000000000ULL) / 1e7;
}

} // namespace

TEST_F(UnixTest, PathsWithANulAreNotFound) {
  // All eight bytes must come back in the error, which shows that the path wasn't cut to "dir".
  std::string bad("dir\0name", 8);
  struct {
    const char *name;
    // Each call receives the path under test as its argument. For link and symlink that is the new
    // name, not the target.
    std::function<void(value)> call;
  } cases[] = {
      {"access", [](value p) { vorn_unix_access(p, Val_emptylist); }},
      {"chmod", [](value p) { vorn_unix_chmod(p, Val_int(0666)); }},
      {"chdir", [](value p) { vorn_unix_chdir(p); }},
      {"mkdir", [](value p) { vorn_unix_mkdir(p, Val_int(0777)); }},
      {"rmdir", [](value p) { vorn_unix_rmdir(p); }},
      {"unlink", [](value p) { vorn_unix_unlink(p); }},
      {"rename", [](value p) { vorn_unix_rename(p, str("x")); }},
      {"link", [](value p) { vorn_unix_link(Val_none, str("x"), p); }},
      {"symlink", [](value p) { vorn_unix_symlink(Val_false, str("x"), p); }},
      {"readlink", [](value p) { vorn_unix_readlink(p); }},
      {"realpath", [](value p) { vorn_unix_realpath(p); }},
      {"utimes", [](value p) { vorn_unix_utimes(p, vorn_copy_double(0), vorn_copy_double(0)); }},
      {"opendir", [](value p) { vorn_unix_findfirst(p); }},
  };
  // The name column is the one reported in the error, which is why findfirst is listed as
  // "opendir".
  for (auto &c : cases)
    EXPECT_EQ(unix_raised([&] { c.call(bytes_value(bad)); }), unix_error_text(ENOENT, c.name, bad));
}

TEST_F(UnixTest, MissingFilesNameTheCallAndThePath) {
  // Nothing creates this name, so each call has to fail on the lookup itself.
  std::string missing = temp_path("missing");
  struct {
    const char *name;
    std::function<void(value)> call;
  } cases[] = {
      {"access", [](value p) { vorn_unix_access(p, perms({F_OK_V})); }},
      {"chmod", [](value p) { vorn_unix_chmod(p, Val_int(0666)); }},
      {"chdir", [](value p) { vorn_unix_chdir(p); }},
      {"rmdir", [](value p) { vorn_unix_rmdir(p); }},
      {"unlink", [](value p) { vorn_unix_unlink(p); }},
      {"rename", [](value p) { vorn_unix_rename(p, str((temp_path("elsewhere")).c_str())); }},
      {"readlink", [](value p) { vorn_unix_readlink(p); }},
      {"realpath", [](value p) { vorn_unix_realpath(p); }},
      {"utimes", [](value p) { vorn_unix_utimes(p, vorn_copy_double(0), vorn_copy_double(0)); }},
  };
  for (auto &c : cases)
    EXPECT_EQ(unix_raised([&] { c.call(str(missing.c_str())); }), unix_error_text(ENOENT, c.name, missing));
}

TEST_F(UnixTest, AccessAndPermissions) {
  std::string file = temp_path("access");
  write_file(file, "data");
  // Succeeds by not raising, as do the other bare calls in these tests.
  vorn_unix_access(str(file.c_str()), perms({R_OK_V, W_OK_V, X_OK_V, F_OK_V}));
  vorn_unix_chmod(str(file.c_str()), Val_int(0444));
  // Mode 0444 has no write bit, so only the write check fails.
  EXPECT_EQ(unix_raised([&] { vorn_unix_access(str(file.c_str()), perms({W_OK_V})); }),
            unix_error_text(EACCES, "access", file));
  vorn_unix_access(str(file.c_str()), perms({X_OK_V}));  // execute is checked as read
  vorn_unix_chmod(str(file.c_str()), Val_int(0666));
  // Shows that 0666 has lifted the read-only state set above.
  vorn_unix_access(str(file.c_str()), perms({W_OK_V}));
  vorn_unix_unlink(str(file.c_str()));
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(UnixTest, DirectoriesAndTheirListing) {
  std::string dir = temp_path("dir");
  vorn_unix_mkdir(str(dir.c_str()), Val_int(0));  // no permissions, still usable
  write_file(dir + "\\a.txt", "a");
  write_file(dir + "\\b.txt", "b");
  // The system's own "." and ".." are listed too, not filtered out.
  EXPECT_EQ(listing(dir + "\\*"), (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
  EXPECT_EQ(listing(dir + "\\b*"), std::vector<std::string>{"b.txt"});
  // An existing directory without a match is an empty listing, so findfirst itself raises
  // End_of_file. A missing directory, below, is a Unix error, and that one carries no path.
  EXPECT_EQ(raised_text([&] { vorn_unix_findfirst(str((dir + "\\*.none").c_str())); }), "End_of_file");
  EXPECT_EQ(unix_raised([&] { vorn_unix_findfirst(str((dir + "\\missing\\*").c_str())); }),
            unix_error_text(ENOENT, "opendir"));
  EXPECT_EQ(unix_raised([&] { vorn_unix_mkdir(str(dir.c_str()), Val_int(0777)); }),
            unix_error_text(EEXIST, "mkdir", dir));
  // The directory still holds two files.
  EXPECT_EQ(unix_raised([&] { vorn_unix_rmdir(str(dir.c_str())); }),
            unix_error_text(ENOTEMPTY, "rmdir", dir));

  // The current directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow.
  rooted cwd(vorn_unix_getcwd(Val_unit));
  vorn_unix_chdir(str(dir.c_str()));
  // The relative name only resolves if chdir took effect.
  EXPECT_EQ(read_file("a.txt"), "a");
  // Must come before the rmdir below, because Windows won't remove a directory that a process is
  // using as its current one.
  vorn_unix_chdir(cwd.v);
  EXPECT_EQ(text(vorn_unix_getcwd(Val_unit)), text(cwd.v));

  vorn_unix_unlink(str((dir + "\\a.txt").c_str()));
  vorn_unix_unlink(str((dir + "\\b.txt").c_str()));
  vorn_unix_rmdir(str(dir.c_str()));
  EXPECT_EQ(GetFileAttributesA(dir.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(UnixTest, RenameReplacesFiles) {
  std::string a = temp_path("rename-a"), b = temp_path("rename-b"), dir = temp_path("rename-dir");
  write_file(a, "first");
  write_file(b, "second");
  // The target already exists and is replaced without an error.
  vorn_unix_rename(str(a.c_str()), str(b.c_str()));
  EXPECT_EQ(read_file(a), "<missing>");
  EXPECT_EQ(read_file(b), "first");
  vorn_unix_mkdir(str(dir.c_str()), Val_int(0777));
  // A directory can't replace a file. The error names the source path, and both entries remain for
  // the cleanup below.
  EXPECT_EQ(unix_raised([&] { vorn_unix_rename(str(dir.c_str()), str(b.c_str())); }),
            unix_error_text(ENOTDIR, "rename", dir));
  vorn_unix_rmdir(str(dir.c_str()));
  vorn_unix_unlink(str(b.c_str()));
}

TEST_F(UnixTest, HardLinks) {
  std::string target = temp_path("link-target"), link = temp_path("link");
  write_file(target, "shared");
  vorn_unix_link(Val_none, str(target.c_str()), str(link.c_str()));
  EXPECT_EQ(read_file(link), "shared");
  // The error carries the new name, not the target's.
  EXPECT_EQ(unix_raised([&] { vorn_unix_link(Val_none, str(target.c_str()), str(link.c_str())); }),
            unix_error_text(EEXIST, "link", link));
  std::string other = temp_path("link-other");
  // The first argument says whether to follow links: Some false isn't supported and gives ENOSYS,
  // while None and Some true both work.
  EXPECT_EQ(unix_raised([&] {
              vorn_unix_link(vorn_alloc_some(Val_false), str(target.c_str()), str(other.c_str()));
            }),
            unix_error_text(ENOSYS, "link", other));
  vorn_unix_link(vorn_alloc_some(Val_true), str(target.c_str()), str(other.c_str()));
  // All three names refer to one file, so each has to be removed.
  for (auto &p : {target, link, other}) vorn_unix_unlink(str(p.c_str()));
}

TEST_F(UnixTest, CanonicalNamesAndLinksOfRegularFiles) {
  std::string file = temp_path("real");
  write_file(file, "x");
  std::string real = text(vorn_unix_realpath(str(file.c_str())));
  EXPECT_EQ(real.substr(0, 4), "\\\\?\\");
  // Only the last component, with its backslash, is compared: the directories before it may be
  // spelled differently in the canonical name.
  std::string name = file.substr(file.rfind('\\'));
  EXPECT_EQ(real.substr(real.size() - name.size()), name);
  // A regular file exists but isn't a link, so the error is EINVAL rather than ENOENT.
  EXPECT_EQ(unix_raised([&] { vorn_unix_readlink(str(file.c_str())); }),
            unix_error_text(EINVAL, "readlink", file));
  vorn_unix_unlink(str(file.c_str()));
}

// The system may refuse symbolic links to this process (has_symlink says so); where it
// allows them, the link reads back its target.
TEST_F(UnixTest, SymbolicLinks) {
  if (!Bool_val(vorn_unix_has_symlink(Val_unit)))
    GTEST_SKIP() << "this process may not create symbolic links";
  std::string target = temp_path("symlink-target"), link = temp_path("symlink");
  write_file(target, "x");
  // Val_false makes a link to a file, not to a directory.
  vorn_unix_symlink(Val_false, str(target.c_str()), str(link.c_str()));
  // Looks only for the file's own name, so the form of the path before it doesn't matter.
  EXPECT_NE(text(vorn_unix_readlink(str(link.c_str()))).find("symlink-target"), std::string::npos);
  // Removes the link and leaves the target, which needs its own unlink.
  vorn_unix_unlink(str(link.c_str()));
  vorn_unix_unlink(str(target.c_str()));
}

TEST_F(UnixTest, FileTimes) {
  std::string file = temp_path("times");
  write_file(file, "x");
  // The half second shows that fractions are kept; 100.5 is exact in binary, so the next check can
  // use equality.
  vorn_unix_utimes(str(file.c_str()), vorn_copy_double(1e9), vorn_copy_double(1e9 + 100.5));
  EXPECT_EQ(modification_time(file), 1e9 + 100.5);
  // Two zeros mean the current time, not 1970.
  vorn_unix_utimes(str(file.c_str()), vorn_copy_double(0), vorn_copy_double(0));
  // Five seconds allow for the delay between setting the time and reading the clock.
  EXPECT_LT(std::fabs(modification_time(file) - (double)time(nullptr)), 5.0);
  vorn_unix_unlink(str(file.c_str()));
}
