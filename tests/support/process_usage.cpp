#include "support/process_usage.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "support/wine.h"

#if defined(__linux__)
#include <malloc.h>
#include <sys/resource.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Part of every sanitizer run-time; the header that declares it does not
// come with this compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define QZTEST_SANITIZER_HEAP 1
#endif
#endif

namespace qztest {

int OpenDescriptors() {
  if (RunningUnderWine()) return -1;
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) ++n;
  return n;
}

long long HeapBytesInUse() {
#if defined(QZTEST_SANITIZER_HEAP)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__linux__)
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
#else
  return -1;
#endif
}

long long VoluntaryContextSwitches() {
#if defined(__linux__)
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return usage.ru_nvcsw;
#else
  return -1;
#endif
}

long long CpuMicros() {
#if defined(__linux__)
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
#else
  return -1;
#endif
}

IdleUsage UsageWhileSleeping(std::chrono::milliseconds length) {
  IdleUsage usage;
  const long long wakeups = VoluntaryContextSwitches();
  const long long cpu = CpuMicros();
  std::this_thread::sleep_for(length);
  if (wakeups >= 0) usage.wakeups = VoluntaryContextSwitches() - wakeups;
  if (cpu >= 0) usage.cpuMicros = CpuMicros() - cpu;
  return usage;
}

} // namespace qztest
