// Descriptor values: the "_handle" custom blocks, and the C-runtime descriptors bound to them
// on first use.
#include <fcntl.h>
#include <io.h>

#include "unixsupport.h"
#include "vorn/alloc.h"
#include "vorn/platform.h"

// The fd words compared as unsigned numbers.
static int compare_descriptors(value v1, value v2) {
  uintptr_t a = (uintptr_t)Handle_val(v1), b = (uintptr_t)Handle_val(v2);
  return a == b ? 0 : a < b ? -1 : 1;
}

static intnat hash_descriptor(value v) { return (intnat)(uintptr_t)Handle_val(v); }

static const custom_operations descriptor_operations = {
    "_handle", nullptr, compare_descriptors, hash_descriptor, nullptr, nullptr, nullptr, nullptr,
};

static value alloc_descriptor(HANDLE h, filedescr_kind kind) {
  value v = vorn_alloc_custom(&descriptor_operations, sizeof(filedescr), 0, 1);
  filedescr *d = Filedescr_val(v);
  d->fd.handle = h;
  d->kind = kind;
  d->crt_fd = -1;
  d->flags_fd = FLAGS_FD_IS_BLOCKING;
  return v;
}

value vorn_win32_alloc_handle(HANDLE h) { return alloc_descriptor(h, KIND_HANDLE); }
value vorn_win32_alloc_socket(SOCKET s) { return alloc_descriptor((HANDLE)s, KIND_SOCKET); }

static int load_crt_fd(filedescr *d) { return __atomic_load_n(&d->crt_fd, __ATOMIC_ACQUIRE); }

int vorn_win32_get_CRT_fd(value fd) {
  filedescr *d = Filedescr_val(fd);
  int crt;
  Vorn_spin_wait_while((crt = load_crt_fd(d)) == -2);
  return crt;
}

// Claims the creation of the descriptor's number (-1 to -2), or returns the number another
// thread created. Waiting does not allocate, so the block cannot move meanwhile.
static int claim_crt_fd(filedescr *d) {
  for (;;) {
    int crt;
    Vorn_spin_wait_while((crt = load_crt_fd(d)) == -2);
    if (crt != -1) return crt;
    int expected = -1;
    if (__atomic_compare_exchange_n(&d->crt_fd, &expected, -2, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return -2;
  }
}

int vorn_win32_CRT_fd_of_filedescr(value fd) {
  filedescr *d = Filedescr_val(fd);
  int crt = claim_crt_fd(d);
  if (crt != -2) return crt;
  DWORD flags;
  bool inheritable = GetHandleInformation(d->fd.handle, &flags) && (flags & HANDLE_FLAG_INHERIT);
  crt = _open_osfhandle((intptr_t)d->fd.handle, inheritable ? _O_BINARY : _O_BINARY | _O_NOINHERIT);
  __atomic_exchange_n(&d->crt_fd, crt, __ATOMIC_ACQ_REL);
  if (crt == -1) vorn_uerror("channel_of_descr", 0);
  return crt;
}

VORN_PRIM value vorn_unix_filedescr_of_fd(value fd) {
  int crt = Int_val(fd);
  value v = vorn_win32_alloc_handle((HANDLE)_get_osfhandle(crt));
  Filedescr_val(v)->crt_fd = crt;
  return v;
}
