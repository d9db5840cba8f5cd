/*
 * Sets socket options and moves bytes in loops that carry on after short reads and writes; when a
 * call fails, IsTransientError decides whether the loop returns its partial count or an error.
 */
#include "socket/socket_primitives.h"

int SetNonBlocking(SOCKET s) {
  u_long one = 1;
  return ioctlsocket(s, FIONBIO, &one) == SOCKET_ERROR ? -1 : 0;
}

void SetSocketBuffers(SOCKET s) {
  const int size = SOCKET_BUFFER_SIZE;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

bool IsTransientError(int code) { return code == 0 || code == WSAEINTR || code == WSAEWOULDBLOCK; }

int RecvAvailable(SOCKET s, char* buf, int capacity) {
  if (capacity <= 0) {
    return 0;
  }
  int remaining = capacity;
  char* cursor = buf;
  while (remaining > 0) {
    const int n = recv(s, cursor, remaining, 0);
    if (n > 0) {
      cursor += n;
      remaining -= n;
    } else if (n == 0) {
      // With capacity 10, four bytes and then a close give 10 - 6 = 4, the same result as a mere
      // pause.
      return capacity - remaining;
    } else {
      return IsTransientError(WSAGetLastError()) ? capacity - remaining : -2;
    }
  }
  return capacity;
}

int SendAll(SOCKET s, const char* data, int len) {
  if (len <= 0) {
    return len;
  }
  int remaining = len;
  const char* cursor = data;
  while (remaining > 0) {
    const int n = send(s, cursor, remaining, 0);
    if (n > 0) {
      cursor += n;
      remaining -= n;
    } else if (n == 0) {
      return -1;
    } else {
      // An interrupted call also ends the loop with a short count; a real failure returns -1 even
      // after earlier rounds sent bytes.
      return IsTransientError(WSAGetLastError()) ? len - remaining : n;
    }
  }
  return len;
}
