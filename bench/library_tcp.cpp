// The library's TCP endpoints, through the public interface: a client and a
// server of the library in one process, talking over loopback.
#include "bench_util.h"
#include "figures.h"

#include "lib_common.h"
#include "qz_drive.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kSecond = 1000000000;
constexpr int kMaxClients = 9;

// The server on a port the system picks, as the tool starts its own.
Endpoint StartServer(IServerListener* listener, int packetSize, unsigned short* port) {
  Endpoint server(QZComm_CreateServer(COMM_SOCKET, listener));
  if (!server) {
    Fail("library: QZComm_CreateServer(COMM_SOCKET) gave null");
    return nullptr;
  }
  int rc = ERR_OK;
  *port = qzshared::StartServerOnFreePort(server.get(), packetSize, &rc);
  if (*port == 0) {
    Fail("library: server Start gave %d", rc);
    return nullptr;
  }
  return server;
}

Endpoint StartClient(IClientListener* listener, unsigned short port, int packetSize) {
  Endpoint client(QZComm_CreateClient(COMM_SOCKET, listener));
  if (!client) {
    Fail("library: QZComm_CreateClient(COMM_SOCKET) gave null");
    return nullptr;
  }
  const int rc = client->Start("127.0.0.1", port, nullptr, packetSize);
  if (rc != ERR_OK) {
    Fail("library: client Start gave %d", rc);
    return nullptr;
  }
  return client;
}

void StopClient(Endpoint& client) {
  qzshared::StopClient(client.get());
  client.reset();
}

// Sends all of [p, p+n), spinning while the socket takes nothing, until the
// deadline.
bool SendAll(IQZComm* ep, int clientId, const char* p, size_t n, int64_t deadline) {
  return qzshared::SendAll(ep, clientId, p, n, [deadline] { return NowNs() > deadline; });
}

// Streams `bytes` of the checked pattern, 1 MiB at a time; Stamped: only the
// stamps are written into `buf` (filled once before), as iperf3 sends one
// buffer over and over.
bool SendStream(IQZComm* ep, int clientId, uint64_t bytes, char* buf,
                TcpWork work = TcpWork::Checked) {
  const int64_t deadline = NowNs() + 120 * kSecond;
  for (uint64_t off = 0; off < bytes; off += kTcpChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kTcpChunk, bytes - off));
    if (work == TcpWork::Stamped)
      StampStream(off, buf, n);
    else
      FillStream(off, buf, n);
    if (!SendAll(ep, clientId, buf, n, deadline)) return false;
  }
  return true;
}

