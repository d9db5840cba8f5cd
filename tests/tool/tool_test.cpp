// The qzcomm tool, driven as a process the way a user drives it from a shell:
// real loopback connections, real rings between separate processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "qzcomm.h"
#include "support/child_process.h"
#include "tool/tool_process.h"
#include "support/tcp_peer.h"
#include "support/wine.h"

namespace qztest {
namespace {

using namespace std::chrono_literals;

constexpr auto kRun = 90s;

// Text meant for a person ends its lines the platform's way; data is binary.
#if defined(_WIN32)
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the ring's backing object still exists after every user let go.
bool RingLeftBehind(const std::string& name) {
#if defined(__linux__)
  return std::filesystem::exists("/dev/shm/QZ" + name);
#else
  (void)name;
  return false;
#endif
}

#if defined(__linux__)
// Whether all but one of the ring's 64 blocks are written and none is taken,
// so that its producer waits in Send: the ring's first two words are its read
// and write indices.
bool RingFull(const std::string& name) {
  const int fd = ::open(("/dev/shm/QZ" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint32_t words[2] = {0, 0};
  const bool read = ::pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
  ::close(fd);
  return read && (words[1] + 1) % 64 == words[0];
}
#endif

// What each end of a ring says once it holds the ring, so the other may open it.
std::string HoldsRing(bool receiver) {
  return receiver ? "waiting for a stream on ring" : "waiting for a receiver on ring";
}

TEST(ToolInfo, VersionGoesToStdoutAndNamesTheLibraryVersion) {
  ToolRun run = RunTool({"--version"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, std::string("qzcomm ") + QZCOMM_VERSION + kEol);
  EXPECT_EQ(run.err, "");
}

TEST(ToolInfo, EveryCommandHasHelpAndTheMainHelpListsThemAll) {
  ToolRun main = RunTool({"--help"});
  ASSERT_TRUE(main.exited);
  EXPECT_EQ(main.code, 0);
  for (const char* cmd : {"demo", "serve", "connect", "shm-send", "shm-recv", "bench"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(main.out.find(std::string("  ") + cmd + " "), std::string::npos);
    // --help wins over arguments that would otherwise be refused.
    ToolRun run = RunTool({cmd, "--no-such-option", "--help"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.rfind(std::string("usage: qzcomm ") + cmd, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("--help"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

// The help states the limits a user must know: no half-close, and what
// --raw's exit status does and does not mean.
TEST(ToolInfo, HelpStatesTheEdgesOfEachCommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connect", "There is no half-close"},
      {"connect", "--quit-after SECONDS closes it"},
      {"shm-send", "not that anyone took it"},
      {"shm-send", "Exit status 0 only when the receiver has confirmed the whole stream"},
      {"serve", "a client that does not read holds up only itself"},
      {"serve", "more than 4 MiB of its echo has waited for 2 s with none taken"},
  };
  for (const auto& [cmd, text] : cases) {
    SCOPED_TRACE(cmd);
    ToolRun run = RunTool({cmd, "--help"});
    ASSERT_TRUE(run.exited);
    std::string out = run.out;
    for (std::size_t at; (at = out.find('\r')) != std::string::npos;) out.erase(at, 1);
    // Wherever the help's lines break.
    std::string flat = out;
    for (char& c : flat)
      if (c == '\n') c = ' ';
    EXPECT_NE(flat.find(text), std::string::npos) << out;
  }
}

struct BadArgs {
  std::vector<std::string> args;
  std::string mention;
};

void PrintTo(const BadArgs& b, std::ostream* os) {
  for (const std::string& a : b.args) *os << a << ' ';
}

class ToolBadArguments : public testing::TestWithParam<BadArgs> {};

// Test names from the arguments: letters and digits only, as GoogleTest wants.
std::string NameOf(const std::vector<std::string>& words) {
  std::string n;
  for (const std::string& w : words) {
    if (!n.empty()) n += '_';
    for (char c : w.substr(0, 12))
      if (std::isalnum(static_cast<unsigned char>(c))) n += c;
  }
  return n.empty() ? "nothing" : n;
}

TEST_P(ToolBadArguments, FailWithStatus2AndOneUsageLineOnStderr) {
  ToolRun run = RunTool(GetParam().args);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Occurrences(run.err, "\n"), 1) << run.err;
  EXPECT_EQ(run.err.rfind("qzcomm", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("usage: qzcomm"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().mention), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBadArguments,
    testing::Values(BadArgs{{}, "missing command"},
                    BadArgs{{"frobnicate"}, "unknown command 'frobnicate'"},
                    BadArgs{{"serve"}, "missing arguments"}, BadArgs{{"serve", "0"}, "PORT must"},
                    BadArgs{{"serve", "65536"}, "PORT must"},
                    BadArgs{{"serve", "80x"}, "PORT must"},
                    BadArgs{{"serve", "5000", "6000"}, "unexpected argument '6000'"},
                    BadArgs{{"serve", "--to", "10", "5000"}, "--to takes"},
                    BadArgs{{"serve", "--bogus", "5000"}, "unknown option --bogus"},
                    BadArgs{{"serve", "5000", "--packet-size"}, "needs a value"},
                    BadArgs{{"bench", "--duration=1", "--duration=1", "tcp"}, "given twice"},
                    BadArgs{{"connect", "127.0.0.010", "5000"}, "without leading zeros"},
                    BadArgs{{"connect", "0x7f.0.0.1", "5000"}, "dotted IPv4"},
                    BadArgs{{"connect", "127.0.0.256", "5000"}, "dotted IPv4"},
                    BadArgs{{"connect", "127.0.0.1"}, "missing arguments"},
                    BadArgs{{"connect", "", "5000"}, "ADDRESS must not be empty"},
                    BadArgs{{"shm-send", std::string(56, 'n')}, "NAME must"},
                    BadArgs{{"shm-send", "a/b"}, "NAME must not contain"},
                    BadArgs{{"shm-recv", "--timeout", "x", "ring"}, "--timeout takes"},
                    BadArgs{{"shm-recv", "--block-size", "12", "ring"}, "--block-size takes"},
                    BadArgs{{"shm-recv", "--raw=yes", "ring"}, "takes no value"},
                    BadArgs{{"bench", "udp"}, "tcp or shm"},
                    BadArgs{{"bench", "--block-size", "4K", "tcp"}, "shm link only"},
                    BadArgs{{"serve", "--quiet", "--verbose", "5000"}, "exclude each other"},
                    BadArgs{{"bench", "--duration", "0", "tcp"}, "--duration"},
                    BadArgs{{"bench", "--sizes", "64,,1K", "tcp"}, "--sizes"},
                    BadArgs{{"demo", "--size", "0"}, "--size"}),
    [](const testing::TestParamInfo<BadArgs>& param) {
      return std::to_string(param.index) + "_" + NameOf(param.param.args);
    });

TEST(ToolFailures, ConnectToAPortNobodyListensOnFailsWithStatus1) {
  ToolRun run = RunTool({"connect", "127.0.0.1", std::to_string(UnusedLoopbackPort())});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The reason, from the library's line, not a bare code.
  EXPECT_NE(run.err.find("cannot connect to 127.0.0.1 port "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("(code "), std::string::npos) << run.err;
#if defined(__linux__)
  EXPECT_NE(run.err.find(": Connection refused\n"), std::string::npos) << run.err;
#endif
}

TEST(ToolFailures, ShmSendOfAMissingFileFailsWithStatus1) {
  ToolRun run = RunTool({"shm-send", UniqueName("qzt"), ScratchPath("missing") + ".bin"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;
}

TEST(ToolFailures, ServeOnAPortInUseFailsWithStatus1) {
  LoopbackListener holder;
  ASSERT_TRUE(holder.Ok());
  ToolRun run = RunTool({"serve", std::to_string(holder.Port())});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot listen on port " + std::to_string(holder.Port()) + ": "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("(code "), std::string::npos) << run.err;
#if defined(__linux__)
  EXPECT_NE(run.err.find(": Address already in use\n"), std::string::npos) << run.err;
#endif
}

TEST(ToolTcp, ServeAndConnectEchoBinaryDataByteExact) {
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--echo", "--verbose", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();

  const std::string data = Pattern(300000);
  ToolProcess connect;
  ASSERT_TRUE(connect.Start({"connect", "--quit-after", "1", "127.0.0.1", port}));
  ASSERT_TRUE(connect.WriteStdin(data));
  ASSERT_TRUE(connect.WaitForStdoutSize(data.size(), kWait));
  ASSERT_TRUE(serve.WaitForStdoutSize(data.size(), kWait));
  // Nothing but the data on either standard output: the library's own lines
  // went to standard error (asked for with --verbose), and only there.
  EXPECT_TRUE(connect.Stdout() == data) << connect.Stdout().size() << " bytes differ";
  EXPECT_TRUE(serve.Stdout() == data) << serve.Stdout().size() << " bytes differ";
  EXPECT_NE(serve.Stderr().find("[server] "), std::string::npos);

  int code = -1;
  if (serve.Interrupt()) {
    // The server stops and drops its client; the client ends on its own.
    ASSERT_TRUE(serve.Wait(&code, kWait));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(connect.Wait(&code, kWait));
    EXPECT_EQ(code, 0);
  } else {
    connect.CloseStdin();
    ASSERT_TRUE(connect.Wait(&code, kWait));
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(connect.Stdout() == data);
}

TEST(ToolTcp, ServeReportsEventsAndSendsStdinLinesToTheChosenClient) {
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--events", "--to", "2", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  ToolProcess first, second;
  ASSERT_TRUE(first.Start({"connect", "--quit-after", "0", "127.0.0.1", port}));
  ASSERT_TRUE(serve.WaitForStdout("connect 1\n", kWait)) << serve.Stdout();
  ASSERT_TRUE(second.Start({"connect", "127.0.0.1", port}));
  ASSERT_TRUE(serve.WaitForStdout("connect 2\n", kWait)) << serve.Stdout();

  ASSERT_TRUE(serve.WriteStdin("to two\n"));
  ASSERT_TRUE(second.WaitForStdout("to two\n", kWait));
  ASSERT_TRUE(first.WriteStdin("hi\tthere\n"));
  ASSERT_TRUE(serve.WaitForStdout("recv 1 9 hi\\tthere\\n\n", kWait)) << serve.Stdout();
  first.CloseStdin();
  int code = -1;
  ASSERT_TRUE(first.Wait(&code, kWait));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(serve.WaitForStdout("disconnect 1\n", kWait)) << serve.Stdout();

  EXPECT_EQ(first.Stdout(), "");
  EXPECT_EQ(second.Stdout(), "to two\n");
  EXPECT_EQ(serve.Stdout(), "connect 1\nconnect 2\nrecv 1 9 hi\\tthere\\n\ndisconnect 1\n");
  if (serve.Interrupt()) {
    ASSERT_TRUE(serve.Wait(&code, kWait));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(second.Wait(&code, kWait));
    EXPECT_EQ(code, 0);
  }
}

// A client that sends without reading its echo fills only its own queue:
// another client is accepted and echoed meanwhile, and the stalled one is
// dropped with a message once its queue is full.
TEST(ToolTcp, EchoClientThatDoesNotReadHoldsUpOnlyItself) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--echo", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  const auto portNumber = static_cast<unsigned short>(std::stoi(port));
  SOCKET stalled = ConnectLoopback(portNumber);
  ASSERT_NE(stalled, INVALID_SOCKET);
  // Sends until the server drops it; never reads.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::string chunk = Pattern(1 << 20);
    for (int i = 0; i < 256 && SendAllBytes(stalled, chunk); ++i) {
    }
    flooding = false;
  });
  // However the test ends, the flood ends and is joined: the server goes
  // first, so a send still waiting on it fails.
  struct Ender {
    ToolProcess* server;
    SOCKET* s;
    std::thread* t;
    ~Ender() {
      server->Kill();
      shutdown(*s, SD_BOTH);
      if (t->joinable()) t->join();
      ResetAndClose(*s);
    }
  } ender{&serve, &stalled, &flood};
  // More than the 4 MiB the echo queue holds has come in (the server writes a
  // chunk out before it queues it, the one it drops the client for included):
  // the queue is full or nearly so. Whatever more came is in the socket
  // buffers, which the echo sender fills only as fast as it gets to run.
  ASSERT_TRUE(serve.WaitForStdoutSize((4u << 20) + 1, kWait)) << serve.Stderr();
  SOCKET other = ConnectLoopback(portNumber);
  ASSERT_NE(other, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(other, "are you there?\n"));
  std::string echo;
  EXPECT_TRUE(RecvExact(other, 15, &echo)) << serve.Stderr();
  EXPECT_EQ(echo, "are you there?\n");
  EXPECT_TRUE(serve.WaitForStderr("client 1 does not read its echo", kWait)) << serve.Stderr();
#if !defined(_WIN32)
  // The server dropped it, so the flood has ended or ends now. (Under Wine a
  // shutdown does not wake the server's echo send that waits on the stalled
  // socket, so the socket stays open until the server ends.)
  const auto floodEnds = std::chrono::steady_clock::now() + kWait;
  while (flooding && std::chrono::steady_clock::now() < floodEnds)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(flooding);
#endif
  // The other client is still served.
  ASSERT_TRUE(SendAllBytes(other, "still\n"));
  EXPECT_TRUE(RecvExact(other, 6, &echo));
  EXPECT_EQ(echo, "still\n");
  CloseSocket(&other);
}

// A client that reads its echo while it sends is served however far ahead
// of the echo it runs: its queue may grow past its usual size while the
// echo still moves. (Before, it was dropped at the first overflow, within
// milliseconds, as a client that "does not read its echo".)
TEST(ToolTcp, EchoKeepsAClientThatReadsWhileItSends) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
#if defined(_WIN32)
  const std::string discard = "NUL";
#else
  const std::string discard = "/dev/null";
#endif
  ASSERT_TRUE(serve.Start({"serve", "--echo", port}, "", discard));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  SOCKET s = ConnectLoopback(static_cast<unsigned short>(std::stoi(port)));
  ASSERT_NE(s, INVALID_SOCKET);
  const std::string data = Pattern(20u << 20, 7);
  std::string echo;
  bool echoed = false;
  std::thread reader([&] { echoed = RecvExact(s, data.size(), &echo, kWait); });
  const bool sent = SendAllBytes(s, data);
  reader.join();
  EXPECT_TRUE(sent) << serve.Stderr();
  EXPECT_TRUE(echoed) << echo.size() << " bytes came back; " << serve.Stderr();
  EXPECT_TRUE(echo == data) << "the echo differs from what was sent";
  EXPECT_EQ(serve.Stderr().find("does not read"), std::string::npos) << serve.Stderr();
  CloseSocket(&s);
  serve.Kill();
}

// The client that next gets a dropped client's ID is a new client: when it
// does not read its echo either, it is dropped with its own message, not
// kept connected while its echo is thrown away.
TEST(ToolTcp, EchoDropsAStalledClientAgainOnAReusedID) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  // Verbose, so that the library's own lines show which ID a client got and
  // when the server has dropped it.
  ASSERT_TRUE(serve.Start({"serve", "--echo", "--verbose", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  const auto portNumber = static_cast<unsigned short>(std::stoi(port));
  const std::string chunk = Pattern(1 << 20);
  const auto seen = [&](const std::string& what, int times) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (Occurrences(serve.Stderr(), what) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  // A client that the server numbers 1. The slot of a dropped client is free
  // again only once the echo Send that held its connection has returned,
  // which no line tells exactly, so a client that got another ID is closed
  // and the next one tried.
  const auto connectAsOne = [&] {
    const std::string joined = "new client conneted.";
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      const int before = Occurrences(serve.Stderr(), joined);
      SOCKET s = ConnectLoopback(portNumber);
      if (s == INVALID_SOCKET || !seen(joined, before + 1)) break;
      std::string err = serve.Stderr();
      while (err.find(kEol, err.rfind(joined)) == std::string::npos &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        err = serve.Stderr();
      }
      // IDs have one digit.
      const std::size_t id = err.find("clientID=", err.rfind(joined));
      if (id != std::string::npos && err.compare(id, 10, "clientID=1") == 0 &&
          !std::isdigit(static_cast<unsigned char>(err[id + 10])))
        return s;
      CloseSocket(&s);
      std::this_thread::sleep_for(10ms);
    }
    return static_cast<SOCKET>(INVALID_SOCKET);
  };
  for (int round = 1; round <= 2; ++round) {
    SOCKET stalled = connectAsOne();
    ASSERT_NE(stalled, INVALID_SOCKET) << "round " << round << ": " << serve.Stderr();
    // Sends until the server drops it (or 64 MiB went); never reads.
    std::thread flood([&] {
      for (int i = 0; i < 64 && SendAllBytes(stalled, chunk); ++i) {
      }
    });
    const bool dropped = seen("client 1 does not read its echo", round);
    shutdown(stalled, SD_BOTH);
    flood.join();
    ResetAndClose(stalled);
    ASSERT_TRUE(dropped) << "round " << round << ": " << serve.Stderr();
  }
  serve.Kill();
}

// A client that sends and leaves at once still has echo on its way; the
// next client, which gets the same ID, must get none of it. (Before, about
// one round in ten handed it a chunk of the last one's echo.)
TEST(ToolTcp, EchoOfAClientThatLeftNeverReachesTheNextClientOfItsID) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--echo", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  const auto portNumber = static_cast<unsigned short>(std::stoi(port));
  const std::string burst(200000, 'A');
  int leaks = 0;
  for (int round = 0; round < 150 && leaks == 0; ++round) {
    SOCKET gone = ConnectLoopback(portNumber);
    ASSERT_NE(gone, INVALID_SOCKET);
    ASSERT_TRUE(SendAllBytes(gone, burst));
    CloseSocket(&gone);
    SOCKET next = ConnectLoopback(portNumber);
    ASSERT_NE(next, INVALID_SOCKET);
    // The next client's own echo comes after anything of the last one's that
    // reached it, so the first bytes it gets are its own or a leak.
    const std::string mine = "next " + std::to_string(round) + "\n";
    ASSERT_TRUE(SendAllBytes(next, mine));
    std::string got;
    ASSERT_TRUE(RecvExact(next, mine.size(), &got)) << serve.Stderr();
    if (got != mine) ++leaks;
    CloseSocket(&next);
  }
  EXPECT_EQ(leaks, 0) << serve.Stderr();
  serve.Kill();
}

TEST(ToolTcp, ConnectExitsWith1AndSaysWhyWhenTheConnectionIsReset) {
#if defined(_WIN32)
  // Under Wine the library's client reads the reset as an orderly close
  // ("recv failed.result = 0 err = Success."), so the tool cannot tell.
  if (RunningUnderWine()) GTEST_SKIP() << "Wine reports the reset as an orderly close";
#endif
  LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  ToolProcess connect;
  ASSERT_TRUE(connect.Start({"connect", "127.0.0.1", std::to_string(peer.Port())}));
  SOCKET accepted = peer.Accept();
  ASSERT_NE(accepted, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(accepted, "bye"));
  ASSERT_TRUE(connect.WaitForStdout("bye", kWait));
  ResetAndClose(accepted);
  int code = -1;
  ASSERT_TRUE(connect.Wait(&code, kWait)) << connect.Stderr();
  EXPECT_EQ(code, 1) << connect.Stderr();
  EXPECT_NE(connect.Stderr().find("the connection failed"), std::string::npos) << connect.Stderr();
}

// A name is resolved to IPv4 by the tool and the library gets the dotted form;
// which address the name had is said only with --verbose.
TEST(ToolTcp, ConnectResolvesLocalhost) {
  for (const bool verbose : {false, true}) {
    LoopbackListener peer;
    ASSERT_TRUE(peer.Ok());
    ToolProcess connect;
    std::vector<std::string> args = {"connect", "--quit-after", "0", "localhost",
                                     std::to_string(peer.Port())};
    if (verbose) args.insert(args.begin() + 1, "--verbose");
    ASSERT_TRUE(connect.Start(args));
    SOCKET accepted = peer.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET) << connect.Stderr();
    ASSERT_TRUE(connect.WriteStdin("via name\n"));
    std::string got;
    EXPECT_TRUE(RecvExact(accepted, 9, &got));
    EXPECT_EQ(got, "via name\n");
    connect.CloseStdin();
    int code = -1;
    ASSERT_TRUE(connect.Wait(&code, kWait));
    EXPECT_EQ(code, 0) << connect.Stderr();
    EXPECT_EQ(connect.Stderr().find("localhost is 127.0.0.1") != std::string::npos, verbose)
        << connect.Stderr();
    CloseSocket(&accepted);
  }
}

// The library's client speaks IPv4 only: a name with only IPv6 addresses is
// refused with that reason rather than a bare connect failure.
TEST(ToolTcp, ConnectSaysWhenANameHasOnlyIPv6Addresses) {
  ToolRun run = RunTool({"connect", "::1", "5000"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("::1 has only IPv6 addresses"), std::string::npos) << run.err;
}

// serve reads its input only once a client is there, so a file given as
// input reaches the first client whole; a line for an absent client is
// dropped with a message.
TEST(ToolTcp, ServeKeepsItsInputForTheFirstClientAndSaysWhatItDrops) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  const std::string file = ScratchPath("lines") + ".txt";
  WriteFileBytes(file, "first line\nsecond line\n");
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", port}, file));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  std::this_thread::sleep_for(300ms); // what an early read would have lost
  SOCKET client = ConnectLoopback(static_cast<unsigned short>(std::stoi(port)));
  ASSERT_NE(client, INVALID_SOCKET);
  std::string got;
  EXPECT_TRUE(RecvExact(client, 23, &got)) << serve.Stderr();
  EXPECT_EQ(got, "first line\nsecond line\n");
  CloseSocket(&client);

  ToolProcess to;
  const std::string port2 = std::to_string(UnusedLoopbackPort());
  ASSERT_TRUE(to.Start({"serve", "--to", "3", port2}));
  ASSERT_TRUE(to.WaitForStderr("listening on port " + port2, kWait)) << to.Stderr();
  SOCKET one = ConnectLoopback(static_cast<unsigned short>(std::stoi(port2)));
  ASSERT_NE(one, INVALID_SOCKET);
  ASSERT_TRUE(to.WriteStdin("for three\n"));
  EXPECT_TRUE(to.WaitForStderr("client 3 is not connected; 10 bytes of input dropped", kWait))
      << to.Stderr();
  CloseSocket(&one);
  std::remove(file.c_str());
}

#if !defined(_WIN32)
// An output that cannot be written ends the command with 1 and the reason.
TEST(ToolTcp, ServeAndConnectSayWhyWhenTheirOutputFails) {
  LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  ToolProcess connect;
  ASSERT_TRUE(
      connect.Start({"connect", "127.0.0.1", std::to_string(peer.Port())}, "", "/dev/full"));
  SOCKET accepted = peer.Accept();
  ASSERT_NE(accepted, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(accepted, "data"));
  int code = -1;
  ASSERT_TRUE(connect.Wait(&code, kWait)) << connect.Stderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(connect.Stderr().find("cannot write the output: No space left"), std::string::npos)
      << connect.Stderr();
  CloseSocket(&accepted);

  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", port}, "", "/dev/full"));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  SOCKET client = ConnectLoopback(static_cast<unsigned short>(std::stoi(port)));
  ASSERT_NE(client, INVALID_SOCKET);
  ASSERT_TRUE(SendAllBytes(client, "data"));
  ASSERT_TRUE(serve.Wait(&code, kWait)) << serve.Stderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(serve.Stderr().find("cannot write the output: No space left"), std::string::npos)
      << serve.Stderr();
  CloseSocket(&client);
}
#endif

// A tenth client is accepted and closed at once by the library: serve says
// why, and connect says that the server closed the connection.
TEST(ToolTcp, TenthClientIsToldOnBothSides) {
  // The test's own sockets need the socket layer (Windows).
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--events", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  std::vector<SOCKET> nine;
  for (int i = 1; i <= 9; ++i) {
    nine.push_back(ConnectLoopback(static_cast<unsigned short>(std::stoi(port))));
    ASSERT_NE(nine.back(), INVALID_SOCKET);
    ASSERT_TRUE(serve.WaitForStdout("connect " + std::to_string(i) + "\n", kWait))
        << serve.Stdout();
  }
  ToolProcess tenth;
  ASSERT_TRUE(tenth.Start({"connect", "127.0.0.1", port}));
  int code = -1;
  ASSERT_TRUE(tenth.Wait(&code, kWait)) << tenth.Stderr();
  EXPECT_EQ(code, 0) << tenth.Stderr();
  EXPECT_NE(tenth.Stderr().find("the server closed the connection"), std::string::npos)
      << tenth.Stderr();
  EXPECT_TRUE(serve.WaitForStderr("serves at most nine clients at a time", kWait))
      << serve.Stderr();
  for (SOCKET& c : nine) CloseSocket(&c);
}

#if !defined(_WIN32)
// serve sends a line of its input to a client that does not read: its Send
// waits for room that never comes. Ctrl-C and SIGTERM still end it at once,
// in order, with the status its help promises (0), not the ten-second
// emergency exit.
TEST(ToolTcp, ServeStopsPromptlyWhileItsSendWaitsOnAClientThatDoesNotRead) {
  const std::string file = ScratchPath("lines") + ".txt";
  {
    std::string lines;
    const std::string line = std::string(1023, 'l') + "\n";
    while (lines.size() < (32u << 20)) lines += line;
    WriteFileBytes(file, lines);
  }
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string port = std::to_string(UnusedLoopbackPort());
    ToolProcess serve;
    ASSERT_TRUE(serve.Start({"serve", port}, file));
    ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
    SOCKET idle = ConnectLoopback(static_cast<unsigned short>(std::stoi(port)));
    ASSERT_NE(idle, INVALID_SOCKET);
    // The input reaches the client until its socket is full; then serve's
    // reading of its input stands still, inside that Send.
    ASSERT_TRUE(WaitQueued(idle, 32u << 10));
    const std::string fdinfo = "/proc/" + std::to_string(serve.Pid()) + "/fdinfo/0";
    std::string before, now = ReadFileBytes(fdinfo);
    const auto until = std::chrono::steady_clock::now() + kWait;
    do {
      before = now;
      std::this_thread::sleep_for(200ms);
      now = ReadFileBytes(fdinfo);
    } while (now != before && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(now, before) << "serve kept reading its input";
    ASSERT_TRUE(serve.Signal(sig));
    int code = -1;
    ASSERT_TRUE(serve.Wait(&code, kWait)) << serve.Stderr();
    EXPECT_EQ(code, 0) << serve.Stderr();
    EXPECT_EQ(serve.Stderr().find("did not stop"), std::string::npos) << serve.Stderr();
    EXPECT_EQ(serve.Stderr().find("failed"), std::string::npos) << serve.Stderr();
    CloseSocket(&idle);
  }
  std::remove(file.c_str());
}

// A pipe whose reader has gone (`qzcomm ... | head`) ends a command silently,
// the way SIGPIPE ends other programs in a pipeline: no message, and the
// status of a death by that signal once the command has cleaned up.
class ClosedPipe {
public:
  ClosedPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ClosedPipe() {
    CloseWriter();
    CloseReader();
  }
  // The path the tool opens as its standard output: the write end.
  std::string Path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds_[1]);
  }
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads until `n` bytes came (or the deadline), then goes, as head does.
  bool ReadThenClose(std::size_t n) {
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (got < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t r = read(fds_[0], buf, sizeof buf);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    CloseReader();
    return got >= n;
  }

private:
  void CloseReader() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  int fds_[2] = {-1, -1};
};

constexpr int kDeathBySigpipe = 256 + SIGPIPE;

TEST(ToolPipes, CommandsEndSilentlyWhenTheirOutputsReaderGoes) {
  // connect: the server's bytes go to the pipe.
  {
    LoopbackListener peer;
    ASSERT_TRUE(peer.Ok());
    ClosedPipe out;
    ToolProcess connect;
    ASSERT_TRUE(
        connect.Start({"connect", "127.0.0.1", std::to_string(peer.Port())}, "", out.Path()));
    out.CloseWriter();
    SOCKET accepted = peer.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);
    ASSERT_TRUE(SendAllBytes(accepted, "first\n"));
    ASSERT_TRUE(out.ReadThenClose(6));
    // What comes next finds the pipe closed.
    ASSERT_TRUE(SendAllBytes(accepted, "more\n"));
    int code = -1;
    ASSERT_TRUE(connect.Wait(&code, kWait));
    EXPECT_EQ(code, kDeathBySigpipe) << connect.Stderr();
    EXPECT_EQ(connect.Stderr(), "");
    CloseSocket(&accepted);
  }
  // serve: a client's bytes go to the pipe.
  {
    const std::string port = std::to_string(UnusedLoopbackPort());
    ClosedPipe out;
    ToolProcess serve;
    ASSERT_TRUE(serve.Start({"serve", "--quiet", port}, "", out.Path()));
    out.CloseWriter();
    SOCKET client = INVALID_SOCKET;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (client == INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
      client = ConnectLoopback(static_cast<unsigned short>(std::stoi(port)));
      if (client == INVALID_SOCKET) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_TRUE(SendAllBytes(client, "first\n"));
    ASSERT_TRUE(out.ReadThenClose(6));
    ASSERT_TRUE(SendAllBytes(client, "more\n"));
    int code = -1;
    ASSERT_TRUE(serve.Wait(&code, kWait));
    EXPECT_EQ(code, kDeathBySigpipe) << serve.Stderr();
    EXPECT_EQ(serve.Stderr(), "");
    CloseSocket(&client);
  }
  // shm-recv: the stream goes to the pipe; the sender, who is not in the
  // pipeline, is told why the copy ended.
  {
    const std::string name = UniqueName("qzt");
    ClosedPipe out;
    ToolProcess recv, send;
    ASSERT_TRUE(recv.Start({"shm-recv", "--quiet", "--block-size", "4096", name}, "", out.Path()));
    out.CloseWriter();
    ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name}));
    ASSERT_TRUE(send.WriteStdin(Pattern(4096)));
    ASSERT_TRUE(out.ReadThenClose(4096));
    ASSERT_TRUE(send.WriteStdin(Pattern(4096)));
    int code = -1;
    ASSERT_TRUE(recv.Wait(&code, kWait));
    EXPECT_EQ(code, kDeathBySigpipe) << recv.Stderr();
    EXPECT_EQ(recv.Stderr(), "");
    send.CloseStdin();
    ASSERT_TRUE(send.Wait(&code, kWait));
    EXPECT_EQ(code, 1);
    EXPECT_NE(send.Stderr().find("the receiver gave up: cannot write its output: Broken pipe"),
              std::string::npos)
        << send.Stderr();
    EXPECT_FALSE(RingLeftBehind(name));
  }
  // demo, whose report is its output.
  {
    ClosedPipe out;
    ToolProcess demo;
    ASSERT_TRUE(demo.Start({"demo", "--size", "64M"}, "", out.Path()));
    out.CloseWriter();
    ASSERT_TRUE(out.ReadThenClose(1));
    int code = -1;
    ASSERT_TRUE(demo.Wait(&code, kRun));
    EXPECT_EQ(code, kDeathBySigpipe) << demo.Stderr();
    EXPECT_EQ(demo.Stderr(), "");
  }
}
#endif

#if defined(__linux__)
// Bytes the server's end of the loopback connection from client port
// `remote` to `local` holds unread (its rx_queue in /proc/net/tcp or tcp6,
// the latter for a dual-stack listener), or -1 while there is no such line.
long UnreadOnServerSide(unsigned local, unsigned remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFileBytes(table));
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, ours, theirs, state, queues;
      fields >> slot >> ours >> theirs >> state >> queues;
      const auto port = [](const std::string& address) {
        const std::size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? 0u
                   : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
      };
      const std::size_t colon = queues.find(':');
      if (port(ours) != local || port(theirs) != remote || colon == std::string::npos) continue;
      return static_cast<long>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
  }
  return -1;
}

// A client that resets while serve sends it a line is dropped by the library
// inside that Send, which raises no OnDisconnect for it: serve still counts
// it as gone, so the next line for it is dropped as one for a client that is
// not connected, not sent to an empty slot again. Serve's worker is held in a
// write to its full output meanwhile, so that it cannot see the reset
// first and drop the client itself.
TEST(ToolTcp, ServeCountsAClientDroppedByAFailedSendAsGone) {
  LoopbackListener sockets; // holds the socket layer for this test's own sockets
  ASSERT_TRUE(sockets.Ok());
  int out[2] = {-1, -1};
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  struct Closer {
    int* fds;
    ~Closer() {
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
    }
  } closer{out};
  // Full before serve writes to it.
  ASSERT_EQ(0, fcntl(out[1], F_SETFL, O_NONBLOCK));
  const std::string block(4096, 'f');
  while (write(out[1], block.data(), block.size()) > 0) {
  }
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--to", "1", port}, "",
                          "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(out[1])));
  close(out[1]);
  out[1] = -1;
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();
  const auto serverPort = static_cast<unsigned short>(std::stoi(port));
  SOCKET client = ConnectLoopback(serverPort);
  ASSERT_NE(client, INVALID_SOCKET);
  sockaddr_in self{};
  socklen_t selfLength = sizeof self;
  ASSERT_EQ(0, getsockname(client, reinterpret_cast<sockaddr*>(&self), &selfLength));
  // The worker takes the byte and waits inside its write to the full output.
  ASSERT_TRUE(SendAllBytes(client, "x"));
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (UnreadOnServerSide(serverPort, ntohs(self.sin_port)) != 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(0, UnreadOnServerSide(serverPort, ntohs(self.sin_port))) << serve.Stderr();
  ResetAndClose(client);

  ASSERT_TRUE(serve.WriteStdin("one\n"));
  ASSERT_TRUE(serve.WaitForStderr("send to client 1 failed; it was dropped", kWait))
      << serve.Stderr();
  ASSERT_TRUE(serve.WriteStdin("two\n"));
  EXPECT_TRUE(serve.WaitForStderr("client 1 is not connected; 4 bytes of input dropped", kWait))
      << serve.Stderr();
  EXPECT_EQ(Occurrences(serve.Stderr(), "send to client 1 failed"), 1) << serve.Stderr();

  // Its ID is free for the next client, once the worker may go on.
  std::thread drain([fd = out[0]] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  struct Joiner {
    ToolProcess* serve;
    std::thread* t;
    ~Joiner() {
      serve->Kill();
      t->join();
    }
  } joiner{&serve, &drain};
  SOCKET next = ConnectLoopback(serverPort);
  ASSERT_NE(next, INVALID_SOCKET);
  std::string got;
  // Lines for client 1 before the worker has seen the new client are dropped
  // (and said so); the first one after it reaches it.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    ASSERT_TRUE(serve.WriteStdin("three\n"));
    pollfd p{next, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      EXPECT_TRUE(RecvExact(next, 6, &got));
    }
  }
  EXPECT_EQ(got, "three\n") << serve.Stderr();
  CloseSocket(&next);
  ASSERT_TRUE(serve.Interrupt());
  int code = -1;
  ASSERT_TRUE(serve.Wait(&code, kWait)) << serve.Stderr();
  EXPECT_EQ(code, 0) << serve.Stderr();
}
#endif

// By default, as with netcat, only the tool's own messages reach stderr; the
// library's lines come with --verbose.
TEST(ToolTcp, LibraryLinesAppearOnlyWithVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    LoopbackListener peer;
    ASSERT_TRUE(peer.Ok());
    std::vector<std::string> args = {"connect", "127.0.0.1", std::to_string(peer.Port())};
    if (verbose) args.insert(args.begin() + 1, "--verbose");
    ToolProcess connect;
    ASSERT_TRUE(connect.Start(args));
    SOCKET accepted = peer.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);
    CloseSocket(&accepted);
    int code = -1;
    ASSERT_TRUE(connect.Wait(&code, kWait));
    EXPECT_EQ(code, 0) << connect.Stderr();
    EXPECT_EQ(connect.Stderr().find("[client] ") != std::string::npos, verbose) << connect.Stderr();
    EXPECT_EQ(connect.Stdout(), "");
  }
}

struct Copy {
  bool receiverFirst;
  bool viaStdin;
  int blockSize;
  std::size_t bytes;
};

void PrintTo(const Copy& c, std::ostream* os) {
  *os << c.bytes << " bytes in blocks of " << c.blockSize;
}

class ToolShmCopy : public testing::TestWithParam<Copy> {};

TEST_P(ToolShmCopy, SendToRecvCopiesAFileByteExact) {
  const Copy c = GetParam();
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("copy") + ".bin";
  const std::string data = Pattern(c.bytes);
  WriteFileBytes(file, data);
  const std::string bs = std::to_string(c.blockSize);

  ToolProcess recv, send;
  auto startRecv = [&] { return recv.Start({"shm-recv", "--block-size", bs, name}); };
  auto startSend = [&] {
    return c.viaStdin ? send.Start({"shm-send", "--block-size", bs, name}, file)
                      : send.Start({"shm-send", "--block-size", bs, name, file});
  };
  ToolProcess& firstOne = c.receiverFirst ? recv : send;
  ASSERT_TRUE(c.receiverFirst ? startRecv() : startSend());
  // The second one starts once the first holds the ring, so it opens it.
  ASSERT_TRUE(firstOne.WaitForStderr(HoldsRing(c.receiverFirst), kWait)) << firstOne.Stderr();
  ASSERT_TRUE(c.receiverFirst ? startSend() : startRecv());

  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kRun)) << send.Stderr();
  EXPECT_EQ(code, 0) << send.Stderr();
  ASSERT_TRUE(recv.Wait(&code, kRun)) << recv.Stderr();
  EXPECT_EQ(code, 0) << recv.Stderr();
  const std::string copy = recv.Stdout();
  EXPECT_EQ(copy.size(), data.size());
  EXPECT_TRUE(copy == data) << "the copy differs";
  EXPECT_FALSE(RingLeftBehind(name));
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolShmCopy,
                         testing::Values(Copy{true, false, 65536, 3 * 1024 * 1024 + 123},
                                         Copy{false, false, 65536, 3 * 1024 * 1024 + 123},
                                         Copy{true, true, 100, 50000}, Copy{false, true, 4096, 0}),
                         [](const testing::TestParamInfo<Copy>& param) {
                           const Copy& c = param.param;
                           return std::string(c.receiverFirst ? "ReceiverFirst" : "SenderFirst") +
                                  (c.viaStdin ? "_Stdin" : "_File") + "_Block" +
                                  std::to_string(c.blockSize) + "_" + std::to_string(c.bytes) +
                                  "Bytes";
                         });

#if defined(__linux__)
// The shared-memory objects in /dev/shm whose names start with QZ and stem.
std::set<std::string> ShmObjects(const std::string& stem) {
  std::set<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name).rfind("QZ" + stem, 0) == 0) names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

// Whether nobody holds the object: every holder keeps a shared flock on it.
bool Unheld(const std::string& object) {
  const int fd = ::open(("/dev/shm/" + object).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class ToolShmKilled : public testing::TestWithParam<std::size_t> {};

// Both ends of a copy killed outright leave their rings in /dev/shm; the
// next copy on the same ring removes every one of them, the confirmation
// ring of the dead stream too, also when the ring's name is as long as it
// may be.
TEST_P(ToolShmKilled, NextCopyOnTheRingRemovesWhatTheKilledCopyLeft) {
  std::string name = UniqueName("qzt");
  name.resize(GetParam() > name.size() ? GetParam() : name.size(), 'k');
  const auto before = ShmObjects("");
  {
    ToolProcess recv, send;
    ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}));
    ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
    ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name}));
    ASSERT_TRUE(send.WriteStdin(Pattern(100000)));
    // The stream is under way, so both ends hold the confirmation ring.
    ASSERT_TRUE(recv.WaitForStdoutSize(100000, kWait)) << recv.Stderr();
    send.Kill(); // SIGKILL, and reaped
    recv.Kill();
  }
  // What the dead copy left: objects that appeared meanwhile, held by nobody,
  // named after this ring or a confirmation ring.
  std::set<std::string> left;
  for (const std::string& o : ShmObjects(""))
    if (before.count(o) == 0 && Unheld(o) &&
        (o.rfind("QZ" + name.substr(0, 30), 0) == 0 || o.rfind("QZqzack", 0) == 0))
      left.insert(o);
  ASSERT_GE(left.size(), 2u) << "the killed copy left no ring to clean up";

  const std::string file = ScratchPath("after-kill") + ".bin";
  const std::string data = Pattern(50000, 3);
  WriteFileBytes(file, data);
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name, file}));
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kRun)) << send.Stderr();
  EXPECT_EQ(code, 0) << send.Stderr();
  ASSERT_TRUE(recv.Wait(&code, kRun)) << recv.Stderr();
  EXPECT_EQ(code, 0) << recv.Stderr();
  EXPECT_TRUE(recv.Stdout() == data);
  std::remove(file.c_str());
  for (const std::string& o : left)
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + o)) << o << " is still there";
  EXPECT_TRUE(ShmObjects(name.substr(0, 30)).empty());
}

