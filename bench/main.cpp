// qzcomm_bench: the library's figures beside the machine's limits and the
// peers a user would pick instead, taken in the same run over interleaved
// rounds. Every figure checks the bytes it moves (those set beside iperf3, which
// checks none, only a stamp on every page); the exit code is non-zero only
// when bytes were wrong or a step failed, never because of a speed.
//
//   qzcomm_bench [--smoke] [--rounds N] [--only GROUP,...] [--json FILE]
//                [--chart FILE.svg] [--library-log FILE]
//                [--python SCRIPT [--python-exe PYTHON]]
//
// Groups: tcp-bulk tcp-nine tcp-rtt tcp-rr shm-bulk shm-latency shm-sporadic idle start
// python. The python group (the Python consumer beside the C++ one) runs only
// with --python bench/python_ring.py, which make bench gives it, and loads
// the C library that QZCOMM_LIBRARY names.
// --smoke moves a few MiB once through every figure, to prove the benchmark
// still works; its numbers mean nothing.
#include "bench_util.h"
#include "figures.h"
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qzb {
namespace {

// Stands for a figure without a value: AddLatency records it when a measurement is not ok, so that
// round still has an entry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kKiB = 1024;

struct Options {
  bool smoke = false;
  int rounds = 5;
  std::set<std::string> only;
  std::string json;
  std::string chart;
  std::string libraryLog = "/dev/null";
  std::string python;
  std::string pythonExe = "/usr/bin/python3";
};

struct Sizes {
  uint64_t tcpBytes, nineBytesEach;
  int pings;
  int rrEach;           // exchanges of each of the nine request/response clients
  uint64_t shmBytes[4]; // per block size below
  uint64_t shmWarm;
  // Blocks of the stamp-only forms at every size: a block costs them the
  // same whatever its size, and a volume in bytes would be over in a few
  // hundred blocks at 4 MiB, too short to time.
  uint64_t stampBlocks;
  int latencyBlocks, latencyWarm;
  int idleMs;
};
constexpr size_t kShmBlocks[4] = {1 * kKiB, 64 * kKiB, kMiB, 4 * kMiB};
constexpr size_t kLatencyBlock = 64;
constexpr int64_t kLatencySpacingNs = 50000;

Sizes SizesFor(bool smoke) {
  if (smoke)
    return {4 * kMiB, kMiB, 200, 100, {256 * kKiB, kMiB, 4 * kMiB, 8 * kMiB}, 4, 256, 100, 4, 100};
  return {1024 * kMiB,
          256 * kMiB,
          20000,
          5000,
          {64 * kMiB, 512 * kMiB, 1024 * kMiB, 1024 * kMiB},
          kRingBlocks,
          65536,
          4000,
          kRingBlocks,
          1000};
}

std::string Machine() {
  std::string model = "unknown processor";
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);)
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the space after it, so "model name : X 100" yields "X 100". Where no
      // line starts with "model name", the text set above stays.
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  uname(&u);
  std::ostringstream s;
  s << model << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores online, " << u.sysname << " "
    << u.release;
  return s.str();
}

// One figure group: its runners take turns within a round, so that the
// library and its baselines see the same state of the machine, and each
// ratio is taken between values of the same round.
class Group {
public:
  // `pinned`: every runner of the group runs with its two processes on two
  // cores of their own (CorePair), the library and the baselines alike.
  explicit Group(std::string name, bool pinned = false) : name_(std::move(name)), pinned_(pinned) {}
  void Add(std::function<void(int round)> runner) { runners_.push_back(std::move(runner)); }
  // A figure and its counterpart, run one right after the other, which of
  // them first changing from round to round.
  void AddPair(std::function<void(int round)> a, std::function<void(int round)> b) {
    swapped_.push_back(runners_.size() + 1);
    runners_.push_back(std::move(a));
    runners_.push_back(std::move(b));
  }
  void Run(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "bench: %s round %d/%d\n", name_.c_str(), r + 1, rounds);
      std::vector<size_t> order(runners_.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (r % 2 == 1)
        for (size_t second : swapped_) std::swap(order[second - 1], order[second]);
      for (size_t i : order) {
        auto& run = runners_[i];
        WatchdogArm(600, name_);
        if (pinned_) {
          CorePair pin;
          run(r);
        } else {
          run(r);
        }
        WatchdogDisarm();
      }
    }
  }

private:
  std::string name_;
  bool pinned_;
  std::vector<std::function<void(int)>> runners_;
  std::vector<size_t> swapped_; // the second runner of each pair
};

// Splits one latency result into two series: key "tcp.rtt64.lib" becomes "tcp.rtt64.lib.p50" and
// "tcp.rtt64.lib.p99". The Compare calls must name the series with these suffixes.
void AddLatency(Report& rep, const std::string& key, const std::string& label, int round,
                const Latency& l) {
  rep.Add(key + ".p50", label, "us", round, l.ok ? l.p50 : kNaN);
  rep.Add(key + ".p99", label, "us", round, l.ok ? l.p99 : kNaN);
}

