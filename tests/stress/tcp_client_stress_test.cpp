// The TCP client against a server that resets, closes or stalls, and under
// Stop and QZComm_Release racing its deliveries or made from inside its own
// listener calls: no hang, no crash, no call after the release, and every
// byte that arrives is the server's stream in order.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "stress/tcp_stress.h"

namespace stress {
namespace {

// Checks the client's deliveries against one self-naming stream and counts
// calls that come after the release.
class CheckingClientListener : public IClientListener {
public:
  virtual ~CheckingClientListener() = default;
  void OnConnect() override { Late(); }
  void OnRecv(const char* data, int len) override {
    const InCall inCall(this);
    Late();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      check_.Feed(data, static_cast<std::size_t>(len));
      if (len <= 0 || len > maxChunk_) badChunk_ = true;
    }
    if (onRecv) onRecv();
  }
  void OnSend(const char*, int) override { Late(); }
  void OnLog(const char* text, int) override {
    const InCall inCall(this);
    Late();
    if (onLog) onLog(text);
  }
  // Whether a call that may act on the endpoint is still running: a worker
  // let go of from inside a call still returns through it afterwards.
  bool Busy() const { return busy_.load() != 0; }

  void SetMaxChunk(int n) { maxChunk_ = n; }
  std::uint64_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_.Bytes() + (check_.Named() ? kTagSize : 0);
  }
  bool Intact() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_.Ok() && !badChunk_;
  }
  std::uint64_t Stream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_.Stream();
  }
  void MarkReleased() { released_.store(true); }
  int LateCalls() const { return late_.load(); }

  // Run on the worker inside the call, after the bytes are checked.
  std::function<void()> onRecv;
  std::function<void(const char*)> onLog;

private:
  struct InCall {
    explicit InCall(CheckingClientListener* l) : listener(l) { listener->busy_.fetch_add(1); }
    ~InCall() { listener->busy_.fetch_sub(1); }
    CheckingClientListener* listener;
  };
  std::atomic<int> busy_{0};
  void Late() {
    if (released_.load()) late_.fetch_add(1);
  }
  mutable std::mutex mutex_;
  TaggedCheck check_;
  int maxChunk_ = 1 << 20;
  bool badChunk_ = false;
  std::atomic<bool> released_{false};
  std::atomic<int> late_{0};
};

// Sends stream `stream` on a blocking socket until `total` bytes or an error.
std::uint64_t PeerSend(SOCKET s, std::uint64_t stream, std::uint64_t total, unsigned seed,
                       const std::atomic<bool>* stop = nullptr) {
  std::mt19937 rng(seed);
  std::vector<char> buf(65536);
  std::uint64_t pos = 0;
  while (pos < total && (stop == nullptr || !stop->load())) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(1 + rng() % buf.size(), total - pos));
    FillTagged(stream, pos, buf.data(), n);
    if (!qztest::SendAllBytes(s, std::string(buf.data(), n))) break;
    pos += n;
  }
  return pos;
}

// Reads and checks everything the peer sends until it closes, fails or
// `stop` is set; bounded by a deadline.
void PeerReceive(SOCKET s, TaggedCheck* check, const std::atomic<bool>* stop) {
  std::vector<char> buf(65536);
  const auto end = Clock::now() + 60s;
  while (!stop->load() && Clock::now() < end) {
    if (!qztest::WaitReadable(s, 50ms)) continue;
    const int n = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) return;
    check->Feed(buf.data(), static_cast<std::size_t>(n));
  }
}

// Sends the client's own stream with Send until it fails, `stop` is set or
// the deadline passes; the bytes Send reported as sent.
std::uint64_t ClientSend(IQZComm* client, std::uint64_t stream, const std::atomic<bool>& stop,
                         int* lastResult, std::chrono::milliseconds deadline = 20s) {
  std::vector<char> buf(32768);
  std::uint64_t pos = 0;
  const auto end = Clock::now() + deadline;
  *lastResult = 0;
  while (!stop.load() && Clock::now() < end) {
    FillTagged(stream, pos, buf.data(), buf.size());
    const int r = client->Send(buf.data(), static_cast<int>(buf.size()), 0, 1);
    *lastResult = r;
    if (r < 0) break;
    if (r == 0) std::this_thread::sleep_for(1ms); // the socket is full for now
    pos += static_cast<std::uint64_t>(r);
  }
  return pos;
}

enum class ServerFault { Reset, Close, Stall };
struct FaultCase {
  const char* name;
  ServerFault fault;
};

