#include "console.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <ctime>

#if defined(_WIN32)
#include <condition_variable>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <process.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qzcli {
namespace {

// Written once by SeparateDataFromDiagnostics before any other thread exists;
// read by every thread that writes data afterwards.
int g_dataFd = 1;

// Set by the signal (console event) handler, read by every command loop. A
// lock-free atomic is one of the few things a signal handler may touch.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopGraceSeconds = 10;

// A second stop signal forces the exit only when it comes this long after the
// first: wrappers such as timeout(1) forward a terminal's Ctrl-C that the
// whole process group has already received, and that must not count twice.
constexpr long long kRepeatGapMs = 500;

// Milliseconds on a monotonic clock, from calls that a signal handler may make.
long long MonotonicMs() {
#if defined(_WIN32)
  return static_cast<long long>(GetTickCount64());
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#endif
}

void WriteStderr(const char* text) {
#if defined(_WIN32)
  _write(2, text, static_cast<unsigned>(std::strlen(text)));
#else
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
#endif
}

// Written by the handler at the first stop signal, read by later ones.
std::atomic<long long> g_firstStopMs{0};
static_assert(std::atomic<long long>::is_always_lock_free);

// True for the first stop signal; exits at once for a deliberate repeat.
bool FirstStop() {
  const long long now = MonotonicMs() > 0 ? MonotonicMs() : 1;
  long long none = 0;
  // The time doubles as the "first signal seen" mark, so a repeat racing the
  // first one never reads a half-made state.
  if (g_firstStopMs.compare_exchange_strong(none, now)) {
    g_stop = 1;
    return true;
  }
  if (now - none >= kRepeatGapMs) {
    WriteStderr("qzcomm: interrupted again, exiting at once\n");
    _exit(130);
  }
  return false;
}

#if defined(_WIN32)

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  if (!FirstStop()) return TRUE;
  // The handler runs on a thread of its own: it doubles as the watchdog. When
  // the command ends in time the process exits and takes this thread along.
  Sleep(kStopGraceSeconds * 1000);
  WriteStderr("qzcomm: did not stop within 10 seconds, exiting without clean-up\n");
  _exit(130);
}

// Standard input on Windows cannot be waited on uniformly (console, pipe and
// file all differ), so one reader thread feeds it through a one-chunk mailbox.
// The thread is never joined: it may sit in _read when the process exits.
struct StdinFeed {
  std::mutex mutex;
  std::condition_variable changed;
  // All fields below are guarded by mutex. The reader thread fills buf when
  // off == len; Input::Read drains it.
  char buf[65536];
  std::size_t len = 0;
  std::size_t off = 0;
  bool end = false;
  bool failed = false;

  void Run() {
    static char local[65536];
    for (;;) {
      int n = _read(0, local, sizeof local);
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return off == len; });
      if (n > 0) {
        std::memcpy(buf, local, static_cast<std::size_t>(n));
        len = static_cast<std::size_t>(n);
        off = 0;
      } else {
        end = true;
        failed = n < 0;
      }
      changed.notify_all();
      if (end) return;
    }
  }
};

StdinFeed* Feed() {
  // Deliberately never destroyed: the detached reader may outlive main.
  static StdinFeed* feed = [] {
    StdinFeed* f = new StdinFeed;
    std::thread([f] { f->Run(); }).detach();
    return f;
  }();
  return feed;
}

#else

extern "C" void OnStopSignal(int) {
  if (FirstStop()) alarm(kStopGraceSeconds);
}

extern "C" void OnStopTimeout(int) {
  WriteStderr("qzcomm: did not stop within 10 seconds, exiting without clean-up\n");
  _exit(130);
}

void Handle(int sig, void (*fn)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking call on the main thread returns with EINTR, so
  // the loop sees the flag at once.
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

#endif

} // namespace

namespace {
// Set once by main before any command runs.
Verbosity g_verbosity = Verbosity::Normal;
} // namespace

void SetVerbosity(Verbosity v) { g_verbosity = v; }
Verbosity CurrentVerbosity() { return g_verbosity; }

void SeparateDataFromDiagnostics() {
  // The library's lines must come out as they happen, in step with the
  // tool's own messages on standard error: line buffering where the C library
  // has it, none on Windows, where _IOLBF means full buffering. Set before
  // anything is written.
#if defined(_WIN32)
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
  std::setvbuf(stdout, nullptr, _IOLBF, 1024);
#endif
#if defined(_WIN32)
  int fd = _dup(1);
  if (fd < 0) return;
  _setmode(fd, _O_BINARY);
  const int sink = g_verbosity == Verbosity::Verbose ? 2 : _open("NUL", _O_WRONLY);
  _dup2(sink >= 0 ? sink : 2, 1);
  if (sink > 2) _close(sink);
#else
  int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  const int sink = g_verbosity == Verbosity::Verbose ? 2 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(sink >= 0 ? sink : 2, 1);
  if (sink > 2) close(sink);
#endif
  g_dataFd = fd;
}

namespace {
// The errno of the first failed write of the output, 0 while none failed.
// Written by whichever thread writes the output (the main loop, a worker's
// listener call), read by the main thread at the end.
std::atomic<int> g_outputErrno{0};
} // namespace

void RecordOutputError(int err) {
  int none = 0;
  g_outputErrno.compare_exchange_strong(none, err != 0 ? err : EIO);
}

bool DataReaderGone() { return g_outputErrno.load() == EPIPE; }

void ExitAsClosedPipe() {
  std::fflush(nullptr);
#if !defined(_WIN32)
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
  raise(SIGPIPE);
#endif
  _exit(141);
}

