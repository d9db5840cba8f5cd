// The TCP server's worker: accepting, reading in both modes, dropping, and
// the server being stopped or released from inside its own listener calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process_usage.h"
#include "socket/server_fixture.h"
#include "support/wine.h"

namespace qztest {
namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  // A string shorter than the suffix is ruled out first, which keeps the unsigned difference below
  // from wrapping.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sends all of `bytes` through a library client, whose socket does not block:
// a partial count means "try the rest again".
bool ClientSendAll(IQZComm* client, const std::string& bytes) {
  // The deadline covers the whole transfer, not each piece of it.
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = client->Send(bytes.data() + done, static_cast<int>(bytes.size() - done), 0, 1);
    if (n < 0 || std::chrono::steady_clock::now() > until) return false;
    // A count of 0 means that the socket has no room at the moment; the pause lets the server read
    // before the next try. done then stays put and the same bytes are offered again.
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TEST_F(ServerTest, IdsGoToTheLowestFreeSlotAndEventsComeInOrder) {
  StartServer(0);
  SOCKET c[3];
  for (int i = 0; i < 3; ++i) {
    // ConnectClient returns after OnConnect, so each client has its slot before the next one
    // connects and the IDs come out as 1, 2, 3.
    ASSERT_EQ(ConnectClient(&c[i]), i + 1);
  }
  for (int k = 1; k <= 3; ++k) {
    // The socket number in the line is not known here, so the line is found by its start and its
    // end, with the number left open between them.
    const std::vector<Event> events = listener_.Events();
    int line = -1;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == Ev::Log &&
          events[i].bytes.rfind(Line("new client conneted. fd="), 0) == 0 &&
          EndsWith(events[i].bytes, " clientID=" + std::to_string(k) + "\n")) {
        EXPECT_EQ(events[i].level, LOG_INFO);
        line = static_cast<int>(i);
      }
    ASSERT_GE(line, 0) << "no new-client line for " << k;
    // The log line has to come before the OnConnect call for the same client.
    EXPECT_LT(line, IndexOf(Ev::Connect, k));
  }

  // c[1] is the client with ID 2. Its leaving must show as three steps in this order: the read
  // failure line, the Disconnect line, then OnDisconnect.
  ClosePeer(c[1]);
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Disconnect, 2) == 1; }));
  const int failed = IndexOf(Ev::Log, 0, "read  failed err=");
  const int dropped = IndexOf(Ev::Log, 0, DisconnectLine(2));
  ASSERT_GE(failed, 0);
  EXPECT_LT(failed, dropped);
  EXPECT_LT(dropped, IndexOf(Ev::Disconnect, 2));
  EXPECT_EQ(listener_.Events()[static_cast<std::size_t>(failed)].level, LOG_ERROR);
  EXPECT_EQ(server_->GetConnectCount(), 2);

  SOCKET next;
  // Slots 1 and 3 are still taken, so the freed slot 2 is the lowest one and is used before 4.
  EXPECT_EQ(ConnectClient(&next), 2);
  EXPECT_EQ(Queries()->GetClientCount(), 3);

  // Every event of the loop came from one worker, not from this thread.
  std::thread::id worker;
  for (const Event& e : listener_.Events()) {
    // Log lines are left out because the server also writes them from the host's own calls; a
    // failed Send, for one, logs on the caller's thread.
    if (e.kind == Ev::Log) continue;
    // A default-constructed id belongs to no thread, so here it means that no event has been seen
    // yet.
    if (worker == std::thread::id()) worker = e.thread;
    EXPECT_EQ(e.thread, worker);
  }
  EXPECT_NE(worker, std::this_thread::get_id());
}

// A server with a client and nothing to read sleeps in its worker's wait:
// over a second it wakes at most a few hundred times and uses little CPU time.
TEST_F(ServerTest, IdleWorkerSleepsBetweenItsPasses) {
  if (VoluntaryContextSwitches() < 0) GTEST_SKIP() << "wake-ups are counted on Linux only";
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(ConnectClient(&s), 1);
  const IdleUsage idle = UsageWhileSleeping(1s);
  EXPECT_LT(idle.wakeups, kIdleWakeupsPerSecond);
  EXPECT_LT(idle.cpuMicros, kIdleCpuMicrosPerSecond);
  ASSERT_TRUE(SendAllBytes(s, "after"));
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(1) == 5; }));
  EXPECT_EQ(listener_.Received(1), "after");
}

