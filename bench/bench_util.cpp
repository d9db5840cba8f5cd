#include "bench_util.h"

#include "qz_shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qzb {

// argv[0] is already the ring's name, not the program's. Text without leading digits reads as 0,
// and a mode other than "latency" means bulk.
bool ParseProducerArgs(int argc, char** argv, ProducerArgs* out) {
  if (argc < 6) return false;
  out->name = argv[0];
  out->blockSize = std::strtoull(argv[1], nullptr, 10);
  out->warm = std::strtoull(argv[2], nullptr, 10);
  out->count = std::strtoull(argv[3], nullptr, 10);
  out->latency = std::strcmp(argv[4], "latency") == 0;
  out->spacing = std::strtoll(argv[5], nullptr, 10);
  return true;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

namespace {
std::atomic<bool> g_failed{false};
} // namespace

void Fail(const char* fmt, ...) {
  g_failed.store(true);
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "bench: FAILED: %s\n", line);
}

bool Failed() { return g_failed.load(); }

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "bench: cannot map %zu bytes: %s\n", size, std::strerror(errno));
    std::_Exit(2);
  }
  data_ = static_cast<char*>(p);
  // Anonymous pages already read as zero; writing them makes the kernel back each page now instead
  // of during a measurement.
  std::memset(data_, 0, size_);
}

