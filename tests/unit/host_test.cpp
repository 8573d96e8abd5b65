// The host layer: text conversion, wildcard expansion, directories and bounded formatting.
#include <gtest/gtest.h>

#include <ctime>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime_fixture.h"
#include "vorn/host.h"
#include "vorn/memory.h"

#ifdef _WIN32
#include <windows.h>
// Pastes an L in front of a literal, so that one test source yields wide strings here and narrow
// ones elsewhere.
#define OS(x) L##x
#else
#include <sys/stat.h>
#include <unistd.h>
#define OS(x) x
#endif

namespace {
class Host : public ::testing::Test {
protected:
  void SetUp() override { vorn_test_start_runtime(); }
};

// A fresh empty directory under the temporary directory.
// A directory of this run's own: process ids repeat across runs, so the time is part of the name.
std::string scratch_dir(const char *name) {
  // The name, the time in seconds and the process id make up the path, so two calls in one process
  // need different names to be sure of different directories.
  std::string unique = std::string(name) + "-" + std::to_string((long long)time(nullptr));
#ifdef _WIN32
  char tmp[MAX_PATH + 1];
  GetTempPathA(sizeof tmp, tmp);
  std::string dir = std::string(tmp) + "vorn-host-" + unique + "-" +
                    std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
#else
  std::string dir = std::string("/tmp/vorn-host-") + unique + "-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
#endif
  return dir;
}

void touch(const std::string &path) { fclose(fopen(path.c_str(), "w")); }
} // namespace

TEST_F(Host, SnprintfTruncatesAndReturnsTheFullLength) {
  struct {
    const char *text;
    asize_t size;
    const char *kept;
  } cases[] = {
      {"abcde", 4, "abc"}, {"abcd", 4, "abc"}, {"abc", 4, "abc"}, {"", 4, ""}, {"abcde", 1, ""},
  };
  for (const auto &c : cases) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vorn_snprintf(buf, c.size, "%s", c.text), (int)strlen(c.text)) << c.text;
    EXPECT_STREQ(buf, c.kept) << c.text << " in " << c.size;
  }
  char untouched = 'x';
  EXPECT_EQ(vorn_snprintf(&untouched, 0, "%d", 12345), 5);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(Host, ReadDirectory) {
  std::string dir = scratch_dir("empty");
  char_os *d = vorn_stat_strdup_to_os(dir.c_str());
  ext_table t;
  vorn_ext_table_init(&t, 4);
  EXPECT_EQ(vorn_read_directory(d, &t), 0);
  // The entries "." and ".." are not reported, so a new directory gives an empty table.
  EXPECT_EQ(t.size, 0);
  char_os *missing = vorn_stat_strdup_to_os((dir + "/missing").c_str());
  EXPECT_EQ(vorn_read_directory(missing, &t), -1);
  touch(dir + "/one");
  // The same table is used again; it is still empty after the failed call, so the new file is its
  // only entry.
  EXPECT_EQ(vorn_read_directory(d, &t), 0);
  ASSERT_EQ(t.size, 1);
  EXPECT_STREQ((char *)t.contents[0], "one");
  // The flag 1 frees the entries along with the table. The search path test passes 0 because its
  // entry is a literal.
  vorn_ext_table_free(&t, 1);
  vorn_stat_free(d);
  vorn_stat_free(missing);
}

TEST_F(Host, SearchInPathDoesNotSearchNamesWithASlash) {
  ext_table t;
  vorn_ext_table_init(&t, 4);
  vorn_ext_table_add(&t, (void *)OS("/nonexistent"));
  char_os *found = vorn_search_in_path(&t, OS("a/b"));
  // Four characters take in the terminator, and memcmp works for both character widths.
  EXPECT_EQ(memcmp(found, OS("a/b"), 4 * sizeof(char_os)), 0);
  vorn_stat_free(found);
  vorn_ext_table_free(&t, 0);
}

#ifdef _WIN32
TEST_F(Host, InvalidUtf8FallsBackToTheAnsiCodePage) {
  const char latin1[] = "caf\xE9";  // not UTF-8
  wchar_t *w = vorn_stat_strdup_to_os(latin1);
  wchar_t expected[8];
  // The expected text comes from the same code page conversion, so the test does not depend on
  // which code page the machine uses.
  MultiByteToWideChar(CP_ACP, 0, latin1, -1, expected, 8);
  EXPECT_EQ(wcscmp(w, expected), 0);
  EXPECT_EQ(wcslen(w), 4u);
  vorn_stat_free(w);
  wchar_t *utf8 = vorn_stat_strdup_to_os("caf\xC3\xA9");
  EXPECT_EQ(wcscmp(utf8, L"caf\u00E9"), 0);
  vorn_stat_free(utf8);
}

TEST_F(Host, InvalidUtf16RaisesSysError) {
  // 0xD800 must be followed by a low surrogate, and 'b' is not one.
  const wchar_t lone_surrogate[] = {L'a', 0xD800, L'b', 0};
  value raised = vorn_test_raised([&] { vorn_stat_strdup_of_os(lone_surrogate); });
  // rfind from position 0 matches only at the start, so this tests the prefix.
  EXPECT_EQ(vorn_test_describe(raised).rfind("Sys_error: ", 0), 0u) << vorn_test_describe(raised);
  EXPECT_EQ(vorn_stat_strdup_noexc_of_os(lone_surrogate), nullptr);
}