TEST_F(ServerTest, TenthClientIsAcceptedAndClosed) {
  StartServer(0);
  SOCKET c[9];
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(ConnectClient(&c[i]), i + 1);
  }
  // The connect itself succeeds, since the system completes it before the server looks at it. The
  // server then finds no free slot among its nine and closes the socket.
  SOCKET tenth = Connect();
  ASSERT_NE(tenth, INVALID_SOCKET);
  EXPECT_TRUE(WaitPeerClosed(tenth));
  // The close and the log line reach the test by different ways, so the line needs a wait of its
  // own.
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.HasLog("error! AddConnect failed.\n"); }));
  EXPECT_EQ(
      listener_
          .Events()[static_cast<std::size_t>(IndexOf(Ev::Log, 0, "error! AddConnect failed.\n"))]
          .level,
      LOG_ERROR);
  EXPECT_EQ(listener_.Count(Ev::Connect), 9);
  EXPECT_EQ(server_->GetConnectCount(), 9);

  // The nine go on.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(SendAllBytes(c[i], std::string(1, static_cast<char>('a' + i))));
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize() == 9; }));
  for (int k = 1; k <= 9; ++k)
    EXPECT_EQ(listener_.Received(k), std::string(1, static_cast<char>('a' + k - 1)));
  EXPECT_EQ(listener_.Count(Ev::Disconnect), 0);
}

TEST_F(ServerTest, NineLibraryClientsExchangeBytesBothWaysAtOnce) {
  StartServer(0);
  constexpr int kClients = 9;
  constexpr std::size_t kBytes = 300000;
  RecordingClientListener events[kClients];
  IQZComm* clients[kClients] = {};
  for (int i = 0; i < kClients; ++i) {
    clients[i] = QZComm_CreateClient(COMM_SOCKET, &events[i]);
    ASSERT_EQ(clients[i]->Start("127.0.0.1", port_, nullptr, 65536), ERR_OK);
    // Waiting here ties clients[i] to ID i + 1, on which all the later checks rely.
    ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Connect, i + 1) == 1; }));
  }

  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < kClients; ++i)
    senders.emplace_back([&, i] {
      if (ClientSendAll(clients[i], Pattern(kBytes, static_cast<unsigned>(i + 1)))) ++sent;
    });
  for (int k = 1; k <= kClients; ++k) {
    // The seeds are 101 to 109 downwards and 1 to 9 upwards, so data that crossed between clients
    // or directions would not match.
    const std::string down = Pattern(kBytes, static_cast<unsigned>(100 + k));
    EXPECT_EQ(server_->Send(down.data(), static_cast<int>(down.size()), k, 1),
              static_cast<int>(kBytes));
  }
  // The threads use clients and sent, so they must end before the results are read and the clients
  // released.
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(sent.load(), kClients);

  for (int i = 0; i < kClients; ++i) {
    const int k = i + 1;
    // Waiting for at least kBytes lets surplus bytes through to the comparison below, which then
    // fails on them.
    EXPECT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(k) >= kBytes; }));
    EXPECT_TRUE(events[i].WaitFor([&] { return events[i].ReceivedSize() >= kBytes; }));
    // The strings are compared inside EXPECT_TRUE, so a mismatch prints the client's ID and not
    // two texts of 300000 bytes.
    EXPECT_TRUE(listener_.Received(k) == Pattern(kBytes, static_cast<unsigned>(k))) << k;
    EXPECT_TRUE(events[i].Received() == Pattern(kBytes, static_cast<unsigned>(100 + k))) << k;
  }
  for (IQZComm* client : clients) QZComm_Release(client);
  EXPECT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Disconnect) == kClients; }));
}

TEST_F(ServerTest, SingleReadsDeliverMoreThanOneMiBInOrder) {
  StartServer(0);
  SOCKET c;
  ASSERT_EQ(ConnectClient(&c), 1);
  const std::string payload = Pattern(3 * 1048576 + 7, 5);
  // The payload of 3145735 bytes is more than one read may take, and a blocking send may have to
  // wait for the server to read, so it runs beside the wait below.
  std::thread sender([&] { SendAllBytes(c, payload); });
  const bool all = listener_.WaitFor([&] { return listener_.ReceivedSize(1) >= payload.size(); });
  if (!all) ResetPeer(c); // unblocks the sender
  sender.join();
  ASSERT_TRUE(all);
  int reads = 0;
  for (const Event& e : listener_.Events()) {
    if (e.kind != Ev::Recv) continue;
    ++reads;
    EXPECT_EQ(e.clientId, 1);
    EXPECT_LE(e.bytes.size(), 1048576u);
  }
  // No read may exceed 1048576 bytes, and the payload is 7 bytes more than three such reads, so
  // there must be at least four.
  EXPECT_GT(reads, 3);
  EXPECT_TRUE(listener_.Received(1) == payload);
}

