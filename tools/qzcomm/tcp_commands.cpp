// serve and connect: the TCP endpoints from a shell, in the manner of netcat.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

// A chunk's bytes as one printable line: C escapes for anything else.
std::string Escape(const char* data, int len) {
  std::string out;
  out.reserve(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
  }
  return out;
}

// The clients the server has now, as the tool knows them: one comes with
// OnConnect and goes with OnDisconnect, or with a drop that raises none (a
// Send to it failed, or the tool dropped it itself). Each client that comes
// into an ID gets a new arrival number, so that a drop made for an earlier
// client of that ID leaves a later one alone. Written by the worker (Came,
// Went) and by host threads (Dropped), read by host threads; all under
// `lock_`.
class ClientTable {
public:
  static constexpr int kClients = 9;

  void Came(int id) {
    if (id < 1 || id > kClients) return;
    const std::lock_guard<std::mutex> guard(lock_);
    arrival_[id] = ++arrivals_;
    ever_ = true;
  }
  void Went(int id) {
    if (id < 1 || id > kClients) return;
    const std::lock_guard<std::mutex> guard(lock_);
    arrival_[id] = 0;
  }
  // After a Send to the client that arrived as `arrival` failed (the library
  // dropped it, or it had gone already), or after the tool dropped it.
  void Dropped(int id, unsigned arrival) {
    if (id < 1 || id > kClients || arrival == 0) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (arrival_[id] == arrival) arrival_[id] = 0;
  }
  // The arrival number of the client in `id`; 0 when there is none.
  unsigned Current(int id) const {
    if (id < 1 || id > kClients) return 0;
    const std::lock_guard<std::mutex> guard(lock_);
    return arrival_[id];
  }
  int Count() const {
    const std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (int id = 1; id <= kClients; ++id) n += arrival_[id] != 0 ? 1 : 0;
    return n;
  }
  // Whether any client has come since the start.
  bool Ever() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return ever_;
  }

private:
  mutable std::mutex lock_;
  unsigned arrival_[kClients + 1] = {};
  unsigned arrivals_ = 0;
  bool ever_ = false;
};

// The echo of serve --echo. The server's worker must never wait on one
// client: a blocking Send inside OnRecv would hold up every other client and
// even the accepting of new ones. So OnRecv only copies the bytes into the
// client's own queue, and one sender thread per client ID sends them back.
// A client that does not read its echo blocks only its own sender.
//
// The worker reads every client as fast as it sends (the server has no way
// to stop reading one client), so a client that sends faster than it takes
// its echo runs ahead of it. Its queue may grow past kEchoQueueSoft while the
// echo still moves; a client is dropped (by the main loop, on a host thread)
// with a message when its queue has stayed past kEchoQueueSoft with no echo
// taken for kEchoStallSeconds, or when it passes kEchoQueueHard, which bounds
// the memory each client can hold.
class EchoQueues {
public:
  static constexpr std::size_t kEchoQueueSoft = 4 * 1024 * 1024;
  static constexpr std::size_t kEchoQueueHard = 64 * 1024 * 1024;
  static constexpr double kEchoStallSeconds = 2.0;

  struct Drop {
    int id;
    bool hard;           // passed kEchoQueueHard (else stalled)
    std::size_t waiting; // bytes in its queue
  };

  EchoQueues(IQZComm* server, ClientTable& clients) : server_(server), clients_(clients) {
    for (int id = 1; id <= kClients; ++id) threads_[id] = std::thread([this, id] { Run(id); });
  }
  ~EchoQueues() { Shut(); }

