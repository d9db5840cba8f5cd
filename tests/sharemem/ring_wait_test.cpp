// The wake between the ring's two sides, between real processes: a sleeper
// woken by our producer, a sleeper fed by a producer that never signals, a
// producer freed from a full ring by Stop or release from another thread, a
// side that sleeps while its peer is killed and restarted, every store that
// can end a wait (resets and give-backs included) met at the moment that lost
// a wake-up, the roles (one consumer and one producer per ring), and a
// producer's Clear with no consumer there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

#include "sharemem/ring.h"
#include "sharemem/ring_wait.h"

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using qztest::ChildProcess;
using qztest::Ev;
using qztest::kWait;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;
Comm Server(IServerListener* listener) {
  return Comm(QZComm_CreateServer(COMM_SHAREMEM, listener), QZComm_Release);
}
Comm Client(IClientListener* listener) {
  return Comm(QZComm_CreateClient(COMM_SHAREMEM, listener), QZComm_Release);
}

constexpr int kBlock = 32;
constexpr int kRingBytes = (kBlock + 4) * 64 + 8;

std::string ShareName() { return qztest::UniqueName("w"); }

// A block that names its stream and sequence number, the rest following from
// them, so a lost, repeated or damaged block shows.
std::string Block(std::uint32_t stream, std::uint32_t seq) {
  std::string b(kBlock, '\0');
  std::memcpy(&b[0], &stream, 4);
  std::memcpy(&b[4], &seq, 4);
  for (int i = 8; i < kBlock; ++i) b[i] = static_cast<char>(stream * 31 + seq * 7 + i);
  return b;
}

// The blocks of one stream received, in order, from 0 to count - 1.
testing::AssertionResult StreamIs(const RecordingServerListener& l, std::uint32_t stream,
                                  std::uint32_t count) {
  std::uint32_t next = 0;
  for (const auto& e : l.Events()) {
    if (e.kind != Ev::Recv) continue;
    if (e.bytes != Block(stream, next))
      return testing::AssertionFailure()
             << "block " << next << " of stream " << stream << " missing or wrong";
    ++next;
  }
  if (next != count) return testing::AssertionFailure() << "got " << next << " of " << count;
  return testing::AssertionSuccess();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kWait) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A plain view of a named mapping, for looking at its words from outside.
struct RawView {
  RawView(const std::string& name, int size) {
    mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping != nullptr)
      base = static_cast<unsigned char*>(
          MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size)));
  }
  ~RawView() {
    if (base != nullptr) UnmapViewOfFile(base);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  std::atomic_ref<std::uint32_t> Word(int offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset));
  }
  HANDLE mapping = nullptr;
  unsigned char* base = nullptr;
};

std::string RingName(const std::string& share) { return "Local\\QZ" + share; }
std::string WakeName(const std::string& share) { return RingName(share) + "~wake"; }

// True once the side's "asleep" mark beside the ring (consumer at 4,
// producer at 8) is set: that side has found nothing to do and sleeps.
bool AsleepSoon(const std::string& share, int markOffset) {
  RawView wake(WakeName(share), 16);
  if (wake.base == nullptr) return false;
  return Eventually([&] { return wake.Word(markOffset).load() == 1; }, 10s);
}
constexpr int kConsumerMark = 4;
constexpr int kProducerMark = 8;

// True once a consumer of ours holds the ring's consumer role.
bool ConsumerRoleHeldSoon(const std::string& share) {
  const std::string role = WakeName(share) + "-consumer";
  return Eventually(
      [&] {
        RawView ring(RingName(share), kRingBytes);
        return ring.mapping != nullptr &&
               PlatMappingRoleHeld(ring.mapping, role.c_str(), 0) != FALSE;
      },
      10s);
}

void WaitForFile(const char* path) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end && !std::ifstream(path).good()) Sleep(2);
}

// ------------------------------------------------------------ peer processes

// send NAME STREAM COUNT PAUSE_MS QUIT: our producer, COUNT blocks with a
// pause before each; says "sent" and keeps the ring until QUIT exists.
QZ_CHILD_ROLE(send) {
  if (argc < 5) return 2;
  Comm client = Client(nullptr);
  if (client->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  const auto stream = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const int pause = std::atoi(argv[3]);
  // A sixth argument "loan": each block is loaned, filled and published.
  auto* ring = static_cast<IQZCommRing*>(client.get());
  const bool loan = argc > 5 && std::strcmp(argv[5], "loan") == 0;
  for (int seq = 0; seq < count; ++seq) {
    Sleep(static_cast<DWORD>(pause));
    const std::string b = Block(stream, static_cast<std::uint32_t>(seq));
    if (loan) {
      char* block = nullptr;
      if (ring->Loan(&block) != kBlock) return 4;
      std::memcpy(block, b.data(), kBlock);
      if (ring->Publish(kBlock) != kBlock) return 4;
    } else if (client->Send(b.data(), kBlock, 0, 0) != kBlock) {
      return 4;
    }
  }
  std::printf("sent\n");
  std::fflush(stdout);
  WaitForFile(argv[4]);
  return 0;
}

// foreign NAME STREAM COUNT PAUSE_MS: a producer that knows nothing of the
// wake: it writes the ring's words itself, as a peer that only polls does,
// and never signals.
QZ_CHILD_ROLE(foreign) {
  if (argc < 4) return 2;
  RawView ring(RingName(argv[0]), kRingBytes);
  if (ring.base == nullptr) return 3;
  const auto stream = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const int pause = std::atoi(argv[3]);
  for (int seq = 0; seq < count; ++seq) {
    Sleep(static_cast<DWORD>(pause));
    const std::uint32_t w = ring.Word(4).load(std::memory_order_acquire);
    while ((w + 1) % 64 == ring.Word(0).load(std::memory_order_acquire)) Sleep(1);
    const std::string b = Block(stream, static_cast<std::uint32_t>(seq));
    unsigned char* at = ring.base + 8 + w * (kBlock + 4);
    const std::int32_t len = kBlock;
    std::memcpy(at, &len, 4);
    std::memcpy(at + 4, b.data(), kBlock);
    ring.Word(4).store((w + 1) % 64, std::memory_order_release);
  }
  return 0;
}

// foreign_tail NAME STREAM LAST: a consumer that knows nothing of roles or
// the wake: it reads and gives back blocks by the ring's words alone, polling
// every millisecond, and never signals. Exits 0 once it has seen block LAST
// of STREAM, every block from its first one on in order; prints its first.
QZ_CHILD_ROLE(foreign_tail) {
  if (argc < 3) return 2;
  RawView ring(RingName(argv[0]), kRingBytes);
  if (ring.base == nullptr) return 3;
  const auto stream = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const auto last = static_cast<std::uint32_t>(std::atoi(argv[2]));
  std::int64_t next = -1;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    const std::uint32_t r = ring.Word(0).load(std::memory_order_acquire);
    if (r >= 64) return 4;
    if (ring.Word(4).load(std::memory_order_acquire) == r) {
      Sleep(1);
      continue;
    }
    const unsigned char* at = ring.base + 8 + r * (kBlock + 4);
    std::string b(reinterpret_cast<const char*>(at + 4), kBlock);
    std::uint32_t s = 0, seq = 0;
    std::memcpy(&s, b.data(), 4);
    std::memcpy(&seq, b.data() + 4, 4);
    if (s != stream || b != Block(stream, seq)) return 5;
    if (next < 0) {
      std::printf("first %u\n", seq);
      std::fflush(stdout);
    } else if (seq != next) {
      return 6;
    }
    next = static_cast<std::int64_t>(seq) + 1;
    ring.Word(0).store((r + 1) % 64, std::memory_order_release);
    if (seq == last) return 0;
  }
  return 7;
}

