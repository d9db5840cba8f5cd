// An endpoint inherited by a child made by fork (without exec) is its
// parent's: the child's calls that would move data or start a run are
// refused, and its release of the endpoint neither hangs (the worker is no
// thread of the child) nor disturbs the parent (no shutdown of the shared
// connection, no write, reset or wake in the shared ring). Each end of a
// link in turn: the parent's stream through it goes on whole while the child
// releases its copy and exits.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"
#include "support/tcp_peer.h"

namespace {

using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;
using qztest::Ev;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

constexpr int kBlock = 64;

enum class End { TcpClient, TcpServer, RingConsumer, RingProducerWithLoan };

struct ForkCase {
  const char* name;
  End end;
};
void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

// Numbered chunks, so a chunk lost, doubled, reordered or torn shows.
std::string Chunk(char from, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%c%05d;", from, n);
  return text;
}

// What the child does with its copy: the calls that would move data or
// start a run are refused (each checked, with its own exit code), the loaned
// block is written over, and the endpoint is released. Only what a child of
// a threaded process may do besides the library's own calls: no allocation
// of the test's own, no gtest.
int ChildActs(End end, IQZComm* e, char* loaned) {
  const bool ring = end == End::RingConsumer || end == End::RingProducerWithLoan;
  const int refused = ring                    ? ERR_RING_PARAM
                      : end == End::TcpServer ? ERR_CLIENT_CLOSED
                                              : ERR_SEND_FAILED;
  if (e->Send("child;", 6, 1, 1) != refused) return 10;
  if (e->Start("127.0.0.1", 1, "unused", kBlock) == ERR_OK) return 11;
  // A reset of the ring would drop the parent's blocks.
  e->Clear();
  if (e->IsConnected(1) != 0) return 12;
  if (end == End::RingProducerWithLoan) {
    auto* producer = static_cast<IQZCommRing*>(e);
    std::memset(loaned, 'C', kBlock);
    char* block = nullptr;
    if (producer->Loan(&block) != ERR_RING_PARAM || block != nullptr) return 13;
    if (producer->Publish(kBlock) != ERR_RING_NO_LOAN) return 14;
  }
  QZComm_Release(e);
  return 0;
}

class ForkedChild : public testing::TestWithParam<ForkCase> {};

TEST_P(ForkedChild, ReleasesItsCopyOfAnEndWhileTheParentsStreamGoesOnWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // As for the ring's fork test: a sanitizer's allocator hangs the children
  // of a threaded fork, whatever this library does.
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  const End end = GetParam().end;
  const bool ring = end == End::RingConsumer || end == End::RingProducerWithLoan;
  RecordingServerListener serverLog;
  RecordingClientListener clientLog;
  Comm server(QZComm_CreateServer(ring ? COMM_SHAREMEM : COMM_SOCKET, &serverLog), QZComm_Release);
  Comm client(QZComm_CreateClient(ring ? COMM_SHAREMEM : COMM_SOCKET, &clientLog), QZComm_Release);
  const std::string share = qztest::UniqueName("forkend");
  if (ring) {
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  } else {
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const unsigned short p = qztest::UnusedLoopbackPort();
      if (server->Start(nullptr, p, nullptr, 0) == ERR_OK) port = p;
    }
    ASSERT_NE(0, port);
    // A worker that hands each chunk to OnRecv.
    ASSERT_EQ(ERR_OK, client->Start("127.0.0.1", port, nullptr, 4096));
    ASSERT_TRUE(serverLog.WaitFor([&] { return serverLog.Count(Ev::Connect) == 1; }));
  }
  // Both ways where the link has two: client to server, and back over TCP.
  std::string up;
  std::string down;
  int next = 0;
  const auto stream = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      const std::string a = Chunk('u', next);
      ASSERT_EQ(static_cast<int>(a.size()),
                client->Send(a.data(), static_cast<int>(a.size()), 0, 1));
      up += a;
      if (ring) continue;
      const std::string b = Chunk('d', next);
      ASSERT_EQ(static_cast<int>(b.size()),
                server->Send(b.data(), static_cast<int>(b.size()), 1, 1));
      down += b;
    }
    ASSERT_TRUE(serverLog.WaitFor([&] { return serverLog.ReceivedSize() >= up.size(); }));
    ASSERT_TRUE(clientLog.WaitFor([&] { return clientLog.ReceivedSize() >= down.size(); }));
  };
  stream(50);
  // The producer's loan is out across the fork, filled with the parent's
  // next chunk; the child writes over its copy of it.
  char* loaned = nullptr;
  std::string loanedChunk;
  if (end == End::RingProducerWithLoan) {
    auto* producer = static_cast<IQZCommRing*>(client.get());
    ASSERT_EQ(kBlock, producer->Loan(&loaned));
    loanedChunk = Chunk('L', next);
    std::memcpy(loaned, loanedChunk.data(), loanedChunk.size());
  }
  IQZComm* const inherited =
      end == End::TcpClient || end == End::RingProducerWithLoan ? client.get() : server.get();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ChildActs(end, inherited, loaned));
  int code = -1;
  const bool ended = qztest::WaitForProcess(child, &code, qztest::kWait);
  if (!ended) qztest::KillProcess(child);
  ASSERT_TRUE(ended) << "the child's release of its copy hung";
  EXPECT_EQ(0, code) << "the child's call that failed its check, by the code in ChildActs";
  if (end == End::RingProducerWithLoan) {
    // The child's writes into its copy of the block never reached the ring.
    auto* producer = static_cast<IQZCommRing*>(client.get());
    ASSERT_EQ(static_cast<int>(loanedChunk.size()),
              producer->Publish(static_cast<int>(loanedChunk.size())));
    up += loanedChunk;
    ++next;
  }
  stream(50);
  EXPECT_EQ(up, serverLog.Received()) << "the parent's stream to the server was not whole";
  EXPECT_EQ(down, clientLog.Received()) << "the parent's stream to the client was not whole";
  if (!ring) {
    EXPECT_EQ(0, serverLog.Count(Ev::Disconnect)) << "the child cut the parent's connection";
    EXPECT_EQ(1, client->IsConnected(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForkedChild,
    testing::Values(ForkCase{"TcpClient", End::TcpClient}, ForkCase{"TcpServer", End::TcpServer},
                    ForkCase{"RingConsumer", End::RingConsumer},
                    ForkCase{"RingProducerWithALoanOut", End::RingProducerWithLoan}),
    [](const testing::TestParamInfo<ForkCase>& p) { return p.param.name; });

// A fork made on a library thread inside OnRecv (the ring's reader, the TCP
// server's worker amid the packets of one read): in the child that thread's
// run has ended. Its OnRecv keeps its data to the end, also across a Stop or
// release of the copy made inside it, and no listener call follows it in the
// child. The child's thread is its only one: the child ends as that thread
// leaves the library. Each check has its exit code.
enum class InChild { Returns, Stops, Releases };

struct InsideCase {
  const char* name;
  bool ring;
  InChild act;
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

constexpr int kPacket = 8;
constexpr int kPackets = 10;

class ForksInOnRecv : public IServerListener {
public:
  virtual ~ForksInOnRecv() = default;
  IQZComm* endpoint = nullptr;
  InChild act = InChild::Returns;
  std::atomic<pid_t> child{0};
  std::atomic<int> parentCalls{0};
  // Forks in every call, each child kept here.
  bool everyCall = false;
  static constexpr int kMaxChildren = 64;
  pid_t children[kMaxChildren] = {};
  std::atomic<int> forks{0};

  void OnRecv(const char* data, int len, int clientId) override {
    (void)clientId;
    if (m_inChild) _exit(20); // a listener call in the child after the fork
    ++parentCalls;
    if ((!everyCall && child.load() != 0) || forks.load() == kMaxChildren) return;
    char copy[kBlock];
    const int n = len < kBlock ? len : kBlock;
    std::memcpy(copy, data, static_cast<std::size_t>(n));
    const pid_t forked = fork();
    if (forked != 0) {
      children[forks.load()] = forked;
      ++forks;
      child.store(forked);
      return;
    }
    m_inChild = true;
    if (act == InChild::Stops) endpoint->Stop();
    if (act == InChild::Releases) QZComm_Release(endpoint);
    // The data handed to this call is still its own to read.
    if (std::memcmp(copy, data, static_cast<std::size_t>(n)) != 0) _exit(21);
  }
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

private:
  bool m_inChild = false;
};

class ForkedInsideOnRecv : public testing::TestWithParam<InsideCase> {};

TEST_P(ForkedInsideOnRecv, TheChildsCallKeepsItsDataAndNoListenerCallFollowsIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  const InsideCase c = GetParam();
  ForksInOnRecv serverLog;
  serverLog.act = c.act;
  RecordingClientListener clientLog;
  IQZComm* const server = QZComm_CreateServer(c.ring ? COMM_SHAREMEM : COMM_SOCKET, &serverLog);
  Comm client(QZComm_CreateClient(c.ring ? COMM_SHAREMEM : COMM_SOCKET, &clientLog),
              QZComm_Release);
  serverLog.endpoint = server;
  const std::string share = qztest::UniqueName("forkrecv");
  // Packets of one read, so the worker is amid a read's packets at the fork.
  std::string packets;
  for (int i = 0; i < kPackets; ++i) packets.append(kPacket, static_cast<char>('A' + i));
  if (c.ring) {
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
    for (int i = 0; i < kPackets; ++i)
      ASSERT_EQ(kPacket, client->Send(packets.data() + i * kPacket, kPacket, 0, 1));
  } else {
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const unsigned short p = qztest::UnusedLoopbackPort();
      if (server->Start(nullptr, p, nullptr, kPacket) == ERR_OK) port = p;
    }
    ASSERT_NE(0, port);
    ASSERT_EQ(ERR_OK, client->Start("127.0.0.1", port, nullptr, 0));
    ASSERT_TRUE(clientLog.WaitFor([&] { return server->IsConnected(1) != 0; }));
    ASSERT_EQ(static_cast<int>(packets.size()),
              client->Send(packets.data(), static_cast<int>(packets.size()), 0, 1));
  }
  ASSERT_TRUE(clientLog.WaitFor([&] { return serverLog.parentCalls.load() == kPackets; }));
  const pid_t child = serverLog.child.load();
  ASSERT_GT(child, 0);
  int code = -1;
  const bool ended = qztest::WaitForProcess(child, &code, qztest::kWait);
  if (!ended) qztest::KillProcess(child);
  ASSERT_TRUE(ended) << "the child did not end after its OnRecv returned";
  EXPECT_EQ(0, code) << "20: a listener call in the child after the fork; 21: the child's data "
                        "changed; above 256: the child died by signal code - 256";
  QZComm_Release(server);
}

// The same on a server whose host polls it from another thread meanwhile: a
// parent thread may hold the server's own locks at the fork, and the
// child's copy of the worker must not wait for them.
TEST(ForkedInsideOnRecvWhileTheHostPolls, EveryChildEndsAsItsCallReturns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  ForksInOnRecv serverLog;
  serverLog.everyCall = true;
  RecordingClientListener clientLog;
  Comm server(QZComm_CreateServer(COMM_SOCKET, &serverLog), QZComm_Release);
  Comm client(QZComm_CreateClient(COMM_SOCKET, &clientLog), QZComm_Release);
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const unsigned short p = qztest::UnusedLoopbackPort();
    if (server->Start(nullptr, p, nullptr, kPacket) == ERR_OK) port = p;
  }
  ASSERT_NE(0, port);
  ASSERT_EQ(ERR_OK, client->Start("127.0.0.1", port, nullptr, 0));
  ASSERT_TRUE(clientLog.WaitFor([&] { return server->IsConnected(1) != 0; }));
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) (void)server->IsConnected(1);
  });
  const char packet[kPacket] = {'p', 'a', 'c', 'k', 'e', 't', '!', ';'};
  for (int i = 0; i < ForksInOnRecv::kMaxChildren; ++i) {
    ASSERT_EQ(kPacket, client->Send(packet, kPacket, 0, 1));
    ASSERT_TRUE(clientLog.WaitFor([&] { return serverLog.parentCalls.load() == i + 1; }));
  }
  polling.store(false);
  poller.join();
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < serverLog.forks.load(); ++i) {
    int code = -1;
    if (!qztest::WaitForProcess(serverLog.children[i], &code, qztest::kWait)) {
      ++hung;
    } else if (code != 0) {
      ++failed;
    }
  }
  EXPECT_EQ(ForksInOnRecv::kMaxChildren, serverLog.forks.load());
  EXPECT_EQ(0, hung) << "children that hung after their OnRecv returned";
  EXPECT_EQ(0, failed) << "children that made a listener call after the fork or died";
}

