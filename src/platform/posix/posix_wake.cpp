// Wake-ups between processes on Linux: a futex on a word of a shared mapping.
//
// The futex is the shared kind (no FUTEX_PRIVATE_FLAG): the kernel keys it by
// the object and offset behind the address, so two processes that map the
// same object at different addresses wait and wake on the same futex. The
// wait compares the word with the caller's last seen value under the kernel's
// own lock, so a store and wake that land between the caller's last test and
// its wait make the wait return at once instead of sleeping.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/platform.h"

namespace {

// Any non-null value: a futex needs no object, but callers tell an open
// channel from a failed one by null.
char posix_wakeToken;

long posix_Futex(const std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, const_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

} // namespace

void* PlatWakeOpen(const char* name) {
  (void)name;
  return &posix_wakeToken;
}

void PlatWakeClose(void* channel) { (void)channel; }

BOOL PlatWakeWait(void* channel, const std::uint32_t* word, std::uint32_t seen, DWORD timeoutMs) {
  (void)channel;
  // A relative time-out; EINTR, EAGAIN (the word moved) and ETIMEDOUT all
  // just return, since the caller tests the ring again anyway. Only
  // ETIMEDOUT says the time-out ended the wait.
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000L};
  const long rc = posix_Futex(word, FUTEX_WAIT, seen, timeoutMs == INFINITE ? nullptr : &timeout);
  return rc != 0 && errno == ETIMEDOUT ? FALSE : TRUE;
}

void PlatWakeSignal(void* channel, const std::uint32_t* word) {
  (void)channel;
  posix_Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

void PlatSleepMs(DWORD ms) { Sleep(ms); }
