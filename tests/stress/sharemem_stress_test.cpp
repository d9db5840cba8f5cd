// The shared-memory ring under crashes, a hostile writer and start-up races:
// the consumer never reads outside its ring, every block a well-behaved
// producer wrote arrives once, whole and in order, and no ring object, thread
// or descriptor outlives the endpoints.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "stress/stress_support.h"
#include "sharemem/ring.h"
#include "platform/platform.h"

namespace stress {
namespace {

// Checks framed blocks: each stream's sequence numbers consecutive from its
// first block, and every block whole.
class FrameListener : public IServerListener {
public:
  virtual ~FrameListener() = default;
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  void OnRecv(const char* data, int len, int clientId) override {
    if (onRecv) onRecv(data, len);
    std::lock_guard<std::mutex> lock(mutex_);
    if (ignore_) return;
    std::uint32_t stream = 0;
    std::uint64_t seq = 0;
    if (clientId != 0 || !ReadFrame(data, len, &stream, &seq)) {
      if (!(tolerateJunk_ && blocks_ == 0)) ok_ = false;
      return;
    }
    if (stream != stream_) {
      // A new producer: its stream number may only grow.
      if (blocks_ != 0 && stream < stream_) ok_ = false;
      stream_ = stream;
      streamBlocks_ = 0;
    } else if (streamBlocks_ != 0 && seq != next_) {
      ok_ = false;
    }
    if (streamBlocks_ == 0 && requireStartAtZero_ && seq != 0) ok_ = false;
    next_ = seq + 1;
    ++streamBlocks_;
    ++blocks_;
    bytes_ += static_cast<std::uint64_t>(len);
  }
  // Blocks not framed (a hostile writer's) are not checked while set.
  void Ignore(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    ignore_ = on;
  }
  void RequireStartAtZero() {
    std::lock_guard<std::mutex> lock(mutex_);
    requireStartAtZero_ = true;
  }
  // Blocks that are no frame are let pass until the first frame comes.
  void TolerateLeadingJunk() {
    std::lock_guard<std::mutex> lock(mutex_);
    tolerateJunk_ = true;
  }
  bool Ok() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok_;
  }
  std::uint64_t Blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  std::uint64_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // The next sequence number expected of stream `stream`.
  std::uint64_t Next(std::uint32_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream == stream_ ? next_ : 0;
  }
  std::function<void(const char*, int)> onRecv;

private:
  mutable std::mutex mutex_;
  bool ignore_ = false;
  bool requireStartAtZero_ = false;
  bool tolerateJunk_ = false;
  bool ok_ = true;
  std::uint32_t stream_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t streamBlocks_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
};

// Writes `count` framed blocks of stream `stream` (0: until killed). With
// `gate`, block `seq` is written only once the gate is above `seq`.
int ProduceFrames(IQZComm* producer, int blockSize, std::uint32_t stream, std::uint64_t count,
                  unsigned seed, const std::atomic<bool>* stop = nullptr,
                  const std::atomic<std::uint64_t>* gate = nullptr) {
  std::mt19937 rng(seed);
  std::vector<char> buf(static_cast<std::size_t>(blockSize));
  for (std::uint64_t seq = 0; count == 0 || seq < count; ++seq) {
    while (gate != nullptr && seq >= gate->load() && !(stop != nullptr && stop->load()))
      std::this_thread::sleep_for(1ms);
    if (stop != nullptr && stop->load()) return 1;
    const int len = FrameLength(rng, blockSize);
    MakeFrame(buf.data(), len, stream, seq);
    if (producer->Send(buf.data(), len, 0, 0) != len) return 4;
  }
  return 0;
}

// A producer process: NAME BLOCKSIZE STREAM COUNT.
QZ_CHILD_ROLE(shm_producer) {
  if (argc < 4) return 2;
  IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
  if (producer->Start(nullptr, 0, argv[0], std::atoi(argv[1])) != ERR_OK) return 3;
  const int rc =
      ProduceFrames(producer, std::atoi(argv[1]), static_cast<std::uint32_t>(std::atoi(argv[2])),
                    std::strtoull(argv[3], nullptr, 10), 1u);
  QZComm_Release(producer);
  return rc;
}

// A consumer process: NAME BLOCKSIZE LAST FILE. Appends the sequence number of
// every intact block to FILE as it takes it; exits 0 after block LAST, 3 at
// a bad block, 4 at its deadline.
class FileFrameSink : public IServerListener {
public:
  explicit FileFrameSink(int fd) : fd_(fd) {}
  virtual ~FileFrameSink() = default;
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  void OnRecv(const char* data, int len, int) override {
    std::uint32_t stream = 0;
    std::uint64_t seq = 0;
    if (!ReadFrame(data, len, &stream, &seq)) {
      bad.store(true);
      return;
    }
    if (::write(fd_, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) bad.store(true);
    last.store(seq);
  }
  std::atomic<bool> bad{false};
  std::atomic<std::uint64_t> last{~0ull};

private:
  int fd_;
};

QZ_CHILD_ROLE(shm_consumer) {
  if (argc < 4) return 2;
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  const std::uint64_t lastSeq = std::strtoull(argv[2], nullptr, 10);
  FileFrameSink sink(fd);
  IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &sink);
  if (consumer->Start(nullptr, 0, argv[0], std::atoi(argv[1])) != ERR_OK) return 3;
  const bool done = WaitUntil([&] { return sink.bad.load() || sink.last.load() == lastSeq; }, 60s);
  QZComm_Release(consumer);
  ::close(fd);
  return sink.bad.load() ? 3 : (done ? 0 : 4);
}

std::vector<std::uint64_t> ReadSeqs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint64_t> seqs;
  std::uint64_t v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) seqs.push_back(v);
  return seqs;
}

