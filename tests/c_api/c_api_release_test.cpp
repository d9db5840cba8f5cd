// A release made outside any callback while calls of other threads on the
// handle are in progress: it waits for the last of them to end (which wakes
// it), without waking now and then in the meantime, and frees the handle
// only after them. Each case runs as its own test (c_api_release_test CASE).
#include <qzcomm_c.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace {

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kSkipped = 77;

int failures = 0;
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

template <class Pred> bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The calls racing a release: a send on a TCP client that was never started
// fails inside the core, which says so through on_log on the caller's thread
// before the call returns. Each caller marks that it is inside (so the call
// has begun before the release), lingers a varying while, and marks that its
// callback has returned; the rest of its call (the way out of the core and
// of the interface) races the release.
struct Round {
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  std::atomic<int> linger{0};
};

thread_local bool tMarked = false;

void QZCOMM_C_CALL MarkInside(void* user, const char*, int) {
  auto* round = static_cast<Round*>(user);
  if (tMarked) return;
  tMarked = true;
  round->inside.fetch_add(1);
  // 0 to a few microseconds, different for each caller and round.
  const int spins = round->linger.fetch_add(37) % 2000;
  std::atomic<int> spun{0};
  for (int i = 0; i < spins; ++i) spun.fetch_add(1, std::memory_order_relaxed);
  round->left.fetch_add(1);
}

void ReleaseRacesTheEndOfOtherThreadsCalls() {
  constexpr int kRounds = 300;
  constexpr int kCallers = 4;
  const qzcomm_callbacks cb = {nullptr, nullptr, nullptr, nullptr, MarkInside};
  tMarked = true; // a line the release raises here is none of the callers'
  for (int r = 0; r < kRounds && failures == 0; ++r) {
    Round round;
    qzcomm_endpoint* client = qzcomm_tcp_client_create(&cb, &round);
    CHECK(client != nullptr);
    if (client == nullptr) return;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([client] {
        tMarked = false;
        (void)qzcomm_send(client, "x", 1, 0, 1);
      });
    const bool in = WaitUntil([&] { return round.inside.load() == kCallers; });
    CHECK(in);
    // Every call has begun; the release waits for the ends of all of them.
    qzcomm_release(client);
    CHECK(round.left.load() == kCallers);
    for (std::thread& t : callers) t.join();
  }
}

// A call held inside its callback while another thread releases the handle:
// the release sleeps until the call ends (a Stop now and then aside) rather
// than looking every millisecond. Over one second the process's threads then
// wake a few dozen times; a release that polls wakes about a thousand times.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool open = false;
};

void QZCOMM_C_CALL HoldAtGate(void* user, const char*, int) {
  auto* gate = static_cast<Gate*>(user);
  std::unique_lock<std::mutex> guard(gate->lock);
  if (gate->inside) return; // the call's later lines
  gate->inside = true;
  gate->changed.notify_all();
  gate->changed.wait_for(guard, kWait, [gate] { return gate->open; });
}

long long Wakeups() {
#if defined(__linux__)
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return usage.ru_nvcsw;
#else
  return -1;
#endif
}

int ReleaseSleepsWhileACallGoesOn() {
  if (Wakeups() < 0) {
    std::printf("skipped: wake-ups are counted on Linux only\n");
    return kSkipped;
  }
  Gate gate;
  const qzcomm_callbacks cb = {nullptr, nullptr, nullptr, nullptr, HoldAtGate};
  qzcomm_endpoint* client = qzcomm_tcp_client_create(&cb, &gate);
  CHECK(client != nullptr);
  if (client == nullptr) return 1;
  std::atomic<bool> sent{false};
  std::thread caller([&] {
    (void)qzcomm_send(client, "x", 1, 0, 1);
    sent = true;
  });
  {
    std::unique_lock<std::mutex> guard(gate.lock);
    CHECK(gate.changed.wait_for(guard, kWait, [&] { return gate.inside; }));
  }
  std::atomic<bool> released{false};
  std::atomic<bool> releasing{false};
  std::thread releaser([&] {
    releasing = true;
    qzcomm_release(client);
    released = true;
  });
  CHECK(WaitUntil([&] { return releasing.load(); }));
  const long long before = Wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long wakeups = Wakeups() - before;
  // Bounds as for an idle endpoint: its waits last 10 ms and more.
  std::printf("%lld wake-ups in the second the release waited\n", wakeups);
  CHECK(wakeups < 400);
  CHECK(!released.load());
  {
    const std::lock_guard<std::mutex> guard(gate.lock);
    gate.open = true;
    gate.changed.notify_all();
  }
  // The call's end wakes the release.
  CHECK(WaitUntil([&] { return released.load(); }));
  releaser.join();
  caller.join();
  CHECK(sent.load());
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Every failed send says so on standard output: thousands of lines.
  (void)qzcomm_set_log_output(0);
  int rc = 2;
  if (argc < 2) {
    std::fprintf(stderr, "usage: c_api_release_test CASE\n");
  } else if (std::strcmp(argv[1], "ReleaseRacesTheEndOfOtherThreadsCalls") == 0) {
    ReleaseRacesTheEndOfOtherThreadsCalls();
    rc = failures == 0 ? 0 : 1;
  } else if (std::strcmp(argv[1], "ReleaseSleepsWhileACallGoesOn") == 0) {
    rc = ReleaseSleepsWhileACallGoesOn();
  } else {
    std::fprintf(stderr, "unknown case %s\n", argv[1]);
  }
  if (rc != kSkipped) std::printf("%s: %s\n", argv[1], rc == 0 ? "passed" : "FAILED");
  return rc;
}