struct GatherCase {
  const char* name;
  int packetSize;
  std::size_t sent;                // bytes the client sends before it closes
  std::vector<std::size_t> chunks; // the OnRecv sizes, or empty for any
};

// With this the test framework prints a case by its name rather than by the raw bytes of the
// struct.
void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

class GatherTest : public ServerTest, public testing::WithParamInterface<GatherCase> {};

TEST_P(GatherTest, PacketsAreWholeUntilTheClose) {
  const GatherCase& k = GetParam();
  StartServer(k.packetSize);
  SOCKET c;
  ASSERT_EQ(ConnectClient(&c), 1);
  const std::string payload = Pattern(k.sent, 9);
  std::thread sender([&] {
    SendAllBytes(c, payload);
    ClosePeer(c);
  });
  const bool closed = listener_.WaitFor([&] { return listener_.Count(Ev::Disconnect, 1) == 1; });
  sender.join();
  ASSERT_TRUE(closed);
  std::vector<std::size_t> sizes;
  for (const Event& e : listener_.Events())
    if (e.kind == Ev::Recv) sizes.push_back(e.bytes.size());
  if (!k.chunks.empty()) {
    EXPECT_EQ(sizes, k.chunks);
  }
  EXPECT_TRUE(listener_.Received(1) == payload);
  const int failed = IndexOf(Ev::Log, 0, "read  failed err=");
  ASSERT_GE(failed, 0);
  EXPECT_EQ(listener_.Events()[static_cast<std::size_t>(failed)].level, LOG_ERROR);
  EXPECT_LT(failed, IndexOf(Ev::Log, 0, DisconnectLine(1)));
  EXPECT_LT(IndexOf(Ev::Log, 0, DisconnectLine(1)), IndexOf(Ev::Disconnect, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GatherTest,
    testing::Values(GatherCase{"CloseMidPacketGivesAShortLast", 100, 250, {100, 100, 50}},
                    GatherCase{"CloseOneByteIntoAPacketGivesThatByte", 100, 201, {100, 100, 1}},
                    GatherCase{"ExactMultipleHasNoShortLast", 100, 300, {100, 100, 100}},
                    GatherCase{"SizeAboveTheCapIsCapped", 1048577, 1048586, {1048576, 10}},
                    // Areas are whole pages, so a read can end inside the next
                    // packet, whose start must then move to the area's start.
                    GatherCase{"LargeSizeKeepsTheRestOfAPacket",
                               70000,
                               3 * 70000 + 123,
                               {70000, 70000, 70000, 123}},
                    GatherCase{"NegativeSizeReadsSingly", -5, 3000, {}}),
    [](const testing::TestParamInfo<GatherCase>& p) { return p.param.name; });

TEST_F(ServerTest, ClientStalledMidPacketHoldsUpNobody) {
  StartServer(1000);
  SOCKET a, b;
  ASSERT_EQ(ConnectClient(&a), 1);
  ASSERT_EQ(ConnectClient(&b), 2);
  const std::string first = Pattern(1000, 1);
  // Half a packet is not delivered; the server keeps it until the rest arrives and must not wait
  // for it in a way that blocks the others.
  ASSERT_TRUE(SendAllBytes(a, first.substr(0, 500)));
  const std::string other = Pattern(5000, 2);
  ASSERT_TRUE(SendAllBytes(b, other));
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(2) == other.size(); }));
  // Only client 2 has whole packets so far, so its 5000 bytes must have come as five events of
  // 1000.
  for (const Event& e : listener_.Events())
    if (e.kind == Ev::Recv) {
      EXPECT_EQ(e.bytes.size(), 1000u);
    }
  EXPECT_TRUE(listener_.Received(2) == other);

  SOCKET c;
  EXPECT_EQ(ConnectClient(&c), 3) << "new connections still come in";
  EXPECT_EQ(listener_.Count(Ev::Recv, 1), 0);

  // The rest of the stalled packet completes it, bytes in order.
  ASSERT_TRUE(SendAllBytes(a, first.substr(500)));
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(1) == first.size(); }));
  // The two halves are reported as one packet of 1000, not as two events.
  EXPECT_EQ(listener_.Count(Ev::Recv, 1), 1);
  EXPECT_TRUE(listener_.Received(1) == first);

  // Stalled again, Stop still ends the server; the incomplete packet goes.
  ASSERT_TRUE(SendAllBytes(a, first.substr(0, 300)));
  // The 300 bytes kept for client 1 are dropped and not delivered as a short packet, so its OnRecv
  // count stays at 1. A short packet is for a close by the client.
  server_->Stop();
  EXPECT_EQ(listener_.Count(Ev::Recv, 1), 1);
  EXPECT_EQ(server_->GetConnectCount(), 0);
  EXPECT_TRUE(WaitPeerClosed(a));
}

