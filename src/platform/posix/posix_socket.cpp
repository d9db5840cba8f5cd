// Winsock's socket calls built on POSIX sockets.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

// The header renames these to the layer's versions for the endpoints; here
// the real POSIX calls are meant.
#undef socket
#undef accept
#undef send
#undef recv
#undef select
#undef connect

namespace {

// References taken by WSAStartup and not yet given back, over the whole
// process. Written and read by any thread that starts or cleans up the socket
// layer; an atomic counter, no other data depends on it.
std::atomic<int> g_startupCount{0};

} // namespace

int WSAStartup(WORD version, WSADATA* data) {
  posix_ClearLayerError();
  const unsigned major = version & 0xffu;
  const unsigned minor = (version >> 8) & 0xffu;
  if (major < 2 || (major == 2 && minor < 2)) {
    return WSAVERNOTSUPPORTED;
  }
  if (data == nullptr) {
    return WSAEFAULT;
  }
  data->wVersion = MAKEWORD(2, 2);
  data->wHighVersion = MAKEWORD(2, 2);
  g_startupCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int posix_SocketLayerReferences() { return g_startupCount.load(std::memory_order_relaxed); }

int WSACleanup() {
  posix_ClearLayerError();
  int count = g_startupCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (g_startupCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
      return 0;
    }
  }
  // A clean-up without a start-up to match: Winsock refuses it, and so do we,
  // so that an unbalanced pair shows in a test instead of going unnoticed.
  posix_SetLayerError(WSANOTINITIALISED, EINVAL);
  return SOCKET_ERROR;
}

int closesocket(SOCKET s) {
  posix_ClearLayerError();
  if (close(s) == 0) {
    return 0;
  }
  // Linux releases the descriptor even when close is interrupted; retrying
  // could close a descriptor another thread has just been given.
  return errno == EINTR ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  posix_ClearLayerError();
  if (cmd != static_cast<long>(FIONBIO)) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  if (argp == nullptr) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  const int flags = fcntl(s, F_GETFL);
  if (flags == -1) {
    return SOCKET_ERROR;
  }
  const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(s, F_SETFL, wanted) == -1) {
    return SOCKET_ERROR;
  }
  return 0;
}

SOCKET posix_socket(int domain, int type, int protocol) {
  posix_ClearLayerError();
  const int s = socket(domain, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? INVALID_SOCKET : s;
}

SOCKET posix_accept(SOCKET s, sockaddr* addr, int* addrlen) {
  posix_ClearLayerError();
  socklen_t len = 0;
  socklen_t* lenp = nullptr;
  if (addrlen != nullptr) {
    if (*addrlen < 0) {
      errno = EFAULT;
      return INVALID_SOCKET;
    }
    lenp = &len;
  }
  int client;
  do {
    // Set afresh for every try: an interrupted call may have written it.
    len = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
    client = accept4(s, addr, lenp, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) {
    return INVALID_SOCKET;
  }
  if (addrlen != nullptr) {
    *addrlen = static_cast<int>(len);
  }
  return client;
}

namespace {

// Whether s is in blocking mode (no O_NONBLOCK), as far as fcntl can tell.
bool IsBlocking(SOCKET s) {
  const int flags = fcntl(s, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) == 0;
}

} // namespace

int posix_send(SOCKET s, const char* buf, int len, int flags) {
  posix_ClearLayerError();
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  // A blocking Winsock send returns once every byte is queued, whatever
  // signals the process gets. Linux returns EINTR for a signal before the
  // first byte and a short count for one after it: both are carried on here.
  int sent = 0;
  bool blocking = false;
  bool checked = false;
  for (;;) {
    const ssize_t n = send(s, buf + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Bytes already queued are reported; the error shows at the next call.
      return sent > 0 ? sent : SOCKET_ERROR;
    }
    sent += static_cast<int>(n);
    if (sent >= len || n == 0) {
      return sent;
    }
    if (!checked) {
      blocking = IsBlocking(s);
      checked = true;
    }
    if (!blocking) {
      return sent;
    }
  }
}

int posix_recv(SOCKET s, char* buf, int len, int flags) {
  posix_ClearLayerError();
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    n = recv(s, buf, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int posix_connect(SOCKET s, const sockaddr* addr, int addrlen) {
  posix_ClearLayerError();
  if (addrlen < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  if (connect(s, addr, static_cast<socklen_t>(addrlen)) == 0) {
    return 0;
  }
  if (errno != EINTR) {
    return SOCKET_ERROR;
  }
  // An interrupted connect goes on in the background and must not be called
  // again (EALREADY); its end is the socket becoming writable, its result
  // SO_ERROR. A non-blocking socket reports it as under way, as Winsock does.
  if (!IsBlocking(s)) {
    errno = EINPROGRESS;
    return SOCKET_ERROR;
  }
  pollfd p{};
  p.fd = s;
  p.events = POLLOUT;
  int ready;
  do {
    p.revents = 0;
    ready = poll(&p, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return SOCKET_ERROR;
  }
  int error = 0;
  socklen_t errorLen = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &errorLen) != 0) {
    return SOCKET_ERROR;
  }
  if (error != 0) {
    errno = error;
    return SOCKET_ERROR;
  }
  return 0;
}

void posix_FD_SET(SOCKET s, posix_fd_set* set) {
  for (unsigned int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      return;
    }
  }
  if (set->fd_count < FD_SETSIZE) {
    set->fd_array[set->fd_count++] = s;
  }
}

void posix_FD_CLR(SOCKET s, posix_fd_set* set) {
  for (unsigned int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      // Later entries move up one place, keeping their order.
      for (unsigned int j = i + 1; j < set->fd_count; ++j) {
        set->fd_array[j - 1] = set->fd_array[j];
      }
      --set->fd_count;
      return;
    }
  }
}

int posix_FD_ISSET(SOCKET s, const posix_fd_set* set) {
  for (unsigned int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      return 1;
    }
  }
  return 0;
}

namespace {

// One poll entry per set entry, so a socket in two sets is counted once per
// set, as Winsock counts it.
constexpr unsigned kMaxPollEntries = 3 * FD_SETSIZE;

// The poll time-out for a Winsock time-out: null waits without end; partial
// milliseconds are rounded up, so a short wait never becomes a busy poll.
bool PollTimeout(const timeval* timeout, int* ms) {
  if (timeout == nullptr) {
    *ms = -1;
    return true;
  }
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
    return false;
  }
  const long long total = static_cast<long long>(timeout->tv_sec) * 1000 +
                          (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
  *ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  return true;
}

// Copies a set's entries into the poll array. Returns 0, or the errno for a
// set whose count is out of range (EINVAL) or that holds a value that can be
// no descriptor at all (ENOTSOCK; poll would skip a negative value silently).
int AddEntries(const posix_fd_set* set, short events, pollfd* fds, unsigned* count) {
  if (set == nullptr) {
    return 0;
  }
  if (set->fd_count > FD_SETSIZE) {
    return EINVAL;
  }
  for (unsigned int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] < 0) {
      return ENOTSOCK;
    }
    fds[*count].fd = set->fd_array[i];
    fds[*count].events = events;
    fds[*count].revents = 0;
    ++*count;
  }
  return 0;
}