// A child that never calls the library holds nothing of the rings it
// inherited: the parent's release of both ends removes the ring and its wake
// companion while the child still lives.
TEST(ForkedChildThatNeverCallsIn, LeavesTheRingsNameToTheParentsLastRelease) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  RecordingServerListener serverLog;
  RecordingClientListener clientLog;
  IQZComm* const consumer = QZComm_CreateServer(COMM_SHAREMEM, &serverLog);
  IQZComm* const producer = QZComm_CreateClient(COMM_SHAREMEM, &clientLog);
  const std::string share = qztest::UniqueName("forkname");
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(5, producer->Send("hello", 5, 0, 1));
  ASSERT_TRUE(serverLog.WaitFor([&] { return serverLog.ReceivedSize() == 5; }));
  const std::string ring = "/dev/shm/QZ" + share;
  const std::string wake = ring + "~wake";
  ASSERT_EQ(0, access(ring.c_str(), F_OK));
  ASSERT_EQ(0, access(wake.c_str(), F_OK));
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Lives until the parent has looked, touching nothing of the library.
    close(go[1]);
    char byte = 0;
    _exit(read(go[0], &byte, 1) == 0 ? 0 : 1);
  }
  close(go[0]);
  QZComm_Release(producer);
  QZComm_Release(consumer);
  // Gone at once, or as soon as the child's fork handler has dropped its
  // copies of the parent's descriptions (fork returns in the parent first).
  const auto left = [&] {
    return access(ring.c_str(), F_OK) == 0 || access(wake.c_str(), F_OK) == 0;
  };
  const auto giveUp = std::chrono::steady_clock::now() + qztest::kWait;
  while (left() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool ringLeft = access(ring.c_str(), F_OK) == 0;
  const bool wakeLeft = access(wake.c_str(), F_OK) == 0;
  close(go[1]);
  int code = -1;
  const bool ended = qztest::WaitForProcess(child, &code, qztest::kWait);
  if (!ended) qztest::KillProcess(child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(0, code);
  EXPECT_FALSE(ringLeft) << ring << " stayed while the child lived";
  EXPECT_FALSE(wakeLeft) << wake << " stayed while the child lived";
  // Whatever the outcome, nothing stays behind for the next run.
  (void)unlink(ring.c_str());
  (void)unlink(wake.c_str());
}

// A fork inside the client's OnConnect, which its Start calls on the host's
// thread: in the child that Start has no run of its own and says so.
class ForksInOnConnect : public RecordingClientListener {
public:
  void OnConnect() override {
    RecordingClientListener::OnConnect();
    if (child != 0) return;
    child = fork();
    inChild = child == 0;
  }
  pid_t child = 0;
  bool inChild = false;
};

TEST(ForkedInsideOnConnect, TheChildsStartReportsThatItHasNoRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  RecordingServerListener serverLog;
  ForksInOnConnect clientLog;
  Comm server(QZComm_CreateServer(COMM_SOCKET, &serverLog), QZComm_Release);
  Comm client(QZComm_CreateClient(COMM_SOCKET, &clientLog), QZComm_Release);
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const unsigned short p = qztest::UnusedLoopbackPort();
    if (server->Start(nullptr, p, nullptr, 0) == ERR_OK) port = p;
  }
  ASSERT_NE(0, port);
  const int started = client->Start("127.0.0.1", port, nullptr, 4096);
  if (clientLog.inChild) _exit(started == ERR_SOCKET ? 0 : 30);
  EXPECT_EQ(ERR_OK, started);
  ASSERT_GT(clientLog.child, 0);
  int code = -1;
  const bool ended = qztest::WaitForProcess(clientLog.child, &code, qztest::kWait);
  if (!ended) qztest::KillProcess(clientLog.child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(0, code) << "30: the child's Start did not report ERR_SOCKET";
  EXPECT_EQ(1, client->IsConnected(0));
}

INSTANTIATE_TEST_SUITE_P(Ends, ForkedInsideOnRecv,
                         testing::Values(InsideCase{"RingReturns", true, InChild::Returns},
                                         InsideCase{"RingStops", true, InChild::Stops},
                                         InsideCase{"RingReleases", true, InChild::Releases},
                                         InsideCase{"TcpServerReturns", false, InChild::Returns},
                                         InsideCase{"TcpServerStops", false, InChild::Stops},
                                         InsideCase{"TcpServerReleases", false, InChild::Releases}),
                         [](const testing::TestParamInfo<InsideCase>& p) { return p.param.name; });

} // namespace
