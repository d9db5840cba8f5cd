// The example programs, run the way a user runs them: separate processes that
// talk over loopback TCP and through a shared-memory ring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// After every standard header: it reaches the platform seam.
#include "support/tcp_peer.h"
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

// The same with its standard error in its output too, and with the
// library's standard output lines switched off when the first argument is
// "--log-off".
QZ_CHILD_ROLE(example_with_stderr) {
  if (argc < 1) return 98;
  if (std::string(argv[0]) == "--log-off") {
#if defined(_WIN32)
    _putenv_s("QZCOMM_LOG", "off");
#else
    setenv("QZCOMM_LOG", "off", 1);
#endif
    ++argv;
    --argc;
  }
  std::fflush(stderr);
#if defined(_WIN32)
  _dup2(1, 2);
  return static_cast<int>(_spawnv(_P_WAIT, argv[0], argv));
#else
  dup2(1, 2);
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

// Starts an echo server (`program`, which ends once its clients have gone) on a
// free port through the child role `role` with `flags` before the program;
// the port, or 0. `clients` is its client count. The port was free a moment ago, but a test running
// beside this one may take it before the server binds it; the server then says so and ends, and
// another port is tried.
unsigned short StartEchoServer(ChildProcess& server, const char* program, const std::string& role,
                               const std::vector<std::string>& flags = {},
                               const std::string& clients = "1") {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const unsigned short candidate = qzshared::FreeLoopbackPort();
    if (candidate == 0) return 0;
    std::vector<std::string> args = flags;
    args.insert(args.end(), {program, std::to_string(candidate), clients});
    if (!server.Start(role, args)) return 0;
    const int seen =
        WaitForOutput(server, {"listening on port", "bind error", "cannot listen"}, 30s);
    if (seen == 0) return candidate;
    int code = -1;
    if (seen == -1 || !server.Wait(&code, 30s)) return 0;
  }
  return 0;
}

TEST(Examples, EchoServerSendsBackWhatTheClientSent) {
  ChildProcess server;
  int code = -1;
  const unsigned short port = StartEchoServer(server, QZ_ECHO_SERVER, "example");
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

// A client that sends without reading its echo holds up only itself: the
// queued echo server goes on serving the next client while its Send to the
// first waits for room that never comes. (The plain echo server, which sends
// from inside OnRecv, stalls here: its one worker waits in that Send.)
TEST(Examples, QueuedEchoServerServesOthersWhileOneClientDoesNotRead) {
  ChildProcess server;
  const unsigned short port = StartEchoServer(server, QZ_QUEUED_ECHO_SERVER, "example", {}, "2");
  ASSERT_NE(port, 0) << OutputOf(server);

  // The test's own sockets need the socket layer (Windows).
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
  // Far more than the sockets between the two hold, far less than the
  // server's limit for one client's queue.
  SOCKET stuck = qztest::ConnectLoopback(port);
  ASSERT_NE(stuck, INVALID_SOCKET);
  const std::string flood = qztest::Pattern(24u << 20);
  std::promise<bool> sent;
  std::future<bool> sentFuture = sent.get_future();
  std::thread sender([&] { sent.set_value(qztest::SendAllBytes(stuck, flood)); });
  const bool allSent = sentFuture.wait_for(qztest::kWait) == std::future_status::ready;
  if (!allSent) shutdown(stuck, SD_BOTH); // frees the sending thread
  sender.join();
  ASSERT_TRUE(allSent) << "the server stopped reading the client that does not read";

  ChildProcess client;
  ASSERT_TRUE(client.Start("example", {QZ_TCP_CLIENT, "127.0.0.1", std::to_string(port), "ping"}));
  int code = -1;
  ASSERT_TRUE(client.Wait(&code, 20s));
  EXPECT_EQ(code, 0) << OutputOf(client);
  EXPECT_NE(OutputOf(client).find("echo: ping\n"), std::string::npos) << OutputOf(client);

  // The first client goes (with its echo unread: a reset); the server ends
  // once both have gone.
  qztest::CloseSocket(&stuck);
  ASSERT_TRUE(server.Wait(&code, 20s)) << OutputOf(server);
  EXPECT_EQ(code, 0);
  const std::string served = OutputOf(server);
  EXPECT_NE(served.find("client 1 gone"), std::string::npos) << served;
  EXPECT_NE(served.find("client 2 gone"), std::string::npos) << served;
}

// A client that cannot connect says why (the library's reason included) and
// fails; so does one that gets no echo, instead of printing an empty one and
// leaving the user to guess.
TEST(Examples, ClientSaysWhyItFails) {
  ChildProcess client;
  ASSERT_TRUE(
      client.Start("example_with_stderr", {QZ_TCP_CLIENT, "127.0.0.1",
                                           std::to_string(qzshared::FreeLoopbackPort()), "hello"}));
  int code = -1;
  ASSERT_TRUE(client.Wait(&code, 30s));
  EXPECT_EQ(code, 1);
  const std::string out = OutputOf(client);
  EXPECT_NE(out.find("cannot connect to 127.0.0.1 port "), std::string::npos) << out;
  EXPECT_NE(out.find("(code 12): connect failed. err="), std::string::npos) << out;

  // A server that takes the connection and never answers.
  qztest::LoopbackListener silent;
  ASSERT_TRUE(silent.Ok());
  ChildProcess waiting;
  ASSERT_TRUE(waiting.Start("example_with_stderr",
                            {QZ_TCP_CLIENT, "127.0.0.1", std::to_string(silent.Port()), "hello"}));
  SOCKET peer = silent.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(waiting.Wait(&code, 30s));
  qztest::CloseSocket(&peer);
  EXPECT_EQ(code, 1);
  EXPECT_NE(OutputOf(waiting).find("only 0 of 5 bytes came back within 5 s"), std::string::npos)
      << OutputOf(waiting);
}

// With QZCOMM_LOG=off the library's lines stay off the host's standard
// output, and the host's own output is all there is.
TEST(Examples, LibraryLinesStayOffStandardOutputWithTheSwitch) {
  ChildProcess server;
  const unsigned short port =
      StartEchoServer(server, QZ_ECHO_SERVER, "example_with_stderr", {"--log-off"});
  ASSERT_NE(port, 0) << OutputOf(server);
  ChildProcess client;
  ASSERT_TRUE(client.Start("example_with_stderr",
                           {"--log-off", QZ_TCP_CLIENT, "127.0.0.1", std::to_string(port), "hi"}));
  int code = -1;
  ASSERT_TRUE(client.Wait(&code, 20s));
  EXPECT_EQ(code, 0) << OutputOf(client);
  ASSERT_TRUE(server.Wait(&code, 20s)) << OutputOf(server);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(OutputOf(client), "connected\necho: hi\n");
  const std::string served = OutputOf(server);
  EXPECT_NE(served.find("client 1 gone"), std::string::npos) << served;
  EXPECT_EQ(served.find("[server]"), std::string::npos) << served;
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
