// What the tool needs from the operating system beyond the library: the data
// stream on standard output, standard input with a time limit, Ctrl-C, and a
// few odds and ends. Everything system-specific in the tool lives in
// console.cpp.
#ifndef QZCOMM_TOOL_CONSOLE_H
#define QZCOMM_TOOL_CONSOLE_H

#include <cstddef>
#include <string>

namespace qzcli {

// How much goes to standard error besides errors: nothing (--quiet), the
// tool's own messages (the default), or also the library's diagnostic lines
// (--verbose).
enum class Verbosity { Quiet, Normal, Verbose };
void SetVerbosity(Verbosity v);
Verbosity CurrentVerbosity();

// The library writes its diagnostic lines ("[client] ...", "[server] ...") to
// the standard output of the process. Commands whose standard output carries
// data call this first: file descriptor 1 is duplicated to a private
// descriptor that WriteData uses from then on, and descriptor 1 itself is
// pointed at standard error with --verbose, else at the null device, so the
// library's lines (and any stray printf) never land in the data. Both
// descriptors are switched to binary mode where the system distinguishes it.
// Without this call WriteData writes to descriptor 1.
void SeparateDataFromDiagnostics();

// Writes all n bytes to the data stream. False when the reader has gone away
// (a closed pipe) or the write failed; the caller then ends its command.
// errno is the failed write's, and the first failure is also recorded (see
// DataReaderGone).
bool WriteData(const void* data, std::size_t n);
bool WriteData(const std::string& text);

// Records a failed write of the command's output (errno `err`), for output
// written other than through WriteData; the first one counts.
void RecordOutputError(int err);
// Whether the output failed because its reader went away (a closed pipe, as
// in `qzcomm serve 5000 | head`). Such a command ends silently, the way
// SIGPIPE ends other programs in a pipeline.
bool DataReaderGone();
// Ends the process the way SIGPIPE would have, once the command has cleaned
// up: on POSIX by that very signal (the shell reports status 141), elsewhere
// with status 141.
[[noreturn]] void ExitAsClosedPipe();

// Removes the shared-memory rings that nobody holds any more (with their
// "~wake" companions) whose names are prefix followed by eight hex digits:
// what processes killed outright left. A ring somebody holds is left alone.
// Only POSIX needs it: on Windows a mapping goes with its last handle.
void RemoveDeadRings(const std::string& prefix);

// Whether the data stream is a terminal.
bool DataIsTerminal();
// Whether standard input is a terminal.
bool InputIsTerminal();
// The IPv4 address of a host name, in dotted decimal. False with *error set
// when the name has none (saying so when it has only IPv6 addresses).
bool ResolveIPv4(const std::string& host, std::string* dotted, std::string* error);
// Whether the system's resolver would read text as a numeric IPv4 address
// (inet_aton's forms: octal, hex, fewer than four parts).
bool ReadsAsNumericAddress(const std::string& text);
// Whether standard error is a terminal (progress lines go only there).
bool StderrIsTerminal();

// Ctrl-C: SIGINT, SIGTERM and SIGHUP (a console control event on Windows) set the
// stop flag, which every command polls and then winds down in order. Should a
// command still be running ten seconds later (a ring that stays full with no
// consumer blocks the producer for good), or a second Ctrl-C come, the process
// exits at once with status 130. Closed pipes never raise a signal: a write to
// one fails instead.
void InstallStopHandler();
bool StopRequested();

enum class ReadResult { Data, Timeout, End, Error };

// A byte source that can be waited on with a deadline, so a command blocked on
// an idle terminal still sees Ctrl-C. Standard input, or a file opened by name.
class Input {
public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Standard input, in binary mode.
  void UseStdin();
  // A file; false (with errno set) when it cannot be opened.
  bool OpenFile(const char* path);

  // Up to cap bytes into buf; waits at most timeoutMs for the first of them.
  ReadResult Read(char* buf, std::size_t cap, std::size_t* got, int timeoutMs);

private:
  int fd_ = -1;
  bool isStdin_ = false;
  bool ownsFd_ = false;
};

// The running program's own path, or "" when the system does not tell.
std::string ExecutablePath();

void SleepMs(int ms);
int ProcessId();
// Monotonic seconds since an arbitrary start.
double NowSeconds();
// The text of the calling thread's current errno.
std::string ErrnoText();

} // namespace qzcli

#endif // QZCOMM_TOOL_CONSOLE_H
