// The lifecycle object alone, on a fake endpoint that uses it the way the
// real ones do (no sockets, no ring): a table of who calls (a host thread
// outside every call, a host thread inside a listener call of the endpoint's
// own Start, the worker inside one of its listener calls, a second host
// thread while a Stop joins the worker, beside a Send that waits) by what it
// calls (Stop, Start, QZComm_Release), each with what it must do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "support/blocked_thread.h"
#include "support/recording_listener.h"

namespace {

using namespace std::chrono_literals;
using qztest::kWait;

// What the test sees of an endpoint, kept outside it so that it outlives it.
struct Probe {
  std::atomic<int> freed{0};
  std::thread::id freedOn;
  // Listener calls begun after a release had returned.
  std::atomic<int> lateListenerCalls{0};
  std::atomic<bool> releaseReturned{false};
  std::atomic<int> workersLaunched{0};
};

bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An endpoint with nothing but a lifecycle: Start launches a worker that
// makes one listener call (running `onWorkerCall` inside it) and then serves
// until its token moves on; Start and Stop each make one listener call of
// their own ("log lines"), running `onStartCall` / `onStopCall` inside it;
// Send waits until the token of its run moves on.
class FakeEndpoint final : public IQZComm {
public:
  explicit FakeEndpoint(Probe* probe)
      : m_probe(probe), m_life(this, [](IQZComm* e) { delete static_cast<FakeEndpoint*>(e); }) {}

  std::function<void()> onWorkerCall;
  std::function<void()> onStartCall;
  std::function<void()> onStopCall;
  // Set while the worker is inside its listener call.
  std::atomic<bool> workerInCall{false};
  // The worker's listener call waits for this before it acts.
  std::atomic<bool> workerGo{true};
  // Set once a Send has taken its run's token and waits.
  std::atomic<bool> sendWaiting{false};

  int Start(const char*, unsigned short, const char*, int) override {
    Lifecycle::Call call(m_life);
    if (m_life.OnWorker()) return ERR_SOCKET;
    const unsigned token = m_life.BeginStart();
    EndRun();
    ListenerCall(onStartCall);
    if (!m_life.IsCurrent(token)) return ERR_OK;
    m_probe->workersLaunched.fetch_add(1);
    (void)m_life.Launch(token, [this, token] { Serve(token); });
    return ERR_OK;
  }
  int Send(const char*, int len, int, int) override {
    Lifecycle::Call call(m_life);
    const unsigned token = m_life.Token();
    sendWaiting = true;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (m_life.IsCurrent(token)) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(1ms);
    }
    return len;
  }
  int Recv(char*, int, int, int) override { return 0; }
  void Disconnect(int) override {}
  void Stop() override {
    Lifecycle::Call call(m_life);
    const unsigned token = m_life.BeginStop();
    EndRun();
    ListenerCall(onStopCall);
    m_life.EndStop(token);
  }
  void Clear() override {}
  int IsConnected(int) override { return 0; }
  int GetState() override { return 0; }
  int GetConnectCount() override { return 0; }

  Lifecycle& Life() { return m_life; }

protected:
  void* Destroy(unsigned flags) override { return m_life.Destroy(flags); }

private:
  ~FakeEndpoint() {
    (void)m_life.EndWorker();
    m_probe->freedOn = std::this_thread::get_id();
    m_probe->freed.fetch_add(1);
  }

  void EndRun() {
    if (!m_life.OnWorker()) (void)m_life.JoinWorker();
  }

  // A listener call: made only while the endpoint is not released.
  void ListenerCall(const std::function<void()>& act) {
    if (m_life.Released()) return;
    if (m_probe->releaseReturned.load()) m_probe->lateListenerCalls.fetch_add(1);
    if (act) act();
  }

  void Serve(unsigned token) {
    workerInCall = true;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!workerGo.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ListenerCall(onWorkerCall);
    workerInCall = false;
    while (m_life.IsCurrent(token)) std::this_thread::sleep_for(1ms);
  }

  Probe* const m_probe;
  Lifecycle m_life;
};

using qztest::Bounded;

enum class Caller {
  HostOutside,
  HostInside,
  WorkerInside,
  SecondHostDuringJoin,
  BesideBlockedSend
};
enum class Act { Stop, Start, Release };