TEST_F(Host, WildcardExpansion) {
  std::string dir = scratch_dir("glob");
  touch(dir + "\\a.txt");
  touch(dir + "\\b.txt");
  touch(dir + "\\c.dat");
  // The patterns are relative, so the test moves into its directory; the process stays there
  // afterwards.
  SetCurrentDirectoryA(dir.c_str());
  CreateDirectoryA("src", nullptr);
  touch("src\\x.txt");
  wchar_t prog[] = L"prog", star[] = L"*.txt", sub[] = L"src\\*.txt", none[] = L"*.none";
  wchar_t *args[] = {prog, star, sub, none, nullptr};
  int argc = 4;
  wchar_t **argv = args;
  vorn_expand_command_line(&argc, &argv);
  // Four arguments become five: the program name, two matches for *.txt, one for src\*.txt, and
  // *.none, which matches nothing and is passed on as written.
  ASSERT_EQ(argc, 5);
  EXPECT_EQ(wcscmp(argv[0], L"prog"), 0);
  // The order of matches within a pattern is left open.
  EXPECT_TRUE((wcscmp(argv[1], L"a.txt") == 0 && wcscmp(argv[2], L"b.txt") == 0) ||
              (wcscmp(argv[1], L"b.txt") == 0 && wcscmp(argv[2], L"a.txt") == 0));
  EXPECT_EQ(wcscmp(argv[3], L"src\\x.txt"), 0);
  EXPECT_EQ(wcscmp(argv[4], L"*.none"), 0);
  EXPECT_EQ(argv[5], nullptr);
}

TEST_F(Host, RenamingADirectoryOntoAFileFails) {
  std::string dir = scratch_dir("rename");
  std::string sub = dir + "\\d", file = dir + "\\f";
  CreateDirectoryA(sub.c_str(), nullptr);
  touch(file);
  wchar_t *o = vorn_stat_strdup_to_os(sub.c_str()), *n = vorn_stat_strdup_to_os(file.c_str());
  EXPECT_EQ(vorn_win32_rename(o, n), -1);
  EXPECT_EQ(errno, ENOTDIR);
  vorn_stat_free(o);
  vorn_stat_free(n);
}

bool is_directory(const char *utf8) {
  wchar_t *path = vorn_stat_strdup_to_os(utf8);
  DWORD attrs = GetFileAttributesW(path);
  vorn_stat_free(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before the directory bit is
  // tested.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

int rename_utf8(const std::string &oldpath, const std::string &newpath) {
  wchar_t *o = vorn_stat_strdup_to_os(oldpath.c_str()), *n = vorn_stat_strdup_to_os(newpath.c_str());
  int r = vorn_win32_rename(o, n);
  vorn_stat_free(o);
  vorn_stat_free(n);
  return r;
}

TEST_F(Host, ADirectoryReplacesAnEmptyOneButNotOneInsideItself) {
  std::string dir = scratch_dir("rename-dirs");
  std::string a = dir + "\\a", b = dir + "\\b";
  CreateDirectoryA(a.c_str(), nullptr);
  touch(a + "\\x");
  CreateDirectoryA(b.c_str(), nullptr);
  EXPECT_EQ(rename_utf8(a, b), 0);
  EXPECT_FALSE(is_directory(a.c_str()));
  // A missing file would also fail here, since the error value contains the directory bit; the
  // check thus proves that x moved along with its directory.
  EXPECT_EQ(GetFileAttributesA((b + "\\x").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

  std::string inside = b + "\\sub";
  CreateDirectoryA(inside.c_str(), nullptr);
  // The target is an empty directory, which could otherwise be replaced, but it lies inside the
  // source. The refusal must come before the target is removed, hence the check that it still
  // exists.
  EXPECT_EQ(rename_utf8(b, inside), -1);
  EXPECT_TRUE(is_directory(inside.c_str()));
}

TEST_F(Host, PerUserDirectoriesAreExistingDirectories) {
  value dirs = vorn_win32_xdg_defaults();
  int count = 0;
  for (value l = dirs; l != Val_emptylist; l = Field(l, 1), count++)
    EXPECT_TRUE(is_directory(String_val(Field(l, 0)))) << String_val(Field(l, 0));
  EXPECT_EQ(count, 3);
}

TEST_F(Host, Win32ErrorTable) {
  EXPECT_EQ(vorn_posixerr_of_win32err(2), ENOENT);
  EXPECT_EQ(vorn_posixerr_of_win32err(190), 8);
  EXPECT_EQ(vorn_posixerr_of_win32err(36), 13);
  // 36 and 37 are neighbours on either side of a boundary: the first is mapped and the second,
  // having no mapping, gives 0.
  EXPECT_EQ(vorn_posixerr_of_win32err(37), 0);
  EXPECT_EQ(vorn_posixerr_of_win32err(10066), 41);
}
#endif