PageBuffer::~PageBuffer() {
  if (data_) munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  // Without this test a self-move would unmap the buffer and then keep a pointer to it.
  if (this != &o) {
    if (data_) munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void FillStream(uint64_t offset, char* p, size_t n) { qzshared::FillPattern(p, n, offset); }

bool CheckStream(uint64_t offset, const char* p, size_t n) {
  return qzshared::CheckPattern(p, n, offset) == n;
}

void StampStream(uint64_t offset, char* p, size_t n) {
  for (uint64_t q = (offset + kStampSpacing - 1) / kStampSpacing * kStampSpacing; q < offset + n;
       q += kStampSpacing)
    FillStream(q, p + (q - offset), static_cast<size_t>(std::min<uint64_t>(8, offset + n - q)));
}

bool CheckStamps(uint64_t offset, const char* p, size_t n) {
  for (uint64_t q = (offset + kStampSpacing - 1) / kStampSpacing * kStampSpacing; q < offset + n;
       q += kStampSpacing)
    if (!CheckStream(q, p + (q - offset),
                     static_cast<size_t>(std::min<uint64_t>(8, offset + n - q))))
      return false;
  return true;
}

// XOR with a constant keeps stamps of different sequences different, and block 0 gets a nonzero
// stamp, so zeroed memory does not pass for it.
uint64_t BlockStamp(uint64_t seq) { return seq ^ 0xC3A5C3A5C3A5C3A5ull; }

BlockSource::BlockSource(size_t blockSize) : blockSize_(blockSize) {
  for (int j = 0; j < kBlockSources; ++j) {
    buf_[j] = PageBuffer(blockSize);
    FillStream(static_cast<uint64_t>(j) * blockSize, buf_[j].data(), blockSize);
  }
}

// Blocks whose sequences differ by a multiple of 3 share one buffer: 4, 7 and 10 all use buf_[1].
// The pointer therefore holds block 7 only until Block(10) overwrites the stamp; the bytes after
// the stamp stay as the constructor filled them.
const char* BlockSource::Block(uint64_t seq) {
  char* b = buf_[seq % kBlockSources].data();
  const uint64_t stamp = BlockStamp(seq);
  std::memcpy(b, &stamp, kStampBytes);
  return b;
}

bool CheckBlock(uint64_t seq, const char* p, size_t n, size_t blockSize) {
  if (n != blockSize || n < kStampBytes) return false;
  uint64_t stamp;
  std::memcpy(&stamp, p, kStampBytes);
  if (stamp != BlockStamp(seq)) return false;
  // The stamp covers the first 8 stream bytes of the source, so checking starts after it. For seq
  // 7 and 1024-byte blocks this is 1 * 1024 + 8 = 1032.
  const uint64_t base = (seq % kBlockSources) * blockSize + kStampBytes;
  return CheckStream(base, p + kStampBytes, n - kStampBytes);
}

bool CheckStamp(uint64_t seq, const char* p, size_t n, size_t blockSize) {
  if (n != blockSize || n < kStampBytes) return false;
  uint64_t stamp;
  std::memcpy(&stamp, p, kStampBytes);
  return stamp == BlockStamp(seq);
}

// n must be at least kTimedHeader, or the unsigned subtraction below wraps. Unlike BlockSource,
// each sequence has its own stream range: block 9 of 64 bytes starts its pattern at 9 * 64 + 16 =
// 592.
void FillTimedBlock(uint64_t seq, int64_t sentNs, char* p, size_t n) {
  const uint64_t stamp = BlockStamp(seq);
  std::memcpy(p, &stamp, 8);
  std::memcpy(p + 8, &sentNs, 8);
  FillStream(seq * n + kTimedHeader, p + kTimedHeader, n - kTimedHeader);
}

bool CheckTimedBlock(uint64_t seq, const char* p, size_t n, int64_t* sentNs) {
  if (n < kTimedHeader) return false;
  uint64_t stamp;
  std::memcpy(&stamp, p, 8);
  std::memcpy(sentNs, p + 8, 8);
  return stamp == BlockStamp(seq) &&
         CheckStream(seq * n + kTimedHeader, p + kTimedHeader, n - kTimedHeader);
}

bool SelfCheck() {
  constexpr size_t kLen = 4099; // odd, so head, words and tail all occur
  constexpr uint64_t kAt = 101; // not word aligned
  std::vector<char> b(kLen);
  FillStream(kAt, b.data(), kLen);
  bool ok = CheckStream(kAt, b.data(), kLen) && !CheckStream(kAt + 1, b.data(), kLen) &&
            !CheckStream(kAt + 8, b.data(), kLen) && !CheckStream(kAt - 8, b.data(), kLen);
  for (size_t at : {size_t{0}, size_t{3}, size_t{2048}, kLen - 1}) {
    b[at] ^= 0x10;
    ok = ok && !CheckStream(kAt, b.data(), kLen);
    b[at] ^= 0x10;
  }
  // The stamped stream: a stamp moved by one word, or a range shifted by a
  // page, is caught; bytes between stamps are not looked at.
  std::vector<char> st(3 * kStampSpacing + 5);
  StampStream(kAt, st.data(), st.size());
  ok = ok && CheckStamps(kAt, st.data(), st.size()) &&
       !CheckStamps(kAt + 8, st.data(), st.size()) &&
       !CheckStamps(kAt + kStampSpacing, st.data(), st.size());
  BlockSource src(1024);
  ok = ok && CheckBlock(7, src.Block(7), 1024, 1024);
  // The content a slot held one lap earlier, and a block of the right
  // sequence with one wrong byte.
  ok = ok && !CheckBlock(7 + 64, src.Block(7), 1024, 1024) &&
       !CheckBlock(7, src.Block(7), 1000, 1024);
  std::vector<char> copy(src.Block(7), src.Block(7) + 1024);
  copy[777] ^= 1;
  ok = ok && !CheckBlock(7, copy.data(), 1024, 1024);
  // The stamp-only check: the right block passes, also with its bytes after
  // the stamp wrong; a stale lap, a neighbour, a short block or one flipped
  // stamp byte fail it.
  ok = ok && CheckStamp(7, copy.data(), 1024, 1024) &&
       !CheckStamp(7 + 64, copy.data(), 1024, 1024) && !CheckStamp(8, copy.data(), 1024, 1024) &&
       !CheckStamp(6, copy.data(), 1024, 1024) && !CheckStamp(7, copy.data(), 1000, 1024);
  for (size_t at = 0; at < kStampBytes; ++at) {
    copy[at] ^= 0x40;
    ok = ok && !CheckStamp(7, copy.data(), 1024, 1024);
    copy[at] ^= 0x40;
  }
  std::vector<char> timed(64);
  int64_t sent = 0;
  FillTimedBlock(9, 12345, timed.data(), timed.size());
  ok = ok && CheckTimedBlock(9, timed.data(), timed.size(), &sent) && sent == 12345 &&
       !CheckTimedBlock(10, timed.data(), timed.size(), &sent);
  timed[40] ^= 1;
  ok = ok && !CheckTimedBlock(9, timed.data(), timed.size(), &sent);
  if (!ok) Fail("the data checks accept wrong bytes: no figure of this run can be trusted");
  return ok;
}

void Latch::Signal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

// The predicate makes a Signal that came before the wait count, and keeps a spurious wake-up from
// ending it. False means the deadline passed with the latch unset.
bool Latch::WaitFor(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [this] { return set_; });
}

bool Latch::IsSet() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

namespace {

// Written by the main thread before alarm() arms the signal; read only by the
// SIGALRM handler, which runs after the write (same thread or a later one).
char g_watchdogLabel[160];
constexpr int kMaxPeers = 16;
// Peer pids for the handler to kill; slots are written by the thread that
// starts or reaps a peer, read by the handler (lock-free atomics only).
std::atomic<int> g_peerPids[kMaxPeers];

// Runs in signal context, possibly while another thread holds the stdio or heap lock, so it uses
// write, kill and _exit rather than fprintf and exit. Peers are killed before this process ends.
void OnWatchdog(int) {
  static const char head[] = "bench: FAILED: time-out in ";
  ssize_t ignored = write(2, head, sizeof head - 1);
  ignored = write(2, g_watchdogLabel, std::strlen(g_watchdogLabel));
  ignored = write(2, "\n", 1);
  (void)ignored;
  for (auto& pid : g_peerPids) {
    const int p = pid.load();
    if (p > 0) kill(p, SIGKILL);
  }
  _exit(2);
}

void RegisterPeer(int pid) {
  for (auto& slot : g_peerPids) {
    // A failed exchange stores the slot's current pid in this variable, so it must start at 0
    // again for each slot.
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void UnregisterPeer(int pid) {
  for (auto& slot : g_peerPids) {
    int p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

} // namespace

void WatchdogArm(int seconds, const std::string& what) {
  // A pending alarm is cancelled first, so the handler cannot fire while the label is half
  // rewritten.
  alarm(0);
  std::snprintf(g_watchdogLabel, sizeof g_watchdogLabel, "%s (over %d s)", what.c_str(), seconds);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnWatchdog;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(static_cast<unsigned>(seconds));
}

void WatchdogDisarm() { alarm(0); }

double ProcessCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

namespace {

// The cores of the CorePair that lives now (-1 for none): every Peer starts
// on the peer's. Written and read by the thread that runs the figures only.
int g_hostCore = -1;
// The core every Peer starts on while a CorePair lives; -1 for no pinning.
// Written and read by the thread that runs the figures only.
int g_peerCore = -1;

} // namespace

CorePair::CorePair() : CorePair(-1, -1) {}

CorePair::CorePair(int host, int peer) {
  if (g_peerCore >= 0) {
    // Inside another pair (a figure of a pinned group): its two cores, which
    // stay pinned until it ends. Pinning again would find the caller on one
    // core and leave both sides of the figure on the peer's.
    host_ = g_hostCore;
    peer_ = g_peerCore;
    return;
  }
  cpu_set_t now;
  static_assert(sizeof now <= sizeof saved_);
  if (sched_getaffinity(0, sizeof now, &now) != 0) return;
  std::memcpy(saved_, &now, sizeof now);
  int found[2] = {host, peer};
  if (host < 0 || peer < 0 || host >= CPU_SETSIZE || peer >= CPU_SETSIZE ||
      !CPU_ISSET(host, &now) || !CPU_ISSET(peer, &now)) {
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
      if (CPU_ISSET(c, &now)) found[n++] = c;
    if (n < 2) return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(found[0], &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  host_ = found[0];
  peer_ = found[1];
  active_ = true;
  g_hostCore = host_;
  g_peerCore = peer_;
}

CorePair::~CorePair() {
  if (!active_) return;
  cpu_set_t old;
  std::memcpy(&old, saved_, sizeof old);
  sched_setaffinity(0, sizeof old, &old);
  g_hostCore = -1;
  g_peerCore = -1;
}

bool IdlestCores(int* first, int* second) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  // Busy jiffies of every core, from /proc/stat's "cpuN" lines.
  auto sample = [](std::vector<long long>* busy) {
    busy->assign(CPU_SETSIZE, -1);
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      int c = 0;
      long long v[8] = {};
      if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &c, &v[0], &v[1],
                      &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 9 &&
          c >= 0 && c < CPU_SETSIZE)
        (*busy)[static_cast<size_t>(c)] = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
    std::fclose(f);
    return true;
  };
  std::vector<long long> before, after;
  if (!sample(&before)) return false;
  SleepMs(200);
  if (!sample(&after)) return false;
  int best[2] = {-1, -1};
  long long used[2] = {0, 0};
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    const size_t i = static_cast<size_t>(c);
    if (!CPU_ISSET(c, &allowed) || before[i] < 0 || after[i] < 0) continue;
    const long long u = after[i] - before[i];
    if (best[0] < 0 || u < used[0]) {
      best[1] = best[0];
      used[1] = used[0];
      best[0] = c;
      used[0] = u;
    } else if (best[1] < 0 || u < used[1]) {
      best[1] = c;
      used[1] = u;
    }
  }
  if (best[1] < 0) return false;
  *first = best[0];
  *second = best[1];
  return true;
}

OnPeerCore::OnPeerCore() {
  const int core = PeerCoreNow();
  if (core < 0) return;
  cpu_set_t now;
  static_assert(sizeof now <= sizeof saved_);
  if (sched_getaffinity(0, sizeof now, &now) != 0) return;
  std::memcpy(saved_, &now, sizeof now);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  active_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

OnPeerCore::~OnPeerCore() {
  if (!active_) return;
  cpu_set_t old;
  std::memcpy(&old, saved_, sizeof old);
  sched_setaffinity(0, sizeof old, &old);
}

int PeerCoreNow() { return g_peerCore; }

std::string CorePair::Describe() const {
  if (host_ < 0) return "not pinned";
  return Cat("consumer on core ", std::to_string(host_), ", producer on core ",
             std::to_string(peer_));
}

CoreSet::CoreSet(int count) {
  cpu_set_t now;
  static_assert(sizeof now <= sizeof saved_);
  if (sched_getaffinity(0, sizeof now, &now) != 0) return;
  std::memcpy(saved_, &now, sizeof now);
  cpu_set_t some;
  CPU_ZERO(&some);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < count; ++c)
    if (CPU_ISSET(c, &now)) {
      CPU_SET(c, &some);
      cores_ += Cat(n ? "," : "", std::to_string(c));
      ++n;
    }
  if (n < count || sched_setaffinity(0, sizeof some, &some) != 0) return;
  active_ = true;
}

CoreSet::~CoreSet() {
  if (!active_) return;
  cpu_set_t old;
  std::memcpy(&old, saved_, sizeof old);
  sched_setaffinity(0, sizeof old, &old);
}

std::string CoreSet::Describe() const { return active_ ? Cat("cores ", cores_) : "not pinned"; }

namespace {

bool WaitReadable(int fd, std::chrono::milliseconds deadline) {
  const int64_t end = NowNs() + deadline.count() * 1000000;
  for (;;) {
    const int64_t left = (end - NowNs()) / 1000000;
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The division above drops the fraction, so one millisecond is added; otherwise the last part
    // of a millisecond would be spent in zero-length polls. Time left is recomputed on each pass,
    // so interruptions do not extend the deadline.
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool SendByte(int fd, char c) {
  for (;;) {
    const ssize_t n = send(fd, &c, 1, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ExpectByte(int fd, char c, std::chrono::milliseconds deadline) {
  if (!WaitReadable(fd, deadline)) return false;
  char got = 0;
  for (;;) {
    // A closed peer also makes the socket readable; recv then gives 0 and the result is false.
    const ssize_t n = recv(fd, &got, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && got == c;
  }
}

} // namespace

Peer::~Peer() {
  if (pid_ > 0) Kill();
  if (fd_ >= 0) close(fd_);
}

bool Peer::Start(const std::string& role, const std::vector<std::string>& args) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> all = {"qzcomm_bench", "--child", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  cpu_set_t core;
  CPU_ZERO(&core);
  const bool pin = g_peerCore >= 0;
  if (pin) CPU_SET(g_peerCore, &core);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the changed
    // parent pid is checked here.
    if (getppid() != parent) _exit(98);
    if (pin) sched_setaffinity(0, sizeof core, &core);
    // Both sockets are close-on-exec. dup2 gives a copy without that flag, but does nothing when
    // source and target are equal, so in that case the flag is cleared by hand.
    if (sv[1] == kControlFd) {
      fcntl(kControlFd, F_SETFD, 0);
    } else if (dup2(sv[1], kControlFd) < 0) {
      _exit(97);
    }
    execv("/proc/self/exe", argv.data());
    _exit(96);
  }
  // While the parent held the child's end open, the child's exit would not show as end of file on
  // fd_.
  close(sv[1]);
  fd_ = sv[0];
  pid_ = pid;
  RegisterPeer(pid);
  return true;
}

bool Peer::Send(char c) { return fd_ >= 0 && SendByte(fd_, c); }

bool Peer::Expect(char c, std::chrono::milliseconds deadline) {
  return fd_ >= 0 && ExpectByte(fd_, c, deadline);
}

// Polls each millisecond, since waitpid has no time-out. After reaping, pid_ becomes -1, so a
// later Kill or the destructor cannot signal a pid the system may have reused.
bool Peer::Finish(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return false;
  const int64_t end = NowNs() + deadline.count() * 1000000;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      UnregisterPeer(pid_);
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (NowNs() > end) {
      Kill();
      return false;
    }
    SleepMs(1);
  }
}

void Peer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  UnregisterPeer(pid_);
  pid_ = -1;
}

bool ControlSend(char c) { return SendByte(kControlFd, c); }

bool ControlExpect(char c, std::chrono::milliseconds deadline) {
  return ExpectByte(kControlFd, c, deadline);
}

// The pid separates processes running at once, the counter separates calls within one: "qzb" in
// process 4242 gives "qzb4242_0", then "qzb4242_1".
std::string UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return Cat(stem, std::to_string(getpid()), "_", std::to_string(counter++));
}

unsigned short FreePort() { return qzshared::FreeLoopbackPort(); }

} // namespace qzb