// hold NAME: a consumer whose first delivery never returns, so the ring stays
// full behind it; killed by the test.
QZ_CHILD_ROLE(hold) {
  if (argc < 1) return 2;
  RecordingServerListener listener;
  listener.hook = [](const qztest::Event& e) {
    if (e.kind == Ev::Recv) std::this_thread::sleep_for(kWait * 2);
  };
  Comm server = Server(&listener);
  if (server->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  std::this_thread::sleep_for(kWait * 2);
  return 5;
}

// tail NAME STREAM LAST: a consumer that exits 0 once it has seen block LAST
// of STREAM, every block from its first one on in order; prints its first.
QZ_CHILD_ROLE(tail) {
  if (argc < 3) return 2;
  const auto stream = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const auto last = static_cast<std::uint32_t>(std::atoi(argv[2]));
  std::atomic<std::int64_t> next{-1};
  std::atomic<bool> bad{false};
  std::atomic<bool> done{false};
  RecordingServerListener listener;
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || e.bytes.size() != kBlock) return;
    std::uint32_t s = 0, seq = 0;
    std::memcpy(&s, e.bytes.data(), 4);
    std::memcpy(&seq, e.bytes.data() + 4, 4);
    if (s != stream) return;
    if (next.load() < 0) {
      std::printf("first %u\n", seq);
      std::fflush(stdout);
    } else if (seq != next.load()) {
      bad = true;
    }
    if (e.bytes != Block(stream, seq)) bad = true;
    next = static_cast<std::int64_t>(seq) + 1;
    if (seq == last) done = true;
  };
  Comm server = Server(&listener);
  if (server->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  if (!Eventually([&] { return done.load(); })) return 4;
  server->Stop();
  return bad ? 6 : 0;
}

// freed-by NAME stop|release: a producer alone on its ring fills it, then a
// Send of three blocks writes one and waits; Stop or release from another
// thread must free it with the one block's bytes, and leave no view behind.
QZ_CHILD_ROLE(freed_by) {
  if (argc < 2) return 2;
  const bool release = std::strcmp(argv[1], "release") == 0;
  IQZComm* client = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
  if (client->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  for (std::uint32_t seq = 0; seq < 62; ++seq) {
    const std::string b = Block(1, seq);
    if (client->Send(b.data(), kBlock, 0, 0) != kBlock) return 4;
  }
  std::atomic<int> result{-100};
  std::thread sender([&] {
    const std::string three = Block(1, 62) + Block(1, 63) + Block(1, 64);
    result = client->Send(three.data(), 3 * kBlock, 0, 0);
  });
  // The sender has written its first block and sleeps on the full ring.
  if (!AsleepSoon(argv[0], kProducerMark)) return 5;
  if (result.load() != -100) return 6;
  if (release)
    QZComm_Release(client);
  else
    client->Stop();
  // Stop returns only once Send has left the mapping (a view unmapped under
  // it would have ended this process); the Send's caller sees its result a
  // moment later, when its thread gets to store it.
  if (!Eventually([&] { return result.load() != -100; }, 10s)) std::_Exit(7);
  sender.join();
  std::printf("send returned %d\n", result.load());
  if (result.load() != kBlock) return 8;
  if (!release) {
    const char byte = 'x';
    if (client->Send(&byte, 1, 0, 0) != ERR_RING_PARAM) return 9; // no view is used after Stop
    QZComm_Release(client);
  }
  return 0;
}

// stop-in-log NAME: a Send waiting on a ring whose write index is out of
// range reports it; the host stops the endpoint from inside that report, on
// the Send's own thread, and Send must return without touching the ring.
// stop_then_release NAME: a Send waits on a full ring; one thread Stops the
// producer, and as soon as that Stop has freed the Send (so it is running, or
// just done) another thread releases the endpoint, ten times. The release
// must wait for the Stop to be done with the object: a crash fails the test
// that runs this child.
QZ_CHILD_ROLE(stop_then_release) {
  if (argc < 1) return 2;
  for (int round = 0; round < 10; ++round) {
    const std::string name = std::string(argv[0]) + "_" + std::to_string(round);
    IQZComm* endpoint = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    if (endpoint->Start(nullptr, 0, name.c_str(), kBlock) != ERR_OK) return 3;
    std::atomic<bool> sent{false};
    std::thread sender([endpoint, &sent] {
      const std::string more(static_cast<std::size_t>(kBlock) * 100, 'x');
      endpoint->Send(more.data(), static_cast<int>(more.size()), 0, 1);
      sent.store(true);
    });
    if (!AsleepSoon(name.c_str(), kProducerMark)) std::_Exit(4);
    std::thread stopper([endpoint] { endpoint->Stop(); });
    // Only a Stop frees that Send: once it has returned, the Stop has begun.
    if (!Eventually([&] { return sent.load(); }, 10s)) std::_Exit(5);
    QZComm_Release(endpoint);
    stopper.join();
    sender.join();
  }
  std::printf("survived\n");
  return 0;
}

QZ_CHILD_ROLE(stop_in_log) {
  if (argc < 1) return 2;
  RecordingClientListener listener;
  Comm client = Client(&listener);
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind == Ev::Log && e.bytes.find("bad ring index") != std::string::npos) client->Stop();
  };
  if (client->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  {
    RawView ring(RingName(argv[0]), kRingBytes);
    if (ring.base == nullptr) return 4;
    ring.Word(4).store(200); // no block has that index
  }
  const std::string b = Block(1, 0);
  const int sent = client->Send(b.data(), kBlock, 0, 0);
  std::printf("send returned %d\n", sent);
  return sent == 0 && client->IsConnected(0) == 0 ? 0 : 5;
}

