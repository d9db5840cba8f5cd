// The TCP server's own operations: listening, Send, Disconnect, Stop, Start
// again, and the queries, through real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "socket/server_fixture.h"

namespace qztest {
namespace {

// Searching backwards from position 0 can match at the very start only, so the rest of the string
// is not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size check has to come first: with a suffix longer than s the unsigned subtraction would
  // wrap round.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A plain client over IPv6 loopback, or INVALID_SOCKET.
SOCKET ConnectLoopback6(unsigned short port) {
  // The caller owns the returned socket. If the connect fails, the socket is closed here, so
  // INVALID_SOCKET means that nothing is left to close.
  SOCKET s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in6 addr;
  // Zeroing also clears the flow and scope fields, which are not set below.
  std::memset(&addr, 0, sizeof addr);
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

TEST_F(ServerTest, PortTakenByAnotherServerFailsBothListenAttempts) {
  StartServer(0);
  RecordingServerListener other;
  IQZComm* second = QZComm_CreateServer(COMM_SOCKET, &other);
  ASSERT_NE(second, nullptr);
  // The fixture's server already listens on port_, so each attempt of the second server to listen
  // there fails and Start reports the bind error.
  EXPECT_EQ(second->Start(nullptr, port_, nullptr, 0), ERR_BIND);
  // The state reads STATE_STARTED even though Start failed. Whether the server really listens is
  // told by IsConnected(0), the ID of the listening socket.
  EXPECT_EQ(second->GetState(), STATE_STARTED);
  EXPECT_EQ(second->IsConnected(0), 0);
  const std::vector<Event> events = other.Events();
  // There is one log line for each failed attempt, and their texts differ: the first also carries
  // the return value. The size is asserted because both entries are read next.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(StartsWith(events[0].bytes, "bind error ret=-1 err=")) << events[0].bytes;
  EXPECT_TRUE(StartsWith(events[1].bytes, "bind error err=")) << events[1].bytes;
  for (const Event& e : events) {
    EXPECT_EQ(e.level, LOG_ERROR);
    EXPECT_TRUE(EndsWith(e.bytes, "\n"));
    EXPECT_GT(e.bytes.size(), std::strlen("bind error err=\n")) << "no error text";
  }
  other.Clear();
  // Nothing was listening and no client was connected, so Stop has nothing to drop and logs
  // nothing.
  second->Stop();
  EXPECT_TRUE(other.Events().empty());
  QZComm_Release(second);

  // The server that holds the port is unaffected.
  SOCKET c;
  // ConnectClient waits for an OnConnect at listener_, so ID 1 shows that the first server, not
  // the second, took this client.
  EXPECT_EQ(ConnectClient(&c), 1);
}

TEST_F(ServerTest, DualStackListenerTakesIPv4AndIPv6Clients) {
  StartServer(0);
  SOCKET v4;
  ASSERT_EQ(ConnectClient(&v4), 1);
  SOCKET v6 = ConnectLoopback6(port_);
  if (v6 == INVALID_SOCKET) GTEST_SKIP() << "no IPv6 loopback here";
  // This socket was not opened through the fixture's Connect, so it is handed over here for
  // TearDown to close.
  peers_.push_back(v6);
  // The IPv4 client's OnConnect has already been waited for, so the IPv6 client must get the next
  // ID, 2. Both kinds share one range of IDs.
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Connect, 2) == 1; }));

  ASSERT_TRUE(SendAllBytes(v4, "over-v4"));
  ASSERT_TRUE(SendAllBytes(v6, "over-v6"));
  ASSERT_TRUE(listener_.WaitFor(
      [&] { return listener_.ReceivedSize(1) == 7 && listener_.ReceivedSize(2) == 7; }));
  EXPECT_EQ(listener_.Received(1), "over-v4");
  EXPECT_EQ(listener_.Received(2), "over-v6");

  std::string got;
  EXPECT_EQ(server_->Send("to-v6", 5, 2, 1), 5);
  ASSERT_TRUE(RecvExact(v6, 5, &got));
  EXPECT_EQ(got, "to-v6");
}