// Receives the streams of up to nine clients on the server's worker and checks
// every byte at its offset in the stream of its client.
class StreamSink final : public IServerListener {
public:
  StreamSink(int clients, uint64_t bytesEach, TcpWork work = TcpWork::Checked)
      : clients_(clients), bytesEach_(bytesEach), stamped_(work == TcpWork::Stamped) {}
  void OnConnect(int clientId) override {
    lastClient_.store(clientId);
    if (++connected_ == clients_) allConnected.Signal();
  }
  void OnRecv(const char* data, int len, int clientId) override {
    if (clientId < 1 || clientId > kMaxClients || len <= 0) {
      bad_ = true;
      return;
    }
    uint64_t& off = received_[clientId];
    if (off + static_cast<uint64_t>(len) > bytesEach_ ||
        !(stamped_ ? CheckStamps(off, data, static_cast<size_t>(len))
                   : CheckStream(off, data, static_cast<size_t>(len))))
      bad_ = true;
    off += static_cast<uint64_t>(len);
    if (off == bytesEach_ && ++finished_ == clients_) {
      doneNs_ = NowNs();
      done.Signal();
    }
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  bool Bad() const { return bad_.load(); }
  int LastClient() const { return lastClient_.load(); }
  // Valid once `done` is set.
  int64_t DoneNs() const { return doneNs_; }

  Latch allConnected;
  Latch done;

private:
  const int clients_;
  const uint64_t bytesEach_;
  const bool stamped_;
  std::atomic<int> connected_{0}; // server worker writes, host reads
  std::atomic<int> lastClient_{0};
  std::atomic<bool> bad_{false};
  // Server worker only, until `done` publishes doneNs_ to the host.
  uint64_t received_[kMaxClients + 1] = {};
  int finished_ = 0;
  int64_t doneNs_ = 0;
};

// Receives the stream on the client's worker.
class ClientSink final : public IClientListener {
public:
  explicit ClientSink(uint64_t bytes) : bytes_(bytes) {}
  void OnConnect() override {}
  void OnRecv(const char* data, int len) override {
    if (len <= 0 || off_ + static_cast<uint64_t>(len) > bytes_ ||
        !CheckStream(off_, data, static_cast<size_t>(len)))
      bad_ = true;
    off_ += len > 0 ? static_cast<uint64_t>(len) : 0;
    if (off_ == bytes_) {
      doneNs_ = NowNs();
      done.Signal();
    }
  }
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}
  bool Bad() const { return bad_.load(); }
  int64_t DoneNs() const { return doneNs_; }
  Latch done;

private:
  const uint64_t bytes_;
  std::atomic<bool> bad_{false};
  uint64_t off_ = 0;   // client worker only
  int64_t doneNs_ = 0; // published by `done`
};

} // namespace

double LibTcpClientToServer(TcpRead mode, uint64_t bytes, TcpWork work) {
  StreamSink sink(1, bytes, work);
  unsigned short port = 0;
  Endpoint server;
  {
    const OnPeerCore receiving; // the server's worker starts there
    server = StartServer(&sink, mode == TcpRead::Gather ? static_cast<int>(kTcpChunk) : 0, &port);
  }
  if (!server) return kNaN;
  QuietClient quiet;
  Endpoint client = StartClient(&quiet, port, 0);
  if (!client) return kNaN;
  if (!sink.allConnected.WaitFor(std::chrono::seconds(10))) {
    Fail("library c2s: the server reported no connection");
    return kNaN;
  }
  PageBuffer buf(kTcpChunk);
  if (work == TcpWork::Stamped) FillStream(0, buf.data(), kTcpChunk);
  const int64_t t0 = NowNs();
  const bool sent = SendStream(client.get(), 0, bytes, buf.data(), work);
  const bool done = sent && sink.done.WaitFor(std::chrono::seconds(60));
  StopClient(client);
  server->Stop();
  if (!sent || !done || sink.Bad()) {
    Fail("library c2s (%s): %s", mode == TcpRead::Gather ? "gather" : "single-read",
         !sent   ? "send failed"
         : !done ? "not all bytes arrived"
                 : "wrong bytes arrived");
    return kNaN;
  }
  return static_cast<double>(bytes) / static_cast<double>(sink.DoneNs() - t0);
}

