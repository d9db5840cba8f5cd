// bench: throughput and round-trip time of a link, measured in this process.
//
// Throughput: one side sends a checked byte pattern as fast as the link takes
// it, for the given duration; the rate counts what the other side received,
// up to its last byte. Round trip: a message goes out, the far side sends
// every chunk straight back, and the clock stops when the whole message is
// home. Every byte received is checked, so a fast but wrong link fails.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

// Bytes received by one side. The endpoint's worker adds, the main thread
// waits and reads; everything behind the one mutex.
class Counter {
public:
  void Add(const char* data, int len) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto n = static_cast<std::size_t>(len);
    if (check_ && !bad_ && CheckPattern(data, n, bytes_) != n) bad_ = true;
    bytes_ += n;
    changed_.notify_all();
  }
  void Reset(bool checkPattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = 0;
    bad_ = false;
    check_ = checkPattern;
  }
  // Waits until at least n bytes have come; false at the deadline or Ctrl-C.
  bool WaitAtLeast(std::uint64_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double end = NowSeconds() + seconds;
    while (bytes_ < n) {
      if (StopRequested() || NowSeconds() >= end) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }
  std::uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  bool Bad() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t bytes_ = 0; // guarded by mutex_
  bool bad_ = false;        // guarded by mutex_
  bool check_ = false;      // guarded by mutex_
};

// The two directions of a link under test: Forward sends towards the far
// side, whose bytes land in `forward`; with echo on, the far side sends each
// chunk back and those land in `back`.
class Link {
public:
  virtual ~Link() = default;
  virtual bool Open(std::string* why) = 0;
  virtual bool Forward(const char* data, int len) = 0;
  virtual void Close() = 0;
  Counter forward;
  Counter back;
  // Written by the main thread between phases, read by the far side's worker.
  std::atomic<bool> echo{false};
};

class TcpLink final : public Link {
public:
  bool Open(std::string* why) override {
    server_.reset(QZComm_CreateServer(COMM_SOCKET, &serverEvents_));
    client_.reset(QZComm_CreateClient(COMM_SOCKET, &clientEvents_));
    if (!server_ || !client_) return *why = "this library build has no TCP endpoints", false;
    serverEvents_.server = server_.get();
    unsigned short port = StartOnFreePort(server_.get(), 0);
    if (port == 0) return *why = "no free port to listen on", false;
    int rc = client_->Start("127.0.0.1", port, nullptr, 1 << 20);
    if (rc != ERR_OK) return *why = "cannot connect (code " + std::to_string(rc) + ")", false;
    // The server reports the client on its worker; sends to ID 1 need it there.
    for (int i = 0; i < 500 && !server_->IsConnected(1); ++i) SleepMs(10);
    if (!server_->IsConnected(1)) return *why = "the server saw no client", false;
    return true;
  }
  bool Forward(const char* data, int len) override { return SendFully(client_.get(), data, len); }
  void Close() override {
    if (client_) client_->Stop();
    client_.reset();
    if (server_) server_->Stop();
    server_.reset();
  }

private:
  struct ServerEvents final : IServerListener {
    TcpLink* link;
    IQZComm* server = nullptr; // set before Start
    explicit ServerEvents(TcpLink* l) : link(l) {}
    void OnConnect(int) override {}
    void OnRecv(const char* data, int len, int clientId) override {
      // Read before the bytes are counted: the main thread turns echo on once
      // it has seen the count complete, and this chunk is not to be echoed.
      const bool echo = link->echo;
      link->forward.Add(data, len);
      if (echo) server->Send(data, len, clientId, 1);
    }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  };
  struct ClientEvents final : IClientListener {
    TcpLink* link;
    explicit ClientEvents(TcpLink* l) : link(l) {}
    void OnConnect() override {}
    void OnRecv(const char* data, int len) override { link->back.Add(data, len); }
    void OnSend(const char*, int) override {}
    void OnLog(const char*, int) override {}
  };
  ServerEvents serverEvents_{this};
  ClientEvents clientEvents_{this};
  Endpoint server_;
  Endpoint client_;
};

