// The mapping helpers of our own on Windows.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// The set-up claim is a named mutex beside the mapping, "Local\LibQZComm~"
// and the mapping's name without its "Local\" and "~set-up" behind: a
// creator takes it before its create, so nobody can find the new mapping
// while nobody holds it, and gives it up with the set-up's last write. A
// mutex belongs to the thread that owns it, and Windows hands it to the next
// waiter with WAIT_ABANDONED when that thread or its process ends without
// giving it up: that next waiter knows the set-up was left half done.
//
// Mutexes are recursive within a thread; a Start made inside a line of the
// creator's own Start (on the creator's thread) must not take the claim its
// own thread holds for a set-up still running. So each thread keeps the
// claims it holds, and a second one on the same name is refused.
//
// Written and read only by the thread that owns it (plain handles and names:
// nothing to destroy at the thread's end, which the emulated thread-local
// storage could get wrong).
struct win_SetUpClaim {
  HANDLE mutex;
  char name[WIN_PRIVATE_NAME_SIZE];
};
constexpr int kClaimsPerThread = 4;
thread_local win_SetUpClaim t_claims[kClaimsPerThread];

win_SetUpClaim* win_FindClaim(const char* name) {
  for (win_SetUpClaim& c : t_claims)
    if (c.mutex != nullptr && std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// QueryPerformanceCounter in milliseconds: the clock that bounds the waits
// here (GetTickCount64 moves only at the system timer's ticks).
unsigned long long win_NowMs() {
  LARGE_INTEGER now;
  LARGE_INTEGER rate;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&rate);
  return static_cast<unsigned long long>(now.QuadPart / (rate.QuadPart / 1000));
}

// How long a role's claim keeps trying while its event is found open: the
// look of PlatMappingRoleHeld holds it for a moment only.
constexpr unsigned long long kRoleClaimMs = 20;

} // namespace

bool win_PrivateName(const char* name, const char* suffix, char* out, std::size_t size) {
  constexpr char kLocal[] = "Local\\";
  if (size > 0) out[0] = '\0';
  if (name == nullptr || suffix == nullptr) return false;
  const char* rest =
      std::strncmp(name, kLocal, sizeof kLocal - 1) == 0 ? name + sizeof kLocal - 1 : name;
  const int n = std::snprintf(out, size, "Local\\LibQZComm~%s%s", rest, suffix);
  if (n > 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

BOOL PlatClaimMappingSetUp(HANDLE mapping, const char* name) {
  (void)mapping; // the name finds the claim, whether the mapping exists yet or not
  char mutexName[WIN_PRIVATE_NAME_SIZE];
  if (!win_PrivateName(name, "~set-up", mutexName, sizeof mutexName)) return FALSE;
  // This thread sets that ring up already (a Start inside one of its lines).
  if (win_FindClaim(mutexName) != nullptr) return FALSE;
  win_SetUpClaim* slot = nullptr;
  for (win_SetUpClaim& c : t_claims)
    if (slot == nullptr && c.mutex == nullptr) slot = &c;
  if (slot == nullptr) return FALSE;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName);
  if (mutex == nullptr) return FALSE;
  // Never waited for: a claim held by a live thread means a set-up at work.
  const DWORD got = WaitForSingleObject(mutex, 0);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return FALSE;
  }
  slot->mutex = mutex;
  std::snprintf(slot->name, sizeof slot->name, "%s", mutexName);
  return TRUE;
}

void PlatEndMappingSetUp(HANDLE mapping, const char* name) {
  (void)mapping;
  char mutexName[WIN_PRIVATE_NAME_SIZE];
  if (!win_PrivateName(name, "~set-up", mutexName, sizeof mutexName)) return;
  win_SetUpClaim* claim = win_FindClaim(mutexName);
  if (claim == nullptr) return;
  ReleaseMutex(claim->mutex);
  CloseHandle(claim->mutex);
  claim->mutex = nullptr;
  claim->name[0] = '\0';
}

// A role is a named event that the claim makes: it exists as long as some
// process holds a handle to it, so it goes with its holder whatever way that
// ends. (A named mutex would be owned by the thread that took it, and a
// host's thread may end long before its endpoint.) A look by
// PlatMappingRoleHeld holds the event open for a moment, which a claim made
// just then takes for a holder; the claim therefore looks again for a few
// milliseconds, by the clock, before it gives up.
void* PlatClaimMappingRole(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)mapping;
  (void)slot;
  char eventName[WIN_PRIVATE_NAME_SIZE];
  if (!win_PrivateName(roleName, "", eventName, sizeof eventName)) return nullptr;
  const unsigned long long giveUp = win_NowMs() + kRoleClaimMs;
  for (;;) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName);
    if (event == nullptr) return nullptr;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return event;
    CloseHandle(event);
    if (win_NowMs() >= giveUp) return nullptr;
    PlatSleepMs(1);
  }
}

void PlatEndMappingRole(void* role) {
  if (role != nullptr) CloseHandle(static_cast<HANDLE>(role));
}

BOOL PlatMappingRoleHeld(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)mapping;
  (void)slot;
  char eventName[WIN_PRIVATE_NAME_SIZE];
  if (!win_PrivateName(roleName, "", eventName, sizeof eventName)) return FALSE;
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, eventName);
  if (event == nullptr) return FALSE;
  CloseHandle(event);
  return TRUE;
}
