// What a user would pick instead of the ring: iceoryx (Debian's package),
// publish/subscribe through its daemon RouDi, which the bench starts with a
// configuration of its own (chunks of 1 KiB to 4 MiB) and ends again.
//
// Both sides are peer processes of this binary, each pinned to the core the
// library's consumer or producer gets in the same round. Three forms
// (BlockWork), each the same work as one of the library's:
//  - copy: loan a chunk, copy the block in, publish; the subscriber checks
//    every byte, as the library's consumer does. Our Send's work.
//  - fill: loan a chunk, make every byte of the block in it, publish; the
//    subscriber checks every byte. Our loan's that fills the block.
//  - in place: loan a chunk, write only the block's stamp, publish; the
//    subscriber checks the length and the stamp. Its zero-copy best, the
//    cost of moving a block, none of making it; our loan's that stamps.
// The subscriber spins on take() (its fastest form); the publisher waits for
// the subscriber when its queue (64 chunks, as the ring's 64 blocks) is full.
#include "bench_util.h"
#include "figures.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(QZB_HAVE_ICEORYX)
#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#endif

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

#if defined(QZB_HAVE_ICEORYX)

// The daemon: a child process with its own configuration file; -1 when none.
pid_t g_roudi = -1;
std::string g_configDir;
std::string g_why = "not started";

// The configuration's directory goes with the daemon (or with a start that
// failed), so runs leave nothing in /tmp.
void RemoveConfigDir() {
  if (g_configDir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_configDir, ignored);
  g_configDir.clear();
}

// The last line RouDi wrote to its log, for the note of a start that failed.
std::string LastLogLine(const std::string& path) {
  std::string last;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (line[0] != '\n') last = line;
    std::fclose(f);
  }
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  return last;
}

bool WriteConfig(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // Room for the block plus its chunk header, and for the queue of 64 plus
  // the chunks in hand on both sides.
  std::fprintf(f, "[general]\nversion = 1\n\n[[segment]]\n\n");
  const size_t sizes[] = {1024, 64 * 1024, kMiB, 4 * kMiB};
  for (size_t s : sizes)
    std::fprintf(f, "[[segment.mempool]]\nsize = %zu\ncount = 80\n\n", s + 128);
  return std::fclose(f) == 0;
}

void PinSelf(int core) {
  if (core < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
}

iox::capro::ServiceDescription Topic(const std::string& event) {
  using iox::capro::IdString_t;
  return {IdString_t("qzcomm_bench"), IdString_t("bulk"),
          IdString_t(iox::cxx::TruncateToCapacity, event)};
}

void InitRuntime(const char* role) {
  const std::string name = Cat("qzb_", role, "_", std::to_string(getpid()));
  iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

#endif

} // namespace

#if !defined(QZB_HAVE_ICEORYX)

bool IceoryxStart() { return false; }
void IceoryxStop() {}
std::string IceoryxWhy() {
  return "the bench was built without iceoryx (install libiceoryx-posh-dev and iceoryx, or run "
         "`make bench`, which installs them)";
}
double IceoryxBulk(size_t, uint64_t, uint64_t, BlockWork, int, int) { return kNaN; }
int ChildIceoryx(int, char**) { return 95; }

#else

bool IceoryxStart() {
  if (g_roudi > 0) return true;
  char dir[] = "/tmp/qzb_roudi_XXXXXX";
  if (!mkdtemp(dir)) {
    g_why = "no directory for its configuration";
    return false;
  }
  g_configDir = dir;
  const std::string config = g_configDir + "/roudi.toml";
  const std::string log = g_configDir + "/roudi.log";
  if (!WriteConfig(config)) {
    g_why = "cannot write its configuration";
    RemoveConfigDir();
    return false;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    RemoveConfigDir();
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(ready[1], 1);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    execlp("iox-roudi", "iox-roudi", "-c", config.c_str(), "-m", "off", "-l", "info",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    g_why = "fork failed";
    RemoveConfigDir();
    return false;
  }
  // Its standard output says when it serves; it ends at once when another
  // RouDi is running already.
  std::string out;
  const int64_t deadline = NowNs() + 30LL * 1000000000;
  bool up = false;
  char buf[256];
  while (!up && NowNs() < deadline) {
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    up = out.find("RouDi is ready for clients") != std::string::npos;
  }
  close(ready[0]); // a later line goes nowhere; RouDi ignores SIGPIPE
  if (!up) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string said = LastLogLine(log);
    g_why = Cat("iox-roudi did not come up (another RouDi running?",
                said.empty() ? std::string() : Cat(" it said: ", said), ")");
    RemoveConfigDir();
    return false;
  }
  g_roudi = pid;
  return true;
}

void IceoryxStop() {
  struct Remove {
    ~Remove() { RemoveConfigDir(); }
  } remove;
  if (g_roudi <= 0) return;
  kill(g_roudi, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(g_roudi, &status, WNOHANG) == g_roudi) {
      g_roudi = -1;
      return;
    }
    SleepMs(50);
  }
  kill(g_roudi, SIGKILL);
  waitpid(g_roudi, &status, 0);
  g_roudi = -1;
}

std::string IceoryxWhy() { return g_why; }

