// The Unix tests' program: GoogleTest, or, with a first argument "--child", a child program of
// the process tests (process_test.cpp) doing what its second argument names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>

int unix_test_child(int argc, wchar_t **argv);

int wmain(int argc, wchar_t **argv) {
  if (argc >= 3 && wcscmp(argv[1], L"--child") == 0) return unix_test_child(argc - 2, argv + 2);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
