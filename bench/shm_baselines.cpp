// The machine's limits for the ring: a plain memcpy of the same volume into a
// buffer laid out like the ring, and a ring of the same layout and index
// protocol whose two sides spin instead of sleeping, across two processes.
#include "bench_util.h"
#include "figures.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Header: readIndex at 0, writeIndex at 4; then 64 blocks of a 4-byte length
// and blockSize payload bytes, back to back. The producer writes payload,
// length, then writeIndex with release; the consumer loads writeIndex with
// acquire, reads the block, then stores readIndex with release, which the
// producer's full test loads with acquire.
class Ring {
public:
  Ring(char* base, size_t blockSize) : base_(base), blockSize_(blockSize) {}
  std::atomic_ref<uint32_t> ReadIndex() const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_));
  }
  std::atomic_ref<uint32_t> WriteIndex() const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + 4));
  }
  char* Length(uint32_t i) const { return base_ + 8 + i * (blockSize_ + 4); }
  char* Payload(uint32_t i) const { return Length(i) + 4; }

  // Spins while full; false when the consumer has not freed a block by the
  // deadline.
  bool Write(const char* p, size_t n, int64_t deadline) {
    const uint32_t w = WriteIndex().load(std::memory_order_relaxed); // our own word
    const uint32_t next = (w + 1) % kRingBlocks;
    // The consumer's index is read again only when the ring looks full, so
    // the two sides do not pull the header's cache line back and forth for
    // every block.
    for (unsigned spins = 0; seenRead_ == next; ++spins) {
      seenRead_ = ReadIndex().load(std::memory_order_acquire);
      if (seenRead_ != next) break;
      CpuPause();
      if ((spins & 4095) == 4095 && NowNs() > deadline) return false;
    }
    std::memcpy(Payload(w), p, n);
    const int32_t len = static_cast<int32_t>(n);
    std::memcpy(Length(w), &len, 4);
    WriteIndex().store(next, std::memory_order_release);
    return true;
  }

  // Spins while empty; hands the block in place, then frees it. The length
  // word comes from another process, so it is bounded before any use.
  template <class Fn> bool Take(Fn&& fn, int64_t deadline) {
    const uint32_t r = ReadIndex().load(std::memory_order_relaxed); // our own word
    for (unsigned spins = 0; seenWrite_ == r; ++spins) {
      seenWrite_ = WriteIndex().load(std::memory_order_acquire);
      if (seenWrite_ != r) break;
      CpuPause();
      if ((spins & 4095) == 4095 && NowNs() > deadline) return false;
    }
    int32_t len;
    std::memcpy(&len, Length(r), 4);
    const bool ok = len >= 1 && static_cast<size_t>(len) <= blockSize_ && r < kRingBlocks &&
                    fn(Payload(r), static_cast<size_t>(len));
    ReadIndex().store((r + 1) % kRingBlocks, std::memory_order_release);
    return ok;
  }

private:
  char* base_;
  size_t blockSize_;
  // The last value this side loaded of the other side's index (acquire): the
  // producer's view of readIndex, the consumer's view of writeIndex. Each
  // Ring object is used by one side only.
  uint32_t seenRead_ = 0;
  uint32_t seenWrite_ = 0;
};

// A named shared object for the spinning ring; the creator unlinks the name
// as soon as the peer has it mapped.
class SharedRing {
public:
  bool Create(const std::string& name, size_t bytes) {
    name_ = name;
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    linked_ = true;
    return Map(fd, bytes, true);
  }
  bool Open(const std::string& name, size_t bytes) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    return fd >= 0 && Map(fd, bytes, false);
  }
  void Unlink() {
    if (linked_) shm_unlink(name_.c_str());
    linked_ = false;
  }
  ~SharedRing() {
    Unlink();
    if (base_) munmap(base_, bytes_);
  }
  char* base() const { return base_; }