class ShmStress : public ::testing::Test {
protected:
  Baseline baseline_;
};

// Producer processes killed with SIGKILL in the middle of their streams and
// started again: the consumer gets every block they published, whole and in
// order, and never the one a producer was writing when it died.
TEST_F(ShmStress, ProducerKilledMidStreamAndRestarted) {
  constexpr int kBlock = 4096;
  const std::string name = qztest::UniqueName("stp");
  {
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    const int kills = 3 * Scale();
    for (int i = 1; i <= kills; ++i) {
      qztest::ChildProcess producer;
      ASSERT_TRUE(
          producer.Start("shm_producer", {name, std::to_string(kBlock), std::to_string(i), "0"}));
      const std::uint64_t at = 500u + 300u * static_cast<unsigned>(i);
      ASSERT_TRUE(WaitUntil([&] { return listener.Next(static_cast<std::uint32_t>(i)) >= at; }));
      producer.Kill();
      CountFault(kFaultProducerKill);
    }
    // The last producer runs to its end.
    qztest::ChildProcess last;
    const std::uint32_t lastStream = static_cast<std::uint32_t>(kills + 1);
    ASSERT_TRUE(last.Start("shm_producer",
                           {name, std::to_string(kBlock), std::to_string(lastStream), "2000"}));
    int code = -1;
    ASSERT_TRUE(last.Wait(&code, 60s));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(WaitUntil([&] { return listener.Next(lastStream) == 2000; }));
    EXPECT_TRUE(listener.Ok());
    CountVerified(listener.Bytes());
    QZComm_Release(consumer);
  }
  EXPECT_FALSE(RingObjectExists(name));
  EXPECT_TRUE(baseline_.Back());
}

