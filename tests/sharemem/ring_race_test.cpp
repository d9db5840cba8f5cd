// The ring while both sides are busy: resets from either side, a reset from
// inside OnRecv, and Start, Stop or release from inside OnRecv, each against a
// producer writing at full speed. Every block is checked byte for byte when
// it arrives and again at the end of its OnRecv call, so a torn block, a
// block changed under the host, a block delivered twice or out of order, and
// a block lost after the last reset all fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;

constexpr int kBlock = 64;
constexpr int kHeader = 8;

// A message of 9..kBlock bytes: its sequence number and length, then bytes
// that follow from them. A block padded, cut short or refilled fails Whole.
std::string Message(std::uint32_t seq) {
  const int n = kHeader + 1 + static_cast<int>(seq * 7 % (kBlock - kHeader));
  std::string m(static_cast<std::size_t>(n), '\0');
  const std::uint32_t words[2] = {seq, static_cast<std::uint32_t>(n)};
  std::memcpy(m.data(), words, kHeader);
  for (int i = kHeader; i < n; ++i)
    m[static_cast<std::size_t>(i)] = static_cast<char>(seq * 31 + static_cast<unsigned>(i) * 5);
  return m;
}
bool Whole(const char* data, int len, std::uint32_t* seq) {
  if (len < kHeader) return false;
  std::uint32_t words[2];
  std::memcpy(words, data, kHeader);
  if (words[1] != static_cast<std::uint32_t>(len)) return false;
  *seq = words[0];
  return std::string(data, static_cast<std::size_t>(len)) == Message(words[0]);
}

// Checks each block on arrival and once more before OnRecv returns; keeps
// the sequence numbers in order of delivery.
class CheckingListener : public IServerListener {
public:
  virtual ~CheckingListener() = default;
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  void OnRecv(const char* data, int len, int) override {
    std::uint32_t seq = 0;
    const bool whole = Whole(data, len, &seq);
    const std::string copy(data, static_cast<std::size_t>(len > 0 ? len : 0));
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!whole)
        ++torn;
      else
        seqs.push_back(seq);
    }
    if (inside) inside(seq);
    // Hold the block a little, as a host that works on it in place would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(holdMicros);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (std::memcmp(copy.data(), data, copy.size()) != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      ++changed;
    }
  }
  std::vector<std::uint32_t> Seqs() {
    std::lock_guard<std::mutex> lock(mutex);
    return seqs;
  }
  bool WaitForSeq(std::uint32_t seq, std::chrono::milliseconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!seqs.empty() && seqs.back() >= seq) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::function<void(std::uint32_t)> inside;
  int holdMicros = 0;
  std::mutex mutex;
  std::vector<std::uint32_t> seqs;
  int torn = 0;
  int changed = 0;
};

// Strictly increasing (nothing twice, nothing out of order), and the last
// `tail` numbers up to `last` all present: nothing written after the last
// reset was lost.
testing::AssertionResult InOrderWithTail(const std::vector<std::uint32_t>& seqs, std::uint32_t last,
                                         std::uint32_t tail) {
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i] <= seqs[i - 1])
      return testing::AssertionFailure()
             << "block " << seqs[i] << " after " << seqs[i - 1] << " at " << i;
  if (seqs.size() < tail) return testing::AssertionFailure() << "only " << seqs.size();
  for (std::uint32_t k = 0; k < tail; ++k)
    if (seqs[seqs.size() - 1 - k] != last - k)
      return testing::AssertionFailure() << "the tail lacks " << last - k;
  return testing::AssertionSuccess();
}

enum class ClearFrom { Producer, ConsumerHost, InsideOnRecv };
class RingRaceClear : public testing::TestWithParam<ClearFrom> {};

