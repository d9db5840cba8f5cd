#include "support/wine.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qztest {

bool RunningUnderWine() {
#if defined(_WIN32)
  // Wine's ntdll exports its version; Windows' has no such function.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

} // namespace qztest
