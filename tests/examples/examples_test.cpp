// The example programs, run the way a user runs them: separate processes that
// talk over loopback TCP and through a shared-memory ring.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qz_shared.h"
#include "support/child_process.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using qztest::ChildProcess;

// Becomes the example program named by the first argument, so that the child
// helpers (output capture, bounded wait, kill) serve it.
QZ_CHILD_ROLE(example) {
  if (argc < 1) return 98;
#if defined(_WIN32)
  // Windows has no exec: run the program on our handles and pass its code on.
  return static_cast<int>(_spawnv(_P_WAIT, argv[0], argv));
#else
  execv(argv[0], argv);
  return 127;
#endif
}

// The child's output so far, with Windows line ends made plain.
std::string OutputOf(const ChildProcess& child) {
  std::string out = child.Output();
  std::erase(out, '\r');
  return out;
}

// Waits until the child has printed one of `texts`: the index of the first
// one found, or -1 when the limit passed first.
int WaitForOutput(const ChildProcess& child, const std::vector<std::string>& texts,
                  std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string out = OutputOf(child);
    for (size_t i = 0; i < texts.size(); ++i)
      if (out.find(texts[i]) != std::string::npos) return static_cast<int>(i);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Examples, EchoServerSendsBackWhatTheClientSent) {
  // The port was free a moment ago, but a test running beside this one may
  // take it before the server binds it; the server then says so and ends, and
  // another port is tried.
  unsigned short port = 0;
  ChildProcess server;
  int code = -1;
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    const unsigned short candidate = qzshared::FreeLoopbackPort();
    ASSERT_NE(candidate, 0);
    ASSERT_TRUE(server.Start("example", {QZ_ECHO_SERVER, std::to_string(candidate), "1"}));
    const int seen = WaitForOutput(server, {"listening on port", "bind error"}, 30s);
    ASSERT_NE(seen, -1) << OutputOf(server);
    if (seen == 0)
      port = candidate;
    else
      ASSERT_TRUE(server.Wait(&code, 30s));
  }
  ASSERT_NE(port, 0) << OutputOf(server);

  const std::string text = "every-byte-comes-back-0123456789";
  ChildProcess client;
  ASSERT_TRUE(client.Start("example", {QZ_TCP_CLIENT, "127.0.0.1", std::to_string(port), text}));
  ASSERT_TRUE(client.Wait(&code, 20s));
  EXPECT_EQ(code, 0) << OutputOf(client);
  EXPECT_NE(OutputOf(client).find("echo: " + text + "\n"), std::string::npos) << OutputOf(client);

  // The server ends by itself once its one client has gone.
  ASSERT_TRUE(server.Wait(&code, 20s)) << OutputOf(server);
  EXPECT_EQ(code, 0);
  const std::string served = OutputOf(server);
  ASSERT_NE(served.find("client 1 gone"), std::string::npos) << served;
  EXPECT_LT(served.find("client 1 connected"), served.find("client 1 gone")) << served;
}

TEST(Examples, ConsumerPrintsEveryBlockOfTheProducerInOrder) {
  // More blocks than the ring holds, so the producer also waits on a full ring.
  const int count = 200;
  const std::string name = qztest::UniqueName("qzex");
  ChildProcess consumer;
  ASSERT_TRUE(consumer.Start("example", {QZ_SHM_CONSUMER, name, std::to_string(count)}));
  ASSERT_EQ(WaitForOutput(consumer, {"waiting for"}, 20s), 0) << OutputOf(consumer);

  ChildProcess producer;
  ASSERT_TRUE(producer.Start("example", {QZ_SHM_PRODUCER, name, std::to_string(count)}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, 30s)) << OutputOf(producer);
  EXPECT_EQ(code, 0) << OutputOf(producer);
  ASSERT_TRUE(consumer.Wait(&code, 30s)) << OutputOf(consumer);
  EXPECT_EQ(code, 0) << OutputOf(consumer);

  // Each message once, whole, in the order written.
  const std::string out = OutputOf(consumer);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::string line = "\nmessage " + std::to_string(i) + "\n";
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "message " << i << " missing or out of order\n" << out;
    at = found + line.size() - 1;
  }
}

} // namespace