namespace {

// Receives on the server's worker what a sender child streams: one 1 MiB
// block of the pattern over and over, so each delivery (a single read takes
// at most 1 MiB) is compared whole with the bytes at its offset in two
// copies of that block, as a Python server compares it.
class RepeatSink final : public IServerListener {
public:
  explicit RepeatSink(uint64_t bytes) : bytes_(bytes), twice_(2 * kTcpChunk) {
    FillStream(0, twice_.data(), kTcpChunk);
    std::memcpy(twice_.data() + kTcpChunk, twice_.data(), kTcpChunk);
  }
  void OnConnect(int) override { connected.Signal(); }
  void OnRecv(const char* data, int len, int clientId) override {
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t at = static_cast<size_t>(got_ % kTcpChunk);
    if (clientId != 1 || n == 0 || n > kTcpChunk || got_ + n > bytes_ ||
        std::memcmp(data, twice_.data() + at, n) != 0)
      bad_ = true;
    got_ += n;
    if (got_ == bytes_) {
      doneNs_ = NowNs();
      done.Signal();
    }
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  bool Bad() const { return bad_.load(); }
  int64_t DoneNs() const { return doneNs_; } // valid once `done` is set
  Latch connected, done;

private:
  const uint64_t bytes_;
  PageBuffer twice_; // written by the constructor only
  std::atomic<bool> bad_{false};
  // Server worker only, until `done` publishes doneNs_ to the host.
  uint64_t got_ = 0;
  int64_t doneNs_ = 0;
};

} // namespace

double LibTcpFromSender(uint64_t bytes) {
  RepeatSink sink(bytes);
  unsigned short port = 0;
  Endpoint server = StartServer(&sink, 0, &port);
  if (!server) return kNaN;
  Peer peer;
  if (!peer.Start("lib-tcp-sender", {std::to_string(port), std::to_string(bytes)})) {
    Fail("library server from a sender: cannot start the sender");
    return kNaN;
  }
  if (!sink.connected.WaitFor(std::chrono::seconds(20)) ||
      !peer.Expect('R', std::chrono::seconds(20))) {
    Fail("library server from a sender: the sender did not connect");
    return kNaN;
  }
  const int64_t t0 = NowNs();
  peer.Send('G');
  const bool done = sink.done.WaitFor(std::chrono::seconds(120));
  const bool finished = done && peer.Finish(std::chrono::seconds(30));
  server->Stop();
  if (!done || !finished || sink.Bad()) {
    Fail("library server from a sender: %s", !done       ? "not all bytes arrived"
                                             : !finished ? "the sender did not end cleanly"
                                                         : "wrong bytes arrived");
    return kNaN;
  }
  return static_cast<double>(bytes) / static_cast<double>(sink.DoneNs() - t0);
}

// lib-tcp-sender PORT BYTES: a library client that connects to 127.0.0.1:PORT,
// says 'R', and at 'G' sends BYTES (a whole number of MiB) as one prepared
// 1 MiB block of the pattern over and over.
int ChildLibTcpSender(int argc, char** argv) {
  if (argc < 2) return 90;
  const int port = std::atoi(argv[0]);
  const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535 || bytes % kTcpChunk != 0) return 90;
  QuietClient quiet;
  Endpoint client(QZComm_CreateClient(COMM_SOCKET, &quiet));
  if (!client || client->Start("127.0.0.1", static_cast<unsigned short>(port), nullptr, 0) != 0)
    return 91;
  PageBuffer block(kTcpChunk);
  FillStream(0, block.data(), kTcpChunk);
  if (!ControlSend('R') || !ControlExpect('G', std::chrono::seconds(60))) return 93;
  const int64_t deadline = NowNs() + 120 * kSecond;
  for (uint64_t off = 0; off < bytes; off += kTcpChunk)
    if (!SendAll(client.get(), 0, block.data(), kTcpChunk, deadline)) return 94;
  // What the socket still holds reaches the server before the close.
  StopClient(client);
  return 0;
}

