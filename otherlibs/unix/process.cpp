// Processes: creation with the caller's standard handles, waiting and termination. Process
// identifiers are process handles.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

namespace {

// What process creation allocates, released on every path out.
struct creation {
  wchar_t *exefile = nullptr, *cmdline = nullptr, *env = nullptr;
  HANDLE temporary[3] = {nullptr, nullptr, nullptr};

  void release() {
    vorn_stat_free(exefile);
    vorn_stat_free(cmdline);
    vorn_stat_free(env);
    for (HANDLE h : temporary)
      if (h != nullptr) CloseHandle(h);
  }
};

// The environment block: the entries as given, each ending with a NUL, then the NUL that ends
// the block (and one more, so that an empty block is well formed too).
wchar_t *environment_block(value env) {
  asize_t units;
  wchar_t *converted = vorn_stat_char_array_to_utf16(String_val(env), vorn_string_length(env), &units);
  wchar_t *block = (wchar_t *)vorn_stat_resize(converted, (units + 2) * sizeof(wchar_t));
  block[units] = block[units + 1] = 0;
  return block;
}

// The handle itself when it is inheritable, else an inheritable duplicate kept in *temporary;
// 0 with the Windows error in *err on failure.
HANDLE ensure_inheritable(HANDLE h, HANDLE *temporary, DWORD *err) {
  DWORD flags;
  if (!GetHandleInformation(h, &flags)) {
    *err = GetLastError();
    return nullptr;
  }
  if (flags & HANDLE_FLAG_INHERIT) return h;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h, self, temporary, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    *err = GetLastError();
    return nullptr;
  }
  return *temporary;
}

// Whether this process has a console to share with the child.
bool has_console() {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Starts the process; 0 on success, else the Windows error.
DWORD start(creation &c, value fd1, value fd2, value fd3, HANDLE *process) {
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE *std_handles[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
  value fds[3] = {fd1, fd2, fd3};
  DWORD err = 0;
  for (int i = 0; i < 3; i++) {
    *std_handles[i] = ensure_inheritable(Handle_val(fds[i]), &c.temporary[i], &err);
    if (*std_handles[i] == nullptr) return err;
  }
  DWORD creation_flags = CREATE_UNICODE_ENVIRONMENT;
  if (!has_console()) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    creation_flags |= CREATE_NEW_CONSOLE;
  }
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(c.exefile, c.cmdline, nullptr, nullptr, TRUE, creation_flags, c.env, nullptr,
                      &si, &pi))
    return GetLastError();
  CloseHandle(pi.hThread);
  *process = pi.hProcess;
  return 0;
}

value exited(int code) { return vorn_alloc_1(0, Val_int(code)); }

value wait_result(value pid, int code) {
  VORN_PARAM1(pid);
  VORN_LOCAL1(status);
  status = exited(code);
  VORN_RETURN(vorn_alloc_2(0, pid, status));
}

} // namespace

VORN_PRIM value vorn_unix_create_process_native(value cmd, value cmdline, value env, value fd1,
                                                value fd2, value fd3) {
  vorn_unix_check_path(cmd, "create_process");
  if (strlen(String_val(cmdline)) != vorn_string_length(cmdline))
    vorn_unix_error(EINVAL, "create_process", cmdline);
  creation c;
  wchar_t *wcmd = vorn_stat_strdup_to_utf16(String_val(cmd));
  c.exefile = vorn_search_exe_in_path(wcmd);
  vorn_stat_free(wcmd);
  c.cmdline = vorn_stat_strdup_to_utf16(String_val(cmdline));
  if (wcslen(c.cmdline) >= vorn_unix_max_command_line) {
    c.release();
    vorn_unix_error(E2BIG, "create_process", cmd);
  }
  if (Is_block(env)) c.env = environment_block(Field(env, 0));
  HANDLE process = nullptr;
  DWORD err = start(c, fd1, fd2, fd3, &process);
  c.release();
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("create_process", cmd);
  }
  return Val_long((intnat)(uintptr_t)process);
}

VORN_PRIM value vorn_unix_create_process(value *argv, int) {
  return vorn_unix_create_process_native(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
}

VORN_PRIM value vorn_unix_terminate_process(value pid) {
  return Val_bool(TerminateProcess((HANDLE)(uintptr_t)Long_val(pid), 1067));
}

// The wait flags WNOHANG and WUNTRACED; only WNOHANG has an effect here.
static constexpr int wait_flag_table[] = {1, 2};
constexpr int WAIT_NO_HANG = 1;

VORN_PRIM value vorn_unix_waitpid(value vflags, value pid) {
  HANDLE h = (HANDLE)(uintptr_t)Long_val(pid);
  DWORD r;
  if (vorn_convert_flag_list(vflags, wait_flag_table) & WAIT_NO_HANG) {
    r = WaitForSingleObject(h, 0);
    if (r == WAIT_TIMEOUT) return wait_result(Val_int(0), 0);
  } else {
    vorn_enter_blocking_section();
    r = WaitForSingleObject(h, INFINITE);
    vorn_leave_blocking_section();
  }
  DWORD code;
  if (r == WAIT_FAILED || !GetExitCodeProcess(h, &code)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("waitpid", 0);
  }
  if (code == STILL_ACTIVE) return wait_result(Val_int(0), 0);
  CloseHandle(h);
  return wait_result(pid, (int)code);
}

VORN_PRIM value vorn_unix_system(value cmd) {
  if (strlen(String_val(cmd)) != vorn_string_length(cmd)) vorn_unix_error(EINVAL, "system", 0);
  wchar_t *wcmd = vorn_stat_strdup_to_utf16(String_val(cmd));
  vorn_enter_blocking_section();
  _flushall();
  int status = _wsystem(wcmd);
  vorn_leave_blocking_section();
  int err = errno;
  vorn_stat_free(wcmd);
  if (status == -1) vorn_unix_error(err, "system", 0);
  return exited(status);
}
