// TCP pieces of the fault and load suite: a server listener that checks every
// connection's self-naming stream, and plain-socket clients that exchange
// checked streams with a server.
//
// Include after every standard and GoogleTest header.
#ifndef QZSTRESS_TCP_STRESS_H
#define QZSTRESS_TCP_STRESS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "stress/stress_support.h"
#include "support/tcp_peer.h"

namespace stress {

// What the server received on one connection.
struct ConnRecord {
  TaggedCheck check;
  std::uint64_t raw = 0; // bytes delivered, tag included
  int slot = 0;
  bool closed = false; // OnDisconnect came for it
  bool sizesOk = true; // gathered reads: whole packets, one short one at most, last
  bool sawShort = false;
};

// Checks everything a TCP server delivers: per connection, its stream in
// order and, in gathered mode, whole packets. Records end at OnDisconnect or
// when the slot is handed to the next connection.
class CheckingServerListener : public IServerListener {
public:
  explicit CheckingServerListener(int packetSize) : packetSize_(packetSize) {}
  virtual ~CheckingServerListener() = default;

  void OnConnect(int clientId) override;
  void OnRecv(const char* data, int len, int clientId) override;
  void OnSend(const char* data, int len, int clientId) override;
  void OnDisconnect(int clientId) override;
  void OnLog(const char* text, int level) override;

  int Connects() const;
  int Disconnects() const;
  int Refused() const;
  // The worker's "accept failed" lines (one per episode of failing accepts).
  int AcceptFailures() const;
  // The slot that the latest OnConnect named.
  int LastSlot() const;
  // Raw bytes delivered for stream `stream` (0 when it has not named itself).
  std::uint64_t Raw(std::uint64_t stream) const;
  bool Closed(std::uint64_t stream) const;
  // The stream that the connection in `slot` named, or 0.
  std::uint64_t StreamIn(int slot) const;
  // Every connection's bytes in order, and whole packets; the first bad one.
  ::testing::AssertionResult AllIntact() const;
  // Payload bytes checked over all connections.
  std::uint64_t Verified() const;
  // Events after the endpoint was released.
  void MarkReleased() { released_.store(true); }
  int Late() const { return late_.load(); }

private:
  void Check() {
    if (released_.load()) late_.fetch_add(1);
  }
  const ConnRecord* Find(std::uint64_t stream) const;

  const int packetSize_;
  mutable std::mutex mutex_;
  // Records of every connection, in order of connect; active[k] indexes the
  // one in slot k, or -1.
  std::vector<ConnRecord> records_;
  int active_[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int connects_ = 0;
  int disconnects_ = 0;
  int refused_ = 0;
  int acceptFailures_ = 0;
  int lastSlot_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<int> late_{0};
};

// A plain blocking client that sends its own stream and checks what the
// server sends back, each on its own thread. Every wait is bounded.
class ExchangeClient {
public:
  // recvBytes 0: receive until Stop.
  ExchangeClient(std::uint64_t stream, std::uint64_t sendBytes, std::uint64_t recvBytes,
                 unsigned seed)
      : stream_(stream), sendBytes_(sendBytes), recvBytes_(recvBytes), seed_(seed) {}
  ~ExchangeClient();
  bool Connect(unsigned short port);
  void Run();
  // Joins both threads; they end by themselves (sent all, received all, an
  // error, or their deadline).
  void Join();
  void Close();
  SOCKET Socket() const { return s_; }
  // Hands the socket over to the caller, who closes it.
  SOCKET Take() {
    const SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }
  std::uint64_t Stream() const { return stream_; }
  // The stream the server is expected to send to this client.
  static std::uint64_t ReplyStream(std::uint64_t stream) { return stream ^ 0x5A5A000000ull; }
  std::uint64_t Sent() const { return sent_.load(); }
  bool SendOk() const { return sendOk_; }
  const TaggedCheck& Received() const { return recv_; }
  // False while running; true once the sender has stopped (its bytes all gone,
  // or a failure).
  bool SenderDone() const { return senderDone_.load(); }
  // Runs forever until Stop (or an error) instead of stopping at sendBytes.
  void SendUntilStopped() { endless_ = true; }
  // A pause after every chunk sent, so that a steady stream leaves the
  // server time for other work.
  void Pace(std::chrono::microseconds pause) { pace_ = pause; }
  void Stop() { stop_.store(true); }

private:
  std::uint64_t stream_;
  std::uint64_t sendBytes_;
  std::uint64_t recvBytes_;
  unsigned seed_;
  bool endless_ = false;
  std::chrono::microseconds pace_{0};
  SOCKET s_ = INVALID_SOCKET;
  std::thread sender_;
  std::thread receiver_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> senderDone_{false};
  std::atomic<bool> stop_{false};
  bool sendOk_ = true;
  TaggedCheck recv_;
};

// Sends stream `stream` to client `slot` of server with random chunk sizes
// until `total` bytes went (sync Send) or Send fails; the bytes it sent.
std::uint64_t ServerSendStream(IQZComm* server, int slot, std::uint64_t stream, std::uint64_t total,
                               unsigned seed, const std::atomic<bool>* stop = nullptr);

// Starts `server` on a free port (a freed port may be taken by another test
// first, so a failed bind is retried). The port, or 0.
unsigned short StartOnFreePort(IQZComm* server, int packetSize);

} // namespace stress

#endif // QZSTRESS_TCP_STRESS_H
