#include "support/process_usage.h"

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

} // namespace qztest
