// qzcomm_wine_wake: the Windows build's hand-over after idle, run under Wine
// (the figures are Wine's, not Windows'): one 64-byte block every 20 ms from
// a producer process to the library's consumer, beside a bare named-event
// hand-over between two processes at the same pace; and how long a 1 ms
// sleep lasts with Sleep(1) and with a high-resolution waitable timer.
// Every block carries its sequence number and is checked.
//
//   qzcomm_wine_wake [COUNT]
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "qzcomm.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// For Windows headers that lack the flag. A system that does not support it refuses to create the
// timer, which MeanSleepMs reports as not available.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// The sequence number sits in bytes 0 to 7 and the send time in bytes 8 to 15; the rest stays
// zero.
constexpr int kBlock = 64;
constexpr DWORD kSpacingMs = 20;

// Both processes stamp with this clock, and the performance counter is system-wide, so a send time
// from one can be subtracted from an arrival time in the other.
std::int64_t NowNs() {
  static const std::int64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  // Whole seconds and the remainder are scaled apart to avoid overflow. At 10 MHz, 25000003 ticks
  // give 2 s plus 5000003 * 10^9 / 10^7 = 500000300 ns. Multiplying the full count by 10^9 would
  // overflow 64 bits after about 922 s of ticks.
  return static_cast<std::int64_t>(c.QuadPart / freq * 1000000000 +
                                   c.QuadPart % freq * 1000000000 / freq);
}

// Paced by a busy wait, as the Linux bench's producers are, so the pace is
// the same whatever the timer does.
void WaitUntil(std::int64_t t) {
  while (NowNs() < t) {
  }
}

struct Quantiles {
  double p50 = 0, p99 = 0;
};
// Picks by index from the sorted copy: 200 samples give v[100] for p50 and v[198] for p99, in
// microseconds. No samples give zeros.
Quantiles Of(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  Quantiles q;
  if (v.empty()) return q;
  q.p50 = static_cast<double>(v[v.size() / 2]) / 1e3;
  q.p99 = static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]) / 1e3;
  return q;
}

// Runs this same program again with other arguments. The quotes keep a path with spaces in one
// piece. No handles are inherited, so the child opens what it needs by name. On success the caller
// owns the two handles in pi and must pass them to EndChild.
bool StartChild(const std::string& args, PROCESS_INFORMATION* pi) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" " + args;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  return CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        pi) != 0;
}

// Succeeds only if the child ended by itself within 60 s with exit code 0. It closes both handles,
// so call it once per child.
bool EndChild(PROCESS_INFORMATION& pi) {
  const bool ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  // Starts as a failure, in case the exit code cannot be read.
  DWORD code = 1;
  if (!ended) TerminateProcess(pi.hProcess, 9);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return ended && code == 0;
}

class Quiet final : public IClientListener {
public:
  void OnConnect() override {}
  void OnRecv(const char*, int) override {}
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}
};

class Sink final : public IServerListener {
public:
  // Sized up front so that OnRecv does not allocate while latencies are being taken.
  explicit Sink(int count) : samples(static_cast<std::size_t>(count)) {}
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int) override {
    // Read first, so the checks below do not add to the latency.
    const std::int64_t now = NowNs();
    std::int64_t seq = 0, sent = 0;
    if (len != kBlock) {
      bad = true;
      return;
    }
    std::memcpy(&seq, data, 8);
    std::memcpy(&sent, data + 8, 8);
    // The number must equal the count so far, so a lost, repeated or reordered block sets bad. The
    // second test keeps a surplus block from writing past the vector.
    if (seq != got.load() || seq >= static_cast<std::int64_t>(samples.size())) {
      bad = true;
      return;
    }
    samples[static_cast<std::size_t>(seq)] = now - sent;
    // Raised after the sample is stored, so a thread that reads got == count also sees every
    // sample.
    ++got;
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  std::vector<std::int64_t> samples;
  std::atomic<std::int64_t> got{0};
  std::atomic<bool> bad{false};
};

