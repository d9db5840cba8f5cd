#include "frame/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

// The standard output switch. Written by the first log line of the process
// (from the environment) or by LogToStandardOutput, read by every log line,
// on any thread. kUnread until the first of them; a compare-and-swap from
// kUnread lets the environment's answer lose to an explicit setting made at
// the same moment, and every later reader sees one settled value.
enum : int { kUnread = 0, kOn = 1, kOff = 2 };
std::atomic<int> g_stdoutSwitch{kUnread};
static_assert(std::atomic<int>::is_always_lock_free);

bool IsOff(const char* value) {
  if (value == nullptr) return false;
  const char off[] = "off";
  for (int i = 0; i < 3; ++i) {
    const char c = value[i];
    if (c != off[i] && c != off[i] - ('a' - 'A')) return false;
  }
  return value[3] == '\0';
}

int Switch() {
  int now = g_stdoutSwitch.load(std::memory_order_acquire);
  if (now != kUnread) return now;
  // Read once: a host changes the environment before its first endpoint.
  // getenv races only with a host's own setenv on another thread at this
  // moment, which the documentation rules out (set it before the first
  // endpoint); the library itself never changes the environment.
  const char* value = std::getenv(LOG_SWITCH_VARIABLE); // NOLINT(concurrency-mt-unsafe)
  const int fromEnvironment = IsOff(value) ? kOff : kOn;
  if (g_stdoutSwitch.compare_exchange_strong(now, fromEnvironment, std::memory_order_acq_rel))
    return fromEnvironment;
  return now; // another thread settled it first
}

} // namespace

bool LogWritesStandardOutput() { return Switch() == kOn; }

void LogToStandardOutput(bool on) {
  g_stdoutSwitch.store(on ? kOn : kOff, std::memory_order_release);
}

void ClientLog(IClientListener* listener, int level, const char* format, ...) {
  char text[LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (Switch() == kOn) PlatWriteLogLine("[client] ", text);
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
  if (Switch() == kOn) PlatWriteLogLine("[server] ", text);
  if (listener != nullptr) {
    listener->OnLog(text, level);
  }
}