// One stream of 1 GiB each way, the library beside a raw blocking pair and
// iperf3. Each of these runs with its two sides on the same two cores
// (CorePair): the sender (the host's Send loop, the raw writer, iperf3's
// client) on the first, the receiver (the server's worker or the client's
// reader, the raw reader, iperf3's server) on the second. The two are the
// cores least busy just before the round (IdlestCores), the same for every
// figure of the round, so that other work on a shared machine weighs on all
// of them alike and as little as it can. Left to the
// scheduler, the two sides of a stream land now on two cores, now on one (it
// wakes a reader on the core of the thread that woke it), and a figure moves
// by 3x between rounds with that alone. Sizes: the library and the raw pair
// ask for 2 MiB socket buffers and write and read 1 MiB at a time; iperf3
// keeps its defaults (128 KiB writes and reads, buffers tuned by the system).
// The work: the library's and the raw pair's figures make and check every
// byte, iperf3 neither makes nor checks any. So the figures set against
// iperf3 ("stamped") send one buffer made once and check only the stamp on
// every page, as near to its work as a figure that still catches a lost,
// repeated or reordered range can be. libzmq runs where the scheduler puts
// it: its I/O threads are its own.
void TcpBulk(Report& rep, const Sizes& z, const Options& o) {
  Group g("tcp-bulk");
  const uint64_t n = z.tcpBytes;
  // The round's two cores, chosen by its first runner; -1: the first two.
  struct Cores {
    int sender = -1, receiver = -1;
    std::string chosen;
  };
  const auto cores = std::make_shared<Cores>();
  g.Add([cores](int r) {
    if (!IdlestCores(&cores->sender, &cores->receiver)) cores->sender = cores->receiver = -1;
    const CorePair probe(cores->sender, cores->receiver);
    cores->chosen +=
        Cat(r ? "; " : "", std::to_string(probe.Host()), ",", std::to_string(probe.PeerCore()));
  });
  struct LibCase {
    const char* key;
    const char* label;
    bool c2s;
    TcpRead mode;
  };
  static const LibCase cases[] = {
      {"tcp.c2s.single", "client->server, single-read", true, TcpRead::Single},
      {"tcp.c2s.gather", "client->server, gather", true, TcpRead::Gather},
      {"tcp.s2c.single", "server->client, single-read", false, TcpRead::Single},
      {"tcp.s2c.gather", "server->client, gather", false, TcpRead::Gather},
  };
  // A raw pair right after each library case: every ratio pairs a library
  // figure with the baseline taken next to it.
  for (const LibCase& c : cases) {
    g.Add([&rep, n, c, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add(c.key, "library", "GB/s", r,
              c.c2s ? LibTcpClientToServer(c.mode, n) : LibTcpServerToClient(c.mode, n));
    });
    g.Add([&rep, n, c, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add(Cat(c.key, ".raw"), "raw pair", "GB/s", r, RawTcpBulk(1, n));
    });
  }
  if (ZmqAvailable())
    g.Add([&rep, n](int r) { rep.Add("tcp.zmq", "libzmq push/pull", "GB/s", r, ZmqPushPull(n)); });
  if (IperfAvailable()) {
    // iperf3 between the stamped figures, so that each ratio to it pairs
    // figures taken next to each other.
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add("tcp.c2s.single.stamped", "library, stamped", "GB/s", r,
              LibTcpClientToServer(TcpRead::Single, n, TcpWork::Stamped));
    });
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add("tcp.iperf3", "iperf3", "GB/s", r, IperfBulk(n));
    });
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add("tcp.c2s.gather.stamped", "library, stamped", "GB/s", r,
              LibTcpClientToServer(TcpRead::Gather, n, TcpWork::Stamped));
    });
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->receiver);
      rep.Add("tcp.c2s.stamped.raw", "raw pair, stamped", "GB/s", r,
              RawTcpBulk(1, n, TcpWork::Stamped));
    });
    // The other placement the scheduler picks: both sides on one core (the
    // round's idlest), where a side that spins takes the time the other needs.
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->sender);
      rep.Add("tcp.c2s.single.stamped.one", "library, stamped, one core", "GB/s", r,
              LibTcpClientToServer(TcpRead::Single, n, TcpWork::Stamped));
    });
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->sender);
      rep.Add("tcp.iperf3.one", "iperf3, one core", "GB/s", r, IperfBulk(n));
    });
    g.Add([&rep, n, cores](int r) {
      const CorePair pin(cores->sender, cores->sender);
      rep.Add("tcp.c2s.gather.stamped.one", "library, stamped, one core", "GB/s", r,
              LibTcpClientToServer(TcpRead::Gather, n, TcpWork::Stamped));
    });
  } else {
    rep.Note("iperf3 skipped: /usr/bin/iperf3 is not installed (apt-get install iperf3, or run "
             "`make bench`, which installs it)");
  }
  g.Run(o.rounds);
  rep.Compare({"TCP bulk client->server, gather vs iperf3, stamped", "tcp.c2s.gather.stamped",
               "tcp.iperf3", Goal::RatioAtLeast, 0.95});
  rep.Compare({"TCP bulk client->server, single-read vs iperf3, stamped", "tcp.c2s.single.stamped",
               "tcp.iperf3", Goal::RatioAtLeast, 0.95});
  rep.Compare(
      {"TCP bulk raw pair vs iperf3, stamped", "tcp.c2s.stamped.raw", "tcp.iperf3", Goal::None, 0});
  rep.Compare({"TCP bulk client->server, single-read vs iperf3, stamped, one core",
               "tcp.c2s.single.stamped.one", "tcp.iperf3.one", Goal::RatioAtLeast, 0.95});
  rep.Compare({"TCP bulk client->server, gather vs iperf3, stamped, one core",
               "tcp.c2s.gather.stamped.one", "tcp.iperf3.one", Goal::RatioAtLeast, 0.95});
  // Every byte made and checked on our side, none on iperf3's.
  rep.Compare({"TCP bulk client->server, gather (checked) vs iperf3", "tcp.c2s.gather",
               "tcp.iperf3", Goal::None, 0});
  rep.Compare({"TCP bulk client->server, single-read (checked) vs iperf3", "tcp.c2s.single",
               "tcp.iperf3", Goal::None, 0});
  rep.Note(Cat("TCP bulk figures but libzmq's: sender and receiver cores of each round ",
               cores->chosen, " (-1: not pinned); \"one core\": the sender's"));
  // The machine's own pair against libzmq, for context: where even the raw
  // pair is not 1.4x libzmq, that target is out of any endpoint's reach.
  rep.Compare({"TCP bulk raw pair vs libzmq", "tcp.c2s.single.raw", "tcp.zmq", Goal::None, 0});
  for (const LibCase& c : cases) {
    rep.Compare({Cat("TCP bulk ", c.label), c.key, Cat(c.key, ".raw"), Goal::RatioAtLeast, 0.95});
    rep.Compare(
        {Cat("TCP bulk ", c.label, " vs libzmq"), c.key, "tcp.zmq", Goal::RatioAtLeast, 1.4});
  }
}