// A short name, and one of 55 characters, whose confirmation rings would
// not fit after it.
INSTANTIATE_TEST_SUITE_P(Names, ToolShmKilled, testing::Values(0u, 55u),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                           return param.param == 0 ? std::string("ShortName")
                                                   : std::string("LongestName");
                         });
#endif

// A raw sender, which has no window, fills a ring that nobody reads.
TEST(ToolShm, CtrlCFreesASenderWaitingOnAFullRingWithoutAttachingAConsumer) {
#if defined(_WIN32)
  GTEST_SKIP() << "no console to send Ctrl-C through";
#endif
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("full") + ".bin";
  WriteFileBytes(file, Pattern(100 * 4096)); // more than a ring of 4 KiB blocks holds
  ToolProcess send;
  ASSERT_TRUE(send.Start({"shm-send", "--raw", "--verbose", "--block-size", "4096", name, file}));
  ASSERT_TRUE(send.WaitForStderr("MapViewOfFile success", kWait)) << send.Stderr();
#if defined(__linux__)
  // The ring fills; Send waits.
  const auto fills = std::chrono::steady_clock::now() + kWait;
  while (!RingFull(name) && std::chrono::steady_clock::now() < fills)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(RingFull(name)) << send.Stderr();
#endif
  ASSERT_TRUE(send.Interrupt());
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kWait)) << send.Stderr();
  EXPECT_EQ(code, 130) << send.Stderr();
  // Only the producer's own lines: no consumer of the tool's took the ring.
  EXPECT_EQ(send.Stderr().find("[server]"), std::string::npos) << send.Stderr();
  EXPECT_FALSE(RingLeftBehind(name));
  std::remove(file.c_str());
}

