// The TCP endpoints' lifecycle under attack: Stop and QZComm_Release from
// inside every listener call, on the worker and on the host's thread; and a
// storm of signals at the whole process while every blocking call runs, with
// every byte checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/signal_storm.h"
#include "stress/tcp_stress.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

enum class On { Connect, Recv, Send, Disconnect, Log };
enum class Where { Host, Worker };
enum class Act { Stop, Release };

struct Case {
  const char* name;
  bool server;
  On on;
  Where where;
  Act act;
};

// Acts once, inside the first listener call of kind `on` made on the chosen
// thread, and counts calls that come after the release.
class Actor {
public:
  Actor(const Case& c, std::thread::id host) : c_(c), host_(host) {}
  std::function<void()> act;
  void Enter(On on) {
    if (released_.load()) late_.fetch_add(1);
    const bool onHost = std::this_thread::get_id() == host_;
    if (on != c_.on || onHost != (c_.where == Where::Host)) return;
    if (acted_.exchange(true)) return;
    act();
    done_.store(true);
  }
  bool Done() const { return done_.load(); }
  void MarkReleased() { released_.store(true); }
  int Late() const { return late_.load(); }

private:
  const Case c_;
  const std::thread::id host_;
  std::atomic<bool> acted_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> late_{0};
};

class ActingClient : public IClientListener {
public:
  explicit ActingClient(Actor* a) : a_(a) {}
  virtual ~ActingClient() = default;
  void OnConnect() override { a_->Enter(On::Connect); }
  void OnRecv(const char*, int) override { a_->Enter(On::Recv); }
  void OnSend(const char*, int) override { a_->Enter(On::Send); }
  void OnLog(const char*, int) override { a_->Enter(On::Log); }

private:
  Actor* a_;
};

class ActingServer : public IServerListener {
public:
  explicit ActingServer(Actor* a) : a_(a) {}
  virtual ~ActingServer() = default;
  void OnConnect(int) override { a_->Enter(On::Connect); }
  void OnRecv(const char*, int, int) override { a_->Enter(On::Recv); }
  void OnSend(const char*, int, int) override { a_->Enter(On::Send); }
  void OnDisconnect(int) override { a_->Enter(On::Disconnect); }
  void OnLog(const char*, int) override { a_->Enter(On::Log); }

private:
  Actor* a_;
};

// A release made on the worker takes the endpoint out of `owned` before it
// returns, so the loop below can end while the act still runs: wait for it
// (bounded) before the listener and the actor go away.
void WaitForTheAct(const Actor& actor) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!actor.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

class EveryListenerCall : public ::testing::TestWithParam<Case> {};

