// Loading: the fatal errors of vorn_load_code and vorn_build_primitive_table, and the
// directories that ld.conf files list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include "vorn/dynlink.h"
#include "vorn/fix_code.h"
#include "vorn/host.h"
#include "vorn/memory.h"

namespace {

// Feeds the loader small files written to a temporary directory, and a made-up primitive name,
// then checks how it reacts. The fatal cases run as death tests, since the process does not
// survive them. The `ld.conf` case compares the resulting directory list, converted from the
// platform's character type, with the expected one.
std::string temp_path(const std::string &name) {
  const char *dir = getenv("TEMP");
  if (dir == nullptr) dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

void write(const std::string &path, const std::string &bytes) {
  // Binary mode keeps the line endings as given, which the `\r\n` line of the `ld.conf` test
  // depends on.
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string of_os(const char_os *s) {
  char *u = vorn_stat_strdup_noexc_of_os(s);
  std::string r = u;
  vorn_stat_free(u);
  return r;
}

} // namespace

// A file of `bytes` bytes loaded as a CODE section of `len` bytes.
TEST(LoadingDeathTest, CodeSectionsThatCannotBeLoaded) {
  struct {
    size_t bytes;
    asize_t len;
    const char *message;
  } cases[] = {{6, 12, "Fatal error: truncated bytecode file"},
               {3, 3, "Fatal error: section `CODE' holds no instruction"},
               {0, 0, "Fatal error: section `CODE' holds no instruction"}};
  std::string path = temp_path("vorn_short_code");
  for (const auto &c : cases) {
    write(path, std::string(c.bytes, '\0'));
    EXPECT_DEATH(
        {
          int fd = open(path.c_str(), O_RDONLY);
          vorn_load_code(fd, c.len);
        },
        c.message);
  }
  remove(path.c_str());
}

TEST(LoadingDeathTest, UnknownPrimitiveIsFatal) {
  // The explicit NUL and the literal's own leave an empty string after the name.
  static char names[] = "vorn_no_such_primitive\0";
  EXPECT_DEATH(vorn_build_primitive_table(nullptr, nullptr, names),
               "Fatal error: unknown C primitive `vorn_no_such_primitive'");
}

TEST(Loading, LdConfDirectories) {
  // A location with a trailing separator; its ld.conf with every kind of line.
  std::string dir = temp_path("vorn_ldconf");
#ifdef _WIN32
  _mkdir(dir.c_str());
  const std::string sep = "\\";
#else
  mkdir(dir.c_str(), 0700);
  const std::string sep = "/";
#endif
  // A leading `.` or `..` component is resolved against the location, `.hidden` is not such a
  // component, and the blank line and the carriage return leave no trace.
  write(dir + "/ld.conf", ".\n./sub\n\n..\n../up\n.hidden\n/abs/dir\r\nplain\n");
  char_os *location = vorn_stat_strdup_noexc_to_os((dir + "/").c_str());
  ext_table table;
  vorn_ext_table_init(&table, 8);
  char_os *block = vorn_parse_ld_conf(location, &table);
  std::vector<std::string> got;
  // The entries are copied into C++ strings before `block` and the table are released.
  for (int i = 0; i < table.size; i++) got.push_back(of_os((const char_os *)table.contents[i]));
  std::vector<std::string> expected = {dir, dir + "/sub", dir + sep + "..", dir + sep + "../up",
                                       ".hidden", "/abs/dir", "plain"};
  EXPECT_EQ(got, expected);
  vorn_stat_free(block);
  vorn_ext_table_free(&table, 0);

  // A location without ld.conf adds nothing.
  remove((dir + "/ld.conf").c_str());
  vorn_ext_table_init(&table, 8);
  block = vorn_parse_ld_conf(location, &table);
  EXPECT_EQ(table.size, 0);
  vorn_stat_free(block);
  vorn_ext_table_free(&table, 0);
  vorn_stat_free(location);
  // Succeeds only on an empty directory, hence after `ld.conf` is removed.
  rmdir(dir.c_str());
}
