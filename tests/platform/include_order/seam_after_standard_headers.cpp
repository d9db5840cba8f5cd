// Follows the seam's rule: every standard header first, then the seam. It
// must compile, and the socket names must be the seam's own from here on:
// Winsock's counted fd_set on every system, and socket, select, send and recv
// taking Winsock's argument types.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

static_assert(std::is_same_v<decltype(fd_set{}.fd_count), unsigned int> ||
              std::is_same_v<decltype(fd_set{}.fd_count), unsigned long>);

int UsesTheSeam(char* buf) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return SOCKET_ERROR;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval wait{0, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return SOCKET_ERROR;
  return recv(s, buf, 1, 0) + send(s, buf, 1, 0);
}