struct Mismatch {
  const char* what;
  bool receiverFirst;
  int receiverBlock;
  int senderBlock;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.what; }

class ToolShmBlockSize : public testing::TestWithParam<Mismatch> {};

// Whichever side comes second with another --block-size is refused at once,
// with a message that names the option; the first keeps waiting for a proper
// peer, and the sender never reports a copy that did not happen.
TEST_P(ToolShmBlockSize, SecondSideRefusesNamingTheOptionAndNoSuccessIsReported) {
  const Mismatch c = GetParam();
#if defined(_WIN32)
  // Windows tells a mapping's size in whole pages: a ring one block byte
  // smaller (64 bytes in all) ends in the same page and cannot be told apart.
  if (c.receiverBlock + 1 == c.senderBlock) GTEST_SKIP() << "not visible in whole pages";
#endif
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("mismatch") + ".bin";
  WriteFileBytes(file, Pattern(20000));
  ToolProcess recv, send;
  auto startRecv = [&] {
    return recv.Start({"shm-recv", "--block-size", std::to_string(c.receiverBlock), name});
  };
  auto startSend = [&] {
    return send.Start({"shm-send", "--block-size", std::to_string(c.senderBlock), name, file});
  };
  ToolProcess& first = c.receiverFirst ? recv : send;
  ToolProcess& second = c.receiverFirst ? send : recv;
  ASSERT_TRUE(c.receiverFirst ? startRecv() : startSend());
  ASSERT_TRUE(first.WaitForStderr(HoldsRing(c.receiverFirst), kWait)) << first.Stderr();
  ASSERT_TRUE(c.receiverFirst ? startSend() : startRecv());
  int code = -1;
  ASSERT_TRUE(second.Wait(&code, kWait)) << second.Stderr();
  EXPECT_EQ(code, 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("another block size"), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find("--block-size"), std::string::npos) << second.Stderr();
  EXPECT_EQ(recv.Stdout(), "");
  // The first one is still waiting for a peer of its own block size.
  if (first.Interrupt()) {
    ASSERT_TRUE(first.Wait(&code, kWait)) << first.Stderr();
    EXPECT_EQ(code, 130) << first.Stderr();
  }
  EXPECT_EQ(send.Stderr().find("sent "), std::string::npos) << send.Stderr();
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ToolShmBlockSize,
    testing::Values(Mismatch{"SmallerReceiverFirst", true, 4096, 65536},
                    Mismatch{"SmallerReceiverSecond", false, 4096, 65536},
                    Mismatch{"OneByteSmallerReceiverSecond", false, 65535, 65536},
                    Mismatch{"LargerReceiverFirst", true, 65536, 4096}),
    [](const testing::TestParamInfo<Mismatch>& p) { return std::string(p.param.what); });

