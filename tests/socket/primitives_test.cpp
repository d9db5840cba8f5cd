// The socket primitives' exact results, on real loopback connections.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "socket/socket_primitives.h"
#include "support/wine.h"
#include "support/tcp_peer.h"

namespace {

using qztest::CloseSocket;

// A connected pair: `near_` is the socket under test (non-blocking unless a
// test says otherwise), `far_` the blocking peer.
class Primitives : public testing::Test {
protected:
  // The connect can finish before Accept is called, because the listening socket queues the
  // connection, so one thread is enough to build the pair. A failed ASSERT here skips the test
  // body but still runs TearDown, which is why both handles start as INVALID_SOCKET.
  void SetUp() override {
    ASSERT_TRUE(listener_.Ok());
    near_ = qztest::ConnectLoopback(listener_.Port());
    ASSERT_NE(near_, INVALID_SOCKET);
    far_ = listener_.Accept();
    ASSERT_NE(far_, INVALID_SOCKET);
    ASSERT_EQ(SetNonBlocking(near_), 0);
  }
  void TearDown() override {
    CloseSocket(&near_);
    CloseSocket(&far_);
  }
  // The wait is on the receiving side: a finished send says nothing yet about what near_ can read,
  // and the tests then expect an exact count from a single RecvAvailable.
  void PeerSends(const std::string& bytes) {
    ASSERT_TRUE(qztest::SendAllBytes(far_, bytes));
    ASSERT_TRUE(qztest::WaitQueued(near_, bytes.size()));
  }
  // Bytes that the near socket can still read, without waiting for more.
  std::string Leftover() {
    // The loop ends on 0 (the peer closed) or on SOCKET_ERROR (nothing waits). It relies on near_
    // being non-blocking, otherwise the last recv would wait for the peer.
    std::string all;
    char buf[4096];
    int n;
    while ((n = recv(near_, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  qztest::LoopbackListener listener_;
  SOCKET near_ = INVALID_SOCKET;
  SOCKET far_ = INVALID_SOCKET;
};

TEST_F(Primitives, RecvAvailableWithNoCapacityReadsNothing) {
  PeerSends("abc");
  char buf[8];
  // A zero and a negative capacity must both leave the three bytes queued, which Leftover then
  // shows.
  EXPECT_EQ(RecvAvailable(near_, buf, 0), 0);
  EXPECT_EQ(RecvAvailable(near_, buf, -4), 0);
  EXPECT_EQ(Leftover(), "abc");
}

TEST_F(Primitives, RecvAvailableOnAnEmptySocketReturnsZero) {
  char buf[8];
  EXPECT_EQ(RecvAvailable(near_, buf, sizeof buf), 0);
}

TEST_F(Primitives, RecvAvailableTakesWhatWaitsUpToItsCapacity) {
  const std::string sent = qztest::Pattern(150, 1);
  PeerSends(sent.substr(0, 10));
  char buf[100];
  ASSERT_EQ(RecvAvailable(near_, buf, 100), 10);
  EXPECT_EQ(std::string(buf, 10), sent.substr(0, 10));

  // One byte short of the capacity: the count that came, never the capacity
  // with a last byte that nobody read.
  PeerSends(sent.substr(0, 99));
  ASSERT_EQ(RecvAvailable(near_, buf, 100), 99);
  EXPECT_EQ(std::string(buf, 99), sent.substr(0, 99));

  PeerSends(sent);
  ASSERT_EQ(RecvAvailable(near_, buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), sent.substr(0, 100));
  EXPECT_EQ(Leftover(), sent.substr(100));
}

TEST_F(Primitives, RecvAvailableAfterAnOrderlyCloseGivesTheRestThenZero) {
  PeerSends("0123456789");
  CloseSocket(&far_);
  ASSERT_TRUE(qztest::WaitReadable(near_));
  char buf[100];
  // The close may arrive after the data has been read, so gather until the
  // ten bytes are in; none of the calls may fail.
  int total = 0;
  for (int round = 0; total < 10; ++round) {
    // Bounded: a read that drops what it gathered would leave it short for good.
    ASSERT_LT(round, 1000) << "only " << total << " of the ten bytes came";
    const int n = RecvAvailable(near_, buf + total, 100 - total);
    ASSERT_GE(n, 0);
    total += n;
  }
  EXPECT_EQ(total, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(RecvAvailable(near_, buf, 100), 0);
  EXPECT_EQ(RecvAvailable(near_, buf, 100), 0);
}

TEST_F(Primitives, RecvAvailableAfterAResetGivesMinusTwo) {
  QZ_SKIP_UNDER_WINE("Wine closes a socket with SO_LINGER 0 by an orderly end, not a reset");
  qztest::ResetAndClose(far_);
  // The handle is already closed, so it is forgotten here to keep TearDown from closing it again.
  far_ = INVALID_SOCKET;
  ASSERT_TRUE(qztest::WaitReadable(near_));
  char buf[16];
  EXPECT_EQ(RecvAvailable(near_, buf, sizeof buf), -2);
}

TEST_F(Primitives, RecvAvailableOnABlockingSocketReturnsOnceFull) {
  u_long zero = 0;
  ASSERT_EQ(ioctlsocket(near_, FIONBIO, &zero), 0);
  const std::string sent = qztest::Pattern(64, 2);
  // The 64 bytes come in four sends of 16, the last covering offsets 48 to 63. On a blocking
  // socket the call has to gather them all before it returns, so they are written from a second
  // thread.
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) qztest::SendAllBytes(far_, sent.substr(16 * i, 16));
  });
  char buf[64];
  EXPECT_EQ(RecvAvailable(near_, buf, 64), 64);
  writer.join();
  EXPECT_EQ(std::string(buf, 64), sent);
}

TEST_F(Primitives, SendAllWithoutBytesSendsNothingAndReturnsTheLength) {
  EXPECT_EQ(SendAll(near_, "xyz", 0), 0);
  // A length below zero comes back unchanged, so a negative result here is the argument and not an
  // error code.
  EXPECT_EQ(SendAll(near_, "xyz", -5), -5);
  // With far_ non-blocking, an empty stream answers at once with WSAEWOULDBLOCK; a stray byte
  // would give 1 and a close would give 0.
  ASSERT_EQ(SetNonBlocking(far_), 0);
  char c;
  EXPECT_EQ(recv(far_, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(Primitives, SendAllSendsEverythingTheSocketTakes) {
  const std::string data = qztest::Pattern(5000, 3);
  EXPECT_EQ(SendAll(near_, data.data(), static_cast<int>(data.size())), 5000);
  std::string got;
  ASSERT_TRUE(qztest::RecvExact(far_, data.size(), &got));
  EXPECT_EQ(got, data);
}

TEST_F(Primitives, SendAllIntoAFullBufferReturnsThePartialCount) {
  // Nobody reads far_ during the call, so 67108864 bytes overrun the socket buffers and the
  // non-blocking send has to stop part way.
  const std::string data = qztest::Pattern(64 << 20, 4);
  const int sent = SendAll(near_, data.data(), static_cast<int>(data.size()));
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, static_cast<int>(data.size()));
  // Exactly the counted bytes went out, and nothing more follows them.
  std::string got;
  ASSERT_TRUE(qztest::RecvExact(far_, static_cast<size_t>(sent), &got));
  EXPECT_EQ(got, data.substr(0, static_cast<size_t>(sent)));
  // Closing near_ puts the end of the stream right behind the last byte sent, so a recv of 0
  // proves that no uncounted byte went out.
  CloseSocket(&near_);
  ASSERT_TRUE(qztest::WaitReadable(far_));
  char c;
  EXPECT_EQ(recv(far_, &c, 1, 0), 0);
}

TEST_F(Primitives, SendAllAfterShutdownForSendingReturnsMinusOne) {
  // A send after SD_SEND fails for good, unlike a full buffer, so the result is -1 and not a
  // partial count of 0.
  ASSERT_EQ(shutdown(near_, SD_SEND), 0);
  EXPECT_EQ(SendAll(near_, "abc", 3), -1);
}

TEST(PrimitivesNoSocket, SetNonBlockingOnAnInvalidSocketFails) {
  EXPECT_EQ(SetNonBlocking(INVALID_SOCKET), -1);
}

struct TransientCase {
  int code;
  bool transient;
};

class TransientError : public testing::TestWithParam<TransientCase> {};

TEST_P(TransientError, TellsTransientFromReal) {
  EXPECT_EQ(IsTransientError(GetParam().code), GetParam().transient);
}

INSTANTIATE_TEST_SUITE_P(Codes, TransientError,
                         testing::Values(TransientCase{0, true}, TransientCase{10004, true},
                                         TransientCase{10035, true}, TransientCase{10054, false},
                                         TransientCase{10038, false}, TransientCase{10036, false},
                                         TransientCase{-1, false}),
                         [](const testing::TestParamInfo<TransientCase>& p) {
                           // Test names may hold only letters, digits and underscores, so the
                           // minus sign is spelled out: -1 becomes "code0neg", which stays
                           // distinct from "code0".
                           return "code" + std::to_string(p.param.code < 0 ? 0 : p.param.code) +
                                  (p.param.code < 0 ? "neg" : "");
                         });

} // namespace