double LibTcpServerToClient(TcpRead mode, uint64_t bytes) {
  StreamSink source(1, 0); // only its connection event is used
  unsigned short port = 0;
  Endpoint server = StartServer(&source, 0, &port);
  if (!server) return kNaN;
  ClientSink sink(bytes);
  QuietClient quiet;
  // Gather mode: the client's worker reads; single-read mode: the host reads
  // with Recv, one receive per call, as a client without worker does. The
  // reading thread starts on the receiving core.
  auto receiving = std::make_unique<OnPeerCore>();
  Endpoint client = mode == TcpRead::Gather ? StartClient(&sink, port, static_cast<int>(kTcpChunk))
                                            : StartClient(&quiet, port, 0);
  if (!client) return kNaN;
  if (!source.allConnected.WaitFor(std::chrono::seconds(10))) {
    Fail("library s2c: the server reported no connection");
    return kNaN;
  }
  std::atomic<bool> readBad{false};
  std::atomic<bool> abandon{false};
  std::atomic<int64_t> readDone{0};
  std::thread reader;
  if (mode == TcpRead::Single) {
    reader = std::thread([&] {
      PageBuffer in(kTcpChunk);
      uint64_t off = 0;
      const int64_t deadline = NowNs() + 120 * kSecond;
      unsigned idle = 0;
      while (off < bytes) {
        const int r = client->Recv(in.data(), static_cast<int>(kTcpChunk), 0, 0);
        if (r < 0) { // nothing waiting, or a failure the result does not tell apart
          if ((++idle & 1023) == 0 && (abandon.load() || NowNs() > deadline)) break;
          continue;
        }
        if (r == 0 || off + static_cast<uint64_t>(r) > bytes ||
            !CheckStream(off, in.data(), static_cast<size_t>(r)))
          break;
        off += static_cast<uint64_t>(r);
      }
      if (off == bytes)
        readDone = NowNs();
      else
        readBad = true;
    });
  }
  receiving.reset();
  PageBuffer buf(kTcpChunk);
  const int64_t t0 = NowNs();
  const bool sent = SendStream(server.get(), source.LastClient(), bytes, buf.data());
  bool done;
  int64_t t1 = 0;
  if (mode == TcpRead::Single) {
    if (!sent) abandon = true;
    reader.join();
    done = !readBad.load();
    t1 = readDone.load();
  } else {
    done = sent && sink.done.WaitFor(std::chrono::seconds(60)) && !sink.Bad();
    if (done) t1 = sink.DoneNs();
  }
  StopClient(client);
  server->Stop();
  if (!sent || !done) {
    Fail("library s2c (%s): %s", mode == TcpRead::Gather ? "gather" : "single-read",
         !sent ? "send failed" : "bytes lost or wrong");
    return kNaN;
  }
  return static_cast<double>(bytes) / static_cast<double>(t1 - t0);
}

double LibTcpNineClients(uint64_t bytesEach) {
  StreamSink sink(kMaxClients, bytesEach);
  unsigned short port = 0;
  Endpoint server = StartServer(&sink, 0, &port);
  if (!server) return kNaN;
  QuietClient quiet;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    clients.push_back(StartClient(&quiet, port, 0));
    if (!clients.back()) return kNaN;
  }
  if (!sink.allConnected.WaitFor(std::chrono::seconds(10))) {
    Fail("library nine clients: the server did not report nine connections");
    return kNaN;
  }
  Latch go;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kMaxClients; ++i) {
    senders.emplace_back([&, i] {
      PageBuffer buf(kTcpChunk);
      if (!go.WaitFor(std::chrono::seconds(60)) ||
          !SendStream(clients[static_cast<size_t>(i)].get(), 0, bytesEach, buf.data()))
        failed++;
    });
  }
  const int64_t t0 = NowNs();
  go.Signal();
  for (auto& t : senders) t.join();
  const bool done = failed.load() == 0 && sink.done.WaitFor(std::chrono::seconds(60));
  for (auto& c : clients) StopClient(c);
  server->Stop();
  if (!done || sink.Bad()) {
    Fail("library nine clients: %s", failed.load() ? "a send failed" : "bytes lost or wrong");
    return kNaN;
  }
  return static_cast<double>(bytesEach) * kMaxClients / static_cast<double>(sink.DoneNs() - t0);
}

