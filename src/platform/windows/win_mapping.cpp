// The mapping helpers of our own on Windows.
#include "platform/platform.h"

// Windows gives no way to learn whether the creator of a mapping still sets
// it up: a side that finds a set-up in progress waits for it (and says so).
// A mapping whose creator was killed lives on only while another process
// holds it; once all let go, the next start creates a fresh one.
BOOL PlatClaimMappingSetUp(HANDLE mapping) {
  (void)mapping;
  return FALSE;
}

void PlatEndMappingSetUp(HANDLE mapping) { (void)mapping; }

// A role is a named event that the claim makes: it exists as long as some
// process holds a handle to it, so it goes with its holder whatever way that
// ends. (A named mutex would be owned by the thread that took it, and a
// host's thread may end long before its endpoint.) A look by
// PlatMappingRoleHeld holds the event open for a moment, which a claim made
// just then takes for a holder; the claim therefore looks again a few times
// before it gives up.
void* PlatClaimMappingRole(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)mapping;
  (void)slot;
  for (int attempt = 0; attempt < 4; ++attempt) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, roleName);
    if (event == nullptr) return nullptr;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return event;
    CloseHandle(event);
    Sleep(1);
  }
  return nullptr;
}

void PlatEndMappingRole(void* role) {
  if (role != nullptr) CloseHandle(static_cast<HANDLE>(role));
}

BOOL PlatMappingRoleHeld(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)mapping;
  (void)slot;
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, roleName);
  if (event == nullptr) return FALSE;
  CloseHandle(event);
  return TRUE;
}
