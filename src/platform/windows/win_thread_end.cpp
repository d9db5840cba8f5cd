// A thread's end on Windows: the callback of a fiber-local storage slot,
// which the system runs as the thread ends for a value that is not null. The
// slot is the system's own: the Windows build's emulated thread-local
// storage frees a thread's variables before it runs their destructors, so a
// thread_local object with a destructor would be read after its storage was
// freed (and maybe reused).
//
// The slot is never freed: FlsFree runs the callback of every thread's value
// on the thread that frees it, which is not the thread that ends. So that no
// thread's end calls into an unloaded module, the module that holds the
// callback is pinned (loaded for good) when the slot is made.
#include "platform/platform.h"
#include "platform/thread_end.h"

namespace {

void (*g_end)(void*) = nullptr; // written once, by the slot's maker, before any value is set

void WINAPI win_RunEnd(void* value) {
  if (value != nullptr) g_end(value);
}

// The process's slot, made by the first call (a function-local static, so
// made once) with that call's `end`: every call passes the same.
struct win_EndSlot {
  explicit win_EndSlot(void (*end)(void*)) {
    g_end = end;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&win_RunEnd)), &self))
      return;
    slot = FlsAlloc(win_RunEnd);
  }
  DWORD slot = FLS_OUT_OF_INDEXES;
};

} // namespace

bool PlatSetThreadEnd(void (*end)(void* value), void* value) {
  static const win_EndSlot s(end);
  return s.slot != FLS_OUT_OF_INDEXES && FlsSetValue(s.slot, value) != FALSE;
}