namespace {

// Echoes every chunk back to its client from the server's worker.
class EchoServer final : public IServerListener {
public:
  explicit EchoServer(int clients = 1) : clients_(clients) {}
  void OnConnect(int) override {
    if (++connected_ == clients_) connected.Signal();
  }
  void OnRecv(const char* data, int len, int clientId) override {
    if (server.load()->Send(data, len, clientId, 1) != len) bad_ = true;
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  bool Bad() const { return bad_.load(); }
  // Set by the host once Start has returned, read by the worker after a
  // client has connected; the socket orders the two, which the tools cannot
  // see, hence the atomic.
  std::atomic<IQZComm*> server{nullptr};
  Latch connected;

private:
  const int clients_;
  std::atomic<int> connected_{0}; // server worker only; atomic for the tools
  std::atomic<bool> bad_{false};
};

// Runs the ping-pong from the client's worker: each complete reply is
// checked, timed, and answered with the next ping at once.
class PingClient final : public IClientListener {
public:
  PingClient(size_t msg, int count) : msg_(msg), count_(count), in_(msg), out_(msg) {
    samples_.resize(static_cast<size_t>(count));
  }
  void OnConnect() override {}
  void OnRecv(const char* data, int len) override {
    if (len <= 0 || got_ + static_cast<size_t>(len) > msg_) {
      Finish(false);
      return;
    }
    std::memcpy(in_.data() + got_, data, static_cast<size_t>(len));
    got_ += static_cast<size_t>(len);
    if (got_ < msg_) return;
    const int64_t now = NowNs();
    got_ = 0;
    if (!CheckStream(static_cast<uint64_t>(index_) * msg_, in_.data(), msg_)) {
      Finish(false);
      return;
    }
    samples_[static_cast<size_t>(index_)] = now - sentNs_.load(std::memory_order_relaxed);
    if (++index_ == count_) {
      Finish(true);
      return;
    }
    FillStream(static_cast<uint64_t>(index_) * msg_, out_.data(), msg_);
    sentNs_.store(NowNs(), std::memory_order_relaxed);
    if (client.load()->Send(out_.data(), static_cast<int>(msg_), 0, 1) != static_cast<int>(msg_))
      Finish(false);
  }
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}

  // The first ping, from the host; the worker sends the others.
  bool Begin() {
    std::vector<char> first(msg_);
    FillStream(0, first.data(), msg_);
    sentNs_.store(NowNs(), std::memory_order_relaxed);
    return client.load()->Send(first.data(), static_cast<int>(msg_), 0, 1) ==
           static_cast<int>(msg_);
  }
  bool Ok() const { return ok_.load(); }
  // Valid once `done` is set.
  const std::vector<int64_t>& Samples() const { return samples_; }
  int64_t DoneNs() const { return doneNs_; }

  std::atomic<IQZComm*> client{nullptr}; // set by the host before the first ping
  Latch done;

private:
  void Finish(bool ok) {
    if (done.IsSet()) return;
    doneNs_ = NowNs();
    ok_ = ok;
    done.Signal();
  }
  const size_t msg_;
  const int count_;
  // Client worker only (published to the host by `done`).
  std::vector<char> in_, out_;
  std::vector<int64_t> samples_;
  size_t got_ = 0;
  int index_ = 0;
  int64_t doneNs_ = 0;
  // Written by the host for the first ping and by the worker after; a socket
  // round trip orders them, which the tools cannot see, hence the atomic.
  std::atomic<int64_t> sentNs_{0};
  std::atomic<bool> ok_{false};
};

} // namespace

Latency LibTcpRoundTrip(size_t msg, int count) {
  EchoServer echo;
  unsigned short port = 0;
  Endpoint server;
  {
    const OnPeerCore echoing; // the server's worker starts there
    server = StartServer(&echo, 0, &port);
  }
  if (!server) return {};
  echo.server = server.get();
  PingClient ping(msg, count);
  Endpoint client = StartClient(&ping, port, 65536);
  if (!client) return {};
  ping.client = client.get();
  bool ok = echo.connected.WaitFor(std::chrono::seconds(10)) && ping.Begin() &&
            ping.done.WaitFor(std::chrono::seconds(120)) && ping.Ok() && !echo.Bad();
  StopClient(client);
  server->Stop();
  if (!ok) {
    Fail("library round trip of %zu bytes: a reply was lost, wrong or late", msg);
    return {};
  }
  return Quantiles(ping.Samples().data(), count, 10);
}

