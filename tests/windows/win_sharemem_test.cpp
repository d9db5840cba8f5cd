// The shared-memory ring against what only Windows lets happen: a creator
// killed during its set-up, share names that end like the names of the
// objects the library keeps beside another ring, many short host threads,
// and a long stream between two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

#include "sharemem/ring_wait.h"

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;
using qztest::Ev;
using qztest::kWait;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

Comm Server(IServerListener* listener) {
  return Comm(QZComm_CreateServer(COMM_SHAREMEM, listener), QZComm_Release);
}
Comm Client(IClientListener* listener) {
  return Comm(QZComm_CreateClient(COMM_SHAREMEM, listener), QZComm_Release);
}

// A short share name of this process and test: the suffixes below must fit
// behind it within the 55 characters of a share name.
std::string ShortName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(counter++);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kWait) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

bool MappingExists(const std::string& share) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + share).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// The first three words of a ring (readIndex, writeIndex, block 0's length),
// or the block 0 length word set by hand to free a Send that waits on it.
struct RingWords {
  explicit RingWords(const std::string& share) {
    mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + share).c_str());
    if (mapping != nullptr)
      view = static_cast<std::uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 12));
  }
  ~RingWords() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  RingWords(const RingWords&) = delete;
  RingWords& operator=(const RingWords&) = delete;
  bool SetUpPending() const {
    return view != nullptr && view[0] == 0 && view[1] == 0 && view[2] == 0;
  }
  HANDLE mapping = nullptr;
  std::uint32_t* view = nullptr;
};

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

// ------------------------------------------------------- a killed creator

// creator SIDE NAME: creates ring NAME at the default block size (a set-up
// of about a second under Wine: 64 blocks of 4 MiB) as the producer or the
// consumer, and then waits to be killed.
QZ_CHILD_ROLE(creator) {
  if (argc < 2) return 2;
  static RecordingServerListener listener;
  Comm side = std::strcmp(argv[0], "consumer") == 0 ? Server(&listener) : Client(nullptr);
  if (side->Start(nullptr, 0, argv[1], 0) != ERR_OK) return 3;
  std::this_thread::sleep_for(kWait);
  return 0;
}

// Who finds the set-up abandoned first: the producer's Send that waits for
// it, or a consumer that starts afterwards.
enum class Finisher { WaitingSend, LaterConsumer };

class KilledCreator : public ::testing::TestWithParam<std::tuple<const char*, Finisher>> {};

// A creator (of either side) killed during its set-up: the producer that
// opened the ring meanwhile says once that it waits; the next side to look
// finds the set-up abandoned (its claim, a named mutex, comes back to it with
// WAIT_ABANDONED), finishes it with the line Linux gives, and the block
// arrives.
TEST_P(KilledCreator, LeavesASetUpTheNextSideFinishes) {
  const std::string waiting = "Sharemem::Start waiting for the ring's creator to set it up\n";
  const std::string finished = "Sharemem::Start finished the set-up of a creator that is gone\n";
  const bool sendFirst = std::get<1>(GetParam()) == Finisher::WaitingSend;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string share = ShortName("kc");
    qztest::ChildProcess creator;
    ASSERT_TRUE(creator.Start("creator", {std::get<0>(GetParam()), share}));
    ASSERT_TRUE(Eventually([&] { return MappingExists(share); }));
    RecordingClientListener producerLog;
    Comm producer = Client(&producerLog);
    ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 0));
    creator.Kill();
    {
      // Still marked as being set up once the creator is gone? Else it
      // finished first: again.
      const RingWords words(share);
      ASSERT_NE(nullptr, words.view);
      if (!words.SetUpPending()) continue;
    }
    EXPECT_EQ(1, Count(producerLog.Logs(), waiting));

    RecordingServerListener received;
    Comm consumer = Server(&received);
    if (!sendFirst) {
      ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 0));
      EXPECT_EQ(1, Count(received.Logs(), finished));
    }
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      producer->Send("after", 5, 0, 0);
      sent = true;
    });
    // The block can arrive before the Send that wrote it has returned.
    if (!Eventually([&] { return sent.load(); })) {
      // Waiting for ever: put the mark away by hand so the thread ends.
      const RingWords words(share);
      if (words.view != nullptr) words.view[2] = 1;
      sender.join();
      FAIL() << "Send waited for a set-up that nobody does";
    }
    sender.join();
    if (sendFirst) {
      EXPECT_EQ(1, Count(producerLog.Logs(), finished));
      ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 0));
    }
    EXPECT_TRUE(received.WaitFor([&] { return received.Count(Ev::Recv) == 1; }));
    EXPECT_EQ("after", received.Received());
    return;
  }
  GTEST_SKIP() << "the creator's set-up always ended before it could be killed";
}

