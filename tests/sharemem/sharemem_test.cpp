// The shared-memory endpoint between real processes: this binary re-runs
// itself as the producer or consumer peer. Block sizes stay small so rings
// stay small; one test uses the default 4 MiB block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/blocked_thread.h"
#include "support/child_process.h"
#include "support/process_usage.h"
#include "support/recording_listener.h"
#include "support/wine.h"

#include "platform/platform.h"
#include "sharemem/ring_wait.h"

namespace {

using namespace std::chrono_literals;
using qztest::ChildProcess;
using qztest::Ev;
using qztest::kWait;
using qztest::QuitFile;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;

Comm Server(IServerListener* listener) {
  return Comm(QZComm_CreateServer(COMM_SHAREMEM, listener), QZComm_Release);
}
Comm Client(IClientListener* listener) {
  return Comm(QZComm_CreateClient(COMM_SHAREMEM, listener), QZComm_Release);
}

std::string ShareName() { return qztest::UniqueName("s"); }
std::string MappingName(const std::string& share) { return "Local\\QZ" + share; }
int RingBytes(int blockSize) { return (blockSize + 4) * 64 + 8; }

// A self-checking message: stream, sequence number and length up front, then
// bytes that follow from them.
constexpr int kHeader = 12;
std::string Message(std::uint32_t stream, std::uint32_t seq, int n) {
  std::string m(static_cast<std::size_t>(n), '\0');
  const std::uint32_t words[3] = {stream, seq, static_cast<std::uint32_t>(n)};
  std::memcpy(m.data(), words, kHeader);
  for (int i = kHeader; i < n; ++i)
    m[static_cast<std::size_t>(i)] =
        static_cast<char>(stream * 7 + seq * 13 + static_cast<unsigned>(i));
  return m;
}
struct Parsed {
  std::uint32_t stream = 0;
  std::uint32_t seq = 0;
};
bool Parse(const std::string& m, Parsed* p) {
  if (m.size() < kHeader) return false;
  std::uint32_t words[3];
  std::memcpy(words, m.data(), kHeader);
  if (words[2] != m.size()) return false;
  p->stream = words[0];
  p->seq = words[1];
  return m == Message(words[0], words[1], static_cast<int>(words[2]));
}

using RingComm = std::unique_ptr<IQZCommRing, decltype(&QZComm_Release)>;
RingComm RingProducer(IClientListener* listener) {
  return RingComm(QZComm_CreateRingProducer(listener), QZComm_Release);
}

// Loans one block, writes message `seq` of `n` bytes into it and publishes it.
int LoanAndPublish(IQZCommRing* producer, std::uint32_t stream, std::uint32_t seq, int n) {
  char* block = nullptr;
  const int room = producer->Loan(&block);
  if (room < n || block == nullptr) return room < 0 ? room : -100;
  const std::string m = Message(stream, seq, n);
  std::memcpy(block, m.data(), m.size());
  return producer->Publish(n);
}

// The OnRecv payloads of a listener, in order, as sequence numbers of one
// stream; fails on any block that is not an intact message of that stream.
testing::AssertionResult SequenceIs(const RecordingServerListener& l, std::uint32_t stream,
                                    std::uint32_t first, std::uint32_t count) {
  std::uint32_t expected = first;
  for (const qztest::Event& e : l.Events()) {
    if (e.kind != Ev::Recv) continue;
    Parsed p;
    if (!Parse(e.bytes, &p)) return testing::AssertionFailure() << "damaged block";
    if (e.clientId != 0) return testing::AssertionFailure() << "clientId " << e.clientId;
    if (p.stream != stream || p.seq != expected)
      return testing::AssertionFailure()
             << "got " << p.stream << "/" << p.seq << ", expected " << stream << "/" << expected;
    ++expected;
  }
  if (expected != first + count)
    return testing::AssertionFailure() << "got " << expected - first << " of " << count;
  return testing::AssertionSuccess();
}

bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

bool WaitForOutput(const ChildProcess& child, const std::string& text) {
  return Eventually([&] { return child.Output().find(text) != std::string::npos; });
}

void Touch(const std::string& path) { std::ofstream(path) << "quit"; }
void WaitForQuit(const char* path) {
  if (std::strcmp(path, "-") == 0) return;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end && !std::ifstream(path).good()) Sleep(2);
  std::remove(path);
}

// xorshift32: the same bytes and piece sizes on both sides of a stream.
struct Rng {
  std::uint32_t x;
  std::uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};
std::string StreamBytes(std::uint32_t seed, std::size_t total) {
  Rng r{seed};
  std::string s(total, '\0');
  for (char& c : s) c = static_cast<char>(r.Next() >> 24);
  return s;
}
std::uint32_t Fnv1a(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// A foreign view of a ring, for looking at or tampering with its words.
struct RawRing {
  RawRing(const std::string& share, int size) {
    mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, MappingName(share).c_str());
    if (mapping != nullptr)
      base = static_cast<unsigned char*>(
          MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size)));
  }
  ~RawRing() {
    if (base != nullptr) UnmapViewOfFile(base);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  std::uint32_t Word(int offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset))
        .load(std::memory_order_acquire);
  }
  void SetWord(int offset, std::uint32_t v) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset))
        .store(v, std::memory_order_release);
  }
  std::uint32_t ReadIndex() { return Word(0); }
  std::uint32_t WriteIndex() { return Word(4); }
  void PutBlock(int blockSize, int i, std::int32_t length, const std::string& payload) {
    unsigned char* b = base + 8 + i * (blockSize + 4);
    std::memcpy(b, &length, 4);
    std::memcpy(b + 4, payload.data(), payload.size());
  }
  HANDLE mapping = nullptr;
  unsigned char* base = nullptr;
};

// ------------------------------------------------------------ peer processes

// produce NAME PACKET COUNT SIZE STREAM QUIT: writes COUNT messages of SIZE
// bytes, says "sent", keeps the ring until QUIT appears ("-": exits at once).
QZ_CHILD_ROLE(produce) {
  if (argc < 6) return 2;
  RecordingClientListener listener;
  Comm client = Client(&listener);
  if (client->Start(nullptr, 0, argv[0], std::atoi(argv[1])) != ERR_OK) return 3;
  const int count = std::atoi(argv[2]);
  const int size = std::atoi(argv[3]);
  const auto stream = static_cast<std::uint32_t>(std::atoi(argv[4]));
  for (int seq = 0; seq < count; ++seq) {
    const std::string m = Message(stream, static_cast<std::uint32_t>(seq), size);
    if (client->Send(m.data(), size, 0, 0) != size) return 4;
  }
  std::printf("sent\n");
  std::fflush(stdout);
  WaitForQuit(argv[5]);
  client->Stop();
  return 0;
}

// endless NAME PACKET: writes one-block messages of stream 1 until killed.
QZ_CHILD_ROLE(endless) {
  if (argc < 2) return 2;
  Comm client = Client(nullptr);
  const int packet = std::atoi(argv[1]);
  if (client->Start(nullptr, 0, argv[0], packet) != ERR_OK) return 3;
  const auto end = std::chrono::steady_clock::now() + 2 * kWait;
  for (std::uint32_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
    const std::string m = Message(1, seq, packet);
    client->Send(m.data(), packet, 0, 0);
  }
  return 5;
}

// stream NAME PACKET TOTAL SEED: writes TOTAL pseudo-random bytes in pieces of
// pseudo-random sizes up to three blocks, then prints their checksum.
QZ_CHILD_ROLE(stream) {
  if (argc < 4) return 2;
  Comm client = Client(nullptr);
  const int packet = std::atoi(argv[1]);
  const auto total = static_cast<std::size_t>(std::atol(argv[2]));
  const auto seed = static_cast<std::uint32_t>(std::atol(argv[3]));
  if (client->Start(nullptr, 0, argv[0], packet) != ERR_OK) return 3;
  const std::string bytes = StreamBytes(seed, total);
  Rng sizes{seed ^ 0x9e3779b9u};
  for (std::size_t at = 0; at < total;) {
    std::size_t n = 1 + sizes.Next() % static_cast<std::uint32_t>(3 * packet + 1);
    if (n > total - at) n = total - at;
    if (client->Send(bytes.data() + at, static_cast<int>(n), 0, 0) != static_cast<int>(n)) return 4;
    at += n;
  }
  std::printf("checksum %08x\n", Fnv1a(bytes));
  std::fflush(stdout);
  return 0;
}

// listenerless NAME PACKET QUIT: a server endpoint made without listener,
// which writes five blocks and says "started".
QZ_CHILD_ROLE(listenerless) {
  if (argc < 3) return 2;
  Comm server = Server(nullptr);
  const int packet = std::atoi(argv[1]);
  if (server->Start(nullptr, 0, argv[0], packet) != ERR_OK) return 3;
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    const std::string m = Message(1, seq, packet);
    if (server->Send(m.data(), packet, 0, 0) != packet) return 4;
  }
  std::printf("started\n");
  std::fflush(stdout);
  WaitForQuit(argv[2]);
  return 0;
}

// release_then_exit NAME: a consumer whose OnRecv releases it; the main
// thread leaves the process as soon as that release has returned, while the
// reader is still on its way out. Whatever the reader touches then must
// outlive the process's exit-time destructors (ThreadSanitizer reports the
// race otherwise, and the child's exit code says so).
QZ_CHILD_ROLE(release_then_exit) {
  if (argc < 1) return 2;
  static std::atomic<bool> released{false};
  static IQZComm* server = nullptr;
  static RecordingServerListener listener;
  listener.hook = [](const qztest::Event& e) {
    if (e.kind != Ev::Recv || released.load()) return;
    QZComm_Release(server);
    released.store(true);
  };
  server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  if (server->Start(nullptr, 0, argv[0], 16) != ERR_OK) return 3;
  std::printf("started\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!released.load()) {
    if (std::chrono::steady_clock::now() > end) return 4;
    std::this_thread::yield();
  }
  return 0;
}

// held_consumer NAME PACKET QUIT HOW: a consumer whose first OnRecv says
// "in OnRecv" and keeps the block until QUIT appears; then, with HOW "stop",
// it stops its endpoint from inside that OnRecv and says "stopped" once the
// reader has let go of the ring. (With HOW "kill" the test kills it first.)
QZ_CHILD_ROLE(held_consumer) {
  if (argc < 4) return 2;
  static IQZComm* server = nullptr;
  static const char* quit = nullptr;
  static const char* how = nullptr;
  static std::atomic<bool> stopped{false};
  quit = argv[2];
  how = argv[3];
  static RecordingServerListener listener;
  listener.hook = [](const qztest::Event& e) {
    if (e.kind != Ev::Recv || stopped.load()) return;
    std::printf("in OnRecv\n");
    std::fflush(stdout);
    WaitForQuit(quit);
    if (std::strcmp(how, "stop") == 0) server->Stop();
    stopped.store(true);
  };
  server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  if (server->Start(nullptr, 0, argv[0], std::atoi(argv[1])) != ERR_OK) return 3;
  std::printf("started\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + 2 * kWait;
  while (!stopped.load()) {
    if (std::chrono::steady_clock::now() > end) return 4;
    Sleep(2);
  }
  // The stop inside OnRecv leaves the reader to end once the call returns:
  // the release joins it, so the ring is let go when this says so.
  QZComm_Release(server);
  std::printf("stopped\n");
  std::fflush(stdout);
  WaitForQuit(quit);
  return 0;
}

// ------------------------------------------------------------------- tests

TEST(ShareMem, ClientFirstThenServerDeliversTheWaitingBlocksInOrder) {
  const std::string share = ShareName();
  const std::string quit = QuitFile();
  ChildProcess producer;
  ASSERT_TRUE(producer.Start("produce", {share, "1024", "10", "300", "7", quit}));
  ASSERT_TRUE(WaitForOutput(producer, "sent\n"));
  const std::string out = producer.Output();
  EXPECT_NE(std::string::npos, out.find("[client] create CreateFileMapping success\n"));
  EXPECT_NE(std::string::npos, out.find("[client] create MapViewOfFile success\n"));

  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 1024));
  EXPECT_EQ(STATE_STARTED, server->GetState());
  EXPECT_EQ(1, server->IsConnected(5));
  EXPECT_EQ(1, server->GetConnectCount());
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 10; }));
  Touch(quit);
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();

  EXPECT_TRUE(SequenceIs(listener, 7, 0, 10));
  const std::vector<qztest::Event> events = listener.Events();
  std::vector<std::pair<std::string, int>> logs;
  for (const qztest::Event& e : events) {
    if (e.kind == Ev::Log) logs.emplace_back(e.bytes, e.level);
    if (e.kind == Ev::Recv) {
      EXPECT_NE(std::this_thread::get_id(), e.thread);
    }
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"OpenFileMapping success\n", LOG_INFO}, {"open MapViewOfFile success\n", LOG_INFO}};
  EXPECT_EQ(expected, logs);
  EXPECT_EQ(0, listener.Count(Ev::Connect) + listener.Count(Ev::Send) +
                   listener.Count(Ev::Disconnect));
}

TEST(ShareMem, ServerFirstDeliversOnlyWhatIsWrittenNotTheWarmUp) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 1024));
  EXPECT_TRUE(listener.HasLog("create CreateFileMapping success\n"));
  EXPECT_TRUE(listener.HasLog("create MapViewOfFile success\n"));

  ChildProcess producer;
  ASSERT_TRUE(producer.Start("produce", {share, "1024", "3", "500", "2", "-"}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 3; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 2, 0, 3));
  EXPECT_NE(std::string::npos, producer.Output().find("[client] OpenFileMapping success\n"));
}

