// Buffered channels on descriptors, and descriptors of channels.
#include <cerrno>
#include <io.h>

#include "unixsupport.h"
#include "vorn/io.h"
#include "vorn/roots.h"

// 0 when the descriptor supports stream I/O (a disk file, a character device, a pipe, a stream
// socket), else the Windows error to report.
static DWORD stream_check(value fd) {
  switch (Descr_kind_val(fd)) {
  case KIND_HANDLE: {
    DWORD type = GetFileType(Handle_val(fd)) & ~FILE_TYPE_REMOTE;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return 0;
    // An unknown type can be a genuine answer or a failed call; only the last error tells them
    // apart, and zero means the call itself succeeded.
    DWORD err = GetLastError();
    return err != 0 ? err : ERROR_INVALID_ACCESS;
  }
  case KIND_SOCKET: {
    int type;
    int len = sizeof type;
    if (getsockopt(Socket_val(fd), SOL_SOCKET, SO_TYPE, (char *)&type, &len) != 0)
      return WSAGetLastError();
    // A datagram socket, for instance, is refused here although the query succeeded.
    return type == SOCK_STREAM ? 0 : ERROR_INVALID_ACCESS;
  }
  }
  return ERROR_INVALID_ACCESS;
}

static value channel_of_filedescr(value fd, bool input, const char *cmdname) {
  VORN_PARAM1(fd);
  // Checked before a C-runtime number is requested, so a refused descriptor is not given one.
  if (DWORD err = stream_check(fd); err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror(cmdname, 0);
  }
  // Recorded in the channel so that vorn_unix_filedescr_of_channel can later rebuild a socket
  // value instead of a handle value.
  int flags = Descr_kind_val(fd) == KIND_SOCKET ? CHANNEL_FLAG_FROM_SOCKET : 0;
  // Creates the number on first use and returns the same one afterwards, so an input and an output
  // channel made from one descriptor share it.
  int crt = vorn_win32_CRT_fd_of_filedescr(fd);
  value chan = input ? vorn_ml_open_descriptor_in_with_flags(crt, flags)
                     : vorn_ml_open_descriptor_out_with_flags(crt, flags);
  VORN_RETURN(chan);
}

VORN_PRIM value vorn_unix_inchannel_of_filedescr(value fd) {
  return channel_of_filedescr(fd, true, "in_channel_of_descr");
}

VORN_PRIM value vorn_unix_outchannel_of_filedescr(value fd) {
  return channel_of_filedescr(fd, false, "out_channel_of_descr");
}

VORN_PRIM value vorn_unix_filedescr_of_channel(value vchan) {
  channel *ch = Channel(vchan);
  // A channel whose fd is -1 has no descriptor to hand back.
  if (ch->fd == -1) vorn_unix_error(EBADF, "descr_of_channel", 0);
  HANDLE h = (HANDLE)_get_osfhandle(ch->fd);
  value fd = ch->flags & CHANNEL_FLAG_FROM_SOCKET ? vorn_win32_alloc_socket((SOCKET)h)
                                                  : vorn_win32_alloc_handle(h);
  // Binds the existing number to the new value; left at -1, a later conversion would open a second
  // number on the same handle.
  Filedescr_val(fd)->crt_fd = ch->fd;
  return fd;
}
