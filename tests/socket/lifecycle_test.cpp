// The endpoint lifecycle of both TCP endpoints: QZComm_Release, Stop and Start
// from inside every listener call, on the worker and on the host's own thread;
// several host threads stopping one server at once; blocking calls under a
// storm of signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/blocked_thread.h"
#include "support/process_usage.h"
#include "support/recording_listener.h"
#if !defined(_WIN32)
#include "support/signal_storm.h"
#endif
#include "support/tcp_peer.h"

namespace qztest {
namespace {

// Every test holds a socket-layer reference of its own, so that on Windows the
// endpoints' last WSACleanup never closes the test's own peers.
class Lifecycle : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override { WSACleanup(); }
  WSADATA wsa_{};
};

// A server on a free port; null when none could be listened on.
IQZComm* StartedServer(IServerListener* listener, int packetSize, unsigned short* port) {
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, listener);
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = UnusedLoopbackPort();
    if (server->Start(nullptr, *port, nullptr, packetSize) == ERR_OK) return server;
  }
  QZComm_Release(server);
  return nullptr;
}

// Waits until a Send to `peer`, which never reads, has filled the buffers on
// the way and waits for room: bytes have come in, and their number has not
// grown for a while. False at the deadline.
bool WaitSendersBuffersFull(SOCKET peer) {
  std::vector<char> buf(64 << 20);
  const auto until = std::chrono::steady_clock::now() + kWait;
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    int queued = 0;
    if (WaitReadable(peer, 1ms))
      queued = recv(peer, buf.data(), static_cast<int>(buf.size()), MSG_PEEK);
    if (queued < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (queued != last) {
      last = queued;
      since = now;
    } else if (queued > 0 && now - since >= 100ms) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The received bytes are read after the release, while the call still runs:
// the buffer data points into must outlive the call. Both read modes.
class ServerReleaseInsideOnRecv : public Lifecycle, public ::testing::WithParamInterface<int> {};

// Releases the server from inside its first OnRecv, then reads every byte of
// the call's data.
class Releasing : public IServerListener {
public:
  std::atomic<IQZComm*> server{nullptr};
  std::atomic<int> lastByte{-1};
  std::atomic<bool> done{false};
  virtual ~Releasing() = default;
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int) override {
    IQZComm* mine = server.exchange(nullptr);
    if (mine == nullptr) return;
    QZComm_Release(mine);
    unsigned sum = 0;
    for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(data[i]);
    lastByte.store(sum == static_cast<unsigned>(len) * 'z' ? data[len - 1] : -2);
    done.store(true);
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
};

TEST_P(ServerReleaseInsideOnRecv, DataStaysValidUntilTheCallReturns) {
  Releasing releasing;
  unsigned short port = 0;
  releasing.server.store(StartedServer(&releasing, GetParam(), &port));
  ASSERT_NE(releasing.server.load(), nullptr);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  const int len = GetParam() > 0 ? GetParam() : 100;
  ASSERT_TRUE(SendAllBytes(peer, std::string(static_cast<std::size_t>(len), 'z')));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!releasing.done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(releasing.done.load());
  EXPECT_EQ(releasing.lastByte.load(), 'z');
  // The server is gone: the peer sees its connection closed.
  EXPECT_TRUE(WaitPeerClosed(peer));
  CloseSocket(&peer);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, ServerReleaseInsideOnRecv, ::testing::Values(0, 64));

// A client listener that acts from inside OnConnect, which runs on the host's
// thread inside Start.
class ActingClientListener : public RecordingClientListener {
public:
  std::function<void()> onConnect;
  void OnConnect() override {
    RecordingClientListener::OnConnect();
    if (onConnect) onConnect();
  }
};

TEST_F(Lifecycle, ClientReleasedInsideOnConnectIsFreedWhenStartReturns) {
  LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  ActingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  listener.onConnect = [&] { QZComm_Release(client); };
  // Start goes on after the release and must not touch a freed endpoint;
  // the connection is closed once Start has returned.
  EXPECT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  SOCKET peer = server.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  EXPECT_TRUE(WaitPeerClosed(peer));
  EXPECT_EQ(listener.Count(Ev::Connect), 1);
  EXPECT_EQ(listener.Count(Ev::Recv), 0);
  CloseSocket(&peer);
}

TEST_F(Lifecycle, ClientStoppedInsideOnConnectStaysStopped) {
  LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  ActingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  listener.onConnect = [&] { client->Stop(); };
  EXPECT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  SOCKET peer = server.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  // The Stop is honoured: no worker, no connection.
  EXPECT_EQ(client->GetState(), STATE_STOPPED);
  EXPECT_EQ(client->IsConnected(0), 0);
  EXPECT_TRUE(WaitPeerClosed(peer));
  EXPECT_EQ(listener.Count(Ev::Recv), 0);
  CloseSocket(&peer);
  // And it starts again as any stopped client does.
  listener.onConnect = nullptr;
  EXPECT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  SOCKET again = server.Accept();
  ASSERT_NE(again, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(again, "ping"));
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Received() == "ping"; }));
  QZComm_Release(client);
  CloseSocket(&again);
}