TEST_F(ServerTest, ReadyClientsAreReadInIdOrderBeforeTheAccept) {
  auto gate = std::make_shared<Gate>();
  // Holding the worker inside client 2's OnConnect keeps it from looking at any socket until the
  // test has prepared all three.
  listener_.hook = [gate](const Event& e) {
    if (e.kind == Ev::Connect && e.clientId == 2) gate->HoldOnce();
  };
  StartServer(0);
  SOCKET a;
  ASSERT_EQ(ConnectClient(&a), 1);
  SOCKET b = Connect();
  ASSERT_NE(b, INVALID_SOCKET);
  ASSERT_TRUE(gate->WaitEntered());
  // While the worker is held, both clients send (2 first) and a third one
  // connects, so that the next pass finds all three ready.
  ASSERT_TRUE(SendAllBytes(b, "two"));
  ASSERT_TRUE(SendAllBytes(a, "one"));
  SOCKET c = Connect();
  ASSERT_NE(c, INVALID_SOCKET);
  gate->open.set_value();
  ASSERT_TRUE(listener_.WaitFor(
      [&] { return listener_.Count(Ev::Connect, 3) == 1 && listener_.ReceivedSize() == 6; }));
  // The wait above has made sure that all three events exist, so none of these indexes is -1.
  EXPECT_LT(IndexOf(Ev::Recv, 1), IndexOf(Ev::Recv, 2));
  EXPECT_LT(IndexOf(Ev::Recv, 2), IndexOf(Ev::Connect, 3));
}

TEST_F(ServerTest, StopFromInsideAListenerCallDoesNotWaitForItself) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The flag lets the hook stop the server just once, since the hook stays in place for the server
  // that is started again below.
  listener_.hook = [this, stopped](const Event& e) {
    if (e.kind == Ev::Recv && !stopped->exchange(true)) server_->Stop();
  };
  StartServer(0);
  const int references = SocketLayerReferences();
  SOCKET a;
  ASSERT_EQ(ConnectClient(&a), 1);
  ASSERT_TRUE(SendAllBytes(a, "x"));
  // Stop runs on the worker here, not on this thread, so its log lines have to be waited for.
  ASSERT_TRUE(listener_.WaitFor(
      [&] { return listener_.HasLog(DisconnectLine(0)) && listener_.HasLog(DisconnectLine(1)); }));
  EXPECT_TRUE(WaitPeerClosed(a));
  EXPECT_EQ(server_->IsConnected(0), 0);
  // As with a Stop from outside, the client that is dropped gets no OnDisconnect.
  EXPECT_EQ(listener_.Count(Ev::Disconnect), 0);

  // The host goes on with it: a new Start joins the old worker first.
  ASSERT_EQ(server_->Start(nullptr, port_, nullptr, 0), ERR_OK);
  SOCKET b;
  EXPECT_EQ(ConnectClient(&b), 1);
  QZComm_Release(server_);
  server_ = nullptr;
  // The earlier count was taken with one server running, so after the release it must be lower by
  // exactly one.
  EXPECT_EQ(SocketLayerReferences(), references - 1);
}