// The volume is per client, so a full run moves 9 * 256 MiB = 2304 MiB through each runner.
// LibTcpNineClients takes its client count from kMaxClients, so the 9 given to the raw baseline
// has to stay equal to it.
void TcpNine(Report& rep, const Sizes& z, const Options& o) {
  Group g("tcp-nine");
  const uint64_t n = z.nineBytesEach;
  g.Add([&rep, n](int r) { rep.Add("tcp.nine.lib", "library", "GB/s", r, LibTcpNineClients(n)); });
  g.Add([&rep, n](int r) { rep.Add("tcp.nine.raw", "9 raw pairs", "GB/s", r, RawTcpBulk(9, n)); });
  g.Run(o.rounds);
  rep.Compare({"TCP nine clients at once, aggregate", "tcp.nine.lib", "tcp.nine.raw",
               Goal::RatioAtLeast, 0.9});
}

// The round trips where the scheduler puts the two sides, and at 64 B also in
// the two placements it picks between: client and server on two cores (the
// round's two least busy ones) and both on one (the idlest). The library's
// client worker and server worker and the raw ping-pong's two threads are
// placed alike.
void TcpRtt(Report& rep, const Sizes& z, const Options& o) {
  Group g("tcp-rtt");
  const int pings = z.pings;
  struct Cores {
    int client = -1, server = -1;
    std::string chosen;
  };
  const auto cores = std::make_shared<Cores>();
  g.Add([cores](int r) {
    if (!IdlestCores(&cores->client, &cores->server)) cores->client = cores->server = -1;
    const CorePair probe(cores->client, cores->server);
    cores->chosen +=
        Cat(r ? "; " : "", std::to_string(probe.Host()), ",", std::to_string(probe.PeerCore()));
  });
  for (bool one : {false, true}) {
    const std::string k = Cat("tcp.rtt64.", one ? "one" : "two");
    g.Add([&rep, k, one, pings, cores](int r) {
      const CorePair pin(cores->client, one ? cores->client : cores->server);
      AddLatency(rep, k + ".lib", "library", r, LibTcpRoundTrip(64, pings));
    });
    g.Add([&rep, k, one, pings, cores](int r) {
      const CorePair pin(cores->client, one ? cores->client : cores->server);
      AddLatency(rep, k + ".raw", "raw ping-pong", r, RawTcpPingPong(64, pings));
    });
  }
  for (size_t msg : {size_t{64}, size_t{4096}}) {
    const std::string k = Cat("tcp.rtt", std::to_string(msg));
    g.Add([&rep, k, msg, pings](int r) {
      AddLatency(rep, k + ".lib", "library", r, LibTcpRoundTrip(msg, pings));
    });
    g.Add([&rep, k, msg, pings](int r) {
      AddLatency(rep, k + ".raw", "raw ping-pong", r, RawTcpPingPong(msg, pings));
    });
    if (ZmqAvailable())
      g.Add([&rep, k, msg, pings](int r) {
        AddLatency(rep, k + ".zmq", "libzmq pair", r, ZmqPairPingPong(msg, pings));
      });
  }
  g.Run(o.rounds);
  rep.Compare({"TCP round trip 64 B p50", "tcp.rtt64.lib.p50", "tcp.rtt64.raw.p50",
               Goal::RatioAtMost, 1.0});
  rep.Compare({"TCP round trip 64 B p50, two cores", "tcp.rtt64.two.lib.p50",
               "tcp.rtt64.two.raw.p50", Goal::RatioAtMost, 1.0});
  rep.Compare({"TCP round trip 64 B p50, one core", "tcp.rtt64.one.lib.p50",
               "tcp.rtt64.one.raw.p50", Goal::RatioAtMost, 1.0});
  rep.Compare({"TCP round trip 64 B p99, two cores", "tcp.rtt64.two.lib.p99",
               "tcp.rtt64.two.raw.p99", Goal::None, 0});
  rep.Compare({"TCP round trip 64 B p99, one core", "tcp.rtt64.one.lib.p99",
               "tcp.rtt64.one.raw.p99", Goal::None, 0});
  rep.Note(Cat("TCP round trips on two cores (client, server) / one core (the first) per round: ",
               cores->chosen, " (-1: not pinned)"));
  rep.Compare({"TCP round trip 64 B p50 vs libzmq", "tcp.rtt64.lib.p50", "tcp.rtt64.zmq.p50",
               Goal::None, 0});
  rep.Compare({"TCP round trip 64 B p99", "tcp.rtt64.lib.p99", "tcp.rtt64.raw.p99", Goal::None, 0});
  rep.Compare(
      {"TCP round trip 4 KiB p50", "tcp.rtt4096.lib.p50", "tcp.rtt4096.raw.p50", Goal::None, 0});
  rep.Compare(
      {"TCP round trip 4 KiB p99", "tcp.rtt4096.lib.p99", "tcp.rtt4096.raw.p99", Goal::None, 0});
}