// Keeps in the set only its ready entries, in their order; returns how many.
int KeepReady(posix_fd_set* set, short readyMask, const pollfd* fds, unsigned* next) {
  if (set == nullptr) {
    return 0;
  }
  unsigned int kept = 0;
  for (unsigned int i = 0; i < set->fd_count; ++i) {
    if ((fds[*next + i].revents & readyMask) != 0) {
      set->fd_array[kept++] = set->fd_array[i];
    }
  }
  *next += set->fd_count;
  set->fd_count = kept;
  return static_cast<int>(kept);
}

} // namespace

int posix_select(int /*nfds: ignored, as on Windows*/, posix_fd_set* readfds,
                 posix_fd_set* writefds, posix_fd_set* exceptfds, const timeval* timeout) {
  posix_ClearLayerError();
  pollfd fds[kMaxPollEntries];
  unsigned count = 0;
  int bad = AddEntries(readfds, POLLIN, fds, &count);
  if (bad == 0) bad = AddEntries(writefds, POLLOUT, fds, &count);
  if (bad == 0) bad = AddEntries(exceptfds, POLLPRI, fds, &count);
  if (bad != 0) {
    errno = bad;
    return SOCKET_ERROR;
  }
  int ms = 0;
  // Winsock refuses a wait on no socket at all rather than sleeping; keeping
  // that here means a caller that empties its sets fails alike on both systems.
  if (count == 0 || !PollTimeout(timeout, &ms)) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  // A signal does not end a Winsock wait: an interrupted poll goes on with the
  // time it has left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int ready;
  for (;;) {
    ready = poll(fds, count, ms);
    if (ready >= 0 || errno != EINTR) {
      break;
    }
    if (ms > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  if (ready < 0) {
    return SOCKET_ERROR;
  }
  for (unsigned i = 0; i < count; ++i) {
    if ((fds[i].revents & POLLNVAL) != 0) {
      errno = ENOTSOCK;
      return SOCKET_ERROR;
    }
  }
  unsigned next = 0;
  int total = 0;
  // A read entry is ready on a hang-up or error too: the read then reports it.
  total += KeepReady(readfds, POLLIN | POLLHUP | POLLERR, fds, &next);
  total += KeepReady(writefds, POLLOUT, fds, &next);
  total += KeepReady(exceptfds, POLLPRI, fds, &next);
  return total;
}

int PlatSetAddressReuse(SOCKET s) {
  posix_ClearLayerError();
  const int one = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