struct SplitCase {
  int len;
  std::vector<int> blocks;
};
class ShareMemSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(ShareMemSplit, SendWritesWholeBlocksThenTheRemainder) {
  const std::string share = ShareName();
  RecordingServerListener sl;
  RecordingClientListener cl;
  Comm server = Server(&sl);
  Comm client = Client(&cl);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 1024));
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 1024));
  const std::string data = StreamBytes(static_cast<std::uint32_t>(GetParam().len), GetParam().len);
  EXPECT_EQ(GetParam().len, client->Send(data.data(), GetParam().len, 3, 1));
  const auto blocks = static_cast<int>(GetParam().blocks.size());
  ASSERT_TRUE(sl.WaitFor([&] { return sl.Count(Ev::Recv) >= blocks; }));
  server->Stop();
  std::vector<int> lengths;
  for (const qztest::Event& e : sl.Events())
    if (e.kind == Ev::Recv) lengths.push_back(static_cast<int>(e.bytes.size()));
  EXPECT_EQ(GetParam().blocks, lengths);
  EXPECT_EQ(data, sl.Received());
  EXPECT_EQ(0, cl.Count(Ev::Send));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShareMemSplit,
                         testing::Values(SplitCase{1, {1}}, SplitCase{1024, {1024}},
                                         SplitCase{1025, {1024, 1}}, SplitCase{2048, {1024, 1024}},
                                         SplitCase{3077, {1024, 1024, 1024, 5}}),
                         [](const testing::TestParamInfo<SplitCase>& p) {
                           return "Bytes" + std::to_string(p.param.len);
                         });

struct SizeCase {
  int packetSize;
  int ringSize;
};
class ShareMemRingSize : public testing::TestWithParam<SizeCase> {};

TEST_P(ShareMemRingSize, RingIsExactlyTheSizeThePacketSizeGives) {
  QZ_SKIP_UNDER_WINE("Wine rounds a mapping up to whole pages; a view a byte too large works");
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), GetParam().packetSize));
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, MappingName(share).c_str());
  ASSERT_NE(nullptr, h);
  void* exact = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, GetParam().ringSize);
  EXPECT_NE(nullptr, exact);
  EXPECT_EQ(nullptr, MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, GetParam().ringSize + 1));
  if (exact != nullptr) UnmapViewOfFile(exact);
  CloseHandle(h);
}

// The default block size (packet size 0) makes the one 256 MiB ring of the suite.
INSTANTIATE_TEST_SUITE_P(PacketSizes, ShareMemRingSize,
                         testing::Values(SizeCase{1000, 64264}, SizeCase{1024, 65800},
                                         SizeCase{1, 328}, SizeCase{0, 268435720}),
                         [](const testing::TestParamInfo<SizeCase>& p) {
                           return "Packet" + std::to_string(p.param.packetSize);
                         });

TEST(ShareMem, SixtyFourthWriteWaitsUntilTheConsumerTakesABlock) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  for (std::uint32_t seq = 0; seq < 63; ++seq) {
    const std::string m = Message(4, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0)) << seq;
  }
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    const std::string m = Message(4, 63, 16);
    client->Send(m.data(), 16, 0, 0);
    returned = true;
  });

  // The consumer holds on to its first block, so the ring stays full.
  RecordingServerListener listener;
  std::atomic<bool> letGo{false};
  std::atomic<bool> first{true};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    Eventually([&] { return letGo.load(); });
  };
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  // A writer that wrongly goes on is given a moment to show it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "the 64th write must wait while 63 blocks are in the ring";
  letGo = true;
  const bool done = Eventually([&] { return returned.load(); });
  if (!done) std::abort(); // a writer that never returns cannot be joined
  writer.join();
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 64; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 4, 0, 64));
}

TEST(ShareMem, SequencedBlocksArriveOnceAndInOrderAcrossManyWraps) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 32));
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 32));
  constexpr std::uint32_t kCount = 1000; // the indices wrap from 63 to 0 fifteen times
  for (std::uint32_t seq = 0; seq < kCount; ++seq) {
    const std::string m = Message(9, seq, kHeader + static_cast<int>(seq % 21));
    ASSERT_EQ(static_cast<int>(m.size()), client->Send(m.data(), static_cast<int>(m.size()), 0, 0));
  }
  ASSERT_TRUE(
      listener.WaitFor([&] { return listener.Count(Ev::Recv) >= static_cast<int>(kCount); }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 9, 0, kCount));
}

TEST(ShareMem, ServerWithoutListenerStartsNoReaderAndLogsAsClient) {
  // Without a listener a server endpoint only writes: it is the ring's
  // producer, and nothing takes the blocks it writes.
  const std::string share = ShareName();
  const std::string quit = QuitFile();
  ChildProcess producer;
  ASSERT_TRUE(producer.Start("listenerless", {share, "16", quit}));
  ASSERT_TRUE(WaitForOutput(producer, "started\n"));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  // No reader exists to say that it took nothing: one that wrongly runs is
  // given a moment to take blocks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(5u, raw.WriteIndex());
  EXPECT_EQ(0u, raw.ReadIndex()) << "nothing may take blocks";
  Touch(quit);
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  const std::string out = producer.Output();
  EXPECT_NE(std::string::npos, out.find("[client] create CreateFileMapping success\n"));
  EXPECT_NE(std::string::npos, out.find("[client] create MapViewOfFile success\n"));
  EXPECT_EQ(std::string::npos, out.find("[server]"));
}

TEST(ShareMem, LargerBlockSizeThanTheCreatorsFailsWithFourLinesAndTheRefusal) {
  const std::string share = ShareName();
  Comm creator = Client(nullptr);
  ASSERT_EQ(ERR_OK, creator->Start(nullptr, 0, share.c_str(), 1024));
  RecordingServerListener listener;
  Comm server = Server(&listener);
  EXPECT_EQ(ERR_SHAREMEM, server->Start(nullptr, 0, share.c_str(), 2048));
  EXPECT_EQ(STATE_STARTING, server->GetState());
  EXPECT_EQ(0, server->IsConnected(0));
  EXPECT_EQ(0, server->GetConnectCount());
  std::vector<qztest::Event> logs;
  for (const qztest::Event& e : listener.Events())
    if (e.kind == Ev::Log) logs.push_back(e);
  ASSERT_EQ(5u, logs.size());
  EXPECT_EQ("OpenFileMapping success\n", logs[0].bytes);
  EXPECT_EQ(LOG_INFO, logs[0].level);
  EXPECT_EQ(0u, logs[1].bytes.rfind("open MapViewOfFile err=", 0)) << logs[1].bytes;
  EXPECT_GT(logs[1].bytes.size(), std::strlen("open MapViewOfFile err=\n"));
  EXPECT_EQ(LOG_ERROR, logs[1].level);
  EXPECT_EQ("create CreateFileMapping success\n", logs[2].bytes);
  EXPECT_EQ(LOG_INFO, logs[2].level);
  EXPECT_EQ(0u, logs[3].bytes.rfind("create MapViewOfFile err=", 0)) << logs[3].bytes;
  EXPECT_EQ(LOG_ERROR, logs[3].level);
  EXPECT_EQ("Sharemem::Start the ring exists with another block size than 2048, refused\n",
            logs[4].bytes);
  EXPECT_EQ(LOG_ERROR, logs[4].level);
  // The creator's ring is untouched by the failed attempt.
  const std::string m = Message(1, 0, 100);
  EXPECT_EQ(100, creator->Send(m.data(), 100, 0, 0));
  EXPECT_EQ(ERR_RING_PARAM, server->Send(m.data(), 100, 0, 0));
}

struct Mismatch {
  const char* what;
  bool consumerCreates;
  int creatorBlock;
  int openerBlock;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.what; }

class ShareMemBlockSizeMismatch : public testing::TestWithParam<Mismatch> {};

// Whichever side comes second with another block size refuses to start, and
// the ring of the first goes on working: a smaller opener would otherwise read
// or write blocks at other offsets than its peer.
TEST_P(ShareMemBlockSizeMismatch, SecondSideRefusesAndTheRingStaysUsable) {
  const Mismatch c = GetParam();
  const std::string share = ShareName();
  RecordingServerListener consumerLog;
  RecordingClientListener producerLog;
  Comm consumer = Server(&consumerLog);
  Comm producer = Client(&producerLog);
  IQZComm* creator = c.consumerCreates ? consumer.get() : producer.get();
  IQZComm* opener = c.consumerCreates ? producer.get() : consumer.get();
  ASSERT_EQ(ERR_OK, creator->Start(nullptr, 0, share.c_str(), c.creatorBlock));
  EXPECT_EQ(ERR_SHAREMEM, opener->Start(nullptr, 0, share.c_str(), c.openerBlock));
  EXPECT_EQ(0, opener->IsConnected(0));
  const std::vector<std::string> logs = c.consumerCreates ? producerLog.Logs() : consumerLog.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ("OpenFileMapping success\n", logs.front());
  EXPECT_EQ("Sharemem::Start the ring exists with another block size than " +
                std::to_string(c.openerBlock) + ", refused\n",
            logs.back());
  const char byte = 'x';
  EXPECT_EQ(ERR_RING_PARAM, opener->Send(&byte, 1, 0, 0));

  // A side of the creator's block size still gets the ring and its blocks.
  IQZComm* second = opener;
  ASSERT_EQ(ERR_OK, second->Start(nullptr, 0, share.c_str(), c.creatorBlock));
  const std::string m = Message(1, 0, c.creatorBlock < 100 ? c.creatorBlock : 100);
  EXPECT_EQ(static_cast<int>(m.size()), producer->Send(m.data(), static_cast<int>(m.size()), 0, 0));
  ASSERT_TRUE(consumerLog.WaitFor([&] { return consumerLog.Count(Ev::Recv) >= 1; }));
  EXPECT_TRUE(SequenceIs(consumerLog, 1, 0, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ShareMemBlockSizeMismatch,
    testing::Values(Mismatch{"SmallerProducerAfterConsumer", true, 4096, 1024},
                    Mismatch{"SmallerConsumerAfterProducer", false, 4096, 1024},
                    Mismatch{"LargerProducerAfterConsumer", true, 1024, 4096},
                    Mismatch{"LargerConsumerAfterProducer", false, 1024, 4096}),
    [](const testing::TestParamInfo<Mismatch>& p) { return std::string(p.param.what); });

TEST(ShareMem, StoppedConsumerFindsTheWaitingBlocksFirstWhenItStartsAgain) {
  const std::string share = ShareName();
  const std::string quit = QuitFile();
  RecordingServerListener before;
  // The consumer holds its tenth block until the test is about to stop it,
  // so it cannot drain so much that the rest no longer fills the ring.
  std::atomic<bool> stopping{false};
  std::atomic<int> seen{0};
  before.hook = [&](const qztest::Event& e) {
    if (e.kind == Ev::Recv && ++seen == 10) Eventually([&] { return stopping.load(); });
  };
  Comm server = Server(&before);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ChildProcess producer;
  ASSERT_TRUE(producer.Start("produce", {share, "16", "300", "16", "3", quit}));
  ASSERT_TRUE(before.WaitFor([&] { return before.Count(Ev::Recv) >= 10; }));
  stopping = true;
  server->Stop();
  EXPECT_EQ(STATE_STOPPED, server->GetState());
  EXPECT_EQ(0, server->IsConnected(0));
  const auto taken = static_cast<std::uint32_t>(before.Count(Ev::Recv));
  ASSERT_TRUE(SequenceIs(before, 3, 0, taken));

  {
    // The producer fills the ring and then waits in Send.
    RawRing raw(share, RingBytes(16));
    ASSERT_NE(nullptr, raw.base);
    ASSERT_TRUE(Eventually([&] { return (raw.WriteIndex() + 1) % 64 == raw.ReadIndex(); }));
  }
  EXPECT_EQ(std::string::npos, producer.Output().find("sent\n"));

  RecordingServerListener after;
  server = Server(&after);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  EXPECT_TRUE(after.HasLog("OpenFileMapping success\n"));
  ASSERT_TRUE(
      after.WaitFor([&] { return after.Count(Ev::Recv) >= static_cast<int>(300 - taken); }));
  Touch(quit);
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  server->Stop();
  EXPECT_TRUE(SequenceIs(after, 3, taken, 300 - taken));
}

struct RefusalCase {
  const char* what;
  const char* share; // nullptr: no name; "#56": 56 characters, unterminated;
                     // "#empty": ""
  int packetSize;
  const char* logStart;
};
class ShareMemRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ShareMemRefusal, StartRefusesAndMapsNothing) {
  const RefusalCase& c = GetParam();
  const std::string unique = ShareName();
  std::string share;
  std::unique_ptr<char[]> unterminated;
  const char* arg = nullptr;
  if (c.share != nullptr && std::strcmp(c.share, "#56") == 0) {
    unterminated.reset(new char[56]);
    std::memset(unterminated.get(), 'q', 56);
    arg = unterminated.get();
  } else if (c.share != nullptr && std::strcmp(c.share, "#empty") == 0) {
    arg = "";
  } else if (c.share != nullptr) {
    share = unique + c.share;
    arg = share.c_str();
  }
  RecordingServerListener listener;
  Comm server = Server(&listener);
  EXPECT_EQ(ERR_SHAREMEM, server->Start(nullptr, 0, arg, c.packetSize));
  EXPECT_EQ(0, server->IsConnected(0));
  EXPECT_EQ(0, server->GetConnectCount());
  const std::vector<std::string> logs = listener.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(0u, logs.back().rfind(c.logStart, 0)) << logs.back();
  for (const qztest::Event& e : listener.Events())
    if (e.kind == Ev::Log && e.bytes.find("err") != std::string::npos) {
      EXPECT_EQ(LOG_ERROR, e.level);
    }
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, MappingName(unique).c_str()));
  const char byte = 'x';
  EXPECT_EQ(ERR_RING_PARAM, server->Send(&byte, 1, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ShareMemRefusal,
    testing::Values(RefusalCase{"NullName", nullptr, 16, "Sharemem::Start bad shareName\n"},
                    RefusalCase{"EmptyName", "#empty", 16, "Sharemem::Start bad shareName\n"},
                    RefusalCase{"FiftySixCharacters", "#56", 16, "Sharemem::Start bad shareName\n"},
                    RefusalCase{"NegativePacket", "", -1, "Sharemem::Start bad packetSize=-1\n"},
                    RefusalCase{"PacketTooLarge", "", 33554428,
                                "Sharemem::Start bad packetSize=33554428\n"},
                    RefusalCase{"PacketMin", "", INT_MIN, "Sharemem::Start bad packetSize="}),
    [](const testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.what); });

