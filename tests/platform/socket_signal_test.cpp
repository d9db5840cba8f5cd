// Every blocking socket call of the POSIX layer under a storm of signals: a
// blocking call on Windows never ends because the process got a signal, so
// the layer retries what EINTR interrupted (a wait with the time it has left)
// and the endpoints never see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/signal_storm.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using qztest::CloseSocket;
using qztest::SignalStorm;

// Runs each blocking call on the test's own thread while a SignalStorm is aimed at that thread,
// and checks that the call still gives its full result. A helper thread plays the other end and
// acts after a delay, so that the call is already waiting when signals arrive. In most tests the
// storm lives in an inner scope around the one call, so it is over before the helper is joined and
// the results are checked. The fixture supplies a connected pair and its listener.
class UnderSignals : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Ok());
    client_ = qztest::ConnectLoopback(listener_.Port());
    ASSERT_NE(client_, INVALID_SOCKET);
    peer_ = listener_.Accept();
    ASSERT_NE(peer_, INVALID_SOCKET);
  }
  void TearDown() override {
    CloseSocket(&client_);
    CloseSocket(&peer_);
  }
  qztest::LoopbackListener listener_;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
};

TEST_F(UnderSignals, BlockingSendTakesEveryByteWhileThePeerReadsSlowly) {
  // 16,777,216 bytes, far more than socket buffers usually hold, so the send cannot finish before
  // the reader starts to drain them.
  const int size = 16 << 20;
  const std::string bytes = qztest::Pattern(static_cast<std::size_t>(size));
  std::string got;
  std::thread reader([&] {
    // Slow at first, so the send blocks many times over.
    std::this_thread::sleep_for(200ms);
    qztest::RecvExact(peer_, static_cast<std::size_t>(size), &got);
  });
  // The counter is compared before and after, which proves that signals were delivered and the
  // send was not simply left undisturbed.
  const int before = SignalStorm::Delivered();
  int sent;
  {
    SignalStorm storm(pthread_self());
    sent = send(client_, bytes.data(), size, 0);
  }
  // The join must come before got is read, because the reader thread fills it.
  reader.join();
  EXPECT_GT(SignalStorm::Delivered(), before);
  // A send that gave up at a signal would return the part taken so far; the whole size is
  // expected.
  EXPECT_EQ(sent, size) << "error " << WSAGetLastError();
  EXPECT_TRUE(got == bytes);
}

TEST_F(UnderSignals, BlockingRecvWaitsForTheData) {
  std::thread writer([&] {
    // Late on purpose, so that the recv waits through the storm.
    std::this_thread::sleep_for(200ms);
    qztest::SendAllBytes(peer_, "late");
  });
  char buf[8] = {};
  int n;
  {
    SignalStorm storm(pthread_self());
    n = recv(client_, buf, sizeof buf, 0);
  }
  writer.join();
  // The buffer has room for 8 bytes, but recv returns with the 4 that were sent and does not wait
  // to fill it.
  EXPECT_EQ(n, 4) << "error " << WSAGetLastError();
  EXPECT_EQ(std::string(buf, 4), "late");
}

TEST_F(UnderSignals, BlockingAcceptWaitsForTheConnection) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname writes it back into
  // addr, where the dialer reads it.
  ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread dialer([&] {
    // Late on purpose, so that the accept waits through the storm; the
    // connection is then kept a while for the accept to take it.
    std::this_thread::sleep_for(200ms);
    SOCKET c = qztest::ConnectLoopback(ntohs(addr.sin_port));
    std::this_thread::sleep_for(100ms);
    CloseSocket(&c);
  });
  SOCKET accepted;
  {
    SignalStorm storm(pthread_self());
    accepted = accept(s, nullptr, nullptr);
  }
  dialer.join();
  EXPECT_NE(accepted, INVALID_SOCKET) << "error " << WSAGetLastError();
  CloseSocket(&accepted);
  CloseSocket(&s);
}

TEST_F(UnderSignals, ConnectsComplete) {
  // This storm covers the whole loop, so creating, accepting and closing the sockets run under
  // signals as well as connecting.
  SignalStorm storm(pthread_self(), 50us);
  for (int i = 0; i < 200; ++i) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(c, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener_.Port());
    ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << "connect " << i << ": error " << WSAGetLastError();
    // Taking each connection at once keeps the listener's queue from filling up over the 200
    // rounds.
    SOCKET a = listener_.Accept();
    EXPECT_NE(a, INVALID_SOCKET);
    CloseSocket(&a);
    CloseSocket(&c);
  }
}

TEST_F(UnderSignals, SelectWaitsItsWholeTimeOut) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(client_, &set);
  timeval wait{};
  wait.tv_sec = 0;
  wait.tv_usec = 300 * 1000;
  const auto start = std::chrono::steady_clock::now();
  int ready;
  {
    SignalStorm storm(pthread_self());
    ready = select(0, &set, nullptr, nullptr, &wait);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ready, 0) << "error " << WSAGetLastError();
  // Never shorter than asked; a retry that restarted the whole wait would
  // still end, as the storm stops.
  EXPECT_GE(waited, 295ms);
}

TEST_F(UnderSignals, SelectSeesDataThatComesDuringTheStorm) {
  std::thread writer([&] {
    // Late on purpose, so that the select waits through the storm.
    std::this_thread::sleep_for(200ms);
    qztest::SendAllBytes(peer_, "x");
  });
  fd_set set;
  FD_ZERO(&set);
  FD_SET(client_, &set);
  timeval wait{};
  // The byte comes after about 200 ms, far inside the 20 seconds, so 1 means that select was woken
  // by data and 0 that it slept past it.
  wait.tv_sec = 20;
  int ready;
  {
    SignalStorm storm(pthread_self());
    ready = select(0, &set, nullptr, nullptr, &wait);
  }
  // The writer uses peer_, so it must finish before TearDown closes that socket.
  writer.join();
  EXPECT_EQ(ready, 1) << "error " << WSAGetLastError();
}

} // namespace