  // On the worker: queue a copy, or mark the client for dropping.
  void Add(int id, const char* data, int len) {
    if (id < 1 || id > kClients) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Queue& q = queues_[id];
    if (q.overflow || q.dropped) return;
    const std::size_t n = static_cast<std::size_t>(len);
    if (q.bytes + n > kEchoQueueHard) {
      q.overflow = true;
      return;
    }
    // The stall is timed from the moment the queue passes its soft size.
    if (q.bytes <= kEchoQueueSoft && q.bytes + n > kEchoQueueSoft) q.progressAt = NowSeconds();
    q.chunks.emplace_back(data, n);
    q.bytes += n;
    q.changed.notify_one();
  }
  // On the worker, when a client comes or goes: a new client of the same ID
  // gets nothing of the old one's echo. When one goes, its slot is already
  // free, so a Send of a chunk taken before would find the next client in it:
  // the worker waits until that Send has returned (the library ends a Send
  // whose client was dropped within one step of its wait), so the next
  // client cannot be accepted before.
  void Reset(int id, bool gone = false) {
    if (id < 1 || id > kClients) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[id];
    Clear(q);
    q.dropped = false;
    if (gone) q.changed.wait_for(lock, std::chrono::seconds(2), [&] { return !q.inSend; });
  }
  // On the main loop: the clients to drop now, each once.
  std::vector<Drop> TakeDrops() {
    std::vector<Drop> drops;
    const double now = NowSeconds();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int id = 1; id <= kClients; ++id) {
      Queue& q = queues_[id];
      if (q.dropped) continue;
      const bool stalled = q.bytes > kEchoQueueSoft && now - q.progressAt >= kEchoStallSeconds;
      if (q.overflow || stalled) {
        drops.push_back({id, q.overflow, q.overflow ? kEchoQueueHard : q.bytes});
        // Nothing more is queued or taken for this client: the sender
        // thread starts no Send of its echo from here on.
        Clear(q);
        q.dropped = true;
      }
    }
    return drops;
  }
  // On the main loop, after its own Disconnect of id (which raises no
  // OnDisconnect): waits, as OnDisconnect does, until a Send of a chunk taken
  // before has returned. That Send holds the old connection, which the
  // library keeps from being reused while it runs, so the Disconnect ends it
  // within one step of its wait.
  void AwaitSend(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[id];
    q.changed.wait_for(lock, std::chrono::seconds(2), [&] { return !q.inSend; });
  }
  // After the server has stopped (so no Send still waits on a socket).
  void Shut() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
      quit_ = true;
      for (Queue& q : queues_) q.changed.notify_all();
    }
    for (int id = 1; id <= kClients; ++id) threads_[id].join();
  }

private:
  static constexpr int kClients = 9;
  struct Queue {
    std::condition_variable changed;
    std::deque<std::string> chunks;
    std::size_t bytes = 0;
    bool overflow = false; // passed the hard size; the main loop drops it
    bool dropped = false;  // dropped by the main loop; cleared by the next OnConnect
    bool inSend = false;   // a chunk is taken and its Send has not returned
    double progressAt = 0; // when echo was last taken (or the queue passed its soft size)
    unsigned generation = 0;
  };

  static void Clear(Queue& q) {
    q.chunks.clear();
    q.bytes = 0;
    q.overflow = false;
    ++q.generation;
  }

  void Run(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[id];
    for (;;) {
      q.changed.wait(lock, [&] { return quit_ || !q.chunks.empty(); });
      if (quit_) return;
      std::string chunk = std::move(q.chunks.front());
      q.chunks.pop_front();
      const unsigned generation = q.generation;
      q.inSend = true;
      lock.unlock();
      const unsigned arrival = clients_.Current(id);
      // Blocks while this client's socket is full; only this thread waits.
      const int n = server_->Send(chunk.data(), static_cast<int>(chunk.size()), id, 1);
      if (n < 0) clients_.Dropped(id, arrival);
      lock.lock();
      q.inSend = false;
      q.changed.notify_all();
      if (generation == q.generation) {
        q.bytes -= chunk.size();
        q.progressAt = NowSeconds();
        if (n < 0) {
          // The library dropped the client itself (raising no
          // OnDisconnect), and the worker may still hand on bytes it had
          // read from it: they are not queued, or they would go to the next
          // client of this ID. Its OnConnect clears the mark; it cannot
          // have come yet, since the generation is unchanged.
          Clear(q);
          q.dropped = true;
        }
      }
    }
  }

  IQZComm* const server_;
  ClientTable& clients_; // the listener's, which outlives the echo
  // Guards every queue and quit_; each queue's sender thread waits on its
  // own condition. Written by the worker (Add, Reset), the sender threads and
  // the main loop (TakeDrops, Shut).
  std::mutex mutex_;
  Queue queues_[kClients + 1];
  bool quit_ = false;
  std::thread threads_[kClients + 1];
};

class ServeListener final : public IServerListener {
public:
  ServeListener(bool events) : events_(events) {}