// Resets while the producer writes at full speed and the consumer delivers,
// then a tail written after the last reset that must arrive whole.
TEST_P(RingRaceClear, ResetUnderLoadNeverTearsChangesOrSkipsABlock) {
  const std::string share = qztest::UniqueName("race");
  Comm client(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  CheckingListener listener;
  listener.holdMicros = 20;
  Comm server(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  std::atomic<bool> clearing{true};
  std::atomic<int> clears{0};
  if (GetParam() == ClearFrom::InsideOnRecv)
    listener.inside = [&](std::uint32_t seq) {
      if (clearing.load() && seq % 5 == 0) {
        server->Clear();
        ++clears;
      }
    };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  std::thread clearer;
  if (GetParam() == ClearFrom::ConsumerHost)
    clearer = std::thread([&] {
      while (clearing.load()) {
        server->Clear();
        ++clears;
        std::this_thread::sleep_for(50us);
      }
    });

  // A second and a half of resets, and more of them if a loaded machine let
  // too few happen by then.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  const auto enough = std::chrono::steady_clock::now() + 30s;
  std::uint32_t seq = 0;
  for (auto now = std::chrono::steady_clock::now();
       now < end || (clears.load() <= 10 && now < enough);
       ++seq, now = std::chrono::steady_clock::now()) {
    const std::string m = Message(seq);
    ASSERT_EQ(static_cast<int>(m.size()), client->Send(m.data(), static_cast<int>(m.size()), 0, 0));
    if (GetParam() == ClearFrom::Producer && seq % 3 == 0) {
      client->Clear();
      ++clears;
    }
  }
  clearing = false;
  if (clearer.joinable()) clearer.join();
  // The last reset is over once a block written after it arrives. A reset
  // still under way may drop the block just written, so each one is waited
  // for a while and then followed by the next; only a ring on which nothing
  // arrives at all for the whole bound fails.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  for (;; ++seq) {
    const std::string m = Message(seq);
    ASSERT_EQ(static_cast<int>(m.size()), client->Send(m.data(), static_cast<int>(m.size()), 0, 0));
    if (listener.WaitForSeq(seq, 200ms)) break;
    if (std::chrono::steady_clock::now() > giveUp) FAIL() << "nothing arrives any more";
  }
  constexpr std::uint32_t kTail = 300;
  for (std::uint32_t k = 1; k <= kTail; ++k) {
    const std::string m = Message(seq + k);
    ASSERT_EQ(static_cast<int>(m.size()), client->Send(m.data(), static_cast<int>(m.size()), 0, 0));
  }
  ASSERT_TRUE(listener.WaitForSeq(seq + kTail));
  server->Stop();
  EXPECT_GT(clears.load(), 10);
  EXPECT_EQ(0, listener.torn) << "torn or padded blocks delivered";
  EXPECT_EQ(0, listener.changed) << "blocks changed while OnRecv held them";
  EXPECT_TRUE(InOrderWithTail(listener.Seqs(), seq + kTail, kTail + 1));
}

INSTANTIATE_TEST_SUITE_P(From, RingRaceClear,
                         testing::Values(ClearFrom::Producer, ClearFrom::ConsumerHost,
                                         ClearFrom::InsideOnRecv),
                         [](const testing::TestParamInfo<ClearFrom>& p) {
                           return std::string(p.param == ClearFrom::Producer ? "Producer"
                                              : p.param == ClearFrom::ConsumerHost
                                                  ? "ConsumerHost"
                                                  : "InsideOnRecv");
                         });

// A Clear on the consumer that gives up waiting (OnRecv runs long), then a
// Stop before the reader got to the reset: the reset is the stopped reader's
// to do, never the next reader's, which would drop blocks written after it.
TEST(RingRaceClearThenStop, AClearLeftPendingByAStopDropsNothingWrittenAfterIt) {
  const std::string share = qztest::UniqueName("clearstop");
  Comm client(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  CheckingListener listener;
  Comm server(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  std::atomic<bool> entered{false};
  std::atomic<bool> letGo{false};
  listener.inside = [&](std::uint32_t seq) {
    if (seq != 0) return;
    entered = true;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!letGo.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string first = Message(0);
  ASSERT_EQ(static_cast<int>(first.size()),
            client->Send(first.data(), static_cast<int>(first.size()), 0, 0));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!entered.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered.load());
  server->Clear(); // gives up after its bounded wait: OnRecv still runs
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    server->Stop();
  });
  // Stop has told the reader to end (it waits for OnRecv to return) before
  // OnRecv returns; were it later, the reader would reset first, as it should.
  // Nothing shows that Stop has got that far, so once its thread runs it is
  // given a while to.
  const auto running = std::chrono::steady_clock::now() + 20s;
  while (!stopping.load() && std::chrono::steady_clock::now() < running)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  letGo = true;
  stopper.join();
  // Written after the Clear and the Stop, while no consumer runs: a restarted
  // consumer finds them all.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const std::string m = Message(seq);
    ASSERT_EQ(static_cast<int>(m.size()), client->Send(m.data(), static_cast<int>(m.size()), 0, 0));
  }
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  EXPECT_TRUE(listener.WaitForSeq(3)) << "blocks written after the Clear were dropped";
  server->Stop();
  EXPECT_EQ(0, listener.torn);
  EXPECT_TRUE(InOrderWithTail(listener.Seqs(), 3, 4));
}

