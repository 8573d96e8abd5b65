// Files mapped into bigarrays. The view starts at the mapped position rounded down to the
// system's allocation granularity; the array's data start that many bytes (the delta) later,
// which is how unmapping finds the view again.
#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/bigarray.h"
#include "vorn/fail.h"
#include "vorn/ints.h"
#include "vorn/platform.h"
#include "vorn/signals.h"

void vorn_ba_unmap_file(void *addr, uintnat) {
  uintptr_t a = (uintptr_t)addr;
  UnmapViewOfFile((void *)(a - a % vorn_plat_mmap_alignment));
}

// A mapped array and the views made from it share the view through the proxy; the last one
// finalised unmaps it. Written out, such an array is read back as a managed one ("_bigarray").
static void finalize_mapped(value v) {
  uintnat size;
  void *data = vorn_ba_release_memory(Vorn_ba_array_val(v), &size);
  if (data != nullptr) vorn_ba_unmap_file(data, size);
}

static const custom_operations mapped_ops = {
    "_bigarray",       finalize_mapped,     vorn_ba_compare, vorn_ba_hash,
    vorn_ba_serialize, vorn_ba_deserialize, nullptr,         nullptr};

// The extents of dims into dim (num_dims of them, returned); -1 is kept for the major
// dimension, which the file's size then gives.
static int map_extents(value dims, bool fortran, intnat *dim) {
  mlsize_t n = Wosize_val(dims);
  if (n < 1 || n > VORN_BA_MAX_NUM_DIMS)
    vorn_invalid_argument("Unix.map_file: bad number of dimensions");
  mlsize_t major = fortran ? n - 1 : 0;
  for (mlsize_t i = 0; i < n; i++) {
    dim[i] = Long_val(Field(dims, i));
    if (dim[i] < 0 && !(dim[i] == -1 && i == major))
      vorn_invalid_argument("Unix.map_file: negative dimension");
  }
  return (int)n;
}

// Maps size bytes of the file from start: the array's data, or null with errno set.
static void *map_view(HANDLE file, bool shared, uint64_t start, uint64_t size) {
  uint64_t end = start + size;
  HANDLE mapping = CreateFileMappingW(file, nullptr, shared ? PAGE_READWRITE : PAGE_READONLY,
                                      (DWORD)(end >> 32), (DWORD)end, nullptr);
  if (mapping == nullptr) {
    vorn_win32_maperr(GetLastError());
    return nullptr;
  }
  uint64_t delta = start % vorn_plat_mmap_alignment;
  uint64_t base = start - delta;
  void *view = MapViewOfFile(mapping, shared ? FILE_MAP_WRITE : FILE_MAP_COPY, (DWORD)(base >> 32),
                             (DWORD)base, (SIZE_T)(size + delta));
  DWORD err = GetLastError();
  CloseHandle(mapping);  // the view keeps the mapping
  if (view == nullptr) {
    vorn_win32_maperr(err);
    return nullptr;
  }
  return (char *)view + delta;
}

VORN_PRIM value vorn_unix_map_file(value fd, value vkind, value vlayout, value vshared,
                                   value vdims, value vstart) {
  int flags = Int_val(vkind) | Int_val(vlayout) << VORN_BA_LAYOUT_SHIFT;
  bool fortran = (flags & VORN_BA_LAYOUT_MASK) != 0;
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  int num_dims = map_extents(vdims, fortran, dim);
  int major = fortran ? num_dims - 1 : 0;
  int64_t start = Int64_val(vstart);
  bool shared = Bool_val(vshared);
  HANDLE file = Handle_val(fd);

  LARGE_INTEGER file_size;
  vorn_enter_blocking_section();
  BOOL sized = GetFileSizeEx(file, &file_size);
  DWORD err = GetLastError();
  vorn_leave_blocking_section();
  if (!sized) vorn_unix_win32_error(err, "map_file", 0);

  uint64_t size = vorn_ba_element_size[flags & VORN_BA_KIND_MASK];
  for (int i = 0; i < num_dims; i++)
    if (dim[i] != -1) size *= (uint64_t)dim[i];
  if (dim[major] == -1) {
    if (start > file_size.QuadPart) vorn_failwith("Unix.map_file: file position exceeds file size");
    uint64_t data_size = (uint64_t)(file_size.QuadPart - start);
    dim[major] = size == 0 ? 0 : (intnat)(data_size / size);
    size *= (uint64_t)dim[major];
    if (size != data_size) vorn_failwith("Unix.map_file: file size doesn't match array dimensions");
  }

  vorn_enter_blocking_section();
  void *data = map_view(file, shared, (uint64_t)start, size);
  vorn_leave_blocking_section();
  if (data == nullptr) vorn_uerror("map_file", 0);
  value res = vorn_ba_alloc(flags | VORN_BA_MAPPED_FILE, num_dims, data, dim);
  Custom_ops_val(res) = (custom_operations *)&mapped_ops;
  return res;
}

// (fd, kind, layout, shared, dims, start)
VORN_PRIM value vorn_unix_map_file_bytecode(value *argv, int) {
  return vorn_unix_map_file(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
}
