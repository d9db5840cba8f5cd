// Helpers every benchmark shares: clocks, page-aligned buffers, the checked
// data patterns, bounded waits, CPU accounting and peer processes.
#ifndef QZBENCH_BENCH_UTIL_H
#define QZBENCH_BENCH_UTIL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qzb {

// Monotonic nanoseconds; the clock is the same in every process of the
// machine, so a time stamp written by one process is read by another.
int64_t NowNs();
void SleepMs(int ms);
void CpuPause();

// Any data error or time-out anywhere marks the run failed; the process exit
// code says so after every figure has had its chance to run.
void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool Failed();

// The arguments of a ring producer child, the library's or the baseline's:
// NAME BLOCKSIZE WARM COUNT bulk|latency SPACING_NS.
struct ProducerArgs {
  std::string name;
  size_t blockSize = 0;
  uint64_t warm = 0;
  uint64_t count = 0;
  bool latency = false;
  int64_t spacing = 0;
};
bool ParseProducerArgs(int argc, char** argv, ProducerArgs* out);

// Page-aligned, pre-faulted memory, so that first-touch faults and heap
// alignment stay out of the figures.
class PageBuffer {
public:
  PageBuffer() = default;
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  char* data() const { return data_; }
  size_t size() const { return size_; }

private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The byte pattern of the tool and the tests too (common/qz_shared.h): every
// 8-byte word holds its own index (plus a salt), so a lost, repeated,
// reordered or stale range shows at the first wrong word. FillStream writes the bytes at stream
// offsets [offset, offset + n) to p; CheckStream reports whether p holds exactly those bytes.
void FillStream(uint64_t offset, char* p, size_t n);
bool CheckStream(uint64_t offset, const char* p, size_t n);

// The stream of the figures set beside iperf3, which neither makes nor checks
// the bytes it moves: only the 8-byte word at every kStampSpacing-th stream
// offset carries the stream (a stamp of its offset), the bytes between are
// whatever the sender's buffer held. StampStream writes the stamps that fall
// in [offset, offset + n) into p; CheckStamps checks them (a stamp cut by the
// end of p is checked as far as p goes). A lost, repeated or reordered range
// of a page or more shows; the cost is a few hundred words per MiB.
constexpr size_t kStampSpacing = 4096;
void StampStream(uint64_t offset, char* p, size_t n);
bool CheckStamps(uint64_t offset, const char* p, size_t n);

// Blocks of the ring benchmarks. Block `seq` of size B carries a stamp of seq
// in its first 8 bytes and, after it, the stream bytes of one of three source
// blocks (seq mod 3). The producer keeps the three sources ready and only
// writes the stamp before each block, so a benchmark measures the copy, not
// the making of the data. Three sources and a 64-slot ring mean that a slot's
// previous content (seq - 64) never matches the block now expected in it.
constexpr int kBlockSources = 3;
constexpr size_t kStampBytes = 8;
uint64_t BlockStamp(uint64_t seq);
class BlockSource {
public:
  explicit BlockSource(size_t blockSize);
  // The block to copy for `seq`, stamped.
  const char* Block(uint64_t seq);
  size_t size() const { return blockSize_; }

private:
  size_t blockSize_;
  PageBuffer buf_[kBlockSources];
};
bool CheckBlock(uint64_t seq, const char* p, size_t n, size_t blockSize);
// The check of a block whose producer wrote only its stamp (the zero-copy
// forms' cheapest work): its length and the stamp of `seq`, nothing after
// it. A lost, repeated or stale block (the slot's content one lap earlier)
// still fails it.
bool CheckStamp(uint64_t seq, const char* p, size_t n, size_t blockSize);

// Small timed blocks for latency: stamp, send time, then stream bytes.
constexpr size_t kTimedHeader = 16;
void FillTimedBlock(uint64_t seq, int64_t sentNs, char* p, size_t n);
// Checks the block and gives its send time.
bool CheckTimedBlock(uint64_t seq, const char* p, size_t n, int64_t* sentNs);

// Proves that the checks above can fail: each must reject a flipped byte, a
// range shifted by one byte or one word, and a block of another sequence;
// the stamp-only check a flipped stamp byte, a block of another sequence
// and a wrong length.
// False (after Fail) when one of them accepts wrong data.
bool SelfCheck();

// A one-shot event with a bounded wait.
class Latch {
public:
  void Signal();
  bool WaitFor(std::chrono::milliseconds deadline);
  bool IsSet();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false; // guarded by mu_
};

// Ends the whole run when a stage outlasts its deadline: a hang must end the
// benchmark with a message (and its peers killed), not stall it. One stage at
// a time; arming again replaces the deadline.
void WatchdogArm(int seconds, const std::string& what);
void WatchdogDisarm();

// CPU seconds used so far by this process (all threads).
double ProcessCpuSeconds();

// Places the two sides of a cross-process figure on two different cores for
// as long as it lives: the calling thread (and the threads it creates, such
// as an endpoint's reader) on the first, every Peer started meanwhile on the
// second. Left alone, the scheduler often wakes a peer on the core of the
// thread that woke it, and two spinning sides then share one core for
// milliseconds at a time. Does nothing on a machine with a single core. A
// pair made while another lives takes that one's two cores and changes
// nothing.
class CorePair {
public:
  // The first two cores the caller may use.
  CorePair();
  // `host` and `peer` where the caller may use both, else as above. The same
  // core twice puts both sides on that one core.
  CorePair(int host, int peer);
  ~CorePair();
  CorePair(const CorePair&) = delete;
  CorePair& operator=(const CorePair&) = delete;
  std::string Describe() const;
  // The two cores, -1 when not pinned.
  int Host() const { return host_ >= 0 ? host_ : -1; }
  int PeerCore() const { return host_ >= 0 ? peer_ : -1; }

private:
  bool active_ = false; // this pair pinned, and restores the caller's cores

