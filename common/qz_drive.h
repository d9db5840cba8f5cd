// How the tool and the benchmarks drive the library's TCP endpoints, written
// once: a server on a free loopback port, and sending every byte through an
// endpoint whose Send may take only part of them. Only the public interface.
#ifndef QZCOMM_COMMON_QZ_DRIVE_H
#define QZCOMM_COMMON_QZ_DRIVE_H

#include "qzcomm.h"

#include <cstddef>
#include <functional>

namespace qzshared {

// Starts `server` (a COMM_SOCKET server endpoint) on a loopback port the
// system picks, trying again with another while one is taken in between (a
// failed Start is followed by Stop, which tidies the endpoint for the next
// try). Returns the port, or 0 with *lastResult set to the last Start's code.
unsigned short StartServerOnFreePort(IQZComm* server, int packetSize, int* lastResult = nullptr);

// Sends all n bytes with Send(p, n, clientId, 1). A client's socket is
// non-blocking, so Send may take fewer or none; the rest goes again at once,
// without a pause (the library offers no way to wait for room), and after
// every 1024 tries that took nothing `giveUp` is asked whether to stop, and
// with idleMs above 0 the thread sleeps that long. False on a failed Send or
// when `giveUp` said so.
bool SendAll(IQZComm* endpoint, int clientId, const char* p, std::size_t n,
             const std::function<bool()>& giveUp, int idleMs = 0);

// Ends a TCP client: Stop ends its receive worker, Disconnect closes a client
// that has none.
void StopClient(IQZComm* client);

} // namespace qzshared

#endif // QZCOMM_COMMON_QZ_DRIVE_H