// A Start from inside OnConnect replaces the run the outer Start is making:
// the outer one launches no second worker and leaves the inner run serving.
TEST_F(Lifecycle, ClientStartedAgainInsideOnConnectServesTheNewRun) {
  LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  ActingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  std::atomic<int> inner{1};
  std::atomic<bool> again{true};
  listener.onConnect = [&] {
    if (!again.exchange(false)) return;
    inner.store(client->Start("127.0.0.1", server.Port(), nullptr, 1024));
  };
  EXPECT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  EXPECT_EQ(inner.load(), ERR_OK);
  EXPECT_EQ(client->GetState(), STATE_STARTED);
  SOCKET first = server.Accept();
  SOCKET second = server.Accept();
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_TRUE(WaitPeerClosed(first));
  ASSERT_TRUE(SendAllBytes(second, "ping"));
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Received() == "ping"; }));
  QZComm_Release(client);
  EXPECT_TRUE(WaitPeerClosed(second));
  CloseSocket(&first);
  CloseSocket(&second);
}

// A Stop and then a Start from inside OnConnect: the inner Start's run is the
// one left, started and connected, and the outer Start returns its own result.
TEST_F(Lifecycle, ClientStoppedAndStartedAgainInsideOnConnectServesTheNewRun) {
  LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  ActingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  std::atomic<int> inner{1};
  std::atomic<bool> again{true};
  listener.onConnect = [&] {
    if (!again.exchange(false)) return;
    client->Stop();
    inner.store(client->Start("127.0.0.1", server.Port(), nullptr, 1024));
  };
  EXPECT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  EXPECT_EQ(inner.load(), ERR_OK);
  EXPECT_EQ(client->GetState(), STATE_STARTED);
  EXPECT_EQ(client->IsConnected(0), 1);
  SOCKET first = server.Accept();
  SOCKET second = server.Accept();
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_TRUE(WaitPeerClosed(first));
  ASSERT_TRUE(SendAllBytes(second, "ping"));
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Received() == "ping"; }));
  QZComm_Release(client);
  EXPECT_TRUE(WaitPeerClosed(second));
  CloseSocket(&first);
  CloseSocket(&second);
}

// A server listener that acts from inside the listener calls a host's Send
// makes on the host thread (OnLog of a failed send, OnSend).
class ActingServerListener : public RecordingServerListener {
public:
  std::function<void(Ev)> act;
  // Holds the worker inside OnConnect until the host opens it, so that the
  // worker cannot notice a reset peer before the host's Send does.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void OnConnect(int clientId) override {
    RecordingServerListener::OnConnect(clientId);
    opened.wait_for(kWait);
  }
  void OnSend(const char* data, int len, int clientId) override {
    RecordingServerListener::OnSend(data, len, clientId);
    if (act) act(Ev::Send);
  }
  void OnLog(const char* text, int level) override {
    RecordingServerListener::OnLog(text, level);
    if (act) act(Ev::Log);
  }
};

struct HostCallCase {
  const char* name;
  Ev on;
  bool release; // otherwise Stop
};

class ServerInsideSend : public Lifecycle, public ::testing::WithParamInterface<HostCallCase> {};

TEST_P(ServerInsideSend, ReleaseOrStopTakesEffectSafely) {
  const HostCallCase c = GetParam();
  ActingServerListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
  if (c.on == Ev::Log) {
    // The peer resets the connection, so the next sends fail and log.
    ResetAndClose(peer);
    peer = INVALID_SOCKET;
  }
  std::atomic<bool> acted{false};
  const std::thread::id host = std::this_thread::get_id();
  listener.act = [&](Ev on) {
    if (on != c.on || std::this_thread::get_id() != host || acted.exchange(true)) return;
    listener.open.set_value();
    if (c.release) {
      QZComm_Release(server);
    } else {
      server->Stop();
    }
  };
  const std::string bytes(1000, 'x');
  // Until a Send fails on the reset connection (or succeeds, for OnSend): on
  // a loaded machine the reset may take a while to reach the server's socket.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!acted.load() && std::chrono::steady_clock::now() < until) {
    const int r = server->Send(bytes.data(), static_cast<int>(bytes.size()), 1, 1);
    if (c.on == Ev::Send) {
      EXPECT_EQ(r, 1000);
    }
    if (!acted.load() && c.on == Ev::Log) std::this_thread::sleep_for(1ms);
  }
  const bool didAct = acted.exchange(true);
  if (!didAct) {
    listener.open.set_value();
    QZComm_Release(server);
    CloseSocket(&peer);
    FAIL() << "no listener call on the host thread to act in";
  }
  if (!c.release) {
    EXPECT_EQ(server->IsConnected(0), 0);
    EXPECT_EQ(server->GetConnectCount(), 0);
    QZComm_Release(server);
  }
  CloseSocket(&peer);
}

INSTANTIATE_TEST_SUITE_P(Calls, ServerInsideSend,
                         ::testing::Values(HostCallCase{"ReleaseInOnSend", Ev::Send, true},
                                           HostCallCase{"ReleaseInOnLog", Ev::Log, true},
                                           HostCallCase{"StopInOnSend", Ev::Send, false},
                                           HostCallCase{"StopInOnLog", Ev::Log, false}),
                         [](const ::testing::TestParamInfo<HostCallCase>& p) {
                           return p.param.name;
                         });

// The worker releases the server inside OnRecv while a host thread, inside
// the OnLog of its own Send, stops or starts that server. The release waits
// for the host's listener call, and that call's Stop (or the Start, which ends
// the run first) would wait for the worker: the join gives way once the
// endpoint is released, so both return and the endpoint is freed with the last
// call. Either may come first: the host acts before the worker releases, or
// after the worker sleeps in its release.
struct ReleaseBesideLogCase {
  const char* name;
  bool start;        // otherwise Stop
  bool releaseFirst; // the worker sleeps in its release before the host acts
};

class ReleaseBesideHostLogLine : public Lifecycle,
                                 public ::testing::WithParamInterface<ReleaseBesideLogCase> {};