// child lib NAME COUNT: the library's producer.
int ChildLib(const char* name, int count) {
  Quiet quiet;
  IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, &quiet);
  // Exit code 2 stands for a failed set-up and 3 for a failed send; EndChild treats both as
  // failure.
  if (producer == nullptr || producer->Start(nullptr, 0, name, kBlock) != ERR_OK) return 2;
  char block[kBlock] = {};
  // Leaves 200 ms before the first block, so it too arrives after an idle spell.
  std::int64_t next = NowNs() + 200000000;
  for (std::int64_t seq = 0; seq < count; ++seq) {
    WaitUntil(next);
    // Steps from the schedule, not from the current time, so one late send does not delay all the
    // later ones.
    next += kSpacingMs * 1000000;
    const std::int64_t now = NowNs();
    std::memcpy(block, &seq, 8);
    std::memcpy(block + 8, &now, 8);
    if (producer->Send(block, kBlock, 0, 0) != kBlock) return 3;
  }
  Sleep(200);
  QZComm_Release(producer);
  return 0;
}

// Lies in the mapping used by both processes. The producer writes sentNs before seq, and the
// consumer reads them in the reverse order.
struct Shared {
  std::int64_t seq;
  std::int64_t sentNs;
};

// child event NAME COUNT: the bare hand-over, a mapping and an event.
int ChildEvent(const char* name, int count) {
  // Opens by name, so the parent must have created the mapping and the event before starting this
  // process.
  HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (std::string(name) + "-m").c_str());
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(name) + "-e").c_str());
  if (map == nullptr || event == nullptr) return 2;
  auto* shared =
      static_cast<Shared*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
  if (shared == nullptr) return 2;
  std::int64_t next = NowNs() + 200000000;
  for (std::int64_t seq = 0; seq < count; ++seq) {
    WaitUntil(next);
    next += kSpacingMs * 1000000;
    std::atomic_ref<std::int64_t>(shared->sentNs).store(NowNs(), std::memory_order_relaxed);
    // The release store pairs with the consumer's acquire load: whoever sees the new seq also sees
    // its send time. SetEvent comes last, so the woken side finds both in place.
    std::atomic_ref<std::int64_t>(shared->seq).store(seq + 1, std::memory_order_release);
    SetEvent(event);
  }
  return 0;
}

bool RunLib(int count, Quantiles* q) {
  // The process id keeps the names of two simultaneous runs apart.
  const std::string name = "qzww" + std::to_string(GetCurrentProcessId());
  Sink sink(count);
  IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &sink);
  // The consumer is started before the child, so it is there when the producer starts.
  if (consumer == nullptr || consumer->Start(nullptr, 0, name.c_str(), kBlock) != ERR_OK)
    return false;
  PROCESS_INFORMATION pi{};
  if (!StartChild("child lib " + name + " " + std::to_string(count), &pi)) return false;
  // Blocks are collected in sink during this wait. 200 blocks take about 0.2 + 199 * 0.02 + 0.2 =
  // 4.4 s of the 60 s allowed; a count near 3000 would exceed it.
  const bool ended = EndChild(pi);
  // Allows up to 10 s for blocks still under way after the producer has ended.
  const std::int64_t deadline = NowNs() + 10000000000LL;
  while (sink.got.load() < count && NowNs() < deadline) Sleep(10);
  QZComm_Release(consumer);
  if (!ended || sink.bad || sink.got.load() != count) return false;
  *q = Of(sink.samples);
  return true;
}

