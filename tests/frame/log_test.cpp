// The log channels: exact standard-output text with its prefix, the text and
// level handed to OnLog without it, and the cut at 1023 characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/signal_storm.h"
#endif

namespace {

using qztest::Ev;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

std::string Captured(void (*emit)()) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  emit();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

RecordingClientListener* g_client = nullptr;
RecordingServerListener* g_server = nullptr;

TEST(LogChannel, ClientLineHasPrefixAndOnLogGetsTextAndLevelWithout) {
  RecordingClientListener listener;
  g_client = &listener;
  const std::string out =
      Captured([] { ClientLog(g_client, LOG_ERROR, "WSAStartup failed:%s\n", "Some error text"); });
  EXPECT_EQ(out, "[client] WSAStartup failed:Some error text\n");
  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Ev::Log);
  EXPECT_EQ(events[0].bytes, "WSAStartup failed:Some error text\n");
  EXPECT_EQ(events[0].level, LOG_ERROR);
}

TEST(LogChannel, ServerLineHasPrefixAndOnLogGetsTextAndLevelWithout) {
  RecordingServerListener listener;
  g_server = &listener;
  const std::string out = Captured([] {
    ServerLog(g_server, LOG_INFO, "[server(%p)]Disconnect clientID=%d\n",
              static_cast<void*>(nullptr), 3);
  });
  char expected[128];
  std::snprintf(expected, sizeof expected, "[server(%p)]Disconnect clientID=%d\n",
                static_cast<void*>(nullptr), 3);
  EXPECT_EQ(out, std::string("[server] ") + expected);
  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, expected);
  EXPECT_EQ(events[0].level, LOG_INFO);
}

TEST(LogChannel, NullListenerStillWritesTheLine) {
  EXPECT_EQ(Captured([] { ClientLog(nullptr, LOG_ERROR, "a=%d\n", 7); }), "[client] a=7\n");
  EXPECT_EQ(Captured([] { ServerLog(nullptr, LOG_ERROR, "b=%s\n", "x"); }), "[server] b=x\n");
}

TEST(LogChannel, LongMessageIsCutAfter1023CharactersOnBothOutputs) {
  RecordingClientListener listener;
  g_client = &listener;
  const std::string out = Captured([] {
    const std::string big(1500, 'x');
    ClientLog(g_client, LOG_ERROR, "%s-end\n", big.c_str());
  });
  // The message's own line end is lost with the rest.
  EXPECT_EQ(out, "[client] " + std::string(1023, 'x'));
  const auto logs = listener.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], std::string(1023, 'x'));
}

TEST(LogChannel, MessageOfExactly1023CharactersIsKeptWhole) {
  RecordingServerListener listener;
  g_server = &listener;
  const std::string out = Captured([] {
    const std::string body(1022, 'y');
    ServerLog(g_server, LOG_ERROR, "%s\n", body.c_str());
  });
  EXPECT_EQ(out, "[server] " + std::string(1022, 'y') + "\n");
  EXPECT_EQ(listener.Logs().at(0), std::string(1022, 'y') + "\n");
}

void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// A host that sets QZCOMM_LOG to argv[0] before its first log line, then logs
// a line on each channel: its standard output shows what the switch let
// through, and its exit code says whether OnLog still got both lines.
QZ_CHILD_ROLE(log_with_switch) {
  if (argc < 1) return 98;
  SetEnvironment(LOG_SWITCH_VARIABLE, argv[0]);
  RecordingClientListener client;
  RecordingServerListener server;
  ClientLog(&client, LOG_ERROR, "client line\n");
  ServerLog(&server, LOG_INFO, "server line\n");
  // Read once: turning the variable back on later changes nothing.
  SetEnvironment(LOG_SWITCH_VARIABLE, "stdout");
  ClientLog(&client, LOG_ERROR, "second client line\n");
  std::fflush(stdout);
  const bool heard =
      client.Logs().size() == 2 && server.Logs().size() == 1 && server.Logs()[0] == "server line\n";
  return heard ? 0 : 3;
}

struct SwitchCase {
  const char* value;
  bool written;
};

class LogSwitch : public testing::TestWithParam<SwitchCase> {};