// hold_first NAME MODE FLAG QUIT: our consumer, whose first delivery waits
// until FLAG exists and then, by MODE, returns ("return"), stops the endpoint
// from inside OnRecv ("stop"), or clears the ring and then stops it
// ("clear-stop"); the process keeps running until QUIT exists.
QZ_CHILD_ROLE(hold_first) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const std::string flag = argv[2];
  RecordingServerListener listener;
  Comm server = Server(&listener);
  std::atomic<bool> first{true};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    std::printf("holding\n");
    std::fflush(stdout);
    WaitForFile(flag.c_str());
    if (mode == "clear-stop") server->Clear();
    if (mode != "return") server->Stop();
  };
  if (server->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  WaitForFile(argv[3]);
  // Ends without the static destructors: a reader let go from inside OnRecv
  // may still be giving its ring up on its own thread.
  std::fflush(stdout);
  std::_Exit(0);
}

// role NAME consumer|producer QUIT: starts one endpoint of that role and says
// what Start returned ("start 0", "start 16"); keeps it until QUIT exists.
QZ_CHILD_ROLE(role) {
  if (argc < 3) return 2;
  RecordingServerListener listener;
  Comm endpoint = std::strcmp(argv[1], "consumer") == 0 ? Server(&listener) : Client(nullptr);
  std::printf("start %d\n", endpoint->Start(nullptr, 0, argv[0], kBlock));
  std::fflush(stdout);
  WaitForFile(argv[2]);
  return 0;
}

// ------------------------------------------------------------------- tests

// Blocks written by Send, or loaned and published.
class RingWaitBy : public ::testing::TestWithParam<const char*> {};

TEST_P(RingWaitBy, SleepingConsumerIsWokenByOurProducerForEveryBlock) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark)) << "an idle consumer sleeps on the wake";
  const std::string quit = qztest::QuitFile();
  ChildProcess producer;
  // Blocks 30 ms apart: the consumer falls asleep before each one.
  ASSERT_TRUE(producer.Start("send", {share, "7", "20", "30", quit, GetParam()}));
  // From the first block on the producer is ours and alive: every sleep of
  // the consumer ends by its signal, none by a bound (which would also have
  // delivered every block, only late).
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Consumer);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 20; }));
  const RingSleepCounts after = RingSleepCountsOf(RingSide::Consumer);
  EXPECT_EQ(before.timedOut, after.timedOut) << "a sleep beside our producer ended at a bound";
  EXPECT_LE(1u, after.woken - before.woken) << "no block after idle woke the consumer";
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();
  EXPECT_TRUE(StreamIs(listener, 7, 20));
  std::remove(quit.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, RingWaitBy, ::testing::Values("send", "loan"),
                         [](const ::testing::TestParamInfo<const char*>& way) {
                           return std::string(way.param);
                         });

TEST(RingWait, SleepingConsumerSeesEveryBlockOfAProducerThatNeverSignals) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  ChildProcess producer;
  // Most blocks land while the consumer sleeps; only the bounded wait finds them.
  ASSERT_TRUE(producer.Start("foreign", {share, "8", "100", "5"}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 100; }));
  server->Stop();
  EXPECT_TRUE(StreamIs(listener, 8, 100));
}

class RingWaitFreed : public testing::TestWithParam<const char*> {};

TEST_P(RingWaitFreed, SendOnAFullRingReturnsItsBytesWhenAnotherThreadStopsTheEndpoint) {
  // In a process of its own: a Send whose view is unmapped under it dies of
  // SIGSEGV, which must fail this test, not end the test program.
  ChildProcess child;
  ASSERT_TRUE(child.Start("freed_by", {ShareName(), GetParam()}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, kWait)) << child.Output();
  EXPECT_EQ(0, code) << child.Output();
}

INSTANTIATE_TEST_SUITE_P(By, RingWaitFreed, testing::Values("stop", "release"));

TEST(RingWait, ReleaseWhileAStopOnAnotherThreadFreesASendWaitsForThatStop) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("stop_then_release", {ShareName()}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, kWait)) << child.Output();
  EXPECT_EQ(0, code) << child.Output();
}

TEST(RingWait, StopFromALogCallInsideAWaitingSendEndsThatSend) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("stop_in_log", {ShareName()}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, kWait)) << child.Output();
  EXPECT_EQ(0, code) << child.Output();
}