  // Set before Start; the worker reads it only after Start has launched it.
  EchoQueues* echo = nullptr;

  // Written by the worker, read by the main loop.
  std::atomic<bool> outputFailed{false};
  std::string outputError; // set before outputFailed
  // The clients there now; guarded by its own lock.
  ClientTable clients;

  // Every call but OnSend and OnLog comes from the server's worker thread, so
  // the data stream sees the events in order.
  void OnConnect(int clientId) override {
    if (echo != nullptr) echo->Reset(clientId);
    clients.Came(clientId);
    if (events_) Emit("connect " + std::to_string(clientId) + "\n");
  }

  void OnRecv(const char* data, int len, int clientId) override {
    if (events_) {
      Emit("recv " + std::to_string(clientId) + " " + std::to_string(len) + " " +
           Escape(data, len) + "\n");
    } else {
      Emit(data, static_cast<std::size_t>(len));
    }
    if (echo != nullptr) echo->Add(clientId, data, len);
  }

  void OnSend(const char*, int, int) override {}

  void OnDisconnect(int clientId) override {
    if (echo != nullptr) echo->Reset(clientId, true);
    clients.Went(clientId);
    if (events_) Emit("disconnect " + std::to_string(clientId) + "\n");
  }

  // The library has written the line itself (see SeparateDataFromDiagnostics).
  // Its error lines hold the reason a Start failed; the worker's line for a
  // tenth client, which the library accepts and closes at once, gets a word
  // of the tool's own.
  void OnLog(const char* text, int level) override {
    errors.See(text, level);
    if (std::strstr(text, "AddConnect failed") != nullptr)
      Note(kServeCommand, "another client connected while nine were served, and was closed at "
                          "once: the server serves at most nine clients at a time");
  }

  LastError errors;

private:
  void Emit(const std::string& text) { Emit(text.data(), text.size()); }
  void Emit(const char* data, std::size_t n) {
    if (outputFailed) return;
    if (!WriteData(data, n)) {
      outputError = ErrnoText();
      outputFailed = true;
    }
  }

  const bool events_;
};

// Sends one line to the chosen client, or to every connected client when
// target is 0; says what could not be delivered. A client whose Send fails
// has been dropped by the library (which raises no OnDisconnect for it), or
// had gone already: either way it is no longer there.
void SendLine(const Command& cmd, IQZComm* server, ServeListener& listener, int target,
              const char* data, int len) {
  ClientTable& clients = listener.clients;
  if (target != 0 && clients.Current(target) == 0) {
    Note(cmd, "client " + std::to_string(target) + " is not connected; " + std::to_string(len) +
                  " bytes of input dropped");
    return;
  }
  if (clients.Count() == 0) {
    Note(cmd, "no client is connected; " + std::to_string(len) + " bytes of input dropped");
    return;
  }
  for (int id = 1; id <= ClientTable::kClients; ++id) {
    if (target != 0 && id != target) continue;
    const unsigned arrival = clients.Current(id);
    if (arrival == 0) continue;
    if (server->Send(data, len, id, 1) >= 0) continue;
    clients.Dropped(id, arrival);
    if (!StopRequested())
      Note(cmd, "send to client " + std::to_string(id) + " failed; it was dropped");
  }
}

const OptionSpec kServeOptions[] = {
    {"echo", nullptr, "send every received byte back to its sender"},
    {"events", nullptr, "print a line per event instead of the raw bytes"},
    {"to", "ID", "send standard input to client ID (1-9) only; default all"},
    {"packet-size", "N", "gather N bytes per delivery (0: deliver what comes; default)"},
    {nullptr, nullptr, nullptr},
};

// The progress line of a long upload: what went out and what came back.
class Progress {
public:
  Progress(const Command& cmd, bool enabled) : cmd_(cmd), enabled_(enabled) {
    last_ = NowSeconds();
  }
  void Update(std::uint64_t sent, std::uint64_t received) {
    if (!enabled_) return;
    rate_.Moved(sent);
    const double now = NowSeconds();
    if (now - last_ < 0.5) return;
    last_ = now;
    shown_ = true;
    ShowProgress(cmd_, rate_.Text("sent") + "; " + FormatBytes(static_cast<double>(received)) +
                           " received");
  }
  void Done() {
    if (shown_) EndProgress();
  }

private:
  const Command& cmd_;
  const bool enabled_;
  bool shown_ = false;
  double last_ = 0;
  Throughput rate_;
};

