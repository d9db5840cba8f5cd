// A TCP echo server whose worker never waits on one client.
//
//   qzcomm_queued_echo_server PORT [CLIENTS]
//
// The server has one worker thread for all nine clients: it accepts, reads
// and makes every listener call. A Send to a client blocks until that
// client's socket has room, so a Send made inside OnRecv to a client that
// sends without reading stops the worker, and every other client with it.
// Here OnRecv only copies the bytes into the client's own queue, and a
// sending thread per client ID sends them back: a client that does not read
// holds up its own thread only. A client whose queue passes 64 MiB is
// dropped, which bounds the memory one client can take.
//
// Like qzcomm_echo_server it serves until Ctrl-C or SIGTERM, or, with
// CLIENTS, until that many clients have come and gone.
#include <qzcomm.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kClients = 9; // the server's IDs are 1 to 9
constexpr std::size_t kQueueLimit = 64u << 20;

class QueuedEcho final : public IServerListener {
public:
  QueuedEcho() {
    for (int id = 1; id <= kClients; ++id) senders_[id] = std::thread([this, id] { Send(id); });
  }
  // Call once the server has stopped: no Send waits on a socket then.
  void Shut() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      for (Queue& q : queues_) q.changed.notify_all();
    }
    for (int id = 1; id <= kClients; ++id) senders_[id].join();
  }

  // Set before Start: the worker reads it from the first listener call on.
  IQZComm* server = nullptr;

  // Every call but OnSend and OnLog arrives on the server's worker thread.
  void OnConnect(int clientId) override {
    std::printf("client %d connected\n", clientId);
    std::lock_guard<std::mutex> lock(mutex_);
    Forget(queues_[clientId]);
    queues_[clientId].dropped = false;
    queues_[clientId].connected = true;
  }

  void OnRecv(const char* data, int len, int clientId) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[clientId];
    if (q.dropped) return;
    if (q.bytes + static_cast<std::size_t>(len) > kQueueLimit) {
      std::printf("client %d does not read its echo; dropped\n", clientId);
      Forget(q);
      q.dropped = true;
      lock.unlock();
      // Any call is allowed here. Disconnect also ends a Send to this client
      // that its sending thread may be waiting in; no OnDisconnect follows.
      server->Disconnect(clientId);
      lock.lock();
      q.changed.wait(lock, [&] { return !q.inSend; });
      Gone(clientId);
      return;
    }
    q.chunks.emplace_back(data, static_cast<std::size_t>(len));
    q.bytes += static_cast<std::size_t>(len);
    q.changed.notify_one();
  }

  void OnSend(const char*, int, int) override {}

  void OnDisconnect(int clientId) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[clientId];
    Forget(q);
    // The ID is free again once this call returns, and the worker accepts
    // the next client only after it: waiting here until a Send taken for the
    // old client has returned keeps that Send off the next client. (A Send
    // to a client that has gone fails at once.)
    q.changed.wait(lock, [&] { return !q.inSend; });
    Gone(clientId);
  }

  // The library has already written the line to standard output.
  void OnLog(const char*, int) override {}

  // Until `clients` have gone (0: never), or a stop signal came.
  void WaitUntilGoneOrStopped(int clients, const volatile std::sig_atomic_t& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (stop == 0 && (clients == 0 || gone_ < clients))
      goneChanged_.wait_for(lock, std::chrono::milliseconds(100));
  }

private:
  struct Queue {
    std::condition_variable changed;
    std::deque<std::string> chunks;
    std::size_t bytes = 0;
    unsigned generation = 0; // moves on whenever the queue is emptied
    bool inSend = false;     // its sending thread is inside Send
    bool dropped = false;    // until the next client of this ID connects
    bool connected = false;  // from OnConnect until the client is counted gone
  };

  // A client leaves in one of three ways: OnDisconnect, a failed Send (the
  // library drops it and raises no OnDisconnect), or our own Disconnect.
  // Two of them can meet (a read and a Send failing at once), so the first
  // counts it. Called with mutex_ held.
  void Gone(int id) {
    Queue& q = queues_[id];
    if (!q.connected) return;
    q.connected = false;
    std::printf("client %d gone\n", id);
    ++gone_;
    goneChanged_.notify_all();
  }

  static void Forget(Queue& q) {
    q.chunks.clear();
    q.bytes = 0;
    ++q.generation;
  }

  // The sending thread of one client ID.
  void Send(int id) {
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
      // Blocks while this client's socket is full; only this thread waits.
      const int n = server->Send(chunk.data(), static_cast<int>(chunk.size()), id, 1);
      lock.lock();
      q.inSend = false;
      if (generation == q.generation) {
        q.bytes -= chunk.size();
        // A failed Send dropped the client (no OnDisconnect follows): what
        // the worker still reads from it is not echoed.
        if (n < 0) {
          Forget(q);
          q.dropped = true;
          Gone(id);
        }
      }
      q.changed.notify_all();
    }
  }

  // Guards every queue, gone_ and quit_. Written by the worker (OnConnect,
  // OnRecv, OnDisconnect), the sending threads and Shut.
  std::mutex mutex_;
  std::condition_variable goneChanged_;
  Queue queues_[kClients + 1];
  int gone_ = 0;
  bool quit_ = false;
  std::thread senders_[kClients + 1];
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

  QueuedEcho listener;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &listener);
  listener.server = server;
  if (const int rc = server->Start(nullptr, port, nullptr, 0); rc != ERR_OK) {
    std::fprintf(stderr, "cannot listen on port %u (code %d)\n", static_cast<unsigned>(port), rc);
    QZComm_Release(server);
    listener.Shut();
    return 1;
  }
  std::printf("listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  listener.WaitUntilGoneOrStopped(clients, g_stop);

  // Stop drops every client, which ends a Send a sending thread waits in,
  // and joins the worker; then the sending threads end.
  server->Stop();
  listener.Shut();
  QZComm_Release(server);
  return 0;
}
