// serve and connect: the TCP endpoints from a shell, in the manner of netcat.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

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

class ServeListener final : public IServerListener {
public:
  ServeListener(bool echo, bool events) : echo_(echo), events_(events) {}

  // Set before Start; the worker reads it only after Start has launched it.
  IQZComm* server = nullptr;

  // Written by the worker when the data stream fails, read by the main loop.
  std::atomic<bool> outputFailed{false};

  // Every call but OnSend and OnLog comes from the server's worker thread, so
  // the data stream sees the events in order. OnSend comes from whichever
  // thread called Send, the main loop or (echoing) the worker itself.
  void OnConnect(int clientId) override {
    if (events_) Emit("connect " + std::to_string(clientId) + "\n");
  }

  void OnRecv(const char* data, int len, int clientId) override {
    if (events_) {
      Emit("recv " + std::to_string(clientId) + " " + std::to_string(len) + " " +
           Escape(data, len) + "\n");
    } else {
      Emit(data, static_cast<std::size_t>(len));
    }
    // Sending from the worker is allowed; stopping from here is not.
    if (echo_ && server->Send(data, len, clientId, 1) < 0)
      std::fprintf(stderr, "qzcomm serve: echo to client %d failed\n", clientId);
  }

  void OnSend(const char*, int, int) override {}

  void OnDisconnect(int clientId) override {
    if (events_) Emit("disconnect " + std::to_string(clientId) + "\n");
  }

  // The library has already written the line (to standard error, see main).
  void OnLog(const char*, int) override {}

private:
  void Emit(const std::string& text) { Emit(text.data(), text.size()); }
  void Emit(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!WriteData(data, n)) outputFailed = true;
  }

  const bool echo_;
  const bool events_;
  // Keeps whole writes from interleaving, should two threads ever emit.
  std::mutex mutex_;
};

// Sends one line to the chosen client, or to every connected client when
// target is 0.
void SendLine(IQZComm* server, int target, const char* data, int len) {
  for (int id = 1; id <= 9; ++id) {
    if (target != 0 && id != target) continue;
    if (!server->IsConnected(id)) continue;
    if (server->Send(data, len, id, 1) < 0)
      std::fprintf(stderr, "qzcomm serve: send to client %d failed; it was dropped\n", id);
  }
}

const OptionSpec kServeOptions[] = {
    {"echo", nullptr, "send every received byte back to its sender"},
    {"events", nullptr, "print a line per event instead of the raw bytes"},
    {"to", "ID", "send standard input to client ID (1-9) only; default all"},
    {"packet-size", "N", "gather N bytes per delivery (0: deliver what comes; default)"},
    {nullptr, nullptr, nullptr},
};

class ConnectListener final : public IClientListener {
public:
  // Written by the worker when the data stream fails, read by the main loop.
  std::atomic<bool> outputFailed{false};

  void OnConnect() override {}
  // On the client's worker: the server's bytes, in order.
  void OnRecv(const char* data, int len) override {
    if (!WriteData(data, static_cast<std::size_t>(len))) outputFailed = true;
  }
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}
};

const OptionSpec kConnectOptions[] = {
    {"packet-size", "N", "largest chunk the receiver delivers at once (default 65536)"},
    {"quit-after", "SECONDS", "after the end of input, wait this long, then quit"},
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

  ServeListener listener(args.Has("echo"), args.Has("events"));
  Endpoint server(QZComm_CreateServer(COMM_SOCKET, &listener));
  if (!server) return Fail(cmd, "this library build has no TCP server");
  listener.server = server.get();
  const int rc = server->Start(nullptr, static_cast<unsigned short>(port), nullptr,
                               static_cast<int>(packetSize));
  if (rc != ERR_OK || !server->IsConnected(0))
    return Fail(cmd, "cannot listen on port " + std::to_string(port) + " (code " +
                         std::to_string(rc) + ")");
  Note(cmd, "listening on port " + std::to_string(port));

  // Standard input, line by line, to the clients; the end of input only ends
  // the sending. The server runs until Ctrl-C (or SIGTERM).
  Input in;
  in.UseStdin();
  bool inputOpen = true;
  std::string line;
  char buf[65536];
  while (!StopRequested() && !listener.outputFailed) {
    if (!inputOpen) {
      SleepMs(50);
      continue;
    }
    std::size_t got = 0;
    ReadResult r = in.Read(buf, sizeof buf, &got, 100);
    if (r == ReadResult::Data) {
      line.append(buf, got);
      std::size_t start = 0;
      for (std::size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1)
        SendLine(server.get(), static_cast<int>(target), line.data() + start,
                 static_cast<int>(nl + 1 - start));
      line.erase(0, start);
    } else if (r == ReadResult::End || r == ReadResult::Error) {
      if (!line.empty())
        SendLine(server.get(), static_cast<int>(target), line.data(),
                 static_cast<int>(line.size()));
      inputOpen = false;
    }
  }
  // Stop joins the worker before Release frees the server; the listener
  // outlives both.
  server->Stop();
  server.reset();
  return listener.outputFailed ? kExitFailed : kExitOk;
}

