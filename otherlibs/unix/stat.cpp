// File status by path (following symbolic links or not) and by descriptor.
#include <cerrno>
#include <cmath>
#include <cwctype>
#include <cwchar>
#include <initializer_list>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/floats.h"
#include "vorn/host.h"
#include "vorn/ints.h"
#include "vorn/memory.h"
#include "vorn/roots.h"

namespace {

// The mode bits of the file kinds, in the order of the language's kind constructors (regular
// file, directory, character device, block device, symbolic link, pipe, socket).
constexpr int kind_table[] = {0x8000, 0x4000, 0x2000, 0x3000, 0xC000, 0x1000, 0x6000};
// Selects the kind part of a mode: 0x81B6 splits into the kind 0x8000 and the permissions 0666.
constexpr int S_IFMT_BITS = 0xF000;

// 100-ns units between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr uint64_t EPOCH_DIFFERENCE = 116444736000000000ULL;
constexpr DWORD SYMLINK_REPARSE_TAG = 0xA000000C;
// 16 KB is the most reparse data Windows lets a file carry, so a buffer of this size holds any
// link.
constexpr DWORD REPARSE_BUFFER_SIZE = 16384;

// What the status record is built from.
struct file_status {
  uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
  int mode = 0;
  uint64_t atime = 0, mtime = 0, ctime = 0;  // 100-ns units since 1970
};

// The head of the reparse data of a symbolic link.
struct symlink_reparse_data {
  // The fields overlay the buffer filled by FSCTL_GET_REPARSE_POINT, so their order and widths
  // must stay as Windows lays them out.
  DWORD tag;
  WORD data_length, reserved;
  WORD substitute_offset, substitute_length, print_offset, print_length;
  ULONG flags;
};

uint64_t unix_time(FILETIME t) {
  uint64_t v = ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime;
  return v - EPOCH_DIFFERENCE;
}

bool is_zero(FILETIME t) { return t.dwHighDateTime == 0 && t.dwLowDateTime == 0; }

void fill_from_information(const BY_HANDLE_FILE_INFORMATION &info, file_status *st) {
  bool directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  st->size = directory ? 0 : ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
  st->mtime = unix_time(info.ftLastWriteTime);
  // A file system that does not record a time reports it as zero; the modification time stands in,
  // since subtracting the epoch from zero would wrap around.
  st->atime = is_zero(info.ftLastAccessTime) ? st->mtime : unix_time(info.ftLastAccessTime);
  st->ctime = is_zero(info.ftCreationTime) ? st->mtime : unix_time(info.ftCreationTime);
  st->nlink = info.nNumberOfLinks;
  st->dev = info.dwVolumeSerialNumber;
  st->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  // A directory gets the execute (search) bit here; a regular file can gain it only from its
  // extension, in status_of_path. Only owner bits are set, and callers spread them afterwards.
  st->mode = directory ? 0x4000 | 0100 : 0x8000;
  st->mode |= info.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0400 : 0600;
}

bool has_executable_extension(const wchar_t *path) {
  const wchar_t *dot = wcsrchr(path, L'.');
  // The last dot must belong to the file name: in "dir.exe\tool" it is followed by a separator, so
  // the path has no extension.
  if (dot == nullptr || wcspbrk(dot, L"\\/") != nullptr) return false;
  for (const wchar_t *ext : {L".exe", L".cmd", L".bat", L".com"})
    if (_wcsicmp(dot, ext) == 0) return true;
  return false;
}

// The owner's bits copied to the group and the others.
int spread_owner_bits(int mode) {
  int owner = mode & 0700;
  // For example 0600 becomes 0666 and 0700 becomes 0777; the kind bits above 0777 are kept.
  return (mode & ~0777) | owner | (owner >> 3) | (owner >> 6);
}

HANDLE open_for_status(const wchar_t *path, bool reparse_point) {
  // Windows opens a directory only with backup semantics. The reparse flag opens a link itself
  // instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (reparse_point ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// The status of the path: 0, or the errno value (ENOENT when it cannot be opened).
int status_of_path(const wchar_t *path, bool lstat, file_status *st) {
  // The first open never follows a link, so one query tells whether the path is a reparse point;
  // an ordinary file needs no second open.
  HANDLE h = open_for_status(path, true);
  if (h == INVALID_HANDLE_VALUE) return ENOENT;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    // The error is mapped before CloseHandle, which could replace the thread's last error.
    vorn_win32_maperr(GetLastError());
    CloseHandle(h);
    return errno;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    char *buf = (char *)vorn_stat_alloc(REPARSE_BUFFER_SIZE);
    DWORD n;
    bool symlink = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, REPARSE_BUFFER_SIZE,
                                   &n, nullptr) &&
                   ((symlink_reparse_data *)buf)->tag == SYMLINK_REPARSE_TAG;
    WORD target_length = ((symlink_reparse_data *)buf)->substitute_length;
    vorn_stat_free(buf);
    // Only a symbolic link under lstat is described as itself. Any other reparse point, and every
    // link under stat, is reopened below with the system following it.
    if (symlink && lstat) {
      CloseHandle(h);
      fill_from_information(info, st);
      st->mode = 0xC000 | 0300 | (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0400 : 0600);
      // The length is in bytes and the size is given in UTF-16 units: a 20-byte target gives 10.
      st->size = target_length / sizeof(wchar_t);
      st->mode = spread_owner_bits(st->mode);
      return 0;
    }
    CloseHandle(h);
    h = open_for_status(path, false);
    // A link whose target is missing opens the first time but fails here, and so is reported as
    // ENOENT.
    if (h == INVALID_HANDLE_VALUE) return ENOENT;
    if (!GetFileInformationByHandle(h, &info)) {
      vorn_win32_maperr(GetLastError());
      CloseHandle(h);
      return errno;
    }
  }
  CloseHandle(h);
  fill_from_information(info, st);
  // This must come before the bits are spread, so that group and others receive the execute bit
  // too.
  if (has_executable_extension(path)) st->mode |= 0100;
  st->mode = spread_owner_bits(st->mode);
  return 0;
}