TEST(RingWait, SleepingConsumerSeesARestartedProducerAfterTheFirstWasKilled) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string never = qztest::UniqueName("wn") + ".flag";
  ChildProcess first;
  ASSERT_TRUE(first.Start("send", {share, "1", "3", "0", never}));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 3; }));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  first.Kill(); // while the consumer sleeps
  listener.Clear();
  const std::string quit = qztest::QuitFile();
  ChildProcess second;
  ASSERT_TRUE(second.Start("send", {share, "2", "10", "20", quit}));
  // Once the second producer's first block is in, it is ours and alive: its
  // signals, not a bound, end the consumer's sleeps.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Consumer);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 10; }));
  EXPECT_EQ(before.timedOut, RingSleepCountsOf(RingSide::Consumer).timedOut)
      << "a sleep beside the restarted producer ended at a bound";
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();
  EXPECT_TRUE(StreamIs(listener, 2, 10));
  std::remove(quit.c_str());
}

TEST(RingWait, SleepingProducerFillsTheRingOfARestartedConsumerAfterTheFirstWasKilled) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  ChildProcess first;
  ASSERT_TRUE(first.Start("hold", {share}));
  // 63 blocks fill the ring behind the consumer that holds the first; the
  // rest wait in Send, asleep.
  constexpr std::uint32_t kTotal = 100;
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (std::uint32_t seq = 0; seq < kTotal; ++seq) {
      const std::string b = Block(3, seq);
      if (client->Send(b.data(), kBlock, 0, 0) != kBlock) return;
      ++sent;
    }
  });
  ASSERT_TRUE(AsleepSoon(share, kProducerMark));
  first.Kill(); // while the producer sleeps
  const int before = sent.load();
  EXPECT_LT(before, static_cast<int>(kTotal));
  ChildProcess second;
  // The new consumer finds the blocks from the one the killed consumer held on,
  // and the producer, woken as it frees room, writes the rest.
  ASSERT_TRUE(second.Start("tail", {share, "3", std::to_string(kTotal - 1)}));
  // Once a Send has returned beside the new consumer, that consumer is ours
  // and alive: its give-backs, not a bound, end the producer's sleeps.
  ASSERT_TRUE(Eventually([&] { return sent.load() > before; }));
  const RingSleepCounts asleep = RingSleepCountsOf(RingSide::Producer);
  const bool done = Eventually([&] { return sent.load() == static_cast<int>(kTotal); });
  EXPECT_EQ(asleep.timedOut, RingSleepCountsOf(RingSide::Producer).timedOut)
      << "a sleep beside the restarted consumer ended at a bound";
  if (!done) client->Stop(); // frees the writer, so the test fails instead of hanging
  writer.join();
  EXPECT_TRUE(done) << "the producer still sleeps after a new consumer drained the ring";
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait)) << second.Output();
  EXPECT_EQ(0, code) << second.Output();
  EXPECT_NE(std::string::npos, second.Output().find("first 0\n")) << second.Output();
}

} // namespace

namespace {

std::string LogText(const qztest::Recorder& r) {
  std::string all;
  for (const std::string& line : r.Logs()) all += line;
  return all;
}

// A Send on its own thread, which the test frees with Stop should it never
// return, so a lost wake-up fails the test instead of hanging it.
class BackgroundSend {
public:
  BackgroundSend(IQZComm* endpoint, std::string bytes)
      : m_endpoint(endpoint), m_bytes(std::move(bytes)),
        m_thread([this] { m_result = m_endpoint->Send(m_bytes.data(), Size(), 0, 0); }) {}
  ~BackgroundSend() { Finish(); }
  // True when the Send returned by itself within the deadline.
  bool ReturnedWithin(std::chrono::milliseconds deadline) {
    const bool done = Eventually([&] { return m_result.load() != kPending; }, deadline);
    Finish();
    return done;
  }
  int Result() const { return m_result.load(); }

private:
  static constexpr int kPending = -1000;
  int Size() const { return static_cast<int>(m_bytes.size()); }
  void Finish() {
    if (!m_thread.joinable()) return;
    if (m_result.load() == kPending) m_endpoint->Stop();
    m_thread.join();
  }
  IQZComm* m_endpoint;
  std::string m_bytes;
  std::atomic<int> m_result{kPending};
  std::thread m_thread;
};

// Blocks 0..count-1 of a stream, one Send each.
bool SendStream(IQZComm* endpoint, std::uint32_t stream, std::uint32_t from, std::uint32_t count) {
  for (std::uint32_t seq = from; seq < from + count; ++seq) {
    const std::string b = Block(stream, seq);
    if (endpoint->Send(b.data(), kBlock, 0, 0) != kBlock) return false;
  }
  return true;
}

// ---------------------------------------------- every store that ends a wait

// One ring and both sides' wakes over real mappings, in this process, so the
// interleaving that lost a wake-up is made by hand: the sleeper has tested
// the ring and found nothing to do, the other side then stores and signals
// (it finds no mark yet), and only then does the sleeper announce itself and
// sleep. The sleep must not begin. One handle serves both sides, so neither
// sees the other's role and every sleep keeps its bound: a lost wake-up
// shows as a sleep that the bound ended.
struct Rendezvous {
  const char* name;
  RingSide sleeper;
  void (*before)(const Ring& ring); // leaves the sleeper nothing to do
  void (*store)(const Ring& ring);  // the other side's store
};

void Fill(const Ring& ring) {
  const std::string b = Block(9, 0);
  for (int i = 0; i < 63; ++i)
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(ring, b.data(), kBlock));
}
void Nothing(const Ring&) {}