int RunConnect(const Args& args) {
  const Command& cmd = kConnectCommand;
  const std::string& address = args.Positional()[0];
  long long port = 0, packetSize = 65536;
  double quitAfter = -1;
  if (!IsDottedIPv4(address.c_str()))
    return UsageError(cmd, "ADDRESS must be a dotted IPv4 address such as 127.0.0.1");
  if (!ParseInteger(args.Positional()[1].c_str(), 1, 65535, &port))
    return UsageError(cmd, "PORT must be a number from 1 to 65535");
  if (args.Has("packet-size") && !ParseSize(args.Value("packet-size"), 1, 1 << 20, &packetSize))
    return UsageError(cmd, "--packet-size takes 1 to 1048576 bytes");
  if (args.Has("quit-after") && !ParseSeconds(args.Value("quit-after"), &quitAfter))
    return UsageError(cmd, "--quit-after takes a number of seconds");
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
    return Fail(cmd, "cannot connect to " + address + " port " + std::to_string(port) + " (code " +
                         std::to_string(rc) + ")");
  }

  Input in;
  in.UseStdin();
  bool inputOpen = true;
  double quitAt = 0;
  bool sendFailed = false;
  char buf[65536];
  int status = kExitOk;
  for (;;) {
    if (StopRequested()) {
      status = kExitInterrupted;
      break;
    }
    // The worker drops the socket when the server closes or the link fails.
    if (!client->IsConnected(0) || listener.outputFailed || sendFailed) break;
    if (!inputOpen) {
      if (quitAfter >= 0 && NowSeconds() >= quitAt) break;
      SleepMs(20);
      continue;
    }
    std::size_t got = 0;
    ReadResult r = in.Read(buf, sizeof buf, &got, 100);
    if (r == ReadResult::Data) {
      sendFailed = !SendFully(client.get(), buf, static_cast<int>(got));
    } else if (r == ReadResult::End || r == ReadResult::Error) {
      inputOpen = false;
      quitAt = NowSeconds() + quitAfter;
    }
  }
  if (sendFailed && !StopRequested()) {
    Note(cmd, "the connection failed while sending");
    status = kExitFailed;
  }
  if (listener.outputFailed) status = kExitFailed;
  // Stop joins the receive worker; Release frees the endpoint.
  client->Stop();
  client.reset();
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
    "Each line read from standard input goes to every connected client (or to the\n"
    "one named by --to). The end of input ends only the sending; Ctrl-C or SIGTERM\n"
    "stops the server, which drops its clients and exits with status 0.",
    kServeOptions,
    1,
    1,
    RunServe,
};

const Command kConnectCommand = {
    "connect",
    "connect [options] ADDRESS PORT",
    "TCP client: stdin to the server, the server's bytes to stdout",
    "Connects to a TCP server at ADDRESS (dotted IPv4, such as 127.0.0.1) and PORT.\n"
    "Standard input goes to the server, the server's bytes to standard output.\n"
    "Ends with status 0 when the connection ends (or --quit-after seconds after the\n"
    "end of input), 1 when it cannot connect or the link fails, 130 on Ctrl-C.",
    kConnectOptions,
    2,
    2,
    RunConnect,
};

} // namespace qzcli