  int host_ = -1, peer_ = -1;
  unsigned char saved_[128] = {}; // the caller's cpu_set_t before the pinning
};

// The two cores the caller may use that were least busy over the next 200 ms
// (from /proc/stat), the idlest first; false where that cannot be read. On a
// machine shared with other work, a figure pinned there meets the least of it.
bool IdlestCores(int* first, int* second);

// Moves the calling thread to the second core of the CorePair that lives now
// (the one its Peers start on) for as long as it lives, and back after: the
// threads it creates meanwhile (an endpoint's worker, a reader) start there
// too. Does nothing while no CorePair lives.
class OnPeerCore {
public:
  OnPeerCore();
  ~OnPeerCore();
  OnPeerCore(const OnPeerCore&) = delete;
  OnPeerCore& operator=(const OnPeerCore&) = delete;

private:
  bool active_ = false;
  unsigned char saved_[128] = {}; // the caller's cpu_set_t before the move
};
// The second core of the CorePair that lives now, -1 when none does.
int PeerCoreNow();

// Keeps the calling thread, and the threads it creates meanwhile, on the first
// `count` cores it may use, for as long as it lives: a figure whose threads
// outnumber the cores then shows what they take from each other, the same in
// every round, instead of what the scheduler spreads over an idle machine.
// Does nothing when fewer cores are allowed.
class CoreSet {
public:
  explicit CoreSet(int count);
  ~CoreSet();
  CoreSet(const CoreSet&) = delete;
  CoreSet& operator=(const CoreSet&) = delete;
  std::string Describe() const;

private:
  bool active_ = false;
  std::string cores_;
  unsigned char saved_[128] = {}; // the caller's cpu_set_t before the pinning
};

// A peer process: this binary re-run as "--child ROLE ARGS...", with a
// control socket at descriptor kControlFd in the child. It dies with its
// parent (PR_SET_PDEATHSIG), so a killed run leaves no producer behind.
constexpr int kControlFd = 3;
class Peer {
public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Start(const std::string& role, const std::vector<std::string>& args);
  // One control byte each way; false on time-out or a closed peer.
  bool Send(char c);
  bool Expect(char c, std::chrono::milliseconds deadline);
  // Waits for a clean exit (status 0); kills the peer at the deadline.
  bool Finish(std::chrono::milliseconds deadline);
  void Kill();

private:
  int fd_ = -1;
  int pid_ = -1;
};
// The child's side of the control socket.
bool ControlSend(char c);
bool ControlExpect(char c, std::chrono::milliseconds deadline);

// Joins strings by appending.
template <class... Parts> std::string Cat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// A unique name for rings and shared objects of this run.
std::string UniqueName(const char* stem);

// A free loopback TCP port, as the system hands it out.
unsigned short FreePort();

} // namespace qzb

#endif // QZBENCH_BENCH_UTIL_H