#if !defined(_WIN32)
// A POSIX object name is one path component; Windows allows '/' in names.
INSTANTIATE_TEST_SUITE_P(
    PosixNames, ShareMemRefusal,
    testing::Values(RefusalCase{"Slash", "/x", 16, "create CreateFileMapping err="}),
    [](const testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.what); });
#endif

TEST(ShareMem, OutOfRangeWordsFromAForeignWriterAreSkippedOrReported) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  raw.PutBlock(16, 0, 17, std::string(16, 'a')); // one past the block
  raw.PutBlock(16, 1, 0, "");
  raw.PutBlock(16, 2, -1, "");
  raw.PutBlock(16, 3, INT_MAX, "");
  raw.PutBlock(16, 4, 5, "hello");
  raw.SetWord(4, 5);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  EXPECT_EQ("hello", listener.Received());

  raw.SetWord(4, 200); // writeIndex out of range: nothing to take
  ASSERT_TRUE(listener.WaitFor(
      [&] { return listener.HasLog("Sharemem::ReadLoop bad ring index read=5 write=200\n"); }));
  // The reader polls on: it looks at the same index words again (each look is
  // counted before the sleep that follows it, the one after the report
  // included, so three more counts mean two more looks at least) and must not
  // report them again.
  const std::uint64_t polled = RingSleepCountsOf(RingSide::Consumer).polled;
  ASSERT_TRUE(
      listener.WaitFor([&] { return RingSleepCountsOf(RingSide::Consumer).polled >= polled + 3; }));
  raw.PutBlock(16, 5, 5, "world");
  raw.SetWord(4, 6); // repaired
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }));
  server->Stop();

  EXPECT_EQ("helloworld", listener.Received());
  int badLength = 0;
  int badIndex = 0;
  for (const qztest::Event& e : listener.Events()) {
    if (e.kind != Ev::Log || e.level != LOG_ERROR) continue;
    badLength += e.bytes.rfind("Sharemem::ReadLoop bad block length=", 0) == 0 ? 1 : 0;
    badIndex += e.bytes.rfind("Sharemem::ReadLoop bad ring index", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(4, badLength);
  EXPECT_EQ(1, badIndex) << "reported once, not once per poll";
}

TEST(ShareMem, StartFromInsideTheReadersOwnReportStartsAReaderThatDeliversTheRest) {
  // The reader holds no block while it reports a skipped one: a Start made
  // from inside that report takes the consumer's role over at once.
  const std::string share = ShareName();
  // The reader let go returns from the hook on its own thread, unjoined: the
  // listener is never destroyed, and the hook touches only what lives as long.
  static RecordingServerListener& listener = *new RecordingServerListener;
  static IQZComm* server = nullptr;
  static std::string name;
  static std::atomic<int> startResult{-100};
  name = share;
  server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  listener.hook = [](const qztest::Event& e) {
    if (e.kind == Ev::Log && e.bytes.rfind("Sharemem::ReadLoop bad block length=", 0) == 0 &&
        startResult.load() == -100)
      startResult = server->Start(nullptr, 0, name.c_str(), 16);
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  {
    RawRing raw(share, RingBytes(16));
    ASSERT_NE(nullptr, raw.base);
    raw.PutBlock(16, 0, 0, "");
    raw.PutBlock(16, 1, 5, "hello");
    raw.SetWord(4, 2);
  }
  ASSERT_TRUE(listener.WaitFor(
      [&] { return listener.Count(Ev::Recv) >= 1 && startResult.load() != -100; }));
  EXPECT_EQ(ERR_OK, startResult.load());
  EXPECT_EQ("hello", listener.Received());
  QZComm_Release(server);
}

TEST(ShareMem, ProducerWaitsOnOutOfRangeIndicesUntilTheyAreRepaired) {
  const std::string share = ShareName();
  RecordingClientListener listener;
  Comm client = Client(&listener);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  raw.SetWord(4, 100);
  std::atomic<int> result{0};
  std::thread writer([&] {
    const std::string m = Message(1, 0, 16);
    result = client->Send(m.data(), 16, 0, 0);
  });
  const char* report = "Sharemem::Send bad ring index read=0 write=100\n";
  ASSERT_TRUE(listener.WaitFor([&] { return listener.HasLog(report); }));
  // The writer polls on, each look at the index words counted before the
  // sleep that follows it: three more counts, two more looks at least, which
  // must not write (one that wrongly does returns, which ends the wait too).
  const std::uint64_t polled = RingSleepCountsOf(RingSide::Producer).polled;
  EXPECT_TRUE(listener.WaitFor([&] {
    return RingSleepCountsOf(RingSide::Producer).polled >= polled + 3 || result.load() != 0;
  }));
  EXPECT_EQ(0, result.load()) << "nothing may be written into a ring it cannot trust";
  raw.SetWord(4, 0);
  if (!Eventually([&] { return result.load() != 0; })) std::abort();
  writer.join();
  EXPECT_EQ(16, result.load());
  EXPECT_EQ(1u, raw.WriteIndex());
  int reports = 0;
  for (const std::string& line : listener.Logs()) reports += line == report ? 1 : 0;
  EXPECT_EQ(1, reports);
}

// A producer's Clear made while our consumer holds a block (inside OnRecv) is
// parked for that consumer; once it is gone, killed or stopped from inside
// that OnRecv, nobody else will finish it: the producer's next Send does, and
// returns, with no consumer started.
void ParkedClearOutlivesItsConsumer(const char* how) {
  constexpr int kPacket = 64;
  const std::string share = ShareName();
  const std::string quit = QuitFile();
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("held_consumer", {share, std::to_string(kPacket), quit, how}));
  ASSERT_TRUE(WaitForOutput(consumer, "started\n"));
  RecordingClientListener log;
  Comm client = Client(&log);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), kPacket));
  const std::string m = Message(1, 0, kPacket);
  ASSERT_EQ(kPacket, client->Send(m.data(), kPacket, 0, 0));
  ASSERT_TRUE(WaitForOutput(consumer, "in OnRecv\n"));
  client->Clear(); // parked: the consumer holds its role and a block
  if (std::strcmp(how, "kill") == 0) {
    consumer.Kill();
  } else {
    Touch(quit);
    ASSERT_TRUE(WaitForOutput(consumer, "stopped\n"));
  }
  std::atomic<int> sent{-99};
  std::thread sender([&] { sent.store(client->Send(m.data(), kPacket, 0, 0)); });
  const bool returned = Eventually([&] { return sent.load() != -99; });
  client->Stop(); // ends a Send that still waits
  sender.join();
  EXPECT_TRUE(returned) << "the Send waited on a reset nobody finishes";
  EXPECT_EQ(kPacket, sent.load());
  if (consumer.Running()) {
    Touch(quit);
    int code = -1;
    EXPECT_TRUE(consumer.Wait(&code, kWait));
    EXPECT_EQ(0, code);
  }
}

TEST(ShareMem, ParkedClearIsFinishedByTheProducerOnceItsConsumerIsKilled) {
  ParkedClearOutlivesItsConsumer("kill");
}

TEST(ShareMem, ParkedClearIsFinishedOnceItsConsumerStopsInsideOnRecv) {
  ParkedClearOutlivesItsConsumer("stop");
}

// A Start made inside OnRecv on another ring, whose consumer role another
// process holds, is refused at once like any second consumer: only the
// role of the ring the reader is on stays with it until the call returns.
TEST(ShareMem, StartInsideOnRecvOnAnotherRingWhoseConsumerIsTakenIsRefused) {
  constexpr int kPacket = 64;
  const std::string first = ShareName();
  const std::string other = ShareName() + "b";
  const std::string quit = QuitFile();
  ChildProcess holder;
  ASSERT_TRUE(holder.Start("held_consumer", {other, std::to_string(kPacket), quit, "kill"}));
  ASSERT_TRUE(WaitForOutput(holder, "started\n"));
  std::atomic<int> innerRc{-99};
  IQZComm* self = nullptr;
  RecordingServerListener listener;
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind == Ev::Recv && innerRc.load() == -99)
      innerRc.store(self->Start(nullptr, 0, other.c_str(), kPacket));
  };
  Comm server = Server(&listener);
  self = server.get();
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, first.c_str(), kPacket));
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, first.c_str(), kPacket));
  const std::string m = Message(1, 0, kPacket);
  ASSERT_EQ(kPacket, client->Send(m.data(), kPacket, 0, 0));
  EXPECT_TRUE(Eventually([&] { return innerRc.load() != -99; }));
  EXPECT_EQ(ERR_SHAREMEM, innerRc.load());
  EXPECT_TRUE(listener.HasLog("Sharemem::Start another consumer is started on " +
                              MappingName(other) + ", refused\n"));
  server->Stop();
  holder.Kill();
  // The killed holder leaves its ring behind, as a crash does; a consumer
  // started and stopped on it removes it, so the run leaves nothing.
  Comm sweeper = Server(nullptr);
  EXPECT_EQ(ERR_OK, sweeper->Start(nullptr, 0, other.c_str(), kPacket));
  sweeper->Stop();
}

TEST(ShareMem, KilledProducerLeavesARingANewProducerCanUse) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 64));
  ChildProcess first;
  ASSERT_TRUE(first.Start("endless", {share, "64"}));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 100; }));
  first.Kill();
  // Whatever the first published before the kill arrives, in order, before
  // the second's blocks. (A block whose signal died with the first reaches a
  // consumer asleep without a bound only when the next producer of ours
  // starts and wakes it.)
  ChildProcess second;
  ASSERT_TRUE(second.Start("produce", {share, "64", "300", "64", "2", "-"}));
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait));
  EXPECT_EQ(0, code);
  auto fromSecond = [&] {
    int n = 0;
    for (const qztest::Event& e : listener.Events()) {
      Parsed p;
      if (e.kind == Ev::Recv && Parse(e.bytes, &p) && p.stream == 2) ++n;
    }
    return n;
  };
  ASSERT_TRUE(listener.WaitFor([&] { return fromSecond() >= 300; }));
  server->Stop();
  std::uint32_t stream = 1;
  std::uint32_t next = 0;
  std::uint32_t fromFirst = 0;
  for (const qztest::Event& e : listener.Events()) {
    if (e.kind != Ev::Recv) continue;
    Parsed p;
    ASSERT_TRUE(Parse(e.bytes, &p)) << "damaged block";
    if (stream == 1 && p.stream == 2) {
      fromFirst = next;
      stream = 2;
      next = 0;
    }
    ASSERT_EQ(stream, p.stream);
    ASSERT_EQ(next, p.seq) << "stream " << stream;
    ++next;
  }
  EXPECT_GE(fromFirst, 100u);
  EXPECT_EQ(2u, stream);
  EXPECT_EQ(300u, next);

  // With every holder gone the next start creates a fresh ring.
  RecordingServerListener fresh;
  server = Server(&fresh);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 64));
  EXPECT_TRUE(fresh.HasLog("create CreateFileMapping success\n"));
}

TEST(ShareMem, LargeStreamArrivesByteExact) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 4096));
  constexpr std::size_t kTotal = 8u << 20;
  ChildProcess producer;
  ASSERT_TRUE(producer.Start("stream", {share, "4096", std::to_string(kTotal), "12345"}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, 2 * kWait));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.ReceivedSize() >= kTotal; }));
  server->Stop();
  const std::string received = listener.Received();
  char line[32];
  std::snprintf(line, sizeof line, "checksum %08x\n", Fnv1a(received));
  EXPECT_NE(std::string::npos, producer.Output().find(line));
  EXPECT_TRUE(received == StreamBytes(12345, kTotal));
}

enum class Reentry { Stop, Start, Release };
class ShareMemReentry : public testing::TestWithParam<Reentry> {};

TEST_P(ShareMemReentry, CallFromInsideOnRecvNeitherWaitsForItselfNorCrashes) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> first{true};
  std::atomic<int> startResult{-100};
  std::atomic<bool> hookDone{false};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    switch (GetParam()) {
    case Reentry::Stop:
      server->Stop();
      break;
    case Reentry::Start:
      startResult = server->Start(nullptr, 0, share.c_str(), 16);
      break;
    case Reentry::Release:
      QZComm_Release(server);
      break;
    }
    hookDone = true;
  };
  // Blocks wait already, so the first OnRecv may come while Start still runs.
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    const std::string m = Message(6, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  }
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_TRUE(Eventually([&] { return hookDone.load(); }));
  switch (GetParam()) {
  case Reentry::Stop:
    EXPECT_EQ(STATE_STOPPED, server->GetState());
    EXPECT_EQ(0, server->IsConnected(0));
    QZComm_Release(server);
    break;
  case Reentry::Start: {
    EXPECT_EQ(ERR_OK, startResult.load());
    for (std::uint32_t seq = 3; seq < 100; ++seq) {
      const std::string m = Message(6, seq, 16);
      ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
    }
    ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 100; }));
    QZComm_Release(server);
    EXPECT_TRUE(SequenceIs(listener, 6, 0, 100)) << "the block in hand is not delivered twice";
    break;
  }
  case Reentry::Release:
    break;
  }
  // The ring is still the client's and still works.
  const std::string m = Message(6, 999, 16);
  EXPECT_EQ(16, client->Send(m.data(), 16, 0, 0));
  // The reader that was let go gives up its view and mapping by itself: once
  // the client is gone too, the ring is.
  client.reset();
  EXPECT_TRUE(Eventually([&] {
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, MappingName(share).c_str());
    if (h != nullptr) CloseHandle(h);
    return h == nullptr;
  }));
}