bool RunEvent(int count, Quantiles* q) {
  const std::string name = "Local\\qzwe" + std::to_string(GetCurrentProcessId());
  // A new mapping backed by the paging file starts zeroed, so seq begins at 0 and matches seen
  // below.
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                  (name + "-m").c_str());
  // Auto-reset and initially unset: each successful wait uses up one signal.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, (name + "-e").c_str());
  if (map == nullptr || event == nullptr) return false;
  auto* shared =
      static_cast<Shared*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
  PROCESS_INFORMATION pi{};
  if (shared == nullptr || !StartChild("child event " + name + " " + std::to_string(count), &pi))
    return false;
  std::vector<std::int64_t> samples;
  std::int64_t seen = 0;
  while (seen < count) {
    if (WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) break;
    const std::int64_t now = NowNs();
    const std::int64_t s =
        std::atomic_ref<std::int64_t>(shared->seq).load(std::memory_order_acquire);
    // Two signals before a wait merge into one, and seq would then be seen + 2. That counts as a
    // failure, because the first block's send time has been overwritten.
    if (s != seen + 1) break;
    samples.push_back(now - std::atomic_ref<std::int64_t>(shared->sentNs).load());
    seen = s;
  }
  const bool ended = EndChild(pi);
  UnmapViewOfFile(shared);
  CloseHandle(map);
  CloseHandle(event);
  if (!ended || seen != count) return false;
  *q = Of(samples);
  return true;
}

// With highResolution false it uses Sleep(1) and leaves *available untouched. The mean covers 200
// sleeps, including the cost of the calls.
double MeanSleepMs(bool highResolution, bool* available) {
  HANDLE timer = nullptr;
  if (highResolution) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   TIMER_ALL_ACCESS);
    *available = timer != nullptr;
    if (timer == nullptr) return 0;
  }
  constexpr int kSleeps = 200;
  const std::int64_t t0 = NowNs();
  for (int i = 0; i < kSleeps; ++i) {
    if (timer == nullptr) {
      Sleep(1);
    } else {
      LARGE_INTEGER due;
      // Due times count in units of 100 ns and a negative one is relative to now: 10000 * 100 ns =
      // 1 ms.
      due.QuadPart = -10000; // 1 ms, relative
      SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
      // The 100 ms limit keeps a timer that does not fire from hanging the run.
      WaitForSingleObject(timer, 100);
    }
  }
  const std::int64_t t1 = NowNs();
  if (timer != nullptr) CloseHandle(timer);
  return static_cast<double>(t1 - t0) / kSleeps / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  // StartChild's command lines arrive here as child, kind, name and count. Any kind other than lib
  // runs the event producer.
  if (argc >= 5 && std::strcmp(argv[1], "child") == 0) {
    const int count = std::atoi(argv[4]);
    return std::strcmp(argv[2], "lib") == 0 ? ChildLib(argv[3], count) : ChildEvent(argv[3], count);
  }
  const int count = argc >= 2 ? std::atoi(argv[1]) : 200;
  // A second argument sets the number of rounds.
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 3;
  std::printf("Wine (the Windows build under Wine, not Windows): 64 B every %lu ms, %d blocks, "
              "%d interleaved rounds\n",
              static_cast<unsigned long>(kSpacingMs), count, rounds);
  bool ok = true;
  // Both hand-overs run in every round, so slow changes in machine load touch both. A failed round
  // is marked and the rest still run.
  for (int r = 0; r < rounds; ++r) {
    Quantiles lib, ev;
    const bool libOk = RunLib(count, &lib);
    const bool evOk = RunEvent(count, &ev);
    ok = ok && libOk && evOk;
    std::printf("round %d: library p50 %.1f us p99 %.1f us%s | bare event hand-over p50 %.1f us "
                "p99 %.1f us%s | ratio p50 %.2fx p99 %.2fx\n",
                r + 1, lib.p50, lib.p99, libOk ? "" : " (FAILED)", ev.p50, ev.p99,
                evOk ? "" : " (FAILED)", ev.p50 > 0 ? lib.p50 / ev.p50 : 0,
                ev.p99 > 0 ? lib.p99 / ev.p99 : 0);
  }
  bool hr = false;
  const double plain = MeanSleepMs(false, &hr);
  // This call sets hr; the exit code depends on the hand-overs alone, not on whether the timer
  // exists.
  const double precise = MeanSleepMs(true, &hr);
  std::printf("1 ms sleep: Sleep(1) lasts %.2f ms; high-resolution waitable timer %s", plain,
              hr ? "" : "not available\n");
  if (hr) std::printf("lasts %.2f ms\n", precise);
  return ok ? 0 : 1;
}
