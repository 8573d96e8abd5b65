// The exec family through the C runtime, which starts the new program on the command line of its
// arguments, each quoted to split back whole, with its table of descriptors (those not marked
// non-inheritable), and ends this process; and the immediate exit.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <process.h>

#include "unixsupport.h"
#include "vorn/host.h"
#include "vorn/memory.h"

// Raises Unix_error(EINVAL, cmdname, element) for an element of the array holding a NUL.
static void check_vect(value arr, const char *cmdname) {
  for (mlsize_t i = 0; i < Wosize_val(arr); i++) {
    value s = Field(arr, i);
    if (strlen(String_val(s)) != vorn_string_length(s)) vorn_unix_error(EINVAL, cmdname, s);
  }
}

// The array of strings as a null-terminated array of UTF-16 strings.
static wchar_t **cstringvect(value arr) {
  mlsize_t size = Wosize_val(arr);
  wchar_t **res = (wchar_t **)vorn_stat_alloc((size + 1) * sizeof(wchar_t *));
  for (mlsize_t i = 0; i < size; i++) res[i] = vorn_stat_strdup_to_utf16(String_val(Field(arr, i)));
  res[size] = nullptr;
  return res;
}

static void cstringvect_free(wchar_t **v) {
  if (v == nullptr) return;
  for (wchar_t **p = v; *p != nullptr; p++) vorn_stat_free(*p);
  vorn_stat_free(v);
}

// The C runtime joins the arguments with spaces into the new program's command line, which the
// program's C runtime splits back at spaces and tabs, taking double quotes away. An argument
// that is empty or holds any of these is therefore written in double quotes, with each double
// quote escaped and each run of backslashes doubled where a double quote (escaped or closing)
// follows it; other backslashes stand for themselves. Stores the written form from out (when
// not null) and returns its length.
static size_t write_quoted(const wchar_t *arg, wchar_t *out) {
  size_t n = 0;
  auto put = [&](wchar_t c, size_t times) {
    for (; times > 0; times--, n++)
      if (out != nullptr) out[n] = c;
  };
  put(L'"', 1);
  size_t backslashes = 0;
  for (const wchar_t *p = arg;; p++) {
    if (*p == L'\\') {
      backslashes++;
      continue;
    }
    bool quote_follows = *p == L'"' || *p == 0;
    put(L'\\', quote_follows ? 2 * backslashes : backslashes);
    backslashes = 0;
    if (*p == 0) break;
    if (*p == L'"') put(L'\\', 1);
    put(*p, 1);
  }
  put(L'"', 1);
  return n;
}

// The argument as the one word of a command line that splits back into exactly it; takes the
// argument, which it frees when it quotes it.
static wchar_t *command_line_word(wchar_t *arg) {
  if (*arg != 0 && wcspbrk(arg, L" \t\"") == nullptr) return arg;
  size_t n = write_quoted(arg, nullptr);
  wchar_t *word = (wchar_t *)vorn_stat_alloc((n + 1) * sizeof(wchar_t));
  write_quoted(arg, word);
  word[n] = 0;
  vorn_stat_free(arg);
  return word;
}

// The length of the command line the C runtime makes of the words: each followed by a space,
// the last by the terminating NUL.
static size_t command_line_length(wchar_t *const *words) {
  size_t n = 0;
  for (wchar_t *const *p = words; *p != nullptr; p++) n += wcslen(*p) + 1;
  return n;
}

typedef intptr_t (*exec_function)(const wchar_t *path, wchar_t **argv, wchar_t **envp);

static intptr_t with_env_execve(const wchar_t *p, wchar_t **a, wchar_t **e) { return _wexecve(p, a, e); }
static intptr_t with_env_execvpe(const wchar_t *p, wchar_t **a, wchar_t **e) { return _wexecvpe(p, a, e); }
static intptr_t without_env_execv(const wchar_t *p, wchar_t **a, wchar_t **) { return _wexecv(p, a); }
static intptr_t without_env_execvp(const wchar_t *p, wchar_t **a, wchar_t **) { return _wexecvp(p, a); }

// Replaces the process, or raises Unix_error(errno, cmdname, path) when the C runtime returns;
// Unix_error(E2BIG, cmdname, path) for a command line the new program would receive cut.
VORN_NORETURN static value do_exec(exec_function exec, const char *cmdname, value path, value args, value env) {
  vorn_unix_check_path(path, cmdname);
  check_vect(args, cmdname);
  if (env != 0) check_vect(env, cmdname);
  wchar_t **argv = cstringvect(args);
  for (wchar_t **p = argv; *p != nullptr; p++) *p = command_line_word(*p);
  if (command_line_length(argv) > vorn_unix_max_command_line) {
    cstringvect_free(argv);
    vorn_unix_error(E2BIG, cmdname, path);
  }
  wchar_t **envp = env == 0 ? nullptr : cstringvect(env);
  wchar_t *wpath = vorn_stat_strdup_to_utf16(String_val(path));
  exec(wpath, argv, envp);
  int err = errno;
  vorn_stat_free(wpath);
  cstringvect_free(argv);
  cstringvect_free(envp);
  vorn_unix_error(err, cmdname, path);
}

VORN_PRIM value vorn_unix_execv(value path, value args) {
  return do_exec(without_env_execv, "execv", path, args, 0);
}

VORN_PRIM value vorn_unix_execve(value path, value args, value env) {
  return do_exec(with_env_execve, "execve", path, args, env);
}

VORN_PRIM value vorn_unix_execvp(value path, value args) {
  return do_exec(without_env_execvp, "execvp", path, args, 0);
}

VORN_PRIM value vorn_unix_execvpe(value path, value args, value env) {
  return do_exec(with_env_execvpe, "execvpe", path, args, env);
}

VORN_PRIM value vorn_unix_exit(value n) { _exit(Int_val(n)); }
