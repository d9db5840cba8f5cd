// The factories: which kinds make an endpoint, and releasing nothing.
#include <gtest/gtest.h>

#include <typeinfo>

#include "qzcomm.h"
#include "support/recording_listener.h"

namespace {

class UnknownKind : public testing::TestWithParam<int> {};

// The listeners are real, so the empty event lists show that a refused kind is reported by the
// null result alone.
TEST_P(UnknownKind, BothFactoriesReturnNull) {
  qztest::RecordingClientListener client;
  qztest::RecordingServerListener server;
  EXPECT_EQ(QZComm_CreateClient(GetParam(), &client), nullptr);
  EXPECT_EQ(QZComm_CreateServer(GetParam(), &server), nullptr);
  EXPECT_TRUE(client.Events().empty());
  EXPECT_TRUE(server.Events().empty());
}

// Each value runs as its own test. A kind that either factory learns to make must leave this list.
INSTANTIATE_TEST_SUITE_P(Kinds, UnknownKind, testing::Values(1, -1, 3, 100));

TEST(Factory, SocketClientIsARawSocketClientThatDoesNothingUntilStarted) {
  qztest::RecordingClientListener listener;
  IQZComm* comm = QZComm_CreateClient(COMM_SOCKET, &listener);
  ASSERT_NE(comm, nullptr);
  // Dereferencing gives the object's dynamic type. The name is in its mangled form, where 16 is
  // the length of CRawSocketClient.
  EXPECT_STREQ(typeid(*comm).name(), "16CRawSocketClient");
  EXPECT_EQ(comm->GetState(), STATE_IDLE);
  EXPECT_EQ(comm->IsConnected(0), 0);
  EXPECT_EQ(comm->GetConnectCount(), 0);
  // Release comes before the last check so that events raised during destruction would be recorded
  // too.
  QZComm_Release(comm);
  // Neither construction nor destruction of an unstarted client calls the
  // listener.
  EXPECT_TRUE(listener.Events().empty());
}

TEST(Factory, SocketClientAcceptsANullListener) {
  IQZComm* comm = QZComm_CreateClient(COMM_SOCKET, nullptr);
  ASSERT_NE(comm, nullptr);
  QZComm_Release(comm);
}

TEST(Factory, ReleaseOfNullDoesNothing) { QZComm_Release(nullptr); }

} // namespace
