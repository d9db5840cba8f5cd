// demo: both links of the library, end to end, in one process and with no
// setup, telling what happens as it goes.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

// Every listener below prints from the endpoints' threads while the main
// thread prints too; one lock keeps the lines whole. The library prints its
// own lines through the same standard output.
std::mutex g_printMutex;
// The first failed write of the demo's output, as text; empty while every
// write went. Guarded by g_printMutex.
std::string g_outputError;

void Say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  va_list ap;
  va_start(ap, format);
  const int n = std::vprintf(format, ap);
  va_end(ap);
  if ((std::fflush(stdout) != 0 || n < 0) && g_outputError.empty()) {
    RecordOutputError(errno);
    g_outputError = ErrnoText();
  }
}

// Whether everything written to standard output so far (the demo's own lines
// and the library's) went; when not, the reason.
bool OutputFailed(std::string* why) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  if (std::fflush(stdout) != 0 && g_outputError.empty()) {
    RecordOutputError(errno);
    g_outputError = ErrnoText();
  }
  if (std::ferror(stdout) && g_outputError.empty()) g_outputError = "a write failed";
  *why = g_outputError;
  return !g_outputError.empty();
}

// What one receiving side has seen, shared between an endpoint thread (which
// records) and the main thread (which waits and checks), behind one mutex.
class Inbox {
public:
  void Add(const char* data, int len) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto n = static_cast<std::size_t>(len);
    if (bulk_) {
      if (bad_ == kNone) {
        std::size_t at = CheckPattern(data, n, bulkBytes_);
        if (at != n) bad_ = bulkBytes_ + at;
      }
      checksum_.Add(data, n);
      bulkBytes_ += n;
      lastAt_ = NowSeconds();
    } else {
      text_.append(data, n);
      ++chunks_;
    }
    changed_.notify_all();
  }
  void Event(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_ += delta;
    changed_.notify_all();
  }
  void BeginBulk() { bulk_ = true; }

  // Waits, at most `seconds` and never past a Ctrl-C, for pred (run under the lock).
  bool WaitFor(const std::function<bool()>& pred, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double end = NowSeconds() + seconds;
    while (!pred()) {
      if (StopRequested() || NowSeconds() >= end) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  static constexpr std::uint64_t kNone = ~0ull;
  // Read under the lock only (in WaitFor predicates) or after the endpoint's
  // worker has been joined.
  std::string text_;
  int chunks_ = 0;
  int events_ = 0;
  // Set by the main thread before the bulk transfer; the receiving thread
  // reads it to go quiet.
  std::atomic<bool> bulk_{false};
  std::uint64_t bulkBytes_ = 0;
  std::uint64_t bad_ = kNone;
  double lastAt_ = 0;
  Checksum checksum_;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class DemoServer final : public IServerListener {
public:
  Inbox inbox;
  void OnConnect(int clientId) override {
    Say("  server: client %d connected\n", clientId);
    inbox.Event(1);
  }
  void OnRecv(const char* data, int len, int clientId) override {
    if (!inbox.bulk_) Say("  server: %d bytes from client %d\n", len, clientId);
    inbox.Add(data, len);
  }
  void OnSend(const char*, int len, int clientId) override {
    Say("  server: sent %d bytes to client %d\n", len, clientId);
  }
  void OnDisconnect(int clientId) override {
    Say("  server: client %d disconnected\n", clientId);
    inbox.Event(1);
  }
  void OnLog(const char*, int) override {} // the library printed it already
};

class DemoClient final : public IClientListener {
public:
  Inbox inbox;
  // Set by the main thread before the bulk phase; read in OnSend, which runs
  // inside Send on that same thread.
  bool quiet = false;
  void OnConnect() override { Say("  client: connected\n"); }
  void OnRecv(const char* data, int len) override {
    Say("  client: %d bytes from the server\n", len);
    inbox.Add(data, len);
  }
  void OnSend(const char*, int len) override {
    if (!quiet) Say("  client: sent %d bytes\n", len);
  }
  void OnLog(const char*, int) override {}
};

class DemoConsumer final : public IServerListener {
public:
  Inbox inbox;
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int clientId) override {
    if (!inbox.bulk_) Say("  consumer: block of %d bytes (client ID %d)\n", len, clientId);
    inbox.Add(data, len);
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
};

// Collects the first failure; the demo goes on tidying up after it.
struct Verdict {
  std::string failure;
  bool Check(bool ok, const std::string& what) {
    if (!ok && failure.empty()) failure = what;
    return ok;
  }
};

constexpr double kWaitSeconds = 30;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

void ReportBulk(const char* link, std::uint64_t bytes, double seconds, std::uint64_t sent,
                std::uint64_t received) {
  Say("  %s: %.1f MiB in %.3f s = %s; checksum (64-bit FNV-1a) sent %s, received %s %s\n", link,
      static_cast<double>(bytes) / (1024.0 * 1024.0), seconds,
      FormatRate(static_cast<double>(bytes), seconds).c_str(), Hex64(sent).c_str(),
      Hex64(received).c_str(), sent == received ? "(match)" : "(MISMATCH)");
}

// How much each link's bulk transfer moves: a fixed number of bytes, or as
// much as it takes in a fixed time (long enough for a steady figure; a few
// milliseconds of transfer would mostly measure the start).
struct Bulk {
  std::uint64_t bytes = 0; // 0: time-boxed
  double seconds = 1;
};

// Sends the test pattern with `send` in chunks of `chunk`, checksumming it:
// `bulk.bytes` bytes, or for `bulk.seconds` when bytes is 0. *total tells
// how many went; returns false when a send failed or Ctrl-C came.
bool SendPattern(const Bulk& bulk, std::size_t chunk, Checksum* sum, std::uint64_t* total,
                 const std::function<bool(const char*, int)>& send) {
  std::vector<char> buf(chunk);
  const double end = NowSeconds() + bulk.seconds;
  *total = 0;
  for (std::uint64_t off = 0; bulk.bytes == 0 || off < bulk.bytes; *total = off) {
    if (bulk.bytes == 0 && NowSeconds() >= end) break;
    const std::uint64_t limit = bulk.bytes == 0 ? ~0ull : bulk.bytes;
    std::size_t n = limit - off < chunk ? static_cast<std::size_t>(limit - off) : chunk;
    FillPattern(buf.data(), n, off);
    sum->Add(buf.data(), n);
    if (StopRequested() || !send(buf.data(), static_cast<int>(n))) return false;
    off += n;
  }
  return true;
}

std::string BulkText(const Bulk& bulk) {
  char text[64];
  if (bulk.bytes != 0) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bulk.bytes) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "for %g s", bulk.seconds);
  }
  return text;
}

