// A test-side TCP peer on loopback, written against the platform seam only, so
// it runs wherever the library does. LoopbackListener takes its port from the
// OS and accepts connections with a deadline; the free functions move bytes
// over blocking sockets with bounded waits.
//
// Include this header after every standard and GoogleTest header of a file:
// the seam renames a few socket names.
#ifndef QZTEST_TCP_PEER_H
#define QZTEST_TCP_PEER_H

#include <chrono>
#include <cstddef>
#include <string>

#include "support/recording_listener.h"
#include "platform/platform.h"

namespace qztest {

class LoopbackListener {
public:
  // Listens on 127.0.0.1 on a port the OS picks; Ok() tells whether it does.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool Ok() const { return socket_ != INVALID_SOCKET; }
  unsigned short Port() const { return port_; }
  // The next connection (a blocking socket), or INVALID_SOCKET when none came
  // before the deadline.
  SOCKET Accept(std::chrono::milliseconds deadline = kWait);

private:
  SOCKET socket_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on (bound once by the OS, then freed).
unsigned short UnusedLoopbackPort();

// A blocking client socket connected to 127.0.0.1:port, or INVALID_SOCKET.
SOCKET ConnectLoopback(unsigned short port);

// Waits until s is readable (data, close or error); false at the deadline.
bool WaitReadable(SOCKET s, std::chrono::milliseconds deadline = kWait);
// Sends every byte on a blocking socket; false on an error.
bool SendAllBytes(SOCKET s, const std::string& bytes);
// Receives exactly n bytes, each wait bounded by the deadline; false when the
// peer closed, an error came or the deadline passed first.
bool RecvExact(SOCKET s, std::size_t n, std::string* out,
               std::chrono::milliseconds deadline = kWait);
// Waits until the peer has closed (a read gives 0 or an error), discarding
// data; false at the deadline.
bool WaitPeerClosed(SOCKET s, std::chrono::milliseconds deadline = kWait);
// Waits until at least n bytes are queued for reading on s, without taking
// them; false at the deadline.
bool WaitQueued(SOCKET s, std::size_t n, std::chrono::milliseconds deadline = kWait);
// Closes s so that the peer sees a connection reset instead of an orderly end.
void ResetAndClose(SOCKET s);
void CloseSocket(SOCKET* s);

// n bytes that tell their own position: byte i of a stream with this seed is
// distinct from its neighbours, so loss, duplication and reordering show.
std::string Pattern(std::size_t n, unsigned seed = 0);

// How many references the process holds on the socket layer now: the
// platform layer's count of the references taken through it (on Windows the
// last one given back would close every socket, so it cannot be asked by
// giving them back; and doing so would race an endpoint's own clean-up).
int SocketLayerReferences();

} // namespace qztest

#endif // QZTEST_TCP_PEER_H
