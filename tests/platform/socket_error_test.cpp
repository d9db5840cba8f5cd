// The Winsock codes the seam reports after real failures, the socket-layer
// reference count, and sends to a vanished peer that must not kill the process.
#include <gtest/gtest.h>

#include <string>

#include "support/wine.h"
#include "support/tcp_peer.h"

namespace {

using qztest::CloseSocket;
using qztest::ConnectLoopback;
using qztest::LoopbackListener;

class SocketErrors : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Ok());
    client_ = ConnectLoopback(listener_.Port());
    ASSERT_NE(client_, INVALID_SOCKET);
    peer_ = listener_.Accept();
    ASSERT_NE(peer_, INVALID_SOCKET);
  }
  void TearDown() override {
    CloseSocket(&client_);
    CloseSocket(&peer_);
  }
  LoopbackListener listener_;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
};

TEST_F(SocketErrors, EmptyNonBlockingReceiveWouldBlock) {
  u_long one = 1;
  ASSERT_EQ(ioctlsocket(client_, FIONBIO, &one), 0);
  char buf[8];
  EXPECT_EQ(recv(client_, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(SocketErrors, BlockingModeCanBeRestored) {
  u_long one = 1;
  u_long zero = 0;
  ASSERT_EQ(ioctlsocket(client_, FIONBIO, &one), 0);
  ASSERT_EQ(ioctlsocket(client_, FIONBIO, &zero), 0);
  // Blocking again: the receive waits for the byte instead of failing.
  ASSERT_EQ(send(peer_, "z", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(recv(client_, &c, 1, 0), 1);
  EXPECT_EQ(c, 'z');
}

TEST_F(SocketErrors, ReceiveAfterResetReportsConnReset) {
  QZ_SKIP_UNDER_WINE("Wine closes a socket with SO_LINGER 0 by an orderly end, not a reset");
  qztest::ResetAndClose(peer_);
  peer_ = INVALID_SOCKET;
  ASSERT_TRUE(qztest::WaitReadable(client_));
  char buf[8];
  EXPECT_EQ(recv(client_, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(SocketErrors, SendAfterOwnShutdownReportsShutdown) {
  ASSERT_EQ(shutdown(client_, SD_SEND), 0);
  EXPECT_EQ(send(client_, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
}

TEST_F(SocketErrors, SendToAVanishedPeerFailsWithoutASignal) {
  qztest::ResetAndClose(peer_);
  peer_ = INVALID_SOCKET;
  const std::string block(65536, 'p');
  int result = 0;
  // The first sends may still be taken; a later one must fail, and none may
  // raise a signal that ends the process.
  for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
    result = send(client_, block.data(), static_cast<int>(block.size()), 0);
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  const int code = WSAGetLastError();
  EXPECT_TRUE(code == WSAECONNRESET || code == WSAESHUTDOWN || code == WSAECONNABORTED) << code;
  // The first failure reports the reset; the sends after it meet a connection
  // that is gone for good, which is where a signal would come from.
  EXPECT_EQ(send(client_, block.data(), 16, 0), SOCKET_ERROR);
  EXPECT_EQ(send(client_, block.data(), 16, 0), SOCKET_ERROR);
}

TEST(SocketErrorCodes, ConnectToAPortNobodyListensOnIsRefused) {
  LoopbackListener keepLayer; // holds the socket layer while the test runs
  const unsigned short port = qztest::UnusedLoopbackPort();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);
}

TEST(SocketErrorCodes, CallsOnAHandleThatIsNoSocketReportNotSock) {
  LoopbackListener keepLayer;
  char buf[4];
  EXPECT_EQ(recv(INVALID_SOCKET, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(send(INVALID_SOCKET, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SocketErrorCodes, BindingAPortInUseReportsAddrInUse) {
  LoopbackListener taken;
  ASSERT_TRUE(taken.Ok());
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(taken.Port());
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(s);
}

TEST(SocketLayer, StartupReferencesAreCountedAndAnUnmatchedCleanupIsRefused) {
  ASSERT_EQ(qztest::SocketLayerReferences(), 0);
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(qztest::SocketLayerReferences(), 2);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

} // namespace