void DemoTcp(const Bulk& bulk, Verdict* v) {
  Say("\n== TCP over loopback ==\n");
  DemoServer serverEvents;
  DemoClient clientEvents;
  Endpoint server(QZComm_CreateServer(COMM_SOCKET, &serverEvents));
  Endpoint client(QZComm_CreateClient(COMM_SOCKET, &clientEvents));
  if (!v->Check(server && client, "this library build has no TCP endpoints")) return;
  // Packet size 0: the server delivers whatever each read yields.
  unsigned short port = StartOnFreePort(server.get(), 0);
  if (!v->Check(port != 0, "no free port to listen on")) return;
  Say("  server: listening on port %u (every local address)\n", port);

  int rc = client->Start("127.0.0.1", port, nullptr, 65536);
  if (!v->Check(rc == ERR_OK, "the client could not connect (code " + std::to_string(rc) + ")"))
    return;
  v->Check(
      serverEvents.inbox.WaitFor([&] { return serverEvents.inbox.events_ >= 1; }, kWaitSeconds),
      "the server saw no client connect");

  // A few messages each way. TCP frames nothing, so each side waits until the
  // whole text has come, however the chunks fall.
  std::string toServer, toClient;
  for (int i = 1; i <= 3 && v->failure.empty(); ++i) {
    std::string ask = "question " + std::to_string(i) + " from the client\n";
    std::string answer = "answer " + std::to_string(i) + " from the server\n";
    Say("  client -> server: %s\n", Quoted(ask.substr(0, ask.size() - 1)).c_str());
    toServer += ask;
    v->Check(SendFully(client.get(), ask.data(), static_cast<int>(ask.size())),
             "the client could not send");
    v->Check(serverEvents.inbox.WaitFor(
                 [&] { return serverEvents.inbox.text_.size() >= toServer.size(); }, kWaitSeconds),
             "the server did not receive message " + std::to_string(i));
    Say("  server -> client: %s\n", Quoted(answer.substr(0, answer.size() - 1)).c_str());
    toClient += answer;
    v->Check(server->Send(answer.data(), static_cast<int>(answer.size()), 1, 1) ==
                 static_cast<int>(answer.size()),
             "the server could not send");
    v->Check(clientEvents.inbox.WaitFor(
                 [&] { return clientEvents.inbox.text_.size() >= toClient.size(); }, kWaitSeconds),
             "the client did not receive answer " + std::to_string(i));
  }
  if (v->failure.empty()) {
    bool same =
        serverEvents.inbox.WaitFor([&] { return serverEvents.inbox.text_ == toServer; }, 0) &&
        clientEvents.inbox.WaitFor([&] { return clientEvents.inbox.text_ == toClient; }, 0);
    v->Check(same, "the messages arrived altered");
    if (same) Say("  messages: %zu bytes each way arrived intact\n", toServer.size());
  }

  if (v->failure.empty()) {
    Say("  bulk: sending %s client -> server...\n", BulkText(bulk).c_str());
    serverEvents.inbox.BeginBulk();
    clientEvents.quiet = true;
    Checksum sent;
    std::uint64_t total = 0;
    const double t0 = NowSeconds();
    v->Check(SendPattern(bulk, 256 * 1024, &sent, &total,
                         [&](const char* p, int n) { return SendFully(client.get(), p, n); }),
             "the client could not send the bulk data");
    v->Check(serverEvents.inbox.WaitFor([&] { return serverEvents.inbox.bulkBytes_ >= total; },
                                        kWaitSeconds * 4),
             "the server did not receive all bulk bytes");
    serverEvents.inbox.WaitFor(
        [&] {
          if (serverEvents.inbox.bulkBytes_ < total) return true;
          ReportBulk("tcp", serverEvents.inbox.bulkBytes_, serverEvents.inbox.lastAt_ - t0,
                     sent.Value(), serverEvents.inbox.checksum_.Value());
          v->Check(serverEvents.inbox.bad_ == Inbox::kNone &&
                       serverEvents.inbox.bulkBytes_ == total &&
                       serverEvents.inbox.checksum_.Value() == sent.Value(),
                   "the bulk data arrived altered");
          return true;
        },
        0);
  }

  // The client leaves first: the server's next read finds the connection
  // closed and reports the disconnect.
  Say("  client: stopping\n");
  client->Stop();
  client.reset();
  v->Check(
      serverEvents.inbox.WaitFor([&] { return serverEvents.inbox.events_ >= 2; }, kWaitSeconds),
      "the server did not notice the client leave");
  Say("  server: stopping\n");
  server->Stop();
}