// Consumer processes killed with SIGKILL in the middle of the stream and
// started again: the producer never loses a block to them. The next consumer
// starts with the block the killed one was handed last (not yet released)
// or the one after it. The producer writes no further than one share of the
// stream past the point at which a consumer is killed until it is gone, so
// a killed consumer held up on a busy machine cannot take the whole stream
// and leave its successor nothing to read.
TEST_F(ShmStress, ConsumerKilledMidStreamAndRestarted) {
  constexpr int kBlock = 2048;
  const std::string name = qztest::UniqueName("stc");
  const std::uint64_t total = 3000u * static_cast<unsigned>(Scale());
  const std::string seqPath = "/tmp/" + name + ".seq";
  {
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    const int kills = 1 + Scale();
    // Consumer i (i < kills) is killed once it took block share(i + 1); the
    // producer stays below share(i + 2) while it runs.
    const auto share = [&](int k) { return total * static_cast<unsigned>(k) / (kills + 2); };
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> gate{share(2)};
    std::atomic<int> produced{-1};
    std::thread writer(
        [&] { produced = ProduceFrames(producer, kBlock, 1, total, 9, &stop, &gate); });

    std::vector<std::vector<std::uint64_t>> runs;
    for (int i = 0; i <= kills; ++i) {
      const std::string path = seqPath + std::to_string(i);
      std::remove(path.c_str());
      qztest::ChildProcess consumer;
      ASSERT_TRUE(consumer.Start("shm_consumer",
                                 {name, std::to_string(kBlock), std::to_string(total - 1), path}));
      if (i < kills) {
        const std::uint64_t upTo = share(i + 1);
        EXPECT_TRUE(WaitUntil([&] {
          const auto seqs = ReadSeqs(path);
          return !seqs.empty() && seqs.back() >= upTo;
        }));
        consumer.Kill();
        CountFault(kFaultConsumerKill);
        gate.store(i + 1 < kills ? share(i + 3) : total);
      } else {
        int code = -1;
        EXPECT_TRUE(consumer.Wait(&code, 60s));
        EXPECT_EQ(code, 0);
      }
      runs.push_back(ReadSeqs(path));
      std::remove(path.c_str());
    }
    // The writer returns just after the last consumer took its last block;
    // one still waiting by the deadline is stuck.
    if (!WaitUntil([&] { return produced.load() >= 0; })) {
      // Something went wrong and the writer still waits for room: drain the
      // ring so that it can see the stop.
      stop.store(true);
      FrameListener drain;
      IQZComm* d = QZComm_CreateServer(COMM_SHAREMEM, &drain);
      d->Start(nullptr, 0, name.c_str(), kBlock);
      writer.join();
      QZComm_Release(d);
    } else {
      writer.join();
    }
    EXPECT_EQ(produced.load(), 0);
    QZComm_Release(producer);

    // Each run consecutive; together they cover 0..total-1, overlapping by
    // at most the one block a killed consumer held.
    std::uint64_t expectFrom = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      ASSERT_FALSE(runs[r].empty()) << "run " << r;
      const std::uint64_t first = runs[r].front();
      EXPECT_TRUE(first == expectFrom || (r > 0 && first + 1 == expectFrom))
          << "run " << r << " starts at " << first << ", expected " << expectFrom;
      for (std::size_t k = 1; k < runs[r].size(); ++k)
        ASSERT_EQ(runs[r][k], runs[r][k - 1] + 1) << "run " << r << " at " << k;
      expectFrom = runs[r].back() + 1;
    }
    EXPECT_EQ(expectFrom, total);
    CountLost((total - std::min(total, expectFrom)) * kBlock);
    CountVerified(total * kBlock / 2);
  }
  EXPECT_FALSE(RingObjectExists(name));
  EXPECT_TRUE(baseline_.Back());
}

// The range of the mapping of ring `name` in this process that does not start
// at `other`: the consumer endpoint's own view. Maps are matched by inode, as
// a ring created unnamed shows under its first name in /proc/self/maps.
bool FindOtherView(const std::string& name, const void* other, std::uintptr_t* lo,
                   std::uintptr_t* hi) {
  struct stat st;
  if (stat(("/dev/shm/QZ" + name).c_str(), &st) != 0) return false;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long a = 0, b = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &a, &b, &inode) != 3) continue;
    if (inode != st.st_ino || a == reinterpret_cast<std::uintptr_t>(other)) continue;
    *lo = a;
    *hi = b;
    return true;
  }
  return false;
}