INSTANTIATE_TEST_SUITE_P(EitherSide, KilledCreator,
                         ::testing::Combine(::testing::Values("producer", "consumer"),
                                            ::testing::Values(Finisher::WaitingSend,
                                                              Finisher::LaterConsumer)));

// A Start made inside a line of the creator's own Start, on the creator's
// thread: the set-up is done and its claim (a mutex, which its owner could
// take again) given up before the creator writes any line, so the inner side
// finds a ring that is ready, neither waits for it nor finishes it again.
TEST(SetUpClaim, IsNotTakenAgainByAStartInsideTheCreatorsOwnLine) {
  const std::string share = ShortName("nest");
  RecordingClientListener innerLog;
  Comm inner = Client(&innerLog);
  RecordingServerListener outerLog;
  std::atomic<int> innerRc{-1};
  outerLog.hook = [&](const qztest::Event& e) {
    if (e.kind == Ev::Log && e.bytes == "create CreateFileMapping success\n" && innerRc.load() < 0)
      innerRc = inner->Start(nullptr, 0, share.c_str(), 64);
  };
  Comm outer = Server(&outerLog);
  ASSERT_EQ(ERR_OK, outer->Start(nullptr, 0, share.c_str(), 64));
  ASSERT_EQ(ERR_OK, innerRc.load());
  EXPECT_EQ(
      0, Count(innerLog.Logs(), "Sharemem::Start finished the set-up of a creator that is gone\n"));
  EXPECT_EQ(
      0, Count(innerLog.Logs(), "Sharemem::Start waiting for the ring's creator to set it up\n"));
  EXPECT_EQ(5, inner->Send("after", 5, 0, 0));
  ASSERT_TRUE(outerLog.WaitFor([&] { return outerLog.Count(Ev::Recv) == 1; }));
  EXPECT_EQ("after", outerLog.Received());
}

// ------------------------------------------------- names beside a ring

// Share names that end like the names of what the library keeps beside ring
// X: its wake events and its roles' events. Each is a ring of its own, whichever
// starts first, and ring X still has its wake: its idle consumer sleeps
// without a bound and is woken for each block.
class NameBesideARing : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(NameBesideARing, IsARingOfItsOwnAndRingXKeepsItsWake) {
  const std::string x = ShortName("nx");
  const std::string other = x + RING_WAIT_SUFFIX + std::get<0>(GetParam());
  const bool otherFirst = std::get<1>(GetParam());
  RecordingServerListener xReceived;
  RecordingServerListener otherReceived;
  Comm xConsumer = Server(&xReceived);
  Comm xProducer = Client(nullptr);
  Comm otherConsumer = Server(&otherReceived);
  Comm otherProducer = Client(nullptr);
  const auto startOther = [&] {
    ASSERT_EQ(ERR_OK, otherConsumer->Start(nullptr, 0, other.c_str(), 64)) << other;
    ASSERT_EQ(ERR_OK, otherProducer->Start(nullptr, 0, other.c_str(), 64)) << other;
  };
  if (otherFirst) startOther();
  ASSERT_EQ(ERR_OK, xConsumer->Start(nullptr, 0, x.c_str(), 64));
  ASSERT_EQ(ERR_OK, xProducer->Start(nullptr, 0, x.c_str(), 64));
  if (!otherFirst) startOther();
  // From here on every consumer of this process has its producer of ours:
  // each sleep ends by a signal, none by a bound (a sleep begun with the
  // bound before its peer came was signalled by that peer's Start).
  const std::uint64_t timedOut = RingSleepCountsOf(RingSide::Consumer).timedOut;
  HANDLE companion =
      OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + x + RING_WAIT_SUFFIX).c_str());
  ASSERT_NE(nullptr, companion);
  auto* marks =
      static_cast<std::uint32_t*>(MapViewOfFile(companion, FILE_MAP_ALL_ACCESS, 0, 0, 16));
  ASSERT_NE(nullptr, marks);
  for (int i = 0; i < 5; ++i) {
    // Once the consumer of X sleeps (its mark set), only the wake ends it.
    ASSERT_TRUE(Eventually([&] { return std::atomic_ref<std::uint32_t>(marks[1]).load() == 1; }));
    const std::string m = "x" + std::to_string(i);
    ASSERT_EQ(static_cast<int>(m.size()),
              xProducer->Send(m.data(), static_cast<int>(m.size()), 0, 0));
    ASSERT_TRUE(xReceived.WaitFor([&] { return xReceived.Count(Ev::Recv) == i + 1; }));
    ASSERT_EQ(2, otherProducer->Send("o!", 2, 0, 0));
  }
  UnmapViewOfFile(marks);
  CloseHandle(companion);
  ASSERT_TRUE(otherReceived.WaitFor([&] { return otherReceived.Count(Ev::Recv) == 5; }));
  EXPECT_EQ("x0x1x2x3x4", xReceived.Received());
  EXPECT_EQ("o!o!o!o!o!", otherReceived.Received());
  EXPECT_EQ(timedOut, RingSleepCountsOf(RingSide::Consumer).timedOut);
}