// Nine clients each in request/response with one server, beside one thread
// echoing for nine raw clients, and one client beside a raw ping-pong, all on
// the same few cores: there the clients' waits take what the server needs.
constexpr int kRrCores = 3;
constexpr size_t kRrMessage = 64;

void TcpRr(Report& rep, const Sizes& z, const Options& o) {
  Group g("tcp-rr");
  const int each = z.rrEach, pings = z.pings;
  struct Case {
    const char* key;
    const char* label;
    Latency (*fn)(size_t, int);
    bool nine;
  };
  static const Case cases[] = {
      {"tcp.rr9.lib", "library", LibTcpNineRoundTrips, true},
      {"tcp.rr9.ask", "library, host threads", LibTcpNineAskers, true},
      {"tcp.rr9.raw", "raw one-thread echo", RawTcpNineEcho, true},
      {"tcp.rr1.lib", "library", LibTcpRoundTrip, false},
      {"tcp.rr1.raw", "raw ping-pong", RawTcpPingPong, false},
  };
  for (const Case& c : cases)
    g.Add([&rep, c, each, pings](int r) {
      CoreSet pin(kRrCores);
      const Latency l = c.fn(kRrMessage, c.nine ? each : pings);
      AddLatency(rep, c.key, c.label, r, l);
      if (c.nine) rep.Add(Cat(c.key, ".rate"), c.label, "k/s", r, l.ok ? l.perSecond / 1e3 : kNaN);
    });
  g.Run(o.rounds);
  rep.Compare({"TCP nine clients request/response 64 B p50", "tcp.rr9.lib.p50", "tcp.rr9.raw.p50",
               Goal::RatioAtMost, 1.2});
  rep.Compare({"TCP nine clients request/response 64 B p99", "tcp.rr9.lib.p99", "tcp.rr9.raw.p99",
               Goal::RatioAtMost, 2.0});
  rep.Compare({"TCP nine clients request/response 64 B p50, host threads ask", "tcp.rr9.ask.p50",
               "tcp.rr9.raw.p50", Goal::RatioAtMost, 1.2});
  rep.Compare({"TCP nine clients request/response 64 B p99, host threads ask", "tcp.rr9.ask.p99",
               "tcp.rr9.raw.p99", Goal::RatioAtMost, 2.0});
  rep.Compare({"TCP nine clients request/response 64 B, exchanges/s", "tcp.rr9.lib.rate",
               "tcp.rr9.raw.rate", Goal::None, 0});
  rep.Compare({"TCP one client request/response 64 B p50, same cores", "tcp.rr1.lib.p50",
               "tcp.rr1.raw.p50", Goal::RatioAtMost, 1.0});
  rep.Compare({"TCP one client request/response 64 B p99, same cores", "tcp.rr1.lib.p99",
               "tcp.rr1.raw.p99", Goal::None, 0});
  CoreSet probe(kRrCores);
  rep.Note(Cat("request/response figures: every side on ", probe.Describe()));
}

// Divides without rounding, so it suits whole sizes only: 65536 gives "64 KiB", but 1.5 MiB would
// give "1 MiB".
std::string SizeName(size_t b) {
  return b >= kMiB ? std::to_string(b / kMiB) + " MiB" : std::to_string(b / kKiB) + " KiB";
}

