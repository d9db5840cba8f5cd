// The short busy wait of the poll loops: it must hand the caller back to its
// sleep once its budget is spent, stay there while nothing happens (an idle
// endpoint must not start spinning again after each sleep), spin anew only
// after work, and spin long only where that can pay off.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>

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

// With no short spin and no yields, each wait either spins long or gives up
// at its first call, so the pattern of long spins shows directly.
constexpr auto kLong = 300us;

// Whether the next wait spins long; leaves the wait given up (slept).
bool NextWaitSpinsLong(SpinThenSleep& backoff) {
  const auto start = std::chrono::steady_clock::now();
  const int waits = WaitsUntilGivenUp(backoff);
  EXPECT_GE(waits, 0) << "never gave up";
  if (waits == 0) return false;
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLong);
  return true;
}

TEST(SpinThenSleep, WorkFoundOnlyAfterASleepMakesTheNextSpinLong) {
  SpinThenSleep backoff(0us, 0, kLong);
  EXPECT_FALSE(NextWaitSpinsLong(backoff)); // nothing learnt yet
  backoff.Reset();                          // work after that sleep
  EXPECT_TRUE(NextWaitSpinsLong(backoff));
}

TEST(SpinThenSleep, WorkFoundWithoutASleepKeepsTheSpinShort) {
  SpinThenSleep backoff(0us, 1, kLong);
  EXPECT_TRUE(backoff.Wait()); // its one yield: the wait has not slept
  backoff.Reset();
  EXPECT_EQ(WaitsUntilGivenUp(backoff), 1);
}

TEST(SpinThenSleep, LongSpinsThatFindNothingAreTriedEverMoreRarely) {
  SpinThenSleep backoff(0us, 0, kLong);
  EXPECT_FALSE(NextWaitSpinsLong(backoff));
  std::string pattern;
  for (int i = 0; i < 8; ++i) {
    backoff.Reset(); // work after each sleep, but never during a long spin
    pattern += NextWaitSpinsLong(backoff) ? 'L' : '-';
  }
  // Each failed long spin doubles the wake-ups that go without one.
  EXPECT_EQ(pattern, "L-L--L--");
}

TEST(SpinThenSleep, ALongSpinThatCatchesWorkIsTriedAgainAfterTheNextSleep) {
  SpinThenSleep backoff(0us, 0, kLong);
  EXPECT_FALSE(NextWaitSpinsLong(backoff));
  backoff.Reset();
  EXPECT_TRUE(NextWaitSpinsLong(backoff)); // fails: one wake-up is skipped
  backoff.Reset();
  EXPECT_FALSE(NextWaitSpinsLong(backoff));
  backoff.Reset();
  ASSERT_TRUE(backoff.Wait()); // a long spin ...
  backoff.Reset();             // ... that catches work: no sleep, next is short
  EXPECT_FALSE(NextWaitSpinsLong(backoff));
  backoff.Reset(); // work after that sleep: the catch cleared the skips
  EXPECT_TRUE(NextWaitSpinsLong(backoff));
}

} // namespace

// Spins until the adaptive wait gives up, for at most a few seconds; false
// when it never did.
bool SpinsOut(AdaptiveSpin& spin) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (spin.Wait())
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// The number of waits after a miss that block at once, found by counting the
// deliveries whose next wait does not spin.
int BlockedWaitsAfterMiss(AdaptiveSpin& spin) {
  int blocked = 0;
  while (!spin.Found()) {
    if (++blocked > AdaptiveSpin::kMaxSkip + 1) return -1;
  }
  return blocked;
}

TEST(AdaptiveSpin, SpinsAfterEachDeliveryWhileItsSpinsCatchData) {
  AdaptiveSpin spin(200us);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(spin.Found()) << "delivery " << i;
    // Data at once: a hit, whatever the machine's load.
  }
  EXPECT_EQ(spin.SkipsLeft(), 0);
}

TEST(AdaptiveSpin, MissesMakeEverLongerRunsOfWaitsThatBlockAtOnceUpToABound) {
  AdaptiveSpin spin(200us);
  ASSERT_TRUE(spin.Found());
  int expected = 1;
  for (int miss = 0; miss < 12; ++miss) {
    ASSERT_TRUE(SpinsOut(spin));
    // Once given up, the wait stays given up until the next delivery.
    EXPECT_FALSE(spin.Wait());
    EXPECT_EQ(BlockedWaitsAfterMiss(spin), expected) << "after miss " << miss;
    expected = expected < AdaptiveSpin::kMaxSkip ? expected * 2 : AdaptiveSpin::kMaxSkip;
  }
}

TEST(AdaptiveSpin, AHitAfterMissesHalvesTheNextRunOfBlockedWaits) {
  AdaptiveSpin spin(200us);
  ASSERT_TRUE(spin.Found());
  for (int miss = 0; miss < 4; ++miss) {
    ASSERT_TRUE(SpinsOut(spin));
    ASSERT_GE(BlockedWaitsAfterMiss(spin), 1); // the probe after them spins
  }
  // Runs of 1, 2, 4, 8 so far; the probe catches data, so the next miss sets
  // 8 (16 halved to 8, doubled) instead of 16.
  ASSERT_TRUE(spin.Found());
  ASSERT_TRUE(SpinsOut(spin));
  EXPECT_EQ(BlockedWaitsAfterMiss(spin), 8);
}

// A spin during which this thread lost its core for a while (here: a step
// between two tests that takes well over a quarter of the spin, though the
// spin itself has time left) is a miss: another thread wanted the core, so
// the next waits block at once instead of taking it again.
TEST(AdaptiveSpin, ASpinThatLostItsCoreIsAMiss) {
  AdaptiveSpin spin(2s);
  ASSERT_TRUE(spin.Found());
  ASSERT_TRUE(spin.Wait()); // the spin starts: two seconds left
  std::this_thread::sleep_for(700ms);
  // Unless this thread slept past the whole spin, only the lost core ends it.
  EXPECT_FALSE(spin.Wait());
  EXPECT_EQ(spin.SkipsLeft(), 1);
  EXPECT_FALSE(spin.Found());
}

TEST(AdaptiveSpin, ZeroBudgetNeverSpins) {
  AdaptiveSpin spin(0us);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(spin.Found());
    EXPECT_FALSE(spin.Wait());
  }
}
