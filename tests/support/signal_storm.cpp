/*
 * Runs a thread that keeps sending SIGUSR1 to one target thread and counts, process-wide, how
 * often the handler ran.
 */
#include "support/signal_storm.h"

#include <signal.h>

namespace qztest {
namespace {

std::atomic<int> g_delivered{0};

void CountSignal(int) { g_delivered.fetch_add(1); }

void InstallHandler() {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: every blocking call is interrupted
  sigaction(SIGUSR1, &action, nullptr);
}

} // namespace

SignalStorm::SignalStorm(pthread_t target, std::chrono::microseconds period) {
  // Must come before the first signal: the default action of SIGUSR1 ends the process.
  InstallHandler();
  thread_ = std::thread([this, target, period] {
    while (!stop_.load()) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(period);
    }
  });
}

SignalStorm::~SignalStorm() {
  // The flag goes first, since join waits for the loop to see it.
  stop_.store(true);
  thread_.join();
}

int SignalStorm::Delivered() { return g_delivered.load(); }

} // namespace qztest