// Two rings: the forward one, and one for the echo, whose producer the
// forward ring's consumer drives from its reader thread.
class ShmLink final : public Link {
public:
  explicit ShmLink(int blockSize) : blockSize_(blockSize) {}
  bool Open(std::string* why) override {
    std::minstd_rand rng(static_cast<unsigned>(ProcessId()) ^
                         static_cast<unsigned>(NowSeconds() * 1000));
    const std::string stem = "qzbench" + std::to_string(ProcessId()) + "_" + std::to_string(rng());
    farConsumer_.reset(QZComm_CreateServer(COMM_SHAREMEM, &farEvents_));
    nearProducer_.reset(QZComm_CreateClient(COMM_SHAREMEM, nullptr));
    nearConsumer_.reset(QZComm_CreateServer(COMM_SHAREMEM, &nearEvents_));
    farProducer_.reset(QZComm_CreateClient(COMM_SHAREMEM, nullptr));
    if (!farConsumer_ || !nearProducer_ || !nearConsumer_ || !farProducer_)
      return *why = "this library build has no shared-memory transport", false;
    farEvents_.echoTo = farProducer_.get();
    const std::string a = stem + "a", b = stem + "b";
    for (auto [ep, name] :
         {std::pair{farConsumer_.get(), &a}, std::pair{nearProducer_.get(), &a},
          std::pair{nearConsumer_.get(), &b}, std::pair{farProducer_.get(), &b}}) {
      if (int rc = ep->Start(nullptr, 0, name->c_str(), blockSize_); rc != ERR_OK)
        return *why = "cannot set up ring " + *name + " (code " + std::to_string(rc) + ")", false;
    }
    return true;
  }
  bool Forward(const char* data, int len) override {
    return nearProducer_->Send(data, len, 0, 0) == len;
  }
  void Close() override {
    // The forward ring's reader may be writing into the echo ring, so it goes
    // before the echo ring's consumer.
    for (Endpoint* ep : {&nearProducer_, &farConsumer_, &farProducer_, &nearConsumer_}) {
      if (*ep) (*ep)->Stop();
      ep->reset();
    }
  }

private:
  struct FarEvents final : IServerListener {
    Link* link;
    IQZComm* echoTo = nullptr; // set before the forward ring's consumer starts
    explicit FarEvents(Link* l) : link(l) {}
    void OnConnect(int) override {}
    void OnRecv(const char* data, int len, int) override {
      const bool echo = link->echo; // before counting, as for TCP
      link->forward.Add(data, len);
      if (echo) echoTo->Send(data, len, 0, 0);
    }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  };
  struct NearEvents final : IServerListener {
    Link* link;
    explicit NearEvents(Link* l) : link(l) {}
    void OnConnect(int) override {}
    void OnRecv(const char* data, int len, int) override { link->back.Add(data, len); }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  };
  const int blockSize_;
  FarEvents farEvents_{this};
  NearEvents nearEvents_{this};
  Endpoint farConsumer_, nearProducer_, nearConsumer_, farProducer_;
};

struct Row {
  long long size = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double mibPerSecond = 0;
  int roundTrips = 0;
  double p50us = 0;
  double p99us = 0;
};

constexpr double kDrainSeconds = 60;

// The progress line goes to standard error, where it cannot mix with the
// table or the JSON, and only when a person watches it there.
class Progress {
public:
  explicit Progress(bool on) : on_(on) {}
  void Show(const std::string& text) {
    if (!on_ || NowSeconds() < next_) return;
    next_ = NowSeconds() + 0.2;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
  }
  void Clear() {
    if (on_) std::fprintf(stderr, "\r\033[K");
  }

private:
  bool on_;
  double next_ = 0;
};