// Each of our forms beside the iceoryx form doing the same work (BlockWork),
// the two taken one right after the other in every round; and beside the
// machine's limits.
void ShmBulk(Report& rep, const Sizes& z, const Options& o) {
  Group g("shm-bulk", true);
  // iceoryx on the same two cores: its subscriber where our consumer runs, its
  // publisher where our producer does.
  const bool iox = IceoryxStart();
  if (!iox) rep.Note(Cat("iceoryx peers skipped: ", IceoryxWhy()));
  auto addIox = [&](const std::string& key, const char* label, size_t b, uint64_t blocks,
                    uint64_t warm, BlockWork work) {
    if (!iox) return;
    g.Add([&rep, key, label, b, blocks, warm, work](int r) {
      CorePair cores;
      rep.Add(key, label, "GB/s", r,
              IceoryxBulk(b, warm, blocks, work, cores.Host(), cores.PeerCore()));
    });
  };
  for (int i = 0; i < 4; ++i) {
    const size_t b = kShmBlocks[i];
    const uint64_t blocks = z.shmBytes[i] / b, warm = z.shmWarm, stamps = z.stampBlocks;
    const std::string k = Cat("shm.bulk", std::to_string(b));
    g.Add([&rep, k, b, blocks, warm](int r) {
      rep.Add(k + ".lib", "library", "GB/s", r, LibShmBulk(b, warm, blocks));
    });
    addIox(k + ".iox.copy", "iceoryx copy-in", b, blocks, warm, BlockWork::Copy);
    if (b >= 64 * kKiB) {
      g.Add([&rep, k, b, blocks, warm](int r) {
        rep.Add(k + ".loan", "library loan, filled", "GB/s", r,
                LibShmLoanBulk(b, warm, blocks, BlockWork::Fill));
      });
      addIox(k + ".iox.fill", "iceoryx filled in place", b, blocks, warm, BlockWork::Fill);
    }
    g.Add([&rep, k, b, stamps, warm](int r) {
      rep.Add(k + ".loan.stamp", "library loan, stamp only", "GB/s", r,
              LibShmLoanBulk(b, warm, stamps, BlockWork::Stamp));
    });
    addIox(k + ".iox.inplace", "iceoryx in place, stamp only", b, stamps, warm, BlockWork::Stamp);
    g.Add([&rep, k, b, blocks](int r) {
      rep.Add(k + ".memcpy", "memcpy", "GB/s", r, MemcpyRing(b, blocks));
    });
    g.Add([&rep, k, b, blocks, warm](int r) {
      rep.Add(k + ".spin", "spinning ring", "GB/s", r, SpinRingBulk(b, warm, blocks));
    });
  }
  g.Run(o.rounds);
  IceoryxStop();
  for (size_t b : kShmBlocks) {
    const std::string k = Cat("shm.bulk", std::to_string(b));
    const std::string n = Cat("shm ", SizeName(b), " blocks, ");
    const bool big = b >= 64 * kKiB;
    rep.Compare({Cat(n, "Send vs iceoryx copy-in (same work: copy in, check every byte)"),
                 Cat(k, ".lib"), Cat(k, ".iox.copy"), Goal::None, 0});
    if (big)
      rep.Compare({Cat(n, "loan filled vs iceoryx filled in place (same work: make and check "
                          "every byte)"),
                   Cat(k, ".loan"), Cat(k, ".iox.fill"), Goal::None, 0});
    rep.Compare({Cat(n, "loan vs iceoryx in place (same work: write and check the stamp only)"),
                 Cat(k, ".loan.stamp"), Cat(k, ".iox.inplace"),
                 big ? Goal::RatioAtLeast : Goal::None, 1.0});
    rep.Compare({Cat(n, "Send vs iceoryx in place (not the same work: every byte vs the stamp)"),
                 Cat(k, ".lib"), Cat(k, ".iox.inplace"), Goal::None, 0});
  }
  for (size_t b : kShmBlocks) {
    const std::string k = Cat("shm.bulk", std::to_string(b));
    const bool big = b >= kMiB;
    rep.Compare({Cat("shm bulk ", SizeName(b), " blocks"), Cat(k, ".lib"), Cat(k, ".memcpy"),
                 big ? Goal::RatioAtLeast : Goal::None, 0.9});
    rep.Compare({Cat("shm bulk ", SizeName(b), " blocks vs spinning"), Cat(k, ".lib"),
                 Cat(k, ".spin"), b == kKiB ? Goal::RatioAtLeast : Goal::None, 0.5});
    // The zero-copy producer that makes every byte in place beside Send,
    // which copies them from a source made beforehand.
    if (b >= 64 * kKiB)
      rep.Compare({Cat("shm loan filled ", SizeName(b), " blocks vs Send"), Cat(k, ".loan"),
                   Cat(k, ".lib"), Goal::None, 0});
  }
}

