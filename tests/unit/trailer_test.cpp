// Opening candidate program files and reading their trailer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "vorn/startup.h"

namespace {

// Writes byte strings to uniquely named temporary files and passes each path to vorn_attempt_open
// through a mutable copy of its name, then checks the returned status or the section count read
// from the trailer.
std::string temp_file(const std::string &bytes) {
  static int counter = 0;
  std::string path = ::testing::TempDir() + "vorn_trailer_" + std::to_string(getpid()) + "_" +
                     std::to_string(counter++);
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

int attempt(const std::string &path, exec_trailer *trail) {
#ifdef _WIN32
  std::wstring wide(path.begin(), path.end());
  char_os *name = wide.data();
#else
  std::string copy = path;
  char_os *name = copy.data();
#endif
  int fd = vorn_attempt_open(&name, trail, 0);
  if (fd >= 0) close(fd);
  return fd;
}

} // namespace

TEST(Trailer, OpenResults) {
  exec_trailer trail;
  EXPECT_EQ(attempt(temp_file("short"), &trail), BAD_BYTECODE);
  EXPECT_EQ(attempt(temp_file(std::string("\0\0\0\2", 4) + "Vorn1999X038"), &trail), WRONG_MAGIC);
  EXPECT_EQ(attempt(::testing::TempDir() + "no_such_file_here", &trail), FILE_NOT_FOUND);
  // The file ends in the 4-byte big-endian count 1*256 + 2 = 258 and the 12-byte magic; the
  // leading "prefix" shows that they are located from the end.
  EXPECT_GE(attempt(temp_file(std::string("prefix\0\0\1\2", 10) + "Vorn1999X037"), &trail), 0);
  EXPECT_EQ(trail.num_sections, 258u);
}
