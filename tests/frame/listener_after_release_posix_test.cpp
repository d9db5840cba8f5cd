// No listener call begins after QZComm_Release has returned, also when the
// release is made inside the worker's OnRecv while a host thread is on its way
// into a listener call of the same endpoint. The host thread is held inside
// the standard output write of a log line (before its OnLog) by making
// standard output a full pipe, drained only once the worker is inside its
// release: a release that returns at once lets that OnLog come after it.
// POSIX only: it redirects the process's standard output to a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "qzcomm.h"
#include "support/blocked_thread.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;

// Standard output as a pipe filled to its last byte, until Drain; restored
// by the destructor.
class FullStdout {
public:
  FullStdout() {
    std::fflush(stdout);
    m_saved = dup(1);
    int p[2];
    if (pipe(p) != 0) return;
    dup2(p[1], 1);
    close(p[1]);
    m_read = p[0];
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    char junk[4096];
    std::memset(junk, '.', sizeof junk);
    while (write(1, junk, sizeof junk) > 0) {
    }
    while (write(1, junk, 1) > 0) {
    }
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
  }
  ~FullStdout() {
    Drain();
    dup2(m_saved, 1);
    close(m_saved);
    if (m_drainer.joinable()) m_drainer.join();
  }
  FullStdout(const FullStdout&) = delete;
  FullStdout& operator=(const FullStdout&) = delete;
  bool Ok() const { return m_read >= 0 && m_saved >= 0; }
  // Reads the pipe empty from now on, until its writing end is closed.
  void Drain() {
    if (m_drainer.joinable() || m_read < 0) return;
    m_drainer = std::thread([fd = m_read] {
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }

private:
  int m_saved = -1;
  int m_read = -1;
  std::thread m_drainer;
};

struct ReleasingClient final : IClientListener {
  std::atomic<IQZComm*> endpoint{nullptr};
  qztest::BlockedThread worker;
  std::atomic<bool> releasing{false};
  // Set once the release inside OnRecv has returned: from then on the host
  // could have freed this listener.
  std::atomic<bool> released{false};
  std::atomic<int> callsAfterRelease{0};

  void Note() {
    if (released.load()) ++callsAfterRelease;
  }
  void OnConnect() override { Note(); }
  void OnRecv(const char*, int) override {
    Note();
    releasing = true;
    worker.Mark();
    QZComm_Release(endpoint.load());
    released = true;
  }
  void OnSend(const char*, int) override { Note(); }
  void OnLog(const char*, int) override { Note(); }
};

bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ListenerAfterRelease, ReleaseInsideOnRecvWaitsForAHostThreadsLogLineOnItsWayToOnLog) {
  qztest::LoopbackListener server;
  ASSERT_TRUE(server.Ok());
  ReleasingClient listener;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &listener);
  listener.endpoint = client;
  ASSERT_EQ(client->Start("127.0.0.1", server.Port(), nullptr, 1024), ERR_OK);
  SOCKET peer = server.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  {
    FullStdout out;
    ASSERT_TRUE(out.Ok());
    qztest::BlockedThread sender;
    std::thread host([&] {
      sender.Mark();
      // Bad arguments: the error line is written, then OnLog is called.
      (void)client->Send(nullptr, 0, 1, 1);
    });
    ASSERT_TRUE(sender.WaitUntilBlocked());
    ASSERT_TRUE(qztest::SendAllBytes(peer, "x"));
    ASSERT_TRUE(WaitFor(listener.releasing, 20s));
    // The worker sleeps inside its release (or, with a release that does
    // not wait, has left it): only then may the host thread's line go on.
    (void)listener.worker.WaitUntilBlocked(5s);
    out.Drain();
    host.join();
    EXPECT_TRUE(WaitFor(listener.released, 20s));
  }
  EXPECT_EQ(listener.callsAfterRelease.load(), 0);
  qztest::CloseSocket(&peer);
}

} // namespace
