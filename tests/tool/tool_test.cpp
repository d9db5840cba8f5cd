// The qzcomm tool, driven as a process the way a user drives it from a shell:
// real loopback connections, real rings between separate processes.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "tool/tool_process.h"
#include "support/tcp_peer.h"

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

// Bytes of every value, in an order that does not repeat within 256 bytes, so
// a dropped, doubled or moved chunk shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + (i >> 8) * 13) & 0xff);
  return s;
}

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
                    BadArgs{{"connect", "localhost", "5000"}, "dotted IPv4"},
                    BadArgs{{"connect", "127.0.0.256", "5000"}, "dotted IPv4"},
                    BadArgs{{"connect", "127.0.0.1"}, "missing arguments"},
                    BadArgs{{"shm-send", std::string(56, 'n')}, "NAME must"},
                    BadArgs{{"shm-recv", "--block-size", "12", "ring"}, "--block-size takes"},
                    BadArgs{{"shm-recv", "--raw=yes", "ring"}, "takes no value"},
                    BadArgs{{"bench", "udp"}, "tcp or shm"},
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
  EXPECT_NE(run.err.find("cannot connect"), std::string::npos) << run.err;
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
  EXPECT_NE(run.err.find("cannot listen"), std::string::npos) << run.err;
}

TEST(ToolTcp, ServeAndConnectEchoBinaryDataByteExact) {
  const std::string port = std::to_string(UnusedLoopbackPort());
  ToolProcess serve;
  ASSERT_TRUE(serve.Start({"serve", "--echo", port}));
  ASSERT_TRUE(serve.WaitForStderr("listening on port " + port, kWait)) << serve.Stderr();

  const std::string data = Pattern(300000);
  ToolProcess connect;
  ASSERT_TRUE(connect.Start({"connect", "--quit-after", "1", "127.0.0.1", port}));
  ASSERT_TRUE(connect.WriteStdin(data));
  ASSERT_TRUE(connect.WaitForStdoutSize(data.size(), kWait));
  ASSERT_TRUE(serve.WaitForStdoutSize(data.size(), kWait));
  // Nothing but the data on either standard output: the library's own lines
  // went to standard error.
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
  ASSERT_TRUE(firstOne.WaitForStderr("MapViewOfFile success", kWait)) << firstOne.Stderr();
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

// A sender whose blocks are smaller than the ring's creator's puts them at
// other offsets; the receiver must refuse what it then finds, not write it.
TEST(ToolShm, CtrlCFreesASenderWaitingOnAFullRingWithoutAttachingAConsumer) {
#if defined(_WIN32)
  GTEST_SKIP() << "no console to send Ctrl-C through";
#endif
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("full") + ".bin";
  WriteFileBytes(file, Pattern(100 * 4096)); // more than a ring of 4 KiB blocks holds
  ToolProcess send;
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name, file}));
  ASSERT_TRUE(send.WaitForStderr("MapViewOfFile success", kWait)) << send.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the ring fills; Send waits
  ASSERT_TRUE(send.Interrupt());
  int code = -1;
  ASSERT_TRUE(send.Wait(&code, kWait)) << send.Stderr();
  EXPECT_EQ(code, 130) << send.Stderr();
  // Only the producer's own lines: no consumer of the tool's took the ring.
  EXPECT_EQ(send.Stderr().find("[server]"), std::string::npos) << send.Stderr();
  EXPECT_FALSE(RingLeftBehind(name));
  std::remove(file.c_str());
}

TEST(ToolShm, ReceiverRefusesAStreamWrittenWithAnotherBlockSize) {
  const std::string name = UniqueName("qzt");
  const std::string file = ScratchPath("mismatch") + ".bin";
  WriteFileBytes(file, Pattern(20000));
  ToolProcess recv, send;
  ASSERT_TRUE(recv.Start({"shm-recv", "--block-size", "65536", name}));
  ASSERT_TRUE(recv.WaitForStderr("MapViewOfFile success", kWait)) << recv.Stderr();
  ASSERT_TRUE(send.Start({"shm-send", "--block-size", "4096", name, file}));
  int code = -1;
  ASSERT_TRUE(recv.Wait(&code, kRun)) << recv.Stderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(recv.Stderr().find("--block-size"), std::string::npos) << recv.Stderr();
  EXPECT_TRUE(Pattern(20000).rfind(recv.Stdout(), 0) == 0) << "wrote bytes that were not sent";
  // The sender cannot tell: depending on how the receiver skipped the blocks
  // it could not read, the sender has finished or waits for room; either
  // way Ctrl-C ends it.
  if (send.Interrupt()) {
    EXPECT_TRUE(send.Wait(&code, kWait));
    EXPECT_FALSE(RingLeftBehind(name));
  }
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
    ASSERT_TRUE(tool.WaitForStderr("MapViewOfFile success", kWait));
  } else if (what == "shm-send") {
    // More than the ring holds, and no receiver: the sender ends up waiting
    // for room that never comes.
    WriteFileBytes(file, Pattern(100 * 4096));
    ASSERT_TRUE(tool.Start({"shm-send", "--block-size", "4096", name, file}));
    ASSERT_TRUE(tool.WaitForStderr("MapViewOfFile success", kWait));
  } else if (what == "bench") {
    ASSERT_TRUE(tool.Start({"bench", "--duration", "60", "tcp"}));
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
                                         Interrupted{"shm-recv", 130}, Interrupted{"shm-send", 130},
                                         Interrupted{"bench", 130}),
                         [](const testing::TestParamInfo<Interrupted>& param) {
                           std::string n;
                           for (const char* p = param.param.what; *p; ++p)
                             if (*p != '-') n += *p;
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
  EXPECT_EQ(run.err, "");
}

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
