/*
 * Builds and checks reproducible test data, measures what the process still holds, and tallies
 * results for a closing report. Streams, tagged streams and frames are computed from a number and
 * a position, so the receiving side can recompute the expected bytes instead of storing them. A
 * Baseline takes descriptor, thread and heap counts at construction, and Back polls through
 * WaitUntil until they have settled or the deadline passes. The Count functions add to shared
 * atomic totals, which a googletest environment prints after the tests.
 */
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "stress/stress_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Part of every sanitizer run-time; the header that declares it does not
// come with this compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// The sanitizers replace malloc, so glibc's own statistics would not see the program's
// allocations; this selects the other branch of HeapInUse.
#define QZSTRESS_SANITIZER_HEAP 1
#endif

namespace stress {

// The variable is read once and cached, so later changes to it have no effect. The result stays in
// 1 to 100: unset, 0 or text without a leading number gives 1, and 250 gives 100.
int Scale() {
  static const int scale = [] {
    const char* s = std::getenv("QZ_STRESS_SCALE");
    const int v = s != nullptr ? std::atoi(s) : 1;
    return v < 1 ? 1 : (v > 100 ? 100 : v);
  }();
  return scale;
}

void FillStream(std::uint64_t stream, std::uint64_t pos, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(StreamByte(stream, pos + i));
}

// Chunk boundaries don't matter, because pos_ carries on from call to call. The first mismatch is
// final: later calls return false without looking at their data, and pos_ stays at the offset of
// the bad byte.
bool StreamCheck::Feed(const char* data, std::size_t n) {
  if (!ok_) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::uint8_t>(data[i]) != StreamByte(stream_, pos_)) {
      ok_ = false;
      return false;
    }
    ++pos_;
  }
  return true;
}

// The first kTagSize bytes carry the stream number, lowest byte first, and the content after them
// starts again at offset 0. With pos = kTagSize - 2 and n = 5, two tag bytes are written, then
// content bytes 0 to 2.
void FillTagged(std::uint64_t stream, std::uint64_t pos, char* out, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && pos + i < kTagSize; ++i)
    out[i] = static_cast<char>((stream >> (8 * (pos + i))) & 0xFF);
  if (i < n) FillStream(stream, pos + i - kTagSize, out + i, n - i);
}

// The tag may arrive split over several calls, so its bytes are collected in tag_ first. Content
// can only be left over once the tag is full, so check_ has been reset to the right stream before
// it is fed.
bool TaggedCheck::Feed(const char* data, std::size_t n) {
  if (!ok_) return false;
  const bool wasNamed = Named();
  std::size_t i = 0;
  while (i < n && have_ < kTagSize) tag_[have_++] = static_cast<unsigned char>(data[i++]);
  // True only in the call that completes the tag; resetting again later would throw away the
  // position check_ has reached.
  if (!wasNamed && Named()) {
    std::uint64_t id = 0;
    for (std::size_t k = 0; k < kTagSize; ++k) id |= static_cast<std::uint64_t>(tag_[k]) << (8 * k);
    check_.Reset(id);
  }
  if (i < n) ok_ = check_.Feed(data + i, n - i);
  return ok_;
}

namespace {

std::uint32_t Sum(const char* data, int len) {
  // FNV-1a: cheap, and any changed, moved or missing byte changes it.
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < len; ++i) h = (h ^ static_cast<std::uint8_t>(data[i])) * 16777619u;
  return h;
}

// Copied to and from the frame as raw memory, so both ends must share byte order and layout. The
// fields take 4 + 4 + 8 + 4 + 4 = 24 bytes without padding, and the assertion below ties that to
// kFrameHeader.
struct Header {
  std::uint32_t magic;
  std::uint32_t stream;
  std::uint64_t seq;
  std::int32_t length;
  std::uint32_t sum;
};
static_assert(sizeof(Header) == kFrameHeader);

} // namespace

// out must have room for len bytes, and len counts the header, so it must be at least
// kFrameHeader: a smaller value would turn into a huge unsigned fill size. A len of exactly
// kFrameHeader makes a frame with an empty payload.
void MakeFrame(char* out, int len, std::uint32_t stream, std::uint64_t seq) {
  Header h{kFrameMagic, stream, seq, len, 0};
  // Stream and sequence number are merged into one key so that frames differ in content: stream 1,
  // seq 5 gives 2^40 + 5. Keys stay distinct while seq is below 2^40 and stream below 2^24.
  FillStream((static_cast<std::uint64_t>(stream) << 40) ^ seq, 0, out + kFrameHeader,
             static_cast<std::size_t>(len - kFrameHeader));
  h.sum = Sum(out + kFrameHeader, len - kFrameHeader);
  std::memcpy(out, &h, sizeof h);
}

// Outputs are written only on success. The length must equal the stored one exactly, so a
// truncated frame or two joined together are refused before the payload is summed.
bool ReadFrame(const char* data, int len, std::uint32_t* stream, std::uint64_t* seq) {
  if (len < kFrameHeader) return false;
  Header h;
  // Copying avoids reading the fields through a pointer that may not be aligned for Header.
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kFrameMagic || h.length != len) return false;
  if (Sum(data + kFrameHeader, len - kFrameHeader) != h.sum) return false;
  *stream = h.stream;
  *seq = h.seq;
  return true;
}

// Both ends of the range are included, so blockSize must not be below kFrameHeader. The same
// generator state gives the same lengths.
int FrameLength(std::mt19937& rng, int blockSize) {
  return std::uniform_int_distribution<int>(kFrameHeader, blockSize)(rng);
}

