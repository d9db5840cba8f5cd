// The seam's fd_set and select keep Winsock's meaning: a counted set of any
// socket values, a first argument that is ignored, and sets trimmed to their
// ready members.
#include <gtest/gtest.h>

#include <vector>

#include "support/tcp_peer.h"

namespace {

using qztest::CloseSocket;
using qztest::ConnectLoopback;
using qztest::LoopbackListener;

// Tests the counted socket set first by itself, with made-up handle values and no system call,
// then through select on live loopback connections. The fixture gives two connected pairs, so one
// socket can be made ready while the other stays idle. Since select rewrites the sets it gets, the
// tests read the result from the return value, from fd_count and from the members left. Failures
// are told apart by WSAGetLastError.
TEST(SocketFdSet, SetIgnoresDuplicatesAndAFullSetTakesNoMore) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(5000), &set);
  FD_SET(static_cast<SOCKET>(5000), &set);
  EXPECT_EQ(set.fd_count, 1u);
  // Runs on the count rather than on v, so a value that is already in the set would cost one more
  // turn and nothing else.
  for (unsigned v = 1; set.fd_count < FD_SETSIZE; ++v) FD_SET(static_cast<SOCKET>(v), &set);
  // The set is full at this point: the extra value must be dropped without changing the count or
  // pushing out an earlier entry.
  FD_SET(static_cast<SOCKET>(99999), &set);
  EXPECT_EQ(set.fd_count, static_cast<unsigned>(FD_SETSIZE));
  EXPECT_FALSE(FD_ISSET(static_cast<SOCKET>(99999), &set));
  EXPECT_TRUE(FD_ISSET(static_cast<SOCKET>(5000), &set));
}

TEST(SocketFdSet, ClearRemovesTheEntryAndKeepsTheOrderOfTheRest) {
  fd_set set;
  FD_ZERO(&set);
  for (SOCKET s : {SOCKET(10), SOCKET(20), SOCKET(30), SOCKET(40)}) FD_SET(s, &set);
  FD_CLR(static_cast<SOCKET>(20), &set);
  // 77 was never added; clearing it must leave the other entries alone.
  FD_CLR(static_cast<SOCKET>(77), &set);
  ASSERT_EQ(set.fd_count, 3u);
  EXPECT_EQ(set.fd_array[0], static_cast<SOCKET>(10));
  EXPECT_EQ(set.fd_array[1], static_cast<SOCKET>(30));
  EXPECT_EQ(set.fd_array[2], static_cast<SOCKET>(40));
  EXPECT_FALSE(FD_ISSET(static_cast<SOCKET>(20), &set));
}

// Two connected pairs through one listener; the peer ends are the accepted
// sockets.
class SocketSelect : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Ok());
    // Connecting and accepting one pair at a time makes client_[i] and peer_[i] the two ends of
    // the same connection.
    for (int i = 0; i < 2; ++i) {
      client_[i] = ConnectLoopback(listener_.Port());
      ASSERT_NE(client_[i], INVALID_SOCKET);
      peer_[i] = listener_.Accept();
      ASSERT_NE(peer_[i], INVALID_SOCKET);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      CloseSocket(&client_[i]);
      CloseSocket(&peer_[i]);
    }
  }
  LoopbackListener listener_;
  SOCKET client_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  SOCKET peer_[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

TEST_F(SocketSelect, TimeOutWithNothingReadyReturnsZeroAndEmptiesTheSet) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(client_[0], &set);
  FD_SET(client_[1], &set);
  // 20 * 1000 microseconds is 20 milliseconds. Nothing is ever sent, so the wait runs out.
  timeval tv{0, 20 * 1000};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(set.fd_count, 0u);
}

TEST_F(SocketSelect, KeepsOnlyTheReadySocketAndCountsEachSetEntry) {
  ASSERT_EQ(send(peer_[1], "x", 1, 0), 1);
  ASSERT_TRUE(qztest::WaitReadable(client_[1]));
  fd_set readSet;
  fd_set writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_SET(client_[0], &readSet);
  FD_SET(client_[1], &readSet);
  FD_SET(client_[1], &writeSet);
  // Both are ready already: the bound is only for a select that hangs.
  timeval tv{20, 0};
  // The first argument means nothing: 0 works for any handle value.
  EXPECT_EQ(select(0, &readSet, &writeSet, nullptr, &tv), 2);
  ASSERT_EQ(readSet.fd_count, 1u);
  EXPECT_EQ(readSet.fd_array[0], client_[1]);
  EXPECT_TRUE(FD_ISSET(client_[1], &writeSet));
}

TEST_F(SocketSelect, OrderlyCloseOfThePeerMakesTheSocketReadable) {
  CloseSocket(&peer_[0]);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(client_[0], &set);
  // The end may take a while to arrive on a loaded machine; select returns
  // as soon as it does.
  timeval tv{20, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), 1);
  char c;
  EXPECT_EQ(recv(client_[0], &c, 1, 0), 0);
}

TEST_F(SocketSelect, ListeningSocketIsReadableWhenAConnectionWaits) {
  SOCKET extra = ConnectLoopback(listener_.Port());
  ASSERT_NE(extra, INVALID_SOCKET);
  SOCKET accepted = listener_.Accept();
  EXPECT_NE(accepted, INVALID_SOCKET);
  CloseSocket(&accepted);
  CloseSocket(&extra);
}

TEST_F(SocketSelect, HandleThatIsNoSocketFailsWithNotSock) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(client_[0], &set);
  // One bad handle fails the whole call, even though client_[0] beside it is valid.
  FD_SET(INVALID_SOCKET, &set);
  timeval tv{0, 1000};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SocketSelectArguments, EmptySetsFailWithInvalidArgumentInsteadOfSleeping) {
  fd_set set;
  FD_ZERO(&set);
  // POSIX select with empty sets sleeps for the whole time-out, so a layer that passed the call
  // straight on would stall here for 30 seconds and then return 0.
  timeval tv{30, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

} // namespace