void DemoShm(const Bulk& bulk, Verdict* v) {
  Say("\n== Shared-memory ring ==\n");
  const int blockSize = 65536;
  std::minstd_rand rng(static_cast<unsigned>(ProcessId()) ^
                       static_cast<unsigned>(NowSeconds() * 1000));
  const std::string name = "qzdemo" + std::to_string(ProcessId()) + "_" + std::to_string(rng());
  DemoConsumer consumerEvents;
  // The consumer is the server role; the producer, the client role, takes no
  // events but log lines, which the library prints anyway.
  Endpoint consumer(QZComm_CreateServer(COMM_SHAREMEM, &consumerEvents));
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, nullptr));
  if (!v->Check(consumer && producer, "this library build has no shared-memory transport")) return;
  Say("  ring %s: 64 blocks of %d bytes\n", Quoted(name).c_str(), blockSize);
  int rc = consumer->Start(nullptr, 0, name.c_str(), blockSize);
  if (!v->Check(rc == ERR_OK,
                "the consumer could not create the ring (code " + std::to_string(rc) + ")"))
    return;
  rc = producer->Start(nullptr, 0, name.c_str(), blockSize);
  if (!v->Check(rc == ERR_OK,
                "the producer could not open the ring (code " + std::to_string(rc) + ")"))
    return;

  std::string expected;
  for (int i = 1; i <= 3 && v->failure.empty(); ++i) {
    std::string msg = "block " + std::to_string(i) + " from the producer";
    Say("  producer -> consumer: %s\n", Quoted(msg).c_str());
    expected += msg;
    v->Check(producer->Send(msg.data(), static_cast<int>(msg.size()), 0, 0) ==
                 static_cast<int>(msg.size()),
             "the producer could not write");
  }
  if (v->failure.empty()) {
    bool same =
        consumerEvents.inbox.WaitFor([&] { return consumerEvents.inbox.chunks_ >= 3; },
                                     kWaitSeconds) &&
        consumerEvents.inbox.WaitFor([&] { return consumerEvents.inbox.text_ == expected; }, 0);
    if (v->Check(same, "the consumer did not get the three blocks intact"))
      Say("  messages: 3 blocks arrived intact, in order\n");
  }

  if (v->failure.empty()) {
    Say("  bulk: writing %s producer -> consumer...\n", BulkText(bulk).c_str());
    consumerEvents.inbox.BeginBulk();
    Checksum sent;
    std::uint64_t total = 0;
    const double t0 = NowSeconds();
    v->Check(SendPattern(bulk, static_cast<std::size_t>(blockSize), &sent, &total,
                         [&](const char* p, int n) { return producer->Send(p, n, 0, 0) == n; }),
             "the producer could not write the bulk data");
    v->Check(consumerEvents.inbox.WaitFor([&] { return consumerEvents.inbox.bulkBytes_ >= total; },
                                          kWaitSeconds * 4),
             "the consumer did not receive all bulk bytes");
    consumerEvents.inbox.WaitFor(
        [&] {
          if (consumerEvents.inbox.bulkBytes_ < total) return true;
          ReportBulk("ring", consumerEvents.inbox.bulkBytes_, consumerEvents.inbox.lastAt_ - t0,
                     sent.Value(), consumerEvents.inbox.checksum_.Value());
          v->Check(consumerEvents.inbox.bad_ == Inbox::kNone &&
                       consumerEvents.inbox.bulkBytes_ == total &&
                       consumerEvents.inbox.checksum_.Value() == sent.Value(),
                   "the bulk data arrived altered");
          return true;
        },
        0);
  }
  Say("  producer and consumer: stopping, ring released\n");
  producer->Stop();
  consumer->Stop();
}