// A receiver that vanishes mid-stream (killed: it can say nothing) leaves the
// sender waiting for a confirmation; after the default time-out of five
// seconds it gives up with 1.
TEST(ToolShm, SenderFailsWhenTheReceiverVanishes) {
  const std::string name = UniqueName("qzt");
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name}));
  const std::string part = Pattern(100000);
  ASSERT_TRUE(send.WriteStdin(part));
  ASSERT_TRUE(recv.WaitForStdoutSize(part.size(), kWait)) << recv.Stderr();
  recv.Kill();
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kWait)) << send.Stderr();
  EXPECT_EQ(code, 1) << send.Stderr();
  EXPECT_NE(send.Stderr().find("the receiver confirmed nothing for 5 s"), std::string::npos)
      << send.Stderr();
}

#if !defined(_WIN32)
// A receiver whose output fails says so through the confirmation ring, and
// the sender exits 1 with that reason instead of reporting a copy.
TEST(ToolShm, SenderFailsWithTheReasonWhenTheReceiversOutputFails) {
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("full") + ".bin";
  WriteFileBytes(file, Pattern(300000));
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}, "", "/dev/full"));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name, file}));
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kWait)) << send.Stderr();
  EXPECT_EQ(code, 1) << send.Stderr();
  EXPECT_NE(send.Stderr().find("the receiver gave up: cannot write its output"), std::string::npos)
      << send.Stderr();
  ASSERT_TRUE(recv.Wait(&code, kWait)) << recv.Stderr();
  EXPECT_EQ(code, 1) << recv.Stderr();
  std::remove(file.c_str());
}
#endif

