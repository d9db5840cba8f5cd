// Error reporting of the POSIX layer: errno stands in for Winsock's per-thread
// error code, and one table turns it into the code WSAGetLastError reports.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

struct ErrnoToWsa {
  int err;
  int wsa;
};

// The one mapping from errno to the Winsock codes. Where Linux has two names
// for one condition, or reports a condition under a different name than
// Winsock, the Winsock meaning wins:
// - EAGAIN/EWOULDBLOCK and EINPROGRESS (a non-blocking connect under way) are
//   both WSAEWOULDBLOCK, which is what Winsock reports for either;
// - EBADF is WSAENOTSOCK: Winsock calls on a handle that is no open socket
//   (a closed one, INVALID_SOCKET) fail that way;
// - EPIPE is WSAESHUTDOWN: Linux reports a send on a connection that can no
//   longer send as EPIPE, Winsock as a shut-down socket;
// - ENOMEM is WSAENOBUFS, Winsock's code for lack of buffer space.
constexpr ErrnoToWsa kErrnoTable[] = {
    {0, 0},
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, WSAEWOULDBLOCK},
#endif
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, WSAEOPNOTSUPP},
#endif
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// A code of the layer's own that has no errno of its own (WSANOTINITIALISED),
// kept for this thread together with the errno value that was set beside it.
// It holds only while errno still has that value: any later failing call
// changes errno (or the layer's next call clears the code), so the code can
// never outlive the failure it describes. Thread-local: written and read only
// by the owning thread.
thread_local int t_layerCode = 0;
thread_local int t_layerErrno = 0;

// GNU and XSI strerror_r differ in their result; both are handled so the text
// is the same as strerror's on either.
[[maybe_unused]] const char* StrerrorResult(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* StrerrorResult(int xsi, const char* buf) {
  return xsi == 0 ? buf : "Unknown error";
}

} // namespace

int posix_WSAErrorFromErrno(int err) {
  for (const ErrnoToWsa& entry : kErrnoTable) {
    if (entry.err == err) {
      return entry.wsa;
    }
  }
  // An errno without a Winsock counterpart is still a real failure: it must
  // never read as one of the transient codes (0, WSAEINTR, WSAEWOULDBLOCK).
  return WSASYSCALLFAILURE;
}

int WSAGetLastError() {
  const int err = errno;
  if (t_layerCode != 0 && err == t_layerErrno) {
    return t_layerCode;
  }
  return posix_WSAErrorFromErrno(err);
}

void posix_SetLayerError(int wsaCode, int err) {
  t_layerCode = wsaCode;
  t_layerErrno = err;
  errno = err;
}

void posix_ClearLayerError() { t_layerCode = 0; }

const char* PlatErrorText() {
  // Per thread, so a message formatted on one thread is never overwritten by
  // another; errno is read first and left as it was.
  thread_local char text[256];
  const int err = errno;
  const char* result = StrerrorResult(strerror_r(err, text, sizeof text), text);
  errno = err;
  return result;
}

void PlatWriteLogLine(const char* prefix, const char* text) {
  const int err = errno;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // The host's own signals are held back too while the line is written: one
  // that interrupted the write to a full pipe would make stdio drop the line
  // (a handler without SA_RESTART). They are delivered as the mask is
  // restored. Faults of this thread itself are never held back.
  sigset_t held;
  sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
    sigdelset(&held, fault);
  }
  sigset_t before;
  // A SIGPIPE already waiting belongs to the host: it is left for it.
  sigset_t pending;
  sigemptyset(&pending);
  const bool masked = pthread_sigmask(SIG_BLOCK, &held, &before) == 0;
  const bool waitingBefore = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  std::printf("%s%s", prefix, text);
  std::fflush(stdout);
  if (masked) {
    if (!waitingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // A failed write leaves the stream in error; the next line tries afresh.
  std::clearerr(stdout);
  errno = err;
}

// A shared object stays mapped while dlclose is refused or deferred by the
// loader; the library takes no hold of its own on POSIX.
void* PlatHoldLibrary() { return nullptr; }

void PlatEndThreadWithLibrary(void* hold, BOOL exitThread) {
  (void)hold;
  (void)exitThread;
}
