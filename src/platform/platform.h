// The platform seam: the only header above src/platform/ that reaches the OS.
//
// The endpoints are written against the Windows Sockets and Win32 calls they
// need, so they read the same on every system. On Windows those are the real
// calls; on Linux the layer in posix/ (a Linux layer, whatever its folder's
// name) provides them with the Windows meaning. Include this header after every standard header of
// a file: on POSIX it renames a few socket names (fd_set, select, send, socket, accept) to the
// layer's own versions.
//
// The contract of each call, as the endpoints rely on it:
//
// Sockets
//   SOCKET, INVALID_SOCKET, SOCKET_ERROR, SD_BOTH: Winsock's types and values.
//   WSAStartup(MAKEWORD(2, 2), &data): takes one reference on the socket layer;
//     0 on success. WSACleanup() gives one back.
//   WSAGetLastError(): the Winsock code (WSAEINTR 10004, WSAEWOULDBLOCK 10035,
//     WSAECONNRESET 10054, ...) of the last failed socket call on this thread.
//     Read it right after the call that failed.
//   socket, bind, listen, accept, connect, setsockopt, shutdown, recv, send:
//     Winsock's meaning. A send to a peer that has gone returns SOCKET_ERROR
//     and never raises a signal. New sockets are not inherited by child
//     processes.
//   closesocket(s): releases the handle.
//   ioctlsocket(s, FIONBIO, &one): switches s to non-blocking mode.
//   fd_set, FD_ZERO, FD_SET, FD_CLR, FD_ISSET, select: Winsock's counted set of
//     up to FD_SETSIZE (1024) sockets of any handle value. FD_SET ignores a
//     socket already present and adds nothing to a full set; FD_CLR removes the
//     first equal entry. select's first argument is ignored, as on Windows; it
//     returns the number of ready sockets, 0 on time-out, SOCKET_ERROR on
//     failure, and leaves in each set only its ready sockets.
//
// Named file mappings
//   HANDLE, INVALID_HANDLE_VALUE, DWORD, BOOL, SECURITY_ATTRIBUTES,
//   PAGE_READWRITE, FILE_MAP_ALL_ACCESS, ERROR_ALREADY_EXISTS.
//   CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
//     name): a new mapping of `size` zero bytes under `name`, accessible only
//     to the caller's user; when one of that name exists already, that one is
//     returned instead and GetLastError() gives ERROR_ALREADY_EXISTS. Null on
//     failure.
//   OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name): the existing mapping of
//     that name, or null when there is none.
//   MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size): a view of the
//     first `size` bytes, page aligned; null when the mapping is smaller.
//   UnmapViewOfFile(view), CloseHandle(mapping): give them up. A mapping and
//     its content live as long as any process holds a handle or a view of it;
//     after the last one is released the name is free and the next create
//     makes a fresh, zeroed mapping.
//   A mapping found by name that is not for the caller alone (on POSIX: not
//     owned by the caller's effective user, or not mode 0600) is refused:
//     OpenFileMappingA and CreateFileMappingA return null with
//     ERROR_ACCESS_DENIED. A new mapping that the system cannot back fails
//     its create (ERROR_NOT_ENOUGH_MEMORY) instead of faulting later.
//   PlatClaimMappingSetUp(mapping, name): TRUE when nobody is setting up the
//     mapping called `name`, and the calling thread now is; FALSE while a
//     live thread does, this one included (a Start nested in a line of the
//     creator's own). A creator holds this claim from before its create,
//     before the name can be found, until PlatEndMappingSetUp or its end, a
//     crash included; it asks for it with mapping null just before its
//     create. On POSIX an open-file-description lock on bytes 8 to 11 of the
//     object, which the create itself takes on a new object (so the creator's
//     ask is TRUE and takes nothing); on Windows a named mutex (a name of the
//     library's own, apart from the rings'), taken without waiting, which
//     Windows hands on with WAIT_ABANDONED when its owner dies.
//   PlatEndMappingSetUp(mapping, name): gives the claim up, on the thread that
//     took it; nothing when that thread holds none (on POSIX, mapping null).
//   PlatClaimMappingRole(mapping, roleName, slot): a token for role `slot`
//     (0 or 1) of the mapping, which the caller now holds, or null when some
//     holder of the mapping (of any process, this one included) holds that
//     role already, or the claim fails (PlatMappingRoleHeld then tells
//     which; the error is the failed call's). The role is held until
//     PlatEndMappingRole, the close of the mapping's last handle and view in
//     this process, or the process's end, a crash included. On POSIX an
//     open-file-description lock on byte 4 * slot of the object, taken on a
//     descriptor of the role's own that a child made by fork does not keep
//     (roleName is not used; independent of the set-up claim's bytes 8 to
//     11); on Windows a named event made by the claim (roleName moved out of
//     the rings' namespace), which exists as long as a handle to it is open
//     (not inherited by a child).
//   PlatEndMappingRole(role): gives the role up (null is ignored); harmless
//     after the mapping's close.
//   PlatMappingRoleHeld(mapping, roleName, slot): TRUE while some holder
//     holds that role, the caller's own claim included.
//   GetLastError(): the code of the last failed mapping call on this thread.
//   Sleep(ms): suspends the calling thread for about `ms` milliseconds.
//
// Wake-ups between processes (platform/*/..._wake.cpp)
//   PlatWakeOpen(name): the wake channel called `name` ("Local\..." like a
//     mapping name), shared by every process of the user that opens it; null
//     on failure. On Windows a named auto-reset event with default security;
//     on POSIX a futex needs no object and any name gives a token.
//   PlatWakeClose(channel): gives it up (null is ignored).
//   PlatWakeWait(channel, word, seen, timeoutMs): sleeps until a
//     PlatWakeSignal(channel, word) from any process, or at most about
//     `timeoutMs` (INFINITE: no limit); may return early, so the caller tests
//     again. FALSE when the time-out ended it, TRUE otherwise (a signal, the
//     word found moved, or an early return). `word` lies in a shared mapping
//     that every party maps; on POSIX the wait is a shared (not private)
//     futex on it and returns at once when *word != seen, so a signal given
//     after the caller's last test and before the wait is never lost, as long
//     as the signaller moves the word first. On Windows the event keeps a
//     signal given before the wait.
//   PlatWakeSignal(channel, word): wakes every sleeper of the channel.
//   PlatSleepMs(ms): a sleep that lasts about `ms` milliseconds also on
//     Windows, whose Sleep rounds up to the system timer's period (15.6 ms by
//     default): a high-resolution waitable timer where the system offers one,
//     else Sleep. Never changes the timer period of the machine.
//
// Helpers of our own, the same on every system
//   PlatErrorText(): a readable text for the error of the last failed socket
//     or mapping call on this thread (strerror(errno) on POSIX, the system's
//     message for the call's own error code on Windows). Valid until the next
//     call on the same thread.
//   PlatWriteLogLine(prefix, text): writes prefix and text to standard output
//     as one printf, as the host's own printf would, and flushes it. A
//     standard output that cannot be written (a pipe whose reader has gone)
//     loses the line and never ends the process: on POSIX, SIGPIPE is blocked
//     for the calling thread around the write, a SIGPIPE the write raised is
//     taken off again, and the mask is restored; the host's handlers and
//     disposition are never touched. errno is left as it was.
//   PlatSetAddressReuse(s): lets a listening socket bind a port that recently
//     closed connections still occupy, without letting another process take
//     a port that is being listened on. Returns setsockopt's result.
//   PlatHoldLibrary(): a hold that keeps the library's own module loaded,
//     whatever the host unloads meanwhile (on Windows a reference on the DLL,
//     GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS; on POSIX
//     null: nothing). Taken for a worker before its thread starts.
//   PlatEndThreadWithLibrary(hold, exitThread): gives the hold back (null is
//     ignored). With exitThread TRUE, on Windows, the calling thread ends in
//     the same call (FreeLibraryAndExitThread), so none of its instructions
//     runs in a library that this very release unloaded; what the thread's
//     run-time would have freed after its function returned stays allocated
//     (a few hundred bytes). On POSIX it returns and the thread ends as usual.
//   PlatViewSize(view, &unit): the bytes a view made by MapViewOfFile with size
//     0 (the whole mapping) spans, and in *unit the granularity of that figure:
//     1 on POSIX, where it is the mapping's exact size, and the page size on
//     Windows, where the system tells only how many whole pages the view
//     covers. 0 when view is not a view of this process.
//   PlatDetachViewPages(view, offset, length): the pages of `view` (made by
//     MapViewOfFile, offset 0) that hold its bytes offset to offset+length-1
//     become this process's own, at the same addresses, in one step: they
//     read what they held, a thread writing into them meanwhile never faults,
//     and no write through them from then on reaches the mapping or any other
//     view of it. They go with the view's UnmapViewOfFile. On POSIX a private
//     mapping of the object's same pages put over them (MAP_FIXED); on
//     Windows the pages turned copy-on-write (PAGE_WRITECOPY). FALSE, nothing
//     changed, when the range is not inside a view of this process or the
//     system refuses.
#ifndef QZCOMM_PLATFORM_H
#define QZCOMM_PLATFORM_H

