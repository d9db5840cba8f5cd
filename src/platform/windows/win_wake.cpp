// Wake-ups between processes on Windows, and sleeps that last what they say.
//
// WaitOnAddress does not cross processes, so a channel is a named auto-reset
// event in the session's "Local\" namespace (under a name of the library's
// own, win_PrivateName) with the same default security as the ring's
// mapping: a signal given while nobody waits stays set and ends the next
// wait at once, so a signal between the sleeper's last test and its wait is
// kept, never lost; an extra one costs one needless wake.
//
// Windows rounds every time-out of Sleep and WaitForSingleObject up to the
// system timer's period, 15.6 ms unless some program has shortened it for the
// whole machine with timeBeginPeriod (which this library never does). Where
// the system offers a high-resolution waitable timer (Windows 10 1803 and
// later), the time-outs here use one instead: one per thread, made at the
// thread's first timed wait and kept for the thread's life, so a wait arms it
// and nothing more. It lives in a fiber-local storage slot whose callback
// closes it as the thread ends; that slot is the system's own, apart from
// the emulated thread-local storage of the Windows build (which may run a
// destructor on storage it has already freed). When the DLL is unloaded,
// the slot is freed, which closes every thread's timer and leaves no call
// into the unloaded library for threads that end later.
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// The slot of the threads' timers: FLS_OUT_OF_INDEXES until the first timed
// wait allocates it, and again once the DLL's unload has freed it. Written
// by compare-exchange (the first waiter wins), read by every timed wait.
std::atomic<DWORD> g_timerSlot{FLS_OUT_OF_INDEXES};

void WINAPI win_CloseThreadTimer(void* timer) {
  if (timer != nullptr) CloseHandle(static_cast<HANDLE>(timer));
}

DWORD win_TimerSlot() {
  DWORD slot = g_timerSlot.load(std::memory_order_acquire);
  if (slot != FLS_OUT_OF_INDEXES) return slot;
  const DWORD made = FlsAlloc(win_CloseThreadTimer);
  if (made == FLS_OUT_OF_INDEXES) return made;
  if (g_timerSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) return made;
  FlsFree(made); // another thread's slot came first; `slot` holds it
  return slot;
}

// Arms the thread's timer to fire in `ms` milliseconds; null when there is
// none or it cannot be armed (the caller then waits with the system's
// coarse time-out).
HANDLE win_ArmedTimer(DWORD ms) {
  HANDLE timer = win_ThreadTimer();
  if (timer == nullptr) return nullptr;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns units
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ? timer : nullptr;
}

HANDLE win_Event(void* channel) { return static_cast<HANDLE>(channel); }

} // namespace

HANDLE win_ThreadTimer() {
  const DWORD slot = win_TimerSlot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  HANDLE timer = FlsGetValue(slot);
  if (timer != nullptr) return timer;
  timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                 TIMER_ALL_ACCESS);
  if (timer != nullptr && !FlsSetValue(slot, timer)) {
    CloseHandle(timer);
    timer = nullptr;
  }
  return timer;
}

void win_EndThreadTimers() {
  const DWORD slot = g_timerSlot.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  // Freeing the slot calls its callback for the value of every thread.
  if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
}

void* PlatWakeOpen(const char* name) {
  // Auto-reset, not signalled; opens the existing event of that name if there
  // is one (the creator's default security gives the same user access). The
  // name is moved out of the rings' namespace, where a ring whose share name
  // ends like ours ("X~wake-data" beside ring X) would hold it as a mapping.
  char eventName[WIN_PRIVATE_NAME_SIZE];
  if (!win_PrivateName(name, "", eventName, sizeof eventName)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  return CreateEventA(nullptr, FALSE, FALSE, eventName);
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
  HANDLE timer = win_ArmedTimer(timeoutMs);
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
  HANDLE timer = win_ArmedTimer(ms);
  if (timer == nullptr)
    Sleep(ms);
  else
    WaitForSingleObject(timer, ms + 16);
}
