// Stateless socket helpers that both TCP endpoints share. None of them logs,
// calls a listener or keeps state; each result is part of the contract, since
// the callers branch on the exact value.
#ifndef QZCOMM_SOCKET_PRIMITIVES_H
#define QZCOMM_SOCKET_PRIMITIVES_H

#include "platform/platform.h"

// The size asked for a socket's receive buffer and for its send buffer.
constexpr int SOCKET_BUFFER_SIZE = 0x200000;
// The most bytes one read takes, and the cap on a Start's packetSize.
constexpr int MAX_READ_SIZE = 0x100000;

// Puts s into non-blocking mode: 0 on success, -1 when the call fails.
int SetNonBlocking(SOCKET s);

// Asks for SOCKET_BUFFER_SIZE receive and then send buffers. The system may
// grant less, or refuse; either way the socket stays usable, so the results
// are not reported.
void SetSocketBuffers(SOCKET s);

// Reads into buf until `capacity` bytes are in, the socket has nothing more to
// give now, or the peer has closed. Returns the bytes gathered (0 when
// capacity <= 0, when nothing waits, and when the peer closed before anything
// came), or -2 on a real error, whatever this call had gathered before it.
int RecvAvailable(SOCKET s, char* buf, int capacity);

// Sends until all `len` bytes are gone, the socket takes no more now, or an
// error occurs. Returns len (also for len <= 0, without sending), the bytes
// sent so far when the socket would block, or -1 when a send accepted zero
// bytes or failed for real.
int SendAll(SOCKET s, const char* data, int len);

// True for the socket error codes that mean "nothing could be moved just then":
// no error recorded, an interrupted call, and a call that would block.
bool IsTransientError(int code);

#endif // QZCOMM_SOCKET_PRIMITIVES_H