#if defined(__linux__)
// A long copy shows its progress, with the rate, on standard error when
// that is a terminal; standard output still carries only the data.
TEST(ToolShm, LongCopyShowsProgressOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string name = UniqueName("qzt");
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name}, "", "", terminal));
  const std::string chunk = Pattern(100000);
  std::string sent;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(send.WriteStdin(chunk));
    sent += chunk;
    std::this_thread::sleep_for(200ms);
  }
  send.CloseStdin();
  std::string shown;
  const auto end = std::chrono::steady_clock::now() + kWait;
  int code = -1;
  bool exited = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
    if (shown.find("the receiver confirmed them all") != std::string::npos) {
      exited = send.Wait(&code, kWait);
      break;
    }
  }
  close(master);
  ASSERT_TRUE(exited) << shown;
  EXPECT_EQ(code, 0) << shown;
  EXPECT_NE(shown.find("\rqzcomm shm-send: "), std::string::npos) << shown;
  // In units a person reads: "195.3 KiB sent, 480.2 KiB/s", not raw counts.
  bool human = false;
  for (std::size_t at = shown.find("\rqzcomm shm-send: "); at != std::string::npos && !human;
       at = shown.find("\rqzcomm shm-send: ", at + 1)) {
    const std::string line =
        shown.substr(at + 18, shown.find_first_of("\r\n\033", at + 1) - at - 18);
    const std::size_t verb = line.find(" sent, ");
    if (verb == std::string::npos || line.find_first_not_of("0123456789.") == 0) continue;
    const std::string count = line.substr(0, verb), rate = line.substr(verb + 7);
    human = (count.ends_with(" KiB") || count.ends_with(" MiB")) && rate.ends_with("B/s") &&
            rate.find_first_of("0123456789") == 0;
  }
  EXPECT_TRUE(human) << shown;
  EXPECT_EQ(shown.find(" bytes sent"), std::string::npos) << shown;
  ASSERT_TRUE(recv.Wait(&code, kWait));
  EXPECT_TRUE(recv.Stdout() == sent);
}
#endif