void ShmLatency(Report& rep, const Sizes& z, const Options& o) {
  Group g("shm-latency", true);
  // A full run sends 4000 measured blocks 50 us apart, about 0.2 s of sending per runner after the
  // warm-up.
  const int n = z.latencyBlocks, warm = z.latencyWarm;
  g.Add([&rep, n, warm](int r) {
    AddLatency(rep, "shm.lat.lib", "library", r,
               LibShmLatency(kLatencyBlock, warm, n, kLatencySpacingNs));
  });
  g.Add([&rep, n, warm](int r) {
    AddLatency(rep, "shm.lat.spin", "spinning ring", r,
               SpinRingLatency(kLatencyBlock, warm, n, kLatencySpacingNs));
  });
  g.Run(o.rounds);
  // AtMost bounds the library's own median, here 2 us, and not its ratio to the spinning ring.
  rep.Compare({"shm one-way latency 64 B blocks p50", "shm.lat.lib.p50", "shm.lat.spin.p50",
               Goal::AtMost, 2.0});
  rep.Compare({"shm one-way latency 64 B blocks p99", "shm.lat.lib.p99", "shm.lat.spin.p99",
               Goal::None, 0});
}

// A message now and then: one 64-byte block every 20 ms, so the consumer is
// asleep before each one, beside a bare futex hand-over at the same pace.
void ShmSporadic(Report& rep, const Sizes&, const Options& o) {
  Group g("shm-sporadic", true);
  // The counts come from here and not from Sizes: 200 blocks at 20 ms take about 4 s per runner,
  // 10 blocks in a smoke run about 0.2 s. `warm` is a constant, which is why the lambdas can use
  // it without capturing it; a value computed at run time would have to be captured.
  const int n = o.smoke ? 10 : 200, warm = 4;
  constexpr int64_t kSpacingNs = 20000000;
  g.Add([&rep, n](int r) {
    AddLatency(rep, "shm.sporadic.lib", "library", r,
               LibShmLatency(kLatencyBlock, warm, n, kSpacingNs));
  });
  g.Add([&rep, n](int r) {
    AddLatency(rep, "shm.sporadic.futex", "bare futex hand-over", r,
               FutexHandOverLatency(warm, n, kSpacingNs));
  });
  g.Add([&rep, n](int r) {
    rep.Add("shm.sporadic.foreign", "library", "us", r, LibShmForeignWorstUs(n, kSpacingNs));
  });
  g.Run(o.rounds);
  // No baseline, hence the empty key: the limit is absolute, 16000 us = 16 ms, which is shorter
  // than the 20 ms between two messages.
  rep.Compare({"shm hand-over from a producer that never signals, worst", "shm.sporadic.foreign",
               "", Goal::AtMost, 16000});
  rep.Compare({"shm hand-over after 20 ms idle, 64 B p50", "shm.sporadic.lib.p50",
               "shm.sporadic.futex.p50", Goal::RatioAtMost, 1.2});
  rep.Compare({"shm hand-over after 20 ms idle, 64 B p99", "shm.sporadic.lib.p99",
               "shm.sporadic.futex.p99", Goal::RatioAtMost, 1.5});
}

// The Python consumer beside the C++ one, with the same C++ producer (a ring
// producer child, or a TCP sender child that is a library client) and the
// same checks of every byte: the stamp, then the rest compared with the
// bytes expected (memcmp on both sides), so the ratio is the cost of the
// Python package's delivery. Each pair runs one right after the other, the
// first of it alternating.
void PythonShare(Report& rep, const Sizes& z, const Options& o) {
  if (!PythonAvailable()) {
    rep.Note("Python figures skipped: no --python script given (make bench gives it "
             "bench/python_ring.py)");
    return;
  }
  Group g("python");
  const size_t b = 64 * kKiB;
  // Four times the ring volume of shm-bulk: a Python figure of a few tens of
  // milliseconds would show the machine more than the consumer.
  const uint64_t blocks = 4 * z.shmBytes[1] / b, warm = z.shmWarm, tcp = z.tcpBytes;
  g.AddPair(
      [&rep, b, warm, blocks](int r) {
        CorePair pin;
        rep.Add("py.ring65536.cpp", "C++ consumer", "GB/s", r,
                LibShmBulkComparing(b, warm, blocks));
      },
      [&rep, b, warm, blocks](int r) {
        CorePair pin;
        rep.Add("py.ring65536.python", "Python consumer", "GB/s", r,
                PythonShmBulk(b, warm, blocks, pin.PeerCore()));
      });
  g.AddPair(
      [&rep, tcp](int r) {
        CorePair pin;
        rep.Add("py.tcp.cpp", "C++ server", "GB/s", r, LibTcpFromSender(tcp));
      },
      [&rep, tcp](int r) {
        CorePair pin;
        rep.Add("py.tcp.python", "Python server", "GB/s", r,
                PythonTcpFromSender(tcp, pin.PeerCore()));
      });
  const int n = z.latencyBlocks, lw = z.latencyWarm;
  g.AddPair(
      [&rep, n, lw](int r) {
        CorePair pin;
        AddLatency(rep, "py.lat.cpp", "C++ consumer", r,
                   LibShmLatency(kLatencyBlock, lw, n, kLatencySpacingNs));
      },
      [&rep, n, lw](int r) {
        CorePair pin;
        AddLatency(rep, "py.lat.python", "Python consumer", r,
                   PythonShmLatency(kLatencyBlock, lw, n, kLatencySpacingNs, pin.PeerCore()));
      });
  g.Run(o.rounds);
  rep.Compare({"Python consumer, ring 64 KiB blocks, share of C++", "py.ring65536.python",
               "py.ring65536.cpp", Goal::RatioAtLeast, 0.8});
  rep.Compare({"Python server, TCP bulk client->server, share of C++", "py.tcp.python",
               "py.tcp.cpp", Goal::RatioAtLeast, 0.8});
  rep.Compare({"Python consumer, shm one-way latency 64 B p50", "py.lat.python.p50",
               "py.lat.cpp.p50", Goal::None, 0});
  rep.Compare({"Python consumer, shm one-way latency 64 B p99", "py.lat.python.p99",
               "py.lat.cpp.p99", Goal::None, 0});
  // The C++ counterparts beside the figures that check the pattern instead,
  // where this run took those.
  rep.Compare({"C++ consumer comparing, ring 64 KiB, vs checking the pattern", "py.ring65536.cpp",
               "shm.bulk65536.lib", Goal::None, 0});
  rep.Compare({"C++ server from a sender child vs client->server in one process", "py.tcp.cpp",
               "tcp.c2s.single", Goal::None, 0});
  rep.Note("Python figures: each pair with the consumer on one core and the producer (or the "
           "sender) on another");
}

