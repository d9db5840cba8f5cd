// A storm of signals at one thread, for the blocking calls that must not
// end early because of one (POSIX only). The handler is installed without
// SA_RESTART, so every blocking system call of the target that the signal
// meets is interrupted (EINTR), as a host's own handlers would do it.
#ifndef QZTEST_SIGNAL_STORM_H
#define QZTEST_SIGNAL_STORM_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qztest {

class SignalStorm {
public:
  // Sends SIGUSR1 to `target` every `period` until destroyed.
  explicit SignalStorm(pthread_t target,
                       std::chrono::microseconds period = std::chrono::microseconds(500));
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;
  // Signals delivered to the target so far.
  static int Delivered();

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace qztest

#endif // QZTEST_SIGNAL_STORM_H