// A writer in the consumer's ring that writes whatever it likes into the
// index and length words: the consumer hands on only blocks inside its ring
// whose length fits, never crashes, and once the ring is reset delivers a
// real producer's blocks exactly.
TEST_F(ShmStress, HostileWriterCannotMakeTheConsumerReadOutsideItsRing) {
  constexpr int kBlock = 256;
  const std::string name = qztest::UniqueName("sth");
  const int size = RingSize(kBlock, RING_BLOCK_COUNT);
  {
    FrameListener listener;
    listener.Ignore(true);
    std::atomic<std::uintptr_t> lo{0}, hi{0};
    std::atomic<int> outside{0};
    std::atomic<std::uint64_t> checksum{0};
    listener.onRecv = [&](const char* data, int len) {
      const auto p = reinterpret_cast<std::uintptr_t>(data);
      const std::uintptr_t base = lo.load();
      if (len < 1 || len > kBlock || p < base + RING_HEADER_SIZE + 4 ||
          p + static_cast<std::uintptr_t>(len) > base + static_cast<std::uintptr_t>(size) ||
          (p - base - RING_HEADER_SIZE - 4) % (kBlock + 4) != 0)
        outside.fetch_add(1);
      // Touch every byte handed on, as a host would.
      std::uint64_t sum = 0;
      for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(data[i]);
      checksum.fetch_add(sum);
    };
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);

    char mappingName[RING_NAME_SIZE];
    ASSERT_TRUE(RingBuildName(name.c_str(), mappingName));
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
    ASSERT_NE(view, nullptr);
    std::uintptr_t a = 0, b = 0;
    ASSERT_TRUE(FindOtherView(name, view, &a, &b));
    hi = b;
    lo = a;

    auto* bytes = static_cast<unsigned char*>(view);
    std::mt19937 rng(13);
    const std::uint32_t extremes[] = {0,      1,          62,         63,         64,
                                      65,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                      kBlock, kBlock + 1, 0x40000000, 1000000};
    auto value = [&]() -> std::uint32_t {
      return rng() % 2 == 0 ? extremes[rng() % std::size(extremes)]
                            : static_cast<std::uint32_t>(rng());
    };
    const int writes = 20000 * Scale();
    for (int i = 0; i < writes; ++i) {
      std::uint32_t v = value();
      switch (rng() % 4) {
      case 0:
        RingStoreRelease(reinterpret_cast<std::uint32_t*>(bytes + RING_READ_INDEX_OFFSET), v);
        break;
      case 1:
        RingStoreRelease(reinterpret_cast<std::uint32_t*>(bytes + RING_WRITE_INDEX_OFFSET),
                         v % 3 == 0 ? v : v % 64);
        break;
      default:
        std::memcpy(bytes + RingLengthOffset(kBlock, rng() % RING_BLOCK_COUNT), &v, sizeof v);
        break;
      }
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
    }
    // Last, the words of a ring whose creator has not finished setting it
    // up: both indices 0 and block 0's length 0.
    RingStoreRelease(reinterpret_cast<std::uint32_t*>(bytes + RING_WRITE_INDEX_OFFSET), 0);
    RingStoreRelease(reinterpret_cast<std::uint32_t*>(bytes + RING_READ_INDEX_OFFSET), 0);
    std::memset(bytes + RingLengthOffset(kBlock, 0), 0, 4);
    CountFault(kFaultHostileWord, static_cast<std::uint64_t>(writes));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    EXPECT_EQ(outside.load(), 0);

    // A real producer resets the ring and writes: both sides recover.
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    producer->Clear();
    // A block the hostile writer left may still be in delivery across the
    // reset; from the first real block on, everything must be real.
    listener.Ignore(false);
    listener.TolerateLeadingJunk();
    listener.RequireStartAtZero();
    const std::uint64_t count = 500;
    EXPECT_EQ(ProduceFrames(producer, kBlock, 7, count, 3), 0);
    EXPECT_TRUE(WaitUntil([&] { return listener.Next(7) == count; }));
    EXPECT_TRUE(listener.Ok());
    EXPECT_EQ(outside.load(), 0);
    CountVerified(listener.Bytes());
    QZComm_Release(producer);
    QZComm_Release(consumer);
  }
  EXPECT_FALSE(RingObjectExists(name));
  EXPECT_TRUE(baseline_.Back());
}