void Idle(Report& rep, const Sizes& z, const Options& o) {
  Group g("idle");
  const int ms = z.idleMs;
  struct Case {
    const char* key;
    const char* figure;
    double (*fn)(int);
  };
  static const Case cases[] = {
      {"idle.client", "idle CPU, TCP client with receive worker", LibIdleClientCpu},
      {"idle.server", "idle CPU, TCP server with one idle client", LibIdleServerCpu},
      {"idle.shmconsumer", "idle CPU, shm consumer on an empty ring, no producer",
       LibIdleShmConsumerCpu},
      {"idle.shmproducer", "idle CPU, shm producer facing a full ring, no consumer",
       LibFullRingProducerCpu},
      {"idle.shmconsumer.ours", "idle CPU, shm consumer on an empty ring beside our producer",
       LibIdleShmConsumerBesideOurProducerCpu},
      {"idle.shmproducer.ours", "idle CPU, shm producer facing a full ring beside our consumer",
       LibFullRingProducerBesideOurConsumerCpu},
  };
  for (const Case& c : cases)
    g.Add([&rep, c, ms](int r) { rep.Add(c.key, "library", "% core", r, c.fn(ms)); });
  g.Add([&rep, ms](int r) {
    rep.Add("idle.sleep1ms", "bare 1 ms sleep loop", "% core", r, BareSleepLoopCpu(ms));
  });
  g.Run(std::min(o.rounds, 3));
  for (const Case& c : cases) rep.Compare({c.figure, c.key, "", Goal::AtMost, 1.0});
  rep.Compare({"idle CPU, shm consumer vs a 1 ms sleep loop", "idle.shmconsumer", "idle.sleep1ms",
               Goal::RatioAtMost, 0.05});
  rep.Compare({"idle CPU, shm producer vs a 1 ms sleep loop", "idle.shmproducer", "idle.sleep1ms",
               Goal::RatioAtMost, 0.05});
  // Between two sides of ours nothing wakes periodically.
  rep.Compare({"idle CPU, shm consumer beside our producer", "idle.shmconsumer.ours", "",
               Goal::AtMost, 0.01});
  rep.Compare({"idle CPU, shm producer beside our consumer", "idle.shmproducer.ours", "",
               Goal::AtMost, 0.01});
  rep.Compare({"idle CPU, shm consumer beside our producer vs a 1 ms sleep loop",
               "idle.shmconsumer.ours", "idle.sleep1ms", Goal::RatioAtMost, 0.02});
  rep.Compare({"idle CPU, shm producer beside our consumer vs a 1 ms sleep loop",
               "idle.shmproducer.ours", "idle.sleep1ms", Goal::RatioAtMost, 0.02});
}

