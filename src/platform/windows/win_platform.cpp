// The helpers of our own on Windows, and the wrappers that keep sockets out of
// child processes.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

// The real calls, not the wrappers of win_platform.h.
#undef socket
#undef accept
#undef WSAStartup
#undef WSACleanup

namespace {

// One message per thread: the endpoints log it right away, and a message of
// another thread must not overwrite it meanwhile.
constexpr DWORD kErrorTextSize = 512;
thread_local char t_errorText[kErrorTextSize];

// Written by every thread that starts or cleans up the socket layer through
// the seam; read by tests. A plain counter: it orders nothing else.
std::atomic<int> g_references{0};

void MakeNonInheritable(SOCKET s) {
  if (s != INVALID_SOCKET) {
    // A socket of a layered provider may refuse; it then stays as Windows made
    // it, which is no worse than the default.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
}

} // namespace

SOCKET win_socket(int af, int type, int protocol) {
  // WSA_FLAG_OVERLAPPED keeps the socket as socket() makes it, so blocking
  // and non-blocking calls behave the same.
  SOCKET s =
      WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Systems that predate the flag refuse it; make the socket without it.
    DWORD err = GetLastError();
    if (err != WSAEINVAL) return s;
    s = ::socket(af, type, protocol);
    MakeNonInheritable(s);
  }
  return s;
}

SOCKET win_accept(SOCKET s, sockaddr* addr, int* addrlen) {
  SOCKET client = ::accept(s, addr, addrlen);
  // Nothing runs after a failed accept, so its error code reaches the caller.
  if (client != INVALID_SOCKET) MakeNonInheritable(client);
  return client;
}

int win_WSAStartup(WORD version, WSADATA* data) {
  const int result = WSAStartup(version, data);
  if (result != 0) {
    WSASetLastError(result);
  } else {
    g_references.fetch_add(1, std::memory_order_relaxed);
  }
  return result;
}

int win_WSACleanup() {
  const int result = WSACleanup();
  if (result == 0) g_references.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

int win_SocketLayerReferences() { return g_references.load(std::memory_order_relaxed); }

const char* PlatErrorText() {
  // Winsock keeps its error where GetLastError finds it, so one code covers
  // the socket and the mapping calls. Read it before anything can change it.
  const DWORD code = GetLastError();
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, t_errorText, kErrorTextSize, nullptr);
  if (n == 0) {
    std::snprintf(t_errorText, sizeof t_errorText, "Unknown error %lu",
                  static_cast<unsigned long>(code));
  } else {
    // System messages end with a line end, which would split the log line.
    while (n > 0 && (t_errorText[n - 1] == '\r' || t_errorText[n - 1] == '\n' ||
                     t_errorText[n - 1] == ' ')) {
      t_errorText[--n] = '\0';
    }
  }
  // A caller may still ask WSAGetLastError after logging the text.
  SetLastError(code);
  return t_errorText;
}

int PlatSetAddressReuse(SOCKET s) {
  // SO_REUSEADDR on Windows would let another process bind the same port and
  // take over its connections. SO_EXCLUSIVEADDRUSE forbids that and still
  // lets a restarted listener bind a port whose old connections linger.
  BOOL one = TRUE;
  return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                    sizeof one);
}

void PlatWriteLogLine(const char* prefix, const char* text) {
  // Windows raises no signal for a closed pipe: a failed write only loses
  // the line. The thread's last error stays as it was.
  const DWORD code = GetLastError();
  std::printf("%s%s", prefix, text);
  std::fflush(stdout);
  std::clearerr(stdout);
  SetLastError(code);
}

std::size_t PlatViewSize(const void* view, std::size_t* unit) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  *unit = info.dwPageSize;
  // A view of the whole mapping is one region of committed pages; Windows
  // keeps the mapping's exact size to itself.
  MEMORY_BASIC_INFORMATION region;
  if (view == nullptr || VirtualQuery(view, &region, sizeof region) != sizeof region ||
      region.BaseAddress != view || region.Type != MEM_MAPPED)
    return 0;
  return region.RegionSize;
}

BOOL PlatDetachViewPages(void* view, std::size_t offset, std::size_t length) {
  MEMORY_BASIC_INFORMATION region;
  if (view == nullptr || length == 0 ||
      VirtualQuery(view, &region, sizeof region) != sizeof region || region.Type != MEM_MAPPED ||
      region.AllocationBase != view || offset > region.RegionSize ||
      length > region.RegionSize - offset)
    return FALSE;
  // Copy-on-write: the pages keep the view's bytes until a write, which
  // makes that page the process's own. VirtualProtect rounds the range out
  // to whole pages and changes them in one step.
  DWORD old = 0;
  return VirtualProtect(static_cast<unsigned char*>(view) + offset, length, PAGE_WRITECOPY, &old);
}

void* PlatHoldLibrary() {
  // The module that holds this function: the DLL, or the program the library
  // is linked into (which never unloads; the count is harmless there).
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&PlatHoldLibrary)),
                          &self))
    return nullptr;
  return self;
}

void PlatEndThreadWithLibrary(void* hold, BOOL exitThread) {
  if (hold == nullptr) return;
  if (exitThread) FreeLibraryAndExitThread(static_cast<HMODULE>(hold), 0);
  FreeLibrary(static_cast<HMODULE>(hold));
}
