// The tool's commands and what they share.
#ifndef QZCOMM_TOOL_COMMANDS_H
#define QZCOMM_TOOL_COMMANDS_H

#include <qzcomm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "args.h"
#include "qz_drive.h"
#include "qz_shared.h"

namespace qzcli {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the work could not be done; the reason is on stderr
constexpr int kExitUsage = 2;         // bad arguments
constexpr int kExitInterrupted = 130; // Ctrl-C before the work was complete
// The output's reader went away (`| head`): main ends the process as SIGPIPE
// would, silently, once the command has cleaned up.
constexpr int kExitOutputClosed = 141;

struct Command {
  const char* name;
  const char* synopsis; // after "qzcomm "
  const char* summary;  // one line for the command list
  const char* details;  // the body of --help
  const OptionSpec* options;
  int minPositional;
  int maxPositional;
  int (*run)(const Args& args);
};

// An endpoint is destroyed only through QZComm_Release; this makes that
// automatic. Declare the listener before the endpoint, so that the endpoint
// (whose workers call the listener) goes first.
struct Releaser {
  void operator()(IQZComm* comm) const noexcept { QZComm_Release(comm); }
};
using Endpoint = std::unique_ptr<IQZComm, Releaser>;

// FNV-1a over 64-bit little-endian words of the stream (the tail padded with
// zeros): the same bytes in the same order give the same value however they
// were split into chunks, so two sides of a link can compare what they moved.
// Words rather than bytes keep it from slowing the transfer it watches.
class Checksum {
public:
  void Add(const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      pending_ |= static_cast<std::uint64_t>(p[i]) << (8 * pendingBytes_);
      if (++pendingBytes_ == 8) {
        Mix();
        // Whole words straight from the buffer while they last.
        for (; i + 8 < n; i += 8) {
          std::uint64_t w = 0;
          for (int b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(p[i + 1 + b]) << (8 * b);
          pending_ = w;
          Mix();
        }
      }
    }
  }
  std::uint64_t Value() const {
    std::uint64_t v = value_;
    if (pendingBytes_ > 0)
      v = (v ^ pending_ ^ (static_cast<std::uint64_t>(pendingBytes_) << 56)) * 1099511628211ull;
    return v;
  }

private:
  void Mix() {
    value_ = (value_ ^ pending_) * 1099511628211ull;
    pending_ = 0;
    pendingBytes_ = 0;
  }
  std::uint64_t value_ = 14695981039346656037ull;
  std::uint64_t pending_ = 0;
  int pendingBytes_ = 0;
};

// The byte pattern the benchmarks and tests use too: FillPattern(buf, n,
// offset) writes the stream's bytes at `offset`, CheckPattern gives the index
// of the first byte that does not match, or n.
using qzshared::CheckPattern;
using qzshared::FillPattern;

// Starts `server` (a COMM_SOCKET server endpoint) on a free loopback port the
// system picks, trying again with another while one is taken in between.
// Returns the port, or 0 when none could be had.
unsigned short StartOnFreePort(IQZComm* server, int packetSize);

// Sends all len bytes on a TCP client, whose non-blocking socket may take
// only part of them at a time. False when the connection failed or a stop was
// requested before everything went out.
bool SendFully(IQZComm* client, const char* data, int len);

// "qzcomm CMD: message (usage: qzcomm SYNOPSIS)" on stderr; returns kExitUsage.
int UsageError(const Command& cmd, const std::string& message);
// "qzcomm CMD: message" on stderr; returns kExitFailed.
int Fail(const Command& cmd, const std::string& message);
// "qzcomm CMD: message" on stderr, for progress the user may want to see.
void Note(const Command& cmd, const std::string& message);
// Only with --verbose.
void Detail(const Command& cmd, const std::string& message);
// For a command whose output failed: kExitOutputClosed when its reader went
// away (see DataReaderGone), which is no failure of the command's own, else
// Fail(cmd, message).
int OutputFailure(const Command& cmd, const std::string& message);

// The reason a library log line gives, for a message of the tool's own: the
// error text after "err=" (or "err = "), without the line end and without
// what the line adds behind it (" address=..."); the whole line when it has
// no such text.
std::string ReasonOf(const std::string& logLine);
// A library log line an endpoint raised, kept by a listener for the reason
// of a failure. Written by whichever thread raised the line, read by the
// main loop.
class LastError {
public:
  void See(const char* text, int level);
  std::string Reason() const; // "" when no error line came
private:
  mutable std::mutex mutex_;
  std::string line_; // guarded by mutex_
};

// Progress of a long copy: one line on standard error, rewritten in place,
// only when standard error is a terminal and --quiet was not given.
bool ProgressWanted();
void ShowProgress(const Command& cmd, const std::string& text);
void EndProgress();

std::string FormatRate(double bytes, double seconds);
// A byte count for a person: "512 B", "10.5 KiB", "3.2 MiB", "1.25 GiB".
std::string FormatBytes(double bytes);
// The progress of a long copy: "3.2 MiB sent, 45.1 MiB/s" (the rate counts
// only the time since the first byte moved, not the wait before it).
class Throughput {
public:
  // Marks `bytes` moved now; the first call starts the clock.
  void Moved(std::uint64_t bytes);
  std::string Text(const char* verb) const;

private:
  bool started_ = false;
  double firstAt_ = 0, lastAt_ = 0;
  std::uint64_t firstBytes_ = 0, bytes_ = 0;
};
std::string Hex64(std::uint64_t v);

int RunDemo(const Args& args);
int RunServe(const Args& args);
int RunConnect(const Args& args);
int RunShmSend(const Args& args);
int RunShmRecv(const Args& args);
int RunBench(const Args& args);

extern const Command kDemoCommand;
extern const Command kServeCommand;
extern const Command kConnectCommand;
extern const Command kShmSendCommand;
extern const Command kShmRecvCommand;
extern const Command kBenchCommand;

} // namespace qzcli

#endif // QZCOMM_TOOL_COMMANDS_H