// A ring of the wrong size under the name: both sides refuse to start
// instead of mapping past its end.
TEST_F(ShmStress, RingOfTheWrongSizeIsRefused) {
  constexpr int kBlock = 1024;
  const int right = RingSize(kBlock, RING_BLOCK_COUNT);
  for (int wrong : {1, 8, 4096, right - 1}) {
    const std::string name = qztest::UniqueName("stw");
    char mappingName[RING_NAME_SIZE];
    ASSERT_TRUE(RingBuildName(name.c_str(), mappingName));
    HANDLE foreign = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(wrong), mappingName);
    ASSERT_NE(foreign, nullptr);
    FrameListener listener;
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    EXPECT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_SHAREMEM) << wrong;
    EXPECT_EQ(producer->Start(nullptr, 0, name.c_str(), kBlock), ERR_SHAREMEM) << wrong;
    EXPECT_EQ(consumer->IsConnected(0), 0);
    const char block[16] = {};
    EXPECT_EQ(producer->Send(block, sizeof block, 0, 0), ERR_RING_PARAM);
    QZComm_Release(producer);
    QZComm_Release(consumer);
    CloseHandle(foreign);
    EXPECT_FALSE(RingObjectExists(name));
    CountFault(kFaultWrongSize);
  }
  EXPECT_TRUE(baseline_.Back());
}

// Producer and consumer start at the same moment, so the consumer often
// opens the ring while the creator is still setting it up: it never takes a
// set-up block for data, and gets exactly the producer's blocks in order.
TEST_F(ShmStress, ConsumerAttachingDuringTheCreatorsSetUpSeesOnlyRealBlocks) {
  constexpr int kBlock = 65536;
  const int rounds = 10 * Scale();
  for (int round = 0; round < rounds; ++round) {
    const std::string name = qztest::UniqueName("sts");
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    std::atomic<int> ready{0};
    int consumerRc = -1, producerRc = -1;
    std::thread c([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      // Half the rounds let the producer win the race to create.
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      consumerRc = consumer->Start(nullptr, 0, name.c_str(), kBlock);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    producerRc = producer->Start(nullptr, 0, name.c_str(), kBlock);
    c.join();
    ASSERT_EQ(producerRc, ERR_OK);
    ASSERT_EQ(consumerRc, ERR_OK);
    const std::uint64_t count = 200;
    EXPECT_EQ(ProduceFrames(producer, kBlock, 1, count, round), 0);
    EXPECT_TRUE(WaitUntil([&] { return listener.Blocks() >= count; }));
    EXPECT_EQ(listener.Blocks(), count);
    EXPECT_EQ(listener.Next(1), count);
    EXPECT_TRUE(listener.Ok());
    CountVerified(listener.Bytes());
    QZComm_Release(producer);
    QZComm_Release(consumer);
    EXPECT_FALSE(RingObjectExists(name));
    CountFault(kFaultSetUpRace);
  }
  EXPECT_TRUE(baseline_.Back());
}

// Two rings side by side in one process, of different block sizes, each
// with its producer and consumer running at once: neither sees the other's
// blocks.
TEST_F(ShmStress, TwoRingsSideBySideKeepTheirStreamsApart) {
  {
    const int sizes[2] = {1000, 4096};
    const std::uint64_t count = 3000u * static_cast<unsigned>(Scale());
    FrameListener listeners[2];
    IQZComm* consumers[2];
    IQZComm* producers[2];
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
      names[i] = qztest::UniqueName("st2");
      listeners[i].RequireStartAtZero();
      consumers[i] = QZComm_CreateServer(COMM_SHAREMEM, &listeners[i]);
      producers[i] = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
      ASSERT_EQ(consumers[i]->Start(nullptr, 0, names[i].c_str(), sizes[i]), ERR_OK);
      ASSERT_EQ(producers[i]->Start(nullptr, 0, names[i].c_str(), sizes[i]), ERR_OK);
    }
    std::thread writers[2];
    for (int i = 0; i < 2; ++i)
      writers[i] = std::thread(
          [&, i] { EXPECT_EQ(ProduceFrames(producers[i], sizes[i], 10u + i, count, 20u + i), 0); });
    for (auto& w : writers) w.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(WaitUntil([&] { return listeners[i].Blocks() >= count; }));
      EXPECT_EQ(listeners[i].Next(10u + i), count);
      EXPECT_EQ(listeners[i].Blocks(), count);
      EXPECT_TRUE(listeners[i].Ok());
      CountVerified(listeners[i].Bytes());
      QZComm_Release(producers[i]);
      QZComm_Release(consumers[i]);
      EXPECT_FALSE(RingObjectExists(names[i]));
    }
  }
  EXPECT_TRUE(baseline_.Back());
}