class ReleasingInRecvListener : public RecordingServerListener {
public:
  std::atomic<IQZComm*> server{nullptr};
  std::atomic<bool> go{false};
  std::atomic<bool> released{false};
  std::atomic<int> callsAfterRelease{0};
  BlockedThread worker;
  std::function<void()> onHostLog;
  // Written by the Send's thread before its Send, read in its OnLog.
  std::thread::id host;

  void OnRecv(const char* data, int len, int clientId) override {
    RecordingServerListener::OnRecv(data, len, clientId);
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!go.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    worker.Mark();
    QZComm_Release(server.load());
    released = true;
  }
  void OnLog(const char* text, int level) override {
    if (released.load()) ++callsAfterRelease;
    RecordingServerListener::OnLog(text, level);
    if (std::this_thread::get_id() == host && onHostLog) {
      std::function<void()> act;
      std::swap(act, onHostLog);
      act();
    }
  }
};

TEST_P(ReleaseBesideHostLogLine, BothReturn) {
  const ReleaseBesideLogCase c = GetParam();
  ReleasingInRecvListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  listener.server = server;
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(peer, "x"));
  // The worker is inside OnRecv, held there until `go`.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) == 1; }));
  const unsigned short otherPort = UnusedLoopbackPort();
  listener.onHostLog = [&] {
    listener.go = true;
    if (c.releaseFirst) (void)listener.worker.WaitUntilBlocked();
    if (c.start) {
      (void)server->Start(nullptr, otherPort, nullptr, 0);
    } else {
      server->Stop();
    }
  };
  Bounded(
      [&] {
        listener.host = std::this_thread::get_id();
        // A client id out of range: the Send logs on this thread and returns.
        EXPECT_EQ(server->Send("x", 1, 0, 1), ERR_CLIENT_ID);
      },
      "a host Send whose OnLog stops or starts the server its worker releases");
  EXPECT_TRUE(listener.WaitFor([&] { return listener.released.load(); }));
  EXPECT_EQ(listener.callsAfterRelease.load(), 0);
  CloseSocket(&peer);
}

INSTANTIATE_TEST_SUITE_P(
    Acts, ReleaseBesideHostLogLine,
    ::testing::Values(ReleaseBesideLogCase{"StopBeforeTheRelease", false, false},
                      ReleaseBesideLogCase{"StopDuringTheRelease", false, true},
                      ReleaseBesideLogCase{"StartBeforeTheRelease", true, false},
                      ReleaseBesideLogCase{"StartDuringTheRelease", true, true}),
    [](const ::testing::TestParamInfo<ReleaseBesideLogCase>& p) { return p.param.name; });

// A Start on a running server stops it first, which logs its drops on the
// host's thread; a Start from inside such a line replaces the outer one,
// which then launches no second worker and installs no second listener.
TEST_F(Lifecycle, ServerStartedAgainInsideStartsLogLineServesTheNewRun) {
  class Restarting : public RecordingServerListener {
  public:
    std::atomic<IQZComm*> server{nullptr};
    unsigned short port = 0;
    std::atomic<int> inner{1};
    virtual ~Restarting() = default;
    void OnLog(const char* text, int level) override {
      RecordingServerListener::OnLog(text, level);
      if (std::strstr(text, "Disconnect clientID=") == nullptr) return;
      IQZComm* mine = server.exchange(nullptr);
      if (mine != nullptr) inner.store(mine->Start(nullptr, port, nullptr, 0));
    }
  } listener;
  unsigned short first = 0;
  IQZComm* server = StartedServer(&listener, 0, &first);
  ASSERT_NE(server, nullptr);
  SOCKET peer = ConnectLoopback(first);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
  listener.port = UnusedLoopbackPort();
  listener.server.store(server);
  EXPECT_EQ(server->Start(nullptr, first, nullptr, 0), ERR_OK);
  EXPECT_EQ(listener.inner.load(), ERR_OK);
  // The inner run serves, on its port.
  SOCKET again = ConnectLoopback(listener.port);
  ASSERT_NE(again, INVALID_SOCKET);
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 2; }));
  QZComm_Release(server);
  EXPECT_TRUE(WaitPeerClosed(again));
  CloseSocket(&peer);
  CloseSocket(&again);
}

// A Stop or a release from the OnLog of a failed listen attempt inside Start
// (the port is taken): Start returns the attempt's code, launches no worker,
// keeps no socket-layer reference, and after a release makes no more
// listener calls.
class ServerInsideFailedListen : public Lifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerInsideFailedListen, StopOrReleaseLeavesNothingRunning) {
  const bool release = GetParam();
  RecordingServerListener holderEvents;
  unsigned short port = 0;
  IQZComm* holder = StartedServer(&holderEvents, 0, &port);
  ASSERT_NE(holder, nullptr);
  class Acting : public RecordingServerListener {
  public:
    std::function<void()> act;
    void OnLog(const char* text, int level) override {
      RecordingServerListener::OnLog(text, level);
      if (act) {
        auto once = std::move(act);
        act = nullptr;
        once();
      }
    }
  } listener;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
  std::size_t atRelease = 0;
  listener.act = [&] {
    if (release) {
      QZComm_Release(server);
      atRelease = listener.Events().size();
    } else {
      server->Stop();
    }
  };
  const int result = server->Start(nullptr, port, nullptr, 0);
  EXPECT_NE(result, ERR_OK);
  if (release) {
    EXPECT_EQ(listener.Events().size(), atRelease) << "a listener call after the release";
  } else {
    EXPECT_EQ(server->GetState(), STATE_STARTED);
    EXPECT_EQ(server->IsConnected(0), 0);
    // It starts again on a free port as any server does.
    unsigned short again = UnusedLoopbackPort();
    EXPECT_EQ(server->Start(nullptr, again, nullptr, 0), ERR_OK);
    SOCKET peer = ConnectLoopback(again);
    EXPECT_NE(peer, INVALID_SOCKET);
    EXPECT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
    QZComm_Release(server);
    CloseSocket(&peer);
  }
  QZComm_Release(holder);
}