struct SenderEnd {
  const char* what;
  bool interrupt;
  const char* receiverSays;
};

void PrintTo(const SenderEnd& e, std::ostream* os) { *os << e.what; }

class ToolShmSenderEnd : public testing::TestWithParam<SenderEnd> {};

// A sender that stops mid-stream must not leave a truncated copy that looks
// finished: interrupted, it marks the stream aborted; killed, it goes silent
// and the receiver gives up after the default time-out of five seconds.
// Either way the receiver exits 1.
TEST_P(ToolShmSenderEnd, ReceiverExitsWith1OnATruncatedStream) {
  const SenderEnd c = GetParam();
#if defined(_WIN32)
  if (c.interrupt) GTEST_SKIP() << "no console to send Ctrl-C through";
#endif
  const std::string name = UniqueName("qzt");
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", name}));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name}));
  const std::string part = Pattern(50000);
  ASSERT_TRUE(send.WriteStdin(part));
  ASSERT_TRUE(recv.WaitForStdoutSize(part.size(), kWait)) << recv.Stderr();
  int code = -1;
  if (c.interrupt) {
    ASSERT_TRUE(send.Interrupt());
    ASSERT_TRUE(send.Wait(&code, kWait)) << send.Stderr();
    EXPECT_EQ(code, 130) << send.Stderr();
  } else {
    send.Kill();
  }
  ASSERT_TRUE(recv.Wait(&code, kWait)) << recv.Stderr();
  EXPECT_EQ(code, 1) << recv.Stderr();
  EXPECT_NE(recv.Stderr().find(c.receiverSays), std::string::npos) << recv.Stderr();
  EXPECT_TRUE(recv.Stdout() == part);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ToolShmSenderEnd,
    testing::Values(SenderEnd{"Interrupted", true, "the sender aborted the stream after 50000"},
                    SenderEnd{"Killed", false, "nothing came from the sender for 5 s"}),
    [](const testing::TestParamInfo<SenderEnd>& p) { return std::string(p.param.what); });

