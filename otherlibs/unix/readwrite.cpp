// Reading and writing byte strings through a stack buffer: each system call moves at most
// UNIX_BUFFER_SIZE bytes, and no pointer into the heap is used inside a blocking section.
// Bigarrays, whose data lies outside the heap, are read and written in place, without the cap.
#include <cstring>

#include "unixsupport.h"
#include "vorn/bigarray.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

constexpr intnat UNIX_BUFFER_SIZE = 65536;

// One read or write of n bytes: the count moved, or -1 with the Windows or Winsock error in *err.
// A pipe whose other end is closed reads as the end of the file. The descriptor is read before
// the blocking section, where its block may move.
static intnat transfer(value fd, char *buf, intnat n, bool writing, DWORD *err) {
  filedescr d = *Filedescr_val(fd);
  intnat done;
  vorn_enter_blocking_section();
  if (d.kind == KIND_SOCKET) {
    SOCKET s = d.fd.socket;
    done = writing ? send(s, buf, (int)n, 0) : recv(s, buf, (int)n, 0);
    if (done == SOCKET_ERROR) *err = WSAGetLastError(), done = -1;
  } else {
    DWORD moved = 0;
    BOOL ok = writing ? WriteFile(d.fd.handle, buf, (DWORD)n, &moved, nullptr)
                      : ReadFile(d.fd.handle, buf, (DWORD)n, &moved, nullptr);
    done = moved;
    if (!ok) {
      *err = GetLastError();
      done = !writing && *err == ERROR_BROKEN_PIPE ? 0 : -1;
    }
  }
  vorn_leave_blocking_section();
  return done;
}

VORN_NORETURN static void raise_transfer_error(DWORD err, const char *cmdname) {
  vorn_win32_maperr(err);
  vorn_uerror(cmdname, 0);
}

VORN_PRIM value vorn_unix_read(value fd, value buf, value ofs, value len) {
  VORN_PARAM1(buf);
  char iobuf[UNIX_BUFFER_SIZE];
  intnat n = Long_val(len) < UNIX_BUFFER_SIZE ? Long_val(len) : UNIX_BUFFER_SIZE;
  DWORD err = 0;
  intnat done = transfer(fd, iobuf, n, false, &err);
  if (done < 0) raise_transfer_error(err, "read");
  memmove(&Byte(buf, Long_val(ofs)), iobuf, (size_t)done);
  VORN_RETURN(Val_long(done));
}

VORN_PRIM value vorn_unix_read_bigarray(value fd, value ba, value ofs, value len) {
  VORN_PARAM1(ba);
  DWORD err = 0;
  intnat done = transfer(fd, (char *)Vorn_ba_data_val(ba) + Long_val(ofs), Long_val(len), false, &err);
  if (done < 0) raise_transfer_error(err, "read_bigarray");
  VORN_RETURN(Val_long(done));
}

// Writes len bytes from buf at ofs (bytes through the stack buffer, a bigarray's data in
// place), stopping after one system call when `single`. A socket that would block after some
// bytes were written ends the loop with the count so far.
static value write_loop(value fd, value buf, intnat ofs, intnat len, bool single, bool bigarray,
                        const char *cmdname) {
  VORN_PARAM2(fd, buf);
  char iobuf[UNIX_BUFFER_SIZE];
  intnat written = 0;
  while (len > 0) {
    intnat n = len;
    char *p;
    if (bigarray) {
      p = (char *)Vorn_ba_data_val(buf) + ofs;
    } else {
      if (n > UNIX_BUFFER_SIZE) n = UNIX_BUFFER_SIZE;
      memmove(iobuf, &Byte(buf, ofs), (size_t)n);
      p = iobuf;
    }
    DWORD err = 0;
    intnat done = transfer(fd, p, n, true, &err);
    if (done < 0) {
      if (err == WSAEWOULDBLOCK && written > 0) break;
      raise_transfer_error(err, cmdname);
    }
    written += done;
    ofs += done;
    len -= done;
    if (single) break;
  }
  VORN_RETURN(Val_long(written));
}

VORN_PRIM value vorn_unix_write(value fd, value buf, value ofs, value len) {
  return write_loop(fd, buf, Long_val(ofs), Long_val(len), false, false, "write");
}

VORN_PRIM value vorn_unix_single_write(value fd, value buf, value ofs, value len) {
  return write_loop(fd, buf, Long_val(ofs), Long_val(len), true, false, "single_write");
}

VORN_PRIM value vorn_unix_write_bigarray(value fd, value ba, value ofs, value len, value single) {
  return write_loop(fd, ba, Long_val(ofs), Long_val(len), Bool_val(single), true, "write_bigarray");
}
