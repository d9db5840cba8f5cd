// The server's slot table alone, on real sockets: which handles a drop
// closes at once and which it retires, when a retired handle is closed, and
// when its slot is handed out again.
#include <gtest/gtest.h>

#include <functional>

#include "platform/platform.h"
#include "socket/slot_table.h"

namespace {

// A handle is open while the system still knows it as a socket.
bool IsOpen(SOCKET s) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

class Slots : public ::testing::Test {
protected:
  // Every socket is made first, so that a handle closed by the table cannot
  // get its number back from a socket made later in the test.
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
    for (SOCKET& s : sockets_) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_NE(s, INVALID_SOCKET);
    }
  }
  void TearDown() override {
    table_.CloseAllRetired();
    for (int k = 0; k < SlotTable::COUNT; ++k) (void)table_.Drop(k, INVALID_SOCKET, true);
    // The sockets the table never took are still the test's.
    for (int i = 0; i < 12; ++i)
      if (!owned_[i]) closesocket(sockets_[i]);
    WSACleanup();
  }
  static bool Yes() { return true; }
  // Hands socket i to the table; it owns it when it took it.
  int Put(int i, const std::function<bool()>& accepting = Yes) {
    const int k = table_.Add(sockets_[i], accepting);
    if (k > 0) owned_[i] = true;
    return k;
  }

  WSADATA wsa_{};
  SOCKET sockets_[12];
  bool owned_[12] = {};
  SlotTable table_;
};

TEST_F(Slots, AHandleTheWorkerMaySeeIsRetiredUntilItLetsGoAndItsSlotWaits) {
  SOCKET listening = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  table_.WorkerBegins(&listening, &wake);
  ASSERT_EQ(1, Put(0));
  ASSERT_EQ(2, Put(1));
  // A host's drop while the worker's pass set may name the handle.
  EXPECT_TRUE(table_.Drop(1, INVALID_SOCKET, false));
  EXPECT_TRUE(IsOpen(sockets_[0])) << "closed under the worker's pass";
  EXPECT_EQ(1, table_.ClientCount());
  EXPECT_EQ(3, Put(2)) << "slot 1 handed out while retired";
  // The worker is done with its pass: the handle goes, and slot 1 is free.
  table_.DropWorkerHolds();
  EXPECT_FALSE(IsOpen(sockets_[0]));
  EXPECT_EQ(1, Put(3));
  table_.WorkerEnds();
}

TEST_F(Slots, TheWorkersOwnDropAndADropWithoutWorkerCloseAtOnce) {
  SOCKET listening = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  table_.WorkerBegins(&listening, &wake);
  ASSERT_EQ(1, Put(0));
  EXPECT_TRUE(table_.Drop(1, sockets_[0], true));
  EXPECT_FALSE(IsOpen(sockets_[0]));
  EXPECT_EQ(1, Put(1));
  table_.WorkerEnds();
  ASSERT_EQ(2, Put(2));
  EXPECT_TRUE(table_.Drop(2, INVALID_SOCKET, false));
  EXPECT_FALSE(IsOpen(sockets_[2]));
}

TEST_F(Slots, ASendInFlightKeepsItsHandleOpenUntilItEnds) {
  ASSERT_EQ(1, Put(0));
  EXPECT_EQ(sockets_[0], table_.BeginSend(1));
  EXPECT_TRUE(table_.Drop(1, INVALID_SOCKET, false));
  EXPECT_TRUE(IsOpen(sockets_[0])) << "closed under a send in progress";
  EXPECT_EQ(2, Put(1));
  EXPECT_EQ(INVALID_SOCKET, table_.BeginSend(1)) << "a send on an emptied slot";
  table_.EndSend(1);
  EXPECT_FALSE(IsOpen(sockets_[0]));
  EXPECT_EQ(1, Put(2));
  table_.WaitForSends();
}

TEST_F(Slots, NineClientsFillItATenthGetsZeroAndARefusalKeepsNothing) {
  for (int k = 1; k <= 9; ++k) ASSERT_EQ(k, Put(k - 1));
  EXPECT_EQ(9, table_.Connected());
  EXPECT_EQ(0, Put(9));
  EXPECT_TRUE(table_.Drop(4, INVALID_SOCKET, false));
  EXPECT_EQ(-1, Put(9, [] { return false; }));
  EXPECT_EQ(8, table_.ClientCount());
  EXPECT_EQ(INVALID_SOCKET, table_.At(4));
  EXPECT_EQ(4, Put(9));
}

TEST_F(Slots, ADropForAnotherSocketLeavesTheSlotAlone) {
  ASSERT_EQ(1, Put(0));
  EXPECT_FALSE(table_.Drop(1, sockets_[1], true));
  EXPECT_TRUE(table_.Holds(1, sockets_[0]));
  EXPECT_TRUE(table_.Drop(1, sockets_[0], true));
  EXPECT_FALSE(table_.Drop(1, sockets_[0], true));
  EXPECT_EQ(0, table_.ClientCount());
}

TEST_F(Slots, CloseAllRetiredClosesWhatTheWorkerStillSaw) {
  SOCKET listening = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  table_.WorkerBegins(&listening, &wake);
  ASSERT_EQ(1, Put(0));
  EXPECT_TRUE(table_.Drop(1, INVALID_SOCKET, false));
  EXPECT_TRUE(IsOpen(sockets_[0]));
  table_.CloseAllRetired();
  EXPECT_FALSE(IsOpen(sockets_[0]));
  table_.WorkerEnds();
}

} // namespace
