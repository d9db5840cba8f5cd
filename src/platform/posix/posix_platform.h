// The Windows calls of the endpoints, built on Linux (POSIX calls plus Linux's
// own: accept4, O_TMPFILE, /proc/self/fd). Included only through
// platform/platform.h. Where POSIX differs from Windows, this layer closes the
// gap; the comments say where, and what is ignored.
#ifndef QZCOMM_POSIX_PLATFORM_H
#define QZCOMM_POSIX_PLATFORM_H

// Reached only through the seam, which a file includes after its standard
// headers; a direct include would bypass that rule.
#ifndef QZCOMM_PLATFORM_H
#error "include platform/platform.h, not a system layer header"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- sockets

// A socket is the descriptor itself; POSIX descriptors are small integers.
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

typedef unsigned short WORD;
typedef std::uint32_t DWORD;
typedef int BOOL;
typedef unsigned long u_long;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAKEWORD(lo, hi) ((WORD)(((unsigned)(lo)&0xffu) | (((unsigned)(hi)&0xffu) << 8)))

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// Winsock error codes that WSAGetLastError reports.
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107

// Counts references as Winsock does; POSIX needs no start-up, so the count
// only tells WSACleanup without a matching WSAStartup apart (it fails with
// WSANOTINITIALISED). Only version 2.2 and above are accepted; an older one
// gives WSAVERNOTSUPPORTED, as the result (Winsock's WSAStartup returns its
// error instead of setting it).
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
// The references taken by WSAStartup and not given back yet; read by tests,
// which must not give references back to count them while an endpoint of
// the process may give back its own.
int posix_SocketLayerReferences();
// The Winsock code for this thread's errno, through one mapping table; an
// errno without a Winsock counterpart gives WSASYSCALLFAILURE, never one of
// the transient codes.
int WSAGetLastError();
int posix_WSAErrorFromErrno(int err);
// The layer's own codes that no errno stands for (WSANOTINITIALISED): sets
// errno to `err` and makes WSAGetLastError report `wsaCode` while errno keeps
// that value. Every emulated call clears it on entry.
void posix_SetLayerError(int wsaCode, int err);
void posix_ClearLayerError();

int closesocket(SOCKET s);
// Only FIONBIO is supported: *argp non-zero sets O_NONBLOCK, zero clears it.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

// New sockets carry close-on-exec, as Windows sockets made by this library are
// not meant for child processes.
SOCKET posix_socket(int domain, int type, int protocol);
SOCKET posix_accept(SOCKET s, sockaddr* addr, int* addrlen);
// send with MSG_NOSIGNAL: a peer that has gone gives SOCKET_ERROR (EPIPE,
// reported as WSAESHUTDOWN), never a SIGPIPE that would kill the host.
int posix_send(SOCKET s, const char* buf, int len, int flags);
int posix_recv(SOCKET s, char* buf, int len, int flags);
// connect with Winsock's meaning under signals: an interrupted blocking
// connect is finished the POSIX way (wait until writable, then SO_ERROR)
// instead of failing with WSAEINTR.
int posix_connect(SOCKET s, const sockaddr* addr, int addrlen);

// Signals. Winsock has none, so none of its blocking calls ever ends early
// because of one; a POSIX host's handlers (without SA_RESTART) interrupt
// system calls with EINTR instead. Every call of this layer that can block
// (accept, connect, send, recv, select) retries an interrupted system call,
// a wait with the time it has left, so the endpoints never see WSAEINTR. A
// blocking send also carries on after a signal that cut it short, as a
// Winsock blocking send returns only once every byte is queued.

#define socket(domain, type, protocol) posix_socket((domain), (type), (protocol))
#define accept(s, addr, addrlen) posix_accept((s), (addr), (addrlen))
#define send(s, buf, len, flags) posix_send((s), (buf), (len), (flags))
#define recv(s, buf, len, flags) posix_recv((s), (buf), (len), (flags))
#define connect(s, addr, addrlen) posix_connect((s), (addr), (addrlen))

// Winsock's fd_set: a counted array of socket values, not a bitmap, so any
// descriptor value fits. select is built on poll.
#undef FD_SETSIZE
#define FD_SETSIZE 1024
struct posix_fd_set {
  unsigned int fd_count;
  SOCKET fd_array[FD_SETSIZE];
};
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define fd_set posix_fd_set
void posix_FD_SET(SOCKET s, posix_fd_set* set);
void posix_FD_CLR(SOCKET s, posix_fd_set* set);
int posix_FD_ISSET(SOCKET s, const posix_fd_set* set);
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(s, set) posix_FD_SET((s), (set))
#define FD_CLR(s, set) posix_FD_CLR((s), (set))
#define FD_ISSET(s, set) posix_FD_ISSET((s), (set))

// The first argument is ignored, as on Windows. A read set entry counts as
// ready on POLLIN, POLLHUP or POLLERR (a read then reports the condition), a
// write set entry on POLLOUT, an error set entry on POLLPRI. An interrupted
// wait fails with WSAEINTR; a socket value that is no descriptor fails the
// call with WSAENOTSOCK. As on Windows, sets that hold no socket at all fail
// with WSAEINVAL instead of sleeping. The time-out is rounded up to whole
// milliseconds, so a short wait never turns into a busy poll.
int posix_select(int nfds, posix_fd_set* readfds, posix_fd_set* writefds, posix_fd_set* exceptfds,
                 const timeval* timeout);
#define select posix_select

// ------------------------------------------------------- named file mappings

typedef void* HANDLE;
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

#define PAGE_READWRITE 0x04
#define FILE_MAP_ALL_ACCESS 0xF001F

#define INFINITE 0xFFFFFFFFu

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INVALID_NAME 123
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183

// Names: "Local\" (or "Global\") followed by the rest becomes the POSIX shared
// memory object "/" followed by the rest; a rest holding '/' or '\' is refused
// with ERROR_INVALID_NAME. The object is created with mode 0600. Only
// INVALID_HANDLE_VALUE as the file (memory backed) is supported; the security
// attributes are ignored (the mode gives the access), as is handle inheritance.
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, const char* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
// Fails (ERROR_ACCESS_DENIED, as Windows does) when the object is smaller than
// offset + bytes, instead of mapping pages whose first touch would raise SIGBUS.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes);
BOOL UnmapViewOfFile(const void* view);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void Sleep(DWORD milliseconds);

#endif // QZCOMM_POSIX_PLATFORM_H