#include <cstddef>

// Windows: the real calls. Linux: the layer in posix/, which relies on Linux
// itself (accept4, O_TMPFILE, /proc/self/fd, its errno values), not on POSIX
// alone. No other system has a layer.
#if defined(_WIN32)
#include "platform/windows/win_platform.h"
#elif defined(__linux__)
#include "platform/posix/posix_platform.h"
#else
#error "LibQZComm has no platform layer for this system (Linux and Windows only)"
#endif

#include <cstdint>

const char* PlatErrorText();
void PlatWriteLogLine(const char* prefix, const char* text);
int PlatSetAddressReuse(SOCKET s);
BOOL PlatClaimMappingSetUp(HANDLE mapping, const char* name);
void PlatEndMappingSetUp(HANDLE mapping, const char* name);
void* PlatClaimMappingRole(HANDLE mapping, const char* roleName, unsigned slot);
void PlatEndMappingRole(void* role);
BOOL PlatMappingRoleHeld(HANDLE mapping, const char* roleName, unsigned slot);
std::size_t PlatViewSize(const void* view, std::size_t* unit);
BOOL PlatDetachViewPages(void* view, std::size_t offset, std::size_t length);
void* PlatHoldLibrary();
void PlatEndThreadWithLibrary(void* hold, BOOL exitThread);

void* PlatWakeOpen(const char* name);
void PlatWakeClose(void* channel);
BOOL PlatWakeWait(void* channel, const std::uint32_t* word, std::uint32_t seen, DWORD timeoutMs);
void PlatWakeSignal(void* channel, const std::uint32_t* word);
void PlatSleepMs(DWORD ms);

#endif // QZCOMM_PLATFORM_H
