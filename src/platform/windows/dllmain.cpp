// The load-time entry point of qzcomm.dll. The library keeps no global state,
// so there is nothing to set up or tear down; the per-thread notifications
// would only cost every thread of the host a call into the library.
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
