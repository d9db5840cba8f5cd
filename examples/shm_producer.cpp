// The producing end of a shared-memory ring: writes COUNT numbered messages.
//
//   qzcomm_shm_producer NAME COUNT
//
// Start qzcomm_shm_consumer with the same NAME first: the ring lives only
// while one of its two ends holds it.
#include <qzcomm.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Must match the consumer's: the ring does not record it.
constexpr int kBlockSize = 1024;

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);

  // A producer receives nothing, so it needs no listener; the library still
  // prints its messages on standard output.
  IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, nullptr);
  if (producer->Start(nullptr, 0, argv[1], kBlockSize) != ERR_OK) {
    QZComm_Release(producer);
    return 1;
  }

  int failed = 0;
  for (int i = 0; i < count; ++i) {
    char message[32];
    int len = std::snprintf(message, sizeof message, "message %d", i);
    // One message fits one block here. Send waits while the ring is full, for
    // as long as it takes.
    if (producer->Send(message, len, 0, 0) != len) ++failed;
  }

  producer->Stop();
  QZComm_Release(producer);
  return failed == 0 ? 0 : 1;
}
