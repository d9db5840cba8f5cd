// Runs the qzcomm tool as a separate process, the way a shell would: its
// standard input is a pipe the test writes (or a file), its standard output
// and standard error go to files the test reads back. Every wait has a
// deadline; a process still running when the helper is destroyed is killed.
#ifndef QZTEST_TOOL_PROCESS_H
#define QZTEST_TOOL_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace qztest {

// The tool under test (from the build).
std::string ToolPath();

class ToolProcess {
public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  // Starts the tool with args. With stdinFile empty, standard input is a pipe
  // that WriteStdin feeds and CloseStdin ends. With stdoutFile given, standard
  // output goes there (such as /dev/full) instead of a file Stdout reads.
  // With stderrFile given, standard error goes there (such as a terminal).
  bool Start(const std::vector<std::string>& args, const std::string& stdinFile = "",
             const std::string& stdoutFile = "", const std::string& stderrFile = "");
  bool WriteStdin(const std::string& bytes);
  void CloseStdin();
  // Asks the tool to stop as Ctrl-C would. False where the test cannot (Windows).
  bool Interrupt();
  // Sends signal `sig` (POSIX only; false elsewhere).
  bool Signal(int sig);
  // The process ID of the running tool.
  long long Pid() const { return pid_; }
  // True, with *exitCode set, when the process exited within the deadline
  // (256 + n when signal n killed it); otherwise it is killed and the result
  // is false.
  bool Wait(int* exitCode, std::chrono::milliseconds deadline);

  // Ends the process at once, as a crash or kill -9 would; it cleans up
  // nothing.
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the output contains `text`; false at the deadline.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds deadline) const;
  // Waits until the output has at least n bytes; false at the deadline.
  bool WaitForStdoutSize(std::size_t n, std::chrono::milliseconds deadline) const;

private:
  bool running_ = false;
  long long pid_ = 0;
  void* process_ = nullptr;   // Windows process handle
  long long stdinWrite_ = -1; // descriptor (POSIX) or handle value (Windows)
  std::string outPath_;
  std::string errPath_;
};

// A tool run to its end with nothing on standard input.
struct ToolRun {
  bool exited = false;
  int code = -1;
  std::string out;
  std::string err;
};
ToolRun RunTool(const std::vector<std::string>& args,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A path for a scratch file, unique to this process and test.
std::string ScratchPath(const std::string& stem);
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

} // namespace qztest

#endif // QZTEST_TOOL_PROCESS_H