void Start(Report& rep, const Sizes&, const Options& o) {
  Group g("start");
  g.Add([&rep](int r) { rep.Add("start.lib", "library", "ms", r, LibCreateRingMs()); });
  g.Add([&rep](int r) {
    // The baseline is fixed at 4 MiB blocks, so the two figures are comparable only while
    // LibCreateRingMs creates a ring of that size.
    rep.Add("start.base", "create+zero-fill", "ms", r, CreateRingBaselineMs(RingBytes(4 * kMiB)));
  });
  g.Run(std::min(o.rounds, 3));
  rep.Compare({"Start creating a ring at the default block size", "start.lib", "start.base",
               Goal::None, 0});
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--smoke") {
      o->smoke = true;
      o->rounds = 1;
    } else if (a == "--rounds" && hasValue) {
      o->rounds = std::atoi(argv[++i]);
      if (o->rounds < 1) return false;
    } else if (a == "--only" && hasValue) {
      std::stringstream s(argv[++i]);
      for (std::string g; std::getline(s, g, ',');) o->only.insert(g);
    } else if (a == "--json" && hasValue) {
      o->json = argv[++i];
    } else if (a == "--chart" && hasValue) {
      o->chart = argv[++i];
    } else if (a == "--library-log" && hasValue) {
      o->libraryLog = argv[++i];
    } else if (a == "--python" && hasValue) {
      o->python = argv[++i];
    } else if (a == "--python-exe" && hasValue) {
      o->pythonExe = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    const std::string role = argv[2];
    if (role == "lib-producer") return ChildLibProducer(argc - 3, argv + 3);
    if (role == "lib-tcp-sender") return ChildLibTcpSender(argc - 3, argv + 3);
    if (role == "spin-producer") return ChildSpinProducer(argc - 3, argv + 3);
    if (role == "futex-producer") return ChildFutexProducer(argc - 3, argv + 3);
    if (role == "iox-pub" || role == "iox-sub") return ChildIceoryx(argc - 2, argv + 2);
    std::fprintf(stderr, "bench: unknown child role %s\n", role.c_str());
    return 99;
  }
  Options o;
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || !ParseOptions(argc, argv, &o)) {
    std::fprintf(
        help ? stdout : stderr,
        "usage: qzcomm_bench [--smoke] [--rounds N] [--only GROUP,...] [--json FILE]\n"
        "                    [--chart FILE.svg] [--library-log FILE]\n"
        "                    [--python SCRIPT [--python-exe PYTHON]]\n"
        "groups: tcp-bulk tcp-nine tcp-rtt tcp-rr shm-bulk shm-latency shm-sporadic idle start\n"
        "        python (with --python bench/python_ring.py)\n");
    return help ? 0 : 64;
  }
  signal(SIGPIPE, SIG_IGN);
  // The library writes a line to the standard output for every message it
  // raises; those go to their own file, and the report keeps the terminal.
  const int reportFd = dup(1);
  const int logFd = open(o.libraryLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (reportFd < 0 || logFd < 0 || dup2(logFd, 1) < 0) {
    std::fprintf(stderr, "bench: cannot open %s\n", o.libraryLog.c_str());
    return 2;
  }
  close(logFd);
  FILE* out = fdopen(reportFd, "w");
  if (!out) return 2;

  if (!SelfCheck()) return 1;
  if (!o.python.empty()) SetPythonScript(o.pythonExe, o.python);
  const Sizes z = SizesFor(o.smoke);
  const std::string machine = Machine();
  Report rep;
  struct Entry {
    const char* name;
    void (*fn)(Report&, const Sizes&, const Options&);
  };
  static const Entry groups[] = {{"tcp-bulk", TcpBulk},
                                 {"tcp-nine", TcpNine},
                                 {"tcp-rtt", TcpRtt},
                                 {"tcp-rr", TcpRr},
                                 {"shm-bulk", ShmBulk},
                                 {"shm-latency", ShmLatency},
                                 {"shm-sporadic", ShmSporadic},
                                 {"idle", Idle},
                                 {"start", Start},
                                 {"python", PythonShare}};
  for (const auto& g : groups)
    if (o.only.empty() || o.only.count(g.name)) g.fn(rep, z, o);
#if defined(QZB_ZMQ_SANITIZED)
  rep.Note("libzmq peers skipped: left out of sanitizer builds");
#else
  if (!ZmqAvailable())
    rep.Note("libzmq peers skipped: the bench was built without libzmq (install libzmq3-dev, or "
             "run `make bench`, which installs it)");
#endif
  {
    CorePair probe;
    rep.Note(Cat("shared-memory figures: ", probe.Describe(),
                 "; TCP bulk and the 64 B round trips as noted above; everything else runs where "
                 "the scheduler puts it"));
  }
  if (o.smoke) rep.Note("smoke run: small volumes, one round; the figures mean nothing");

  std::fprintf(out, "machine: %s\nrounds: %d%s\n\n", machine.c_str(), o.rounds,
               o.smoke ? " (smoke)" : "");
  rep.PrintTable(out);
  if (!o.json.empty() && !rep.WriteJson(o.json, machine, o.rounds)) {
    std::fprintf(stderr, "bench: cannot write %s\n", o.json.c_str());
    return 2;
  }
  if (!o.chart.empty()) {
    if (!WriteChart(rep, o.chart, machine)) {
      std::fprintf(stderr, "bench: cannot write %s\n", o.chart.c_str());
      return 2;
    }
    std::fprintf(out, "chart: %s\n", o.chart.c_str());
  }
  fclose(out);
  if (Failed()) {
    std::fprintf(stderr, "bench: some figures failed: see the FAILED lines above\n");
    return 1;
  }
  return 0;
}

} // namespace
} // namespace qzb

int main(int argc, char** argv) { return qzb::Main(argc, argv); }