bool WriteData(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
#if defined(_WIN32)
    unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
    int w = _write(g_dataFd, p, chunk);
    if (w <= 0) {
      RecordOutputError(errno);
      return false;
    }
#else
    ssize_t w = write(g_dataFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      RecordOutputError(errno);
      return false;
    }
#endif
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool WriteData(const std::string& text) { return WriteData(text.data(), text.size()); }

bool DataIsTerminal() {
#if defined(_WIN32)
  return _isatty(g_dataFd) != 0;
#else
  return isatty(g_dataFd) != 0;
#endif
}

bool InputIsTerminal() {
#if defined(_WIN32)
  return _isatty(0) != 0;
#else
  return isatty(0) != 0;
#endif
}

bool ResolveIPv4(const std::string& host, std::string* dotted, std::string* error) {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *error = "cannot resolve " + host + ": no socket layer";
    return false;
  }
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  bool ok = false;
  if (rc == 0 && found != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ok = inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text) != nullptr;
    if (ok) *dotted = text;
  }
  if (found != nullptr) freeaddrinfo(found);
  if (!ok) {
    hints.ai_family = AF_INET6;
    found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      *error = host + " has only IPv6 addresses; the library's TCP client speaks IPv4 only";
    } else {
      *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    }
    if (found != nullptr) freeaddrinfo(found);
  }
#if defined(_WIN32)
  WSACleanup();
#endif
  return ok;
}

bool ReadsAsNumericAddress(const std::string& text) {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const bool numeric = getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0;
  if (found != nullptr) freeaddrinfo(found);
#if defined(_WIN32)
  WSACleanup();
#endif
  return numeric;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(2) != 0;
#else
  return isatty(2) != 0;
#endif
}

void InstallStopHandler() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  // ThreadSanitizer makes a thread's record of deferred signals at that
  // thread's first blocking call, and a signal that lands while it makes it
  // is lost: the record the handler arms is replaced by the one being made.
  // The main thread, which takes nearly every stop signal, makes that call
  // here, before any stop signal is handled; a Ctrl-C at a command's first
  // wait is then not lost. Elsewhere this is a poll of nothing.
  (void)poll(nullptr, 0, 0);
  Handle(SIGINT, OnStopSignal);
  Handle(SIGTERM, OnStopSignal);
  // A closed terminal, too, should leave no ring behind.
  Handle(SIGHUP, OnStopSignal);
  Handle(SIGALRM, OnStopTimeout);
  // A reader that closed its end of our output pipe makes the write fail
  // instead of killing the process; the command then winds down.
  signal(SIGPIPE, SIG_IGN);
#endif
}

bool StopRequested() { return g_stop.load() != 0; }

Input::~Input() {
  if (ownsFd_ && fd_ >= 0) {
#if defined(_WIN32)
    _close(fd_);
#else
    close(fd_);
#endif
  }
}

void Input::UseStdin() {
  fd_ = 0;
  isStdin_ = true;
#if defined(_WIN32)
  _setmode(0, _O_BINARY);
#endif
}

bool Input::OpenFile(const char* path) {
#if defined(_WIN32)
  fd_ = _open(path, _O_RDONLY | _O_BINARY);
#else
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
#endif
  ownsFd_ = fd_ >= 0;
  return fd_ >= 0;
}

ReadResult Input::Read(char* buf, std::size_t cap, std::size_t* got, int timeoutMs) {
  *got = 0;
#if defined(_WIN32)
  if (isStdin_) {
    StdinFeed* f = Feed();
    std::unique_lock<std::mutex> lock(f->mutex);
    f->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return f->off < f->len || f->end; });
    if (f->off < f->len) {
      std::size_t k = f->len - f->off < cap ? f->len - f->off : cap;
      std::memcpy(buf, f->buf + f->off, k);
      f->off += k;
      *got = k;
      f->changed.notify_all();
      return ReadResult::Data;
    }
    if (f->end) return f->failed ? ReadResult::Error : ReadResult::End;
    return ReadResult::Timeout;
  }
  // A regular file never makes a read wait.
  unsigned chunk = cap > (1u << 30) ? (1u << 30) : static_cast<unsigned>(cap);
  int n = _read(fd_, buf, chunk);
#else
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0 && errno == EINTR) return ReadResult::Timeout;
  if (ready < 0) return ReadResult::Error;
  if (ready == 0) return ReadResult::Timeout;
  ssize_t n = read(fd_, buf, cap);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadResult::Timeout;
#endif
  if (n < 0) return ReadResult::Error;
  if (n == 0) return ReadResult::End;
  *got = static_cast<std::size_t>(n);
  return ReadResult::Data;
}

std::string ExecutablePath() {
#if defined(_WIN32)
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
#else
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path
             ? std::string(path, static_cast<std::size_t>(n))
             : std::string();
#endif
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ErrnoText() { return std::strerror(errno); }

#if defined(_WIN32)
void RemoveDeadRings(const std::string&) {}
#else
// The library's rule for its objects in /dev/shm: every holder keeps a
// shared flock on the object, and an object is linked under its name only
// once its creator holds that lock. So whoever gets the exclusive lock on an
// object still linked has found one nobody holds, and may unlink it; while
// that lock is held nobody can take the object up, nor link another under
// the name. Only objects of our own user are touched.
void RemoveDeadRings(const std::string& prefix) {
  const std::string stem = "QZ" + prefix;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry.compare(0, stem.size(), stem) != 0) continue;
    std::string rest = entry.substr(stem.size());
    if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, "~wake") == 0)
      rest.resize(rest.size() - 5);
    if (rest.size() != 8 || rest.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    const std::string path = "/dev/shm/" + entry;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0)
      unlink(path.c_str());
    close(fd); // gives up the lock after the unlink
  }
  closedir(dir);
}
#endif

} // namespace qzcli