INSTANTIATE_TEST_SUITE_P(Calls, ServerInsideFailedListen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Release" : "Stop";
                         });

// A Start on one host thread and a Stop on another at the same moment, the
// Stop landing at a different step of the Start in each round. Once both
// have returned the server either serves (a client gets OnConnect) or
// listens on nothing, and once released it holds no socket-layer reference
// and no descriptor (wake socket, listening socket) of either.
TEST_F(Lifecycle, ServerStartBesideAStopOnAnotherThreadServesOrListensOnNothing) {
  constexpr int kRounds = 300;
  const int references = SocketLayerReferences();
  const int descriptors = OpenDescriptors();
  int served = 0;
  for (int round = 0; round < kRounds; ++round) {
    RecordingServerListener listener;
    IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
    const unsigned short port = UnusedLoopbackPort();
    std::atomic<bool> go{false};
    int started = -100;
    // A spin whose length varies with the round, in the Stop's thread or in
    // the Start's, moves the Stop along the Start's steps, and before them.
    const int spins = (round / 2 % 100) * 3000;
    const auto wait = [&](bool mine) {
      while (!go.load()) std::this_thread::yield();
      std::atomic<int> spin{0};
      while (mine && spin.fetch_add(1, std::memory_order_relaxed) < spins) {
      }
    };
    std::thread starter([&] {
      wait(round % 2 == 1);
      started = server->Start(nullptr, port, nullptr, 0);
    });
    std::thread stopper([&] {
      wait(round % 2 == 0);
      server->Stop();
    });
    go = true;
    starter.join();
    stopper.join();
    if (server->IsConnected(0) == 1) {
      SOCKET peer = ConnectLoopback(port);
      ASSERT_NE(peer, INVALID_SOCKET) << "round " << round;
      ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }))
          << "round " << round << ": listens with no worker; Start gave " << started;
      EXPECT_EQ(started, ERR_OK) << "round " << round;
      CloseSocket(&peer);
      ++served;
    }
    QZComm_Release(server);
    ASSERT_EQ(SocketLayerReferences(), references) << "round " << round;
    if (descriptors >= 0) {
      ASSERT_EQ(OpenDescriptors(), descriptors) << "round " << round;
    }
  }
  RecordProperty("served", served);
}

// Several host threads stopping, and one releasing, the same server at once:
// every call returns, the worker is joined once.
TEST_F(Lifecycle, ConcurrentStopsAndReleaseOfOneServerAllReturn) {
  for (int round = 0; round < 20; ++round) {
    RecordingServerListener listener;
    unsigned short port = 0;
    IQZComm* server = StartedServer(&listener, 0, &port);
    ASSERT_NE(server, nullptr);
    SOCKET peer = ConnectLoopback(port);
    ASSERT_NE(peer, INVALID_SOCKET);
    Bounded(
        [server, round] {
          std::vector<std::thread> stoppers;
          std::atomic<bool> go{false};
          for (int t = 0; t < 4; ++t) {
            stoppers.emplace_back([&] {
              while (!go.load()) std::this_thread::yield();
              server->Stop();
            });
          }
          go.store(true);
          for (std::thread& t : stoppers) t.join();
          (void)round;
        },
        "concurrent Stop");
    EXPECT_EQ(server->IsConnected(0), 0);
    Bounded(
        [server] {
          std::atomic<bool> go{false};
          std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            server->Stop();
          });
          std::thread restarter([&] {
            while (!go.load()) std::this_thread::yield();
            server->Stop();
          });
          go.store(true);
          stopper.join();
          restarter.join();
          QZComm_Release(server);
        },
        "Stop beside Stop, then release");
    CloseSocket(&peer);
  }
}

// The host's Stop has begun, and waits for the worker, when the worker's
// OnRecv releases the endpoint (say, on a "quit" from the peer): the release
// returns at once, the Stop frees the endpoint as it returns, and no listener
// call comes after the release (not even the Stop's "Disconnect" lines: a
// host may free its listener as soon as QZComm_Release has returned).
class ReleaseDuringStop : public Lifecycle, public ::testing::WithParamInterface<bool> {};