namespace {

// A client driven by a host thread, as an application asks and waits: the
// thread sends a request and sleeps until the worker's OnRecv has brought the
// whole reply.
class AskingClient final : public IClientListener {
public:
  explicit AskingClient(size_t msg) : msg_(msg), in_(msg) {}
  void OnConnect() override {}
  void OnRecv(const char* data, int len) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (len <= 0 || got_ + static_cast<size_t>(len) > msg_) {
      bad_ = true;
    } else {
      std::memcpy(in_.data() + got_, data, static_cast<size_t>(len));
      got_ += static_cast<size_t>(len);
    }
    if (bad_ || got_ == msg_) cv_.notify_one();
  }
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}

  // The host thread's side: one request, its reply checked; false on a lost
  // or wrong reply.
  bool Ask(IQZComm* client, uint64_t offset, const char* out) {
    if (client->Send(out, static_cast<int>(msg_), 0, 1) != static_cast<int>(msg_)) return false;
    std::unique_lock<std::mutex> hold(mu_);
    if (!cv_.wait_for(hold, std::chrono::seconds(20), [this] { return bad_ || got_ == msg_; }))
      return false;
    got_ = 0;
    return !bad_ && CheckStream(offset, in_.data(), msg_);
  }

private:
  const size_t msg_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the worker fills, the host thread empties.
  std::vector<char> in_;
  size_t got_ = 0;
  bool bad_ = false;
};

} // namespace

Latency LibTcpNineAskers(size_t msg, int countEach) {
  EchoServer echo(kMaxClients);
  unsigned short port = 0;
  Endpoint server = StartServer(&echo, 0, &port);
  if (!server) return {};
  echo.server = server.get();
  std::vector<std::unique_ptr<AskingClient>> askers;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    askers.push_back(std::make_unique<AskingClient>(msg));
    clients.push_back(StartClient(askers.back().get(), port, 65536));
    if (!clients.back()) return {};
  }
  if (!echo.connected.WaitFor(std::chrono::seconds(10))) {
    Fail("library nine askers: the server did not report nine connections");
    return {};
  }
  Latch go;
  std::atomic<int> bad{0};
  std::vector<std::vector<int64_t>> samples(kMaxClients);
  std::vector<int64_t> finished(kMaxClients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kMaxClients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<char> out(msg);
      auto& mine = samples[static_cast<size_t>(c)];
      mine.resize(static_cast<size_t>(countEach));
      if (!go.WaitFor(std::chrono::seconds(60))) return;
      for (int i = 0; i < countEach; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * msg;
        FillStream(offset, out.data(), msg);
        const int64_t t = NowNs();
        if (!askers[static_cast<size_t>(c)]->Ask(clients[static_cast<size_t>(c)].get(), offset,
                                                 out.data())) {
          bad++;
          break;
        }
        mine[static_cast<size_t>(i)] = NowNs() - t;
      }
      finished[static_cast<size_t>(c)] = NowNs();
    });
  }
  const int64_t t0 = NowNs();
  go.Signal();
  for (auto& t : threads) t.join();
  for (auto& c : clients) StopClient(c);
  server->Stop();
  if (bad.load() != 0 || echo.Bad()) {
    Fail("library nine askers of %zu bytes: a reply was lost, wrong or late", msg);
    return {};
  }
  std::vector<int64_t> all;
  int64_t t1 = t0;
  for (int c = 0; c < kMaxClients; ++c) {
    all.insert(all.end(), samples[static_cast<size_t>(c)].begin() + 10,
               samples[static_cast<size_t>(c)].end());
    t1 = std::max(t1, finished[static_cast<size_t>(c)]);
  }
  Latency l = Quantiles(all.data(), static_cast<int>(all.size()), 0);
  l.perSecond = static_cast<double>(countEach) * kMaxClients / (static_cast<double>(t1 - t0) / 1e9);
  return l;
}

