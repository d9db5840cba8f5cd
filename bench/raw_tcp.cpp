// The machine's own limit for a TCP loopback stream: blocking sockets with
// 2 MiB buffers, 1 MiB writes and reads from page-aligned buffers, and a plain
// blocking ping-pong. Within a CorePair (the bulk group) each pair's sender
// runs on the caller's core and its reader on the pair's second core.
#include "bench_util.h"
#include "figures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qzb {
namespace {

// Returned by RawTcpBulk in place of a rate when a step fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kSocketBuffer = 2 * 1024 * 1024;

// Applied to listening, connecting and accepted sockets alike. It must run before listen or
// connect, because TCP settles its window scaling in the handshake and later buffer changes cannot
// raise it. The results are ignored, since a refused option leaves the socket usable with the
// system's default.
void Prepare(int s) {
  int size = kSocketBuffer;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // A peer that stops answering ends the blocking call instead of the run.
  timeval tv{20, 0};
  // After 20 s without progress a blocked call returns -1 with EAGAIN, which the loops below count
  // as a failure.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Owns one descriptor, with -1 for none. It cannot be copied, because two owners would close the
// same number twice.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

int ListenLoopback(unsigned short* port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  Prepare(s); // accepted sockets inherit the buffer sizes
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 at bind, so the kernel picks a free one and getsockname reads it back for
  // the connecting side.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

int ConnectLoopback(unsigned short port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  Prepare(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Polls first so that a connection that does not arrive costs at most ms milliseconds; a timeout
// and an error both give -1.
int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) Prepare(s);
  return s;
}

// A stream send may take only part of the data, so the loop advances by what was taken.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
bool WriteAll(int s, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(s, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadExact(int s, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(s, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side, which is how the echo thread of the ping-pong learns
    // that it is done.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

} // namespace

// Drops the first skip samples as warm-up, before sorting while they are still in time order. With
// nothing left it returns without setting ok.
Latency Quantiles(const int64_t* samplesNs, int count, int skip) {
  Latency l;
  if (count - skip <= 0) return l;
  std::vector<int64_t> v(samplesNs + skip, samplesNs + count);
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    // Nearest rank: with 190 samples p50 is the 95th smallest and p99 is ceil(188.1), the 189th.
    // The division turns nanoseconds into microseconds.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    if (rank < 1) rank = 1;
    return static_cast<double>(v[rank - 1]) / 1000.0;
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.ok = true;
  return l;
}

double RawTcpBulk(int pairs, uint64_t bytesEach, TcpWork work) {
  const bool stamped = work == TcpWork::Stamped;
  unsigned short port = 0;
  Fd listener(ListenLoopback(&port));
  if (listener.get() < 0) {
    Fail("raw tcp: cannot listen: %s", std::strerror(errno));
    return kNaN;
  }
  std::vector<std::unique_ptr<Fd>> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(std::make_unique<Fd>(ConnectLoopback(port)));
    receivers.push_back(std::make_unique<Fd>(AcceptWithin(listener.get(), 10000)));
    if (senders.back()->get() < 0 || receivers.back()->get() < 0) {
      Fail("raw tcp: connection %d failed: %s", i, std::strerror(errno));
      return kNaN;
    }
  }
  Latch go;
  std::atomic<int> bad{0};
  std::vector<int64_t> finished(static_cast<size_t>(pairs), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    threads.emplace_back([&, i] {
      PageBuffer buf(kTcpChunk);
      if (stamped) FillStream(0, buf.data(), kTcpChunk);
      if (!go.WaitFor(std::chrono::seconds(60))) return;
      for (uint64_t off = 0; off < bytesEach; off += kTcpChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kTcpChunk, bytesEach - off));
        if (stamped)
          StampStream(off, buf.data(), n);
        else
          FillStream(off, buf.data(), n);
        if (!WriteAll(senders[static_cast<size_t>(i)]->get(), buf.data(), n)) {
          bad++;
          return;
        }
      }
    });
    const OnPeerCore receiving; // the reader below starts there
    threads.emplace_back([&, i] {
      PageBuffer buf(kTcpChunk);
      const int s = receivers[static_cast<size_t>(i)]->get();
      uint64_t off = 0;
      while (off < bytesEach) {
        const ssize_t r = recv(s, buf.data(), kTcpChunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || off + static_cast<uint64_t>(r) > bytesEach ||
            !(stamped ? CheckStamps(off, buf.data(), static_cast<size_t>(r))
                      : CheckStream(off, buf.data(), static_cast<size_t>(r)))) {
          bad++;
          return;
        }
        off += static_cast<uint64_t>(r);
      }
      finished[static_cast<size_t>(i)] = NowNs();
    });
  }
  const int64_t t0 = NowNs();
  go.Signal();
  for (auto& t : threads) t.join();
  if (bad.load() != 0) {
    Fail("raw tcp: %d streams failed or carried wrong bytes", bad.load());
    return kNaN;
  }
  int64_t t1 = t0;
  for (int64_t f : finished) t1 = std::max(t1, f);
  return static_cast<double>(bytesEach) * pairs / static_cast<double>(t1 - t0);
}

Latency RawTcpPingPong(size_t msg, int count) {
  unsigned short port = 0;
  Fd listener(ListenLoopback(&port));
  Fd client(listener.get() < 0 ? -1 : ConnectLoopback(port));
  Fd server(client.get() < 0 ? -1 : AcceptWithin(listener.get(), 10000));
  if (server.get() < 0) {
    Fail("raw ping-pong: no connection: %s", std::strerror(errno));
    return {};
  }
  std::thread echo = [&] {
    const OnPeerCore echoing; // the echo thread starts there
    return std::thread([&] {
      std::vector<char> b(msg);
      while (ReadExact(server.get(), b.data(), msg) && WriteAll(server.get(), b.data(), msg)) {
      }
    });
  }();
  std::vector<char> out(msg), in(msg);
  std::vector<int64_t> samples(static_cast<size_t>(count));
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    FillStream(static_cast<uint64_t>(i) * msg, out.data(), msg);
    const int64_t t = NowNs();
    ok = WriteAll(client.get(), out.data(), msg) && ReadExact(client.get(), in.data(), msg);
    samples[static_cast<size_t>(i)] = NowNs() - t;
    ok = ok && CheckStream(static_cast<uint64_t>(i) * msg, in.data(), msg);
  }
  shutdown(client.get(), SHUT_RDWR);
  echo.join();
  if (!ok) {
    Fail("raw ping-pong of %zu bytes: lost or wrong reply", msg);
    return {};
  }
  return Quantiles(samples.data(), count, 10);
}

Latency RawTcpNineEcho(size_t msg, int countEach) {
  constexpr int kClients = 9;
  unsigned short port = 0;
  Fd listener(ListenLoopback(&port));
  std::vector<std::unique_ptr<Fd>> clients, served;
  for (int i = 0; i < kClients && listener.get() >= 0; ++i) {
    clients.push_back(std::make_unique<Fd>(ConnectLoopback(port)));
    served.push_back(std::make_unique<Fd>(AcceptWithin(listener.get(), 10000)));
    if (clients.back()->get() < 0 || served.back()->get() < 0) break;
  }
  if (served.size() != kClients || served.back()->get() < 0) {
    Fail("raw nine-client echo: no connection: %s", std::strerror(errno));
    return {};
  }
  // The one server thread: waits on all nine, echoes what each one sent.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    pollfd p[kClients];
    for (int i = 0; i < kClients; ++i) p[i] = {served[static_cast<size_t>(i)]->get(), POLLIN, 0};
    std::vector<char> b(64 * 1024);
    int open = kClients;
    while (open > 0 && !stop.load(std::memory_order_relaxed)) {
      if (poll(p, kClients, 1000) < 0 && errno != EINTR) return;
      for (auto& one : p) {
        if (one.fd < 0 || (one.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t r = recv(one.fd, b.data(), b.size(), 0);
        if (r <= 0 || !WriteAll(one.fd, b.data(), static_cast<size_t>(r))) {
          one.fd = -1; // poll skips negative descriptors
          --open;
        }
      }
    }
  });
  Latch go;
  std::atomic<int> bad{0};
  std::vector<std::vector<int64_t>> samples(kClients);
  std::vector<int64_t> finished(kClients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const int s = clients[static_cast<size_t>(c)]->get();
      std::vector<char> out(msg), in(msg);
      auto& mine = samples[static_cast<size_t>(c)];
      mine.resize(static_cast<size_t>(countEach));
      if (!go.WaitFor(std::chrono::seconds(60))) return;
      for (int i = 0; i < countEach; ++i) {
        FillStream(static_cast<uint64_t>(i) * msg, out.data(), msg);
        const int64_t t = NowNs();
        if (!WriteAll(s, out.data(), msg) || !ReadExact(s, in.data(), msg) ||
            !CheckStream(static_cast<uint64_t>(i) * msg, in.data(), msg)) {
          bad++;
          break;
        }
        mine[static_cast<size_t>(i)] = NowNs() - t;
      }
      finished[static_cast<size_t>(c)] = NowNs();
      shutdown(s, SHUT_WR);
    });
  }
  const int64_t t0 = NowNs();
  go.Signal();
  for (auto& t : threads) t.join();
  stop = true;
  echo.join();
  if (bad.load() != 0) {
    Fail("raw nine-client echo of %zu bytes: %d clients saw a lost or wrong reply", msg,
         bad.load());
    return {};
  }
  std::vector<int64_t> all;
  int64_t t1 = t0;
  for (int c = 0; c < kClients; ++c) {
    all.insert(all.end(), samples[static_cast<size_t>(c)].begin() + 10,
               samples[static_cast<size_t>(c)].end());
    t1 = std::max(t1, finished[static_cast<size_t>(c)]);
  }
  Latency l = Quantiles(all.data(), static_cast<int>(all.size()), 0);
  l.perSecond = static_cast<double>(countEach) * kClients / (static_cast<double>(t1 - t0) / 1e9);
  return l;
}

} // namespace qzb