INSTANTIATE_TEST_SUITE_P(Calls, ShareMemReentry,
                         testing::Values(Reentry::Stop, Reentry::Start, Reentry::Release),
                         [](const testing::TestParamInfo<Reentry>& p) {
                           return std::string(p.param == Reentry::Stop    ? "Stop"
                                              : p.param == Reentry::Start ? "Start"
                                                                          : "Release");
                         });

// A Stop or a release made inside the reader's OnRecv beside a Stop or a
// release on a host thread, in both orders: the host's call has begun and
// waits for the reader when the reader acts, or the reader has acted and is
// still inside OnRecv when the host calls. A release by the reader while the
// host's Stop waits for it is handed to that Stop, which frees the endpoint
// as it returns. Nothing hangs or is touched after it is freed; the block in
// hand is given back once, after OnRecv, so the next consumer of the ring
// begins with the block after it; the ring goes with its last holder.
struct BesideCase {
  const char* name;
  bool hostReleases;   // otherwise Stop, and a release after it
  bool readerReleases; // otherwise Stop
  bool hostFirst;
};
class ShareMemBesideReader : public testing::TestWithParam<BesideCase> {};

using qztest::Bounded;

TEST_P(ShareMemBesideReader, NeitherHangsNorTouchesAFreedEndpoint) {
  const BesideCase c = GetParam();
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    const std::string m = Message(9, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  }
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> first{true};
  std::atomic<bool> inRecv{false};
  qztest::BlockedThread host;
  // Until the host's call waits for this reader.
  auto waitHost = [&] {
    EXPECT_TRUE(host.WaitUntilBlocked(kWait)) << "the host's call never waited";
  };
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    IQZComm* const mine = server;
    if (c.hostFirst) {
      inRecv.store(true);
      waitHost();
    }
    if (c.readerReleases) {
      QZComm_Release(mine);
    } else {
      mine->Stop();
    }
    if (!c.hostFirst) {
      inRecv.store(true);
      waitHost();
    }
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_TRUE(Eventually([&] { return inRecv.load(); }));
  // Raised on the host's thread itself, right before its call: raised here,
  // the reader's pause would also have to cover that thread's start.
  Bounded(
      [&] {
        host.Mark();
        if (c.hostReleases) {
          QZComm_Release(server);
          return;
        }
        server->Stop();
        if (!c.readerReleases) {
          EXPECT_EQ(STATE_STOPPED, server->GetState());
          EXPECT_EQ(0, server->IsConnected(0));
          QZComm_Release(server);
        }
      },
      "host call beside the reader's");
  // The next consumer waits until the block in hand is given back, then
  // begins with the block after it.
  RecordingServerListener next;
  Comm second = Server(&next);
  ASSERT_EQ(ERR_OK, second->Start(nullptr, 0, share.c_str(), 16));
  const std::string m = Message(9, 3, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  ASSERT_TRUE(next.WaitFor([&] { return next.Count(Ev::Recv) >= 3; }));
  second.reset();
  EXPECT_TRUE(SequenceIs(listener, 9, 0, 1)) << "no listener call after the release or Stop";
  EXPECT_TRUE(SequenceIs(next, 9, 1, 3));
  client.reset();
  EXPECT_TRUE(Eventually([&] {
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, MappingName(share).c_str());
    if (h != nullptr) CloseHandle(h);
    return h == nullptr;
  }));
}

INSTANTIATE_TEST_SUITE_P(Orders, ShareMemBesideReader,
                         testing::Values(BesideCase{"HostStopThenReaderRelease", false, true, true},
                                         BesideCase{"HostStopThenReaderStop", false, false, true},
                                         BesideCase{"ReaderStopThenHostStop", false, false, false},
                                         BesideCase{"HostReleaseThenReaderStop", true, false, true},
                                         BesideCase{"ReaderStopThenHostRelease", true, false,
                                                    false}),
                         [](const testing::TestParamInfo<BesideCase>& p) { return p.param.name; });

// A Start from inside OnRecv while a host thread's Stop waits to join the
// reader: the reader cannot go on with a new run (the Stop would wait for
// ever), so that Start is refused, and the Stop returns.
TEST(ShareMem, StartInsideOnRecvBesideAJoiningStopIsRefused) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  const std::string m = Message(9, 0, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> inRecv{false};
  std::atomic<bool> stopBegun{false};
  std::atomic<int> inner{-100};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || inRecv.exchange(true)) return;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!stopBegun.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    // Gives the Stop time to reach its join.
    std::this_thread::sleep_for(50ms);
    inner = server->Start(nullptr, 0, share.c_str(), 16);
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_TRUE(Eventually([&] { return inRecv.load(); }));
  stopBegun = true;
  Bounded([&] { server->Stop(); }, "Stop beside a Start inside OnRecv");
  EXPECT_EQ(ERR_SHAREMEM, inner.load());
  EXPECT_TRUE(
      listener.HasLog("Sharemem::Start refused: a Stop on another thread ends the reader\n"));
  EXPECT_EQ(0, server->IsConnected(0));
  QZComm_Release(server);
}

// A Start on one host thread and a Stop on another at the same moment, the
// Stop landing at a different step of the Start in each round (or before
// it). Once both have returned the endpoint either serves (a producer's
// block is written; a consumer's reader delivers one) or maps nothing: its
// ring does not hold the role, so another endpoint of that role starts on it.
class ShareMemStartBesideStop : public testing::TestWithParam<bool> {};

TEST_P(ShareMemStartBesideStop, EndsServingOrHoldingNothing) {
  const bool consumer = GetParam();
  constexpr int kRounds = 300;
  const std::string share = ShareName();
  RecordingServerListener readerEvents;
  // The other side of the ring, started once; its blocks are dropped as they
  // come.
  Comm other = consumer ? Client(nullptr) : Server(&readerEvents);
  ASSERT_EQ(ERR_OK, other->Start(nullptr, 0, share.c_str(), 16));
  int served = 0;
  for (int round = 0; round < kRounds; ++round) {
    RecordingServerListener events;
    IQZComm* mine = consumer ? QZComm_CreateServer(COMM_SHAREMEM, &events)
                             : QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    std::atomic<bool> go{false};
    const int spins = (round / 2 % 100) * 1000;
    const auto wait = [&](bool delayed) {
      while (!go.load()) std::this_thread::yield();
      std::atomic<int> spin{0};
      while (delayed && spin.fetch_add(1, std::memory_order_relaxed) < spins) {
      }
    };
    int started = -100;
    std::thread starter([&] {
      wait(round % 2 == 1);
      started = mine->Start(nullptr, 0, share.c_str(), 16);
    });
    std::thread stopper([&] {
      wait(round % 2 == 0);
      mine->Stop();
    });
    go = true;
    starter.join();
    stopper.join();
    if (mine->IsConnected(0) == 1) {
      EXPECT_EQ(ERR_OK, started) << "round " << round;
      const std::string m = Message(1, static_cast<std::uint32_t>(round), 16);
      if (consumer) {
        ASSERT_EQ(16, other->Send(m.data(), 16, 0, 0)) << "round " << round;
        ASSERT_TRUE(events.WaitFor([&] { return events.Count(Ev::Recv) == 1; }))
            << "round " << round << ": mapped with no reader; Start gave " << started;
      } else {
        ASSERT_EQ(16, mine->Send(m.data(), 16, 0, 0))
            << "round " << round << ": mapped but stopped; Start gave " << started;
        mine->Clear();
      }
      ++served;
    } else {
      Comm same = consumer ? Server(&events) : Client(nullptr);
      ASSERT_EQ(ERR_OK, same->Start(nullptr, 0, share.c_str(), 16))
          << "round " << round << ": the stopped endpoint holds the role; Start gave " << started;
    }
    QZComm_Release(mine);
  }
  RecordProperty("served", served);
}

INSTANTIATE_TEST_SUITE_P(Roles, ShareMemStartBesideStop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Consumer") : std::string("Producer");
                         });

TEST(ShareMem, SendWithoutAMappedRingIsRefusedAndTouchesNoOldView) {
  RecordingClientListener listener;
  Comm client = Client(&listener);
  const std::string m = Message(1, 0, 40);
  EXPECT_EQ(ERR_RING_PARAM, client->Send(m.data(), 40, 0, 0)); // never started
  const std::string share = ShareName();
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16)); // again: re-attaches
  EXPECT_EQ(40, client->Send(m.data(), 40, 0, 0));
  EXPECT_EQ(ERR_RING_PARAM, client->Send(m.data(), 0, 0, 0));
  EXPECT_EQ(ERR_RING_PARAM, client->Send(nullptr, 40, 0, 0));
  client->Stop();
  EXPECT_EQ(STATE_STOPPED, client->GetState());
  EXPECT_EQ(0, client->IsConnected(0));
  EXPECT_EQ(0, client->GetConnectCount());
  // The view is gone: a write would fault.
  EXPECT_EQ(ERR_RING_PARAM, client->Send(m.data(), 40, 0, 0));
  char buf[8];
  EXPECT_EQ(0, client->Recv(buf, sizeof buf, 0, 0));
  int refusals = 0;
  for (const qztest::Event& e : listener.Events())
    if (e.kind == Ev::Log && e.bytes == "m_blockSize == 0 || m_blockCount == 0\n") {
      EXPECT_EQ(LOG_ERROR, e.level);
      ++refusals;
    }
  EXPECT_EQ(4, refusals);
}

// A consumer whose ring stays empty sleeps in its reader's waits: over a
// second it wakes at most a few hundred times and uses little CPU time. So
// does one whose producer has not come yet, which nobody signals: it looks
// at the ring at its bound. The block sent after the idle second arrives.
class ShareMemIdleReader : public testing::TestWithParam<bool> {};

TEST_P(ShareMemIdleReader, SleepsWhileTheRingIsEmpty) {
  if (qztest::VoluntaryContextSwitches() < 0) GTEST_SKIP() << "wake-ups are counted on Linux only";
  const bool producerThere = GetParam();
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  Comm client = Client(nullptr);
  if (producerThere) {
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  }
  const qztest::IdleUsage idle = qztest::UsageWhileSleeping(1s);
  EXPECT_LT(idle.wakeups, qztest::kIdleWakeupsPerSecond);
  EXPECT_LT(idle.cpuMicros, qztest::kIdleCpuMicrosPerSecond);
  if (!producerThere) {
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  }
  const std::string m = Message(10, 0, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) == 1; }));
  EXPECT_TRUE(SequenceIs(listener, 10, 0, 1));
}

INSTANTIATE_TEST_SUITE_P(Producer, ShareMemIdleReader, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("There") : std::string("NotYet");
                         });

TEST(ShareMem, ClearDropsTheWaitingBlocks) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    const std::string m = Message(8, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  }
  client->Clear();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  const std::string m = Message(8, 5, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 8, 5, 1));
}

// Clear on a host thread beside a reader asleep on the empty ring: the reader
// is woken for it and resets between two deliveries, and Clear returns once
// that reset is written (the ring's words read zero then), without waiting
// out its bound or saying the reader is busy. Several rounds, so the request
// also lands as the reader is about to sleep.
TEST(ShareMem, ConsumerClearBesideAnIdleReaderIsDoneWhenItReturns) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  for (std::uint32_t seq = 0; seq < 10; ++seq) {
    const std::string m = Message(9, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
    // Given back once OnRecv has returned: the reader is idle again.
    ASSERT_TRUE(Eventually([&] { return raw.ReadIndex() == 1; })) << seq;
    ASSERT_EQ(1u, raw.WriteIndex());
    server->Clear();
    EXPECT_EQ(0u, raw.ReadIndex()) << seq;
    EXPECT_EQ(0u, raw.WriteIndex()) << seq;
  }
  server->Stop();
  EXPECT_FALSE(
      listener.HasLog("Sharemem::Clear reader busy in OnRecv, the ring is reset after it\n"));
  EXPECT_TRUE(SequenceIs(listener, 9, 0, 10));
}

