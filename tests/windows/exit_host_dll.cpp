// A host DLL that stops or releases, from its DllMain as the process ends,
// the endpoint its host handed it, with the host's own QZComm_Release: the
// case a host must avoid (Windows has ended every other thread by then, also
// one inside a call of that endpoint), which must still end the process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "qzcomm.h"

namespace {
IQZComm* g_endpoint = nullptr;
void (*g_release)(IQZComm*) = nullptr;
bool g_stopOnly = false;
} // namespace

extern "C" __declspec(dllexport) void Adopt(IQZComm* endpoint, void (*release)(IQZComm*),
                                            int stopOnly) {
  g_endpoint = endpoint;
  g_release = release;
  g_stopOnly = stopOnly != 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || g_endpoint == nullptr) return TRUE;
  std::printf("exit_host: %s at %s\n", g_stopOnly ? "stopping" : "releasing",
              reserved != nullptr ? "the process's end" : "FreeLibrary");
  std::fflush(stdout);
  if (g_stopOnly) {
    g_endpoint->Stop();
  } else {
    g_release(g_endpoint);
  }
  std::printf("exit_host: done\n");
  std::fflush(stdout);
  return TRUE;
}