const Rendezvous kRendezvous[] = {
    // A full ring whose readIndex is 0: the reset moves writeIndex only.
    {"ConsumersResetOfAFullRingAtReadIndexZero", RingSide::Producer, Fill,
     [](const Ring& ring) { RingReset(ring); }},
    {"ParkedResetFinishedOnAFullRingAtReadIndexZero", RingSide::Producer, Fill,
     [](const Ring& ring) {
       RingParkForReset(ring);
       RingFinishReset(ring);
     }},
    {"BlockGivenBack", RingSide::Producer, Fill, [](const Ring& ring) { RingGiveBack(ring, 0); }},
    {"BlockPublished", RingSide::Consumer, Nothing,
     [](const Ring& ring) {
       const std::string b = Block(9, 1);
       RingWriteBlock(ring, b.data(), kBlock);
     }},
    {"ResetParked", RingSide::Consumer, Nothing, [](const Ring& ring) { RingParkForReset(ring); }},
};

class RingWaitRendezvous : public testing::TestWithParam<Rendezvous> {};

TEST_P(RingWaitRendezvous, AStoreMadeBeforeTheSleepBeginsEndsIt) {
  const Rendezvous& c = GetParam();
  const std::string name = RingName(ShareName());
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRingBytes,
                                      name.c_str());
  ASSERT_NE(nullptr, mapping);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kRingBytes);
  ASSERT_NE(nullptr, view);
  const Ring ring = RingAt(view, kBlock, 64);
  RingSetUp(ring);
  PlatEndMappingSetUp(mapping, name.c_str());
  {
    RingWait consumer;
    RingWait producer;
    ASSERT_EQ(RingWaitOpen::Opened, consumer.Open(name.c_str(), mapping, RingSide::Consumer));
    ASSERT_EQ(RingWaitOpen::Opened, producer.Open(name.c_str(), mapping, RingSide::Producer));
    c.before(ring);
    ASSERT_FALSE(c.sleeper == RingSide::Producer ? RingCanWrite(ring) : !RingConsumerIdle(ring));
    c.store(ring);
    if (c.sleeper == RingSide::Producer)
      consumer.WakeProducer(ring);
    else
      producer.WakeConsumer(ring);
    const RingSleepCounts before = RingSleepCountsOf(c.sleeper);
    RingWait& sleeper = c.sleeper == RingSide::Producer ? producer : consumer;
    const RingSleep how = c.sleeper == RingSide::Producer ? sleeper.SleepWhileFull(ring)
                                                          : sleeper.SleepWhileEmpty(ring);
    EXPECT_EQ(RingSleep::Skipped, how) << "the sleeper slept past the store that gave it work";
    EXPECT_EQ(before.timedOut, RingSleepCountsOf(c.sleeper).timedOut);
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

INSTANTIATE_TEST_SUITE_P(Stores, RingWaitRendezvous, testing::ValuesIn(kRendezvous),
                         [](const testing::TestParamInfo<Rendezvous>& p) { return p.param.name; });

// ------------------------------------------------- give-backs of the reader

// Our consumer holds block 0 in OnRecv while the producer fills the ring
// behind it and sleeps; the consumer then gives the block back from inside
// OnRecv in each of the ways a host can, and the producer, asleep with no
// bound (its peer is ours), must be woken by that give-back.
class RingWaitGiveBack : public testing::TestWithParam<const char*> {};

TEST_P(RingWaitGiveBack, WakesAProducerAsleepOnTheFullRing) {
  const std::string share = ShareName();
  const std::string flag = qztest::UniqueName("wf") + ".flag";
  const std::string quit = qztest::QuitFile();
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("hold_first", {share, GetParam(), flag, quit}));
  Comm client = Client(nullptr);
  ASSERT_TRUE(Eventually([&] {
    return client->Start(nullptr, 0, share.c_str(), kBlock) == ERR_OK &&
           RawView(WakeName(share), 16).base != nullptr;
  }));
  // Block 0 is held; 62 more fill the ring, the 64th waits.
  ASSERT_TRUE(SendStream(client.get(), 4, 0, 1));
  ASSERT_TRUE(Eventually([&] { return consumer.Output().find("holding") != std::string::npos; }));
  ASSERT_TRUE(SendStream(client.get(), 4, 1, 62));
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Producer);
  BackgroundSend last(client.get(), Block(4, 63));
  ASSERT_TRUE(AsleepSoon(share, kProducerMark));
  std::ofstream(flag) << "go";
  EXPECT_TRUE(last.ReturnedWithin(10s)) << "the give-back woke nobody";
  EXPECT_EQ(kBlock, last.Result());
  EXPECT_EQ(before.timedOut, RingSleepCountsOf(RingSide::Producer).timedOut)
      << "a sleep beside a peer of ours ended at a bound";
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(consumer.Wait(&code, kWait)) << consumer.Output();
  EXPECT_EQ(0, code) << consumer.Output();
  std::remove(flag.c_str());
  std::remove(quit.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, RingWaitGiveBack, testing::Values("return", "stop", "clear-stop"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "clear-stop" ? "ClearThenStop"
                                  : std::string(p.param) == "stop"     ? "Stop"
                                                                       : "Return";
                         });

// ------------------------------------------------------------------- bound

TEST(RingWait, SidesOfOursSleepWithoutABoundAndAreWokenForEveryBlock) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string quit = qztest::QuitFile();
  ChildProcess producer;
  // Blocks 120 ms apart: eight bounds' worth of sleep before each.
  ASSERT_TRUE(producer.Start("send", {share, "5", "4", "120", quit}));
  // From the first block on both sides are ours and alive.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Consumer);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 4; }));
  const RingSleepCounts after = RingSleepCountsOf(RingSide::Consumer);
  EXPECT_EQ(before.timedOut, after.timedOut) << "an idle consumer woke at a bound";
  EXPECT_LE(3u, after.woken - before.woken) << "each block after idle wakes the consumer";
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();
  EXPECT_TRUE(StreamIs(listener, 5, 4));
  std::remove(quit.c_str());
}

// Our consumer asleep beside our producer, without the bound; that producer
// stops (its process ends cleanly) or is killed, and a producer that knows
// nothing of the wake writes to the ring after it. A stop wakes the
// consumer, a death is found at the consumer's check (the role went with the
// process); either way it then finds no producer role held and sleeps with
// the bound: it sees the foreign blocks.
class RingWaitForeignProducer : public testing::TestWithParam<bool> {};