// A consumer that clears the ring from inside OnRecv (say, on a "drop what is
// queued" block): the blocks written while that call ran are gone, the next
// block written after it arrives, and the block in hand is not delivered again.
TEST(ShareMem, ClearInsideOnRecvDropsTheBlocksWrittenMeanwhile) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  RecordingServerListener listener;
  Comm server = Server(&listener);
  auto queued = std::make_shared<std::promise<void>>();
  std::shared_future<void> queuedDone = queued->get_future().share();
  std::atomic<bool> first{true};
  std::atomic<bool> cleared{false};
  listener.hook = [&, queuedDone](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    // The producer fills the ring behind this block before it is cleared.
    if (queuedDone.wait_for(qztest::kWait) != std::future_status::ready) return;
    server->Clear();
    cleared = true;
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  const std::string m0 = Message(9, 0, 16);
  ASSERT_EQ(16, client->Send(m0.data(), 16, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  for (std::uint32_t seq = 1; seq <= 20; ++seq) {
    const std::string m = Message(9, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  }
  queued->set_value();
  ASSERT_TRUE(Eventually([&] { return cleared.load(); }));
  // The reset is made once OnRecv has returned, which this thread cannot
  // see: a block written before it is dropped with the rest. So blocks are
  // written one at a time, each waited for a while, until one arrives.
  std::vector<std::string> markers;
  const auto giveUp = std::chrono::steady_clock::now() + qztest::kWait;
  for (std::uint32_t seq = 21;; ++seq) {
    markers.push_back(Message(9, seq, 16));
    ASSERT_EQ(16, client->Send(markers.back().data(), 16, 0, 0));
    if (listener.WaitFor(
            [&] {
              for (const qztest::Event& e : listener.Events())
                if (e.kind == Ev::Recv && e.bytes == markers.back()) return true;
              return false;
            },
            200ms))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
        << "nothing written after the Clear arrives";
  }
  server->Stop();
  std::vector<std::string> blocks;
  for (const qztest::Event& e : listener.Events())
    if (e.kind == Ev::Recv) blocks.push_back(e.bytes);
  // The block in hand, then only what was written after the Clear: none of
  // the twenty queued behind it, and the block in hand not again.
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks.front(), m0);
  EXPECT_EQ(blocks.back(), markers.back());
  for (std::size_t i = 1; i < blocks.size(); ++i)
    EXPECT_NE(std::find(markers.begin(), markers.end(), blocks[i]), markers.end())
        << "a block queued before the Clear was delivered";
}

// Start and Send log on the host's thread. A release inside such a line takes
// effect when the call is done with the endpoint; a Stop inside Start's lines
// is honoured (no reader, STATE_STOPPED). Both roles, Start and Send.
struct InsideCase {
  const char* name;
  bool consumer;
  bool release; // otherwise Stop
  bool inSend;  // otherwise inside Start
};
class ShareMemInsideLog : public testing::TestWithParam<InsideCase> {};

TEST_P(ShareMemInsideLog, ReleaseOrStopTakesEffectSafely) {
  const InsideCase c = GetParam();
  std::atomic<IQZComm*> target{nullptr};
  std::atomic<int> acted{0};
  auto act = [&] {
    IQZComm* mine = target.exchange(nullptr);
    if (mine == nullptr) return;
    acted.fetch_add(1);
    if (c.release) {
      QZComm_Release(mine);
    } else {
      mine->Stop();
    }
  };
  class Client : public RecordingClientListener {
  public:
    std::function<void()> act;
    void OnLog(const char* text, int level) override {
      RecordingClientListener::OnLog(text, level);
      act();
    }
  } clientListener;
  class Server : public RecordingServerListener {
  public:
    std::function<void()> act;
    void OnLog(const char* text, int level) override {
      RecordingServerListener::OnLog(text, level);
      act();
    }
  } serverListener;
  clientListener.act = act;
  serverListener.act = act;
  IQZComm* endpoint = c.consumer ? QZComm_CreateServer(COMM_SHAREMEM, &serverListener)
                                 : QZComm_CreateClient(COMM_SHAREMEM, &clientListener);
  const std::string share = ShareName();
  if (c.inSend) {
    char byte = 0;
    target.store(endpoint);
    // Not started: the refusal is logged.
    EXPECT_EQ(ERR_RING_PARAM, endpoint->Send(&byte, 1, 0, 0));
  } else {
    target.store(endpoint);
    EXPECT_EQ(ERR_OK, endpoint->Start(nullptr, 0, share.c_str(), 16));
  }
  EXPECT_EQ(1, acted.load());
  if (!c.release) {
    if (!c.inSend) {
      EXPECT_EQ(STATE_STOPPED, endpoint->GetState());
      EXPECT_EQ(0, endpoint->IsConnected(0));
    }
    QZComm_Release(endpoint);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ShareMemInsideLog,
                         testing::Values(InsideCase{"ConsumerReleaseInStart", true, true, false},
                                         InsideCase{"ProducerReleaseInStart", false, true, false},
                                         InsideCase{"ConsumerStopInStart", true, false, false},
                                         InsideCase{"ProducerReleaseInSend", false, true, true}),
                         [](const testing::TestParamInfo<InsideCase>& p) { return p.param.name; });

// A producer started and sending inside a line of the creator's own Start, on
// the creator's thread: the ring is set up before any of those lines, so the
// Send writes at once instead of waiting for a set-up that only this thread
// would do once the line has returned. The lines keep their order. A Send
// that waits all the same is ended by a Stop from a watchdog, so the test
// fails instead of hanging.
class ShareMemSendInCreatorsLine : public testing::TestWithParam<const char*> {};

TEST_P(ShareMemSendInCreatorsLine, IsWrittenAtOnceAndDelivered) {
  const std::string share = ShareName();
  const std::string line = GetParam();
  RecordingClientListener innerLog;
  Comm inner = Client(&innerLog);
  RecordingServerListener creatorLog;
  std::atomic<int> innerStart{-100};
  std::atomic<int> innerSend{-100};
  creatorLog.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Log || e.bytes != line || innerStart.load() != -100) return;
    innerStart = inner->Start(nullptr, 0, share.c_str(), 64);
    innerSend = inner->Send("after", 5, 0, 0);
  };
  std::atomic<bool> stuck{false};
  std::thread watchdog([&] {
    if (Eventually([&] { return innerSend.load() != -100; })) return;
    stuck = true;
    inner->Stop();
  });
  Comm creator = Server(&creatorLog);
  EXPECT_EQ(ERR_OK, creator->Start(nullptr, 0, share.c_str(), 64));
  watchdog.join();
  ASSERT_FALSE(stuck.load()) << "the Send inside \"" << line << "\" waited for its own set-up";
  EXPECT_EQ(ERR_OK, innerStart.load());
  EXPECT_EQ(5, innerSend.load());
  for (const std::string& l : innerLog.Logs())
    EXPECT_EQ(std::string::npos, l.find("waiting for the ring's creator")) << l;
  const std::vector<std::string> logs = creatorLog.Logs();
  ASSERT_EQ(2u, logs.size());
  EXPECT_EQ("create CreateFileMapping success\n", logs[0]);
  EXPECT_EQ("create MapViewOfFile success\n", logs[1]);
  ASSERT_TRUE(creatorLog.WaitFor([&] { return creatorLog.Count(Ev::Recv) == 1; }));
  EXPECT_EQ("after", creatorLog.Received());
}

INSTANTIATE_TEST_SUITE_P(Lines, ShareMemSendInCreatorsLine,
                         testing::Values("create CreateFileMapping success\n",
                                         "create MapViewOfFile success\n"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param[7] == 'C' ? "CreateFileMapping"
                                                                : "MapViewOfFile");
                         });

// A host's QZComm_Release from the OnLog of a ring Send that waits (here on a
// write index out of range) ends that Send at once, as a Stop there does; the
// endpoint is freed when the Send returns, and a repair of the ring later
// finds nothing written for the released endpoint.
TEST(ShareMem, ReleaseFromTheLogOfAWaitingSendEndsThatSend) {
  const std::string share = ShareName();
  RecordingClientListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SHAREMEM, &listener);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  raw.SetWord(4, 100);
  const char* report = "Sharemem::Send bad ring index read=0 write=100\n";
  std::atomic<bool> acted{false};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Log || e.bytes != report || acted.exchange(true)) return;
    QZComm_Release(client);
  };
  std::atomic<int> result{-100};
  std::thread writer([&] {
    const std::string m = Message(1, 0, 16);
    result = client->Send(m.data(), 16, 0, 0);
  });
  if (!Eventually([&] { return result.load() != -100; })) {
    std::fprintf(stderr, "the Send never returned after the release from its OnLog\n");
    std::abort();
  }
  writer.join();
  EXPECT_TRUE(acted.load());
  EXPECT_EQ(0, result.load());
  const std::size_t events = listener.Events().size();
  raw.SetWord(4, 0); // repaired: nobody may write into it now
  EXPECT_EQ(0u, raw.WriteIndex());
  EXPECT_EQ(events, listener.Events().size()) << "a listener call after the release";
}

// A Start on the same ring from the OnLog of a ring Send or Loan that waits
// (here on a write index out of range) ends that call's run first, as any
// Start on a running endpoint does: the waiting call returns as its run
// ended (Send with no bytes, Loan with ERR_RING_STOPPED), and the endpoint
// runs on with the new run, which holds the ring's producer role: once the
// ring is repaired, its blocks arrive.
struct StartInLogCase {
  const char* name;
  bool loan;
};
class ShareMemStartInLog : public testing::TestWithParam<StartInLogCase> {};

TEST_P(ShareMemStartInLog, EndsTheWaitingCallsRunAndRunsOn) {
  const StartInLogCase c = GetParam();
  const std::string share = ShareName();
  RecordingClientListener listener;
  RingComm producer = RingProducer(&listener);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 16));
  RawRing raw(share, RingBytes(16));
  ASSERT_NE(nullptr, raw.base);
  raw.SetWord(4, 100);
  const std::string report =
      std::string("Sharemem::") + (c.loan ? "Loan" : "Send") + " bad ring index read=0 write=100\n";
  std::atomic<int> inner{-100};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Log || e.bytes != report || inner.load() != -100) return;
    inner = producer->Start(nullptr, 0, share.c_str(), 16);
  };
  std::atomic<int> result{-100};
  std::thread caller([&] {
    const std::string m = Message(2, 9, 16);
    char* block = nullptr;
    result = c.loan ? producer->Loan(&block) : producer->Send(m.data(), 16, 0, 0);
  });
  if (!Eventually([&] { return result.load() != -100; })) {
    std::fprintf(stderr, "the waiting call never returned after the Start from its OnLog\n");
    std::abort();
  }
  caller.join();
  EXPECT_EQ(ERR_OK, inner.load());
  EXPECT_EQ(c.loan ? ERR_RING_STOPPED : 0, result.load());
  EXPECT_EQ(STATE_STARTED, producer->GetState());
  EXPECT_EQ(1, producer->IsConnected(0));
  raw.SetWord(4, 0); // repaired
  RecordingServerListener consumer;
  Comm server = Server(&consumer);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  const std::string m = Message(2, 0, 16);
  EXPECT_EQ(16, producer->Send(m.data(), 16, 0, 0));
  EXPECT_EQ(16, LoanAndPublish(producer.get(), 2, 1, 16));
  ASSERT_TRUE(consumer.WaitFor([&] { return consumer.Count(Ev::Recv) >= 2; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(consumer, 2, 0, 2));
  // A second producer of ours is still refused: the role is the new run's.
  RingComm second = RingProducer(nullptr);
  EXPECT_EQ(ERR_SHAREMEM, second->Start(nullptr, 0, share.c_str(), 16));
}

INSTANTIATE_TEST_SUITE_P(Calls, ShareMemStartInLog,
                         testing::Values(StartInLogCase{"Send", false},
                                         StartInLogCase{"Loan", true}),
                         [](const testing::TestParamInfo<StartInLogCase>& p) {
                           return p.param.name;
                         });

// Clear from inside the reader's own OnLog (it holds no block there) resets
// the ring at once: with an index out of range no block ever comes, so a reset
// left for after the next OnRecv would never repair the ring.
TEST(ShareMem, ClearFromTheReadersOwnLogResetsTheRingAtOnce) {
  const std::string share = ShareName();
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> cleared{false};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Log || e.bytes.rfind("Sharemem::ReadLoop bad ring index", 0) != 0 ||
        cleared.exchange(true))
      return;
    server->Clear();
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  {
    // Damaged while no producer of ours is started, so the sleeping reader
    // finds it at its bound (beside a producer of ours it would sleep until
    // that producer signals).
    RawRing raw(share, RingBytes(16));
    ASSERT_NE(nullptr, raw.base);
    raw.SetWord(4, 200);
    ASSERT_TRUE(Eventually([&] { return cleared.load(); }));
  }
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  // Repaired by the reset alone: the producer's next block arrives (a Send
  // into a ring left broken would wait for ever).
  std::atomic<int> sent{-100};
  std::thread writer([&] {
    const std::string m = Message(3, 0, 16);
    sent = client->Send(m.data(), 16, 0, 0);
  });
  if (!Eventually([&] { return sent.load() != -100; })) {
    std::fprintf(stderr, "the ring was not reset by the Clear from the reader's OnLog\n");
    std::abort();
  }
  writer.join();
  EXPECT_EQ(16, sent.load());
  EXPECT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  EXPECT_TRUE(SequenceIs(listener, 3, 0, 1));
  QZComm_Release(server);
}

// A Clear that a host thread gave up waiting for (the reader was inside a long
// OnRecv) is carried out when that OnRecv stops or restarts its endpoint: the
// blocks it dropped are not delivered after the restart.
class ShareMemPendingClear : public testing::TestWithParam<Reentry> {};

TEST_P(ShareMemPendingClear, IsNotLostWhenOnRecvStopsOrRestarts) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    const std::string m = Message(4, seq, 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  }
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  std::atomic<bool> first{true};
  std::atomic<bool> gaveUp{false};
  std::atomic<bool> acted{false};
  std::atomic<int> inner{-100};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!gaveUp.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    if (GetParam() == Reentry::Start) {
      inner = server->Start(nullptr, 0, share.c_str(), 16);
    } else {
      server->Stop();
    }
    acted = true;
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 1; }));
  server->Clear(); // gives up after its wait: the reader is inside OnRecv
  EXPECT_TRUE(
      listener.HasLog("Sharemem::Clear reader busy in OnRecv, the ring is reset after it\n"));
  gaveUp = true;
  ASSERT_TRUE(Eventually([&] { return acted.load(); }));
  if (GetParam() == Reentry::Start) {
    EXPECT_EQ(ERR_OK, inner.load());
  } else {
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  }
  const std::string m = Message(4, 5, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }));
  QZComm_Release(server);
  // Block 0, then straight block 5: 1 to 4 went with the Clear.
  std::vector<std::uint32_t> seqs;
  for (const qztest::Event& e : listener.Events()) {
    Parsed p;
    if (e.kind == Ev::Recv && Parse(e.bytes, &p)) seqs.push_back(p.seq);
  }
  EXPECT_EQ((std::vector<std::uint32_t>{0, 5}), seqs);
}