struct Case {
  const char* name;
  Caller caller;
  Act act;
};

class LifecycleTable : public testing::TestWithParam<Case> {};

void Do(Act act, FakeEndpoint* e, Probe* probe) {
  switch (act) {
  case Act::Stop:
    e->Stop();
    break;
  case Act::Start:
    (void)e->Start(nullptr, 0, nullptr, 0);
    break;
  case Act::Release:
    QZComm_Release(e);
    probe->releaseReturned = true;
    break;
  }
}

TEST_P(LifecycleTable, DoesWhatTheCallerMayExpect) {
  const Case c = GetParam();
  Probe probe;
  auto* e = new FakeEndpoint(&probe);
  const std::thread::id host = std::this_thread::get_id();
  std::atomic<int> freedAtReturn{-1};

  switch (c.caller) {
  case Caller::HostOutside: {
    ASSERT_EQ(ERR_OK, e->Start(nullptr, 0, nullptr, 0));
    Bounded([&] { Do(c.act, e, &probe); }, "the call");
    freedAtReturn = probe.freed.load();
    if (c.act == Act::Release) {
      // Outside every call: it returns once the endpoint is freed.
      EXPECT_EQ(1, freedAtReturn.load());
      break;
    }
    if (c.act == Act::Stop) {
      EXPECT_FALSE(e->Life().HasWorker()) << "a Stop outside joins the worker";
      EXPECT_EQ(Lifecycle::Phase::Stopped, e->Life().CurrentPhase());
    } else {
      EXPECT_EQ(2, probe.workersLaunched.load());
      EXPECT_EQ(Lifecycle::Phase::Running, e->Life().CurrentPhase());
    }
    QZComm_Release(e);
    break;
  }
  case Caller::HostInside: {
    // Inside the listener call of the endpoint's own Start, on this thread.
    std::atomic<bool> acted{false};
    e->onStartCall = [&] {
      if (acted.exchange(true)) return;
      Do(c.act, e, &probe);
      freedAtReturn = probe.freed.load();
    };
    Bounded([&] { EXPECT_EQ(ERR_OK, e->Start(nullptr, 0, nullptr, 0)); }, "Start");
    EXPECT_TRUE(acted.load());
    if (c.act == Act::Release) {
      // Returns at once; the Start's own call frees it as it returns.
      EXPECT_EQ(0, freedAtReturn.load());
      EXPECT_EQ(1, probe.freed.load());
      EXPECT_EQ(0, probe.workersLaunched.load()) << "no worker for a released endpoint";
      break;
    }
    // The inner call replaced the outer Start's run: one worker at most.
    EXPECT_EQ(c.act == Act::Start ? 1 : 0, probe.workersLaunched.load());
    EXPECT_EQ(c.act == Act::Start ? Lifecycle::Phase::Running : Lifecycle::Phase::Stopped,
              e->Life().CurrentPhase());
    QZComm_Release(e);
    break;
  }
  case Caller::WorkerInside: {
    std::atomic<bool> acted{false};
    std::atomic<int> startResult{-100};
    e->onWorkerCall = [&] {
      if (c.act == Act::Start) {
        startResult = e->Start(nullptr, 0, nullptr, 0);
      } else {
        Do(c.act, e, &probe);
      }
      freedAtReturn = probe.freed.load();
      acted = true;
    };
    // The worker acts once Start has returned, so that its own call is the
    // last one inside (a release made while Start is still inside is freed
    // by Start as it returns instead).
    e->workerGo = false;
    ASSERT_EQ(ERR_OK, e->Start(nullptr, 0, nullptr, 0));
    e->workerGo = true;
    ASSERT_TRUE(Eventually([&] { return acted.load(); }));
    // Never waits for itself.
    if (c.act == Act::Release) {
      EXPECT_EQ(0, freedAtReturn.load());
      ASSERT_TRUE(Eventually([&] { return probe.freed.load() == 1; }));
      EXPECT_NE(host, probe.freedOn) << "the worker's own last call frees it";
      break;
    }
    if (c.act == Act::Start) {
      EXPECT_EQ(ERR_SOCKET, startResult.load()) << "a Start on the worker is refused";
      EXPECT_EQ(1, probe.workersLaunched.load());
    } else {
      EXPECT_EQ(Lifecycle::Phase::Stopped, e->Life().CurrentPhase());
      // The worker ends by itself; a later call from a host joins it.
      ASSERT_TRUE(Eventually([&] { return e->Life().WorkerEnded(); }));
    }
    QZComm_Release(e);
    break;
  }
  case Caller::SecondHostDuringJoin: {
    // A host thread's Stop joins the worker, which is held inside its
    // listener call; the second host thread acts meanwhile.
    e->workerGo = false;
    ASSERT_EQ(ERR_OK, e->Start(nullptr, 0, nullptr, 0));
    ASSERT_TRUE(Eventually([&] { return e->workerInCall.load(); }));
    std::thread stopper([&] { e->Stop(); });
    // The Stop has moved the token on: it is in (or about to be in) its join,
    // which the held worker keeps from ending.
    ASSERT_TRUE(Eventually([&] { return e->Life().CurrentPhase() == Lifecycle::Phase::Stopping; }));
    std::atomic<bool> done{false};
    qztest::BlockedThread waiting;
    std::thread second([&] {
      waiting.Mark();
      Do(c.act, e, &probe);
      freedAtReturn = probe.freed.load();
      done = true;
    });
    // Once the second call sleeps in its wait, not before (one that wrongly
    // comes back never does, and the wait fails).
    EXPECT_TRUE(waiting.WaitUntilBlocked());
    EXPECT_FALSE(done.load()) << "it waits for the join under way";
    e->workerGo = true;
    stopper.join();
    second.join();
    if (c.act == Act::Release) {
      EXPECT_EQ(1, freedAtReturn.load());
      break;
    }
    EXPECT_FALSE(e->Life().HasWorker());
    if (c.act == Act::Start) {
      EXPECT_EQ(2, probe.workersLaunched.load());
    }
    QZComm_Release(e);
    break;
  }
  case Caller::BesideBlockedSend: {
    ASSERT_EQ(ERR_OK, e->Start(nullptr, 0, nullptr, 0));
    std::atomic<int> sent{-100};
    std::thread sender([&] { sent = e->Send("x", 1, 0, 0); });
    ASSERT_TRUE(Eventually([&] { return e->sendWaiting.load(); }));
    Bounded([&] { Do(c.act, e, &probe); }, "the call beside the Send");
    freedAtReturn = probe.freed.load();
    sender.join();
    // The Send's wait ends: every one of these moves the token on.
    EXPECT_EQ(1, sent.load());
    if (c.act == Act::Release) {
      EXPECT_EQ(1, freedAtReturn.load()) << "the release waits for the Send to leave";
      break;
    }
    QZComm_Release(e);
    break;
  }
  }
  EXPECT_EQ(1, probe.freed.load()) << "freed exactly once";
  EXPECT_EQ(0, probe.lateListenerCalls.load()) << "a listener call after the release returned";
}

