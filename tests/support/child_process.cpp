#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstring>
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

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::string test = "x";
  if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info())
    test = info->name();
  std::string clean;
  for (char c : test)
    if (std::isalnum(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() > 16) clean.resize(16);
  return stem + std::to_string(ProcessId()) + "_" + clean + std::to_string(counter++);
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
  if (!outputPath_.empty()) std::remove(outputPath_.c_str());
}

std::string ChildProcess::Output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#if defined(_WIN32)

bool ChildProcess::Start(const std::string& role, const std::vector<std::string>& args) {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  outputPath_ = std::string(tmp) + UniqueName("qzchild") + ".out";
  std::string cmd = "\"" + g_selfPath + "\" --child " + role;
  for (const std::string& a : args) cmd += " \"" + a + "\"";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(outputPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string mutableCmd = cmd;
  BOOL ok = CreateProcessA(nullptr, mutableCmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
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

bool ChildProcess::Wait(int* exitCode, std::chrono::milliseconds deadline) {
  if (!running_) return false;
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      running_ = false;
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      Kill();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (!running_) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(pid_), &status, 0);
  running_ = false;
}

#endif

} // namespace qztest
