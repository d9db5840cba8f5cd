// The Python consumer's figures: bench/python_ring.py run as a program of its
// own for each measurement, with this benchmark's producer children on the
// other side, so that a round holds the Python figure and its C++
// counterpart one right after the other.
#include "bench_util.h"
#include "figures.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Set once by main before any figure runs; read by the figures after.
std::string g_interpreter, g_script;

// This program's own path, for the script to start its children from.
std::string BenchPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs the script with `args`, its standard output into *out; false when it
// does not end cleanly within `seconds` (it is killed then). The script dies
// with this process, as a Peer does.
bool RunScript(const std::vector<std::string>& args, int seconds, std::string* out) {
  std::vector<std::string> all = {g_interpreter, g_script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(98);
    if (dup2(pipeFds[1], 1) < 0) _exit(97);
    execv(argv[0], argv.data());
    _exit(96);
  }
  close(pipeFds[1]);
  const int64_t end = NowNs() + static_cast<int64_t>(seconds) * 1000000000;
  bool timedOut = false;
  for (;;) {
    const int64_t left = (end - NowNs()) / 1000000;
    if (left < 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The figures of the script's last line, "figure VALUE...".
std::vector<double> Figures(const std::vector<std::string>& args, const char* what) {
  std::string out;
  if (!RunScript(args, 300, &out)) {
    Fail("python %s: the script failed (its messages are above)", what);
    return {};
  }
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line))
    if (line.rfind("figure ", 0) == 0) last = line.substr(7);
  std::istringstream words(last);
  std::vector<double> v;
  for (double x; words >> x;) v.push_back(x);
  if (v.empty()) Fail("python %s: the script gave no figure", what);
  return v;
}

} // namespace

void SetPythonScript(const std::string& interpreter, const std::string& script) {
  g_interpreter = interpreter;
  g_script = script;
}

bool PythonAvailable() { return !g_script.empty(); }

double PythonShmBulk(size_t blockSize, uint64_t warm, uint64_t blocks, int producerCore) {
  const auto v =
      Figures({"--bench", BenchPath(), "--producer-core", std::to_string(producerCore), "ring-bulk",
               std::to_string(blockSize), std::to_string(warm), std::to_string(blocks)},
              "ring bulk");
  return v.size() == 1 ? v[0] : kNaN;
}

Latency PythonShmLatency(size_t blockSize, int warm, int count, int64_t spacingNs,
                         int producerCore) {
  const auto v = Figures({"--bench", BenchPath(), "--producer-core", std::to_string(producerCore),
                          "ring-latency", std::to_string(blockSize), std::to_string(warm),
                          std::to_string(count), std::to_string(spacingNs)},
                         "ring latency");
  Latency l;
  if (v.size() != 2) return l;
  l.p50 = v[0];
  l.p99 = v[1];
  l.ok = true;
  return l;
}

double PythonTcpFromSender(uint64_t bytes, int senderCore) {
  const auto v = Figures({"--bench", BenchPath(), "--producer-core", std::to_string(senderCore),
                          "tcp", std::to_string(bytes)},
                         "tcp");
  return v.size() == 1 ? v[0] : kNaN;
}

} // namespace qzb
