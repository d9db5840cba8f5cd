// The two log channels. Every endpoint reports through exactly one of them.
#ifndef QZCOMM_FRAME_LOG_H
#define QZCOMM_FRAME_LOG_H

#include "qzcomm.h"

// The size of one formatted message, its terminating zero included.
constexpr int LOG_BUFFER_SIZE = 1024;

// Formats the message into a buffer of its own, writes "[client] " and the text
// to the standard output in one call, then hands the text to the listener's
// OnLog when there is a listener. Safe on any thread; shares no state. A
// standard output that can no longer be written costs the line, never the
// process (no SIGPIPE reaches the host).
void ClientLog(IClientListener* listener, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the prefix "[server] ".
void ServerLog(IServerListener* listener, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif // QZCOMM_FRAME_LOG_H
