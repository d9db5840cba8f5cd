// What only the POSIX layer has to get right: descriptors above the old
// bitmap limit, the errno table, descriptors that vanish under select, and
// sockets kept out of child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/tcp_peer.h"

namespace {

using qztest::CloseSocket;

// Checks the POSIX socket layer at the points where descriptors and errno show through the
// Winsock-style calls. The socket tests build real loopback connections and inspect them with
// select and fcntl, while the table test feeds errno values through both the mapping function and
// WSAGetLastError. Since WSAGetLastError derives its code from errno, reading the error text must
// leave errno as it was.
TEST(SocketPosix, SelectWorksForADescriptorAbove1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t want = 1600;
  if (limit.rlim_cur < want) {
    // An unprivileged process may raise its soft limit only up to the hard limit, so a hard limit
    // below 1600 skips the test.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
      GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
    }
    limit.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  qztest::LoopbackListener listener;
  ASSERT_TRUE(listener.Ok());
  SOCKET low = qztest::ConnectLoopback(listener.Port());
  ASSERT_NE(low, INVALID_SOCKET);
  SOCKET peer = listener.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  // dup2 places the connection at a chosen number, above 1024 and below the limit of 1600. Both
  // descriptors refer to the same socket, so closing the low one leaves the connection open.
  SOCKET high = dup2(low, 1500);
  ASSERT_EQ(high, 1500);
  CloseSocket(&low);

  fd_set set;
  FD_ZERO(&set);
  FD_SET(high, &set);
  timeval none{0, 1000};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &none), 0);
  ASSERT_EQ(send(peer, "h", 1, 0), 1);
  // The select that timed out has removed the socket from the set, so it must be added again.
  FD_ZERO(&set);
  FD_SET(high, &set);
  timeval wait{10, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FD_ISSET(high, &set));
  CloseSocket(&high);
  CloseSocket(&peer);
}

TEST(SocketPosix, SelectOnAClosedDescriptorFailsWithNotSock) {
  qztest::LoopbackListener listener;
  SOCKET s = qztest::ConnectLoopback(listener.Port());
  ASSERT_NE(s, INVALID_SOCKET);
  // The number is copied before the close and no descriptor is opened afterwards, so it still
  // names nothing when select gets it.
  const SOCKET stale = s;
  CloseSocket(&s);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(stale, &set);
  timeval tv{0, 1000};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SocketPosix, NewSocketsAreNotInheritedByChildProcesses) {
  qztest::LoopbackListener listener;
  SOCKET s = qztest::ConnectLoopback(listener.Port());
  ASSERT_NE(s, INVALID_SOCKET);
  SOCKET accepted = listener.Accept();
  ASSERT_NE(accepted, INVALID_SOCKET);
  // With FD_CLOEXEC set, the descriptor is closed when a child process runs another program.
  // Connected and accepted sockets are created by different calls, so both are checked.
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
  CloseSocket(&s);
  CloseSocket(&accepted);
}

struct Mapping {
  int err;
  int wsa;
};

class ErrnoTable : public testing::TestWithParam<Mapping> {};

TEST_P(ErrnoTable, MapsToTheWinsockCode) {
  EXPECT_EQ(posix_WSAErrorFromErrno(GetParam().err), GetParam().wsa);
  // The same pair is checked again by way of errno, the path that callers of WSAGetLastError take.
  errno = GetParam().err;
  EXPECT_EQ(WSAGetLastError(), GetParam().wsa);
}

// Several errno values may share a code: EAGAIN and EINPROGRESS both become WSAEWOULDBLOCK, EBADF
// and ENOTSOCK both WSAENOTSOCK. The errno value forms the test name, so it must be unique in the
// list.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrnoTable,
    testing::Values(Mapping{0, 0}, Mapping{EINTR, WSAEINTR}, Mapping{EAGAIN, WSAEWOULDBLOCK},
                    Mapping{EINPROGRESS, WSAEWOULDBLOCK}, Mapping{EBADF, WSAENOTSOCK},
                    Mapping{ENOTSOCK, WSAENOTSOCK}, Mapping{ECONNRESET, WSAECONNRESET},
                    Mapping{EPIPE, WSAESHUTDOWN}, Mapping{ECONNREFUSED, WSAECONNREFUSED},
                    Mapping{EADDRINUSE, WSAEADDRINUSE}, Mapping{ETIMEDOUT, WSAETIMEDOUT},
                    Mapping{ENOTCONN, WSAENOTCONN}, Mapping{EMFILE, WSAEMFILE},
                    Mapping{ENOMEM, WSAENOBUFS}, Mapping{EINVAL, WSAEINVAL},
                    // No Winsock counterpart: still a real failure, never a
                    // transient code.
                    Mapping{ENOENT, WSASYSCALLFAILURE}, Mapping{EIO, WSASYSCALLFAILURE}),
    [](const testing::TestParamInfo<Mapping>& p) { return "errno" + std::to_string(p.param.err); });

TEST(SocketPosix, ErrorTextIsStrerrorAndLeavesErrnoAlone) {
  errno = ECONNRESET;
  EXPECT_STREQ(PlatErrorText(), std::strerror(ECONNRESET));
  EXPECT_EQ(errno, ECONNRESET);
}

} // namespace