// The consumer stopped and started again over and over while the producer
// writes: each block arrives exactly once, in order, across all the runs.
TEST_F(ShmStress, ConsumerStopStartCyclesRepeatAndLoseNothing) {
  constexpr int kBlock = 1024;
  const std::string name = qztest::UniqueName("sty");
  const std::uint64_t total = 20000u * static_cast<unsigned>(Scale());
  {
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    std::atomic<int> produced{-1};
    std::thread writer([&] { produced = ProduceFrames(producer, kBlock, 1, total, 4); });
    std::mt19937 rng(8);
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    int cycles = 0;
    const auto end = Clock::now() + 60s;
    while (listener.Next(1) < total && Clock::now() < end) {
      // Alternately the same endpoint started again and a new one.
      if (cycles % 2 == 1) {
        QZComm_Release(consumer);
        consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
      }
      ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
      consumer->Stop();
      ++cycles;
    }
    ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    writer.join();
    EXPECT_EQ(produced.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return listener.Next(1) == total; }));
    EXPECT_EQ(listener.Blocks(), total);
    EXPECT_TRUE(listener.Ok());
    CountVerified(listener.Bytes());
    CountCycles(static_cast<std::uint64_t>(cycles));
    CountFault(kFaultRingCycle, static_cast<std::uint64_t>(cycles));
    QZComm_Release(consumer);
    QZComm_Release(producer);
  }
  EXPECT_FALSE(RingObjectExists(name));
  EXPECT_TRUE(baseline_.Back());
}