class ConnectListener final : public IClientListener {
public:
  // Written by the worker, read by the main loop.
  std::atomic<bool> outputFailed{false};
  std::atomic<bool> linkFailed{false};
  std::string reason; // set before outputFailed or linkFailed
  std::atomic<std::uint64_t> received{0};

  void OnConnect() override {}
  // On the client's worker: the server's bytes, in order.
  void OnRecv(const char* data, int len) override {
    if (outputFailed) return;
    if (!WriteData(data, static_cast<std::size_t>(len))) {
      reason = "cannot write the output: " + ErrnoText();
      outputFailed = true;
    }
    received += static_cast<std::uint64_t>(len);
  }
  void OnSend(const char*, int) override {}
  // The worker's last line tells an orderly close (result 0) from a failed
  // link, whose error text it carries.
  void OnLog(const char* text, int level) override {
    errors.See(text, level);
    static const char kEnd[] = "recv failed.result = ";
    if (std::strncmp(text, kEnd, sizeof kEnd - 1) != 0) return;
    const char* rest = text + sizeof kEnd - 1;
    if (std::strncmp(rest, "0 ", 2) == 0) return;
    const char* err = std::strstr(rest, "err = ");
    std::string why = err != nullptr ? err + 6 : rest;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (!outputFailed) reason = "the connection failed: " + why;
    linkFailed = true;
  }

  LastError errors;
};

const OptionSpec kConnectOptions[] = {
    {"packet-size", "N", "largest chunk the receiver delivers at once (default 65536)"},
    {"quit-after", "SECONDS", "after the end of input, wait this long, then close and quit"},
    {nullptr, nullptr, nullptr},
};

} // namespace

int RunServe(const Args& args) {
  const Command& cmd = kServeCommand;
  long long port = 0, target = 0, packetSize = 0;
  if (!ParseInteger(args.Positional()[0].c_str(), 1, 65535, &port))
    return UsageError(cmd, "PORT must be a number from 1 to 65535");
  if (args.Has("to") && !ParseInteger(args.Value("to"), 1, 9, &target))
    return UsageError(cmd, "--to takes a client ID from 1 to 9");
  if (args.Has("packet-size") && !ParseSize(args.Value("packet-size"), 0, 1 << 20, &packetSize))
    return UsageError(cmd, "--packet-size takes 0 to 1048576 bytes");
  SeparateDataFromDiagnostics();

  ServeListener listener(args.Has("events"));
  Endpoint server(QZComm_CreateServer(COMM_SOCKET, &listener));
  if (!server) return Fail(cmd, "this library build has no TCP server");
  std::unique_ptr<EchoQueues> echo;
  if (args.Has("echo")) echo = std::make_unique<EchoQueues>(server.get(), listener.clients);
  listener.echo = echo.get();
  const int rc = server->Start(nullptr, static_cast<unsigned short>(port), nullptr,
                               static_cast<int>(packetSize));
  if (rc != ERR_OK || !server->IsConnected(0)) {
    server->Stop();
    if (echo) echo->Shut();
    const std::string why = listener.errors.Reason();
    return Fail(cmd, "cannot listen on port " + std::to_string(port) +
                         (why.empty() ? " (code " + std::to_string(rc) + ")" : ": " + why));
  }
  Note(cmd, "listening on port " + std::to_string(port));

  // A Send of a line to a client that does not read waits, on this thread,
  // until that client takes the bytes, and only a stop of the server ends it
  // sooner. So Ctrl-C (or SIGTERM) is answered by this thread: it stops the
  // server, which ends such a Send, and the main loop then sees the stop.
  // (Stop may come while the main loop also calls Send or Disconnect: both
  // are ended by it.)
  // Written by the main thread once its loop is over, read by the stopper.
  std::atomic<bool> serving{true};
  std::thread stopper([&] {
    while (serving && !StopRequested()) SleepMs(20);
    if (StopRequested()) server->Stop();
  });

  // Standard input, line by line, to the clients, read only once the first
  // client has come (as nc -l does), so that `serve < file` loses nothing;
  // the end of input only ends the sending. The server runs until Ctrl-C
  // (or SIGTERM).
  Input in;
  in.UseStdin();
  bool inputOpen = true;
  std::string line;
  char buf[65536];
  while (!StopRequested() && !listener.outputFailed) {
    if (echo) {
      for (const EchoQueues::Drop& d : echo->TakeDrops()) {
        const std::string id = std::to_string(d.id);
        if (d.hard)
          Note(cmd, "client " + id + " does not read its echo as fast as it sends (" +
                        std::to_string(EchoQueues::kEchoQueueHard >> 20) +
                        " MiB waiting); dropped");
        else
          Note(cmd, "client " + id + " does not read its echo (" +
                        std::to_string((d.waiting + (1u << 19)) >> 20) +
                        " MiB waiting, none taken for 2 s); dropped");
        const unsigned arrival = listener.clients.Current(d.id);
        server->Disconnect(d.id);
        listener.clients.Dropped(d.id, arrival);
        echo->AwaitSend(d.id);
      }
    }
    if (!inputOpen || !listener.clients.Ever()) {
      SleepMs(echo ? 10 : 50);
      continue;
    }
    std::size_t got = 0;
    ReadResult r = in.Read(buf, sizeof buf, &got, echo ? 10 : 100);
    if (r == ReadResult::Data) {
      line.append(buf, got);
      std::size_t start = 0;
      for (std::size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1)
        SendLine(cmd, server.get(), listener, static_cast<int>(target), line.data() + start,
                 static_cast<int>(nl + 1 - start));
      line.erase(0, start);
    } else if (r == ReadResult::End || r == ReadResult::Error) {
      if (r == ReadResult::Error) Note(cmd, "cannot read the input: " + ErrnoText());
      if (!line.empty())
        SendLine(cmd, server.get(), listener, static_cast<int>(target), line.data(),
                 static_cast<int>(line.size()));
      inputOpen = false;
    }
  }
  // Stop drops every client, which wakes an echo sender waiting on one, and
  // joins the worker; then the echo senders end, and Release frees the
  // server. The listener outlives all of them.
  serving = false;
  stopper.join();
  server->Stop();
  if (echo) echo->Shut();
  server.reset();
  if (listener.outputFailed)
    return OutputFailure(cmd, "cannot write the output: " + listener.outputError);
  return kExitOk;
}