private:
  bool Map(int fd, size_t bytes, bool create) {
    if (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      close(fd);
      return false;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<char*>(p);
    bytes_ = bytes;
    if (create) std::memset(base_, 0, bytes_);
    return true;
  }
  std::string name_;
  bool linked_ = false;
  char* base_ = nullptr;
  size_t bytes_ = 0;
};

constexpr int64_t kSecond = 1000000000;

} // namespace

double MemcpyRing(size_t blockSize, uint64_t blocks) {
  PageBuffer buf(RingBytes(blockSize));
  Ring ring(buf.data(), blockSize);
  BlockSource src(blockSize);
  const int64_t deadline = NowNs() + 120 * kSecond;
  // The producer's copy alone: nobody takes blocks, so the read index follows
  // the write index to keep the ring from filling.
  auto put = [&](uint64_t seq) {
    ring.Write(src.Block(seq), blockSize, deadline);
    ring.ReadIndex().store(ring.WriteIndex().load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  };
  for (uint64_t s = 0; s < kRingBlocks; ++s) put(s); // caches and pages, as in every ring figure
  const int64_t t0 = NowNs();
  for (uint64_t s = kRingBlocks; s < kRingBlocks + blocks; ++s) put(s);
  const int64_t t1 = NowNs();
  const uint64_t end = kRingBlocks + blocks;
  for (uint64_t s = end - kRingBlocks; s < end; ++s) {
    const uint32_t slot = static_cast<uint32_t>(s % kRingBlocks);
    int32_t len;
    std::memcpy(&len, ring.Length(slot), 4);
    if (static_cast<size_t>(len) != blockSize ||
        !CheckBlock(s, ring.Payload(slot), blockSize, blockSize)) {
      Fail("memcpy ring of %zu-byte blocks: block %llu is wrong", blockSize,
           static_cast<unsigned long long>(s));
      return kNaN;
    }
  }
  return static_cast<double>(blocks * blockSize) / static_cast<double>(t1 - t0);
}

namespace {

// Runs the parent's side of a spinning-ring figure: creates the ring, starts
// the producer, takes the warm-up blocks, starts the clock and takes the rest.
// `take(seq, data, len)` checks one block.
template <class Take>
bool RunSpinConsumer(size_t blockSize, uint64_t warm, uint64_t blocks, const char* mode,
                     int64_t spacingNs, Take&& take, int64_t* t0, int64_t* t1) {
  SharedRing shared;
  const std::string name = Cat("/", UniqueName("qzbspin"));
  if (!shared.Create(name, RingBytes(blockSize))) {
    Fail("spinning ring: cannot create %s: %s", name.c_str(), std::strerror(errno));
    return false;
  }
  Ring ring(shared.base(), blockSize);
  Peer peer;
  if (!peer.Start("spin-producer", {name, std::to_string(blockSize), std::to_string(warm),
                                    std::to_string(blocks), mode, std::to_string(spacingNs)})) {
    Fail("spinning ring: cannot start the producer");
    return false;
  }
  int64_t deadline = NowNs() + 60 * kSecond;
  uint64_t seq = 0;
  auto takeOne = [&] {
    const uint64_t s = seq++;
    return ring.Take([&](const char* p, size_t n) { return take(s, p, n); }, deadline);
  };
  for (uint64_t i = 0; i < warm; ++i)
    if (!takeOne()) {
      Fail("spinning ring: warm-up block %llu lost or wrong", static_cast<unsigned long long>(i));
      return false;
    }
  if (!peer.Expect('R', std::chrono::seconds(60))) {
    Fail("spinning ring: the producer did not get ready");
    return false;
  }
  shared.Unlink();
  deadline = NowNs() + 120 * kSecond;
  *t0 = NowNs();
  peer.Send('G');
  for (uint64_t i = 0; i < blocks; ++i)
    if (!takeOne()) {
      Fail("spinning ring: block %llu lost or wrong", static_cast<unsigned long long>(warm + i));
      return false;
    }
  *t1 = NowNs();
  if (!peer.Finish(std::chrono::seconds(30))) {
    Fail("spinning ring: the producer did not end cleanly");
    return false;
  }
  return true;
}

} // namespace

double SpinRingBulk(size_t blockSize, uint64_t warm, uint64_t blocks) {
  int64_t t0 = 0, t1 = 0;
  const bool ok = RunSpinConsumer(
      blockSize, warm, blocks, "bulk", 0,
      [&](uint64_t seq, const char* p, size_t n) { return CheckBlock(seq, p, n, blockSize); }, &t0,
      &t1);
  return ok ? static_cast<double>(blocks * blockSize) / static_cast<double>(t1 - t0) : kNaN;
}

Latency SpinRingLatency(size_t blockSize, int warm, int count, int64_t spacingNs) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(warm + count));
  int64_t t0 = 0, t1 = 0;
  const bool ok = RunSpinConsumer(
      blockSize, static_cast<uint64_t>(warm), static_cast<uint64_t>(count), "latency", spacingNs,
      [&](uint64_t seq, const char* p, size_t n) {
        const int64_t now = NowNs();
        int64_t sent = 0;
        if (n != blockSize || !CheckTimedBlock(seq, p, n, &sent)) return false;
        samples.push_back(now - sent);
        return true;
      },
      &t0, &t1);
  if (!ok) return {};
  return Quantiles(samples.data(), static_cast<int>(samples.size()), warm);
}

