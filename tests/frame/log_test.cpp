// The log channels: exact standard-output text with its prefix, the text and
// level handed to OnLog without it, and the cut at 1023 characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frame/log.h"
#include "support/recording_listener.h"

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

} // namespace
