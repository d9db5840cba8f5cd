#include "tool_process.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/child_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. Start passes it on so that the tool gets the
// test's environment.
extern char** environ;
#endif

namespace qztest {
namespace {

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so the condition is checked at least once even with a zero
    // deadline, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

std::string ToolPath() {
  std::string path = QZ_TOOL_PATH;
#if defined(_WIN32)
  // The build records a Unix path; under Wine the Unix root is drive Z:.
  if (!path.empty() && path[0] == '/') {
    // For example, /build/tool becomes Z:\build\tool.
    path = "Z:" + path;
    for (char& c : path)
      if (c == '/') c = '\\';
  }
#endif
  return path;
}

std::string ScratchPath(const std::string& stem) {
#if defined(_WIN32)
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  return std::string(tmp) + UniqueName(stem);
#else
  return "/tmp/" + UniqueName(stem);
#endif
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so polling may begin before the tool
  // has written anything.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolProcess::~ToolProcess() {
  // Closes the pipe even when the process has already been waited for, since Wait leaves it open.
  CloseStdin();
  if (running_) Kill();
  // Only the scratch files are removed; files the caller named in Start are left in place.
  if (!outPath_.empty()) std::remove(outPath_.c_str());
  if (!errPath_.empty()) std::remove(errPath_.c_str());
}

// Reads the scratch file, so it does not show output that Start sent to a file of the caller's.
std::string ToolProcess::Stdout() const { return ReadFileBytes(outPath_); }
std::string ToolProcess::Stderr() const { return ReadFileBytes(errPath_); }

bool ToolProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) const {
  // Each poll reads the whole file again, so text that arrives in several writes is still found.
  return PollUntil([&] { return Stdout().find(text) != std::string::npos; }, deadline);
}

bool ToolProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds deadline) const {
  return PollUntil([&] { return Stderr().find(text) != std::string::npos; }, deadline);
}

bool ToolProcess::WaitForStdoutSize(std::size_t n, std::chrono::milliseconds deadline) const {
  return PollUntil([&] { return Stdout().size() >= n; }, deadline);
}

ToolRun RunTool(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  ToolRun run;
  ToolProcess p;
  if (!p.Start(args)) return run;
  // The tool sees end of input at once, so one that reads standard input does not wait for the
  // deadline.
  p.CloseStdin();
  run.exited = p.Wait(&run.code, deadline);
  // Read after Wait, when the tool has ended, and before p is destroyed, which deletes the files.
  // After a timeout this is what the tool wrote before it was killed.
  run.out = p.Stdout();
  run.err = p.Stderr();
  return run;
}

#if defined(_WIN32)

namespace {
std::string Quote(const std::string& a) {
  std::string q = "\"";
  for (char c : a) {
    if (c == '"') q += '\\';
    q += c;
  }
  return q + "\"";
}
} // namespace