// Seconds as a float whose integer part stays the whole seconds.
double seconds(uint64_t t) {
  double whole = (double)(t / 10000000);
  double r = whole + (double)(t % 10000000) / 1e7;
  // Near 1700000000 doubles are about 2.4e-7 apart, so a fraction of .9999999 rounds up to
  // 1700000001. Stepping to the double just below keeps the whole second at 1700000000.
  if (r >= whole + 1) r = std::nextafter(whole + 1, 0.0);
  return r;
}

value status_record(const file_status &st, bool use_64, const char *cmdname, value path) {
  // The plain variants return the size as a tagged integer, so a size above Max_long raises an
  // error instead of being cut short.
  if (!use_64 && st.size > (uint64_t)Max_long) {
    vorn_win32_maperr(ERROR_ARITHMETIC_OVERFLOW);
    vorn_uerror(cmdname, path);
  }
  VORN_PARAM1(path);
  // Each boxed number is kept in a registered local, because the allocations that follow may run
  // the collector and move it.
  VORN_LOCAL4(size, atime, mtime, ctime);
  size = use_64 ? vorn_copy_int64((int64_t)st.size) : Val_long((intnat)st.size);
  atime = vorn_copy_double(seconds(st.atime));
  mtime = vorn_copy_double(seconds(st.mtime));
  ctime = vorn_copy_double(seconds(st.ctime));
  value kind = vorn_unix_cst_to_constr(st.mode & S_IFMT_BITS, kind_table, 7, 0);
  // Only the low 30 bits of the file index reach the record, so different files can show the same
  // number.
  value ino = Val_long(st.ino != 0 ? (intnat)(st.ino & 0x3FFFFFFF) : 0);
  // The record is allocated last and filled at once: nothing may allocate until all twelve fields
  // are set.
  value r = vorn_alloc_small(12, 0);
  Field(r, 0) = Val_long((intnat)st.dev);
  Field(r, 1) = ino;
  Field(r, 2) = kind;
  Field(r, 3) = Val_int(st.mode & 07777);
  Field(r, 4) = Val_long((intnat)st.nlink);
  Field(r, 5) = Val_int(0);
  Field(r, 6) = Val_int(0);
  Field(r, 7) = Val_long((intnat)st.dev);
  Field(r, 8) = size;
  Field(r, 9) = atime;
  Field(r, 10) = mtime;
  Field(r, 11) = ctime;
  VORN_RETURN(r);
}

value stat_path(value path, bool lstat, bool use_64) {
  const char *cmdname = lstat ? "lstat" : "stat";
  vorn_unix_check_path(path, cmdname);
  // The name is copied out of the language's heap, and the copy is freed before any error is
  // raised, since a raise would skip the release.
  wchar_t *wpath = vorn_stat_strdup_to_utf16(String_val(path));
  file_status st;
  int err = status_of_path(wpath, lstat, &st);
  vorn_stat_free(wpath);
  if (err != 0) vorn_unix_error(err, cmdname, path);
  return status_record(st, use_64, cmdname, path);
}

value stat_descriptor(value fd, bool use_64) {
  HANDLE h = Handle_val(fd);
  file_status st;
  // The remote flag is masked off so that a remote file is handled like a local one.
  switch (GetFileType(h) & ~FILE_TYPE_REMOTE) {
  case FILE_TYPE_UNKNOWN: vorn_unix_error(EBADF, "fstat", 0);
  case FILE_TYPE_DISK: {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
      vorn_win32_maperr(GetLastError());
      vorn_uerror("fstat", 0);
    }
    // A descriptor carries no name, so no execute bit is derived from an extension here, unlike in
    // stat_path.
    fill_from_information(info, &st);
    st.mode = spread_owner_bits(st.mode);
    break;
  }
  // Devices and pipes have no file information: permissions, links and times stay zero, and the
  // times read as 1970.
  case FILE_TYPE_CHAR: st.mode = 0x2000; break;
  case FILE_TYPE_PIPE: {
    st.mode = Descr_kind_val(fd) == KIND_SOCKET ? 0x6000 : 0x1000;
    DWORD available;
    // The size of a pipe is the number of bytes waiting to be read; it stays 0 when the peek
    // fails.
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) st.size = available;
    break;
  }
  default:
    vorn_win32_maperr(GetLastError());
    vorn_uerror("fstat", 0);
  }
  return status_record(st, use_64, "fstat", 0);
}

} // namespace

// The _64 variants return the size as a boxed 64-bit integer and skip the range check; the records
// are otherwise the same.
VORN_PRIM value vorn_unix_stat(value path) { return stat_path(path, false, false); }
VORN_PRIM value vorn_unix_stat_64(value path) { return stat_path(path, false, true); }
VORN_PRIM value vorn_unix_lstat(value path) { return stat_path(path, true, false); }
VORN_PRIM value vorn_unix_lstat_64(value path) { return stat_path(path, true, true); }
VORN_PRIM value vorn_unix_fstat(value fd) { return stat_descriptor(fd, false); }
VORN_PRIM value vorn_unix_fstat_64(value fd) { return stat_descriptor(fd, true); }
