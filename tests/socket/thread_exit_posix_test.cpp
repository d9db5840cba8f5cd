// The server's worker ended inside a listener call (pthread_exit, as an
// interpreter that shuts down ends a thread coming back to it): the unwind
// passes through the service loop, and a Stop afterwards still closes every
// socket of the run.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>

#include "support/process_usage.h"
#include "socket/server_fixture.h"

namespace qztest {
namespace {

TEST_F(ServerTest, WorkerEndedInsideOnRecvLeavesAStopThatClosesEverySocket) {
  const int before = OpenDescriptors();
  ASSERT_GE(before, 0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_.hook = [ended](const Event& e) {
    if (e.kind != Ev::Recv || ended->exchange(true)) return;
    pthread_exit(nullptr);
  };
  StartServer(0);
  SOCKET peers[3];
  for (SOCKET& p : peers) ASSERT_NE(ConnectClient(&p), 0);
  ASSERT_TRUE(SendAllBytes(peers[1], "x"));
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Recv) == 1; }));
  // Joins the ended worker (its end is marked on the unwind), then drops the
  // listening socket and the three clients.
  server_->Stop();
  EXPECT_TRUE(ended->load());
  for (SOCKET p : peers) EXPECT_TRUE(WaitPeerClosed(p)) << "a client of the run is still open";
  // The drops shut every socket down at once, so the peers see their end and
  // the port refuses either way; the handles must be closed too. What is
  // left open: the three peers of the test.
  EXPECT_EQ(OpenDescriptors(), before + 3);
  SOCKET late = ConnectLoopback(port_);
  EXPECT_EQ(late, INVALID_SOCKET) << "the port still listens";
  CloseSocket(&late);
}

} // namespace
} // namespace qztest