INSTANTIATE_TEST_SUITE_P(Suffixes, NameBesideARing,
                         ::testing::Combine(::testing::Values("-data", "-room", "-consumer",
                                                              "-producer"),
                                            ::testing::Bool()));

// A role whose event cannot be made (an object of another kind holds its
// name, as another program could put there) is a failure of the wake with
// the system's reason, not "another side of ours holds that role"; once the
// name is free again the role is had.
class RoleThatCannotBeClaimed : public ::testing::TestWithParam<bool> {};

TEST_P(RoleThatCannotBeClaimed, IsSaidWithItsErrorNotTakenForAHolder) {
  const bool consumer = GetParam();
  const std::string share = ShortName("rf");
  const std::string role = std::string("Local\\LibQZComm~QZ") + share + RING_WAIT_SUFFIX +
                           (consumer ? "-consumer" : "-producer");
  HANDLE squatter = CreateMutexA(nullptr, FALSE, role.c_str());
  ASSERT_NE(nullptr, squatter);
  RecordingServerListener consumerLog;
  RecordingClientListener producerLog;
  Comm endpoint = consumer ? Server(&consumerLog) : Client(&producerLog);
  EXPECT_EQ(ERR_SHAREMEM, endpoint->Start(nullptr, 0, share.c_str(), 64));
  const std::vector<std::string> logs = consumer ? consumerLog.Logs() : producerLog.Logs();
  const std::string said = "Sharemem::Start no wake beside the ring, err=";
  const auto failure = std::find_if(logs.begin(), logs.end(),
                                    [&](const std::string& l) { return l.rfind(said, 0) == 0; });
  ASSERT_NE(logs.end(), failure) << "no line says why the role could not be had";
  EXPECT_GT(failure->size(), said.size() + 1) << *failure;
  for (const std::string& l : logs) EXPECT_EQ(std::string::npos, l.find("is started on")) << l;
  CloseHandle(squatter);
  EXPECT_EQ(ERR_OK, endpoint->Start(nullptr, 0, share.c_str(), 64));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, RoleThatCannotBeClaimed, ::testing::Bool());

// ------------------------------------------------------ many host threads

// The handles this process holds: every value that names one (they are
// multiples of 4) up to far past what a test opens. GetProcessHandleCount
// would say it at once, but Wine answers 0.
int OpenHandles() {
  int n = 0;
  for (std::uintptr_t v = 4; v < (1u << 20); v += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
  }
  return n;
}