// Nine clients connecting at once all find room in the listening queue, even
// while the worker is busy and accepts none of them: a queue too short for
// them drops a client's SYN, and that client waits a second or more for its
// retry (for as long as the worker stays busy here).
TEST_F(ServerTest, ListeningQueueHoldsEveryClientTheServerServes) {
  auto gate = std::make_shared<Gate>();
  listener_.hook = [gate](const Event& e) {
    if (e.kind == Ev::Connect && e.clientId == 1) gate->HoldOnce();
  };
  StartServer(0);
  SOCKET first = Connect();
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_TRUE(gate->WaitEntered());

  // The other eight, at once, without blocking: each connect is under way
  // until the system has put the connection in the server's queue.
  constexpr int kOthers = 8;
  SOCKET others[kOthers];
  for (SOCKET& s : others) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    peers_.push_back(s);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
  }
  // Connected means writable with no error pending. The bound is one a
  // dropped SYN outlasts: its retries come 1, 3, 7 and 15 s later, and the
  // queue stays as full as it was while the worker is held.
  int connected = 0;
  bool done[kOthers] = {};
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (connected < kOthers && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kOthers; ++i) {
      if (done[i]) continue;
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(others[i], &writable);
      timeval tv{0, 10000};
      if (select(0, nullptr, &writable, nullptr, &tv) != 1) continue;
      int error = -1;
      socklen_t len = sizeof error;
      ASSERT_EQ(getsockopt(others[i], SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len),
                0);
      ASSERT_EQ(error, 0) << "client " << i;
      done[i] = true;
      ++connected;
    }
  }
  EXPECT_EQ(connected, kOthers);
  gate->open.set_value();
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Connect) == 1 + kOthers; }));
}

TEST_F(ServerTest, SendRefusesBadArgumentsInOrderBeforeSending) {
  StartServer(0);
  SOCKET c;
  ASSERT_EQ(ConnectClient(&c), 1);
  // Each row gives one call and its outcome. The third row is wrong in two ways, length -3 and ID
  // 0, and must report the length. ID 10 lies just above the client slots 1 to 9, while 3 is a
  // valid slot with nobody in it, which is refused without a log line.
  struct Case {
    const char* data;
    int len;
    int clientId;
    int code;
    const char* log; // expected message prefix, or null for none
  };
  const Case cases[] = {
      {nullptr, 5, 1, ERR_SEND_PARAM, "send data error:"},
      {"x", 0, 1, ERR_SEND_PARAM, "send data error:"},
      {"x", -3, 0, ERR_SEND_PARAM, "send data error:"}, // arguments before the ID
      {"x", 1, 0, ERR_CLIENT_ID, "send clientID = 0 break count\n"},
      {"x", 1, 10, ERR_CLIENT_ID, "send clientID = 10 break count\n"},
      {"x", 1, -1, ERR_CLIENT_ID, "send clientID = -1 break count\n"},
      {"x", 1, 3, ERR_CLIENT_CLOSED, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "len " << k.len << " clientId " << k.clientId);
    // Clearing before each call makes the event count below belong to this row alone.
    listener_.Clear();
    EXPECT_EQ(server_->Send(k.data, k.len, k.clientId, 1), k.code);
    const std::vector<Event> events = listener_.Events();
    if (k.log == nullptr) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, Ev::Log);
      EXPECT_EQ(events[0].level, LOG_ERROR);
      EXPECT_TRUE(StartsWith(events[0].bytes, k.log)) << events[0].bytes;
    }
  }
  // Nothing reached the client: the first bytes it gets are the next good send.
  std::string got;
  // TCP keeps the order of bytes, so anything a refused call had sent would arrive ahead of "end"
  // and break the comparison.
  ASSERT_EQ(server_->Send("end", 3, 1, 1), 3);
  ASSERT_TRUE(RecvExact(c, 3, &got));
  EXPECT_EQ(got, "end");
}