// One round: the peer's "quit" reaches OnRecv, which waits for the host's
// Stop to begin and then releases the endpoint.
void StopWhileTheWorkerReleases(bool server) {
  std::atomic<IQZComm*> endpoint{nullptr};
  std::atomic<bool> inRecv{false};
  qztest::BlockedThread stopper;
  std::atomic<int> recvs{0};
  // Listener calls recorded when the release returned.
  std::atomic<std::size_t> atRelease{0};
  std::function<std::size_t()> recorded;
  auto onRecv = [&] {
    recvs.fetch_add(1);
    IQZComm* mine = endpoint.exchange(nullptr);
    if (mine == nullptr) return;
    inRecv.store(true);
    // The release is made once the other thread's Stop waits for this
    // worker: a release before that Stop began would leave it a freed
    // endpoint to call.
    EXPECT_TRUE(stopper.WaitUntilBlocked(kWait)) << "the Stop never began to wait";
    QZComm_Release(mine);
    atRelease.store(recorded());
  };
  class ServerSide : public RecordingServerListener {
  public:
    std::function<void()> received;
    void OnRecv(const char* data, int len, int clientId) override {
      RecordingServerListener::OnRecv(data, len, clientId);
      received();
    }
  } serverListener;
  class ClientSide : public RecordingClientListener {
  public:
    std::function<void()> received;
    void OnRecv(const char* data, int len) override {
      RecordingClientListener::OnRecv(data, len);
      received();
    }
  } clientListener;
  serverListener.received = onRecv;
  clientListener.received = onRecv;
  recorded = [&] {
    return server ? serverListener.Events().size() : clientListener.Events().size();
  };
  LoopbackListener peerServer;
  SOCKET peer = INVALID_SOCKET;
  IQZComm* mine = nullptr;
  if (server) {
    unsigned short port = 0;
    mine = StartedServer(&serverListener, 0, &port);
    ASSERT_NE(mine, nullptr);
    peer = ConnectLoopback(port);
  } else {
    ASSERT_TRUE(peerServer.Ok());
    mine = QZComm_CreateClient(COMM_SOCKET, &clientListener);
    ASSERT_EQ(mine->Start("127.0.0.1", peerServer.Port(), nullptr, 1024), ERR_OK);
    peer = peerServer.Accept();
  }
  ASSERT_NE(peer, INVALID_SOCKET);
  endpoint.store(mine);
  ASSERT_TRUE(SendAllBytes(peer, "quit"));
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!inRecv.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inRecv.load());
  // Raised on the stopping thread itself, right before its Stop: raised here,
  // the pause above would also have to cover that thread's start.
  Bounded(
      [&] {
        stopper.Mark();
        mine->Stop();
      },
      "Stop while the worker releases");
  // The endpoint is gone with the Stop: its connection is closed, and no
  // further listener call came after the release.
  EXPECT_TRUE(WaitPeerClosed(peer));
  EXPECT_EQ(recvs.load(), 1);
  EXPECT_EQ(recorded(), atRelease.load()) << "a listener call after QZComm_Release returned";
  CloseSocket(&peer);
}

TEST_P(ReleaseDuringStop, IsTakenOverByTheStop) { StopWhileTheWorkerReleases(GetParam()); }

// The release handed to the Stop is carried out, not dropped: after many
// rounds the heap is back where it was (a Stop that forgot the release would
// leave one endpoint per round, its connection already closed). The server,
// whose socket sets make it large: one left behind per round stands far above
// what the allocator of a loaded machine keeps meanwhile (a few KiB), which a
// client endpoint of a few hundred bytes would not.
TEST_F(Lifecycle, ServerReleasedDuringItsStopLeavesNoEndpointBehind) {
  if (HeapBytesInUse() < 0) GTEST_SKIP() << "the heap in use is read on Linux only";
  // The first round makes what stays for the process's life (thread-local
  // storage, the first uses of stdio and the socket layer).
  StopWhileTheWorkerReleases(true);
  const long long before = HeapBytesInUse();
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) StopWhileTheWorkerReleases(true);
  // A thread of a round may still be ending and freeing what it holds; an
  // endpoint left behind in every round never comes back.
  constexpr long long kAllowance = 32 * 1024;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (HeapBytesInUse() > before + kAllowance && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(HeapBytesInUse(), before + kAllowance)
      << "heap bytes " << before << " -> " << HeapBytesInUse() << " after " << kRounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ReleaseDuringStop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Server" : "Client";
                         });

// A host thread blocked in the server's Send to a client that stopped reading
// is freed by a Disconnect of that client, a Stop or a release on another
// thread, with sync 1 and 0 alike.
enum class Unblock { Disconnect, Stop, Release };
struct UnblockCase {
  const char* name;
  Unblock by;
  int sync;
};

class BlockedSend : public Lifecycle, public ::testing::WithParamInterface<UnblockCase> {};

TEST_P(BlockedSend, EndsWhenAnotherThreadDropsTheClient) {
  const UnblockCase c = GetParam();
  RecordingServerListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
  // Far more than both socket buffers hold: the peer never reads.
  const std::string bytes(64 << 20, 'b');
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    result.store(server->Send(bytes.data(), static_cast<int>(bytes.size()), 1, c.sync));
    returned.store(true);
  });
  // The send has filled the buffers and waits.
  EXPECT_TRUE(WaitSendersBuffersFull(peer));
  EXPECT_FALSE(returned.load());
  Bounded(
      [&] {
        switch (c.by) {
        case Unblock::Disconnect:
          server->Disconnect(1);
          break;
        case Unblock::Stop:
          server->Stop();
          break;
        case Unblock::Release:
          QZComm_Release(server);
          break;
        }
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!returned.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
      },
      "a blocked Send after the drop");
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(result.load(), ERR_SEND_FAILED);
  if (c.by != Unblock::Release) {
    EXPECT_EQ(server->IsConnected(1), 0);
    QZComm_Release(server);
  }
  CloseSocket(&peer);
}

INSTANTIATE_TEST_SUITE_P(Drops, BlockedSend,
                         ::testing::Values(UnblockCase{"DisconnectSync", Unblock::Disconnect, 1},
                                           UnblockCase{"DisconnectOneSend", Unblock::Disconnect, 0},
                                           UnblockCase{"StopSync", Unblock::Stop, 1},
                                           UnblockCase{"StopOneSend", Unblock::Stop, 0},
                                           UnblockCase{"ReleaseSync", Unblock::Release, 1},
                                           UnblockCase{"ReleaseOneSend", Unblock::Release, 0}),
                         [](const ::testing::TestParamInfo<UnblockCase>& p) {
                           return p.param.name;
                         });

