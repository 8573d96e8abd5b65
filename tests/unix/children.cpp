// The child programs of the process tests, selected by name, with binary standard streams:
//   args ARG...   prints each argument between brackets, one a line
//   cmdline       prints its command line exactly as it received it
//   echo          copies its standard input to its standard output, then "err" to standard error
//   env NAME      prints the variable's value, or "unset"
//   exec PRIM ARG...  replaces itself, through the primitive PRIM (execv or execvp), with the
//                 child "args ARG...", or prints what PRIM raised
//   exec-wide PRIM N  the same with one argument of N characters U+00E9 (one UTF-16 unit each)
//   handle N      prints "open" if the handle numbered N is an open pipe, else "closed" (a
//                 pipe, so that a handle of the child's own at that number does not count)
//   lock PATH     opens the file, prints "waiting", takes the library's waiting exclusive lock
//                 on all of it, prints "locked"
//   exit N        exits with status N
//   sleep         sleeps for a minute
int unix_test_child(int argc, wchar_t **argv);

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <fcntl.h>
#include <io.h>

#include "unix_fixture.h"
#include "vorn/alloc.h"
#include "vorn/host.h"

VORN_PRIM value vorn_unix_open(value path, value flags, value perm);
VORN_PRIM value vorn_unix_lockf(value fd, value cmd, value len);
VORN_PRIM value vorn_unix_execv(value path, value args);
VORN_PRIM value vorn_unix_execvp(value path, value args);

// Locks the whole file as a second process would.
static void lock_file(const wchar_t *path) {
  unix_test_start();
  rooted flags(vorn_alloc_2(0, Val_int(2), Val_emptylist));  // O_RDWR
  rooted fd(vorn_unix_open(vorn_copy_string_of_utf16(path), flags.v, Val_int(0600)));
  puts("waiting");
  fflush(stdout);
  vorn_unix_lockf(fd.v, Val_int(1), Val_int(0));  // F_LOCK
  puts("locked");
}

static void exec_args(const wchar_t *prim, int argc, const wchar_t *const *argv) {
  unix_test_start();
  std::wstring self = self_path();
  const wchar_t *head[] = {self.c_str(), L"--child", L"args"};
  rooted args(vorn_alloc(3 + argc, 0));
  for (int i = 0; i < 3 + argc; i++) {
    value s = vorn_copy_string_of_utf16(i < 3 ? head[i] : argv[i - 3]);
    Store_field(args.v, i, s);
  }
  rooted path(Field(args.v, 0));
  value (*exec)(value, value) = wcscmp(prim, L"execvp") == 0 ? vorn_unix_execvp : vorn_unix_execv;
  puts(unix_raised([&] { exec(path.v, args.v); }).c_str());
}

static void print_utf8(const wchar_t *s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string buf(n > 0 ? n : 1, '\0');
  n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf.data(), n, nullptr, nullptr);
  fputs(n > 0 ? buf.c_str() : "?", stdout);
}

int unix_test_child(int argc, wchar_t **argv) {
  const wchar_t *mode = argv[0];
  for (FILE *f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
  if (wcscmp(mode, L"args") == 0) {
    for (int i = 1; i < argc; i++) {
      putchar('[');
      print_utf8(argv[i]);
      puts("]");
    }
  } else if (wcscmp(mode, L"cmdline") == 0) {
    print_utf8(GetCommandLineW());
  } else if (wcscmp(mode, L"echo") == 0) {
    for (int c; (c = getchar()) != EOF;) putchar(c);
    fputs("err\n", stderr);
  } else if (wcscmp(mode, L"env") == 0 && argc == 2) {
    const wchar_t *v = _wgetenv(argv[1]);
    print_utf8(v != nullptr ? v : L"unset");
  } else if (wcscmp(mode, L"exec") == 0 && argc >= 2) {
    exec_args(argv[1], argc - 2, argv + 2);
  } else if (wcscmp(mode, L"exec-wide") == 0 && argc == 3) {
    std::wstring wide(wcstoul(argv[2], nullptr, 10), L'\u00e9');
    const wchar_t *arg = wide.c_str();
    exec_args(argv[1], 1, &arg);
  } else if (wcscmp(mode, L"handle") == 0 && argc == 2) {
    HANDLE h = (HANDLE)(uintptr_t)wcstoul(argv[1], nullptr, 10);
    puts(GetFileType(h) == FILE_TYPE_PIPE ? "open" : "closed");
  } else if (wcscmp(mode, L"lock") == 0 && argc == 2) {
    lock_file(argv[1]);
  } else if (wcscmp(mode, L"exit") == 0 && argc == 2) {
    return _wtoi(argv[1]);
  } else if (wcscmp(mode, L"sleep") == 0) {
    Sleep(60000);
  } else {
    fwprintf(stderr, L"unknown child mode %ls\n", mode);
    return 100;
  }
  return 0;
}