TEST_F(ServerTest, SendDeliversBytesAndReportsOnSendOnTheCallersThread) {
  StartServer(0);
  SOCKET c;
  ASSERT_EQ(ConnectClient(&c), 1);
  // Both values of the last Send argument must behave alike here. The value also seeds the
  // pattern, so bytes left over from the first round could not pass for the second.
  for (int sync : {1, 0}) {
    SCOPED_TRACE(sync);
    listener_.Clear();
    const std::string payload = Pattern(50000, static_cast<unsigned>(sync));
    EXPECT_EQ(server_->Send(payload.data(), static_cast<int>(payload.size()), 1, sync),
              static_cast<int>(payload.size()));
    std::string got;
    ASSERT_TRUE(RecvExact(c, payload.size(), &got));
    EXPECT_EQ(got, payload);
    // The events are read without a wait, since OnSend runs on this thread before Send returns.
    // All 50000 bytes are reported in one event, however many socket writes they took.
    const std::vector<Event> events = listener_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Ev::Send);
    EXPECT_EQ(events[0].clientId, 1);
    EXPECT_EQ(events[0].bytes, payload);
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  }
}

TEST_F(ServerTest, FailedSendDropsTheClientWithoutOnDisconnect) {
  // The worker is held inside OnConnect, so that it cannot notice the reset
  // first and report it as a failed read.
  auto gate = std::make_shared<Gate>();
  listener_.hook = [gate](const Event& e) {
    if (e.kind == Ev::Connect && e.clientId == 1) gate->HoldOnce();
  };
  StartServer(0);
  SOCKET c = Connect();
  ASSERT_NE(c, INVALID_SOCKET);
  ASSERT_TRUE(gate->WaitEntered());
  ResetPeer(c);

  // Sends until one fails on the reset connection: the first ones may still
  // find room, however long the reset takes to reach the server's socket.
  int result = 0;
  const std::string chunk(4096, 'z');
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (result >= 0 && std::chrono::steady_clock::now() < until) {
    result = server_->Send(chunk.data(), static_cast<int>(chunk.size()), 1, 1);
    if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(result, ERR_SEND_FAILED);
  const int failure = IndexOf(Ev::Log, 0, "id=1 fd=");
  ASSERT_GE(failure, 0);
  EXPECT_TRUE(
      EndsWith(listener_.Events()[static_cast<std::size_t>(failure)].bytes, " send error!\n"));
  EXPECT_GT(IndexOf(Ev::Log, 0, DisconnectLine(1)), failure);
  EXPECT_EQ(server_->IsConnected(1), 0);
  EXPECT_EQ(server_->GetConnectCount(), 0);
  EXPECT_EQ(Queries()->GetClientCount(), 0);
  EXPECT_EQ(server_->Send("x", 1, 1, 1), ERR_CLIENT_CLOSED);

  gate->open.set_value();
  // Once the worker goes on, the freed slot 1 takes the next client, and the
  // dropped one was passed over without a word.
  SOCKET next;
  EXPECT_EQ(ConnectClient(&next), 1);
  EXPECT_EQ(listener_.Count(Ev::Disconnect), 0);
}

TEST_F(ServerTest, DisconnectIgnoresBadIdsAndZeroEndsListeningOnly) {
  StartServer(0);
  SOCKET c;
  ASSERT_EQ(ConnectClient(&c), 1);
  listener_.Clear();
  // 42, -1 and 10 are outside the ID range, and 5 is a valid slot without a client. None of them
  // may change or log anything.
  for (int id : {42, -1, 10, 5}) server_->Disconnect(id);
  EXPECT_TRUE(listener_.Events().empty());

  // ID 0 names the listening socket. The line is logged before the call returns, so the events can
  // be read at once.
  server_->Disconnect(0);
  const std::vector<Event> events = listener_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, DisconnectLine(0));
  EXPECT_EQ(events[0].level, LOG_INFO);
  EXPECT_EQ(server_->IsConnected(0), 0);
  EXPECT_EQ(server_->IsConnected(1), 1);
  EXPECT_EQ(Queries()->GetClientCount(), 1);

  // The client goes on being read and written.
  ASSERT_TRUE(SendAllBytes(c, "still here"));
  // The worker must keep waiting on the remaining client after its listening socket has gone.
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(1) == 10; }));
  EXPECT_EQ(listener_.Received(1), "still here");
  std::string got;
  ASSERT_EQ(server_->Send("ok", 2, 1, 0), 2);
  ASSERT_TRUE(RecvExact(c, 2, &got));

  // Nobody new gets in: refused, or at most taken into a dying backlog.
  SOCKET late = Connect();
  if (late != INVALID_SOCKET) {
    EXPECT_TRUE(WaitPeerClosed(late));
  }
  // The list was cleared after client 1 had connected, so a count of 0 means that no later client
  // was announced.
  EXPECT_EQ(listener_.Count(Ev::Connect), 0);
}

