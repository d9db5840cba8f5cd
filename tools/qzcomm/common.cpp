/*
 * Helpers the commands share: wrappers over the qzshared transfer routines, messages on stderr
 * paired with exit statuses, and number formatting. Usage errors and failures print even under
 * --quiet, while notes do not.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands.h"
#include "console.h"

namespace qzcli {

unsigned short StartOnFreePort(IQZComm* server, int packetSize) {
  return qzshared::StartServerOnFreePort(server, packetSize);
}

// len must not be negative: the cast to size_t would turn it into a huge count.
bool SendFully(IQZComm* client, const char* data, int len) {
  // The socket's send buffer is full while the peer is slower than we are.
  return qzshared::SendAll(
      client, 0, data, static_cast<std::size_t>(len),
      [client] { return StopRequested() || !client->IsConnected(0); }, 1);
}

int UsageError(const Command& cmd, const std::string& message) {
  std::fprintf(stderr, "qzcomm %s: %s (usage: qzcomm %s)\n", cmd.name, message.c_str(),
               cmd.synopsis);
  return kExitUsage;
}

int Fail(const Command& cmd, const std::string& message) {
  std::fprintf(stderr, "qzcomm %s: %s\n", cmd.name, message.c_str());
  return kExitFailed;
}

void Note(const Command& cmd, const std::string& message) {
  if (CurrentVerbosity() == Verbosity::Quiet) return;
  std::fprintf(stderr, "qzcomm %s: %s\n", cmd.name, message.c_str());
}

bool ProgressWanted() { return StderrIsTerminal() && CurrentVerbosity() != Verbosity::Quiet; }

// Does no check itself, so callers ask ProgressWanted first.
void ShowProgress(const Command& cmd, const std::string& text) {
  // \033[K erases what a longer earlier text left; without a newline, the line stays open until
  // EndProgress.
  std::fprintf(stderr, "\rqzcomm %s: %s\033[K", cmd.name, text.c_str());
  std::fflush(stderr);
}

void EndProgress() { std::fputc('\n', stderr); }

std::string FormatRate(double bytes, double seconds) {
  char text[64];
  // Keeps the division below finite when no time has passed.
  if (seconds <= 0) seconds = 1e-9;
  // For example, 52428800 bytes in 2 seconds give "25.0 MiB/s".
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes / (1024.0 * 1024.0) / seconds);
  return text;
}

std::string Hex64(std::uint64_t v) {
  char text[24];
  // Padded to 16 digits: 255 gives 00000000000000ff.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

} // namespace qzcli
