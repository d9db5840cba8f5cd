// What a user would pick instead of the library: libzmq over tcp://127.0.0.1,
// PUSH/PULL for a stream of 1 MiB messages and PAIR for a ping-pong.
#include "bench_util.h"
#include "figures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#if defined(QZB_HAVE_ZMQ)
#include <zmq.h>
#endif

namespace qzb {

#if !defined(QZB_HAVE_ZMQ)

bool ZmqAvailable() { return false; }
double ZmqPushPull(uint64_t) { return std::numeric_limits<double>::quiet_NaN(); }
Latency ZmqPairPingPong(size_t, int) { return {}; }

#else

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same socket buffers as the raw pair, bounded queues, and a time limit on
// every blocking call so that a stuck peer ends the figure.
void Tune(void* s) {
  // ZeroMQ copies the value during the call, so one int serves every option. Most options act only
  // on later binds and connects, so Open calls Tune before either.
  int v = 2 * 1024 * 1024;
  zmq_setsockopt(s, ZMQ_SNDBUF, &v, sizeof v);
  zmq_setsockopt(s, ZMQ_RCVBUF, &v, sizeof v);
  // High-water marks count messages, not bytes: 16 messages of 1 MiB let each queue hold about 16
  // MiB.
  v = 16;
  zmq_setsockopt(s, ZMQ_SNDHWM, &v, sizeof v);
  zmq_setsockopt(s, ZMQ_RCVHWM, &v, sizeof v);
  v = 20000;
  zmq_setsockopt(s, ZMQ_SNDTIMEO, &v, sizeof v);
  zmq_setsockopt(s, ZMQ_RCVTIMEO, &v, sizeof v);
  // Without linger, unsent messages are dropped on close; otherwise zmq_ctx_term could wait for a
  // peer that no longer reads.
  v = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &v, sizeof v);
}

// A bound and a connected socket of the given types on an ephemeral port.
struct Pair {
  void* ctx = nullptr;
  void* bound = nullptr;
  void* connected = nullptr;
  bool Open(int boundType, int connectedType) {
    ctx = zmq_ctx_new();
    bound = zmq_socket(ctx, boundType);
    connected = zmq_socket(ctx, connectedType);
    if (!bound || !connected) return false;
    Tune(bound);
    Tune(connected);
    // The wildcard lets the system choose the port; ZMQ_LAST_ENDPOINT then gives the resolved
    // address that the other socket connects to.
    if (zmq_bind(bound, "tcp://127.0.0.1:*") != 0) return false;
    char endpoint[256];
    size_t len = sizeof endpoint;
    if (zmq_getsockopt(bound, ZMQ_LAST_ENDPOINT, endpoint, &len) != 0) return false;
    return zmq_connect(connected, endpoint) == 0;
  }
  // Sockets go first: zmq_ctx_term blocks until every socket of the context is closed.
  ~Pair() {
    if (connected) zmq_close(connected);
    if (bound) zmq_close(bound);
    if (ctx) zmq_ctx_term(ctx);
  }
};

} // namespace

bool ZmqAvailable() { return true; }

// Returns bytes per nanosecond: 2,000,000,000 bytes in 1,000,000,000 ns give 2.0. Filling and
// checking the stream fall inside the timed span.
double ZmqPushPull(uint64_t bytes) {
  Pair z;
  if (!z.Open(ZMQ_PULL, ZMQ_PUSH)) {
    Fail("zmq push/pull: set-up failed: %s", zmq_strerror(zmq_errno()));
    return kNaN;
  }
  Latch go;
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    PageBuffer buf(kTcpChunk);
    // One small message first, so that the connection exists before the clock
    // starts.
    if (zmq_send(z.connected, "w", 1, 0) != 1 || !go.WaitFor(std::chrono::seconds(60))) {
      sendFailed = true;
      return;
    }
    for (uint64_t off = 0; off < bytes; off += kTcpChunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kTcpChunk, bytes - off));
      FillStream(off, buf.data(), n);
      if (zmq_send(z.connected, buf.data(), n, 0) != static_cast<int>(n)) {
        sendFailed = true;
        return;
      }
    }
  });
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  bool ok = zmq_msg_recv(&msg, z.bound, 0) == 1;
  // The clock is read before the latch opens, so no stream byte is sent ahead of t0.
  const int64_t t0 = NowNs();
  go.Signal();
  uint64_t off = 0;
  while (ok && off < bytes) {
    const int n = zmq_msg_recv(&msg, z.bound, 0);
    // A timeout gives -1 and ends the loop; a message running past the expected total fails before
    // its bytes are compared.
    ok = n > 0 && off + static_cast<uint64_t>(n) <= bytes &&
         CheckStream(off, static_cast<const char*>(zmq_msg_data(&msg)), static_cast<size_t>(n));
    off += n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  const int64_t t1 = NowNs();
  zmq_msg_close(&msg);
  if (!ok) go.Signal();
  // After a failed receive the sender may still sit in zmq_send until its 20-second limit. The
  // join must come before z is destroyed, because the sender uses its socket.
  sender.join();
  if (!ok || sendFailed) {
    Fail("zmq push/pull: lost or wrong bytes at offset %llu", static_cast<unsigned long long>(off));
    return kNaN;
  }
  return static_cast<double>(bytes) / static_cast<double>(t1 - t0);
}

Latency ZmqPairPingPong(size_t msg, int count) {
  Pair z;
  if (!z.Open(ZMQ_PAIR, ZMQ_PAIR)) {
    Fail("zmq pair: set-up failed: %s", zmq_strerror(zmq_errno()));
    return {};
  }
  std::thread echo([&] {
    std::vector<char> b(msg);
    for (int i = 0; i < count; ++i) {
      const int n = zmq_recv(z.bound, b.data(), msg, 0);
      // zmq_recv reports a message's full size even when it truncates it, so an oversized one also
      // fails this test.
      if (n != static_cast<int>(msg) || zmq_send(z.bound, b.data(), msg, 0) != n) return;
    }
  });
  std::vector<char> out(msg), in(msg);
  std::vector<int64_t> samples(static_cast<size_t>(count));
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    // Each round has its own stream offset: with 64-byte messages, round 3 starts at 192. Filling
    // and checking stay outside the timed round trip.
    FillStream(static_cast<uint64_t>(i) * msg, out.data(), msg);
    const int64_t t = NowNs();
    ok = zmq_send(z.connected, out.data(), msg, 0) == static_cast<int>(msg) &&
         zmq_recv(z.connected, in.data(), msg, 0) == static_cast<int>(msg);
    samples[static_cast<size_t>(i)] = NowNs() - t;
    ok = ok && CheckStream(static_cast<uint64_t>(i) * msg, in.data(), msg);
  }
  echo.join();
  if (!ok) {
    Fail("zmq pair ping-pong of %zu bytes: lost or wrong reply", msg);
    return {};
  }
  return Quantiles(samples.data(), count, 10);
}

#endif

} // namespace qzb