TEST_F(ServerTest, StartFromInsideAListenerCallIsRefused) {
  // The promise carries the result from the worker, where Start is called, to the test's thread.
  struct Attempt {
    std::promise<int> result;
    std::atomic<bool> tried{false};
  };
  auto attempt = std::make_shared<Attempt>();
  listener_.hook = [this, attempt](const Event& e) {
    // tried is needed because the second byte, "y", runs the hook again, and a promise can be set
    // only once.
    if (e.kind == Ev::Recv && !attempt->tried.exchange(true))
      attempt->result.set_value(server_->Start(nullptr, port_, nullptr, 0));
  };
  StartServer(0);
  SOCKET a;
  ASSERT_EQ(ConnectClient(&a), 1);
  ASSERT_TRUE(SendAllBytes(a, "x"));
  std::future<int> refused = attempt->result.get_future();
  ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(refused.get(), ERR_SOCKET);
  // The refusal is logged as well as returned.
  EXPECT_GE(IndexOf(Ev::Log, 0, Line("Start refused")), 0);
  // Nothing of the running server was touched.
  ASSERT_TRUE(SendAllBytes(a, "y"));
  // Two bytes in all, "x" and then "y", show that the same connection is still being read after
  // the refusal.
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(1) == 2; }));
  EXPECT_EQ(server_->IsConnected(0), 1);
  EXPECT_EQ(server_->GetConnectCount(), 1);
}

struct ReleaseCase {
  const char* name;
  Ev kind;
  const char* logPrefix; // for Ev::Log: the line whose OnLog releases
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseInsideTest : public ServerTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseInsideTest, ReleaseFromInsideAListenerCallLeavesNothingBehind) {
  const ReleaseCase& k = GetParam();
  // This is taken before the server and the peer exist, so the count can return to it only when
  // both have given back all they opened.
  const int descriptors = OpenDescriptors();
  struct Release {
    std::atomic<bool> fired{false};
    std::atomic<bool> released{false};
    std::atomic<int> lateCalls{0};
    std::promise<void> done;
  };
  auto r = std::make_shared<Release>();
  listener_.hook = [this, r, k](const Event& e) {
    // This test comes first, so any call after the release is counted and goes no further, in
    // particular not to the deleted server.
    if (r->released.load()) {
      ++r->lateCalls;
      return;
    }
    if (e.kind != k.kind) return;
    // The text is searched for in the whole line, since some lines begin with the server's address
    // and others, such as the read failure, do not.
    if (k.kind == Ev::Log && e.bytes.find(k.logPrefix) == std::string::npos) return;
    // Listener calls made while the release below is running find fired already set and return, so
    // the server is released only once.
    if (r->fired.exchange(true)) return;
    QZComm_Release(server_);
    r->released.store(true);
    // The promise is set last: when the test wakes, released is already true.
    r->done.set_value();
  };
  StartServer(0);
  const int references = SocketLayerReferences();
  // Connect is used and not ConnectClient, because a release on the new-client line comes before
  // OnConnect, for which ConnectClient would wait in vain.
  SOCKET a = Connect();
  ASSERT_NE(a, INVALID_SOCKET);
  if (k.kind == Ev::Recv) {
    ASSERT_TRUE(SendAllBytes(a, "x"));
  }
  // The drop cases need the client to go away first: OnDisconnect itself, the read failure line
  // and the Disconnect line.
  const bool peerLeaves =
      k.kind == Ev::Disconnect || (k.kind == Ev::Log && std::string(k.logPrefix) != "new client");
  if (peerLeaves) {
    ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Connect) == 1; }));
    ClosePeer(a);
  }
  ASSERT_EQ(r->done.get_future().wait_for(kWait), std::future_status::ready);
  // The hook has already released the server, so TearDown must not see the pointer again.
  server_ = nullptr;
  // In these two cases, OnConnect and OnRecv, the client is still open, so the release has to
  // close the server's side of it.
  if (k.kind != Ev::Disconnect && k.kind != Ev::Log) {
    EXPECT_TRUE(WaitPeerClosed(a));
  }
  // The peer's own socket must be gone before the descriptors are counted, because the first count
  // was taken before it was opened.
  ClosePeer(a);

  // The worker let go inside its own listener call gives back what it still
  // holds once that call has returned, a moment after the hook's promise.
  const auto settled = [&] {
    return SocketLayerReferences() == references - 1 &&
           (descriptors < 0 || OpenDescriptors() == descriptors);
  };
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!settled() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Checked after the settling loop, so a worker that still called the listener would have had
  // time to do so.
  EXPECT_EQ(r->lateCalls.load(), 0);
  EXPECT_EQ(SocketLayerReferences(), references - 1);
  if (descriptors >= 0) {
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// The cases cover the calls in a client's life: the new-client line, OnConnect, OnRecv, then the
// read failure line, the Disconnect line and OnDisconnect. The worker must stop cleanly after each
// of them.
INSTANTIATE_TEST_SUITE_P(
    Calls, ReleaseInsideTest,
    testing::Values(ReleaseCase{"OnConnect", Ev::Connect, ""}, ReleaseCase{"OnRecv", Ev::Recv, ""},
                    ReleaseCase{"OnDisconnect", Ev::Disconnect, ""},
                    ReleaseCase{"OnLogOfNewClient", Ev::Log, "new client"},
                    ReleaseCase{"OnLogOfReadFailure", Ev::Log, "read  failed"},
                    ReleaseCase{"OnLogOfDrop", Ev::Log, "Disconnect clientID=1"}),
    [](const testing::TestParamInfo<ReleaseCase>& p) { return p.param.name; });

TEST_F(ServerTest, ServesClientsAboveDescriptor1024) {
  // A POSIX system gives out the lowest free number, so 1100 open sockets push those opened later
  // above 1024.
  std::vector<SOCKET> filler;
  while (filler.size() < 1100) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // The process may not be allowed this many; the test then closes what it has and is skipped.
    if (s == INVALID_SOCKET) break;
    filler.push_back(s);
  }
  const bool enough = filler.size() == 1100;
  if (enough) {
    StartServer(0);
    SOCKET a, b;
    EXPECT_EQ(ConnectClient(&a), 1);
    EXPECT_EQ(ConnectClient(&b), 2);
    // The accepted sockets' numbers are in their new-client lines; where
    // handles are descriptors, they lie above the 1024 of a POSIX fd_set.
    for (const std::string& line : listener_.Logs()) {
      if (OpenDescriptors() < 0) break;
      const std::size_t at = line.find("fd=");
      if (at != std::string::npos) {
        // The number starts three characters after the match, behind "fd=", and stoi stops at the
        // first character that is not a digit.
        EXPECT_GT(std::stoi(line.substr(at + 3)), 1024) << line;
      }
    }
    ASSERT_TRUE(SendAllBytes(b, "high"));
    ASSERT_TRUE(listener_.WaitFor([&] { return listener_.ReceivedSize(2) == 4; }));
    EXPECT_EQ(listener_.Received(2), "high");
    std::string got;
    ASSERT_EQ(server_->Send("back", 4, 1, 1), 4);
    ASSERT_TRUE(RecvExact(a, 4, &got));
    EXPECT_EQ(got, "back");
  }
  // The sockets are closed before the skip, since GTEST_SKIP leaves the function at once.
  for (SOCKET s : filler) closesocket(s);
  if (!enough) GTEST_SKIP() << "cannot open 1100 sockets here";
}

