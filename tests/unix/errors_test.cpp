// Error codes and values, the Unix_error exception and the error texts.
#include <cerrno>
#include <cstring>

#include "unix_fixture.h"
#include "vorn/alloc.h"

// Follows error numbers through the library: from Windows codes to errno, from codes to
// constructor values and back, and on into exceptions and message texts. Positive codes are errno
// values, while negative ones are negated Windows errors. A code without a constant constructor is
// carried in a block and must come back unchanged.
TEST_F(UnixTest, ErrorValuesOfCodes) {
  EXPECT_EQ(vorn_unix_error_of_code(22), Val_int(12));      // EINVAL
  EXPECT_EQ(vorn_unix_error_of_code(7), Val_int(0));        // E2BIG
  EXPECT_EQ(vorn_unix_error_of_code(-10035), Val_int(37));  // EWOULDBLOCK
  EXPECT_EQ(vorn_unix_error_of_code(-534), Val_int(67));    // EOVERFLOW
  value unknown = vorn_unix_error_of_code(999);
  ASSERT_TRUE(Is_block(unknown));
  EXPECT_EQ(Tag_val(unknown), 0u);
  EXPECT_EQ(Field(unknown, 0), Val_int(999));
  // The block keeps the number itself, so 999 survives the round trip.
  EXPECT_EQ(vorn_unix_code_of_unix_error(unknown), 999);
  // Every constant constructor stands for a code that maps back to it.
  for (int i = 0; i < 68; i++)
    EXPECT_EQ(vorn_unix_error_of_code(vorn_unix_code_of_unix_error(Val_int(i))), Val_int(i)) << i;
}

TEST_F(UnixTest, WindowsErrorsMapToErrnoOrTheirNegation) {
  struct {
    DWORD win;
    int err;
  } cases[] = {{6, EBADF}, {2, ENOENT}, {25, EACCES}, {19, EACCES}, {36, EACCES}, {37, -37},
               {1234, -1234}, {183, EEXIST}, {10013, EACCES}, {10035, -10035}, {534, -534}};
  for (auto c : cases) {
    // Cleared first, so that a value left by the previous case cannot pass for this one.
    errno = 0;
    // 19 and 36 map to EACCES but 37 gives -37, which pins the upper end of that range.
    vorn_win32_maperr(c.win);
    EXPECT_EQ(errno, c.err) << c.win;
  }
}

TEST_F(UnixTest, RaisingHelpersNameTheCallAndItsArgument) {
  EXPECT_EQ(unix_raised([] { vorn_unix_error(EACCES, "open", str("a.txt")); }),
            unix_error_text(EACCES, "open", "a.txt"));
  // A zero argument means none, and the text then has an empty one.
  EXPECT_EQ(unix_raised([] { vorn_unix_error(-1234, "lockf", 0); }),
            unix_error_text(-1234, "lockf"));
  EXPECT_EQ(unix_raised([] {
              errno = ENOSPC;
              vorn_uerror("write", 0);
            }),
            unix_error_text(ENOSPC, "write"));
}

TEST_F(UnixTest, PathsWithANulAreRefused) {
  EXPECT_EQ(unix_raised([] { vorn_unix_check_path(str("fine.txt"), "stat"); }), "");
  // The length 5 is given explicitly because the text contains a NUL; the error carries all five
  // bytes.
  EXPECT_EQ(unix_raised([] { vorn_unix_check_path(vorn_alloc_initialized_string(5, "ab\0cd"), "stat"); }),
            unix_error_text(ENOENT, "stat", std::string("ab\0cd", 5)));
}

TEST_F(UnixTest, ErrorMessages) {
  EXPECT_EQ(text(vorn_unix_error_message(Val_int(20))), strerror(ENOENT));
  // A Windows error without a POSIX equivalent has the system's text of that error.
  wchar_t wbuf[512];
  // Asks the system for its own text of error 2, so the comparison holds in any display language.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                           0, wbuf, 512, nullptr);
  ASSERT_GT(n, 0u);
  char expected[1024];
  int m = WideCharToMultiByte(CP_UTF8, 0, wbuf, (int)n, expected, sizeof expected, nullptr, nullptr);
  // -2 is not ENOENT: it stays a Windows error, and its sign selects the system's text over
  // strerror's.
  EXPECT_EQ(text(vorn_unix_error_message(vorn_unix_error_of_code(-2))), std::string(expected, m));
  // One the system does not know.
  EXPECT_EQ(text(vorn_unix_error_message(vorn_unix_error_of_code(-0x2abcdef))),
            "unknown error #-44813807");
}
