// The short busy wait of the poll loops: it must hand the caller back to its
// sleep once its budget is spent, stay there while nothing happens (an idle
// endpoint must not start spinning again after each sleep), and spin anew
// only after work.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/spin_wait.h"

namespace {

using namespace std::chrono_literals;

// Calls Wait until it gives up, for at most a few seconds; the number of
// calls that returned true, or -1 when it never gave up.
int WaitsUntilGivenUp(SpinThenSleep& backoff) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int waits = 0;
  while (backoff.Wait()) {
    ++waits;
    if (std::chrono::steady_clock::now() > deadline) return -1;
  }
  return waits;
}

TEST(SpinThenSleep, GivesUpAfterItsSpinAndStaysGivenUpUntilReset) {
  SpinThenSleep backoff(200us, 4);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_GT(WaitsUntilGivenUp(backoff), 4);
  // It spun for its whole budget before giving up, not just for the yields.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200us);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(backoff.Wait()) << "call " << i << " after giving up";
  backoff.Reset();
  EXPECT_TRUE(backoff.Wait());
  EXPECT_GT(WaitsUntilGivenUp(backoff), 0);
}

class SpinThenSleepYields : public testing::TestWithParam<int> {};

TEST_P(SpinThenSleepYields, WithoutSpinItYieldsExactlyItsCountAfterEachReset) {
  SpinThenSleep backoff(0us, GetParam());
  EXPECT_EQ(WaitsUntilGivenUp(backoff), GetParam());
  backoff.Reset();
  EXPECT_EQ(WaitsUntilGivenUp(backoff), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Counts, SpinThenSleepYields, testing::Values(0, 1, 32));

} // namespace