int RunConnect(const Args& args) {
  const Command& cmd = kConnectCommand;
  const std::string& host = args.Positional()[0];
  long long port = 0, packetSize = 65536;
  double quitAfter = -1;
  if (host.empty())
    return UsageError(cmd, "ADDRESS must not be empty: give a dotted IPv4 address such as "
                           "127.0.0.1 or a host name");
  if (!IsDottedIPv4(host.c_str()) && (LooksNumeric(host.c_str()) || ReadsAsNumericAddress(host)))
    return UsageError(cmd, "ADDRESS must be a dotted IPv4 address such as 127.0.0.1 (four "
                           "numbers 0 to 255 without leading zeros) or a host name");
  if (!ParseInteger(args.Positional()[1].c_str(), 1, 65535, &port))
    return UsageError(cmd, "PORT must be a number from 1 to 65535");
  if (args.Has("packet-size") && !ParseSize(args.Value("packet-size"), 1, 1 << 20, &packetSize))
    return UsageError(cmd, "--packet-size takes 1 to 1048576 bytes");
  if (args.Has("quit-after") && !ParseSeconds(args.Value("quit-after"), &quitAfter))
    return UsageError(cmd, "--quit-after takes a number of seconds");
  // The library's client speaks IPv4 and reads dotted decimal only: names
  // are resolved here, and it is handed the canonical form.
  std::string address = host;
  if (!IsDottedIPv4(host.c_str())) {
    std::string error;
    if (!ResolveIPv4(host, &address, &error)) return Fail(cmd, error);
    Detail(cmd, host + " is " + address);
  }
  SeparateDataFromDiagnostics();

  ConnectListener listener;
  Endpoint client(QZComm_CreateClient(COMM_SOCKET, &listener));
  if (!client) return Fail(cmd, "this library build has no TCP client");
  // A packet size above 0 gives the client its receive worker.
  const int rc = client->Start(address.c_str(), static_cast<unsigned short>(port), nullptr,
                               static_cast<int>(packetSize));
  if (rc != ERR_OK) {
    client->Stop();
    client->Disconnect(0);
    const std::string why = listener.errors.Reason();
    return Fail(cmd, "cannot connect to " + address + " port " + std::to_string(port) +
                         (why.empty() ? " (code " + std::to_string(rc) + ")" : ": " + why));
  }

  Input in;
  in.UseStdin();
  bool inputOpen = true;
  double quitAt = 0;
  bool sendFailed = false;
  bool closed = false; // by the server, or by a failed link
  char buf[65536];
  int status = kExitOk;
  std::uint64_t sent = 0;
  Progress progress(cmd, ProgressWanted() && !InputIsTerminal());
  for (;;) {
    if (StopRequested()) {
      status = kExitInterrupted;
      break;
    }
    // The worker drops the socket when the server closes or the link fails.
    if (!client->IsConnected(0)) {
      closed = true;
      break;
    }
    if (listener.outputFailed || sendFailed) break;
    if (!inputOpen) {
      if (quitAfter >= 0 && NowSeconds() >= quitAt) break;
      SleepMs(20);
      continue;
    }
    std::size_t got = 0;
    ReadResult r = in.Read(buf, sizeof buf, &got, 100);
    if (r == ReadResult::Data) {
      sendFailed = !SendFully(client.get(), buf, static_cast<int>(got));
      sent += got;
      progress.Update(sent, listener.received);
    } else if (r == ReadResult::End || r == ReadResult::Error) {
      if (r == ReadResult::Error) Note(cmd, "cannot read the input: " + ErrnoText());
      inputOpen = false;
      quitAt = NowSeconds() + quitAfter;
    }
  }
  progress.Done();
  // Stop joins the receive worker, after which the listener's fields are
  // final; Release frees the endpoint.
  client->Stop();
  client.reset();
  if (status == kExitInterrupted) return status;
  if (listener.outputFailed) return OutputFailure(cmd, listener.reason);
  if (listener.linkFailed) return Fail(cmd, listener.reason);
  if (sendFailed) return Fail(cmd, "the connection failed while sending");
  if (closed)
    Note(cmd, listener.received == 0
                  ? "the server closed the connection without sending anything (a server "
                    "already serving nine clients closes a tenth at once)"
                  : "the server closed the connection");
  return status;
}

