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