// A second receiver on one ring is refused at its start, so the first one
// gets the whole stream and the sender's status is 0.
TEST(ToolShm, SecondReceiverOnOneRingIsRefusedAndTheFirstGetsTheWholeStream) {
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("two") + ".bin";
  const std::string data = Pattern(2 * 1024 * 1024);
  WriteFileBytes(file, data);
  ToolProcess r1, r2, send;
  ASSERT_TRUE(r1.Start({"shm-recv", "--block-size", "4096", name}));
  ASSERT_TRUE(r1.WaitForStderr(HoldsRing(true), kWait)) << r1.Stderr();
  // One consumer per ring: the second one's start is refused, plainly.
  ASSERT_TRUE(r2.Start({"shm-recv", "--block-size", "4096", name}));
  int refused = -1;
  ASSERT_TRUE(r2.Wait(&refused, kWait)) << r2.Stderr();
  EXPECT_NE(0, refused);
  EXPECT_NE(std::string::npos, r2.Stderr().find("cannot open or create ring")) << r2.Stderr();
  EXPECT_EQ("", r2.Stdout());
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", "--timeout", "20", name, file}));
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kRun)) << send.Stderr();
  EXPECT_EQ(0, code) << send.Stderr();
  ASSERT_TRUE(r1.Wait(&code, kRun)) << r1.Stderr();
  EXPECT_EQ(0, code) << r1.Stderr();
  EXPECT_TRUE(r1.Stdout() == data) << r1.Stdout().size() << " of " << data.size() << " bytes";
  std::remove(file.c_str());
}

// A sender restarted at once after a crash meets the receiver that still
// waits on the dead stream. The receiver refuses the new start; the new
// sender, whose start block it took, must hear of that and fail, not wait
// for ever for a receiver that no later receiver can be (its start is gone).
TEST(ToolShm, ASecondSenderWhoseStartTheReceiverRefusedIsTold) {
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("second") + ".bin";
  WriteFileBytes(file, Pattern(300000));
  ToolProcess recv, first, second;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "4096", "--timeout", "30", name}));
  ASSERT_TRUE(recv.WaitForStderr(HoldsRing(true), kWait)) << recv.Stderr();
  ASSERT_TRUE(first.Start({"shm-send", "--block-size", "4096", name}));
  const std::string part = Pattern(10000);
  ASSERT_TRUE(first.WriteStdin(part));
  ASSERT_TRUE(recv.WaitForStdoutSize(part.size(), kWait)) << recv.Stderr();
  first.Kill();
  ASSERT_TRUE(second.Start({"shm-send", "--block-size", "4096", name, file}));
  int code = -1;
  ASSERT_TRUE(recv.Wait(&code, kWait)) << recv.Stderr();
  EXPECT_EQ(code, 1) << recv.Stderr();
  ASSERT_TRUE(second.Wait(&code, kWait)) << second.Stderr();
  EXPECT_EQ(code, 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("the receiver gave up"), std::string::npos) << second.Stderr();
  std::remove(file.c_str());
}