// The same, with the Send made by the worker itself from inside OnRecv (a
// server that answers what it reads), and the Stop or the release on the
// host's thread: the worker must leave its Send for the Stop to join it.
class BlockedSendOnWorker : public Lifecycle, public ::testing::WithParamInterface<UnblockCase> {};

TEST_P(BlockedSendOnWorker, EndsWhenTheHostStops) {
  const UnblockCase c = GetParam();
  class Answering : public RecordingServerListener {
  public:
    std::atomic<IQZComm*> server{nullptr};
    std::atomic<int> result{1};
    std::atomic<bool> sending{false};
    std::string bytes = std::string(64 << 20, 'b');
    int sync = 1;
    virtual ~Answering() = default;
    void OnRecv(const char* data, int len, int clientId) override {
      RecordingServerListener::OnRecv(data, len, clientId);
      IQZComm* mine = server.exchange(nullptr);
      if (mine == nullptr) return;
      sending.store(true);
      result.store(mine->Send(bytes.data(), static_cast<int>(bytes.size()), clientId, sync));
    }
  } listener;
  listener.sync = c.sync;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  listener.server.store(server);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  // The peer asks, then never reads the answer.
  ASSERT_TRUE(SendAllBytes(peer, "ask"));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.sending.load(); }));
  EXPECT_TRUE(WaitSendersBuffersFull(peer));
  Bounded(
      [&] {
        if (c.by == Unblock::Stop) {
          server->Stop();
        } else {
          QZComm_Release(server);
        }
      },
      "Stop while the worker's Send waits");
  EXPECT_EQ(listener.result.load(), ERR_SEND_FAILED);
  if (c.by == Unblock::Stop) {
    EXPECT_EQ(server->IsConnected(1), 0);
    QZComm_Release(server);
  }
  CloseSocket(&peer);
}

INSTANTIATE_TEST_SUITE_P(Drops, BlockedSendOnWorker,
                         ::testing::Values(UnblockCase{"StopSync", Unblock::Stop, 1},
                                           UnblockCase{"ReleaseOneSend", Unblock::Release, 0}),
                         [](const ::testing::TestParamInfo<UnblockCase>& p) {
                           return p.param.name;
                         });

// A Send to a client that stopped reading is under way when another thread
// drops that client; the freed descriptor number is taken again at once, by a
// connection the host opens itself and by a new client of the server. Not a
// byte of the old Send may reach either: the host's connection carries only
// its own bytes, the new client gets exactly what is sent to it, and the
// dropped client's peer sees its stream end while the server goes on
// serving. Whether a faulty server writes into the reused descriptor depends
// on which thread runs first, so the race is run for many rounds.
TEST_F(Lifecycle, SendRacingADropWritesNothingIntoTheConnectionsThatReuseItsDescriptor) {
  RecordingServerListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  LoopbackListener own;
  ASSERT_TRUE(own.Ok());
  const std::string bytes(16 << 20, 'o');
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Closed before the Send is joined, whatever fails below.
    SOCKET old = INVALID_SOCKET, mineOut = INVALID_SOCKET, mineIn = INVALID_SOCKET,
           fresh = INVALID_SOCKET;
    std::thread sender;
    int id = 0;
    struct Cleanup {
      IQZComm* server;
      int& id;
      std::thread& t;
      std::vector<SOCKET*> sockets;
      ~Cleanup() {
        if (id != 0) server->Disconnect(id);
        // Shut down first: that ends a send another thread has in progress.
        for (SOCKET* s : sockets) {
          if (*s != INVALID_SOCKET) shutdown(*s, SD_BOTH);
          CloseSocket(s);
        }
        if (t.joinable()) t.join();
      }
    } cleanup{server, id, sender, {&old, &mineOut, &mineIn, &fresh}};
    const int connects = listener.Count(Ev::Connect);
    old = ConnectLoopback(port);
    ASSERT_NE(old, INVALID_SOCKET);
    ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == connects + 1; }));
    for (const Event& e : listener.Events())
      if (e.kind == Ev::Connect) id = e.clientId;
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    sender = std::thread([&, id] {
      result.store(server->Send(bytes.data(), static_cast<int>(bytes.size()), id, 1));
      returned.store(true);
    });
    // The Send is under way (and soon waits for room: the peer reads nothing).
    ASSERT_TRUE(WaitQueued(old, 1));
    server->Disconnect(id);
    // Right after the drop: the lowest free numbers go to these.
    mineOut = ConnectLoopback(own.Port());
    mineIn = own.Accept();
    fresh = ConnectLoopback(port);
    ASSERT_NE(mineOut, INVALID_SOCKET);
    ASSERT_NE(mineIn, INVALID_SOCKET);
    ASSERT_NE(fresh, INVALID_SOCKET);
    // Non-blocking: a faulty endpoint that writes into them fills them
    // without holding this thread up, and the exchange below then fails.
    u_long one = 1;
    ASSERT_EQ(ioctlsocket(mineOut, FIONBIO, &one), 0);
    ASSERT_EQ(ioctlsocket(mineIn, FIONBIO, &one), 0);
    ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == connects + 2; }));
    int freshId = 0;
    for (const Event& e : listener.Events())
      if (e.kind == Ev::Connect) freshId = e.clientId;
    // The host's own connection carries only its own bytes, both ways.
    std::string got;
    ASSERT_TRUE(SendAllBytes(mineOut, "out"));
    ASSERT_TRUE(RecvExact(mineIn, 3, &got));
    EXPECT_EQ(got, "out");
    ASSERT_TRUE(SendAllBytes(mineIn, "in"));
    ASSERT_TRUE(RecvExact(mineOut, 2, &got));
    EXPECT_EQ(got, "in");
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!returned.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(returned.load()) << "the Send to the dropped client did not end";
    EXPECT_EQ(result.load(), ERR_SEND_FAILED);
    // The new client's first bytes are the ones sent to it.
    ASSERT_EQ(server->Send("fresh", 5, freshId, 1), 5);
    ASSERT_TRUE(RecvExact(fresh, 5, &got));
    EXPECT_EQ(got, "fresh");
    // The dropped client's stream ends, the server still running.
    EXPECT_TRUE(WaitPeerClosed(old));
    EXPECT_EQ(server->IsConnected(0), 1);
    server->Disconnect(freshId);
    EXPECT_TRUE(WaitPeerClosed(fresh));
    if (HasFailure()) break;
  }
  EXPECT_EQ(listener.Count(Ev::Disconnect), 0);
  QZComm_Release(server);
}

