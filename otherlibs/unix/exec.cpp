// The exec family through the C runtime, which starts the new program with its table of
// descriptors (those not marked non-inheritable) and ends this process; and the immediate exit.
#include <cerrno>
#include <cstring>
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

typedef intptr_t (*exec_function)(const wchar_t *path, wchar_t **argv, wchar_t **envp);

static intptr_t with_env_execve(const wchar_t *p, wchar_t **a, wchar_t **e) { return _wexecve(p, a, e); }
static intptr_t with_env_execvpe(const wchar_t *p, wchar_t **a, wchar_t **e) { return _wexecvpe(p, a, e); }
static intptr_t without_env_execv(const wchar_t *p, wchar_t **a, wchar_t **) { return _wexecv(p, a); }
static intptr_t without_env_execvp(const wchar_t *p, wchar_t **a, wchar_t **) { return _wexecvp(p, a); }

// Replaces the process, or raises Unix_error(errno, cmdname, path) when the C runtime returns.
VORN_NORETURN static value do_exec(exec_function exec, const char *cmdname, value path, value args, value env) {
  vorn_unix_check_path(path, cmdname);
  check_vect(args, cmdname);
  if (env != 0) check_vect(env, cmdname);
  wchar_t **argv = cstringvect(args);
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