INSTANTIATE_TEST_SUITE_P(Calls, ShareMemPendingClear,
                         testing::Values(Reentry::Stop, Reentry::Start),
                         [](const testing::TestParamInfo<Reentry>& p) {
                           return std::string(p.param == Reentry::Stop ? "Stop" : "Start");
                         });

// A Start, or a Stop and then a Start, from the OnLog of that endpoint's own
// Start, on both ring ends: the inner Start makes the run (one reader, one
// ring), the outer one launches nothing and leaves it so, and the ring works.
struct NestedStartCase {
  const char* name;
  bool consumer;
  bool stopFirst;
};
class ShareMemNestedStart : public testing::TestWithParam<NestedStartCase> {};

TEST_P(ShareMemNestedStart, InnerStartMakesTheOnlyRun) {
  const NestedStartCase c = GetParam();
  const std::string share = ShareName();
  std::atomic<IQZComm*> target{nullptr};
  std::atomic<int> inner{-100};
  auto act = [&](const std::string& text) {
    if (text.find("MapViewOfFile success") == std::string::npos) return;
    IQZComm* mine = target.exchange(nullptr);
    if (mine == nullptr) return;
    if (c.stopFirst) mine->Stop();
    inner = mine->Start(nullptr, 0, share.c_str(), 16);
  };
  RecordingServerListener serverListener;
  RecordingClientListener clientListener;
  serverListener.hook = [&](const qztest::Event& e) {
    if (e.kind == Ev::Log) act(e.bytes);
  };
  clientListener.hook = serverListener.hook;
  IQZComm* endpoint = c.consumer ? QZComm_CreateServer(COMM_SHAREMEM, &serverListener)
                                 : QZComm_CreateClient(COMM_SHAREMEM, &clientListener);
  target = endpoint;
  EXPECT_EQ(ERR_OK, endpoint->Start(nullptr, 0, share.c_str(), 16));
  EXPECT_EQ(ERR_OK, inner.load());
  EXPECT_EQ(STATE_STARTED, endpoint->GetState());
  EXPECT_EQ(1, endpoint->IsConnected(0));
  Comm peer = c.consumer ? Client(nullptr) : Server(&serverListener);
  ASSERT_EQ(ERR_OK, peer->Start(nullptr, 0, share.c_str(), 16));
  IQZComm* producer = c.consumer ? peer.get() : endpoint;
  for (std::uint32_t seq = 0; seq < 100; ++seq) {
    const std::string m = Message(5, seq, 16);
    ASSERT_EQ(16, producer->Send(m.data(), 16, 0, 0));
  }
  ASSERT_TRUE(serverListener.WaitFor([&] { return serverListener.Count(Ev::Recv) >= 100; }));
  QZComm_Release(endpoint);
  peer.reset();
  EXPECT_TRUE(SequenceIs(serverListener, 5, 0, 100)) << "one reader, every block once";
}

INSTANTIATE_TEST_SUITE_P(Ends, ShareMemNestedStart,
                         testing::Values(NestedStartCase{"ConsumerStart", true, false},
                                         NestedStartCase{"ConsumerStopThenStart", true, true},
                                         NestedStartCase{"ProducerStart", false, false},
                                         NestedStartCase{"ProducerStopThenStart", false, true}),
                         [](const testing::TestParamInfo<NestedStartCase>& p) {
                           return p.param.name;
                         });

// A Clear on a host thread beside a Stop made inside OnRecv: the Clear works
// on the run's ring, which stays mapped while it uses it (ThreadSanitizer and
// AddressSanitizer watch the view).
TEST(ShareMem, ClearBesideAStopInsideOnRecvTouchesNoFreedView) {
  const std::string share = ShareName();
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  for (int round = 0; round < 20; ++round) {
    const std::string m = Message(6, static_cast<std::uint32_t>(round), 16);
    ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
    RecordingServerListener listener;
    IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    std::atomic<bool> inRecv{false};
    std::atomic<bool> stopped{false};
    listener.hook = [&](const qztest::Event& e) {
      if (e.kind != Ev::Recv || inRecv.exchange(true)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
      server->Stop();
      stopped = true;
    };
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
    ASSERT_TRUE(Eventually([&] { return inRecv.load(); }));
    // Until the Stop, and a few after it.
    for (int after = 0; after < 3; after += stopped.load() ? 1 : 0) server->Clear();
    QZComm_Release(server);
  }
}

// The process may end as soon as a release made inside OnRecv has returned.
TEST(ShareMem, ProcessMayEndRightAfterAReleaseInsideOnRecv) {
  const std::string share = ShareName();
  ChildProcess child;
  ASSERT_TRUE(child.Start("release_then_exit", {share}));
  ASSERT_TRUE(WaitForOutput(child, "started"));
  Comm client = Client(nullptr);
  ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 16));
  const std::string m = Message(7, 0, 16);
  ASSERT_EQ(16, client->Send(m.data(), 16, 0, 0));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, kWait)) << child.Output();
  EXPECT_EQ(0, code) << child.Output();
}

// ------------------------------------------------------ the zero-copy producer

// Blocks written in place, of every length from the header's to the block
// size, mixed with Sends, arrive once each, whole and in order across many
// wraps, with the consumer's reader in this process (ThreadSanitizer sees the
// host's writes into the block and the reader's reads of it).
TEST(ShareMemLoan, LoanedBlocksArriveWholeAndInOrderBesideSends) {
  constexpr int kBlock = 48;
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  RingComm producer = RingProducer(nullptr);
  ASSERT_NE(nullptr, producer);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  constexpr std::uint32_t kCount = 600;
  for (std::uint32_t seq = 0; seq < kCount; ++seq) {
    const int n = kHeader + static_cast<int>(seq % (kBlock - kHeader + 1));
    if (seq % 5 == 4) {
      const std::string m = Message(3, seq, n);
      ASSERT_EQ(n, producer->Send(m.data(), n, 0, 0)) << seq;
    } else {
      ASSERT_EQ(n, LoanAndPublish(producer.get(), 3, seq, n)) << seq;
    }
  }
  ASSERT_TRUE(
      listener.WaitFor([&] { return listener.Count(Ev::Recv) >= static_cast<int>(kCount); }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 3, 0, kCount));
}

// A Send and a Loan made at once on two threads: whichever claims the ring's
// next block has it and the other is refused (ERR_RING_LOANED), so every
// block of both streams arrives once, whole and in order. A Send that had
// passed its look at the loan before the Loan began would share its block
// with the loan: a torn block, or one published twice.
TEST(ShareMemLoan, SendAndLoanOnTwoThreadsNeverShareABlock) {
  constexpr int kBlock = 64;
  constexpr std::uint32_t kSends = 600;  // four blocks each
  constexpr std::uint32_t kLoans = 2400; // one block each
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  RingComm producer = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  std::atomic<int> sendRefusals{0};
  std::atomic<int> loanRefusals{0};
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < kSends && !failed; ++i) {
      std::string m;
      for (std::uint32_t k = 0; k < 4; ++k) m += Message(1, i * 4 + k, kBlock);
      for (;;) {
        const int rc = producer->Send(m.data(), static_cast<int>(m.size()), 0, 0);
        if (rc == static_cast<int>(m.size())) break;
        if (rc != ERR_RING_LOANED) {
          failed = true;
          break;
        }
        ++sendRefusals;
        std::this_thread::yield();
      }
    }
  });
  for (std::uint32_t seq = 0; seq < kLoans && !failed; ++seq) {
    for (;;) {
      const int rc = LoanAndPublish(producer.get(), 2, seq, kBlock);
      if (rc == kBlock) break;
      if (rc != ERR_RING_LOANED) {
        failed = true;
        break;
      }
      ++loanRefusals;
      std::this_thread::yield();
    }
  }
  sender.join();
  ASSERT_FALSE(failed);
  const int total = static_cast<int>(kSends * 4 + kLoans);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= total; }));
  server->Stop();
  std::uint32_t next[3] = {0, 0, 0};
  int blocks = 0;
  for (const qztest::Event& e : listener.Events()) {
    if (e.kind != Ev::Recv) continue;
    Parsed p;
    ASSERT_TRUE(Parse(e.bytes, &p)) << "a torn block after " << blocks;
    ASSERT_TRUE(p.stream == 1 || p.stream == 2) << p.stream;
    ASSERT_EQ(next[p.stream], p.seq) << "stream " << p.stream;
    ++next[p.stream];
    ++blocks;
  }
  EXPECT_EQ(total, blocks);
  // How often each met the other's claim: a run where they never overlapped
  // proves little, which these show.
  RecordProperty("send_refusals", sendRefusals.load());
  RecordProperty("loan_refusals", loanRefusals.load());
}

// Every misuse of the loan gets its code and one log line, and leaves the
// ring as it was: the blocks published around them arrive, each once, and
// nothing else does.
TEST(ShareMemLoan, BadUseGetsItsCodeAndTearsOrLosesNoBlock) {
  constexpr int kBlock = 32;
  const std::string share = ShareName();
  RecordingServerListener consumerEvents;
  Comm server = Server(&consumerEvents);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  RecordingClientListener events;
  RingComm producer = RingProducer(&events);
  char* block = reinterpret_cast<char*>(&events); // must be set to null
  const std::string m = Message(6, 0, kBlock);

  // Before Start: no ring.
  EXPECT_EQ(ERR_RING_PARAM, producer->Loan(&block));
  EXPECT_EQ(nullptr, block);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  EXPECT_EQ(ERR_RING_PARAM, producer->Loan(nullptr));
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Publish(kBlock)); // without a loan
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Cancel());

  // Block 0: loaned, then a second loan, a Send and three bad lengths are
  // refused; the loan stays and publishes.
  ASSERT_EQ(kBlock, producer->Loan(&block));
  ASSERT_NE(nullptr, block);
  char* second = nullptr;
  EXPECT_EQ(ERR_RING_LOANED, producer->Loan(&second));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(ERR_RING_LOANED, producer->Send(m.data(), kBlock, 0, 0));
  for (int bad : {0, -1, kBlock + 1, INT_MIN})
    EXPECT_EQ(ERR_RING_LENGTH, producer->Publish(bad)) << bad;
  std::memcpy(block, m.data(), m.size());
  EXPECT_EQ(kBlock, producer->Publish(kBlock));
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Publish(kBlock)); // published already

  // A cancelled loan publishes nothing; the next block takes its place.
  ASSERT_EQ(kBlock, producer->Loan(&block));
  std::memset(block, 'x', kBlock);
  EXPECT_EQ(ERR_OK, producer->Cancel());
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Publish(kBlock));
  EXPECT_EQ(kBlock, LoanAndPublish(producer.get(), 6, 1, kBlock));

  // A loan across Stop ended there: nothing is published, the block stays
  // writable, and after a new Start loans work again.
  ASSERT_EQ(kBlock, producer->Loan(&block));
  producer->Stop();
  std::memset(block, 'y', kBlock);
  EXPECT_EQ(ERR_RING_STOPPED, producer->Publish(kBlock));
  EXPECT_EQ(ERR_RING_PARAM, producer->Loan(&block)); // stopped: no ring
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  // A loan that Starts ended (twice here) stays out until it is given back:
  // a new Loan is refused, as its Publish or Cancel would end that one,
  // while Sends go on beside it (its block is no longer the ring's).
  ASSERT_EQ(kBlock, producer->Loan(&block));
  for (int restart = 0; restart < 2; ++restart) {
    producer->Stop();
    ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  }
  EXPECT_EQ(ERR_RING_LOANED, producer->Loan(&second));
  EXPECT_EQ(nullptr, second);
  const std::string beside = Message(6, 2, kBlock);
  EXPECT_EQ(kBlock, producer->Send(beside.data(), kBlock, 0, 0));
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Cancel()); // gives it back
  EXPECT_EQ(kBlock, LoanAndPublish(producer.get(), 6, 3, kBlock));
  // The same with a Publish, which publishes nothing.
  ASSERT_EQ(kBlock, producer->Loan(&block));
  producer->Stop();
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  EXPECT_EQ(ERR_RING_LOANED, producer->Loan(&second));
  EXPECT_EQ(ERR_RING_STOPPED, producer->Publish(kBlock));
  EXPECT_EQ(kBlock, LoanAndPublish(producer.get(), 6, 4, kBlock));
  const std::string last = Message(6, 5, kBlock);
  EXPECT_EQ(kBlock, producer->Send(last.data(), kBlock, 0, 0));

  ASSERT_TRUE(consumerEvents.WaitFor([&] { return consumerEvents.Count(Ev::Recv) >= 6; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(consumerEvents, 6, 0, 6));
  int refusals = 0;
  int loanedTwice = 0;
  for (const std::string& line : events.Logs()) {
    if (line.rfind("Sharemem::Loan refused", 0) == 0 ||
        line.rfind("Sharemem::Loan a loaned block", 0) == 0 ||
        line.rfind("Sharemem::Publish refused", 0) == 0 ||
        line.rfind("Sharemem::Cancel refused", 0) == 0 ||
        line.rfind("Sharemem::Send refused", 0) == 0)
      ++refusals;
    if (line.rfind("Sharemem::Loan a loaned block is out already", 0) == 0) ++loanedTwice;
  }
  // Loan 6, Publish 9 (4 of them lengths), Cancel 2, Send 1.
  EXPECT_EQ(18, refusals);
  // The second loan is refused for the loan that is out, not for a Send.
  EXPECT_EQ(1, loanedTwice);
  const std::vector<std::string> logs = events.Logs();
  EXPECT_EQ(2, std::count(logs.begin(), logs.end(),
                          std::string("Sharemem::Loan refused: the loan a Stop or Start ended is "
                                      "still out, it must be published or cancelled first\n")));
}

// A Loan on a full ring waits as Send does: a consumer that takes a block
// ends the wait with a loan; a Stop or a release on another thread ends it
// with ERR_RING_STOPPED and loans nothing.
struct LoanWaitCase {
  const char* name;
  enum { Drain, Stop, Release } how;
};
class ShareMemLoanWait : public testing::TestWithParam<LoanWaitCase> {};

TEST_P(ShareMemLoanWait, EndsWithRoomOrWithTheRun) {
  const LoanWaitCase c = GetParam();
  const std::string share = ShareName();
  IQZCommRing* producer = QZComm_CreateRingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 16));
  for (std::uint32_t seq = 0; seq < 63; ++seq) {
    const std::string m = Message(5, seq, 16);
    ASSERT_EQ(16, producer->Send(m.data(), 16, 0, 0)) << seq;
  }
  qztest::BlockedThread blocked;
  std::atomic<int> result{-100};
  std::atomic<bool> loanReturned{false};
  std::thread loaner([&] {
    char* block = nullptr;
    blocked.Mark();
    const int room = producer->Loan(&block);
    loanReturned = true;
    if (room == 16) {
      const std::string m = Message(5, 63, 16);
      std::memcpy(block, m.data(), 16);
      result = producer->Publish(16);
    } else {
      result = room;
    }
  });
  ASSERT_TRUE(blocked.WaitUntilBlocked());
  // The wait is the Loan's: no block is handed out that could not be
  // published at once.
  EXPECT_FALSE(loanReturned.load()) << "the Loan must wait while 63 blocks are in the ring";
  EXPECT_EQ(-100, result.load());
  RecordingServerListener listener;
  Comm server = Server(&listener);
  if (c.how == LoanWaitCase::Drain) {
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 16));
  } else if (c.how == LoanWaitCase::Stop) {
    producer->Stop();
  } else {
    QZComm_Release(producer);
    producer = nullptr;
  }
  if (!Eventually([&] { return result.load() != -100; })) std::abort(); // cannot be joined
  loaner.join();
  if (c.how == LoanWaitCase::Drain) {
    EXPECT_EQ(16, result.load());
    ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 64; }));
    server->Stop();
    EXPECT_TRUE(SequenceIs(listener, 5, 0, 64));
  } else {
    EXPECT_EQ(ERR_RING_STOPPED, result.load());
  }
  QZComm_Release(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShareMemLoanWait,
    testing::Values(LoanWaitCase{"ConsumerTakesABlock", LoanWaitCase::Drain},
                    LoanWaitCase{"StopOnAnotherThread", LoanWaitCase::Stop},
                    LoanWaitCase{"ReleaseOnAnotherThread", LoanWaitCase::Release}),
    [](const testing::TestParamInfo<LoanWaitCase>& p) { return p.param.name; });