TEST_F(ServerTest, StopDropsListenerFirstThenClientsAndStartListensAgain) {
  StartServer(0);
  SOCKET a, b;
  ASSERT_EQ(ConnectClient(&a), 1);
  ASSERT_EQ(ConnectClient(&b), 2);
  // This is read while the server runs, so it includes the server's own reference, which Stop has
  // to give back.
  const int references = SocketLayerReferences();
  listener_.Clear();
  server_->Stop();

  const std::vector<std::string> expected = {DisconnectLine(0), DisconnectLine(1),
                                             DisconnectLine(2)};
  EXPECT_EQ(listener_.Logs(), expected);
  // Logs holds log lines only; comparing the total as well shows that Stop raises no OnDisconnect
  // for the two clients.
  EXPECT_EQ(listener_.Events().size(), expected.size()) << "no other event";
  EXPECT_EQ(server_->GetConnectCount(), 0);
  EXPECT_EQ(Queries()->GetClientCount(), 0);
  EXPECT_EQ(server_->GetState(), STATE_STARTED);
  EXPECT_EQ(server_->IsConnected(0), 0);
  EXPECT_TRUE(WaitPeerClosed(a));
  EXPECT_TRUE(WaitPeerClosed(b));
  EXPECT_EQ(SocketLayerReferences(), references - 1);

  listener_.Clear();
  server_->Stop();
  EXPECT_TRUE(listener_.Events().empty()) << "a second Stop is quiet";

  // The same port at once, and IDs from 1 again.
  ASSERT_EQ(server_->Start(nullptr, port_, nullptr, 0), ERR_OK);
  EXPECT_EQ(server_->IsConnected(0), 1);
  SOCKET c;
  EXPECT_EQ(ConnectClient(&c), 1);
}

// A Stop made inside the server's own OnSend drops the client while that Send
// still holds its handle, which it closes only as it leaves. The socket layer
// must not be given back before that: on Windows the last reference resets
// every socket of the process, and the late close would then hit whichever
// socket got that handle's value. The reference goes back with the host's
// next Stop, once the Send has left.
TEST_F(ServerTest, StopInsideOnSendKeepsTheSocketLayerUntilTheSendHasLeft) {
  // OnSend runs on this thread, inside the Send below.
  std::atomic<int> inside{-1};
  listener_.hook = [&](const Event& e) {
    if (e.kind != Ev::Send || inside.load() != -1) return;
    server_->Stop();
    inside = SocketLayerReferences();
  };
  StartServer(0);
  SOCKET a;
  ASSERT_EQ(ConnectClient(&a), 1);
  const int references = SocketLayerReferences();
  EXPECT_EQ(server_->Send("abc", 3, 1, 1), 3);
  EXPECT_EQ(inside.load(), references) << "given back under the Send's handle";
  EXPECT_TRUE(WaitPeerClosed(a));
  server_->Stop();
  EXPECT_EQ(SocketLayerReferences(), references - 1);
}

TEST_F(ServerTest, StopAndReleaseWithoutStartOrTwiceAreQuiet) {
  // Read before either server exists, this is the level to which the last Release has to return.
  const int references = SocketLayerReferences();
  IQZComm* idle = QZComm_CreateServer(COMM_SOCKET, &listener_);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->GetState(), STATE_IDLE);
  // Neither Stop has anything to undo, because the server was created but not started.
  idle->Stop();
  idle->Stop();
  QZComm_Release(idle);
  IQZComm* never = QZComm_CreateServer(COMM_SOCKET, nullptr);
  QZComm_Release(never);
  EXPECT_TRUE(listener_.Events().empty());

  StartServer(0);
  server_->Stop();
  listener_.Clear();
  server_->Stop();
  QZComm_Release(server_);
  // The pointer is cleared so that TearDown does not release the same server a second time.
  server_ = nullptr;
  EXPECT_TRUE(listener_.Events().empty());
  EXPECT_EQ(SocketLayerReferences(), references);
}

