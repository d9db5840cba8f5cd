// Lets a test wait until another of its threads has got into a call that
// blocks: that thread marks itself right before the call, and the test waits
// until the thread sleeps in the kernel. On Linux that is read from
// /proc/self/task/TID/stat; elsewhere nothing shows it, and the wait ends a
// while after the mark instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace qztest {

class BlockedThread {
public:
  // On the thread that makes the call, right before it.
  void Mark();
  // True once the marked thread sleeps (or, without /proc, a while after the
  // mark); false when nothing was marked within `bound`.
  bool WaitUntilBlocked(std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

private:
  // Written once by the marked thread (release), read by the test's thread.
  std::atomic<long> m_tid{0};
};

// Runs fn on a thread of its own and waits for it; a call that does not come
// back within kWait is a deadlock, which ends the test binary (with `what`
// named) rather than hang the run.
void Bounded(const std::function<void()>& fn, const char* what);

} // namespace qztest