// A Stop on another thread while the host writes into its loaned block ends
// the loan but leaves the block mapped: the writes still made land in memory
// that is never published (no fault), Publish says the loan has ended, and
// the ring's next producer after the Cancel finds nothing of them.
TEST(ShareMemLoan, StopOnAnotherThreadWhileTheHostFillsTheBlock) {
  constexpr int kBlock = 4096;
  const std::string share = ShareName();
  RingComm producer = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  char* block = nullptr;
  ASSERT_EQ(kBlock, producer->Loan(&block));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    producer->Stop();
    stopped = true;
  });
  // Writes before, during and after the Stop.
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (int round = 0; !stopped.load() || round < 8; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the Stop did not return";
    std::memset(block, 'a' + round % 26, kBlock);
  }
  stopper.join();
  EXPECT_EQ(ERR_RING_STOPPED, producer->Publish(kBlock));
  // The ended loan let go of the ring: another producer may start on it,
  // and the consumer gets only that producer's block.
  RingComm next = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, next->Start(nullptr, 0, share.c_str(), kBlock));
  EXPECT_EQ(kBlock, LoanAndPublish(next.get(), 7, 0, kBlock));
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string marker = Message(7, 1, kBlock);
  EXPECT_EQ(kBlock, next->Send(marker.data(), kBlock, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 7, 0, 2));
}

// Thread A keeps writing into its loaned block while thread B stops and
// starts the producer again (a reconnect), twice, and goes on sending. The
// ended loan's block stays mapped until A gives it back (A never faults),
// and nothing A writes after the first Start reaches a block of the new
// runs, although their first block is the very block A holds (writeIndex
// never moved for it) and A writes between B's blocks. B's Loan is refused
// while A's ended loan is out (it would be the loan A's Publish ends), its
// Sends are not; once A has published (nothing), B loans again. The
// consumer checks every block it gets.
TEST(ShareMemLoan, WritesIntoALoanEndedByAStopAndAStartReachNoBlockOfTheNewRun) {
  QZ_SKIP_UNDER_WINE("Wine's copy-on-write pages of a shared view write through to the mapping");
  constexpr int kBlock = 4096;
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  RingComm producer = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  char* ended = nullptr;
  ASSERT_EQ(kBlock, producer->Loan(&ended));
  std::atomic<bool> done{false};
  std::atomic<unsigned> rounds{0};
  std::atomic<int> published{-100};
  std::thread filler([&] {
    for (unsigned round = 0; !done.load(); ++round) {
      std::memset(ended, 'a' + static_cast<int>(round % 26), kBlock);
      rounds.store(round + 1);
    }
    published = producer->Publish(kBlock);
  });
  // Two more of A's rounds: one begun and one made whole since the call.
  const auto twoMoreRounds = [&] {
    const unsigned at = rounds.load();
    return Eventually([&] { return rounds.load() >= at + 2; });
  };
  const auto restart = [&] {
    if (!twoMoreRounds()) return false;
    producer->Stop();
    return producer->Start(nullptr, 0, share.c_str(), kBlock) == ERR_OK;
  };
  bool ok = restart();
  char* refused = nullptr;
  EXPECT_EQ(ERR_RING_LOANED, ok ? producer->Loan(&refused) : ERR_OK);
  ok = ok && restart();
  EXPECT_TRUE(ok);
  constexpr std::uint32_t kBeside = 70; // past a wrap of the ring
  for (std::uint32_t seq = 0; ok && seq < kBeside; ++seq) {
    const std::string m = Message(9, seq, kBlock);
    ok = twoMoreRounds() && producer->Send(m.data(), kBlock, 0, 0) == kBlock;
    EXPECT_TRUE(ok) << seq;
  }
  done = true;
  filler.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ERR_RING_STOPPED, published.load());
  constexpr std::uint32_t kCount = 140;
  for (std::uint32_t seq = kBeside; seq < kCount; ++seq) {
    if (seq % 2 == 1) {
      const std::string m = Message(9, seq, kBlock);
      ASSERT_EQ(kBlock, producer->Send(m.data(), kBlock, 0, 0)) << seq;
    } else {
      ASSERT_EQ(kBlock, LoanAndPublish(producer.get(), 9, seq, kBlock)) << seq;
    }
  }
  ASSERT_TRUE(
      listener.WaitFor([&] { return listener.Count(Ev::Recv) >= static_cast<int>(kCount); }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 9, 0, kCount));
}

// A consumer endpoint's own Send made inside its reader's OnRecv writes
// while the ring has room, but does not wait on a full ring: only that
// reader frees blocks, and it is inside this very call. It returns what it
// wrote (ERR_RING_STOPPED when nothing) with a line, and the blocks it wrote
// arrive once OnRecv has returned.
TEST(ShareMem, ConsumersSendInsideItsOwnOnRecvWritesWhileThereIsRoomAndNeverWaitsForItself) {
  constexpr int kBlock = 16;
  const std::string share = ShareName();
  RecordingServerListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  Comm owner(server, QZComm_Release);
  std::atomic<bool> first{true};
  std::atomic<int> withRoom{-100};
  std::atomic<int> filling{-100};
  std::atomic<int> full{-100};
  const auto messages = [](std::uint32_t from, std::uint32_t count) {
    std::string all;
    for (std::uint32_t seq = from; seq < from + count; ++seq) all += Message(3, seq, kBlock);
    return all;
  };
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    // Block 0 is in hand: 62 blocks are free.
    const std::string three = messages(1, 3);
    withRoom = server->Send(three.data(), static_cast<int>(three.size()), 0, 0);
    const std::string sixty = messages(4, 60); // 59 of them fit
    filling = server->Send(sixty.data(), static_cast<int>(sixty.size()), 0, 0);
    const std::string one = messages(63, 1);
    full = server->Send(one.data(), kBlock, 0, 0);
  };
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string zero = messages(0, 1);
  ASSERT_EQ(kBlock, server->Send(zero.data(), kBlock, 0, 0));
  ASSERT_TRUE(Eventually([&] { return full.load() != -100; })) << "OnRecv's Send waits for itself";
  EXPECT_EQ(3 * kBlock, withRoom.load());
  EXPECT_EQ(59 * kBlock, filling.load());
  EXPECT_EQ(ERR_RING_STOPPED, full.load());
  const std::string last = messages(63, 1);
  EXPECT_EQ(kBlock, server->Send(last.data(), kBlock, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 64; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 3, 0, 64));
  int refusals = 0;
  for (const std::string& line : listener.Logs())
    if (line.rfind("Sharemem::Send refused to wait: the ring is full and only its reader, this "
                   "thread, frees blocks",
                   0) == 0)
      ++refusals;
  EXPECT_EQ(2, refusals);
}

// A host thread's Send that waits on the full ring shares the borrowed
// producer role and holds nothing else: the reader, whose block in hand
// keeps the ring full, sends inside OnRecv and is told at once that the
// ring is full (never refused for the other Send, never waiting for it),
// and both Sends end.
TEST(ShareMem, ConsumersSendOnItsReaderBesideAHostSendWaitingOnTheFullRingEndsAtOnce) {
  constexpr int kBlock = 16;
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  RawRing raw(share, RingBytes(kBlock));
  ASSERT_NE(nullptr, raw.base);
  std::atomic<bool> first{true};
  std::atomic<int> inside{-100};
  std::atomic<int> producerStart{-100};
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || !first.exchange(false)) return;
    // Block 0 in hand, blocks 0..62 published: the host's Send, with its
    // 64th block still to write, waits for room.
    const bool full = Eventually([&] { return raw.WriteIndex() == 63 && raw.ReadIndex() == 0; });
    const std::string mine = Message(2, 0, kBlock);
    inside = full ? server->Send(mine.data(), kBlock, 0, 0) : -200;
    // The host's Send holds the role still: no producer of ours starts.
    Comm producer = Client(nullptr);
    producerStart = producer->Start(nullptr, 0, share.c_str(), kBlock);
  };
  std::string all;
  for (std::uint32_t seq = 0; seq < 64; ++seq) all += Message(1, seq, kBlock);
  auto host = std::async(std::launch::async, [&] {
    return server->Send(all.data(), static_cast<int>(all.size()), 0, 0);
  });
  ASSERT_TRUE(Eventually([&] { return inside.load() != -100; }));
  EXPECT_EQ(ERR_RING_STOPPED, inside.load());
  ASSERT_EQ(std::future_status::ready, host.wait_for(kWait));
  EXPECT_EQ(64 * kBlock, host.get());
  EXPECT_EQ(ERR_SHAREMEM, producerStart.load());
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 64; }));
  {
    // Both Sends have returned, and the role with the last of them.
    Comm producer = Client(nullptr);
    EXPECT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  }
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 1, 0, 64));
  const std::vector<std::string> logs = listener.Logs();
  EXPECT_EQ(0, std::count(logs.begin(), logs.end(),
                          "Sharemem::Send refused: a producer is started on " + MappingName(share) +
                              "\n"));
  EXPECT_EQ(1, std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
              return line.rfind("Sharemem::Send refused to wait: the ring is full", 0) == 0;
            }));
}