bool RingObjectExists(const std::string& shareName) {
  struct stat st;
  return stat(("/dev/shm/QZ" + shareName).c_str(), &st) == 0;
}

namespace {
// Names starting with a dot are skipped, which drops "." and "..". A result of -1 means the
// directory could not be opened, as distinct from 0 for an empty one.
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
} // namespace

// The directory stream itself holds one descriptor while it is read.
int OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }

int ThreadCount() { return CountEntries("/proc/self/task"); }

std::size_t HeapInUse() {
#if defined(QZSTRESS_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  // Large blocks are mapped separately and counted in hblkhd, not in uordblks, so both are needed
  // to notice a big buffer left behind.
  return m.uordblks + m.hblkhd;
#endif
}

namespace {
// ThreadSanitizer starts a thread of its own with the process's first new
// thread; one thread made and joined first keeps it out of the difference.
int SettledThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}
} // namespace

Baseline::Baseline()
    : fds_(OpenDescriptors()), threads_(SettledThreadCount()), heap_(HeapInUse()) {}

::testing::AssertionResult Baseline::Back(std::chrono::milliseconds deadline) const {
  // First uses of stdio, locale and thread-local storage allocate once and
  // keep it; a receive buffer or ring left behind is far larger.
  constexpr std::size_t kAllowance = 256 * 1024;
  // Threads let go of from inside a listener call end on their own a moment
  // later, and a sanitizer's heap count may trail the frees of a thread that
  // has just ended; everything else is back once the endpoints are released.
  const bool settled = WaitUntil(
      [&] {
        // The comparisons are one-sided: ending with fewer resources than at the start also counts
        // as settled.
        return OpenDescriptors() <= fds_ && ThreadCount() <= threads_ &&
               HeapInUse() <= heap_ + kAllowance;
      },
      deadline);
  // Sampled before the failure message is built, since the message allocates memory of its own.
  const std::size_t heap = HeapInUse();
  if (settled) return ::testing::AssertionSuccess();
  // Adds one for each failed check, however many resources are over.
  CountLeak();
  return ::testing::AssertionFailure()
         << "descriptors " << fds_ << " -> " << OpenDescriptors() << ", threads " << threads_
         << " -> " << ThreadCount() << ", heap bytes " << heap_ << " -> " << heap;
}

// The predicate is tested before the clock, so it runs at least once even with a zero deadline,
// and once more after the last sleep. The call can therefore overrun the deadline by a sleep plus
// the predicate's own run time.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

namespace {

struct Figures {
  std::atomic<std::uint64_t> faults[kFaultKinds] = {};
  std::atomic<std::uint64_t> verified{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<int> clients{0};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> leaks{0};
};
Figures g_figures;

// Indexed by Fault, so the order must match that enumeration. Too few entries would still compile
// and leave null pointers for the report to print.
const char* const kFaultNames[kFaultKinds] = {"client reset mid-packet",
                                              "client half-close",
                                              "client stall mid-packet",
                                              "client killed (SIGKILL)",
                                              "connect/close storm conn",
                                              "connection over nine refused",
                                              "server Stop/Start cycle",
                                              "Send racing a disconnect",
                                              "server reset",
                                              "server close",
                                              "server stall",
                                              "Stop/Release racing delivery",
                                              "Stop/Release in listener",
                                              "producer killed (SIGKILL)",
                                              "consumer killed (SIGKILL)",
                                              "hostile ring word written",
                                              "ring of the wrong size",
                                              "attach during set-up",
                                              "ring start/stop cycle",
                                              "accept out of descriptors",
                                              "signal in a blocking call"};

// Prints the figures when the binary's tests have run, so a run of the whole
// binary gives the numbers the README quotes.
class FiguresPrinter : public ::testing::Environment {
public:
  void TearDown() override {
    const Figures& f = g_figures;
    std::printf("\n[stress] figures (scale %d)\n", Scale());
    std::printf("[stress]   clients held at once      %d\n", f.clients.load());
    std::printf("[stress]   start/stop cycles         %llu\n",
                static_cast<unsigned long long>(f.cycles.load()));
    for (int k = 0; k < kFaultKinds; ++k)
      if (f.faults[k].load() != 0)
        std::printf("[stress]   fault: %-28s %llu\n", kFaultNames[k],
                    static_cast<unsigned long long>(f.faults[k].load()));
    std::printf("[stress]   bytes verified            %llu\n",
                static_cast<unsigned long long>(f.verified.load()));
    std::printf("[stress]   bytes lost                %llu\n",
                static_cast<unsigned long long>(f.lost.load()));
    std::printf("[stress]   resource leaks            %llu\n",
                static_cast<unsigned long long>(f.leaks.load()));
    std::fflush(stdout);
  }
};
// Registration happens during static initialisation, before the tests run. Googletest takes
// ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_printer =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

} // namespace

void CountFault(Fault kind, std::uint64_t n) { g_figures.faults[kind] += n; }
void CountVerified(std::uint64_t bytes) { g_figures.verified += bytes; }
void CountLost(std::uint64_t bytes) { g_figures.lost += bytes; }
// Keeps a maximum where the other counters add: calls with 40, 100 and 70 leave 100. A failed
// exchange reloads cur, so the loop ends as soon as another thread has stored an equal or larger
// value.
void CountClients(int heldAtOnce) {
  int cur = g_figures.clients.load();
  while (heldAtOnce > cur && !g_figures.clients.compare_exchange_weak(cur, heldAtOnce)) {
  }
}
void CountCycles(std::uint64_t n) { g_figures.cycles += n; }
void CountLeak() { g_figures.leaks += 1; }

} // namespace stress
