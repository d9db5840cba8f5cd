// What the test process holds and how often its threads slept, for tests of
// leaks and of idle endpoints. Both are read on Linux only; elsewhere they
// return -1 and a test that needs them skips with that reason.
#ifndef QZTEST_PROCESS_USAGE_H
#define QZTEST_PROCESS_USAGE_H

#include <chrono>

namespace qztest {

// Bytes of heap in use now (under a sanitizer, its allocator's count), or -1.
long long HeapBytesInUse();
// Open descriptors of this process, or -1 where the system does not list them.
// Under Wine /proc/self/fd lists Wine's own descriptors, which come and go
// with its threads, not this program's handles.
int OpenDescriptors();

// Voluntary context switches of all the process's threads so far, the ended
// ones included: every wait that blocked and ended counts one. Or -1.
long long VoluntaryContextSwitches();

// CPU time all the process's threads have used so far, in microseconds, or -1.
long long CpuMicros();

// What the process did while the calling thread slept for `length`: how many
// waits of its threads blocked and ended (the sleep itself is one) and the CPU
// time they used. Both -1 where they cannot be read.
struct IdleUsage {
  long long wakeups = -1;
  long long cpuMicros = -1;
};
IdleUsage UsageWhileSleeping(std::chrono::milliseconds length);

// Bounds for one idle endpoint over one second. Its waits last 10 ms and
// more, so it wakes some hundred times at most; a wait a thousand times too
// short wakes thousands of times, or never blocks and spins for the whole
// second. The test process's own threads add a handful of each.
constexpr long long kIdleWakeupsPerSecond = 400;
constexpr long long kIdleCpuMicrosPerSecond = 250 * 1000;

} // namespace qztest

#endif // QZTEST_PROCESS_USAGE_H