struct Interrupted {
  const char* what;
  int expectedCode;
};

void PrintTo(const Interrupted& i, std::ostream* os) { *os << i.what; }

class ToolInterrupt : public testing::TestWithParam<Interrupted> {};

// Ctrl-C while each command is at work: it winds down in order (endpoints
// stopped and released, the ring given back) and exits with its status, well
// before the tool's own ten-second emergency exit.
TEST_P(ToolInterrupt, CtrlCEndsTheCommandInOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "no console to send Ctrl-C through";
#endif
  const std::string what = GetParam().what;
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("big") + ".bin";
  LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  SOCKET accepted = INVALID_SOCKET; // held open, so only the interrupt ends connect
  ToolProcess tool;
  if (what == "serve") {
    const std::string port = std::to_string(UnusedLoopbackPort());
    ASSERT_TRUE(tool.Start({"serve", port}));
    ASSERT_TRUE(tool.WaitForStderr("listening on port", kWait));
  } else if (what == "connect") {
    ASSERT_TRUE(tool.Start({"connect", "127.0.0.1", std::to_string(peer.Port())}));
    accepted = peer.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);
  } else if (what == "shm-recv") {
    ASSERT_TRUE(tool.Start({"shm-recv", name}));
    ASSERT_TRUE(tool.WaitForStderr(HoldsRing(true), kWait));
  } else if (what == "shm-recv --raw") {
    // It runs until Ctrl-C, which is an interruption like any other.
    ASSERT_TRUE(tool.Start({"shm-recv", "--raw", "--verbose", name}));
    ASSERT_TRUE(tool.WaitForStderr("MapViewOfFile success", kWait)) << tool.Stderr();
  } else if (what == "shm-send") {
    // More than the ring holds, and no receiver: the sender ends up waiting
    // for room that never comes.
    WriteFileBytes(file, Pattern(100 * 4096));
    ASSERT_TRUE(tool.Start({"shm-send", "--block-size", "4096", name, file}));
    ASSERT_TRUE(tool.WaitForStderr(HoldsRing(false), kWait));
  } else if (what == "bench") {
    ASSERT_TRUE(tool.Start({"bench", "--verbose", "--duration", "60", "tcp"}));
    ASSERT_TRUE(tool.WaitForStderr("new client conneted", kWait));
  }
  ASSERT_TRUE(tool.Interrupt());
  int code = -1;
  ASSERT_TRUE(tool.Wait(&code, kWait)) << tool.Stderr();
  if (accepted != INVALID_SOCKET) closesocket(accepted);
  const std::string err = tool.Stderr();
  EXPECT_EQ(code, GetParam().expectedCode) << err;
  EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  EXPECT_EQ(err.find("interrupted again"), std::string::npos) << err;
  EXPECT_FALSE(RingLeftBehind(name));
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolInterrupt,
                         testing::Values(Interrupted{"serve", 0}, Interrupted{"connect", 130},
                                         Interrupted{"shm-recv", 130},
                                         Interrupted{"shm-recv --raw", 130},
                                         Interrupted{"shm-send", 130}, Interrupted{"bench", 130}),
                         [](const testing::TestParamInfo<Interrupted>& param) {
                           std::string n;
                           for (const char* p = param.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

TEST(ToolDemo, DemoPassesAndShowsBothLinksWithMatchingChecksums) {
  ToolRun run = RunTool({"demo", "--size", "2M"}, kRun);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("demo: all checks passed"), std::string::npos) << run.out;
  // The library's own lines are part of the show.
  EXPECT_NE(run.out.find("[server] "), std::string::npos);
  EXPECT_NE(run.out.find("[client] "), std::string::npos);
  EXPECT_EQ(Occurrences(run.out, "(match)"), 2) << run.out;
  EXPECT_NE(run.out.find("  tcp: 2.0 MiB"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  ring: 2.0 MiB"), std::string::npos) << run.out;
  EXPECT_EQ(Occurrences(run.out, "checksum (64-bit FNV-1a)"), 2) << run.out;
  EXPECT_NE(run.out.find("are the library's own diagnostics"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// By default each link's bulk transfer lasts a fixed time, long enough for a
// steady figure, and the demo ends by saying where the program is.
TEST(ToolDemo, DemoIsTimeBoxedAndSaysWhereTheProgramIs) {
  ToolRun run = RunTool({"demo", "--seconds", "0.3"}, kRun);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(Occurrences(run.out, "for 0.3 s"), 2) << run.out;
  EXPECT_EQ(Occurrences(run.out, "(match)"), 2) << run.out;
#if !defined(_WIN32)
  EXPECT_NE(run.out.find("This program is " + ToolPath() + ";"), std::string::npos) << run.out;
#else
  EXPECT_NE(run.out.find("This program is "), std::string::npos) << run.out;
#endif
}

#if !defined(_WIN32)
// The demo's report is its output: when that cannot be written (a full
// device) the demo fails and says why; a reader that went away ends it
// silently, as in a pipeline.
TEST(ToolDemo, DemoExitsWith1WhenItsOutputCannotBeWrittenAndSilentlyWhenItsReaderWent) {
  const std::string fifo = ScratchPath("demo-out");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool closedPipe : {false, true}) {
    SCOPED_TRACE(closedPipe ? "closed pipe" : "/dev/full");
    // The tool opens the pipe while this reader holds it; the reader then
    // goes before the tool has written a line.
    const int reader = closedPipe ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ToolProcess demo;
    ASSERT_TRUE(demo.Start({"demo", "--size", "64K"}, "", closedPipe ? fifo : "/dev/full"));
    if (closedPipe) {
      ASSERT_GE(reader, 0);
      ::close(reader);
    }
    int code = -1;
    ASSERT_TRUE(demo.Wait(&code, kRun)) << demo.Stderr();
    if (closedPipe) {
      // As in a pipeline whose reader went: silent, ended as SIGPIPE ends.
      EXPECT_EQ(code, 256 + SIGPIPE) << demo.Stderr();
      EXPECT_EQ(demo.Stderr(), "");
      continue;
    }
    EXPECT_EQ(code, 1) << demo.Stderr();
    EXPECT_NE(demo.Stderr().find("qzcomm demo: cannot write the output"), std::string::npos)
        << demo.Stderr();
  }
  ::unlink(fifo.c_str());
}
#endif

class ToolBench : public testing::TestWithParam<const char*> {};

TEST_P(ToolBench, PrintsOneRowPerSizeOrOneJsonObjectAndNothingElse) {
  const std::string link = GetParam();
  ToolRun table = RunTool({"bench", "--sizes", "64,8K", "--duration", "0.2", link}, kRun);
  ASSERT_TRUE(table.exited);
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(Occurrences(table.out, "\n"), 3) << table.out;
  EXPECT_EQ(table.out.find('['), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\n" + link + " "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(" 8K "), std::string::npos) << table.out;

  ToolRun json = RunTool({"bench", "--sizes", "1K", "--duration", "0.2", "--json", link}, kRun);
  ASSERT_TRUE(json.exited);
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"link\":\"" + link + "\"", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("{\"size\":1024,"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.size() - json.out.find("]}\n"), 3u) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Links, ToolBench, testing::Values("tcp", "shm"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

} // namespace
} // namespace qztest