enum class Reentry { Stop, Start, Release };
class RingRaceReentry : public testing::TestWithParam<Reentry> {};

// Start, Stop or release from inside OnRecv while the producer keeps the ring
// full: the block in hand keeps its bytes until OnRecv returns, and no block
// is lost or delivered twice, by this reader or by the next one.
TEST_P(RingRaceReentry, BlockInHandStaysUntilOnRecvReturns) {
  const std::string share = qztest::UniqueName("reentry");
  Comm client(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  CheckingListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> called{false};
  std::atomic<bool> done{false};
  std::atomic<int> startResult{-100};
  listener.inside = [&](std::uint32_t seq) {
    if (seq != 200 || done.load()) return;
    switch (GetParam()) {
    case Reentry::Stop:
      server->Stop();
      break;
    case Reentry::Start:
      startResult = server->Start(nullptr, 0, share.c_str(), kBlock);
      break;
    case Reentry::Release:
      QZComm_Release(server);
      break;
    }
    // Meanwhile the test starts the next reader. Producer and reader are
    // fast: a block given back early is refilled within this wait.
    called = true;
    std::this_thread::sleep_for(30ms);
    done = true;
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  constexpr std::uint32_t kCount = 2000;
  std::thread producer([&] {
    for (std::uint32_t seq = 0; seq < kCount; ++seq) {
      const std::string m = Message(seq);
      client->Send(m.data(), static_cast<int>(m.size()), 0, 0);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!called.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100us);
  ASSERT_TRUE(called.load());
  // A reader that was stopped or released leaves the rest to a new endpoint,
  // started while the old OnRecv still holds its block.
  CheckingListener next;
  Comm drain(QZComm_CreateServer(COMM_SHAREMEM, &next), QZComm_Release);
  if (GetParam() != Reentry::Start) {
    ASSERT_EQ(ERR_OK, drain->Start(nullptr, 0, share.c_str(), kBlock));
  }
  while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done.load());
  if (GetParam() == Reentry::Stop) QZComm_Release(server);
  if (GetParam() == Reentry::Start) {
    EXPECT_EQ(ERR_OK, startResult.load());
  }
  producer.join();
  CheckingListener& last = GetParam() == Reentry::Start ? listener : next;
  ASSERT_TRUE(last.WaitForSeq(kCount - 1));
  if (GetParam() == Reentry::Start) QZComm_Release(server);
  drain.reset();
  std::vector<std::uint32_t> all = listener.Seqs();
  for (std::uint32_t s : next.Seqs()) all.push_back(s);
  EXPECT_EQ(0, listener.torn + next.torn);
  EXPECT_EQ(0, listener.changed) << "the block in hand was refilled during OnRecv";
  EXPECT_TRUE(InOrderWithTail(all, kCount - 1, kCount));
}

INSTANTIATE_TEST_SUITE_P(Calls, RingRaceReentry,
                         testing::Values(Reentry::Stop, Reentry::Start, Reentry::Release),
                         [](const testing::TestParamInfo<Reentry>& p) {
                           return std::string(p.param == Reentry::Stop    ? "Stop"
                                              : p.param == Reentry::Start ? "Start"
                                                                          : "Release");
                         });

} // namespace