TEST_P(RingWaitForeignProducer, SleepingConsumerSeesItAfterOurs) {
  const bool killed = GetParam();
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string quit = qztest::QuitFile();
  ChildProcess ours;
  ASSERT_TRUE(ours.Start("send", {share, "5", "1", "0", quit}));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  int code = -1;
  if (killed) {
    ours.Kill();
  } else {
    std::ofstream(quit) << "quit";
    ASSERT_TRUE(ours.Wait(&code, kWait));
    EXPECT_EQ(0, code);
  }
  ChildProcess foreign;
  ASSERT_TRUE(foreign.Start("foreign", {share, "6", "3", "0"}));
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 4; }))
      << "the consumer slept on past its producer's end";
  ASSERT_TRUE(foreign.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();
  std::remove(quit.c_str());
}

INSTANTIATE_TEST_SUITE_P(OursThen, RingWaitForeignProducer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "IsKilled" : "Stops";
                         });

// Our producer asleep on the full ring beside our consumer, without the
// bound; the consumer is killed with a block in hand, and a consumer that
// knows nothing of roles or the wake takes over the ring. The producer finds
// the death at its check, then sleeps with the bound, so it sees the room
// the foreign consumer makes and writes the rest of its blocks.
TEST(RingWait, SleepingProducerGoesOnBesideAForeignConsumerAfterOursWasKilled) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  ChildProcess first;
  ASSERT_TRUE(first.Start("hold", {share}));
  ASSERT_TRUE(ConsumerRoleHeldSoon(share));
  constexpr std::uint32_t kTotal = 100;
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (std::uint32_t seq = 0; seq < kTotal; ++seq) {
      const std::string b = Block(3, seq);
      if (client->Send(b.data(), kBlock, 0, 0) != kBlock) return;
      ++sent;
    }
  });
  // Block 0 is held by the consumer, 62 more fill the ring, the producer
  // sleeps beside a consumer of ours.
  ASSERT_TRUE(AsleepSoon(share, kProducerMark));
  ASSERT_TRUE(Eventually([&] {
    RawView ring(RingName(share), kRingBytes);
    return ring.base != nullptr && ring.Word(0).load() == 0 && ring.Word(4).load() == 63;
  }));
  first.Kill();
  ChildProcess foreign;
  ASSERT_TRUE(foreign.Start("foreign_tail", {share, "3", std::to_string(kTotal - 1)}));
  const bool done = Eventually([&] { return sent.load() == static_cast<int>(kTotal); });
  if (!done) client->Stop(); // frees the writer, so the test fails instead of hanging
  writer.join();
  EXPECT_TRUE(done) << "the producer sleeps on beside a consumer that died";
  int code = -1;
  ASSERT_TRUE(foreign.Wait(&code, kWait)) << foreign.Output();
  EXPECT_EQ(0, code) << foreign.Output();
  EXPECT_NE(std::string::npos, foreign.Output().find("first 0\n")) << foreign.Output();
}

// ------------------------------------------------------------------- roles

struct RoleCase {
  const char* name;
  const char* role;
  bool childFirst;
};

const RoleCase kRoleCases[] = {
    {"SecondConsumerHere", "consumer", true},
    {"SecondConsumerThere", "consumer", false},
    {"SecondProducerHere", "producer", true},
    {"SecondProducerThere", "producer", false},
};

class RingWaitRoles : public testing::TestWithParam<RoleCase> {};

TEST_P(RingWaitRoles, SecondSideOfOneRoleIsRefusedUntilTheFirstIsGone) {
  const RoleCase& c = GetParam();
  const bool consumer = std::strcmp(c.role, "consumer") == 0;
  const std::string share = ShareName();
  const std::string quit = qztest::QuitFile();
  RecordingServerListener serverLog;
  RecordingClientListener clientLog;
  Comm here = consumer ? Server(&serverLog) : Client(&clientLog);
  ChildProcess there;
  const std::string refusal = std::string("Sharemem::Start another ") + c.role + " is started on ";
  if (c.childFirst) {
    ASSERT_TRUE(there.Start("role", {share, c.role, quit}));
    ASSERT_TRUE(Eventually([&] { return there.Output().find("start ") != std::string::npos; }));
    ASSERT_NE(std::string::npos, there.Output().find("start 0\n")) << there.Output();
    EXPECT_EQ(ERR_SHAREMEM, here->Start(nullptr, 0, share.c_str(), kBlock));
    EXPECT_EQ(0, here->IsConnected(0));
    const std::string said = consumer ? LogText(serverLog) : LogText(clientLog);
    EXPECT_NE(std::string::npos, said.find(refusal)) << said;
    // The holder's end frees the role, however it ends.
    there.Kill();
    EXPECT_EQ(ERR_OK, here->Start(nullptr, 0, share.c_str(), kBlock));
  } else {
    ASSERT_EQ(ERR_OK, here->Start(nullptr, 0, share.c_str(), kBlock));
    ASSERT_TRUE(there.Start("role", {share, c.role, quit}));
    ASSERT_TRUE(Eventually([&] { return there.Output().find("start ") != std::string::npos; }));
    EXPECT_NE(std::string::npos, there.Output().find("start 16\n")) << there.Output();
    EXPECT_NE(std::string::npos, there.Output().find(refusal)) << there.Output();
    std::ofstream(quit) << "quit";
    int code = -1;
    ASSERT_TRUE(there.Wait(&code, kWait));
    here->Stop();
    ChildProcess next;
    ASSERT_TRUE(next.Start("role", {share, c.role, quit}));
    ASSERT_TRUE(next.Wait(&code, kWait));
    EXPECT_NE(std::string::npos, next.Output().find("start 0\n")) << next.Output();
  }
  std::remove(quit.c_str());
}

