// An outside host of LibQZComm: it knows the library only through the
// installed header and the installed shared library.
//
//   host EXPECTED_VERSION SHARE_NAME
//
// Exits 0 after a block has gone through a shared-memory ring between two
// endpoints of this process.
#include <qzcomm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Sends one block through a shared-memory ring and checks that it comes out unchanged. The
// listener is the meeting point: OnRecv stores the bytes under the mutex and wakes WaitForBlock,
// which main calls after the producer has sent. Before that, main compares the header's version
// with its argument and checks that an unsupported endpoint kind yields null. The consumer starts
// before the producer, and the first step that fails decides the exit code.
class Consumer final : public IServerListener {
public:
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.assign(data, static_cast<size_t>(len));
    changed_.notify_all();
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  std::string WaitForBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a block that came before the wait began as well as a spurious wake-up.
    // On a time-out the string is still empty, which main sees as a mismatch.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !received_.empty(); });
    return received_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_; // guarded by mutex_
};

int Fail(const char* what) {
  std::printf("host failed: %s\n", what);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: host EXPECTED_VERSION SHARE_NAME");

  char parts[32];
  std::snprintf(parts, sizeof parts, "%d.%d.%d", QZCOMM_VERSION_MAJOR, QZCOMM_VERSION_MINOR,
                QZCOMM_VERSION_PATCH);
  // The version is published twice, as a string and as three numbers, and both forms must equal
  // the argument.
  if (std::strcmp(QZCOMM_VERSION, argv[1]) != 0 || std::strcmp(parts, argv[1]) != 0)
    return Fail("the installed header has another version");

  if (QZComm_CreateClient(1, nullptr) != nullptr) return Fail("kind 1 gave an endpoint");

  Consumer listener;
  IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &listener);
  IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
  if (consumer == nullptr || producer == nullptr) return Fail("no shared-memory endpoint");
  int result = 0;
  const char block[] = "through the installed library";
  // Leaves out the terminating null: the array has 30 bytes, so 29 are sent, and the string
  // assigned in OnRecv compares equal to the literal.
  const int len = static_cast<int>(sizeof block - 1);
  if (consumer->Start(nullptr, 0, argv[2], 64) != ERR_OK)
    result = Fail("consumer Start");
  else if (producer->Start(nullptr, 0, argv[2], 64) != ERR_OK)
    result = Fail("producer Start");
  else if (producer->Send(block, len, 0, 0) != len)
    result = Fail("Send");
  else if (listener.WaitForBlock() != block)
    result = Fail("the block did not arrive whole within 10 seconds");
  // Both endpoints are released while listener is still in scope, since the consumer was given a
  // pointer to it.
  QZComm_Release(producer);
  QZComm_Release(consumer);
  if (result == 0) std::printf("host ok %s\n", QZCOMM_VERSION);
  return result;
}
