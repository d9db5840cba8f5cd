// A TCP client: sends a text to a server and prints what comes back.
//
//   qzcomm_tcp_client ADDRESS PORT TEXT
//
// ADDRESS is a dotted IPv4 address. Against qzcomm_echo_server the program
// ends as soon as the whole text has come back. It fails (status 1), saying
// why on standard error, when it cannot connect, when the connection breaks,
// or when the whole echo has not come within 5 seconds.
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

  // The library has written the line to standard output already; the last
  // one is kept, since it holds the reason of a failure ("... err=...").
  void OnLog(const char* text, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lastLog_ = text;
    while (!lastLog_.empty() && (lastLog_.back() == '\n' || lastLog_.back() == '\r'))
      lastLog_.pop_back();
  }
  std::string LastLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastLog_;
  }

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
  std::string lastLog_;  // guarded by mutex_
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
  if (const int rc = client->Start(argv[1], port, nullptr, 4096); rc != ERR_OK) {
    std::fprintf(stderr, "cannot connect to %s port %u (code %d): %s\n", argv[1],
                 static_cast<unsigned>(port), rc, listener.LastLog().c_str());
    QZComm_Release(client);
    return 1;
  }

  // Send may take only part of the bytes (the socket is non-blocking); the
  // rest is ours to send again.
  for (int sent = 0; sent < len;) {
    int n = client->Send(text + sent, len - sent, 0, 1);
    if (n < 0) {
      std::fprintf(stderr, "send failed (code %d): %s\n", n, listener.LastLog().c_str());
      QZComm_Release(client);
      return 1;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent += n;
  }

  std::string echo = listener.WaitFor(static_cast<size_t>(len), std::chrono::seconds(5));
  std::printf("echo: %s\n", echo.c_str());
  std::fflush(stdout);
  // The worker drops the connection when the server closes it or it fails.
  const bool connected = client->IsConnected(0) != 0;
  client->Stop();
  if (echo != text) {
    const std::string why = listener.LastLog();
    if (!connected && why.rfind("recv failed.result = 0 ", 0) == 0)
      std::fprintf(stderr, "the server closed the connection after %zu of %d bytes came back\n",
                   echo.size(), len);
    else if (!connected)
      std::fprintf(stderr, "the connection failed after %zu of %d bytes came back: %s\n",
                   echo.size(), len, why.c_str());
    else if (echo.size() < static_cast<size_t>(len))
      std::fprintf(stderr,
                   "only %zu of %d bytes came back within 5 s: is the server an echo server, "
                   "and is it running (not stopped in the background)?\n",
                   echo.size(), len);
    else
      std::fprintf(stderr, "the echo differs from the text sent\n");
  }
  QZComm_Release(client);
  return echo == text ? 0 : 1;
}
