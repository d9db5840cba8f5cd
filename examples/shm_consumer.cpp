// The consuming end of a shared-memory ring: prints every block it takes.
//
//   qzcomm_shm_consumer NAME COUNT
//
// Start it before qzcomm_shm_producer with the same NAME. It ends after COUNT
// blocks, and fails when they have not all come within 30 seconds.
#include <qzcomm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Both ends must start the ring with the same block size: it is not recorded
// in the ring.
constexpr int kBlockSize = 1024;

class PrintListener final : public IServerListener {
public:
  // One call per block, on the endpoint's reader thread. `data` points into
  // the shared memory and may be overwritten as soon as the call returns.
  void OnRecv(const char* data, int len, int /*clientId: always 0*/) override {
    std::string block(data, static_cast<size_t>(len));
    std::printf("%s\n", block.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    ++blocks_;
    changed_.notify_all();
  }

  // A shared-memory endpoint never calls these three.
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  bool WaitFor(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return blocks_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocks_ = 0; // guarded by mutex_
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);

  PrintListener listener;
  // The server role is the consumer: Start gives it a reader thread.
  IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  if (consumer->Start(nullptr, 0, argv[1], kBlockSize) != ERR_OK) {
    QZComm_Release(consumer);
    return 1;
  }
  std::printf("waiting for %d blocks on %s\n", count, argv[1]);
  std::fflush(stdout);

  bool all = listener.WaitFor(count, std::chrono::seconds(30));
  consumer->Stop();
  QZComm_Release(consumer);
  std::fflush(stdout);
  return all ? 0 : 1;
}
