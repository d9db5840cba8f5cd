// A TCP echo server: every byte a client sends goes straight back to it.
//
//   qzcomm_echo_server PORT [CLIENTS]
//
// Without CLIENTS it serves until Ctrl-C (SIGINT) or SIGTERM (`kill %1` for
// one started with `&`); it never reads standard input, so it runs in the
// background of an interactive shell. With CLIENTS it ends once that many
// clients have come and gone (or at Ctrl-C).
//
// It answers from inside OnRecv, which is fine for clients that read their
// echo: a client that sends without reading fills its socket, and the Send
// then blocks the server's one worker, so every other client stalls with it.
// queued_echo_server.cpp shows the pattern that avoids it.
#include <qzcomm.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

class EchoListener final : public IServerListener {
public:
  // Set before Start: the worker reads it from the first OnRecv on.
  IQZComm* server = nullptr;

  // Every call but OnLog arrives on the server's worker thread. Sending from
  // there is fine; Stop and QZComm_Release are not (they wait for that very
  // thread).
  void OnConnect(int clientId) override { std::printf("client %d connected\n", clientId); }

  void OnRecv(const char* data, int len, int clientId) override {
    // TCP is a byte stream: this chunk is whatever the socket had, not one
    // of the client's messages. An echo does not care.
    server->Send(data, len, clientId, 1);
  }

  void OnSend(const char*, int, int) override {}

  void OnDisconnect(int clientId) override {
    std::printf("client %d gone\n", clientId);
    std::lock_guard<std::mutex> lock(mutex_);
    ++gone_;
    changed_.notify_all();
  }

  // The library has already written the line to standard output.
  void OnLog(const char*, int) override {}

  // Until `clients` have gone (0: never), or a stop signal came. A signal
  // handler may only set a flag, so the flag is looked at every 100 ms.
  void WaitUntilGoneOrStopped(int clients, const volatile std::sig_atomic_t& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (stop == 0 && (clients == 0 || gone_ < clients))
      changed_.wait_for(lock, std::chrono::milliseconds(100));
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int gone_ = 0; // guarded by mutex_
};

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int) { g_stop = 1; }

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CLIENTS]\n", argv[0]);
    return 2;
  }
  const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int clients = argc > 2 ? std::atoi(argv[2]) : 0;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  EchoListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
  listener.server = server;
  // packetSize 0: each OnRecv carries what one read returned.
  if (const int rc = server->Start(nullptr, port, nullptr, 0); rc != ERR_OK) {
    // The library's own line above ("bind error ... err=...") says why.
    std::fprintf(stderr, "cannot listen on port %u (code %d)\n", static_cast<unsigned>(port), rc);
    QZComm_Release(server);
    return 1;
  }
  std::printf("listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  listener.WaitUntilGoneOrStopped(clients, g_stop);

  server->Stop();
  QZComm_Release(server);
  return 0;
}
