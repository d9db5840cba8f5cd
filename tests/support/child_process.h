// Peer processes for tests: the test binary starts a copy of itself with
// "--child ROLE ARGS...", which runs the role's function instead of the tests.
// Every wait on a child has a deadline; a child still running at its deadline
// is killed and the wait reports failure.
#ifndef QZTEST_CHILD_PROCESS_H
#define QZTEST_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace qztest {

using ChildFn = int (*)(int argc, char** argv);

// Registers a child role at static-initialisation time.
struct ChildRoleRegistrar {
  ChildRoleRegistrar(const char* name, ChildFn fn);
};
#define QZ_CHILD_ROLE(name)                                                                        \
  static int QzChildRole_##name(int argc, char** argv);                                            \
  static ::qztest::ChildRoleRegistrar qzChildRoleRegistrar_##name(#name, QzChildRole_##name);      \
  static int QzChildRole_##name(int argc, char** argv)

int RunChildRole(const char* name, int argc, char** argv);
void SetSelfPath(const char* argv0);

class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that still runs.
  ~ChildProcess();

  // Starts this binary as "--child role args...". Its standard output goes to
  // a file that Output() reads back. Returns false when it could not start.
  bool Start(const std::string& role, const std::vector<std::string>& args);
  // Waits for the child to exit; true with *exitCode set when it exited in
  // time, false (and the child killed) when the deadline passed.
  bool Wait(int* exitCode, std::chrono::milliseconds deadline);
  // Kills the child at once (SIGKILL / TerminateProcess) and reaps it.
  void Kill();
  bool Running() const { return running_; }
  std::string Output() const;

private:
  bool running_ = false;
  long long pid_ = 0;      // pid on POSIX
  void* handle_ = nullptr; // process handle on Windows
  std::string outputPath_;
};

#if !defined(_WIN32)
// Waits up to `deadline` for process `pid` to end and reaps it. True with
// *exitCode set (the exit status, or 256 + the signal for a death by signal, so
// it is never taken for an exit status); false, with the process killed and
// reaped, when the deadline passed.
bool WaitForProcess(long long pid, int* exitCode, std::chrono::milliseconds deadline);
// Kills process `pid` with SIGKILL and reaps it.
void KillProcess(long long pid);
#endif

// A name unique to this process and test, for rings and temporary files.
std::string UniqueName(const std::string& stem);

// A unique path for a file a test touches to tell a child to quit, in the
// temporary directory, so a run that fails before the child takes it leaves
// nothing in the directory the tests were started from.
std::string QuitFile();

} // namespace qztest

#endif // QZTEST_CHILD_PROCESS_H
