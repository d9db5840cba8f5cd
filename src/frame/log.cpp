/*
 * Formats each message on the caller's stack, prints it with a channel prefix, then passes it
 * unprefixed to the listener.
 */
#include "frame/log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

void ClientLog(IClientListener* listener, int level, const char* format, ...) {
  char text[LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 1023 characters, losing any newline at its end.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PlatWriteLogLine("[client] ", text);
  if (listener != nullptr) {
    listener->OnLog(text, level);
  }
}

void ServerLog(IServerListener* listener, int level, const char* format, ...) {
  char text[LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PlatWriteLogLine("[server] ", text);
  if (listener != nullptr) {
    // The text lives in this stack frame, so the pointer is dead once the log call returns.
    listener->OnLog(text, level);
  }
}
