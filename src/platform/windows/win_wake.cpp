// Wake-ups between processes on Windows, and sleeps that last what they say.
//
// WaitOnAddress does not cross processes, so a channel is a named auto-reset
// event under the same "Local\" naming and default security as the ring's
// mapping: a signal given while nobody waits stays set and ends the next
// wait at once, so a signal between the sleeper's last test and its wait is
// kept, never lost; an extra one costs one needless wake.
//
// Windows rounds every time-out of Sleep and WaitForSingleObject up to the
// system timer's period, 15.6 ms unless some program has shortened it for the
// whole machine with timeBeginPeriod (which this library never does). Where
// the system offers a high-resolution waitable timer (Windows 10 1803 and
// later), the time-outs here use one instead, made for the wait and closed
// after it. It costs two calls per sleep, and sleeps come only when a side has
// nothing to do. (A timer kept per thread would need a destructor at thread
// exit, which the Windows build's emulated thread-local storage may run on
// storage it has already freed.)
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// A high-resolution timer due in `ms` milliseconds for one wait, closed when
// it goes out of scope; Handle() is null when the system has none or it cannot
// be armed.
class win_WaitTimer {
public:
  explicit win_WaitTimer(DWORD ms) {
    m_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS);
    if (m_timer == nullptr) return;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns units
    if (!SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE)) {
      CloseHandle(m_timer);
      m_timer = nullptr;
    }
  }
  ~win_WaitTimer() {
    if (m_timer != nullptr) CloseHandle(m_timer);
  }
  win_WaitTimer(const win_WaitTimer&) = delete;
  win_WaitTimer& operator=(const win_WaitTimer&) = delete;
  HANDLE Handle() const { return m_timer; }

private:
  HANDLE m_timer = nullptr;
};

HANDLE win_Event(void* channel) { return static_cast<HANDLE>(channel); }

} // namespace

void* PlatWakeOpen(const char* name) {
  // Auto-reset, not signalled; opens the existing event of that name if there
  // is one (the creator's default security gives the same user access).
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name);
  return event;
}

void PlatWakeClose(void* channel) {
  if (channel != nullptr) CloseHandle(win_Event(channel));
}

BOOL PlatWakeWait(void* channel, const std::uint32_t* word, std::uint32_t seen, DWORD timeoutMs) {
  (void)word;
  (void)seen;
  HANDLE event = win_Event(channel);
  if (timeoutMs == INFINITE) {
    if (event == nullptr) return FALSE; // nothing could ever end it
    return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? TRUE : FALSE;
  }
  const win_WaitTimer armed(timeoutMs);
  HANDLE timer = armed.Handle();
  if (timer == nullptr) {
    // Without the precise timer a time-out ends only at a tick of the system
    // timer, so a wait of timeoutMs could last up to timeoutMs plus one
    // period (31 ms for 15 ms). A wait of 1 ms ends at the first tick at
    // least 1 ms away: about one period (15.6 ms by default), the closest
    // this system comes to the bound without changing its timer.
    const DWORD coarse = timeoutMs < 1 ? timeoutMs : 1;
    if (event != nullptr) return WaitForSingleObject(event, coarse) == WAIT_OBJECT_0 ? TRUE : FALSE;
    Sleep(coarse);
    return FALSE;
  }
  if (event == nullptr) {
    WaitForSingleObject(timer, timeoutMs + 16);
    return FALSE;
  }
  // The coarse time-out only backs the timer up, should it fail to fire.
  HANDLE both[2] = {event, timer};
  return WaitForMultipleObjects(2, both, FALSE, timeoutMs + 16) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

void PlatWakeSignal(void* channel, const std::uint32_t* word) {
  (void)word;
  if (channel != nullptr) SetEvent(win_Event(channel));
}

void PlatSleepMs(DWORD ms) {
  const win_WaitTimer armed(ms);
  HANDLE timer = armed.Handle();
  if (timer == nullptr)
    Sleep(ms);
  else
    WaitForSingleObject(timer, ms + 16);
}