INSTANTIATE_TEST_SUITE_P(Orders, RingWaitRoles, testing::ValuesIn(kRoleCases),
                         [](const testing::TestParamInfo<RoleCase>& p) { return p.param.name; });

TEST(RingWait, RefusedSecondProducerLeavesTheSleepingProducersMarkAndWake) {
  const std::string share = ShareName();
  const std::string flag = qztest::UniqueName("wf") + ".flag";
  const std::string quit = qztest::QuitFile();
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("hold_first", {share, "return", flag, quit}));
  Comm client = Client(nullptr);
  ASSERT_TRUE(Eventually([&] {
    return client->Start(nullptr, 0, share.c_str(), kBlock) == ERR_OK &&
           RawView(WakeName(share), 16).base != nullptr;
  }));
  ASSERT_TRUE(SendStream(client.get(), 6, 0, 1));
  ASSERT_TRUE(Eventually([&] { return consumer.Output().find("holding") != std::string::npos; }));
  ASSERT_TRUE(SendStream(client.get(), 6, 1, 62));
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Producer);
  BackgroundSend last(client.get(), Block(6, 63));
  ASSERT_TRUE(AsleepSoon(share, kProducerMark));
  ChildProcess second;
  ASSERT_TRUE(second.Start("role", {share, "producer", quit}));
  ASSERT_TRUE(Eventually([&] { return second.Output().find("start ") != std::string::npos; }));
  EXPECT_NE(std::string::npos, second.Output().find("start 16\n")) << second.Output();
  {
    RawView wake(WakeName(share), 16);
    ASSERT_NE(nullptr, wake.base);
    EXPECT_EQ(1u, wake.Word(kProducerMark).load()) << "the second opener cleared the mark";
  }
  std::ofstream(flag) << "go";
  EXPECT_TRUE(last.ReturnedWithin(10s)) << "the consumer's give-back woke nobody";
  EXPECT_EQ(before.timedOut, RingSleepCountsOf(RingSide::Producer).timedOut);
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait));
  ASSERT_TRUE(consumer.Wait(&code, kWait)) << consumer.Output();
  std::remove(flag.c_str());
  std::remove(quit.c_str());
}

// --------------------------------------------------- Clear with no consumer

// A producer that clears its ring while no consumer is started (at its own
// start-up, or after some blocks) goes on writing at once, and the consumer
// that starts later finds exactly the blocks written after the Clear.
class RingWaitClearAlone : public testing::TestWithParam<std::uint32_t> {};

TEST_P(RingWaitClearAlone, ResetsAtOnceAndTheNextSendsNeverWait) {
  const std::uint32_t before = GetParam();
  const std::string share = ShareName();
  RecordingClientListener log;
  Comm client = Client(&log);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_TRUE(SendStream(client.get(), 7, 0, before));
  client->Clear();
  {
    RawView ring(RingName(share), kRingBytes);
    ASSERT_NE(nullptr, ring.base);
    EXPECT_EQ(0u, ring.Word(0).load());
    EXPECT_EQ(0u, ring.Word(4).load()) << "the reset was left parked";
  }
  std::string rest;
  for (std::uint32_t seq = before; seq < before + 10; ++seq) rest += Block(7, seq);
  BackgroundSend after(client.get(), rest);
  EXPECT_TRUE(after.ReturnedWithin(10s)) << "a Send waited on a reset nobody finishes";
  EXPECT_EQ(static_cast<int>(rest.size()), after.Result());
  EXPECT_EQ(std::string::npos, LogText(log).find("no consumer took the reset")) << LogText(log);
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("tail", {share, "7", std::to_string(before + 9)}));
  int code = -1;
  ASSERT_TRUE(consumer.Wait(&code, kWait)) << consumer.Output();
  EXPECT_EQ(0, code) << consumer.Output();
  EXPECT_NE(std::string::npos, consumer.Output().find("first " + std::to_string(before) + "\n"))
      << consumer.Output();
}

INSTANTIATE_TEST_SUITE_P(BlocksBefore, RingWaitClearAlone, testing::Values(0u, 5u, 63u));

} // namespace

namespace {

// Hostile bytes in the companion, written while our consumer sleeps beside
// our producer with no bound: a damaged magic or a mark left at any value
// neither silences the producer's signal nor keeps Stop from ending the sleep,
// even when the mark of the sleeper itself was cleared under it.
TEST(RingWait, HostileCompanionWordsNeitherSilenceAWakeNorHoldAStop) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  RawView wake(WakeName(share), 16);
  ASSERT_NE(nullptr, wake.base);
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  wake.Word(0).store(0xDEADBEEFu); // the magic
  ASSERT_TRUE(SendStream(client.get(), 8, 0, 1));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  wake.Word(kConsumerMark).store(7);
  ASSERT_TRUE(SendStream(client.get(), 8, 1, 1));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }));
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  wake.Word(kConsumerMark).store(0); // cleared under the sleeper
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server->Stop();
    stopped = true;
  });
  // A Stop that never ends fails this test at its ctest deadline.
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 10s))
      << "Stop waited for a sleeper whose mark was cleared under it";
  stopper.join();
  EXPECT_TRUE(StreamIs(listener, 8, 2));
}

} // namespace