INSTANTIATE_TEST_SUITE_P(
    CallerByCall, LifecycleTable,
    testing::Values(Case{"HostOutsideStop", Caller::HostOutside, Act::Stop},
                    Case{"HostOutsideStart", Caller::HostOutside, Act::Start},
                    Case{"HostOutsideRelease", Caller::HostOutside, Act::Release},
                    Case{"HostInsideStop", Caller::HostInside, Act::Stop},
                    Case{"HostInsideStart", Caller::HostInside, Act::Start},
                    Case{"HostInsideRelease", Caller::HostInside, Act::Release},
                    Case{"WorkerInsideStop", Caller::WorkerInside, Act::Stop},
                    Case{"WorkerInsideStart", Caller::WorkerInside, Act::Start},
                    Case{"WorkerInsideRelease", Caller::WorkerInside, Act::Release},
                    Case{"SecondHostDuringJoinStop", Caller::SecondHostDuringJoin, Act::Stop},
                    Case{"SecondHostDuringJoinRelease", Caller::SecondHostDuringJoin, Act::Release},
                    Case{"BesideBlockedSendStop", Caller::BesideBlockedSend, Act::Stop},
                    Case{"BesideBlockedSendStart", Caller::BesideBlockedSend, Act::Start},
                    Case{"BesideBlockedSendRelease", Caller::BesideBlockedSend, Act::Release}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