std::string SizeText(long long n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + "M";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + "K";
  return std::to_string(n);
}

bool Measure(Link& link, const char* kind, long long size, double duration, Progress& progress,
             Row* row, std::string* why) {
  row->size = size;
  std::vector<char> buf(static_cast<std::size_t>(size));
  const std::string label = std::string(kind) + " " + SizeText(size);

  // Throughput.
  link.echo = false;
  link.forward.Reset(true);
  std::uint64_t sent = 0;
  const double t0 = NowSeconds();
  while (NowSeconds() - t0 < duration && !StopRequested()) {
    FillPattern(buf.data(), buf.size(), sent);
    if (!link.Forward(buf.data(), static_cast<int>(size))) return *why = "a send failed", false;
    sent += static_cast<std::uint64_t>(size);
    const double elapsed = NowSeconds() - t0;
    progress.Show(label + ": " + FormatRate(static_cast<double>(link.forward.Bytes()), elapsed));
  }
  if (!link.forward.WaitAtLeast(sent, kDrainSeconds))
    return *why = StopRequested() ? "interrupted" : "not every byte arrived", false;
  row->seconds = NowSeconds() - t0;
  row->bytes = sent;
  row->mibPerSecond = static_cast<double>(sent) / (1024.0 * 1024.0) / row->seconds;
  if (link.forward.Bad()) return *why = "the data arrived altered", false;

  // Round trips.
  link.forward.Reset(false);
  link.back.Reset(true);
  link.echo = true;
  FillPattern(buf.data(), buf.size(), 0);
  std::vector<double> rtts;
  std::uint64_t home = 0;
  const double t1 = NowSeconds();
  while ((NowSeconds() - t1 < duration || rtts.size() < 5) && rtts.size() < 200000 &&
         !StopRequested()) {
    // Each round starts the pattern anew at offset 0 on the receiving side.
    link.back.Reset(true);
    const double start = NowSeconds();
    if (!link.Forward(buf.data(), static_cast<int>(size))) return *why = "a send failed", false;
    if (!link.back.WaitAtLeast(static_cast<std::uint64_t>(size), kDrainSeconds))
      return *why = StopRequested() ? "interrupted" : "an echo did not come back", false;
    rtts.push_back((NowSeconds() - start) * 1e6);
    home += static_cast<std::uint64_t>(size);
    if (link.back.Bad()) return *why = "the echo arrived altered", false;
    progress.Show(label + ": round trip " + std::to_string(static_cast<long long>(rtts.back())) +
                  " us");
  }
  link.echo = false;
  if (StopRequested()) return *why = "interrupted", false;
  std::sort(rtts.begin(), rtts.end());
  row->roundTrips = static_cast<int>(rtts.size());
  row->p50us = rtts[rtts.size() / 2];
  row->p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  progress.Clear();
  return true;
}

const OptionSpec kBenchOptions[] = {
    {"sizes", "LIST", "message sizes, comma-separated (default 64,4K,64K,1M)"},
    {"duration", "SECONDS", "time for each measurement (default 1)"},
    {"block-size", "N", "shm: bytes per ring block (default 65536)"},
    {"json", nullptr, "print the results as one JSON object"},
    {nullptr, nullptr, nullptr},
};

} // namespace