TEST_F(ServerTest, ConnectDisconnectCyclesLeaveTheDescriptorCountUnchanged) {
  const int before = OpenDescriptors();
  if (before < 0) GTEST_SKIP() << "descriptors are not listed here";
  StartServer(0);
  // This level, with the server running and no client, is the one to which every finished cycle
  // should lead back.
  const int serving = OpenDescriptors();
  int peerCloses = 0;
  for (int i = 0; i < 40; ++i) {
    SOCKET c;
    // Getting ID 1 in each cycle shows that the previous client's slot was freed in time,
    // whichever side ended the connection.
    ASSERT_EQ(ConnectClient(&c), 1) << "cycle " << i;
    if (i % 2 == 0) {
      // The client leaves; the worker drops it.
      ClosePeer(c);
      ++peerCloses;
      // Only the 20 even cycles raise OnDisconnect; a drop by the host does not, so the count is
      // compared with peerCloses and not with i.
      ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Disconnect) == peerCloses; }));
    } else {
      // The host drops it.
      server_->Disconnect(1);
      EXPECT_TRUE(WaitPeerClosed(c));
      ClosePeer(c);
    }
  }
  // A last client passes through once the worker has let go of every handle.
  SOCKET last;
  ASSERT_EQ(ConnectClient(&last), 1);
  ClosePeer(last);
  // With the last client the expected total is 21.
  ASSERT_TRUE(listener_.WaitFor([&] { return listener_.Count(Ev::Disconnect) == peerCloses + 1; }));
  EXPECT_EQ(OpenDescriptors(), serving);
  QZComm_Release(server_);
  server_ = nullptr;
  // Releasing the server must also give back its listening socket and whatever else Start opened.
  EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
} // namespace qztest