// Drives the endpoint until the chosen call has come: connects, data both
// ways, a peer that resets (so that sends and reads fail and log), a host
// Disconnect. A host call comes only while the loop drives, so the loop goes
// on until the act is done (or for a bound only a hang reaches), not for a
// number of rounds that a loaded machine may get through first.
TEST_P(EveryListenerCall, StopOrReleaseInsideItLeavesNothingBehind) {
  const Case c = GetParam();
  const Baseline baseline;
  const int rounds = 3 * Scale();
  for (int round = 0; round < rounds; ++round) {
    Actor actor(c, std::this_thread::get_id());
    std::atomic<IQZComm*> owned{nullptr};
    actor.act = [&] {
      if (c.act == Act::Stop) {
        owned.load()->Stop();
      } else {
        QZComm_Release(owned.exchange(nullptr));
        // On the host's thread the release takes effect when the operation
        // that made the call returns; its events until then are not late.
        if (c.where == Where::Worker) actor.MarkReleased();
      }
    };
    const std::string bytes(4096, 'q');
    if (c.server) {
      ActingServer listener(&actor);
      IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
      const unsigned short port = StartOnFreePort(server, 0);
      ASSERT_NE(port, 0);
      owned.store(server);
      SOCKET peer = qztest::ConnectLoopback(port);
      ASSERT_NE(peer, INVALID_SOCKET);
      qztest::SendAllBytes(peer, "hello");
      const auto drive = std::chrono::steady_clock::now() + 20s;
      for (int i = 0; !actor.Done() && std::chrono::steady_clock::now() < drive; ++i) {
        IQZComm* s = owned.load();
        if (s == nullptr) break;
        if ((c.on == On::Disconnect || c.on == On::Log) && i == 50) {
          qztest::ResetAndClose(peer);
          peer = INVALID_SOCKET;
        }
        if (c.where == Where::Host && s->GetConnectCount() > 0) {
          s->Send(bytes.data(), static_cast<int>(bytes.size()), 1, 0);
          if (owned.load() == nullptr) actor.MarkReleased();
        } else if (c.where == Where::Host && c.on == On::Log && i > 50) {
          // The worker saw the reset first and dropped the client, so no
          // Send of ours can fail on that connection any more: a Send to an
          // ID out of range logs on this thread all the same.
          s->Send(bytes.data(), static_cast<int>(bytes.size()), 0, 0);
          if (owned.load() == nullptr) actor.MarkReleased();
        }
        std::this_thread::sleep_for(1ms);
      }
      WaitForTheAct(actor);
      EXPECT_TRUE(actor.Done()) << c.name;
      if (IQZComm* left = owned.exchange(nullptr)) {
        QZComm_Release(left);
        actor.MarkReleased();
      }
      qztest::CloseSocket(&peer);
    } else {
      qztest::LoopbackListener far;
      ASSERT_TRUE(far.Ok());
      ActingClient listener(&actor);
      IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
      owned.store(client);
      // Start runs OnConnect on this thread and may end the endpoint there.
      client->Start("127.0.0.1", far.Port(), nullptr, 1024);
      if (owned.load() == nullptr) actor.MarkReleased();
      SOCKET peer = far.Accept();
      ASSERT_NE(peer, INVALID_SOCKET);
      const auto drive = std::chrono::steady_clock::now() + 20s;
      for (int i = 0; !actor.Done() && std::chrono::steady_clock::now() < drive; ++i) {
        IQZComm* s = owned.load();
        if (s == nullptr) break;
        if (i == 0) qztest::SendAllBytes(peer, "to the worker");
        if (c.on == On::Log && i == 50) {
          qztest::ResetAndClose(peer);
          peer = INVALID_SOCKET;
        }
        if (c.where == Where::Host) {
          s->Send(bytes.data(), static_cast<int>(bytes.size()), 0, 0);
          if (owned.load() == nullptr) actor.MarkReleased();
        }
        std::this_thread::sleep_for(1ms);
      }
      WaitForTheAct(actor);
      EXPECT_TRUE(actor.Done()) << c.name;
      if (IQZComm* left = owned.exchange(nullptr)) {
        QZComm_Release(left);
        actor.MarkReleased();
      }
      qztest::CloseSocket(&peer);
    }
    EXPECT_EQ(actor.Late(), 0);
    CountFault(kFaultInsideListener);
  }
  EXPECT_TRUE(baseline.Back());
}