// Many start/stop cycles in every order of the two sides: each leaves no
// object in /dev/shm and no thread or descriptor behind, and blocks written
// in a cycle arrive in that cycle.
TEST_F(ShmStress, StartStopCyclesLeaveNothingBehind) {
  constexpr int kBlock = 512;
  const int cycles = 60 * Scale();
  std::mt19937 rng(21);
  const std::string name = qztest::UniqueName("stx");
  for (int i = 0; i < cycles; ++i) {
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    const bool consumerFirst = rng() % 2 == 0;
    IQZComm* first = consumerFirst ? consumer : producer;
    IQZComm* second = consumerFirst ? producer : consumer;
    ASSERT_EQ(first->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    ASSERT_EQ(second->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);
    const std::uint64_t count = 1 + rng() % 100;
    EXPECT_EQ(ProduceFrames(producer, kBlock, static_cast<std::uint32_t>(i + 1), count, i), 0);
    EXPECT_TRUE(WaitUntil([&] { return listener.Blocks() == count; }));
    EXPECT_TRUE(listener.Ok());
    CountVerified(listener.Bytes());
    if (rng() % 2 == 0) {
      consumer->Stop();
      producer->Stop();
    } else {
      producer->Stop();
      if (rng() % 2 == 0) consumer->Stop();
    }
    EXPECT_EQ(producer->Send("x", 1, 0, 0), ERR_RING_PARAM);
    QZComm_Release(producer);
    QZComm_Release(consumer);
    ASSERT_FALSE(RingObjectExists(name)) << "cycle " << i;
  }
  CountFault(kFaultRingCycle, static_cast<std::uint64_t>(cycles));
  CountCycles(static_cast<std::uint64_t>(cycles));
  EXPECT_TRUE(baseline_.Back());
}

// Another OS user (nobody) races our sides for ring names: whoever makes the
// name first, our sides never deliver that user's blocks and never lose or
// hand over their own; a name that user holds is refused with ERR_SHAREMEM.
TEST_F(ShmStress, SecondUserCannotTakeARingOver) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  constexpr int kBlock = 256;
  const int rounds = 20 * Scale();
  std::mt19937 rng(31);
  for (int round = 0; round < rounds; ++round) {
    const std::string name = qztest::UniqueName("stu") + std::to_string(round);
    const std::string path = "/dev/shm/QZ" + name;
    const bool foreignFirst = rng() % 2 == 0;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const unsigned delay = foreignFirst ? 0 : 2000 + rng() % 2000;
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      usleep(delay);
      // Made open to all, with a forged block and this user's lock.
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
      char c = fd >= 0 ? 'k' : 'n';
      if (fd >= 0) {
        const std::uint32_t words[3] = {0, 1, 5};
        if (fchmod(fd, 0666) != 0 || ftruncate(fd, RingSize(kBlock, RING_BLOCK_COUNT)) != 0 ||
            flock(fd, LOCK_SH) != 0 || pwrite(fd, words, sizeof words, 0) != sizeof words ||
            pwrite(fd, "FORGE", 5, 12) != 5)
          c = 'e';
      } else if (open(path.c_str(), O_RDWR) >= 0) {
        c = 'o'; // our 0600 ring opened by another user: must never happen
      }
      if (write(ready[1], &c, 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    char c = 0;
    if (foreignFirst) {
      ASSERT_EQ(1, read(ready[0], &c, 1));
    }
    const int rcC = consumer->Start(nullptr, 0, name.c_str(), kBlock);
    const int rcP = producer->Start(nullptr, 0, name.c_str(), kBlock);
    if (!foreignFirst) {
      ASSERT_EQ(1, read(ready[0], &c, 1));
    }
    close(ready[0]);
    EXPECT_NE('o', c) << "another user opened our ring";
    EXPECT_NE('e', c);
    if (c == 'k' && foreignFirst) {
      EXPECT_EQ(ERR_SHAREMEM, rcC);
      EXPECT_EQ(ERR_SHAREMEM, rcP);
      CountFault(kFaultRefused);
    } else if (rcC == ERR_OK && rcP == ERR_OK) {
      EXPECT_EQ(ProduceFrames(producer, kBlock, 1, 100, round), 0);
      EXPECT_TRUE(WaitUntil([&] { return listener.Blocks() >= 100; }));
      CountVerified(listener.Bytes());
    }
    // A forged block comes first in the ring, so a reader that takes it has
    // done so by now; the pause is for a reader that wrongly runs on a
    // refused ring.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(listener.Ok()) << "a forged or damaged block was delivered";
    QZComm_Release(producer);
    QZComm_Release(consumer);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(path.c_str());
  }
  EXPECT_TRUE(baseline_.Back());
}

// shm_small_tmpfs COUNT: in a private mount namespace with a 3 MiB /dev/shm,
// starts rings of random sizes, keeping some: every Start either works (and
// its ring carries a stream) or fails with ERR_SHAREMEM, and nothing of the
// failed ones remains. Exit 0, 77 when no namespace can be made, else the
// round that failed (+10).
QZ_CHILD_ROLE(shm_small_tmpfs) {
  if (argc < 1) return 2;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("qzstress", "/dev/shm", "tmpfs", 0, "size=3m") != 0)
    return 77;
  const int count = std::atoi(argv[0]);
  std::mt19937 rng(5);
  std::vector<IQZComm*> kept;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    const int block = 1024 << (rng() % 7); // rings of 65 KiB to 4 MiB
    const std::string name = "small" + std::to_string(i);
    FrameListener listener;
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    const int rc = producer->Start(nullptr, 0, name.c_str(), block);
    if (rc == ERR_OK) {
      if (consumer->Start(nullptr, 0, name.c_str(), block) != ERR_OK) return 10 + i;
      if (ProduceFrames(producer, block, 1, 70, i) != 0) return 10 + i;
      if (!WaitUntil([&] { return listener.Blocks() == 70; }) || !listener.Ok()) return 10 + i;
    } else if (rc != ERR_SHAREMEM) {
      return 10 + i;
    } else {
      ++refused;
    }
    QZComm_Release(consumer);
    if (rc == ERR_OK && rng() % 2 == 0) {
      kept.push_back(producer);
    } else {
      QZComm_Release(producer);
      struct stat st;
      if (stat(("/dev/shm/QZ" + name).c_str(), &st) == 0) return 10 + i;
    }
    if (kept.size() > 3) {
      QZComm_Release(kept.front());
      kept.erase(kept.begin());
    }
  }
  for (IQZComm* p : kept) QZComm_Release(p);
  std::printf("refused %d\n", refused);
  return refused > 0 ? 0 : 9;
}

