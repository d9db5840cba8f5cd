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

#endif // QZCOMM_WIN_PLATFORM_H
