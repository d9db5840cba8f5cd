// The two log channels. Every endpoint reports through exactly one of them.
#ifndef QZCOMM_FRAME_LOG_H
#define QZCOMM_FRAME_LOG_H

#include "qzcomm.h"

// The size of one formatted message, its terminating zero included.
constexpr int LOG_BUFFER_SIZE = 1024;

// Formats the message into a buffer of its own, writes "[client] " and the text
// to the standard output in one call (unless that is switched off, see
// below), then hands the text to the listener's OnLog when there is a
// listener. Safe on any thread; shares no state but the switch. A standard
// output that can no longer be written costs the line, never the process (no
// SIGPIPE reaches the host).
void ClientLog(IClientListener* listener, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the prefix "[server] ".
void ServerLog(IServerListener* listener, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The name of the environment variable that switches the standard output
// write off: QZCOMM_LOG=off (any case). Any other value, or none, keeps the
// lines on standard output. It is read once, at the first log line of the
// process; OnLog gets every line either way.
constexpr const char LOG_SWITCH_VARIABLE[] = "QZCOMM_LOG";

// Whether log lines go to standard output: decided by the variable above at
// the first call of either function (or of LogToStandardOutput), fixed after.
bool LogWritesStandardOutput();
// Sets the switch for the rest of the process, whatever the variable says;
// for code linked with the core itself (the library exports nothing for it).
void LogToStandardOutput(bool on);

#endif // QZCOMM_FRAME_LOG_H