TEST_F(ServerTest, StartOnAServingServerStopsItFirst) {
  StartServer(0);
  SOCKET old;
  ASSERT_EQ(ConnectClient(&old), 1);
  const int references = SocketLayerReferences();
  // Start does the work of Stop first, so both Disconnect lines appear and the old client sees its
  // connection end.
  ASSERT_EQ(server_->Start(nullptr, port_, nullptr, 0), ERR_OK);
  EXPECT_GE(IndexOf(Ev::Log, 0, DisconnectLine(0)), 0);
  EXPECT_GE(IndexOf(Ev::Log, 0, DisconnectLine(1)), 0);
  EXPECT_TRUE(WaitPeerClosed(old));
  // One worker and one socket layer reference, as after the first Start.
  EXPECT_EQ(SocketLayerReferences(), references);
  SOCKET c;
  EXPECT_EQ(ConnectClient(&c), 1);
  EXPECT_EQ(server_->GetConnectCount(), 1);
}

TEST_F(ServerTest, StartAfterTheListeningSocketWasDroppedServesAgain) {
  StartServer(0);
  const int references = SocketLayerReferences();
  // With no client, dropping the listening socket leaves the worker only its
  // wake socket to wait on: it waits on, without failing, until the next
  // Start ends it.
  server_->Disconnect(0);
  EXPECT_EQ(server_->GetState(), STATE_STARTED);
  // The shut-down listening socket wakes the worker, which goes round to its
  // next wait; nothing shows that it got there, so a worker that would fail
  // that wait is given a moment to do so, and looked at again once the Start
  // below has joined it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(IndexOf(Ev::Log, 0, "select failed err="), -1);

  ASSERT_EQ(server_->Start(nullptr, port_, nullptr, 0), ERR_OK);
  EXPECT_EQ(IndexOf(Ev::Log, 0, "select failed err="), -1);
  EXPECT_EQ(SocketLayerReferences(), references);
  SOCKET c;
  EXPECT_EQ(ConnectClient(&c), 1);
}

// Polls a query of a server that has no listener to wait on.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(ServerTest, ServerWithoutListenerStillServes) {
  IQZComm* quiet = QZComm_CreateServer(COMM_SOCKET, nullptr);
  ASSERT_NE(quiet, nullptr);
  unsigned short port = 0;
  // StartServer would attach the recording listener, so its retry is repeated here: a port that
  // was free a moment ago may be taken before Start binds it.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const unsigned short candidate = UnusedLoopbackPort();
    if (quiet->Start(nullptr, candidate, nullptr, 0) == ERR_OK) port = candidate;
  }
  ASSERT_NE(port, 0);
  SOCKET c = ConnectLoopback(port);
  ASSERT_NE(c, INVALID_SOCKET);
  // Being in this list is also what makes ClosePeer below work, since it closes only sockets that
  // it finds there.
  peers_.push_back(c);
  // Without a listener there is no OnConnect to wait for, so the count is polled until the client
  // is in and can be sent to as ID 1.
  ASSERT_TRUE(Eventually([&] { return quiet->GetConnectCount() == 1; }));
  // The server has to take in these bytes with nobody to hand them to, and still go on serving the
  // client.
  ASSERT_TRUE(SendAllBytes(c, "unheard"));
  std::string got;
  EXPECT_EQ(quiet->Send("reply", 5, 1, 0), 5);
  ASSERT_TRUE(RecvExact(c, 5, &got));
  EXPECT_EQ(got, "reply");
  ClosePeer(c);
  EXPECT_TRUE(Eventually([&] { return quiet->GetConnectCount() == 0; }));
  // The fixture knows only server_, so this server is released by the test itself.
  QZComm_Release(quiet);
}

} // namespace
} // namespace qztest
