// Stop and QZComm_Release of a TCP server or a ring consumer, called on the
// endpoint's own worker from inside one of its listener calls: nothing waits
// for itself, nothing is touched after the release, and the worker and its
// descriptors are gone once the call has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "qzcomm.h"
#include "support/child_process.h"
#include "stress/tcp_stress.h"

namespace stress {
namespace {

enum class Call { Connect, Recv, Disconnect };
enum class Act { Stop, Release };

// Runs `act` once inside the first listener call of kind `on`, and tells
// when no listener call is running any more.
class ActingListener : public IServerListener {
public:
  ActingListener(Call on, std::function<void()> act) : on_(on), act_(std::move(act)) {}
  virtual ~ActingListener() = default;
  void OnConnect(int) override { Enter(Call::Connect); }
  void OnRecv(const char*, int, int) override { Enter(Call::Recv); }
  void OnSend(const char*, int, int) override { Late(); }
  void OnDisconnect(int) override { Enter(Call::Disconnect); }
  void OnLog(const char*, int) override { Late(); }
  void MarkReleased() { released_.store(true); }
  bool Acted() const { return acted_.load() && busy_.load() == 0; }
  int LateCalls() const { return late_.load(); }

private:
  void Enter(Call c) {
    busy_.fetch_add(1);
    Late();
    if (c == on_ && !acted_.exchange(true)) act_();
    busy_.fetch_sub(1);
  }
  void Late() {
    if (released_.load()) late_.fetch_add(1);
  }
  const Call on_;
  const std::function<void()> act_;
  std::atomic<bool> acted_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> busy_{0};
  std::atomic<int> late_{0};
};

struct Case {
  const char* name;
  int kind; // COMM_SOCKET or COMM_SHAREMEM
  Call on;
  Act act;
};

class FromInsideListener : public ::testing::TestWithParam<Case> {};

TEST_P(FromInsideListener, EndsTheWorkerWithoutWaitingForItself) {
  const Case c = GetParam();
  const Baseline baseline;
  const int rounds = 5 * Scale();
  for (int round = 0; round < rounds; ++round) {
    {
      std::atomic<IQZComm*> owned{nullptr};
      ActingListener* self = nullptr;
      ActingListener listener(c.on, [&] {
        if (c.act == Act::Stop) {
          owned.load()->Stop();
        } else {
          QZComm_Release(owned.exchange(nullptr));
          self->MarkReleased();
        }
      });
      self = &listener;
      IQZComm* endpoint = QZComm_CreateServer(c.kind, &listener);
      ASSERT_NE(endpoint, nullptr);
      owned.store(endpoint);
      std::string name;
      if (c.kind == COMM_SOCKET) {
        const unsigned short port = StartOnFreePort(endpoint, 0);
        ASSERT_NE(port, 0);
        SOCKET s = qztest::ConnectLoopback(port);
        ASSERT_NE(s, INVALID_SOCKET);
        if (c.on != Call::Connect) {
          ASSERT_TRUE(qztest::SendAllBytes(s, "some bytes"));
        }
        if (c.on == Call::Disconnect) {
          qztest::ResetAndClose(s);
          s = INVALID_SOCKET;
        }
        EXPECT_TRUE(WaitUntil([&] { return listener.Acted(); }));
        qztest::CloseSocket(&s);
      } else {
        name = qztest::UniqueName("sti");
        ASSERT_EQ(endpoint->Start(nullptr, 0, name.c_str(), 64), ERR_OK);
        IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
        ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), 64), ERR_OK);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(producer->Send("block", 5, 0, 0), 5);
        EXPECT_TRUE(WaitUntil([&] { return listener.Acted(); }));
        QZComm_Release(producer);
      }
      if (IQZComm* left = owned.exchange(nullptr)) {
        QZComm_Release(left);
        listener.MarkReleased();
      }
      // A reader let go of from inside gives its view up on its way out.
      if (!name.empty()) {
        EXPECT_TRUE(WaitUntil([&] { return !RingObjectExists(name); }));
      }
      EXPECT_EQ(listener.LateCalls(), 0);
      CountFault(kFaultInsideListener);
    }
    EXPECT_TRUE(baseline.Back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, FromInsideListener,
    ::testing::Values(Case{"ServerReleaseInOnConnect", COMM_SOCKET, Call::Connect, Act::Release},
                      Case{"ServerReleaseInOnRecv", COMM_SOCKET, Call::Recv, Act::Release},
                      Case{"ServerReleaseInOnDisconnect", COMM_SOCKET, Call::Disconnect,
                           Act::Release},
                      Case{"ServerStopInOnRecv", COMM_SOCKET, Call::Recv, Act::Stop},
                      Case{"ConsumerReleaseInOnRecv", COMM_SHAREMEM, Call::Recv, Act::Release},
                      Case{"ConsumerStopInOnRecv", COMM_SHAREMEM, Call::Recv, Act::Stop}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace stress