namespace {

// Our consumer dies between clearing the producer's mark and signalling it
// (the mark is cleared here, then the consumer killed) while the producer
// sleeps on the full ring with no bound: the next consumer of ours wakes it
// as it starts, and gets every block from the one the dead consumer held.
TEST(RingWait, ProducerAsleepBesideAConsumerKilledMidSignalIsWokenByTheNextConsumer) {
  const std::string share = ShareName();
  const std::string never = qztest::UniqueName("wn") + ".flag";
  ChildProcess first;
  ASSERT_TRUE(first.Start("hold_first", {share, "return", never, never}));
  Comm client = Client(nullptr);
  ASSERT_TRUE(Eventually([&] {
    return client->Start(nullptr, 0, share.c_str(), kBlock) == ERR_OK &&
           RawView(WakeName(share), 16).base != nullptr;
  }));
  ASSERT_TRUE(SendStream(client.get(), 3, 0, 1));
  ASSERT_TRUE(Eventually([&] { return first.Output().find("holding") != std::string::npos; }));
  ASSERT_TRUE(SendStream(client.get(), 3, 1, 62));
  BackgroundSend last(client.get(), Block(3, 63));
  ASSERT_TRUE(AsleepSoon(share, kProducerMark));
  {
    RawView wake(WakeName(share), 16);
    ASSERT_NE(nullptr, wake.base);
    wake.Word(kProducerMark).store(0);
  }
  first.Kill();
  ChildProcess second;
  ASSERT_TRUE(second.Start("tail", {share, "3", "63"}));
  EXPECT_TRUE(last.ReturnedWithin(10s)) << "the producer still sleeps beside the new consumer";
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait)) << second.Output();
  EXPECT_EQ(0, code) << second.Output();
  EXPECT_NE(std::string::npos, second.Output().find("first 0\n")) << second.Output();
}

} // namespace

namespace {

// Our producer clears the ring while our consumer holds a block in OnRecv:
// the reset is left to the consumer, and the producer's next Send waits for
// it. That Send sleeps on its mark (it does not poll the park), and the
// consumer, which finishes the reset once OnRecv has returned, wakes it: no
// bound ends that sleep.
TEST(RingWait, SendWaitingOnAParkSleepsUntilOurConsumerFinishesTheReset) {
  const std::string share = ShareName();
  const std::string flag = qztest::UniqueName("wf") + ".flag";
  const std::string quit = qztest::QuitFile();
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("hold_first", {share, "return", flag, quit}));
  RecordingClientListener log;
  Comm client = Client(&log);
  ASSERT_TRUE(Eventually([&] {
    return client->Start(nullptr, 0, share.c_str(), kBlock) == ERR_OK &&
           RawView(WakeName(share), 16).base != nullptr;
  }));
  ASSERT_TRUE(SendStream(client.get(), 4, 0, 3));
  ASSERT_TRUE(Eventually([&] { return consumer.Output().find("holding") != std::string::npos; }));
  client->Clear();
  EXPECT_NE(std::string::npos, LogText(log).find("no consumer took the reset yet")) << LogText(log);
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Producer);
  BackgroundSend next(client.get(), Block(4, 3));
  EXPECT_TRUE(AsleepSoon(share, kProducerMark)) << "the Send polls the park instead of sleeping";
  std::ofstream(flag) << "go";
  EXPECT_TRUE(next.ReturnedWithin(10s)) << "the finished reset woke nobody";
  EXPECT_EQ(kBlock, next.Result());
  const RingSleepCounts after = RingSleepCountsOf(RingSide::Producer);
  EXPECT_LE(1u, after.woken - before.woken);
  EXPECT_EQ(before.timedOut, after.timedOut) << "a sleep beside our consumer ended at a bound";
  {
    RawView ring(RingName(share), kRingBytes);
    ASSERT_NE(nullptr, ring.base);
    EXPECT_EQ(1u, ring.Word(4).load()) << "the reset dropped the blocks before it, one block after";
  }
  std::ofstream(quit) << "quit";
  int code = -1;
  ASSERT_TRUE(consumer.Wait(&code, kWait)) << consumer.Output();
  EXPECT_EQ(0, code) << consumer.Output();
  std::remove(flag.c_str());
  std::remove(quit.c_str());
}

// A writer that clears the "asleep" mark of our consumer while it sleeps
// beside our producer silences the producer's signals (it sees nobody
// asleep). The consumer finds at its check that its mark was cleared without
// a signal, takes the block that came meanwhile, says so once, and from then
// on sleeps with the bound, so a mark cleared again costs no more than that.
TEST(RingWait, MarkClearedUnderASleeperIsFoundAtItsCheckAndTheBoundKeptFromThenOn) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kBlock));
  RawView wake(WakeName(share), 16);
  ASSERT_NE(nullptr, wake.base);
  const std::string line = "Sharemem::ReadLoop wake mark cleared without a signal";
  const auto said = [&] {
    int n = 0;
    for (const std::string& l : listener.Logs()) n += l.find(line) != std::string::npos ? 1 : 0;
    return n;
  };
  // A mark cleared between the consumer's W1 and its wait only ends that
  // wait at once (the futex word moved), and the consumer marks itself again:
  // then the round finds no line, and the next round clears it again.
  std::uint32_t seq = 0;
  for (int round = 0; round < 5 && said() == 0; ++round, ++seq) {
    ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
    wake.Word(kConsumerMark).store(0);
    ASSERT_TRUE(SendStream(client.get(), 8, seq, 1));
    ASSERT_TRUE(listener.WaitFor([&] {
      return listener.Count(Ev::Recv) >= static_cast<int>(seq) + 1;
    })) << "the block never came to a consumer whose mark was cleared";
  }
  ASSERT_EQ(1, said()) << LogText(listener);
  // From now on the consumer's sleeps end at the bound.
  const RingSleepCounts before = RingSleepCountsOf(RingSide::Consumer);
  EXPECT_TRUE(Eventually([&] {
    return RingSleepCountsOf(RingSide::Consumer).timedOut >= before.timedOut + 3;
  })) << "the consumer went back to sleeping without the bound";
  ASSERT_TRUE(AsleepSoon(share, kConsumerMark));
  wake.Word(kConsumerMark).store(0);
  ASSERT_TRUE(SendStream(client.get(), 8, seq, 1));
  ASSERT_TRUE(
      listener.WaitFor([&] { return listener.Count(Ev::Recv) >= static_cast<int>(seq) + 1; }));
  server->Stop();
  EXPECT_EQ(1, said()) << LogText(listener);
  EXPECT_TRUE(StreamIs(listener, 8, seq + 1));
}

} // namespace
