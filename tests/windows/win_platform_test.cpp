// What the platform layer adds to Winsock and Win32 on Windows: error texts of
// the failing call's own code, an exclusive listening port that a restarted
// listener still gets back, and sockets that child processes do not inherit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/platform.h"

namespace {

std::string SystemMessage(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

unsigned short PortOf(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class WinPlatform : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override { WSACleanup(); }

  // A listener on a free loopback port, made as the server makes its own.
  SOCKET Listener(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(PlatSetAddressReuse(s), 0) << PlatErrorText();
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << PlatErrorText();
    EXPECT_EQ(listen(s, 5), 0) << PlatErrorText();
    return s;
  }

  WSADATA wsa_{};
};

struct FailingCall {
  const char* name;
  DWORD expectedCode;
  // Makes the call fail and returns GetLastError() right after it.
  DWORD (*fail)();
};

const FailingCall kFailingCalls[] = {
    {"ConnectToClosedPort", WSAECONNREFUSED,
     [] {
       SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
       sockaddr_in a = Loopback(0);
       bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
       a = Loopback(PortOf(probe));
       closesocket(probe);
       SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
       connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
       DWORD code = GetLastError();
       closesocket(s);
       SetLastError(code);
       return code;
     }},
    {"SendOnNoSocket", WSAENOTSOCK,
     [] {
       send(INVALID_SOCKET, "x", 1, 0);
       return GetLastError();
     }},
    {"StartUpAnUnsupportedVersion", WSAVERNOTSUPPORTED,
     [] {
       WSADATA data;
       SetLastError(ERROR_SUCCESS);
       if (WSAStartup(MAKEWORD(0, 0), &data) == 0) WSACleanup();
       return GetLastError();
     }},
    {"OpenMissingMapping", ERROR_FILE_NOT_FOUND,
     [] {
       OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Local\\QZnoSuchRingOfThisTest");
       return GetLastError();
     }},
};

// Names the case in the test output instead of dumping the structure's bytes.
void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }

class ErrorText : public WinPlatform, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(ErrorText, DescribesTheFailingCallsOwnCodeNotErrno) {
  const FailingCall& c = GetParam();
  // An unrelated errno, as the run-time may leave behind; the text must not
  // come from it.
  errno = EACCES;
  const DWORD code = c.fail();
  ASSERT_EQ(code, c.expectedCode);
  const std::string text = PlatErrorText();
  EXPECT_EQ(GetLastError(), code) << "reading the text lost the caller's error code";
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(code));
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text, std::strerror(EACCES));
  const std::string expected = SystemMessage(code);
  if (!expected.empty()) {
    EXPECT_EQ(text, expected);
  } else {
    EXPECT_NE(text.find(std::to_string(code)), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ErrorText, ::testing::ValuesIn(kFailingCalls),
                         [](const ::testing::TestParamInfo<FailingCall>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(WinPlatform, TextsOfDifferentCodesDiffer) {
  SetLastError(WSAECONNRESET);
  const std::string reset = PlatErrorText();
  SetLastError(ERROR_ACCESS_DENIED);
  const std::string denied = PlatErrorText();
  EXPECT_NE(reset, denied);
}

TEST_F(WinPlatform, ListeningPortCannotBeTakenByAnotherSocket) {
  SOCKET owner = Listener(0);
  const unsigned short port = PortOf(owner);
  // The way a process takes over a port on Windows: SO_REUSEADDR and a bind
  // to the same or the wildcard address.
  for (u_long address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    SOCKET thief = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL one = TRUE;
    setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = Loopback(port);
    a.sin_addr.s_addr = address;
    EXPECT_EQ(bind(thief, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR)
        << "a second socket bound the listening port " << port;
    closesocket(thief);
  }
  closesocket(owner);
}

TEST_F(WinPlatform, ListenerRebindsItsPortAfterClosingWithAConnectionOpen) {
  SOCKET first = Listener(0);
  const unsigned short port = PortOf(first);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << PlatErrorText();
  SOCKET served = accept(first, nullptr, nullptr);
  ASSERT_NE(served, INVALID_SOCKET) << PlatErrorText();
  // The listening side closes first, so its connection is the one that
  // lingers while the port is bound again.
  closesocket(served);
  closesocket(first);
  SOCKET second = Listener(port);
  EXPECT_EQ(PortOf(second), port);
  closesocket(second);
  closesocket(client);
}

TEST_F(WinPlatform, CreatedAndAcceptedSocketsAreNotInherited) {
  SOCKET listener = Listener(0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(PortOf(listener));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << PlatErrorText();
  SOCKET served = accept(listener, nullptr, nullptr);
  ASSERT_NE(served, INVALID_SOCKET);
  for (SOCKET s : {listener, client, served}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "socket " << s << " is inheritable";
  }
  closesocket(served);
  closesocket(client);
  closesocket(listener);
}

} // namespace