const Command kServeCommand = {
    "serve",
    "serve [options] PORT",
    "TCP server: received bytes to stdout, stdin lines to the clients",
    "Listens on PORT on every local address (IPv6 and IPv4) and serves up to nine\n"
    "clients, numbered 1 to 9. Bytes received from any client go to standard output\n"
    "as they come (with --events, one line per event instead:\n"
    "\"connect ID\", \"recv ID LENGTH ESCAPED-BYTES\", \"disconnect ID\").\n"
    "Standard input is read once the first client has connected (as nc -l does);\n"
    "each line goes to every connected client (or to the one named by --to). A line\n"
    "nobody is connected for is dropped, and stderr says so. With --echo every\n"
    "client has its own queue for its echo: a client that does not read holds up\n"
    "only itself. A client is dropped with a message when more than 4 MiB of its\n"
    "echo has waited for 2 s with none taken, or when 64 MiB waits.\n"
    "The end of input ends only the sending; Ctrl-C or SIGTERM stops the server,\n"
    "which drops its clients and exits with status 0; 1 when the output fails.",
    kServeOptions,
    1,
    1,
    RunServe,
};

const Command kConnectCommand = {
    "connect",
    "connect [options] ADDRESS PORT",
    "TCP client: stdin to the server, the server's bytes to stdout",
    "Connects to a TCP server at ADDRESS and PORT. ADDRESS is dotted IPv4 (such as\n"
    "127.0.0.1, without leading zeros) or a host name, resolved to IPv4: the\n"
    "library's client speaks IPv4 only. Standard input goes to the server, the\n"
    "server's bytes to standard output. There is no half-close: at the end of input\n"
    "the connection stays open, so a server that reads until end of file never sees\n"
    "one; --quit-after SECONDS closes it that long after the end of input.\n"
    "Ends with status 0 when the server closes the connection (or at --quit-after),\n"
    "1 when it cannot connect, the connection fails or is reset, or the output\n"
    "fails, 130 on Ctrl-C.",
    kConnectOptions,
    2,
    2,
    RunConnect,
};

} // namespace qzcli