double CreateRingBaselineMs(size_t ringBytes) {
  const std::string name = Cat("/", UniqueName("qzbmk"));
  const int64_t t0 = NowNs();
  SharedRing shared;
  const bool ok = shared.Create(name, ringBytes);
  const int64_t t1 = NowNs();
  if (!ok) {
    Fail("cannot create a %zu-byte shared object: %s", ringBytes, std::strerror(errno));
    return kNaN;
  }
  // The zero-fill must really have happened for the figure to mean anything.
  if (shared.base()[ringBytes - 1] != 0) return kNaN;
  return static_cast<double>(t1 - t0) / 1e6;
}

// spin-producer NAME BLOCKSIZE WARM COUNT bulk|latency SPACING_NS
int ChildSpinProducer(int argc, char** argv) {
  ProducerArgs args;
  if (!ParseProducerArgs(argc, argv, &args)) return 90;
  const auto& [name, blockSize, warm, count, latency, spacing] = args;
  SharedRing shared;
  if (!shared.Open(name, RingBytes(blockSize))) return 91;
  Ring ring(shared.base(), blockSize);
  BlockSource src(latency ? 16 : blockSize);
  std::vector<char> timed(blockSize);
  int64_t deadline = NowNs() + 60 * kSecond;
  auto put = [&](uint64_t seq) {
    if (!latency) return ring.Write(src.Block(seq), blockSize, deadline);
    FillTimedBlock(seq, NowNs(), timed.data(), blockSize);
    return ring.Write(timed.data(), blockSize, deadline);
  };
  for (uint64_t s = 0; s < warm; ++s)
    if (!put(s)) return 92;
  if (!ControlSend('R') || !ControlExpect('G', std::chrono::seconds(60))) return 93;
  deadline = NowNs() + 120 * kSecond;
  int64_t next = NowNs();
  for (uint64_t s = warm; s < warm + count; ++s) {
    if (latency) {
      while (NowNs() < next) CpuPause();
      next += spacing;
    }
    if (!put(s)) return 94;
  }
  return 0;
}

} // namespace qzb

namespace qzb {
namespace {

// The bare futex hand-over: one shared word that the producer increments and
// wakes, and a consumer that sleeps on it with FUTEX_WAIT; the send time sits
// beside the word. No ring, no spin: what waking a sleeping process costs.
// The consumer acknowledges each value it took (a third word), and the
// producer writes the next only after that, so a consumer held up past the
// spacing (a busy machine) still sees every value once.
struct HandOver {
  std::atomic_ref<uint32_t> Word() {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base));
  }
  std::atomic_ref<int64_t> SentNs() {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(base + 8));
  }
  std::atomic_ref<uint32_t> Taken() {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + 16));
  }
  char* base;
};

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

} // namespace

