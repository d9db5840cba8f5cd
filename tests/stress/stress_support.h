// Shared pieces of the fault and load suite: scaled counts, byte streams that
// tell their own position, framed ring blocks, the process's resource counts
// before and after a scenario, and the figures the suite prints at the end.
//
// Include after every standard and GoogleTest header (the platform seam
// renames a few socket names).
#ifndef QZSTRESS_STRESS_SUPPORT_H
#define QZSTRESS_STRESS_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// QZ_STRESS_SCALE (1 by default, at most 100) multiplies every count and
// duration of the suite: the short form runs with 1 in the test command,
// `make stress` with more.
int Scale();

// Byte `pos` of stream `stream`: a mix of both, so that a lost, repeated or
// moved byte shows at once.
inline std::uint8_t StreamByte(std::uint64_t stream, std::uint64_t pos) {
  std::uint64_t z = stream * 0x9E3779B97F4A7C15ull + pos;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>((z ^ (z >> 31)) >> 24);
}
void FillStream(std::uint64_t stream, std::uint64_t pos, char* out, std::size_t n);

// Checks bytes against one stream from its start. Bytes after the first wrong
// one are not checked further.
class StreamCheck {
public:
  explicit StreamCheck(std::uint64_t stream = 0) : stream_(stream) {}
  void Reset(std::uint64_t stream) { *this = StreamCheck(stream); }
  // False once any byte has been wrong.
  bool Feed(const char* data, std::size_t n);
  bool Ok() const { return ok_; }
  std::uint64_t Bytes() const { return pos_; }
  std::uint64_t Stream() const { return stream_; }

private:
  std::uint64_t stream_;
  std::uint64_t pos_ = 0;
  bool ok_ = true;
};

// A connection stream that names itself: an 8-byte stream number, then that
// stream's bytes. Lets a receiver check connections whose order of arrival it
// does not know.
constexpr std::size_t kTagSize = 8;
void FillTagged(std::uint64_t stream, std::uint64_t pos, char* out, std::size_t n);
class TaggedCheck {
public:
  bool Feed(const char* data, std::size_t n);
  bool Ok() const { return ok_; }
  bool Named() const { return have_ == kTagSize; }
  std::uint64_t Stream() const { return check_.Stream(); }
  // Payload bytes checked, the tag not included.
  std::uint64_t Bytes() const { return check_.Bytes(); }

private:
  unsigned char tag_[kTagSize] = {};
  std::size_t have_ = 0;
  StreamCheck check_;
  bool ok_ = true;
};

// A ring block that carries its own stream, sequence number, length and a
// checksum, filling `len` bytes (at least kFrameHeader).
constexpr int kFrameHeader = 24;
constexpr std::uint32_t kFrameMagic = 0x51A7F00Du;
void MakeFrame(char* out, int len, std::uint32_t stream, std::uint64_t seq);
// Whether data/len is a whole, intact frame; its stream and sequence number.
bool ReadFrame(const char* data, int len, std::uint32_t* stream, std::uint64_t* seq);
// A length in [kFrameHeader, blockSize] drawn from rng.
int FrameLength(std::mt19937& rng, int blockSize);

// Whether the POSIX object behind ring `shareName` exists in /dev/shm.
bool RingObjectExists(const std::string& shareName);

// Resource counts of this process.
int OpenDescriptors();
int ThreadCount();
// Heap bytes in use (the sanitizer's count in sanitized builds).
std::size_t HeapInUse();

// The process's descriptors, threads and heap when it was made; Back() waits
// (bounded) until descriptors and threads are back to those counts and the
// heap within a small allowance for the run-time's lazy first allocations.
class Baseline {
public:
  Baseline();
  ::testing::AssertionResult Back(std::chrono::milliseconds deadline = 10s) const;

private:
  int fds_;
  int threads_;
  std::size_t heap_;
};

// Waits until pred() holds or the deadline passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 30s);

// The figures of one run, printed when the binary ends.
enum Fault {
  kFaultReset,
  kFaultHalfClose,
  kFaultStall,
  kFaultKill,
  kFaultStorm,
  kFaultRefused,
  kFaultStopStart,
  kFaultSendRace,
  kFaultServerReset,
  kFaultServerClose,
  kFaultServerStall,
  kFaultStopRace,
  kFaultInsideListener,
  kFaultProducerKill,
  kFaultConsumerKill,
  kFaultHostileWord,
  kFaultWrongSize,
  kFaultSetUpRace,
  kFaultRingCycle,
  kFaultNoDescriptors,
  kFaultSignal,
  kFaultKinds
};
void CountFault(Fault kind, std::uint64_t n = 1);
void CountVerified(std::uint64_t bytes);
// Bytes a well-behaved peer sent that did not arrive intact.
void CountLost(std::uint64_t bytes);
void CountClients(int heldAtOnce);
void CountCycles(std::uint64_t n);
void CountLeak();

} // namespace stress

#endif // QZSTRESS_STRESS_SUPPORT_H