Latency LibTcpNineRoundTrips(size_t msg, int countEach) {
  EchoServer echo(kMaxClients);
  unsigned short port = 0;
  Endpoint server = StartServer(&echo, 0, &port);
  if (!server) return {};
  echo.server = server.get();
  std::vector<std::unique_ptr<PingClient>> pings;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    pings.push_back(std::make_unique<PingClient>(msg, countEach));
    clients.push_back(StartClient(pings.back().get(), port, 65536));
    if (!clients.back()) return {};
    pings.back()->client = clients.back().get();
  }
  bool ok = echo.connected.WaitFor(std::chrono::seconds(10));
  const int64_t t0 = NowNs();
  for (auto& p : pings) ok = ok && p->Begin();
  int64_t t1 = t0;
  for (auto& p : pings) {
    ok = ok && p->done.WaitFor(std::chrono::seconds(120)) && p->Ok();
    if (ok) t1 = std::max(t1, p->DoneNs());
  }
  for (auto& c : clients) StopClient(c);
  server->Stop();
  if (!ok || echo.Bad()) {
    Fail("library nine-client round trips of %zu bytes: a reply was lost, wrong or late", msg);
    return {};
  }
  std::vector<int64_t> all;
  for (auto& p : pings) all.insert(all.end(), p->Samples().begin() + 10, p->Samples().end());
  Latency l = Quantiles(all.data(), static_cast<int>(all.size()), 0);
  l.perSecond = static_cast<double>(countEach) * kMaxClients / (static_cast<double>(t1 - t0) / 1e9);
  return l;
}

} // namespace qzb

namespace qzb {
namespace {

double CpuPercentWhileIdle(int ms) {
  const double c0 = ProcessCpuSeconds();
  const int64_t t0 = NowNs();
  SleepMs(ms);
  const double c1 = ProcessCpuSeconds();
  const int64_t t1 = NowNs();
  return 100.0 * (c1 - c0) / (static_cast<double>(t1 - t0) / 1e9);
}

// A plain socket peer that does nothing, so that only the library's endpoint
// can use the processor.
int PlainSocket(unsigned short port, bool listen) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      listen ? bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0
             : connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) {
    close(s);
    return -1;
  }
  return s;
}

} // namespace

double LibIdleClientCpu(int ms) {
  int listener = -1;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && listener < 0; ++attempt) {
    port = FreePort();
    listener = PlainSocket(port, true);
  }
  if (listener < 0) {
    Fail("library idle client: no listening socket");
    return kNaN;
  }
  QuietClient quiet;
  // A client with a receive worker: the form that delivers data as it comes.
  Endpoint client = StartClient(&quiet, port, static_cast<int>(kTcpChunk));
  pollfd p{listener, POLLIN, 0};
  const int peer = client && poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  double pct = kNaN;
  if (peer >= 0) {
    SleepMs(50);
    pct = CpuPercentWhileIdle(ms);
  } else {
    Fail("library idle client: no connection");
  }
  if (client) StopClient(client);
  if (peer >= 0) close(peer);
  close(listener);
  return pct;
}

double LibIdleServerCpu(int ms) {
  StreamSink sink(1, 1);
  unsigned short port = 0;
  Endpoint server = StartServer(&sink, 0, &port);
  if (!server) return kNaN;
  const int peer = PlainSocket(port, false);
  double pct = kNaN;
  if (peer >= 0 && sink.allConnected.WaitFor(std::chrono::seconds(10))) {
    SleepMs(50);
    pct = CpuPercentWhileIdle(ms);
  } else {
    Fail("library idle server: no connection");
  }
  server->Stop();
  if (peer >= 0) close(peer);
  return pct;
}

} // namespace qzb
