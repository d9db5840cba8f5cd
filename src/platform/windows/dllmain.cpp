// The load-time entry point of qzcomm.dll.
//
// The thread notifications stay on. DisableThreadLibraryCalls fails for a
// DLL with static thread-local storage, as its documentation says, and this
// one has it (the thread_local variables of the library and of the run-time
// linked into it); the notifications it would stop are in fact what runs the
// run-time's clean-up of that storage as each thread ends.
//
// What the library's own state needs at an unload (FreeLibrary, reserved
// null): the threads' wait timers are closed, so a thread that ends later
// calls nothing of the unloaded DLL. At the process's end (reserved not null)
// the system takes everything back and other threads may be gone already:
// nothing is done then.
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) win_EndThreadTimers();
  return TRUE;
}
