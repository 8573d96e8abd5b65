// Sending and receiving on sockets. Data passes through a buffer on the C stack, so that the
// system call runs in a blocking section without touching the heap; one call moves at most
// io_buffer_size bytes.
#include <cstring>

#include "socketaddr.h"
#include "vorn/alloc.h"
#include "vorn/roots.h"
#include "vorn/signals.h"

constexpr intnat io_buffer_size = 65536;

// Message flags: MSG_OOB, MSG_DONTROUTE, MSG_PEEK.
static const int msg_flag_table[3] = {MSG_OOB, MSG_DONTROUTE, MSG_PEEK};

static int io_length(value len) {
  return (int)(Long_val(len) < io_buffer_size ? Long_val(len) : io_buffer_size);
}

// Receives into the bytes at ofs; the count, and the sender's address when `from` is given.
static int receive(value sock, value buf, value ofs, value len, value flags, sock_addr_union *from,
                   int *from_len, const char *cmdname) {
  VORN_PARAM1(buf);  // other threads may collect while this one waits
  SOCKET s = Socket_val(sock);
  int flg = vorn_convert_flag_list(flags, msg_flag_table);
  int n = io_length(len);
  char iobuf[io_buffer_size];
  DWORD err = 0;
  vorn_enter_blocking_section();
  int ret = from != nullptr ? recvfrom(s, iobuf, n, flg, &from->s_gen, from_len)
                            : recv(s, iobuf, n, flg);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) vorn_unix_win32_error(err, cmdname, 0);
  memcpy(&Byte(buf, Long_val(ofs)), iobuf, ret);
  VORN_RETURNT(int, ret);
}

VORN_PRIM value vorn_unix_recv(value sock, value buf, value ofs, value len, value flags) {
  return Val_int(receive(sock, buf, ofs, len, flags, nullptr, nullptr, "recv"));
}

VORN_PRIM value vorn_unix_recvfrom(value sock, value buf, value ofs, value len, value flags) {
  VORN_PARAM0;
  VORN_LOCAL1(sender);
  sock_addr_union from;
  int from_len = sizeof from;
  int n = receive(sock, buf, ofs, len, flags, &from, &from_len, "recvfrom");
  sender = vorn_unix_alloc_sockaddr(&from, from_len, INVALID_SOCKET);
  VORN_RETURN(vorn_alloc_2(0, Val_int(n), sender));
}

// Sends from the bytes at ofs, to the address `to` when it is given; the count sent.
static value transmit(value sock, value buf, value ofs, value len, value flags, value to,
                      const char *cmdname) {
  sock_addr_union dest;
  int dest_len = 0;
  if (to != 0) vorn_unix_get_sockaddr(to, &dest, &dest_len);
  SOCKET s = Socket_val(sock);
  int flg = vorn_convert_flag_list(flags, msg_flag_table);
  int n = io_length(len);
  char iobuf[io_buffer_size];
  memcpy(iobuf, &Byte(buf, Long_val(ofs)), n);
  DWORD err = 0;
  vorn_enter_blocking_section();
  int ret = to != 0 ? sendto(s, iobuf, n, flg, &dest.s_gen, dest_len) : send(s, iobuf, n, flg);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) vorn_unix_win32_error(err, cmdname, 0);
  return Val_int(ret);
}

VORN_PRIM value vorn_unix_send(value sock, value buf, value ofs, value len, value flags) {
  return transmit(sock, buf, ofs, len, flags, 0, "send");
}

// (sock, buf, ofs, len, flags, address)
VORN_PRIM value vorn_unix_sendto(value *argv, int) {
  return transmit(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], "sendto");
}
