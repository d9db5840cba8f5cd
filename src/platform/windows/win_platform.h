// The endpoints' calls on Windows: the real Winsock 2 and Win32. Included only
// through platform/platform.h, after every standard header of a file.
//
// Where the seam promises more than Windows does by default, this header
// closes the gap; each place says so.
#ifndef QZCOMM_WIN_PLATFORM_H
#define QZCOMM_WIN_PLATFORM_H

// Reached only through the seam, which a file includes after its standard
// headers; a direct include would bypass that rule.
#ifndef QZCOMM_PLATFORM_H
#error "include platform/platform.h, not a system layer header"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h, or windows.h drags in the old
// winsock.h and the two clash.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// Windows sockets are inheritable by default: a host that starts a child
// process with handle inheritance would hand it the library's listening and
// connected sockets, keeping ports bound and connections open after the
// library closed them. Every socket the endpoints create or accept is made
// non-inheritable instead, as the seam promises.
SOCKET win_socket(int af, int type, int protocol);
SOCKET win_accept(SOCKET s, sockaddr* addr, int* addrlen);
#define socket(af, type, protocol) win_socket((af), (type), (protocol))
#define accept(s, addr, addrlen) win_accept((s), (addr), (addrlen))

// WSAStartup returns its error instead of recording it, so a message after a
// failed start-up would describe some older error. This one also records it
// where PlatErrorText and WSAGetLastError find it.
int win_WSAStartup(WORD version, WSADATA* data);
#define WSAStartup(version, data) win_WSAStartup((version), (data))
int win_WSACleanup();
#define WSACleanup() win_WSACleanup()

// The references on the socket layer that this process holds through the two
// calls above. Winsock cannot be asked, and giving its references back to
// count them would close every socket of the process at the last one; tests
// read this count instead.
int win_SocketLayerReferences();

// The named objects the library makes beside a ring on Windows (its set-up
// claim, its roles' events, its wake events) share one namespace with the
// rings' mappings, and a name held by an object of another kind fails the
// create. A ring's mapping is "Local\QZ" and at most 55 characters of its
// share name, so any name that begins with "Local\QZ" can be some ring's.
// These objects live under "Local\LibQZComm~" instead, which no ring's name
// begins with: `name` ("Local\..." or a bare name) with that prefix in place
// of its "Local\", and `suffix` behind it, into out (size bytes). False,
// with out empty, when it does not fit.
bool win_PrivateName(const char* name, const char* suffix, char* out, std::size_t size);
// The size of out that every name of the library's fits.
constexpr std::size_t WIN_PRIVATE_NAME_SIZE = 128;

// A high-resolution waitable timer of the calling thread's own, made at its
// first use and closed at the thread's end; null where the system has none
// (before Windows 10 1803) or it cannot be kept. Only this thread arms it.
HANDLE win_ThreadTimer();
// Called as the DLL is unloaded (FreeLibrary): closes every thread's timer,
// so no thread that ends later calls into the unloaded library for it.
void win_EndThreadTimers();

#endif // QZCOMM_WIN_PLATFORM_H