// A Send to a client that another thread drops fails, and while it is still
// inside its call (held here in its own error line) a new client connects.
// That client does not get the dropped one's id, which still names the
// connection the Send is about: the host's calls for that id during the Send
// (a retry from the error line, a Disconnect) reach no other client. Once
// both are dropped and the Send has returned, no descriptor of either is
// left open.
TEST_F(Lifecycle, DroppedClientsIdGoesToNoNewClientWhileASendToItIsInside) {
  RecordingServerListener listener;
  std::mutex gateLock;
  std::condition_variable gate;
  bool inErrorLine = false;
  bool open = false;
  listener.hook = [&](const Event& e) {
    if (e.kind != Ev::Log || e.bytes.find("send error!") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(gateLock);
    inErrorLine = true;
    gate.notify_all();
    gate.wait_for(lock, kWait, [&] { return open; });
  };
  auto openGate = [&] {
    std::lock_guard<std::mutex> lock(gateLock);
    open = true;
    gate.notify_all();
  };
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
#if defined(__linux__)
  const int descriptorsBefore = OpenDescriptors();
#endif
  SOCKET old = ConnectLoopback(port);
  ASSERT_NE(old, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
  int id = 0;
  for (const Event& e : listener.Events())
    if (e.kind == Ev::Connect) id = e.clientId;
  const std::string bytes(16 << 20, 'o');
  std::atomic<int> result{1};
  std::thread sender(
      [&] { result.store(server->Send(bytes.data(), static_cast<int>(bytes.size()), id, 1)); });
  struct Joined {
    std::function<void()> openGate;
    std::thread& t;
    ~Joined() {
      openGate();
      if (t.joinable()) t.join();
    }
  } joined{openGate, sender};
  // The Send is under way (the peer reads nothing), then its client goes.
  ASSERT_TRUE(WaitQueued(old, 1));
  server->Disconnect(id);
  {
    std::unique_lock<std::mutex> lock(gateLock);
    ASSERT_TRUE(gate.wait_for(lock, kWait, [&] { return inErrorLine; }))
        << "the Send to the dropped client did not fail";
  }
  SOCKET fresh = ConnectLoopback(port);
  ASSERT_NE(fresh, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 2; }));
  int freshId = 0;
  for (const Event& e : listener.Events())
    if (e.kind == Ev::Connect) freshId = e.clientId;
  EXPECT_NE(freshId, id) << "a new client got the id of a client whose Send is still inside";
  // The host drops the new client too while the old Send is still inside.
  server->Disconnect(freshId);
  EXPECT_TRUE(WaitPeerClosed(fresh));
  openGate();
  sender.join();
  EXPECT_EQ(result.load(), ERR_SEND_FAILED);
  EXPECT_TRUE(WaitPeerClosed(old));
  CloseSocket(&old);
  CloseSocket(&fresh);
#if defined(__linux__)
  // The worker lets go of dropped handles at its next pass, within a second.
  EXPECT_TRUE(listener.WaitFor([&] { return OpenDescriptors() == descriptorsBefore; }))
      << OpenDescriptors() - descriptorsBefore << " descriptors left open";
#endif
  QZComm_Release(server);
}

// A server that answers from inside OnRecv, to a client that stops reading
// for a while (its buffers full, the answer waiting for room for well over
// one step of the Send's wait) and then reads on: the whole answer arrives,
// in order, and the client stays connected.
TEST_F(Lifecycle, SendFromOnRecvWaitsForAClientThatPausesReading) {
  class Answering : public RecordingServerListener {
  public:
    std::atomic<IQZComm*> server{nullptr};
    std::atomic<int> result{1};
    std::string bytes = Pattern(16 << 20, 5);
    virtual ~Answering() = default;
    void OnRecv(const char* data, int len, int clientId) override {
      RecordingServerListener::OnRecv(data, len, clientId);
      IQZComm* mine = server.exchange(nullptr);
      if (mine == nullptr) return;
      result.store(mine->Send(bytes.data(), static_cast<int>(bytes.size()), clientId, 1));
    }
  } listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  listener.server.store(server);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(peer, "ask"));
  // The pause: nothing is read until the answer has stood still for a while.
  EXPECT_TRUE(WaitSendersBuffersFull(peer));
  std::string got;
  EXPECT_TRUE(RecvExact(peer, listener.bytes.size(), &got));
  EXPECT_TRUE(got == listener.bytes) << "the answer differs from what was sent";
  // The result is stored after the call's OnSend, which no event announces.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (listener.result.load() == 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(listener.result.load(), static_cast<int>(listener.bytes.size()));
  EXPECT_EQ(server->IsConnected(1), 1);
  QZComm_Release(server);
  CloseSocket(&peer);
}

