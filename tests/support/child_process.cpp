#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qztest {
namespace {

struct Role {
  const char* name;
  ChildFn fn;
};
// A fixed table: roles register at start-up, there are only a few.
Role g_roles[64];
int g_roleCount = 0;
std::string g_selfPath;

int ProcessId() {
#if defined(_WIN32)
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

} // namespace

ChildRoleRegistrar::ChildRoleRegistrar(const char* name, ChildFn fn) {
  if (g_roleCount < 64) g_roles[g_roleCount++] = {name, fn};
}

int RunChildRole(const char* name, int argc, char** argv) {
  for (int i = 0; i < g_roleCount; ++i)
    if (std::strcmp(g_roles[i].name, name) == 0) return g_roles[i].fn(argc, argv);
  std::fprintf(stderr, "unknown child role %s\n", name);
  return 99;
}

void SetSelfPath(const char* argv0) { g_selfPath = argv0; }

namespace {

// The process id alone is no name for a process: Wine hands out the same few
// small ids again and again, and a file that a test left behind (a quit flag
// whose removal failed while its writer still held it open) met a later
// process of that id in the same test and ended its child at once. The time
// the process first asked for a name, in base 36, tells such processes apart.
const std::string& ProcessStamp() {
  static const std::string stamp = [] {
    const auto ticks = static_cast<unsigned long long>(
        std::chrono::system_clock::now().time_since_epoch().count());
    unsigned long long rest = ticks % 2176782336ull; // 36^6: six digits
    std::string digits(6, '0');
    for (int i = 5; i >= 0; --i, rest /= 36)
      digits[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36];
    return std::to_string(ProcessId()) + "_" + digits;
  }();
  return stamp;
}

} // namespace

std::string QuitFile() {
  return (std::filesystem::temp_directory_path() / (UniqueName("qzquit") + ".flag")).string();
}

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::string test = "x";
  if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info())
    test = info->name();
  std::string clean;
  for (char c : test)
    if (std::isalnum(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() > 16) clean.resize(16);
  return stem + ProcessStamp() + "_" + clean + std::to_string(counter++);
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
  if (!outputPath_.empty()) std::remove(outputPath_.c_str());
}

std::string ChildProcess::Output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
#if defined(_WIN32)
  // The child's standard output is in text mode, which writes each "\n" as
  // "\r\n"; give the lines back as the child printed them.
  std::string text = s.str();
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  return lines;
#else
  return s.str();
#endif
}

#if defined(_WIN32)

namespace {

// Quotes one argument so that the child's run-time splits the command line
// back into exactly this string: backslashes are literal except before a
// quote, where they and the quote are escaped.
void AppendQuoted(std::string& cmd, const std::string& arg) {
  cmd += " \"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') cmd.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    cmd += c;
  }
  // The closing quote must not be escaped by a trailing run of backslashes.
  cmd.append(backslashes, '\\');
  cmd += '"';
}

// Says why a child did not start, for the test's output; returns false.
bool StartFailed(const char* call, const std::string& on = "") {
  const unsigned long error = GetLastError();
  std::fprintf(stderr, "ChildProcess::Start: %s %s failed, error %lu\n", call, on.c_str(), error);
  return false;
}

std::string SelfPath() {
  // argv[0] may be a relative or a Unix-style path under Wine; the module's
  // own file name is always one that CreateProcess accepts.
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return g_selfPath;
  return std::string(path, n);
}

} // namespace

bool ChildProcess::Start(const std::string& role, const std::vector<std::string>& args) {
  if (running_) return false;
  char tmp[MAX_PATH];
  DWORD tmpLen = GetTempPathA(MAX_PATH, tmp);
  if (tmpLen == 0 || tmpLen >= MAX_PATH) return StartFailed("GetTempPathA");
  outputPath_ = std::string(tmp) + UniqueName("qzchild") + ".out";
  const std::string self = SelfPath();
  std::string cmd;
  AppendQuoted(cmd, self);
  cmd.erase(0, 1); // no blank before the program name
  AppendQuoted(cmd, "--child");
  AppendQuoted(cmd, role);
  for (const std::string& a : args) AppendQuoted(cmd, a);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(outputPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return StartFailed("CreateFileA", outputPath_);
  // The child inherits its standard handles and nothing else, so it cannot
  // keep a socket or mapping of the parent's tests alive.
  HANDLE inherit[2] = {out, nullptr};
  DWORD inheritCount = 1;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD flags = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetHandleInformation(err, &flags) &&
      (flags & HANDLE_FLAG_INHERIT) != 0) {
    inherit[inheritCount++] = err;
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    StartFailed("InitializeProcThreadAttributeList");
    CloseHandle(out);
    return false;
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = inheritCount > 1 ? err : out;
  si.StartupInfo.hStdInput = nullptr;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  if (!ok) StartFailed("CreateProcessA", self);
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(out);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  running_ = true;
  return true;
}

bool ChildProcess::Wait(int* exitCode, std::chrono::milliseconds deadline) {
  if (!running_) return false;
  DWORD r = WaitForSingleObject(handle_, static_cast<DWORD>(deadline.count()));
  if (r != WAIT_OBJECT_0) {
    Kill();
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  CloseHandle(handle_);
  handle_ = nullptr;
  running_ = false;
  if (exitCode) *exitCode = static_cast<int>(code);
  return true;
}

void ChildProcess::Kill() {
  if (!running_) return;
  TerminateProcess(handle_, 137);
  // Bounded: a process that does not die within this time is left to the
  // system rather than hanging the test.
  WaitForSingleObject(handle_, 10000);
  CloseHandle(handle_);
  handle_ = nullptr;
  running_ = false;
}

#else

bool ChildProcess::Start(const std::string& role, const std::vector<std::string>& args) {
  outputPath_ = "/tmp/" + UniqueName("qzchild") + ".out";
  std::vector<std::string> all = {g_selfPath, "--child", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, g_selfPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  running_ = true;
  return true;
}

bool WaitForProcess(long long pid, int* exitCode, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) {
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      KillProcess(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillProcess(long long pid) {
  kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(pid), &status, 0);
}

bool ChildProcess::Wait(int* exitCode, std::chrono::milliseconds deadline) {
  if (!running_) return false;
  running_ = false;
  return WaitForProcess(pid_, exitCode, deadline);
}

void ChildProcess::Kill() {
  if (!running_) return;
  KillProcess(pid_);
  running_ = false;
}

#endif

} // namespace qztest
