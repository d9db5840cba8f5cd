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

void Detail(const Command& cmd, const std::string& message) {
  if (CurrentVerbosity() != Verbosity::Verbose) return;
  std::fprintf(stderr, "qzcomm %s: %s\n", cmd.name, message.c_str());
}

int OutputFailure(const Command& cmd, const std::string& message) {
  if (DataReaderGone()) return kExitOutputClosed;
  return Fail(cmd, message);
}

std::string ReasonOf(const std::string& logLine) {
  std::string why = logLine;
  for (const char* mark : {"err = ", "err="}) {
    const std::size_t at = logLine.find(mark);
    if (at != std::string::npos) {
      why = logLine.substr(at + std::strlen(mark));
      break;
    }
  }
  const std::size_t tail = why.find(" address=");
  if (tail != std::string::npos) why.resize(tail);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
    why.pop_back();
  return why;
}

void LastError::See(const char* text, int level) {
  if (level != LOG_ERROR) return;
  std::lock_guard<std::mutex> lock(mutex_);
  line_ = text;
}

std::string LastError::Reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.empty() ? std::string() : ReasonOf(line_);
}

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else
    std::snprintf(text, sizeof text, bytes < 10 ? "%.2f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

void Throughput::Moved(std::uint64_t bytes) {
  const double now = NowSeconds();
  if (!started_) {
    started_ = true;
    firstAt_ = now;
    firstBytes_ = bytes;
  }
  lastAt_ = now;
  bytes_ = bytes;
}

std::string Throughput::Text(const char* verb) const {
  std::string text = FormatBytes(static_cast<double>(bytes_)) + " " + verb;
  // The bytes of the first call came before the clock started.
  if (lastAt_ > firstAt_)
    text +=
        ", " + FormatBytes(static_cast<double>(bytes_ - firstBytes_) / (lastAt_ - firstAt_)) + "/s";
  return text;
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