// 10,000 short host threads, each sending one numbered block (one at a time)
// and sleeping
// once through the library's own timed sleep: every block arrives once, and
// the threads leave no handle behind (each thread's wait timer goes with
// it).
TEST(HostThreads, TenThousandShortOnesLoseNothingAndLeaveNoHandles) {
  constexpr int kThreads = 10000;
  constexpr int kAtOnce = 16;
  const std::string share = ShortName("ht");
  std::mutex lock;
  std::vector<int> seen(kThreads, 0);
  std::atomic<int> received{0};
  RecordingServerListener log;
  struct Counter : IServerListener {
    virtual ~Counter() = default;
    std::mutex* lock;
    std::vector<int>* seen;
    std::atomic<int>* received;
    void OnConnect(int) override {}
    void OnRecv(const char* data, int len, int) override {
      int n = -1;
      if (len == 4) std::memcpy(&n, data, 4);
      std::lock_guard<std::mutex> g(*lock);
      if (n >= 0 && n < static_cast<int>(seen->size())) ++(*seen)[static_cast<std::size_t>(n)];
      received->fetch_add(1);
    }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  } counter;
  counter.lock = &lock;
  counter.seen = &seen;
  counter.received = &received;
  Comm consumer = Server(&counter);
  Comm producer = Client(nullptr);
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 4));
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 4));
  // A first round makes what the process keeps for good (the timers' slot,
  // the run-time's own tables) before the count is taken.
  std::thread([] { PlatSleepMs(1); }).join();
  const int handlesBefore = OpenHandles();

  std::atomic<int> sendFailures{0};
  std::mutex sendLock;
  for (int base = 0; base < kThreads; base += kAtOnce) {
    std::vector<std::thread> batch;
    for (int n = base; n < base + kAtOnce && n < kThreads; ++n)
      batch.emplace_back([&, n] {
        {
          // One producer: the host lets one thread at a time send.
          std::lock_guard<std::mutex> g(sendLock);
          if (producer->Send(reinterpret_cast<const char*>(&n), 4, 0, 0) != 4) ++sendFailures;
        }
        PlatSleepMs(1);
      });
    for (std::thread& t : batch) t.join();
  }
  EXPECT_EQ(0, sendFailures.load());
  ASSERT_TRUE(Eventually([&] { return received.load() >= kThreads; }));
  int wrong = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    for (int c : seen) wrong += c != 1 ? 1 : 0;
  }
  EXPECT_EQ(0, wrong) << "blocks lost or repeated";
  const int handlesAfter = OpenHandles();
  // A few handles may come and go with the run-time; one per thread would
  // be thousands.
  EXPECT_LT(handlesAfter, handlesBefore + 100) << "before " << handlesBefore;
}

// ------------------------------------------- a long stream, two processes

// stream NAME COUNT: our producer in another process, COUNT blocks of 8
// bytes, each holding its number twice.
QZ_CHILD_ROLE(stream) {
  if (argc < 2) return 2;
  Comm producer = Client(nullptr);
  if (producer->Start(nullptr, 0, argv[0], 8) != ERR_OK) return 3;
  const long count = std::atol(argv[1]);
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
    const std::uint32_t words[2] = {i, ~i};
    if (producer->Send(reinterpret_cast<const char*>(words), 8, 0, 0) != 8) return 4;
  }
  return 0;
}

TEST(TwoProcesses, TwoHundredThousandBlocksArriveOnceAndInOrder) {
  constexpr std::uint32_t kCount = 200000;
  const std::string share = ShortName("st");
  struct InOrder : IServerListener {
    virtual ~InOrder() = default;
    std::atomic<std::uint32_t> next{0};
    std::atomic<int> faults{0};
    void OnConnect(int) override {}
    void OnRecv(const char* data, int len, int) override {
      std::uint32_t words[2] = {0, 0};
      if (len == 8) std::memcpy(words, data, 8);
      const std::uint32_t want = next.load(std::memory_order_relaxed);
      if (len != 8 || words[0] != want || words[1] != ~want) ++faults;
      next.store(want + 1, std::memory_order_release);
    }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  } in;
  Comm consumer = Server(&in);
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 8));
  qztest::ChildProcess producer;
  ASSERT_TRUE(producer.Start("stream", {share, std::to_string(kCount)}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, 120s)) << "the producer did not finish";
  EXPECT_EQ(0, code) << producer.Output();
  ASSERT_TRUE(Eventually([&] { return in.next.load() >= kCount; }, 60s)) << in.next.load();
  consumer->Stop();
  EXPECT_EQ(kCount, in.next.load());
  EXPECT_EQ(0, in.faults.load());
}

} // namespace
