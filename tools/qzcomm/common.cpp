#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

std::uint64_t PatternWord(std::uint64_t index) { return (index + 1) * 0x9E3779B97F4A7C15ull; }

unsigned char PatternByte(std::uint64_t offset) {
  return static_cast<unsigned char>(PatternWord(offset / 8) >> (8 * (offset % 8)));
}

} // namespace

void FillPattern(char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t i = 0;
  for (; i < n && (offset + i) % 8 != 0; ++i) buf[i] = static_cast<char>(PatternByte(offset + i));
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = PatternWord((offset + i) / 8);
    unsigned char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(w >> (8 * b));
    std::memcpy(buf + i, bytes, 8);
  }
  for (; i < n; ++i) buf[i] = static_cast<char>(PatternByte(offset + i));
}

std::size_t CheckPattern(const char* buf, std::size_t n, std::uint64_t offset) {
  char expected[4096];
  for (std::size_t done = 0; done < n;) {
    std::size_t k = n - done < sizeof expected ? n - done : sizeof expected;
    FillPattern(expected, k, offset + done);
    if (std::memcmp(expected, buf + done, k) != 0) {
      for (std::size_t i = 0; i < k; ++i)
        if (expected[i] != buf[done + i]) return done + i;
    }
    done += k;
  }
  return n;
}

unsigned short StartOnFreePort(IQZComm* server, int packetSize) {
  std::minstd_rand rng(
      static_cast<unsigned>(ProcessId()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The dynamic range, where nothing listens by convention.
    auto port = static_cast<unsigned short>(49152 + rng() % 16384);
    if (server->Start(nullptr, port, nullptr, packetSize) == ERR_OK && server->IsConnected(0))
      return port;
    // A failed Start leaves a server with no worker; Stop tidies it for the
    // next attempt.
    server->Stop();
  }
  return 0;
}

bool SendFully(IQZComm* client, const char* data, int len) {
  for (int sent = 0; sent < len;) {
    int n = client->Send(data + sent, len - sent, 0, 1);
    if (n < 0) return false;
    if (n == 0) {
      // The socket's send buffer is full; the peer is slower than we are.
      if (StopRequested() || !client->IsConnected(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sent += n;
  }
  return true;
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

void ShowProgress(const Command& cmd, const std::string& text) {
  std::fprintf(stderr, "\rqzcomm %s: %s\033[K", cmd.name, text.c_str());
  std::fflush(stderr);
}

void EndProgress() { std::fputc('\n', stderr); }

std::string FormatRate(double bytes, double seconds) {
  char text[64];
  if (seconds <= 0) seconds = 1e-9;
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes / (1024.0 * 1024.0) / seconds);
  return text;
}

std::string Hex64(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

} // namespace qzcli