class ClientAgainstFaultyServer : public ::testing::TestWithParam<FaultCase> {};

// The client sends and receives while the server misbehaves. A close loses
// nothing of what the server sent; after a reset what came is a prefix; a
// stall makes Send report 0 (never hang) and Stop still return at once. What
// the client's Send reported as sent is exactly what the server can read.
TEST_P(ClientAgainstFaultyServer, KeepsItsStreamsIntactAndNeverHangs) {
  const Baseline baseline;
  const ServerFault fault = GetParam().fault;
  const int rounds = 3 * Scale();
  for (int round = 0; round < rounds; ++round) {
    qztest::LoopbackListener server;
    ASSERT_TRUE(server.Ok());
    CheckingClientListener listener;
    listener.SetMaxChunk(4096);
    IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
    ASSERT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 4096), ERR_OK);
    SOCKET peer = server.Accept();
    ASSERT_NE(peer, INVALID_SOCKET);

    const std::uint64_t down = fault == ServerFault::Stall ? 64 * 1024 : 1024 * 1024;
    const std::uint64_t upStream = 40000u + round, downStream = 50000u + round;
    std::atomic<bool> stopPeerRead{fault == ServerFault::Stall};
    TaggedCheck up;
    std::thread peerReader([&] { PeerReceive(peer, &up, &stopPeerRead); });
    std::atomic<bool> stopSend{false};
    int last = 0;
    std::uint64_t sentUp = 0;
    std::thread clientSender([&] { sentUp = ClientSend(client, upStream, stopSend, &last); });

    EXPECT_EQ(PeerSend(peer, downStream, down, 3u + round), down);
    switch (fault) {
    case ServerFault::Reset:
      EXPECT_TRUE(WaitUntil([&] { return listener.Bytes() >= down / 4; }));
      stopPeerRead.store(true);
      peerReader.join();
      qztest::ResetAndClose(peer);
      EXPECT_TRUE(WaitUntil([&] { return client->IsConnected(0) == 0; }));
      clientSender.join();
      EXPECT_EQ(last, ERR_SEND_FAILED);
      EXPECT_LE(listener.Bytes(), down);
      CountFault(kFaultServerReset);
      break;
    case ServerFault::Close:
      EXPECT_TRUE(WaitUntil([&] { return listener.Bytes() == down; }));
      stopPeerRead.store(true);
      peerReader.join();
      qztest::CloseSocket(&peer);
      EXPECT_TRUE(WaitUntil([&] { return client->IsConnected(0) == 0; }));
      clientSender.join();
      EXPECT_EQ(last, ERR_SEND_FAILED);
      EXPECT_EQ(listener.Bytes(), down);
      CountLost(down - std::min(down, listener.Bytes()));
      CountFault(kFaultServerClose);
      break;
    case ServerFault::Stall:
      EXPECT_TRUE(WaitUntil([&] { return listener.Bytes() == down; }));
      // Nobody reads: the client's buffers fill and Send reports 0 again and
      // again without waiting; the host gives up when it likes.
      std::this_thread::sleep_for(200ms);
      stopSend.store(true);
      clientSender.join();
      EXPECT_GE(last, 0);
      client->Stop();
      EXPECT_EQ(client->IsConnected(0), 0);
      peerReader.join();
      // Now the server reads again: every byte Send counted is there.
      stopPeerRead.store(false);
      PeerReceive(peer, &up, &stopPeerRead);
      EXPECT_EQ(up.Bytes() + kTagSize, sentUp);
      CountLost(sentUp - std::min<std::uint64_t>(sentUp, up.Bytes() + kTagSize));
      EXPECT_EQ(listener.Bytes(), down);
      qztest::CloseSocket(&peer);
      CountFault(kFaultServerStall);
      break;
    }
    EXPECT_TRUE(listener.Intact());
    EXPECT_TRUE(up.Ok());
    EXPECT_EQ(listener.Stream(), downStream);
    CountVerified(listener.Bytes() + up.Bytes());
    QZComm_Release(client);
    listener.MarkReleased();
    EXPECT_EQ(listener.LateCalls(), 0);
  }
  EXPECT_TRUE(baseline.Back());
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientAgainstFaultyServer,
                         ::testing::Values(FaultCase{"ServerResets", ServerFault::Reset},
                                           FaultCase{"ServerCloses", ServerFault::Close},
                                           FaultCase{"ServerStalls", ServerFault::Stall}),
                         [](const auto& p) { return std::string(p.param.name); });