// Stop wakes the server's worker at once instead of waiting out its wait of
// up to a second (on Windows, shutting down the listening socket does not
// wake a select). The figures are printed; the bound is generous, and it is
// put on the fastest of several rounds: a Stop that waits out the worker's
// wait is slow in every round, while a loaded machine may hold up any one.
TEST_F(Lifecycle, ServerStopReturnsWithoutWaitingOutTheWorkersWait) {
  RecordingServerListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  std::vector<long long> millis;
  for (int round = 0; round < 5; ++round) {
    if (round > 0) {
      ASSERT_EQ(server->Start(nullptr, port, nullptr, 0), ERR_OK);
    }
    // The worker is idle in its long wait.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    server->Stop();
    millis.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
  }
  std::string figures;
  for (long long m : millis) figures += std::to_string(m) + " ms ";
  std::printf("Stop of an idle server: %s\n", figures.c_str());
  // The old wait left about 900 ms of the second after the 100 ms above.
  EXPECT_LT(*std::min_element(millis.begin(), millis.end()), 600) << figures;
  QZComm_Release(server);
}

// A server that can listen neither way gives back its socket-layer reference.
TEST_F(Lifecycle, ServerThatCannotListenKeepsNoSocketLayerReference) {
  RecordingServerListener first;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&first, 0, &port);
  ASSERT_NE(server, nullptr);
  RecordingServerListener listener;
  IQZComm* second = QZComm_CreateServer(COMM_SOCKET, &listener);
  const int before = SocketLayerReferences();
  EXPECT_EQ(second->Start(nullptr, port, nullptr, 0), ERR_BIND);
  EXPECT_EQ(SocketLayerReferences(), before);
  QZComm_Release(second);
  EXPECT_EQ(SocketLayerReferences(), before);
  QZComm_Release(server);
}

// Clients connect without pause while the host stops the server: every
// OnConnect comes before Stop's first drop (its "Disconnect clientID=" line),
// so no client is reported connected after Stop has begun dropping them, and
// none after Stop has returned.
TEST_F(Lifecycle, EveryOnConnectComesBeforeStopDropsTheClients) {
  for (int round = 0; round < 20; ++round) {
    class Listener : public RecordingServerListener {
    public:
      std::atomic<bool> dropping{false};
      std::atomic<bool> stopped{false};
      std::atomic<int> late{0};
      std::thread::id host = std::this_thread::get_id();
      virtual ~Listener() = default;
      void OnConnect(int clientId) override {
        RecordingServerListener::OnConnect(clientId);
        if (dropping.load() || stopped.load()) late.fetch_add(1);
      }
      void OnLog(const char* text, int level) override {
        RecordingServerListener::OnLog(text, level);
        // Stop's own drops log on the host thread.
        if (std::this_thread::get_id() == host &&
            std::strstr(text, "Disconnect clientID=") != nullptr)
          dropping.store(true);
      }
    } listener;
    unsigned short port = 0;
    IQZComm* server = StartedServer(&listener, 0, &port);
    ASSERT_NE(server, nullptr);
    std::atomic<bool> done{false};
    std::thread dialer([&] {
      while (!done.load()) {
        SOCKET c = ConnectLoopback(port);
        if (c == INVALID_SOCKET) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::this_thread::sleep_for(100us);
        CloseSocket(&c);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    server->Stop();
    listener.stopped.store(true);
    done.store(true);
    dialer.join();
    // Stop has joined the worker, so no OnConnect can come any more; the
    // pause gives one that wrongly still could a moment to show itself.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(listener.late.load(), 0) << "round " << round;
    QZComm_Release(server);
  }
}

#if !defined(_WIN32)
// A blocking server Send under a storm of signals at the host thread takes
// every byte, as it does on Windows, where signals do not interrupt it.
TEST_F(Lifecycle, BlockingServerSendUnderSignalsSendsEverything) {
  RecordingServerListener listener;
  unsigned short port = 0;
  IQZComm* server = StartedServer(&listener, 0, &port);
  ASSERT_NE(server, nullptr);
  SOCKET peer = ConnectLoopback(port);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Connect) == 1; }));
  const int size = 32 << 20;
  const std::string bytes = Pattern(static_cast<std::size_t>(size), 7);
  for (int sync : {1, 0}) {
    std::string got;
    // The reader starts late, so the send blocks many times over.
    std::thread reader([&] {
      std::this_thread::sleep_for(200ms);
      RecvExact(peer, static_cast<std::size_t>(size), &got);
    });
    int sent;
    {
      SignalStorm storm(pthread_self());
      sent = server->Send(bytes.data(), size, 1, sync);
    }
    reader.join();
    EXPECT_EQ(sent, size) << "sync " << sync;
    EXPECT_TRUE(got == bytes) << "sync " << sync;
  }
  QZComm_Release(server);
  CloseSocket(&peer);
}

// The client's connect inside Start, under the same storm.
TEST_F(Lifecycle, ClientStartsUnderSignals) {
  LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  RecordingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  {
    SignalStorm storm(pthread_self(), 20us);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 0), ERR_OK) << i;
      SOCKET peer = server.Accept();
      EXPECT_NE(peer, INVALID_SOCKET);
      CloseSocket(&peer);
    }
  }
  QZComm_Release(client);
}
#endif

} // namespace
} // namespace qztest