double IceoryxBulk(size_t blockSize, uint64_t warm, uint64_t blocks, BlockWork work, int subCore,
                   int pubCore) {
  if (g_roudi <= 0) return kNaN;
  const char* form = work == BlockWork::Copy   ? "copy"
                     : work == BlockWork::Fill ? "fill"
                                               : "inplace";
  const std::string event = UniqueName("e");
  const std::vector<std::string> args = {
      event, std::to_string(blockSize), std::to_string(warm), std::to_string(blocks),
      form,  std::to_string(subCore)};
  std::vector<std::string> pubArgs = args;
  pubArgs.back() = std::to_string(pubCore);
  Peer sub, pub;
  const char* what = nullptr;
  int64_t t0 = 0, t1 = 0;
  if (!sub.Start("iox-sub", args) || !sub.Expect('R', std::chrono::seconds(60)))
    what = "the subscriber did not get ready";
  else if (!pub.Start("iox-pub", pubArgs) || !pub.Expect('R', std::chrono::seconds(60)))
    what = "the publisher did not get ready";
  else if (!sub.Expect('W', std::chrono::seconds(60)))
    what = "the warm-up chunks did not arrive";
  if (!what) {
    t0 = NowNs();
    pub.Send('G');
    if (!sub.Expect('D', std::chrono::seconds(120)))
      what = "not every chunk arrived, or one was wrong";
    t1 = NowNs();
    pub.Send('Q');
  }
  if (!what && (!pub.Finish(std::chrono::seconds(30)) || !sub.Finish(std::chrono::seconds(30))))
    what = "a side did not end cleanly";
  if (what) {
    Fail("iceoryx %s of %zu-byte blocks: %s", form, blockSize, what);
    return kNaN;
  }
  return static_cast<double>(blocks * blockSize) / static_cast<double>(t1 - t0);
}

// iox-sub|iox-pub EVENT BLOCKSIZE WARM COUNT copy|fill|inplace CORE
int ChildIceoryx(int argc, char** argv) {
  if (argc < 7) return 90;
  const bool publisher = std::strcmp(argv[0], "iox-pub") == 0;
  const std::string event = argv[1];
  const size_t blockSize = std::strtoull(argv[2], nullptr, 10);
  const uint64_t warm = std::strtoull(argv[3], nullptr, 10);
  const uint64_t total = warm + std::strtoull(argv[4], nullptr, 10);
  const bool inPlace = std::strcmp(argv[5], "inplace") == 0;
  const bool fill = std::strcmp(argv[5], "fill") == 0;
  PinSelf(std::atoi(argv[6]));
  InitRuntime(publisher ? "pub" : "sub");
  if (publisher) {
    iox::popo::PublisherOptions o;
    o.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
    iox::popo::UntypedPublisher pub(Topic(event), o);
    const int64_t connectBy = NowNs() + 30LL * 1000000000;
    while (!pub.hasSubscribers()) {
      if (NowNs() > connectBy) return 91;
      SleepMs(1);
    }
    BlockSource src(blockSize);
    bool ok = true;
    auto put = [&](uint64_t seq) {
      pub.loan(static_cast<uint32_t>(blockSize))
          .and_then([&](void* p) {
            if (inPlace || fill) {
              const uint64_t stamp = BlockStamp(seq);
              std::memcpy(p, &stamp, kStampBytes);
              if (fill)
                FillStream((seq % kBlockSources) * blockSize + kStampBytes,
                           static_cast<char*>(p) + kStampBytes, blockSize - kStampBytes);
            } else {
              std::memcpy(p, src.Block(seq), blockSize);
            }
            pub.publish(p);
          })
          .or_else([&](auto&) { ok = false; });
    };
    for (uint64_t s = 0; s < warm && ok; ++s) put(s);
    if (!ok || !ControlSend('R') || !ControlExpect('G', std::chrono::seconds(60))) return 92;
    for (uint64_t s = warm; s < total && ok; ++s) put(s);
    if (!ok) return 93;
    return ControlExpect('Q', std::chrono::seconds(150)) ? 0 : 94;
  }
  iox::popo::SubscriberOptions o;
  o.queueCapacity = kRingBlocks;
  o.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
  iox::popo::UntypedSubscriber sub(Topic(event), o);
  if (!ControlSend('R') || (warm == 0 && !ControlSend('W'))) return 92;
  uint64_t seq = 0;
  bool ok = true;
  const int64_t deadline = NowNs() + 180LL * 1000000000;
  unsigned idle = 0;
  while (seq < total && ok) {
    bool took = false;
    sub.take()
        .and_then([&](const void* p) {
          took = true;
          const char* c = static_cast<const char*>(p);
          const auto* header = iox::mepoo::ChunkHeader::fromUserPayload(p);
          const size_t n = header->userPayloadSize();
          ok = inPlace ? CheckStamp(seq, c, n, blockSize) : CheckBlock(seq, c, n, blockSize);
          sub.release(p);
        })
        .or_else([&](auto&) {});
    if (took) {
      if (++seq == warm && !ControlSend('W')) return 93;
    } else {
      CpuPause();
      if ((++idle & 0xffff) == 0 && NowNs() > deadline) ok = false;
    }
  }
  if (!ok) return 94;
  return ControlSend('D') ? 0 : 95;
}

#endif

} // namespace qzb
