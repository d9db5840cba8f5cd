#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/tcp_peer.h"

#include "qz_shared.h"

namespace qztest {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for s in the read set for what is left of the deadline, in slices so
// that an interrupted wait just goes round again.
bool WaitUntilReadable(SOCKET s, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    // An expired deadline fails without a look at the socket, so a zero timeout gives false even
    // when data is waiting.
    if (left.count() <= 0) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    // With 250 ms left the slices are 100, 100 and about 50 ms. The cap also keeps tv_usec below
    // one second, so tv_sec can stay 0.
    const long long slice = left.count() < 100000 ? left.count() : 100000;
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<long>(slice);
    const int r = select(0, &set, nullptr, nullptr, &tv);
    if (r > 0) return true;
    // A timed-out slice (0) and an interrupted wait both go round again; the time left is computed
    // afresh, so interruptions do not extend the deadline.
    if (r < 0 && WSAGetLastError() != WSAEINTR) return false;
  }
}

} // namespace

LoopbackListener::LoopbackListener() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the OS choose; getsockname below then writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    return;
  }
  port_ = ntohs(addr.sin_port);
  socket_ = s;
}

LoopbackListener::~LoopbackListener() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  WSACleanup();
}

SOCKET LoopbackListener::Accept(std::chrono::milliseconds deadline) {
  if (!WaitUntilReadable(socket_, Clock::now() + deadline)) return INVALID_SOCKET;
  return accept(socket_, nullptr, nullptr);
}

unsigned short UnusedLoopbackPort() { return qzshared::FreeLoopbackPort(); }

SOCKET ConnectLoopback(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool WaitReadable(SOCKET s, std::chrono::milliseconds deadline) {
  return WaitUntilReadable(s, Clock::now() + deadline);
}

bool SendAllBytes(SOCKET s, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take less than it is offered, so done advances by what it reports. 150000 bytes go
    // out in at least three calls, of at most 65536, 65536 and 18928 bytes.
    const std::size_t chunk = bytes.size() - done < 65536 ? bytes.size() - done : 65536;
    const int n = send(s, bytes.data() + done, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvExact(SOCKET s, std::size_t n, std::string* out, std::chrono::milliseconds deadline) {
  // One end time covers the whole transfer, so a peer that trickles bytes cannot stretch it.
  const auto until = Clock::now() + deadline;
  std::vector<char> buf(65536);
  out->clear();
  while (out->size() < n) {
    if (!WaitUntilReadable(s, until)) return false;
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // the next read.
    const std::size_t want = n - out->size() < buf.size() ? n - out->size() : buf.size();
    const int got = recv(s, buf.data(), static_cast<int>(want), 0);
    if (got <= 0) return false;
    out->append(buf.data(), static_cast<std::size_t>(got));
  }
  return true;
}

bool WaitPeerClosed(SOCKET s, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  char buf[4096];
  for (;;) {
    if (!WaitUntilReadable(s, until)) return false;
    const int got = recv(s, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
}

bool WaitQueued(SOCKET s, std::size_t n, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // The extra byte keeps the buffer non-empty when n is 0.
  std::vector<char> buf(n + 1);
  for (;;) {
    if (!WaitUntilReadable(s, until)) return false;
    const int got = recv(s, buf.data(), static_cast<int>(buf.size()), MSG_PEEK);
    // An error gives false, n or more bytes give true. A close with n above 0 falls through to the
    // next line.
    if (got < 0 || static_cast<std::size_t>(got) >= n) return got >= 0;
    if (got == 0) return false;
    // Fewer than n bytes so far: readable stays true, so give the rest a
    // moment to arrive instead of spinning on the same bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ResetAndClose(SOCKET s) {
  linger hard{};
  hard.l_onoff = 1;
  // Lingering on with a zero timeout makes closing drop unsent data and reset the connection.
  hard.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  closesocket(s);
}

void CloseSocket(SOCKET* s) {
  if (*s != INVALID_SOCKET) closesocket(*s);
  *s = INVALID_SOCKET;
}

std::string Pattern(std::size_t n, unsigned seed) {
  // Each seed is a stretch of the shared stream of its own, 2^40 bytes apart.
  std::string out(n, '\0');
  // Seed 3, for example, starts at offset 3 * 2^40, so streams of different seeds do not overlap
  // at test sizes.
  qzshared::FillPattern(out.data(), n, static_cast<std::uint64_t>(seed) << 40);
  return out;
}

int SocketLayerReferences() {
#if defined(_WIN32)
  // Giving back the last reference would close every socket of the process.
  return win_SocketLayerReferences();
#else
  return posix_SocketLayerReferences();
#endif
}

} // namespace qztest
