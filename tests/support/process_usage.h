// What the test process holds and how often its threads slept, for tests of
// leaks and of idle endpoints. Both are read on Linux only; elsewhere they
// return -1 and a test that needs them skips with that reason.
#ifndef QZTEST_PROCESS_USAGE_H
#define QZTEST_PROCESS_USAGE_H

namespace qztest {

// Bytes of heap in use now (under a sanitizer, its allocator's count), or -1.
long long HeapBytesInUse();

// Voluntary context switches of all the process's threads so far, the ended
// ones included: every wait that blocked and ended counts one. Or -1.
long long VoluntaryContextSwitches();

} // namespace qztest

#endif // QZTEST_PROCESS_USAGE_H
