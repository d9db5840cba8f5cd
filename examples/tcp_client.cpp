// A TCP client: sends a text to a server and prints what comes back.
//
//   qzcomm_tcp_client ADDRESS PORT TEXT
//
// ADDRESS is a dotted IPv4 address. Against qzcomm_echo_server the program
// ends as soon as the whole text has come back, and fails after 5 seconds.
#include <qzcomm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

class PrintListener final : public IClientListener {
public:
  // Called inside Start, on this thread.
  void OnConnect() override { std::printf("connected\n"); }

  // Called on the client's worker. The bytes are valid during the call only,
  // so they are copied; several calls may make up one reply.
  void OnRecv(const char* data, int len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, static_cast<size_t>(len));
    changed_.notify_all();
  }

  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}

  // The bytes received once `count` have come, or whatever came within `limit`.
  std::string WaitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_; // guarded by mutex_
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT TEXT\n", argv[0]);
    return 2;
  }
  const unsigned short port = static_cast<unsigned short>(std::atoi(argv[2]));
  const char* text = argv[3];
  const int len = static_cast<int>(std::strlen(text));

  PrintListener listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  // packetSize above 0 starts the receive worker; 0 would leave reading to Recv.
  if (client->Start(argv[1], port, nullptr, 4096) != ERR_OK) {
    QZComm_Release(client);
    return 1;
  }

  // Send may take only part of the bytes (the socket is non-blocking); the
  // rest is ours to send again.
  for (int sent = 0; sent < len;) {
    int n = client->Send(text + sent, len - sent, 0, 1);
    if (n < 0) {
      QZComm_Release(client);
      return 1;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent += n;
  }

  std::string echo = listener.WaitFor(static_cast<size_t>(len), std::chrono::seconds(5));
  std::printf("echo: %s\n", echo.c_str());

  client->Stop();
  QZComm_Release(client);
  return echo == text ? 0 : 1;
}