// QZCOMM_LOG=off (in any case) keeps the lines off standard output; any other
// value keeps the default. OnLog gets every line either way.
TEST_P(LogSwitch, EnvironmentDecidesAtTheFirstLineWhetherLinesReachStandardOutput) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("log_with_switch", {GetParam().value}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  EXPECT_EQ(code, 0);
  std::string out = child.Output();
  std::erase(out, '\r');
  if (GetParam().written)
    EXPECT_EQ(out, "[client] client line\n[server] server line\n[client] second client line\n");
  else
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Values, LogSwitch,
                         testing::Values(SwitchCase{"off", false}, SwitchCase{"OFF", false},
                                         SwitchCase{"Off", false}, SwitchCase{"", true},
                                         SwitchCase{"of", true}, SwitchCase{"offf", true},
                                         SwitchCase{"stdout", true}, SwitchCase{"0", true}),
                         [](const testing::TestParamInfo<SwitchCase>& param) {
                           return std::to_string(param.index) + "_" +
                                  (param.param.written ? "written" : "silent");
                         });

// The core's own setter overrides the environment for the rest of the process.
TEST(LogChannel, TheInternalSwitchSilencesAndRestoresStandardOutput) {
  RecordingClientListener listener;
  g_client = &listener;
  LogToStandardOutput(false);
  EXPECT_FALSE(LogWritesStandardOutput());
  EXPECT_EQ(Captured([] { ClientLog(g_client, LOG_ERROR, "quiet\n"); }), "");
  LogToStandardOutput(true);
  EXPECT_EQ(Captured([] { ClientLog(g_client, LOG_ERROR, "loud\n"); }), "[client] loud\n");
  const auto logs = listener.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "quiet\n");
}

#if !defined(_WIN32)
// A host whose standard output is a pipe that its reader has closed: every
// line is lost, the host lives on, and its own signal set-up is as it was.
QZ_CHILD_ROLE(log_to_closed_stdout) {
  (void)argc;
  (void)argv;
  int fds[2];
  if (pipe(fds) != 0) return 10;
  close(fds[0]);
  if (dup2(fds[1], 1) < 0) return 11;
  close(fds[1]);
  for (int i = 0; i < 200; ++i) {
    ClientLog(nullptr, LOG_ERROR, "line %d\n", i);
    ServerLog(nullptr, LOG_INFO, "[server(%p)]new client conneted. fd=%d clientID=%d\n",
              static_cast<void*>(nullptr), i, 1);
  }
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return 12;
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE)) return 13;
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE)) return 14;
  return 0;
}

// A host whose standard output is a pipe with a slow reader, so that writes
// wait for room, while its thread takes a signal every 100 us from a handler
// without SA_RESTART: every line still arrives once and whole.
QZ_CHILD_ROLE(log_to_slow_stdout_under_signals) {
  (void)argc;
  (void)argv;
  int fds[2];
  if (pipe(fds) != 0) return 10;
  if (dup2(fds[1], 1) < 0) return 11;
  close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int lines = 20000;
  {
    qztest::SignalStorm storm(pthread_self(), std::chrono::microseconds(100));
    for (int i = 0; i < lines; ++i) ServerLog(nullptr, LOG_ERROR, "line %d\n", i);
  }
  std::fflush(stdout);
  // The pipe's last writer goes, so the reader sees its end.
  if (dup2(2, 1) < 0) return 12;
  reader.join();
  std::string want;
  for (int i = 0; i < lines; ++i) want += "[server] line " + std::to_string(i) + "\n";
  if (got != want) {
    std::fprintf(stderr, "%zu bytes of %zu arrived\n", got.size(), want.size());
    return 13;
  }
  return 0;
}

TEST(LogChannel, LinesToASlowStandardOutputSurviveSignals) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("log_to_slow_stdout_under_signals", {}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  EXPECT_EQ(code, 0);
}

TEST(LogChannel, ClosedStandardOutputCostsTheLinesNotTheHost) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("log_to_closed_stdout", {}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  // 256 + 13 is a death by SIGPIPE.
  EXPECT_EQ(code, 0);
}
#endif

} // namespace