// The server floods the client while the host stops, disconnects or
// releases it at a random moment: the release returns, nothing is called
// afterwards, and what arrived is a prefix of the stream.
TEST(ClientStress, StopAndReleaseRacingDeliveries) {
  const Baseline baseline;
  const int rounds = 20 * Scale();
  std::mt19937 rng(5);
  const int sizes[] = {1, 1000, 65536, 1 << 20};
  for (int round = 0; round < rounds; ++round) {
    qztest::LoopbackListener server;
    ASSERT_TRUE(server.Ok());
    CheckingClientListener listener;
    IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
    ASSERT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, sizes[rng() % 4]), ERR_OK);
    SOCKET peer = server.Accept();
    ASSERT_NE(peer, INVALID_SOCKET);
    std::atomic<bool> stop{false};
    std::thread flood([&] { PeerSend(peer, 60000u + round, ~0ull, round, &stop); });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    // Then Stop, the host's own Disconnect, or neither, before the release.
    const unsigned how = rng() % 3;
    if (how == 0) client->Stop();
    if (how == 1) client->Disconnect(0);
    QZComm_Release(client);
    listener.MarkReleased();
    stop.store(true);
    // The flood ends at its next send: the client has shut the connection.
    flood.join();
    qztest::CloseSocket(&peer);
    EXPECT_TRUE(listener.Intact());
    EXPECT_EQ(listener.LateCalls(), 0);
    CountVerified(listener.Bytes());
    CountFault(kFaultStopRace);
  }
  EXPECT_TRUE(baseline.Back());
}

enum class Inside { StopInOnRecv, ReleaseInOnRecv, ReleaseInOnLog };
struct InsideCase {
  const char* name;
  Inside action;
};
class ClientFromInsideListener : public ::testing::TestWithParam<InsideCase> {};

// Stop or QZComm_Release called on the worker, inside its own listener call:
// it neither waits for itself nor crashes, the worker ends, and no call comes
// after the release.
TEST_P(ClientFromInsideListener, EndsTheWorkerWithoutWaitingForItself) {
  const Baseline baseline;
  const Inside action = GetParam().action;
  const int rounds = 5 * Scale();
  for (int round = 0; round < rounds; ++round) {
    {
      qztest::LoopbackListener server;
      ASSERT_TRUE(server.Ok());
      CheckingClientListener listener;
      IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
      std::atomic<bool> acted{false};
      std::atomic<IQZComm*> owned{client};
      auto act = [&] {
        if (acted.exchange(true)) return;
        if (action == Inside::StopInOnRecv) {
          client->Stop();
        } else {
          QZComm_Release(owned.exchange(nullptr));
          listener.MarkReleased();
        }
      };
      if (action == Inside::ReleaseInOnLog)
        listener.onLog = [&](const char* text) {
          if (std::string(text).rfind("recv failed", 0) == 0) act();
        };
      else
        listener.onRecv = act;
      ASSERT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 512), ERR_OK);
      SOCKET peer = server.Accept();
      ASSERT_NE(peer, INVALID_SOCKET);
      std::atomic<bool> stop{false};
      std::thread flood([&] { PeerSend(peer, 70000u + round, 256 * 1024, round, &stop); });
      if (action == Inside::ReleaseInOnLog) {
        EXPECT_TRUE(WaitUntil([&] { return listener.Bytes() > 0; }));
        stop.store(true);
        flood.join();
        qztest::ResetAndClose(peer);
        peer = INVALID_SOCKET;
      }
      EXPECT_TRUE(WaitUntil([&] { return acted.load() && !listener.Busy(); }));
      stop.store(true);
      if (flood.joinable()) flood.join();
      qztest::CloseSocket(&peer);
      // A Stop from inside leaves the endpoint for the host to release.
      if (IQZComm* left = owned.exchange(nullptr)) {
        QZComm_Release(left);
        listener.MarkReleased();
      }
      EXPECT_TRUE(listener.Intact());
      EXPECT_EQ(listener.LateCalls(), 0);
      CountVerified(listener.Bytes());
      CountFault(kFaultInsideListener);
    }
    // The worker let go of from inside has ended too.
    EXPECT_TRUE(baseline.Back());
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ClientFromInsideListener,
                         ::testing::Values(InsideCase{"StopInOnRecv", Inside::StopInOnRecv},
                                           InsideCase{"ReleaseInOnRecv", Inside::ReleaseInOnRecv},
                                           InsideCase{"ReleaseInOnLog", Inside::ReleaseInOnLog}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace stress