int RunBench(const Args& args) {
  const Command& cmd = kBenchCommand;
  const std::string kind = args.Positional()[0];
  if (kind != "tcp" && kind != "shm") return UsageError(cmd, "the link is tcp or shm");
  std::vector<long long> sizes;
  {
    std::string list = args.Value("sizes", "64,4K,64K,1M");
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      long long v = 0;
      if (!ParseSize(list.substr(start, comma - start).c_str(), 1, 64 << 20, &v))
        return UsageError(cmd, "--sizes takes sizes of 1 byte to 64M, such as 64,4K,1M");
      sizes.push_back(v);
      start = comma + 1;
    }
  }
  double duration = 1;
  if (args.Has("duration") && (!ParseSeconds(args.Value("duration"), &duration) || duration <= 0))
    return UsageError(cmd, "--duration takes a positive number of seconds");
  long long blockSize = 65536;
  if (kind == "tcp" && args.Has("block-size"))
    return UsageError(cmd, "--block-size is for the shm link only");
  if (args.Has("block-size") && !ParseSize(args.Value("block-size"), 1, 33554427, &blockSize))
    return UsageError(cmd, "--block-size takes 1 to 33554427 bytes");
  const bool json = args.Has("json");
  SeparateDataFromDiagnostics();

  std::unique_ptr<Link> link;
  if (kind == "tcp") {
    link = std::make_unique<TcpLink>();
  } else {
    link = std::make_unique<ShmLink>(static_cast<int>(blockSize));
  }
  std::string why;
  if (!link->Open(&why)) {
    link->Close();
    return Fail(cmd, why);
  }
  Progress progress(ProgressWanted());
  std::vector<Row> rows;
  bool ok = true;
  for (long long size : sizes) {
    Row row;
    if (!Measure(*link, kind.c_str(), size, duration, progress, &row, &why)) {
      ok = false;
      break;
    }
    rows.push_back(row);
  }
  progress.Clear();
  link->Close();
  if (!ok) {
    if (StopRequested()) return kExitInterrupted;
    return Fail(cmd, why);
  }

  char line[256];
  if (json) {
    std::string out = "{\"link\":\"" + kind + "\",\"duration_s\":" + std::to_string(duration);
    if (kind == "shm") out += ",\"block_size\":" + std::to_string(blockSize);
    out += ",\"results\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::snprintf(line, sizeof line,
                    "%s{\"size\":%lld,\"bytes\":%llu,\"mib_per_s\":%.2f,\"round_trips\":%d,"
                    "\"rtt_p50_us\":%.1f,\"rtt_p99_us\":%.1f}",
                    i ? "," : "", r.size, static_cast<unsigned long long>(r.bytes), r.mibPerSecond,
                    r.roundTrips, r.p50us, r.p99us);
      out += line;
    }
    out += "]}\n";
    if (!WriteData(out)) return OutputFailure(cmd, "cannot write the output: " + ErrnoText());
    return kExitOk;
  }
  std::snprintf(line, sizeof line, "%-6s %10s %12s %12s %12s %10s\n", "link", "size", "MiB/s",
                "rtt p50 us", "rtt p99 us", "trips");
  std::string out = line;
  for (const Row& r : rows) {
    std::snprintf(line, sizeof line, "%-6s %10s %12.1f %12.1f %12.1f %10d\n", kind.c_str(),
                  SizeText(r.size).c_str(), r.mibPerSecond, r.p50us, r.p99us, r.roundTrips);
    out += line;
  }
  if (!WriteData(out)) return OutputFailure(cmd, "cannot write the output: " + ErrnoText());
  return kExitOk;
}

const Command kBenchCommand = {
    "bench",
    "bench [options] tcp|shm",
    "measure throughput and round-trip time over loopback or a ring",
    "tcp: a server and a client in this process, over loopback. shm: a producer and\n"
    "a consumer on a fresh ring, with a second ring for the way back. For each size:\n"
    "the throughput (MiB/s) of a checked stream sent for the duration, then the\n"
    "round-trip time (median and 99th percentile) of echoed messages: so each size\n"
    "runs twice, for about twice the duration in all. A round trip is timed from\n"
    "the first Send of a message until the waiting thread has seen its last echoed\n"
    "byte: both directions, the far side's Send back from its listener call, the\n"
    "check of every echoed byte and the waiting thread's wake-up. A progress line\n"
    "shows on standard error while that is a terminal; the table (or the JSON) is\n"
    "the only output on standard output.",
    kBenchOptions,
    1,
    1,
    RunBench,
};

} // namespace qzcli
