// Starts that need a worker thread in a process that cannot create one: each
// returns its error result with a log line, no exception leaves the library,
// and the endpoint reads STATE_STARTING like after any failed start. The
// child process gives up thread creation by lowering RLIMIT_NPROC to 0 as a
// user other than root (root is not held to the limit).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

namespace {

using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

constexpr int kCannotTest = 77;

bool HasLogStarting(const qztest::Recorder& listener, const std::string& prefix) {
  for (const std::string& line : listener.Logs())
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// A loopback listening socket for the client to connect to; its port.
int ListenLoopback(unsigned short* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

int NoThreadChecks(const char* share) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    return kCannotTest;
  }
  unsigned short port = 0;
  const int listening = ListenLoopback(&port);
  if (listening < 0) return 2;
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return kCannotTest;
  try {
    std::thread([] {}).join();
    return kCannotTest; // threads can still be made here
  } catch (const std::exception&) {
  }
  try {
    RecordingClientListener clientLog;
    IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &clientLog);
    if (client->Start("127.0.0.1", port, nullptr, 1024) != ERR_SOCKET) return 10;
    if (client->GetState() != STATE_STARTING) return 11;
    if (client->IsConnected(0) != 0) return 12;
    if (!HasLogStarting(clientLog, "create worker failed. err=")) return 13;
    QZComm_Release(client);

    RecordingServerListener serverLog;
    IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &serverLog);
    if (server->Start(nullptr, 0, nullptr, 0) != ERR_SOCKET) return 20;
    if (server->GetState() != STATE_STARTING) return 21;
    if (server->IsConnected(0) != 0) return 22;
    if (!HasLogStarting(serverLog, "[server(")) return 23;
    QZComm_Release(server);

    RecordingServerListener ringLog;
    IQZComm* ring = QZComm_CreateServer(COMM_SHAREMEM, &ringLog);
    if (ring->Start(nullptr, 0, share, 64) != ERR_SHAREMEM) return 30;
    if (ring->GetState() != STATE_STARTING) return 31;
    if (!HasLogStarting(ringLog, "Sharemem::Start failed: ")) return 32;
    QZComm_Release(ring);
  } catch (...) {
    return 40;
  }
  close(listening);
  return 0;
}

// nothread NAME: runs the checks above; exits 0 when all hold, 77 when the
// process cannot be kept from creating threads.
QZ_CHILD_ROLE(nothread) {
  if (argc < 1) return 2;
  const int code = NoThreadChecks(argv[0]);
  // Ended here: the leak check of AddressSanitizer at exit needs a thread.
  std::fflush(stdout);
  _exit(code);
}

TEST(NoThread, StartsThatNeedAWorkerFailWithTheirResultAndALogLine) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("nothread", {qztest::UniqueName("nothread")}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  if (code == kCannotTest)
    GTEST_SKIP() << "thread creation cannot be denied here (needs a second user: run as root, "
                    "or as a user other than root)";
  EXPECT_EQ(0, code) << "1x: TCP client, 2x: TCP server, 3x: ring consumer (x0 result, x1 state, "
                        "x2 connected, x3 log line), 40: an exception left the library, "
                        "256+: killed by a signal\n"
                     << child.Output();
}

} // namespace
