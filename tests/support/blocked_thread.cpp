#include "support/blocked_thread.h"

#include "support/recording_listener.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qztest {

using namespace std::chrono_literals;

void BlockedThread::Mark() {
#if defined(__linux__)
  m_tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_release);
#else
  m_tid.store(1, std::memory_order_release);
#endif
}

namespace {

#if defined(__linux__)
// The thread's state letter, the field after the name in parentheses (the
// name itself may hold spaces and parentheses).
char ThreadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}
#endif

} // namespace

bool BlockedThread::WaitUntilBlocked(std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  long tid = 0;
  while ((tid = m_tid.load(std::memory_order_acquire)) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
#if defined(__linux__)
  // Sleeping ('S') or in an uninterruptible wait ('D'): between its mark and
  // its call the thread does nothing that sleeps, so it is inside the call.
  while (std::chrono::steady_clock::now() < end) {
    const char state = ThreadState(tid);
    if (state == 'S' || state == 'D') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
#else
  (void)tid;
  std::this_thread::sleep_for(100ms);
  return true;
#endif
}

void Bounded(const std::function<void()>& fn, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (f.wait_for(kWait) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: a deadlock\n", what);
    std::abort();
  }
}

} // namespace qztest
