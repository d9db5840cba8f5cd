// A TCP echo server: every byte a client sends goes straight back to it.
//
//   qzcomm_echo_server PORT [CLIENTS]
//
// Without CLIENTS it serves until a line (or the end of input) arrives on
// standard input; with CLIENTS it ends once that many clients have come and
// gone.
#include <qzcomm.h>

#include <condition_variable>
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

  void WaitUntilGone(int clients) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return gone_ >= clients; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int gone_ = 0; // guarded by mutex_
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CLIENTS]\n", argv[0]);
    return 2;
  }
  const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int clients = argc > 2 ? std::atoi(argv[2]) : 0;

  EchoListener listener;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
  listener.server = server;
  // packetSize 0: each OnRecv carries what one read returned.
  if (server->Start(nullptr, port, nullptr, 0) != ERR_OK) {
    QZComm_Release(server);
    return 1;
  }
  std::printf("listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  if (clients > 0)
    listener.WaitUntilGone(clients);
  else
    std::getchar();

  server->Stop();
  QZComm_Release(server);
  return 0;
}
