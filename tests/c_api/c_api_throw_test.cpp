// A C++ host's callback that throws: the exception must stop at the C
// interface (the core's worker would otherwise end the process), be reported
// on standard error, and the link must go on delivering.
#include <qzcomm_c.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#define QZ_GETPID _getpid
#else
#include <unistd.h>
#define QZ_GETPID getpid
#endif

namespace {

// Counts deliveries, including those that end in a throw. It is atomic because callbacks add to it
// while main polls it.
std::atomic<int> blocks{0};

void QZCOMM_C_CALL ThrowingRecv(void*, const char*, int, int) {
  // The count goes up before the throw, so a failed delivery still counts. fetch_add gives the old
  // value: 0, 2, 4, 6 and 8 throw, 1, 3, 5, 7 and 9 return, so ten blocks mix both outcomes.
  if (blocks.fetch_add(1) % 2 == 0) throw std::runtime_error("a host fault");
}

// An int is not a std::exception, so a handler for that type alone would let it through.
void QZCOMM_C_CALL ThrowingSend(void*, const char*, int, int) { throw 42; }

bool WaitFor(int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (blocks.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace

int main() {
  // The process id keeps runs at the same time from sharing a ring name.
  const std::string name = "qzcthrow" + std::to_string(QZ_GETPID());
  qzcomm_callbacks cb{};
  cb.on_recv = ThrowingRecv;
  cb.on_send = ThrowingSend;
  qzcomm_endpoint* consumer = qzcomm_ring_consumer_create(&cb, nullptr);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(&cb, nullptr);
  int failures = 0;
  if (qzcomm_start(consumer, nullptr, 0, name.c_str(), 64) != QZCOMM_OK ||
      qzcomm_start(producer, nullptr, 0, name.c_str(), 64) != QZCOMM_OK) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  // on_send throws here too, yet each send must still return the full length, 5.
  for (int i = 0; i < 10; ++i)
    if (qzcomm_send(producer, "block", 5, 0, 0) != 5) ++failures;
  if (!WaitFor(10)) {
    std::fprintf(stderr, "only %d of 10 blocks arrived\n", blocks.load());
    ++failures;
  }
  qzcomm_release(producer);
  qzcomm_release(consumer);

  // On the host thread too: a throwing on_send inside qzcomm_send.
  qzcomm_endpoint* server = qzcomm_tcp_server_create(nullptr, nullptr);
  unsigned short port = 0;
  for (unsigned i = 0; i < 200 && port == 0; ++i) {
    // Process id 1000 tries 22000, then 22097. The remainder keeps candidates within 21000 to
    // 50999, which fits an unsigned short.
    const auto p = static_cast<unsigned short>(21000 + (QZ_GETPID() * 31 + i * 97) % 30000);
    if (qzcomm_start(server, nullptr, p, nullptr, 0) == QZCOMM_OK) port = p;
  }
  qzcomm_endpoint* client = qzcomm_tcp_client_create(&cb, nullptr);
  // The order matters: without a bound port the client is never started, and without a started
  // client nothing is sent.
  if (port == 0 || qzcomm_start(client, "127.0.0.1", port, nullptr, 0) != QZCOMM_OK ||
      qzcomm_send(client, "abc", 3, 0, 1) != 3) {
    std::fprintf(stderr, "the TCP send with a throwing on_send failed\n");
    ++failures;
  }
  qzcomm_release(client);
  qzcomm_release(server);
  std::printf("%s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
