// iperf3 (Debian's package) as a user runs it: a one-off server and a client
// sending a fixed number of bytes over loopback with its own defaults (writes
// and reads of 128 KiB, socket buffers left to the system's tuning). Its
// figure is the server's received bytes per second from the client's JSON
// report. iperf3 neither makes nor checks the bytes it moves: it sends one
// buffer filled at its start. Within a CorePair its server (the receiver)
// runs on the pair's second core and its client on the caller's, as the
// library's and the raw pair's sides do.
#include "bench_util.h"
#include "figures.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kIperf = "/usr/bin/iperf3";

// The number after "key": in the object that follows `section` in `json`.
double NumberAfter(const std::string& json, const char* section, const char* key) {
  const size_t at = json.find(section);
  if (at == std::string::npos) return kNaN;
  const size_t k = json.find(key, at);
  if (k == std::string::npos) return kNaN;
  const size_t colon = json.find(':', k);
  return colon == std::string::npos ? kNaN : std::strtod(json.c_str() + colon + 1, nullptr);
}

} // namespace

bool IperfAvailable() { return access(kIperf, X_OK) == 0; }

double IperfBulk(uint64_t bytes) {
  const unsigned short port = FreePort();
  const std::string p = std::to_string(port);
  const pid_t parent = getpid();
  const int serverCore = PeerCoreNow();
  const pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (serverCore >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(serverCore, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(1);
    }
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(kIperf, "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", p.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (server < 0) {
    Fail("iperf3: cannot start its server");
    return kNaN;
  }
  // The server listens a moment after it starts: the client is tried again
  // while it cannot connect.
  const std::string cmd =
      Cat(kIperf, " -c 127.0.0.1 -p ", p, " -n ", std::to_string(bytes), " -J 2>&1");
  std::string out;
  double bps = kNaN;
  for (int attempt = 0; attempt < 100; ++attempt) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) break;
    out.clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    bps = NumberAfter(out, "\"sum_received\"", "\"bits_per_second\"");
    if (!std::isnan(bps) || out.find("unable to connect") == std::string::npos) break;
    SleepMs(20);
  }
  int status = 0;
  for (int i = 0; i < 100 && waitpid(server, &status, WNOHANG) == 0; ++i) SleepMs(20);
  if (waitpid(server, &status, WNOHANG) == 0) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  if (std::isnan(bps) || bps <= 0) {
    Fail("iperf3: no figure in its report: %.200s", out.c_str());
    return kNaN;
  }
  return bps / 8 / 1e9;
}

} // namespace qzb