TEST_F(ShmStress, FullShmFailsStartsPlainlyAndLeavesNothing) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("shm_small_tmpfs", {std::to_string(30 * Scale())}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, 120s));
  if (code == 77) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  EXPECT_EQ(0, code) << child.Output() << "(9: never full, 10+i: round i, 256+: a signal)";
  CountFault(kFaultRefused, static_cast<std::uint64_t>(30 * Scale()));
}

// A creator process that dies (SIGKILL) at a random point of its set-up,
// while a producer of ours already holds the ring or not: the next sides
// that start always get a working ring, and nothing is left behind.
QZ_CHILD_ROLE(shm_creator) {
  if (argc < 2) return 2;
  // A consumer, so that our producer can hold the ring beside it.
  static FrameListener listener;
  IQZComm* c = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  if (c->Start(nullptr, 0, argv[0], std::atoi(argv[1])) != ERR_OK) return 3;
  std::this_thread::sleep_for(60s);
  return 0;
}

TEST_F(ShmStress, CreatorsKilledDuringSetUp) {
  const int rounds = 6 * Scale();
  std::mt19937 rng(41);
  for (int round = 0; round < rounds; ++round) {
    const int block = 65536 << (rng() % 7); // rings of 4 MiB to 256 MiB
    const std::string name = qztest::UniqueName("stk") + std::to_string(round);
    qztest::ChildProcess creator;
    ASSERT_TRUE(creator.Start("shm_creator", {name, std::to_string(block)}));
    IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
    const bool holdFirst = rng() % 2 == 0;
    if (holdFirst) {
      // Ours opens the ring during the set-up, so it outlives the creator.
      EXPECT_TRUE(WaitUntil([&] { return RingObjectExists(name); }));
      ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, name.c_str(), block));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    creator.Kill();
    CountFault(kFaultKill);
    if (!holdFirst) {
      ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, name.c_str(), block));
    }
    FrameListener listener;
    listener.RequireStartAtZero();
    IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
    ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, name.c_str(), block));
    std::atomic<int> rc{-1};
    std::thread writer([&] { rc = ProduceFrames(producer, 4096, 1, 100, round); });
    EXPECT_TRUE(WaitUntil([&] { return listener.Blocks() >= 100; }));
    // The writer stores its result after its last Send has returned, which
    // may be well after the consumer took that block: it is waited for.
    if (!WaitUntil([&] { return rc.load() >= 0; })) {
      // Stuck on a set-up nobody finishes: end the writer, fail.
      std::int32_t length = block;
      HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + name).c_str());
      void* v = h != nullptr ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 12) : nullptr;
      if (v != nullptr) std::memcpy(static_cast<char*>(v) + 8, &length, 4);
      consumer->Stop();
      IQZComm* drain = QZComm_CreateServer(COMM_SHAREMEM, &listener);
      drain->Start(nullptr, 0, name.c_str(), block);
      writer.join();
      QZComm_Release(drain);
      if (v != nullptr) UnmapViewOfFile(v);
      if (h != nullptr) CloseHandle(h);
      ADD_FAILURE() << "round " << round << ": the writer waited for a dead creator";
    } else {
      writer.join();
    }
    EXPECT_EQ(0, rc.load());
    EXPECT_TRUE(listener.Ok());
    EXPECT_EQ(listener.Next(1), 100u);
    CountVerified(listener.Bytes());
    QZComm_Release(producer);
    QZComm_Release(consumer);
    EXPECT_FALSE(RingObjectExists(name)) << "round " << round;
  }
  EXPECT_TRUE(baseline_.Back());
}

} // namespace
} // namespace stress