std::vector<Case> AllCases() {
  struct Call {
    const char* name;
    bool server;
    On on;
    Where where;
  };
  const Call calls[] = {
      {"ClientOnConnectHost", false, On::Connect, Where::Host},
      {"ClientOnSendHost", false, On::Send, Where::Host},
      {"ClientOnLogHost", false, On::Log, Where::Host},
      {"ClientOnRecvWorker", false, On::Recv, Where::Worker},
      {"ClientOnLogWorker", false, On::Log, Where::Worker},
      {"ServerOnSendHost", true, On::Send, Where::Host},
      {"ServerOnLogHost", true, On::Log, Where::Host},
      {"ServerOnConnectWorker", true, On::Connect, Where::Worker},
      {"ServerOnRecvWorker", true, On::Recv, Where::Worker},
      {"ServerOnDisconnectWorker", true, On::Disconnect, Where::Worker},
      {"ServerOnLogWorker", true, On::Log, Where::Worker},
  };
  static std::vector<std::string> names;
  std::vector<Case> cases;
  for (const Call& call : calls) {
    for (Act act : {Act::Stop, Act::Release}) {
      names.push_back(std::string(act == Act::Stop ? "Stop" : "Release") + "In" + call.name);
    }
  }
  std::size_t n = 0;
  for (const Call& call : calls) {
    for (Act act : {Act::Stop, Act::Release}) {
      cases.push_back(Case{names[n++].c_str(), call.server, call.on, call.where, act});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tcp, EveryListenerCall, ::testing::ValuesIn(AllCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Signals at the whole process (whichever thread takes them: the server's
// worker, the host threads in Send, the clients) while three clients and
// the server exchange checked streams: nothing is short, lost or reordered.
TEST(SignalStormStress, EveryByteArrivesWhileSignalsHitEveryThread) {
  const Baseline baseline;
  const std::uint64_t each = (2u << 20) * static_cast<unsigned>(Scale());
  CheckingServerListener listener(0);
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
  const unsigned short port = StartOnFreePort(server, 0);
  ASSERT_NE(port, 0);
  std::atomic<bool> stop{false};
  const int before = qztest::SignalStorm::Delivered();
  std::thread storm;
  {
    // The storm's handler is installed by a targeted storm first.
    qztest::SignalStorm installer(pthread_self(), 1ms);
  }
  storm = std::thread([&] {
    while (!stop.load()) {
      kill(getpid(), SIGUSR1);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::unique_ptr<ExchangeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<ExchangeClient>(100 + i, each, each, 7 + i));
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  ASSERT_TRUE(WaitUntil([&] { return listener.Connects() == 3; }));
  std::vector<std::thread> senders;
  std::vector<std::uint64_t> sent(3, 0);
  std::atomic<int> shorts{0};
  for (int i = 0; i < 3; ++i) {
    clients[i]->Run();
    senders.emplace_back([&, i] {
      // The slot that client's stream named itself in.
      int slot = 0;
      WaitUntil([&] {
        for (int k = 1; k < 10 && slot == 0; ++k)
          if (listener.StreamIn(k) == clients[i]->Stream()) slot = k;
        return slot != 0;
      });
      // Each blocking Send must take all its bytes: a signal never cuts it
      // short.
      std::vector<char> buf(65536);
      std::uint64_t pos = 0;
      const std::uint64_t stream = ExchangeClient::ReplyStream(clients[i]->Stream());
      while (pos < each) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(1 + (pos * 2654435761u) % buf.size(), each - pos));
        FillTagged(stream, pos, buf.data(), n);
        const int r = server->Send(buf.data(), static_cast<int>(n), slot, 1);
        if (r != static_cast<int>(n)) {
          shorts.fetch_add(1);
          break;
        }
        pos += n;
      }
      sent[i] = pos;
    });
  }
  for (std::thread& t : senders) t.join();
  for (auto& c : clients) c->Join();
  for (auto& c : clients) {
    EXPECT_TRUE(WaitUntil([&] { return listener.Raw(c->Stream()) == each; })) << c->Stream();
  }
  stop.store(true);
  storm.join();
  EXPECT_GT(qztest::SignalStorm::Delivered(), before);
  CountFault(kFaultSignal, static_cast<std::uint64_t>(qztest::SignalStorm::Delivered() - before));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i], each) << "server Send to client " << i << " came back short";
    EXPECT_TRUE(clients[i]->SendOk());
    EXPECT_TRUE(clients[i]->Received().Ok()) << i;
    EXPECT_EQ(listener.Raw(clients[i]->Stream()), each) << i;
  }
  EXPECT_EQ(shorts.load(), 0);
  EXPECT_TRUE(listener.AllIntact());
  CountVerified(listener.Verified());
  for (auto& c : clients) c->Close();
  QZComm_Release(server);
  EXPECT_TRUE(baseline.Back());
}

} // namespace
} // namespace stress
