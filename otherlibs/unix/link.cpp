// Hard and symbolic links, and reading a symbolic link.
#include <cerrno>

#include "unixpath.h"
#include "vorn/alloc.h"
#include "vorn/host.h"

// A hard link cannot be made to the link itself rather than the file it names: follow must
// be absent or true.
VORN_PRIM value vorn_unix_link(value follow, value target, value link) {
  if (Is_block(follow) && !Bool_val(Field(follow, 0))) vorn_unix_error(ENOSYS, "link", link);
  vorn_unix_path2_call(target, link, false, "link", [](wchar_t *t, wchar_t *l) {
    return vorn_unix_win32_result(CreateHardLinkW(l, t, nullptr));
  });
  return Val_unit;
}

// ---- Symbolic links ----

// Whether the system's developer mode is on, which lets any user create symbolic links.
static bool developer_mode() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock",
                    0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  DWORD on = 0, type, size = sizeof on;
  LSTATUS r = RegQueryValueExW(key, L"AllowDevelopmentWithoutDevLicense", nullptr, &type,
                               (BYTE *)&on, &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && on != 0;
}

// The flag that developer mode adds to symbolic-link creation, found on first use (-1 until
// then; a race only repeats the query).
static int extra_symlink_flags = -1;

static DWORD symlink_flags() {
  int flags = __atomic_load_n(&extra_symlink_flags, __ATOMIC_ACQUIRE);
  if (flags < 0) {
    flags = developer_mode() ? SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE : 0;
    __atomic_store_n(&extra_symlink_flags, flags, __ATOMIC_RELEASE);
  }
  return (DWORD)flags;
}

VORN_PRIM value vorn_unix_symlink(value to_dir, value target, value link) {
  DWORD flags = symlink_flags() | (Bool_val(to_dir) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  vorn_unix_path2_call(target, link, false, "symlink", [=](wchar_t *t, wchar_t *l) {
    return vorn_unix_win32_result(CreateSymbolicLinkW(l, t, flags) != 0);
  });
  return Val_unit;
}

// Whether the process token holds the privilege (enabled or not).
static bool token_holds_privilege(HANDLE token, const wchar_t *name) {
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  if (size == 0) return false;
  TOKEN_PRIVILEGES *privileges = (TOKEN_PRIVILEGES *)vorn_stat_alloc_noexc(size);
  if (privileges == nullptr) return false;
  bool found = false;
  if (GetTokenInformation(token, TokenPrivileges, privileges, size, &size))
    for (DWORD i = 0; i < privileges->PrivilegeCount && !found; i++)
      found = privileges->Privileges[i].Luid.LowPart == luid.LowPart &&
              privileges->Privileges[i].Luid.HighPart == luid.HighPart;
  vorn_stat_free(privileges);
  return found;
}

VORN_PRIM value vorn_unix_has_symlink(value) {
  if (symlink_flags() != 0) return Val_true;
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Val_false;
  bool held = token_holds_privilege(token, L"SeCreateSymbolicLinkPrivilege");
  CloseHandle(token);
  return Val_bool(held);
}

// ---- Reading a symbolic link ----

// The reparse data of a symbolic link, as FSCTL_GET_REPARSE_POINT gives it (at most
// reparse_data_size bytes); the names are UTF-16 at byte offsets into path.
struct symlink_reparse_data {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  ULONG flags;
  wchar_t path[1];
};
constexpr DWORD reparse_data_size = 16384;

// Reads the reparse data of the path into data: 0, or -1 with errno set (EINVAL for a file
// that is no reparse point, ENOENT when it cannot be opened).
static int read_reparse_data(const wchar_t *path, symlink_reparse_data *data) {
  DWORD attrs = GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return vorn_unix_win32_result(FALSE);
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    return -1;
  }
  DWORD got;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, reparse_data_size,
                            &got, nullptr);
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  if (vorn_unix_win32_result(ok) == -1) return -1;
  if (data->tag != IO_REPARSE_TAG_SYMLINK) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

VORN_PRIM value vorn_unix_readlink(value path) {
  VORN_PARAM1(path);
  VORN_LOCAL1(res);
  wchar_t *p = vorn_unix_wpath(path, "readlink");
  symlink_reparse_data *data = (symlink_reparse_data *)vorn_stat_alloc(reparse_data_size);
  vorn_enter_blocking_section();
  int r = read_reparse_data(p, data);
  vorn_leave_blocking_section();
  vorn_stat_free(p);
  if (r == -1) {
    vorn_stat_free(data);
    vorn_uerror("readlink", path);
  }
  asize_t n;
  char *target = vorn_stat_char_array_of_utf16(
      data->path + data->substitute_offset / sizeof(wchar_t),
      data->substitute_length / sizeof(wchar_t), &n);
  vorn_stat_free(data);
  res = vorn_alloc_initialized_string(n, target);
  vorn_stat_free(target);
  VORN_RETURN(res);
}