Latency FutexHandOverLatency(int warm, int count, int64_t spacingNs) {
  SharedRing shared;
  const std::string name = Cat("/", UniqueName("qzbfutex"));
  if (!shared.Create(name, 64)) {
    Fail("futex hand-over: cannot create %s: %s", name.c_str(), std::strerror(errno));
    return {};
  }
  HandOver h{shared.base()};
  Peer peer;
  if (!peer.Start("futex-producer",
                  {name, std::to_string(warm + count), std::to_string(spacingNs)})) {
    Fail("futex hand-over: cannot start the producer");
    return {};
  }
  if (!peer.Expect('R', std::chrono::seconds(60))) {
    Fail("futex hand-over: the producer did not get ready");
    return {};
  }
  shared.Unlink();
  peer.Send('G');
  std::vector<int64_t> samples;
  const int64_t deadline = NowNs() + 120 * kSecond;
  uint32_t seen = 0;
  for (int i = 0; i < warm + count; ++i) {
    uint32_t now;
    while ((now = h.Word().load(std::memory_order_acquire)) == seen) {
      if (NowNs() > deadline) {
        Fail("futex hand-over: block %d did not come", i);
        return {};
      }
      const timespec timeout{1, 0};
      Futex(reinterpret_cast<uint32_t*>(h.base), FUTEX_WAIT, seen, &timeout);
    }
    const int64_t at = NowNs();
    if (now != seen + 1) {
      Fail("futex hand-over: word jumped from %u to %u", seen, now);
      return {};
    }
    samples.push_back(at - h.SentNs().load(std::memory_order_relaxed));
    seen = now;
    h.Taken().store(seen, std::memory_order_release);
  }
  if (!peer.Finish(std::chrono::seconds(30))) {
    Fail("futex hand-over: the producer did not end cleanly");
    return {};
  }
  return Quantiles(samples.data(), static_cast<int>(samples.size()), warm);
}

// futex-producer NAME COUNT SPACING_NS: paced like the library's producer.
int ChildFutexProducer(int argc, char** argv) {
  if (argc < 3) return 90;
  SharedRing shared;
  if (!shared.Open(argv[0], 64)) return 91;
  HandOver h{shared.base()};
  const int count = std::atoi(argv[1]);
  const int64_t spacing = std::atoll(argv[2]);
  if (!ControlSend('R') || !ControlExpect('G', std::chrono::seconds(60))) return 93;
  const int64_t deadline = NowNs() + 120 * kSecond;
  for (int i = 0; i < count; ++i) {
    while (h.Taken().load(std::memory_order_acquire) != static_cast<uint32_t>(i)) {
      if (NowNs() > deadline) return 95;
      CpuPause();
    }
    // The consumer idles the whole spacing before each value, counted from
    // when it took the last one.
    const int64_t next = NowNs() + spacing;
    while (NowNs() < next) CpuPause();
    h.SentNs().store(NowNs(), std::memory_order_relaxed);
    h.Word().store(static_cast<uint32_t>(i + 1), std::memory_order_release);
    Futex(reinterpret_cast<uint32_t*>(h.base), FUTEX_WAKE, 1, nullptr);
  }
  return 0;
}

double BareSleepLoopCpu(int ms) {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop.load(std::memory_order_relaxed)) SleepMs(1);
  });
  SleepMs(50);
  const double c0 = ProcessCpuSeconds();
  const int64_t t0 = NowNs();
  SleepMs(ms);
  const double c1 = ProcessCpuSeconds();
  const int64_t t1 = NowNs();
  stop = true;
  sleeper.join();
  return 100.0 * (c1 - c0) / (static_cast<double>(t1 - t0) / 1e9);
}

} // namespace qzb