// Sends of one consumer endpoint on several threads at once, as a stream:
// two host threads, each Send three blocks, and the reader inside OnRecv.
// Every block arrives whole and each sender's blocks in its order (the
// blocks of Sends at once interleave); the reader's Sends never wait for
// the full ring, and write whatever fits.
TEST(ShareMem, ConsumersSendsOnSeveralThreadsAtOnceWriteWholeBlocksInEachSendersOrder) {
  constexpr int kBlock = 64;
  constexpr std::uint32_t kSends = 1000;
  constexpr std::uint32_t kPerSend = 3;
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  std::atomic<std::uint32_t> readerWrote{0};
  std::atomic<int> readerBad{0};
  listener.hook = [&](const qztest::Event& e) {
    Parsed p;
    if (e.kind != Ev::Recv || !Parse(e.bytes, &p) || p.stream != 1 || p.seq % 4 != 0) return;
    const std::string m = Message(3, readerWrote.load(), kBlock);
    const int rc = server->Send(m.data(), kBlock, 0, 0);
    if (rc == kBlock)
      ++readerWrote;
    else if (rc != ERR_RING_STOPPED)
      ++readerBad;
  };
  std::atomic<int> hostBad{0};
  const auto host = [&](std::uint32_t stream) {
    for (std::uint32_t send = 0; send < kSends; ++send) {
      std::string m;
      for (std::uint32_t i = 0; i < kPerSend; ++i)
        m += Message(stream, send * kPerSend + i, kBlock);
      if (server->Send(m.data(), static_cast<int>(m.size()), 0, 0) != static_cast<int>(m.size()))
        ++hostBad;
    }
  };
  std::thread one(host, 1);
  std::thread two(host, 2);
  one.join();
  two.join();
  EXPECT_EQ(0, hostBad.load());
  ASSERT_TRUE(listener.WaitFor([&] {
    return listener.Count(Ev::Recv) >= static_cast<int>(2 * kSends * kPerSend + readerWrote.load());
  }));
  server->Stop();
  EXPECT_EQ(0, readerBad.load());
  std::uint32_t next[4] = {0, 0, 0, 0};
  for (const qztest::Event& e : listener.Events()) {
    if (e.kind != Ev::Recv) continue;
    Parsed p;
    ASSERT_TRUE(Parse(e.bytes, &p)) << "torn block";
    ASSERT_TRUE(p.stream >= 1 && p.stream <= 3) << p.stream;
    ASSERT_EQ(next[p.stream]++, p.seq) << "stream " << p.stream;
  }
  EXPECT_EQ(kSends * kPerSend, next[1]);
  EXPECT_EQ(kSends * kPerSend, next[2]);
  EXPECT_EQ(readerWrote.load(), next[3]);
}

// Two Sends of one consumer endpoint at once, in each order: two host
// threads, a host thread and then the reader inside OnRecv, the reader and
// then a host thread. The first is held inside its Send (the ring's
// writeIndex damaged, which it reports and then polls) until the second is
// inside too (its own report) or has returned; then the word is repaired and
// both write. Neither is refused for the other (they share the borrowed
// producer role), and every block arrives whole, each Send's in its order.
enum class Sender { HostA, HostB, Reader };
struct TwoSenders {
  Sender first;
  Sender second;
  const char* name;
};
void PrintTo(const TwoSenders& c, std::ostream* os) { *os << c.name; }
class ShareMemTwoSends : public testing::TestWithParam<TwoSenders> {};

TEST_P(ShareMemTwoSends, ShareTheBorrowedRoleAndWriteWholeBlocks) {
  constexpr int kBlock = 16;
  constexpr std::uint32_t kBlocks = 3;
  const TwoSenders c = GetParam();
  const std::string share = ShareName();
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  std::atomic<bool> inRecv{false};
  std::atomic<bool> readerGo{false};
  std::atomic<int> results[3] = {-100, -100, -100};
  // Each sender's thread, stored by it before its Send, read by the test.
  std::atomic<std::thread::id> ids[3];
  const auto sendAs = [&](Sender s) {
    const int i = static_cast<int>(s);
    std::string m;
    for (std::uint32_t seq = 0; seq < kBlocks; ++seq)
      m += Message(static_cast<std::uint32_t>(i + 1), seq, kBlock);
    ids[i].store(std::this_thread::get_id());
    results[i] = server->Send(m.data(), static_cast<int>(m.size()), 0, 0);
  };
  const bool readerSends = c.first == Sender::Reader || c.second == Sender::Reader;
  listener.hook = [&](const qztest::Event& e) {
    if (e.kind != Ev::Recv || inRecv.exchange(true)) return;
    // Block 0 stays in hand until the test gives the reader its turn.
    (void)Eventually([&] { return readerGo.load(); });
    if (readerSends) sendAs(Sender::Reader);
  };
  const auto inside = [&](Sender s) {
    for (const qztest::Event& e : listener.Events())
      if (e.kind == Ev::Log && e.thread == ids[static_cast<int>(s)].load() &&
          e.bytes.rfind("Sharemem::Send bad ring index", 0) == 0)
        return true;
    return false;
  };
  const std::string zero = Message(0, 0, kBlock);
  ASSERT_EQ(kBlock, server->Send(zero.data(), kBlock, 0, 0));
  ASSERT_TRUE(Eventually([&] { return inRecv.load(); }));
  RawRing raw(share, RingBytes(kBlock));
  ASSERT_NE(nullptr, raw.base);
  raw.SetWord(4, 99);
  std::vector<std::thread> hosts;
  const auto begin = [&](Sender s) {
    if (s == Sender::Reader)
      readerGo = true;
    else
      hosts.emplace_back(sendAs, s);
  };
  begin(c.first);
  const bool firstInside = Eventually([&] { return inside(c.first); });
  EXPECT_TRUE(firstInside);
  if (firstInside) {
    begin(c.second);
    EXPECT_TRUE(Eventually(
        [&] { return inside(c.second) || results[static_cast<int>(c.second)].load() != -100; }));
  }
  raw.SetWord(4, 1); // as it was: block 0 published
  readerGo = true;
  for (std::thread& t : hosts) t.join();
  ASSERT_TRUE(Eventually([&] {
    return results[static_cast<int>(c.first)].load() != -100 &&
           (!firstInside || results[static_cast<int>(c.second)].load() != -100);
  }));
  EXPECT_EQ(static_cast<int>(kBlocks) * kBlock, results[static_cast<int>(c.first)].load());
  EXPECT_EQ(static_cast<int>(kBlocks) * kBlock, results[static_cast<int>(c.second)].load());
  // Every block either Send wrote, so a refusal fails here at once.
  int blocks = 1;
  for (Sender s : {c.first, c.second})
    blocks += std::max(0, results[static_cast<int>(s)].load()) / kBlock;
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= blocks; }));
  server->Stop();
  std::uint32_t next[4] = {0, 0, 0, 0};
  for (const qztest::Event& e : listener.Events()) {
    if (e.kind != Ev::Recv) continue;
    Parsed p;
    ASSERT_TRUE(Parse(e.bytes, &p)) << "torn block";
    ASSERT_LT(p.stream, 4u);
    EXPECT_EQ(next[p.stream]++, p.seq) << "stream " << p.stream;
  }
  EXPECT_EQ(1u, next[0]);
  EXPECT_EQ(kBlocks, next[static_cast<int>(c.first) + 1]);
  EXPECT_EQ(kBlocks, next[static_cast<int>(c.second) + 1]);
  const std::vector<std::string> logs = listener.Logs();
  EXPECT_EQ(0, std::count(logs.begin(), logs.end(),
                          "Sharemem::Send refused: a producer is started on " + MappingName(share) +
                              "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ShareMemTwoSends,
    testing::Values(TwoSenders{Sender::HostA, Sender::HostB, "TwoHostThreads"},
                    TwoSenders{Sender::HostA, Sender::Reader, "HostThenReader"},
                    TwoSenders{Sender::Reader, Sender::HostA, "ReaderThenHost"}),
    [](const testing::TestParamInfo<TwoSenders>& param) { return param.param.name; });

// Only the ring's producer loans: the consumer endpoint's Loan is refused
// (its block would be the one the producer writes next). The consumer
// endpoint's own Send, which writes as a producer would, is refused while a
// producer of ours is started on the ring (beside a loan it would write the
// loaned block) and works as before without one.
TEST(ShareMemLoan, OnlyTheProducerLoansAndAConsumersSendNeverWritesBesideIt) {
  constexpr int kBlock = 32;
  const std::string share = ShareName();
  RecordingServerListener events;
  Comm server = Server(&events);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  auto* consumer = static_cast<IQZCommRing*>(server.get());
  char* block = reinterpret_cast<char*>(&events); // must be set to null
  EXPECT_EQ(ERR_RING_PARAM, consumer->Loan(&block));
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(ERR_RING_NO_LOAN, consumer->Publish(kBlock));
  const std::string first = Message(4, 0, kBlock);
  EXPECT_EQ(kBlock, server->Send(first.data(), kBlock, 0, 0)); // no producer: as ever

  RingComm producer = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(kBlock, producer->Loan(&block));
  const std::string loaned = Message(4, 1, kBlock);
  std::memcpy(block, loaned.data(), loaned.size());
  const std::string beside = Message(5, 0, kBlock);
  EXPECT_EQ(ERR_RING_PARAM, server->Send(beside.data(), kBlock, 0, 0));
  EXPECT_EQ(kBlock, producer->Publish(kBlock));
  EXPECT_EQ(ERR_RING_PARAM, server->Send(beside.data(), kBlock, 0, 0)); // still started
  producer->Stop();
  const std::string last = Message(4, 2, kBlock);
  EXPECT_EQ(kBlock, server->Send(last.data(), kBlock, 0, 0));

  ASSERT_TRUE(events.WaitFor([&] { return events.Count(Ev::Recv) >= 3; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(events, 4, 0, 3));
  const std::vector<std::string> logs = events.Logs();
  const std::string sendRefused =
      "Sharemem::Send refused: a producer is started on " + MappingName(share) + "\n";
  EXPECT_EQ(1, std::count(logs.begin(), logs.end(),
                          std::string("Sharemem::Loan refused: only the ring's producer loans "
                                      "blocks\n")));
  EXPECT_EQ(2, std::count(logs.begin(), logs.end(), sendRefused));
}

// A Publish that finds writeIndex moved, and not to where a reset puts it
// (0, with readIndex 0), knows that another writer has published since the
// loan, perhaps into the loaned block: nothing is published, the loan ends
// with its code and a line, and the ring stays as that writer left it.
TEST(ShareMemLoan, PublishAfterAnotherWritersBlockPublishesNothing) {
  constexpr int kBlock = 40;
  const std::string share = ShareName();
  RecordingClientListener producerEvents;
  RingComm producer = RingProducer(&producerEvents);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    const std::string m = Message(8, seq, kBlock);
    ASSERT_EQ(kBlock, producer->Send(m.data(), kBlock, 0, 0));
  }
  char* block = nullptr;
  ASSERT_EQ(kBlock, producer->Loan(&block));
  RawRing raw(share, RingBytes(kBlock));
  ASSERT_NE(nullptr, raw.base);
  const std::string mine = Message(9, 0, kBlock);
  std::memcpy(block, mine.data(), mine.size());
  // The other writer's block 5, written over the filled loan, and published.
  const std::string other = Message(8, 5, kBlock);
  raw.PutBlock(kBlock, 5, kBlock, other);
  raw.SetWord(4, 6);
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Publish(kBlock));
  EXPECT_EQ(6u, raw.WriteIndex());
  EXPECT_EQ(ERR_RING_NO_LOAN, producer->Publish(kBlock)); // the loan has ended
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string marker = Message(8, 6, kBlock);
  ASSERT_EQ(kBlock, producer->Send(marker.data(), kBlock, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 7; }));
  server->Stop();
  EXPECT_TRUE(SequenceIs(listener, 8, 0, 7));
  int refused = 0;
  for (const std::string& line : producerEvents.Logs())
    if (line.rfind("Sharemem::Publish refused: another writer moved the ring on", 0) == 0)
      ++refused;
  EXPECT_EQ(1, refused);
}

// A reset while a block is loaned (the producer's own Clear, or the
// consumer's reset written straight into the ring's words) drops the blocks
// the ring held and keeps the loan: the block, published after it, is the
// first one the consumer gets, whole, though the reset moved writeIndex away
// from the loaned block.
struct LoanResetCase {
  const char* name;
  bool ownClear;
};
class ShareMemLoanReset : public testing::TestWithParam<LoanResetCase> {};

TEST_P(ShareMemLoanReset, KeepsTheLoanWhichIsTheFirstBlockAfterIt) {
  constexpr int kBlock = 40;
  const std::string share = ShareName();
  RingComm producer = RingProducer(nullptr);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    const std::string m = Message(8, seq, kBlock);
    ASSERT_EQ(kBlock, producer->Send(m.data(), kBlock, 0, 0));
  }
  char* block = nullptr;
  ASSERT_EQ(kBlock, producer->Loan(&block));
  RawRing raw(share, RingBytes(kBlock));
  ASSERT_NE(nullptr, raw.base);
  ASSERT_EQ(5u, raw.WriteIndex());
  const std::string half = Message(8, 5, kBlock);
  std::memcpy(block, half.data(), kBlock / 2);
  if (GetParam().ownClear) {
    producer->Clear(); // no consumer started: the Clear finishes the reset itself
  } else {
    raw.SetWord(4, 0xFFFFFFFFu); // the consumer's RingReset, step by step
    raw.SetWord(0, 0);
    raw.SetWord(4, 0);
  }
  ASSERT_EQ(0u, raw.WriteIndex());
  std::memcpy(block + kBlock / 2, half.data() + kBlock / 2, kBlock - kBlock / 2);
  EXPECT_EQ(kBlock - 1, producer->Publish(kBlock - 1)); // one byte short: a length of its own
  EXPECT_EQ(1u, raw.WriteIndex());
  RecordingServerListener listener;
  Comm server = Server(&listener);
  ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), kBlock));
  const std::string marker = Message(8, 6, kBlock);
  ASSERT_EQ(kBlock, producer->Send(marker.data(), kBlock, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }));
  server->Stop();
  const std::vector<qztest::Event> got = listener.Events();
  std::vector<std::string> blocks;
  for (const qztest::Event& e : got)
    if (e.kind == Ev::Recv) blocks.push_back(e.bytes);
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(half.substr(0, kBlock - 1), blocks[0]);
  EXPECT_EQ(marker, blocks[1]);
}

INSTANTIATE_TEST_SUITE_P(Resets, ShareMemLoanReset,
                         testing::Values(LoanResetCase{"ProducersClear", true},
                                         LoanResetCase{"ConsumersReset", false}),
                         [](const testing::TestParamInfo<LoanResetCase>& p) {
                           return p.param.name;
                         });

} // namespace