const OptionSpec kDemoOptions[] = {
    {"seconds", "S", "length of the bulk transfer on each link (default 1)"},
    {"size", "BYTES", "a fixed amount for each bulk transfer instead of a time"},
    {nullptr, nullptr, nullptr},
};

} // namespace

int RunDemo(const Args& args) {
  const Command& cmd = kDemoCommand;
  Bulk bulk;
  long long size = 0;
  if (args.Has("size") && args.Has("seconds"))
    return UsageError(cmd, "--size and --seconds exclude each other");
  if (args.Has("size") && !ParseSize(args.Value("size"), 1, 1ll << 32, &size))
    return UsageError(cmd, "--size takes 1 byte to 4G");
  bulk.bytes = static_cast<std::uint64_t>(size);
  if (args.Has("seconds") && (!ParseSeconds(args.Value("seconds"), &bulk.seconds) ||
                              bulk.seconds <= 0 || bulk.seconds > 60))
    return UsageError(cmd, "--seconds takes more than 0 and up to 60 seconds");
  // Lines appear as they happen even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  Say("qzcomm demo: LibQZComm %s, both links in this one process.\n"
      "Lines starting [client] or [server] are the library's own diagnostics.\n",
      QZCOMM_VERSION);
  Verdict v;
  std::string outputError;
  DemoTcp(bulk, &v);
  if (v.failure.empty() && !OutputFailed(&outputError)) DemoShm(bulk, &v);
  // A report that did not reach its reader is a failed demo, whatever the
  // checks found.
  if (OutputFailed(&outputError))
    return OutputFailure(cmd, "cannot write the output: " + outputError);
  if (StopRequested()) {
    Say("\ndemo: interrupted\n");
    return kExitInterrupted;
  }
  if (!v.failure.empty()) {
    Say("\ndemo FAILED: %s\n", v.failure.c_str());
    return kExitFailed;
  }
  Say("\ndemo: all checks passed\n");
  const std::string self = ExecutablePath();
  if (!self.empty())
    Say("This program is %s; \"make install\" puts qzcomm on your PATH.\n"
        "Try \"qzcomm --help\".\n",
        self.c_str());
  if (OutputFailed(&outputError))
    return OutputFailure(cmd, "cannot write the output: " + outputError);
  return kExitOk;
}

const Command kDemoCommand = {
    "demo",
    "demo [options]",
    "run both links end to end in this process and report",
    "Starts a TCP server on a free port, connects a client over loopback, exchanges\n"
    "a few messages both ways and a bulk transfer (one second long, or --size bytes);\n"
    "then does the same through a fresh shared-memory ring between a producer and a\n"
    "consumer. Prints what happens, the checksums (64-bit FNV-1a) of what was sent\n"
    "and received, and the throughput of each link. Lines starting [client] or\n"
    "[server] are the library's own diagnostics.\n"
    "Exits 0 when everything arrived intact, 1 with the reason otherwise.",
    kDemoOptions,
    0,
    0,
    RunDemo,
};

} // namespace qzcli