bool ToolProcess::Start(const std::vector<std::string>& args, const std::string& stdinFile,
                        const std::string& stdoutFile, const std::string& stderrFile) {
  outPath_ = ScratchPath("qztool") + ".out";
  errPath_ = outPath_ + ".err";
  // TRUE makes the handles inheritable; without it the child could not use them as its standard
  // streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(stdoutFile.empty() ? outPath_.c_str() : stdoutFile.c_str(),
                           GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileA(stderrFile.empty() ? errPath_.c_str() : stderrFile.c_str(),
                           GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
  if (stdinFile.empty()) {
    CreatePipe(&in, &inWrite, &sa, 0);
    // The child must not inherit the write end. It would hold its own input open and never see end
    // of file after CloseStdin.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = CreateFileA(stdinFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // CreateProcessA gets no application name, so it takes the program from the first token here;
  // the quotes keep a path with spaces in one piece.
  std::string cmd = Quote(ToolPath());
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += Quote(a);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child has its own copies by now. Keeping the read end of the pipe open here would also
  // hide the tool's exit from WriteStdin.
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  if (!ok) {
    if (inWrite != INVALID_HANDLE_VALUE) CloseHandle(inWrite);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  // -1 marks that there is no pipe, as when input comes from a file; WriteStdin then fails and
  // CloseStdin does nothing.
  stdinWrite_ = inWrite == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<long long>(inWrite);
  running_ = true;
  return true;
}

bool ToolProcess::WriteStdin(const std::string& bytes) {
  if (stdinWrite_ < 0) return false;
  DWORD done = 0;
  return WriteFile(reinterpret_cast<HANDLE>(stdinWrite_), bytes.data(),
                   static_cast<DWORD>(bytes.size()), &done, nullptr) &&
         done == bytes.size();
}

void ToolProcess::CloseStdin() {
  if (stdinWrite_ < 0) return;
  CloseHandle(reinterpret_cast<HANDLE>(stdinWrite_));
  stdinWrite_ = -1;
}

// Sends nothing on Windows; false tells the caller so.
bool ToolProcess::Interrupt() { return false; }

bool ToolProcess::Signal(int) { return false; }

bool ToolProcess::Wait(int* exitCode, std::chrono::milliseconds deadline) {
  if (!running_) return false;
  if (WaitForSingleObject(process_, static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0) {
    // Kill also closes the handle and clears running_, so a later Wait returns false at once.
    // *exitCode is left untouched.
    Kill();
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  running_ = false;
  *exitCode = static_cast<int>(code);
  return true;
}

void ToolProcess::Kill() {
  if (!running_) return;
  TerminateProcess(process_, 137);
  // TerminateProcess only starts the termination, so wait for the process to be gone before its
  // files are read or removed.
  WaitForSingleObject(process_, 10000);
  CloseHandle(process_);
  process_ = nullptr;
  running_ = false;
}

#else

bool ToolProcess::Start(const std::vector<std::string>& args, const std::string& stdinFile,
                        const std::string& stdoutFile, const std::string& stderrFile) {
  // A write to the stdin pipe of a tool that has already exited must fail,
  // not kill the test.
  signal(SIGPIPE, SIG_IGN);
  outPath_ = ScratchPath("qztool") + ".out";
  errPath_ = outPath_ + ".err";
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFile.empty()) {
    // Close-on-exec keeps both pipe ends out of the tool. The copy that dup2 makes as descriptor 0
    // does not carry the flag and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1,
                                   stdoutFile.empty() ? outPath_.c_str() : stdoutFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Only the scratch file is truncated; a file named by the caller is opened with its contents
  // kept.
  posix_spawn_file_actions_addopen(&actions, 2,
                                   stderrFile.empty() ? errPath_.c_str() : stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | (stderrFile.empty() ? O_TRUNC : 0), 0600);
  std::vector<std::string> all = {ToolPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must not change or go away before posix_spawn
  // returns.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string path = ToolPath();
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed the tool holds the only read end, so writing after its exit fails with
  // EPIPE instead of filling the pipe.
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  if (rc != 0) {
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    return false;
  }
  stdinWrite_ = pipeFds[1];
  pid_ = pid;
  running_ = true;
  return true;
}

bool ToolProcess::WriteStdin(const std::string& bytes) {
  if (stdinWrite_ < 0) return false;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
    // the remaining 5904. There is no deadline, so a tool that stops reading can block this call.
    ssize_t w = write(static_cast<int>(stdinWrite_), p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void ToolProcess::CloseStdin() {
  if (stdinWrite_ < 0) return;
  close(static_cast<int>(stdinWrite_));
  stdinWrite_ = -1;
}

bool ToolProcess::Interrupt() { return Signal(SIGINT); }

bool ToolProcess::Signal(int sig) { return running_ && kill(static_cast<pid_t>(pid_), sig) == 0; }

bool ToolProcess::Wait(int* exitCode, std::chrono::milliseconds deadline) {
  if (!running_) return false;
  // Cleared before the wait because WaitForProcess reaps the child whether it exits in time or is
  // killed; the pid must not be used afterwards.
  running_ = false;
  return WaitForProcess(pid_, exitCode, deadline);
}

void ToolProcess::Kill() {
  if (!running_) return;
  KillProcess(pid_);
  running_ = false;
}

#endif

} // namespace qztest
