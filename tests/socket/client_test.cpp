// The TCP client endpoint against a test-side loopback peer: deliveries in
// both worker modes, Recv, Send results, failure ends, the socket-layer
// references, and Stop/Release in every state, from the host and from inside
// the worker's own listener calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif
#include "support/child_process.h"
#include "support/process_usage.h"
#include "support/wine.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using qztest::CloseSocket;
using qztest::Ev;
using qztest::Event;
using qztest::RecordingClientListener;

// Upper bound the tests expect for one OnRecv delivery, 1048576 bytes, however large a packet size
// Start is given.
constexpr int kMaxRead = 1024 * 1024;

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare clamps the range to the text's length, so a text shorter than the prefix compares
  // unequal: "ab" against "abc" gives false and does not throw.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A logged error line: the fixed text, a non-empty error text, the line end.
bool IsErrorLine(const std::string& text, const std::string& prefix) {
  // The length must exceed the prefix by at least two, one character of error text plus the line
  // end; a bare prefix followed by '\n' is rejected.
  return StartsWith(text, prefix) && text.size() > prefix.size() + 1 && text.back() == '\n';
}

// Polls a condition that no listener call announces, with a deadline.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = qztest::kWait) {
  // The condition is tested before the clock, so it runs at least once and a late success still
  // counts. It may run many times, and some callers use predicates with side effects, such as
  // reading from the connection.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sizes of the OnRecv deliveries in recorded order, counted from the listener's creation and not
// from the latest Start.
std::vector<int> RecvSizes(const RecordingClientListener& l) {
  std::vector<int> sizes;
  for (const Event& e : l.Events())
    if (e.kind == Ev::Recv) sizes.push_back(static_cast<int>(e.bytes.size()));
  return sizes;
}

std::vector<Event> EventsOf(const RecordingClientListener& l, Ev kind) {
  std::vector<Event> out;
  for (const Event& e : l.Events())
    if (e.kind == kind) out.push_back(e);
  return out;
}

// Gives each test one client wired to listener_ and a peer to connect to. The client is handed a
// raw pointer to listener_, so TearDown releases it before the members are destroyed. The base
// reference count is taken after the peer exists and before any Start, so baseRefs_ + 1 means
// exactly one run is holding the layer.
class Client : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Ok());
    // The peer itself holds one reference where the layer needs start-up.
    baseRefs_ = qztest::SocketLayerReferences();
    comm_ = QZComm_CreateClient(COMM_SOCKET, &listener_);
    ASSERT_NE(comm_, nullptr);
  }
  // Runs even when SetUp failed, hence the null check in Release. Tests that pass a socket to
  // ResetAndClose clear accepted_ themselves, otherwise the loop here would close a stale handle.
  void TearDown() override {
    Release();
    for (SOCKET& s : accepted_) CloseSocket(&s);
    // Every reference a Start took has been given back.
    EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_);
  }
  int StartOn(int packetSize) {
    return comm_->Start("127.0.0.1", peer_.Port(), nullptr, packetSize);
  }
  // Starts, expects success, and returns the peer's end of the connection.
  SOCKET StartConnected(int packetSize) {
    // EXPECT and not ASSERT, because the ASSERT macros need a function returning void. After a
    // failed Start the code still goes on to Accepted.
    EXPECT_EQ(StartOn(packetSize), ERR_OK);
    return Accepted();
  }
  SOCKET Accepted() {
    // Accepting after Start has returned works because the system completes a loopback connection
    // while it waits in the listen queue. The socket is stored even when invalid, so accepted_
    // keeps one entry for each call.
    SOCKET s = peer_.Accept();
    EXPECT_NE(s, INVALID_SOCKET);
    accepted_.push_back(s);
    return s;
  }
  void Release() {
    if (comm_ != nullptr) QZComm_Release(comm_);
    // Clearing the pointer lets a test release early and TearDown call this again without a second
    // QZComm_Release.
    comm_ = nullptr;
  }
  // Looks through everything logged since the listener was created, so a line from an earlier step
  // satisfies it at once.
  bool WaitLog(const std::string& prefix) {
    return Eventually([&] {
      for (const std::string& line : listener_.Logs())
        if (StartsWith(line, prefix)) return true;
      return false;
    });
  }

  qztest::LoopbackListener peer_;
  RecordingClientListener listener_;
  IQZComm* comm_ = nullptr;
  int baseRefs_ = 0;
  // Peer ends in accept order: after two starts, index 0 is the replaced connection and index 1
  // the current one.
  std::vector<SOCKET> accepted_;
};

// Waits until the listener has been handed at least n bytes in OnRecv.
bool WaitBytes(RecordingClientListener& l, std::size_t n) {
  // The total covers all runs of the same listener. A test that receives 4 bytes, restarts and
  // receives 4 more has to wait for 8.
  return Eventually([&] { return l.ReceivedSize() >= n; });
}

TEST_F(Client, StartConnectsAndCallsOnConnectOnTheHostThreadBeforeReturning) {
  // Starting at -1 tells a hook that never ran apart from one that saw 0, not connected.
  std::atomic<int> connectedInside{-1};
  // The hook has to be in place before Start, since OnConnect is raised during that call.
  listener_.hook = [&](const Event& e) {
    if (e.kind == Ev::Connect) connectedInside = comm_->IsConnected(0);
  };
  SOCKET s = StartConnected(100);
  ASSERT_NE(s, INVALID_SOCKET);
  const auto connects = EventsOf(listener_, Ev::Connect);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].thread, std::this_thread::get_id());
  EXPECT_EQ(connectedInside.load(), 1);
  EXPECT_EQ(comm_->IsConnected(0), 1);
  EXPECT_EQ(comm_->GetConnectCount(), 1);
  EXPECT_EQ(comm_->GetState(), STATE_STARTED);
  // Holding a run means holding one reference on the socket layer.
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_ + 1);
  comm_->Stop();
  EXPECT_EQ(comm_->GetState(), STATE_STOPPED);
  EXPECT_EQ(comm_->IsConnected(0), 0);
  // With a worker running, Stop also ends the connection, which the peer sees. Compare
  // ClientWithoutWorker, where it stays up.
  EXPECT_TRUE(qztest::WaitPeerClosed(s));
}

// One packet size, the number of bytes queued before the worker starts, and the deliveries
// expected from them. The chunks add up to waiting, for example 100 + 100 + 50 = 250.
struct ChunkCase {
  int packetSize;
  int waiting;
  std::vector<int> chunks;
};

class ClientChunks : public Client, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ClientChunks, BytesWaitingAtStartArriveInChunksOfThePacketSizeInOrderOnTheWorker) {
  const ChunkCase& c = GetParam();
  const std::string data = qztest::Pattern(static_cast<size_t>(c.waiting), 7);
  // Sent from inside OnConnect, before the worker exists, in one send that
  // loopback queues whole.
  listener_.hook = [&](const Event& e) {
    // The hook runs on the host thread inside Start, and the connection is already established, so
    // accepting here does not wait on anything Start has yet to do.
    if (e.kind == Ev::Connect) qztest::SendAllBytes(Accepted(), data);
  };
  ASSERT_EQ(StartOn(c.packetSize), ERR_OK);
  ASSERT_TRUE(WaitBytes(listener_, data.size()));
  EXPECT_EQ(RecvSizes(listener_), c.chunks);
  EXPECT_EQ(listener_.Received(), data);
  const auto recvs = EventsOf(listener_, Ev::Recv);
  for (const Event& e : recvs) {
    EXPECT_NE(e.thread, std::this_thread::get_id());
    // All deliveries of the run share one thread, and the check above shows it is not the host's.
    EXPECT_EQ(e.thread, recvs[0].thread);
  }
}

// The cases cover a remainder, less than one packet, single bytes and an exact fit. 30 bytes at
// size 100 must arrive without waiting for 70 more, and 4096 at size 4096 must give one delivery
// with no empty one after it.
INSTANTIATE_TEST_SUITE_P(Sizes, ClientChunks,
                         testing::Values(ChunkCase{100, 250, {100, 100, 50}},
                                         ChunkCase{100, 30, {30}}, ChunkCase{1, 3, {1, 1, 1}},
                                         ChunkCase{4096, 4096, {4096}}));

TEST_F(Client, PacketSizeAboveTheReadLimitIsCappedAndTheStreamArrivesIntact) {
  SOCKET s = StartConnected(4 * kMaxRead);
  // 3 * 1048576 + 12345 = 3158073 bytes, less than the requested packet size of 4194304. Without
  // the cap it could arrive in one piece; with it, at least four deliveries are needed.
  const std::string data = qztest::Pattern(3 * kMaxRead + 12345, 11);
  std::thread writer([&] { qztest::SendAllBytes(s, data); });
  // The result is kept and asserted only after the join, because returning from the test with a
  // joinable std::thread would terminate the process.
  const bool all = WaitBytes(listener_, data.size());
  writer.join();
  ASSERT_TRUE(all);
  for (int size : RecvSizes(listener_)) EXPECT_LE(size, kMaxRead);
  EXPECT_EQ(listener_.Received(), data);
}

TEST_F(Client, OrderlyCloseWhileGatheringDeliversTheRestAndEndsTheWorker) {
  SOCKET s = StartConnected(100);
  ASSERT_TRUE(qztest::SendAllBytes(s, "tail"));
  ASSERT_TRUE(WaitBytes(listener_, 4));
  // Closes the stored element and not the copy in s, since TearDown passes that same element to
  // CloseSocket again.
  CloseSocket(&accepted_[0]);
  // A result of 0 is the orderly end of the stream; the reset test expects -2 instead.
  ASSERT_TRUE(WaitLog("recv failed.result = 0 err = "));
  EXPECT_EQ(listener_.Received(), "tail");
  EXPECT_EQ(comm_->IsConnected(0), 0);
  EXPECT_EQ(comm_->GetConnectCount(), 0);
  const auto logs = EventsOf(listener_, Ev::Log);
  // "tail" is shorter than the packet size of 100, yet it was delivered, and the close added
  // exactly one line.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LOG_ERROR);
  EXPECT_NE(logs[0].thread, std::this_thread::get_id());
}

TEST_F(Client, ResetWhileGatheringLogsMinusTwoAndDropsTheSocket) {
  QZ_SKIP_UNDER_WINE("Wine closes a socket with SO_LINGER 0 by an orderly end, not a reset");
  SOCKET s = StartConnected(100);
  qztest::ResetAndClose(s);
  // The handle in accepted_ was closed through the copy s, so it must not reach TearDown.
  accepted_.clear();
  ASSERT_TRUE(WaitLog("recv failed.result = -2 err = "));
  const auto logs = EventsOf(listener_, Ev::Log);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(IsErrorLine(logs[0].bytes, "recv failed.result = -2 err = "));
  EXPECT_EQ(logs[0].level, LOG_ERROR);
  // The socket is dropped before the line is raised.
  EXPECT_EQ(comm_->IsConnected(0), 0);
  comm_->Stop();
  EXPECT_EQ(comm_->GetState(), STATE_STOPPED);
}

TEST_F(Client, SizeZeroOnAServingClientSwitchesItsWorkerToOnePlainReadPerPass) {
  SOCKET first = StartConnected(100);
  // A fresh client started with size 0 gets no worker, as ClientWithoutWorker shows. Here a worker
  // is already running, so data still arrives through OnRecv.
  SOCKET second = StartConnected(0);
  // The earlier connection is ended by the new start.
  EXPECT_TRUE(qztest::WaitPeerClosed(first));
  EXPECT_EQ(listener_.Count(Ev::Connect), 2);
  const std::string data = qztest::Pattern(250, 5);
  ASSERT_TRUE(qztest::SendAllBytes(second, data));
  ASSERT_TRUE(WaitBytes(listener_, data.size()));
  // One delivery of 250 bytes, where the earlier packet size of 100 would have split it into 100,
  // 100 and 50.
  EXPECT_EQ(RecvSizes(listener_), std::vector<int>{250});
  EXPECT_EQ(listener_.Received(), data);
  CloseSocket(&accepted_[1]);
  ASSERT_TRUE(WaitLog("recv failed.result = 0 err = "));
  EXPECT_EQ(comm_->IsConnected(0), 0);
  // Two starts leave one reference, not two, and the run keeps it after the worker has ended on
  // the peer's close. It is given back by Stop or Release.
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_ + 1);
}

TEST_F(Client, StartAgainOnAReceivingClientReplacesTheRunWithOneWorker) {
  SOCKET first = StartConnected(100);
  SOCKET second = StartConnected(64);
  EXPECT_TRUE(qztest::WaitPeerClosed(first));
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_ + 1);
  // Nothing was sent on the first connection, so every recorded delivery belongs to the second
  // run. At no more than 64 bytes each, 10000 bytes take at least 157 of them, all on one thread.
  const std::string data = qztest::Pattern(10000, 9);
  ASSERT_TRUE(qztest::SendAllBytes(second, data));
  ASSERT_TRUE(WaitBytes(listener_, data.size()));
  EXPECT_EQ(listener_.Received(), data);
  const auto recvs = EventsOf(listener_, Ev::Recv);
  for (const Event& e : recvs) {
    EXPECT_LE(e.bytes.size(), 64u);
    EXPECT_EQ(e.thread, recvs[0].thread);
  }
}

// The parameter is the packet size. Both 0 and -1 start a fresh client without a worker, so the
// host has to fetch the data itself.
class ClientWithoutWorker : public Client, public testing::WithParamInterface<int> {};

TEST_P(ClientWithoutWorker, DataIsReadWithRecvAndStopLeavesTheConnectionUp) {
  SOCKET s = StartConnected(GetParam());
  EXPECT_EQ(listener_.Count(Ev::Connect), 1);
  char buf[64];
  EXPECT_EQ(comm_->Recv(buf, sizeof buf, 0, 0), -1);
  // The host still tells "nothing yet" from a failure by the error code.
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(comm_->Recv(buf, sizeof buf, 0, 1), 0);
  ASSERT_TRUE(qztest::SendAllBytes(s, "hello"));
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    const int n = comm_->Recv(buf, sizeof buf, 0, 1);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(qztest::SendAllBytes(s, "xy"));
  ASSERT_TRUE(Eventually([&] { return comm_->Recv(buf, 1, 0, 0) == 1; }));
  EXPECT_EQ(buf[0], 'x');
  comm_->Stop();
  EXPECT_EQ(comm_->IsConnected(0), 1);
  EXPECT_EQ(comm_->Send("ok", 2, 0, 1), 2);
  comm_->Disconnect(0);
  EXPECT_EQ(comm_->IsConnected(0), 0);
  EXPECT_EQ(listener_.Count(Ev::Recv), 0);
  std::string two;
  EXPECT_TRUE(qztest::RecvExact(s, 2, &two));
  EXPECT_EQ(two, "ok");
  EXPECT_TRUE(qztest::WaitPeerClosed(s));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClientWithoutWorker, testing::Values(0, -1));

// The parameter is Send's last argument, named Single for 0 and Sync for 1 in the test names. Both
// modes must give the same results in these tests.
class ClientSend : public Client, public testing::WithParamInterface<int> {};

TEST_P(ClientSend, SendDeliversTheBytesAndReportsTheCountOnTheHostThread) {
  SOCKET s = StartConnected(0);
  const std::string data = qztest::Pattern(1000, 2);
  EXPECT_EQ(comm_->Send(data.data(), 1000, 3, GetParam()), 1000);
  std::string got;
  ASSERT_TRUE(qztest::RecvExact(s, 1000, &got));
  EXPECT_EQ(got, data);
  const auto sends = EventsOf(listener_, Ev::Send);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].bytes, data);
  EXPECT_EQ(sends[0].thread, std::this_thread::get_id());
}

TEST_P(ClientSend, FullSendBufferGivesZeroWithoutOnSendAndKeepsTheConnection) {
  SOCKET s = StartConnected(0);
  // 64 MiB, meant to be more than the socket buffers hold. In chunks of 65536 that is 1024 full
  // sends, so the loop's limit of 100000 leaves ample room for partial ones.
  const std::string data = qztest::Pattern(64 << 20, 4);
  std::size_t sent = 0;
  int n = 0;
  // The peer reads nothing, so the buffers fill and a send takes nothing.
  for (int i = 0; i < 100000; ++i) {
    const std::size_t left = data.size() - sent;
    const int chunk = left < 65536 ? static_cast<int>(left) : 65536;
    n = comm_->Send(data.data() + sent, chunk, 0, GetParam());
    if (n <= 0) break;
    // A send may take less than the chunk, so the position moves by the returned count; moving by
    // the chunk size would leave gaps in the stream.
    sent += static_cast<std::size_t>(n);
  }
  // Zero means the buffers were full, which is neither an error nor a lost connection. The next
  // check makes sure the data did not simply run out.
  ASSERT_EQ(n, 0);
  ASSERT_LT(sent, data.size());
  EXPECT_EQ(comm_->IsConnected(0), 1);
  std::size_t reported = 0;
  for (const Event& e : EventsOf(listener_, Ev::Send)) reported += e.bytes.size();
  // The OnSend calls add up to the accepted bytes, so the final send that took nothing reported
  // nothing.
  EXPECT_EQ(reported, sent);
  EXPECT_TRUE(listener_.Logs().empty());
  // Exactly the counted bytes went out, in order.
  std::string got;
  ASSERT_TRUE(qztest::RecvExact(s, sent, &got));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both very large strings.
  EXPECT_TRUE(got == data.substr(0, sent));
  comm_->Disconnect(0);
  ASSERT_TRUE(qztest::WaitReadable(s));
  char c;
  // All counted bytes have been read, so recv must return 0 for the end of the stream. A 1 would
  // mean that more was sent than Send reported.
  EXPECT_EQ(recv(s, &c, 1, 0), 0);
}

TEST_P(ClientSend, SendToAResetPeerFailsDropsTheConnectionAndLogs) {
  SOCKET s = StartConnected(0);
  qztest::ResetAndClose(s);
  accepted_.clear();
  // The first sends may still find room: the reset fails one of them once it
  // has reached this end, however long that takes.
  const std::string block(65536, 'r');
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    n = comm_->Send(block.data(), 65536, 0, GetParam());
    return n < 0;
  }));
  EXPECT_EQ(n, ERR_SEND_FAILED);
  EXPECT_EQ(comm_->IsConnected(0), 0);
  const auto logs = listener_.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(IsErrorLine(logs[0], "send write failed,error:")) << logs[0];
}

TEST_P(ClientSend, SendAfterDisconnectFailsOnTheInvalidHandle) {
  StartConnected(0);
  comm_->Disconnect(0);
  EXPECT_EQ(comm_->Send("abc", 3, 0, GetParam()), ERR_SEND_FAILED);
  // Each call on the disconnected client fails anew and logs its own line, so two lines are
  // expected and no OnSend.
  EXPECT_EQ(comm_->Send("abc", 3, 0, GetParam()), ERR_SEND_FAILED);
  const auto logs = EventsOf(listener_, Ev::Log);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(IsErrorLine(logs[0].bytes, "send write failed,error:")) << logs[0].bytes;
  EXPECT_EQ(logs[0].level, LOG_ERROR);
  EXPECT_EQ(listener_.Count(Ev::Send), 0);
}

// A buffer far larger than both socket buffers, to a peer that reads it in
// small pieces meanwhile: each Send takes what the socket lets it, the host
// sends the rest, and the peer gets every byte once and in order.
TEST_P(ClientSend, BufferFarLargerThanTheSocketBuffersReachesASlowReaderWholeAndInOrder) {
  SOCKET s = StartConnected(0);
  const std::string data = qztest::Pattern(64 << 20, 11);
  std::string got;
  std::thread reader([&] {
    std::vector<char> piece(1 << 20);
    const auto until = std::chrono::steady_clock::now() + qztest::kWait;
    while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
      if (!qztest::WaitReadable(s, 100ms)) continue;
      const int n = recv(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (n <= 0) break;
      got.append(piece.data(), static_cast<std::size_t>(n));
    }
  });
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + qztest::kWait;
  while (sent < data.size() && std::chrono::steady_clock::now() < until) {
    const int n =
        comm_->Send(data.data() + sent, static_cast<int>(data.size() - sent), 0, GetParam());
    if (n < 0) break;
    if (n == 0) std::this_thread::yield();
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  ASSERT_EQ(sent, data.size());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the stream differs from what was sent";
  std::size_t reported = 0;
  for (const Event& e : EventsOf(listener_, Ev::Send)) reported += e.bytes.size();
  EXPECT_EQ(reported, data.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientSend, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param != 0 ? std::string("Sync") : std::string("Single");
                         });

// Each case breaks one argument only: a null pointer with the valid length 5, or valid data with
// length 0 or -3.
struct BadSend {
  bool nullData;
  int len;
};

class ClientBadSend : public Client, public testing::WithParamInterface<BadSend> {};

TEST_P(ClientBadSend, IsRefusedWithAParameterErrorAndLeavesTheConnection) {
  SOCKET s = StartConnected(0);
  const char* data = GetParam().nullData ? nullptr : "abc";
  EXPECT_EQ(comm_->Send(data, GetParam().len, 0, 1), ERR_SEND_PARAM);
  const auto logs = EventsOf(listener_, Ev::Log);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(StartsWith(logs[0].bytes, "send data error:")) << logs[0].bytes;
  EXPECT_EQ(logs[0].level, LOG_ERROR);
  EXPECT_EQ(comm_->IsConnected(0), 1);
  // A good send after the refused one proves that the connection still works, beyond what
  // IsConnected reports.
  EXPECT_EQ(comm_->Send("abc", 3, 0, 1), 3);
  std::string got;
  EXPECT_TRUE(qztest::RecvExact(s, 3, &got));
}

INSTANTIATE_TEST_SUITE_P(Args, ClientBadSend,
                         testing::Values(BadSend{true, 5}, BadSend{false, 0}, BadSend{false, -3}));

// Disconnect on a client, while another host thread sends on it (and, with a
// worker, the worker waits on the connection): the server sees the stream end
// while the endpoint is still running (not only once it is stopped), no
// OnRecv brings anyone else's bytes, and a connection the host opens right
// after, which may get the freed descriptor number, carries only its own
// bytes. With a worker and without (packet size 0).
class ClientDisconnect : public Client, public testing::WithParamInterface<int> {};

TEST_P(ClientDisconnect, DuringASendEndsTheServersStreamAndTouchesNoLaterConnection) {
  qztest::LoopbackListener own;
  ASSERT_TRUE(own.Ok());
  const std::string block(65536, 's');
  // Whether a faulty worker reads from the reused number depends on which
  // thread runs first, so the race is run for many rounds.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    listener_.Clear();
    SOCKET s = StartConnected(GetParam());
    ASSERT_NE(s, INVALID_SOCKET);
    std::atomic<bool> sending{false};
    std::atomic<int> last{1};
    std::thread sender([&] {
      const auto until = std::chrono::steady_clock::now() + qztest::kWait;
      int n = 0;
      do {
        n = comm_->Send(block.data(), static_cast<int>(block.size()), 0, 1);
        sending.store(true);
      } while (n >= 0 && std::chrono::steady_clock::now() < until);
      last.store(n);
    });
    struct Joined {
      std::thread& t;
      ~Joined() { t.join(); }
    } joined{sender};
    ASSERT_TRUE(Eventually([&] { return sending.load(); }));
    comm_->Disconnect(0);
    SOCKET mineOut = qztest::ConnectLoopback(own.Port());
    SOCKET mineIn = own.Accept();
    // Shut down (which ends a read another thread has in progress on them)
    // and closed before the endpoint is stopped, whatever fails below.
    struct Closed {
      SOCKET& a;
      SOCKET& b;
      ~Closed() {
        for (SOCKET* s : {&a, &b}) {
          if (*s != INVALID_SOCKET) shutdown(*s, SD_BOTH);
          CloseSocket(s);
        }
      }
    } closed{mineOut, mineIn};
    ASSERT_NE(mineOut, INVALID_SOCKET);
    ASSERT_NE(mineIn, INVALID_SOCKET);
    // Non-blocking: a faulty endpoint that writes into them fills them
    // without holding this thread up, and the exchange below then fails.
    u_long one = 1;
    ASSERT_EQ(ioctlsocket(mineOut, FIONBIO, &one), 0);
    ASSERT_EQ(ioctlsocket(mineIn, FIONBIO, &one), 0);
    ASSERT_TRUE(qztest::SendAllBytes(mineIn, "in"));
    ASSERT_TRUE(qztest::SendAllBytes(mineOut, "out"));
    ASSERT_TRUE(qztest::WaitPeerClosed(s)) << "the server's stream did not end";
    ASSERT_TRUE(Eventually([&] { return last.load() != 1; }));
    EXPECT_EQ(last.load(), ERR_SEND_FAILED);
    EXPECT_EQ(comm_->IsConnected(0), 0);
    std::string got;
    ASSERT_TRUE(qztest::RecvExact(mineOut, 2, &got));
    EXPECT_EQ(got, "in");
    ASSERT_TRUE(qztest::RecvExact(mineIn, 3, &got));
    EXPECT_EQ(got, "out");
    EXPECT_EQ(listener_.Count(Ev::Recv), 0);
    if (HasFailure()) break;
    comm_->Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientDisconnect, testing::Values(1024, 0),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param != 0 ? std::string("Worker") : std::string("NoWorker");
                         });

#if defined(__linux__)
// A sending thread held still by a signal wherever it is, until released.
std::atomic<bool> g_parkArmed{false};
std::atomic<bool> g_parked{false};
std::atomic<bool> g_unpark{false};
std::atomic<bool> g_inSend{false};
std::atomic<bool> g_parkedInSend{false};

void ParkHere(int) {
  if (!g_parkArmed.exchange(false)) return;
  g_parkedInSend.store(g_inSend.load());
  g_parked.store(true);
  const timespec step{0, 100 * 1000};
  while (!g_unpark.load()) nanosleep(&step, nullptr);
}

// The descriptor of this process whose local port is `port`; -1 if none.
int DescriptorWithLocalPort(unsigned short port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

char ThreadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return '?';
  char buf[512] = "";
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// A Disconnect while another host thread is inside a Send on the connection
// (the sender held still there by a signal, between two of its writes): the
// handle is not closed under that Send, so the descriptor number, given on
// purpose to a connection of the host's own as soon as it is free, gets not a
// byte of the Send. Either the Disconnect waits for the Send, or it has
// closed a handle no Send holds any more. Rounds in which the signal finds
// the sender outside its Send show nothing and are run again.
TEST_F(Client, DisconnectClosesNoHandleASendOnAnotherThreadStillWritesTo) {
  struct sigaction park {};
  park.sa_handler = ParkHere;
  sigemptyset(&park.sa_mask);
  park.sa_flags = SA_RESTART;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR2, &park, &before), 0);
  struct Restored {
    struct sigaction& old;
    ~Restored() { sigaction(SIGUSR2, &old, nullptr); }
  } restored{before};
  // No listener: the sender spends its time in the Send's writes, not in
  // recording what it sent.
  Release();
  comm_ = QZComm_CreateClient(COMM_SOCKET, nullptr);
  ASSERT_NE(comm_, nullptr);
  qztest::LoopbackListener other;
  ASSERT_TRUE(other.Ok());
  const std::string block(4 << 20, 's');
  int inside = 0;
  for (int round = 0; round < 600 && inside < 80 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Without a worker: the Disconnect closes the handle itself.
    SOCKET peer = StartConnected(0);
    ASSERT_NE(peer, INVALID_SOCKET);
    sockaddr_in far{};
    socklen_t farLen = sizeof far;
    ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&far), &farLen), 0);
    const int fd = DescriptorWithLocalPort(ntohs(far.sin_port));
    ASSERT_GE(fd, 0);
    // The peer drains, so the sender spends its time writing.
    std::thread drain([peer] {
      std::vector<char> buf(1 << 20);
      while (recv(peer, buf.data(), static_cast<int>(buf.size()), 0) > 0) {
      }
    });
    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::atomic<pthread_t> senderId{};
    std::thread sender([&] {
      senderId.store(pthread_self());
      while (!stop.load()) {
        g_inSend.store(true);
        const int n = comm_->Send(block.data(), static_cast<int>(block.size()), 0, 1);
        g_inSend.store(false);
        if (n < 0) break;
        sends.fetch_add(1);
      }
    });
    std::atomic<bool> disconnected{false};
    std::atomic<pid_t> closerTid{0};
    std::thread closer;
    SOCKET mineOut = INVALID_SOCKET, mineIn = INVALID_SOCKET;
    struct Cleanup {
      std::function<void()> fn;
      ~Cleanup() { fn(); }
    } cleanup{[&] {
      g_parkArmed.store(false);
      g_unpark.store(true);
      stop.store(true);
      if (sender.joinable()) sender.join();
      if (closer.joinable()) closer.join();
      comm_->Stop();
      shutdown(peer, SD_BOTH);
      drain.join();
      CloseSocket(&mineOut);
      CloseSocket(&mineIn);
    }};
    ASSERT_TRUE(Eventually([&] { return sends.load() > 0; }));
    g_parked.store(false);
    g_unpark.store(false);
    g_parkArmed.store(true);
    ASSERT_EQ(pthread_kill(senderId.load(), SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return g_parked.load(); }));
    if (!g_parkedInSend.load()) continue;
    ++inside;
    closer = std::thread([&] {
      closerTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      comm_->Disconnect(0);
      disconnected.store(true);
    });
    // Either the Disconnect returns (the handle is closed: its number goes to
    // the host's own connection now) or it waits (for the Send).
    ASSERT_TRUE(Eventually([&] {
      return disconnected.load() || (closerTid.load() != 0 && ThreadState(closerTid.load()) == 'S');
    }));
    bool duplicated = false;
    if (disconnected.load() && fcntl(fd, F_GETFD) == -1) {
      mineOut = qztest::ConnectLoopback(other.Port());
      mineIn = other.Accept();
      ASSERT_NE(mineOut, INVALID_SOCKET);
      ASSERT_NE(mineIn, INVALID_SOCKET);
      // Either end may have got the number by itself already.
      if (static_cast<int>(mineOut) != fd && static_cast<int>(mineIn) != fd) {
        ASSERT_EQ(dup2(static_cast<int>(mineOut), fd), fd);
        duplicated = true;
      }
    }
    g_unpark.store(true);
    stop.store(true);
    sender.join();
    closer.join();
    if (mineOut != INVALID_SOCKET) {
      // The host's connection carries its own markers both ways, nothing else.
      if (duplicated) close(fd);
      std::string got;
      ASSERT_TRUE(qztest::SendAllBytes(mineOut, "out"));
      ASSERT_TRUE(qztest::RecvExact(mineIn, 3, &got));
      EXPECT_EQ(got, "out") << "a Send wrote into the connection that took its descriptor";
      ASSERT_TRUE(qztest::SendAllBytes(mineIn, "in"));
      ASSERT_TRUE(qztest::RecvExact(mineOut, 2, &got));
      EXPECT_EQ(got, "in") << "a Send wrote into the connection that took its descriptor";
    }
    EXPECT_EQ(comm_->IsConnected(0), 0);
  }
  EXPECT_GT(inside, 0) << "the signal never found the sender inside its Send";
}
#endif

// A connected client with nothing to read sleeps in its worker's waits: over
// a second it wakes at most a few hundred times and uses little CPU time (a
// wait made far too short wakes thousands of times, or spins).
TEST_F(Client, IdleWorkerSleepsBetweenItsPasses) {
  if (qztest::VoluntaryContextSwitches() < 0) GTEST_SKIP() << "wake-ups are counted on Linux only";
  SOCKET s = StartConnected(1024);
  ASSERT_NE(s, INVALID_SOCKET);
  const qztest::IdleUsage idle = qztest::UsageWhileSleeping(1s);
  EXPECT_LT(idle.wakeups, qztest::kIdleWakeupsPerSecond);
  EXPECT_LT(idle.cpuMicros, qztest::kIdleCpuMicrosPerSecond);
  // Still serving.
  ASSERT_TRUE(qztest::SendAllBytes(s, "after"));
  ASSERT_TRUE(WaitBytes(listener_, 5));
  EXPECT_EQ(listener_.Received(), "after");
}

TEST_F(Client, FailedConnectLogsClosesTheSocketAndGivesTheReferenceBack) {
  const unsigned short port = qztest::UnusedLoopbackPort();
  EXPECT_EQ(comm_->Start("127.0.0.1", port, nullptr, 100), ERR_CONNECT);
  const auto logs = EventsOf(listener_, Ev::Log);
  ASSERT_EQ(logs.size(), 1u);
  const std::string suffix = " address=127.0.0.1 port=" + std::to_string(port) + "\n";
  EXPECT_TRUE(StartsWith(logs[0].bytes, "connect failed. err=")) << logs[0].bytes;
  ASSERT_GT(logs[0].bytes.size(), suffix.size());
  EXPECT_EQ(logs[0].bytes.substr(logs[0].bytes.size() - suffix.size()), suffix);
  // One line: the system's text in it brings no line end of its own.
  EXPECT_EQ(logs[0].bytes.find_first_of("\r\n"), logs[0].bytes.size() - 1) << logs[0].bytes;
  EXPECT_EQ(logs[0].level, LOG_ERROR);
  EXPECT_EQ(listener_.Count(Ev::Connect), 0);
  EXPECT_EQ(comm_->IsConnected(0), 0);
  EXPECT_EQ(comm_->GetConnectCount(), 0);
  EXPECT_EQ(comm_->GetState(), STATE_STARTING);
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_);
  // The endpoint is usable again.
  StartConnected(100);
  EXPECT_EQ(comm_->IsConnected(0), 1);
}

enum class State { Idle, FailedConnect, WithoutWorker, Receiving, WorkerEnded, Stopped };

// Where the client stands before the end, and whether Stop is called before Release or Release has
// to do all the work alone.
struct StopCase {
  State state;
  bool stopFirst;
};

class ClientLifecycle : public Client, public testing::WithParamInterface<StopCase> {
protected:
  // Brings the client into the given state and returns the peer's socket only where the connection
  // should still be up. INVALID_SOCKET tells the test there is no close to wait for.
  SOCKET Reach(State state) {
    switch (state) {
    case State::Idle:
      return INVALID_SOCKET;
    case State::FailedConnect:
      EXPECT_EQ(comm_->Start("127.0.0.1", qztest::UnusedLoopbackPort(), nullptr, 10), ERR_CONNECT);
      return INVALID_SOCKET;
    case State::WithoutWorker:
      return StartConnected(0);
    case State::Receiving:
      return StartConnected(10);
    case State::WorkerEnded: {
      SOCKET s = StartConnected(10);
      qztest::ResetAndClose(s);
      accepted_.clear();
      // The prefix leaves out the result number, so it matches both a reset (-2) and an orderly
      // end (0), which is what Wine produces here.
      EXPECT_TRUE(WaitLog("recv failed."));
      return INVALID_SOCKET;
    }
    case State::Stopped:
      StartConnected(10);
      comm_->Stop();
      return INVALID_SOCKET;
    }
    return INVALID_SOCKET;
  }
};

TEST_P(ClientLifecycle, StopAndReleaseEndEverythingAndGiveTheReferenceBack) {
  const SOCKET s = Reach(GetParam().state);
  if (GetParam().stopFirst) {
    comm_->Stop();
    // The second call checks that stopping an already stopped client changes nothing.
    comm_->Stop();
    // Only a client without worker keeps its connection through Stop.
    EXPECT_EQ(comm_->IsConnected(0), GetParam().state == State::WithoutWorker ? 1 : 0);
  }
  const std::size_t before = listener_.Events().size();
  Release();
  // Release makes no listener call of its own, and none may come from a worker it has just ended.
  EXPECT_EQ(listener_.Events().size(), before);
  if (s != INVALID_SOCKET) {
    EXPECT_TRUE(qztest::WaitPeerClosed(s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, ClientLifecycle,
    testing::Values(StopCase{State::Idle, true}, StopCase{State::Idle, false},
                    StopCase{State::FailedConnect, true}, StopCase{State::FailedConnect, false},
                    StopCase{State::WithoutWorker, true}, StopCase{State::WithoutWorker, false},
                    StopCase{State::Receiving, true}, StopCase{State::Receiving, false},
                    StopCase{State::WorkerEnded, true}, StopCase{State::WorkerEnded, false},
                    StopCase{State::Stopped, true}, StopCase{State::Stopped, false}));

TEST_F(Client, StopFromInsideOnRecvEndsTheRunWithoutWaitingForItself) {
  std::atomic<bool> stopped{false};
  listener_.hook = [&](const Event& e) {
    // The hook stays installed for the second run, so the flag keeps "pong" from stopping the
    // client again.
    if (e.kind == Ev::Recv && !stopped) {
      comm_->Stop();
      // Set only after Stop has returned on the worker thread. If Stop waited for that thread to
      // finish, the flag would stay false and the wait below would time out.
      stopped = true;
    }
  };
  SOCKET s = StartConnected(100);
  ASSERT_TRUE(qztest::SendAllBytes(s, "ping"));
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  EXPECT_EQ(comm_->IsConnected(0), 0);
  EXPECT_EQ(comm_->GetState(), STATE_STOPPED);
  EXPECT_TRUE(qztest::WaitPeerClosed(s));
  // The worker has been reaped by a later call from the host.
  comm_->Stop();
  EXPECT_EQ(listener_.Count(Ev::Recv), 1);
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs_);
  // And the endpoint starts again.
  SOCKET again = StartConnected(100);
  ASSERT_TRUE(qztest::SendAllBytes(again, "pong"));
  EXPECT_TRUE(WaitBytes(listener_, 8));
}

TEST_F(Client, StartFromInsideOnRecvIsRefusedWithALogLineAndLeavesTheRun) {
  std::atomic<int> inner{-100};
  listener_.hook = [&](const Event& e) {
    if (e.kind == Ev::Recv && inner.load() == -100)
      inner = comm_->Start("127.0.0.1", peer_.Port(), nullptr, 100);
  };
  SOCKET s = StartConnected(100);
  ASSERT_TRUE(qztest::SendAllBytes(s, "a"));
  ASSERT_TRUE(Eventually([&] { return inner.load() != -100; }));
  EXPECT_EQ(inner.load(), ERR_SOCKET);
  EXPECT_TRUE(WaitLog("[client("));
  bool named = false;
  for (const std::string& line : listener_.Logs())
    named = named ||
            line.find("Start refused: called from the client's own worker\n") != std::string::npos;
  EXPECT_TRUE(named);
  // The run goes on.
  ASSERT_TRUE(qztest::SendAllBytes(s, "b"));
  EXPECT_TRUE(WaitBytes(listener_, 2));
  EXPECT_EQ(comm_->IsConnected(0), 1);
}

#if defined(_WIN32)
// Windows resets every socket of the process when its last socket-layer
// reference goes back, and hands the freed handle values to the next sockets
// opened. A client that stops or releases itself from OnRecv only retires
// its connection there (the worker may still hold it); the reference must
// stay until that handle is closed, or the late close hits whatever socket
// got its value meanwhile. Run in a process of its own, where the client
// holds the only reference: a server started after the Stop in OnRecv must
// still serve once the client's connection is closed (by the host's Stop, or
// by the released client's destructor on its worker).
QZ_CHILD_ROLE(client_ends_itself_in_onrecv) {
  if (argc < 3) return 10;
  const auto peerPort = static_cast<unsigned short>(std::atoi(argv[0]));
  const auto serverPort = static_cast<unsigned short>(std::atoi(argv[1]));
  const bool release = std::string(argv[2]) == "release";
  RecordingClientListener clientEvents;
  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &clientEvents);
  std::atomic<bool> ended{false};
  std::atomic<bool> mayReturn{false};
  clientEvents.hook = [&](const Event& e) {
    if (e.kind != Ev::Recv || ended.load()) return;
    if (release) {
      QZComm_Release(client);
      ended = true;
      // Works on, as a listener call may, until the server has started.
      (void)Eventually([&] { return mayReturn.load(); });
    } else {
      client->Stop();
      ended = true;
    }
  };
  if (client->Start("127.0.0.1", peerPort, nullptr, 4096) != ERR_OK) return 11;
  if (!Eventually([&] { return ended.load(); })) return 12;
  qztest::RecordingServerListener serverEvents;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &serverEvents);
  if (server->Start(nullptr, serverPort, nullptr, 0) != ERR_OK) return 13;
  if (release) {
    mayReturn = true;
    // The released client gives its reference back last, in its destructor.
    if (!Eventually([] { return qztest::SocketLayerReferences() == 1; })) return 14;
  } else {
    client->Stop();
  }
  SOCKET probe = qztest::ConnectLoopback(serverPort);
  const bool served = probe != INVALID_SOCKET &&
                      serverEvents.WaitFor([&] { return serverEvents.Count(Ev::Connect) == 1; });
  std::printf("server slot 0 %d, probe %s\n", server->IsConnected(0),
              served ? "served" : "not served");
  CloseSocket(&probe);
  if (!release) QZComm_Release(client);
  QZComm_Release(server);
  return served ? 0 : 1;
}

class ClientEndsItselfAlone : public testing::TestWithParam<const char*> {};

TEST_P(ClientEndsItselfAlone, KeepsTheSocketLayerUntilItsConnectionIsClosed) {
  qztest::LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start(
      "client_ends_itself_in_onrecv",
      {std::to_string(peer.Port()), std::to_string(qztest::UnusedLoopbackPort()), GetParam()}));
  SOCKET s = peer.Accept();
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(qztest::SendAllBytes(s, "x"));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, 2 * qztest::kWait));
  EXPECT_EQ(code, 0) << child.Output();
  CloseSocket(&s);
}

INSTANTIATE_TEST_SUITE_P(Ends, ClientEndsItselfAlone, testing::Values("stop", "release"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });
#endif

// The parameter is the listener call that releases the client: OnRecv, caused by sending data, or
// OnLog, caused by resetting the connection.
class ClientReleaseInside : public Client, public testing::WithParamInterface<Ev> {};

TEST_P(ClientReleaseInside, ReleaseFromTheWorkersListenerCallReturnsAndEndsTheEndpoint) {
  std::atomic<bool> released{false};
  listener_.hook = [&](const Event& e) {
    if (e.kind == GetParam() && !released) {
      QZComm_Release(comm_);
      comm_ = nullptr;
      released = true;
    }
  };
  SOCKET s = StartConnected(100);
  if (GetParam() == Ev::Recv) {
    ASSERT_TRUE(qztest::SendAllBytes(s, "bye"));
  } else {
    qztest::ResetAndClose(s);
    accepted_.clear();
  }
  ASSERT_TRUE(Eventually([&] { return released.load(); }));
  const std::size_t after = listener_.Events().size();
  if (GetParam() == Ev::Recv) {
    EXPECT_TRUE(qztest::WaitPeerClosed(s));
    // The connection is gone; the peer's bytes reach no one. No worker is
    // left to say so, so one that wrongly still reads is given a moment to
    // deliver them.
    (void)send(s, "more", 4, 0);
    std::this_thread::sleep_for(20ms);
  }
  // Given back by the client's destructor, on the worker once the listener
  // call has returned: after its connection is closed.
  EXPECT_TRUE(Eventually([&] { return qztest::SocketLayerReferences() == baseRefs_; }));
  EXPECT_EQ(listener_.Events().size(), after);
}

INSTANTIATE_TEST_SUITE_P(Calls, ClientReleaseInside, testing::Values(Ev::Recv, Ev::Log),
                         [](const testing::TestParamInfo<Ev>& p) {
                           return p.param == Ev::Recv ? std::string("OnRecv")
                                                      : std::string("OnLog");
                         });

TEST(ClientsSideBySide, EachEndpointGetsExactlyItsOwnStream) {
  constexpr int kClients = 6;
  qztest::LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  const int baseRefs = qztest::SocketLayerReferences();
  std::vector<std::unique_ptr<RecordingClientListener>> listeners;
  std::vector<IQZComm*> comms;
  std::vector<SOCKET> accepted(kClients, INVALID_SOCKET);
  std::vector<std::string> streams;
  for (int i = 0; i < kClients; ++i) {
    listeners.push_back(std::make_unique<RecordingClientListener>());
    comms.push_back(QZComm_CreateClient(COMM_SOCKET, listeners.back().get()));
    // Packet sizes run from 500 to 685 in steps of 37 and stream lengths from 300000 to 305000, so
    // data or settings mixed up between clients would show.
    ASSERT_EQ(comms[i]->Start("127.0.0.1", peer.Port(), nullptr, 500 + 37 * i), ERR_OK);
    const char id = static_cast<char>('A' + i);
    ASSERT_EQ(comms[i]->Send(&id, 1, 0, 1), 1);
    streams.push_back(
        qztest::Pattern(300000 + 1000 * static_cast<size_t>(i), static_cast<unsigned>(i + 1)));
  }
  // Each accepted connection names its client by the byte it sent first.
  for (int i = 0; i < kClients; ++i) {
    SOCKET s = peer.Accept();
    ASSERT_NE(s, INVALID_SOCKET);
    std::string id;
    ASSERT_TRUE(qztest::RecvExact(s, 1, &id));
    // The letter maps back to the client's index, for example 'C' to 2, so the streams are paired
    // correctly whatever order the connections are accepted in.
    const int index = id[0] - 'A';
    ASSERT_TRUE(index >= 0 && index < kClients);
    accepted[static_cast<size_t>(index)] = s;
  }
  std::vector<std::thread> writers;
  // The index is captured by value, because the loop changes it while earlier writers are still
  // running.
  for (int i = 0; i < kClients; ++i)
    writers.emplace_back([&, i] { qztest::SendAllBytes(accepted[i], streams[i]); });
  for (auto& w : writers) w.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(WaitBytes(*listeners[i], streams[i].size())) << i;
    EXPECT_TRUE(listeners[i]->Received() == streams[i]) << i;
    for (int size : RecvSizes(*listeners[i])) EXPECT_LE(size, 500 + 37 * i);
  }
  // The clients go first, while their listeners still exist and before the peer closes its ends.
  for (IQZComm* comm : comms) QZComm_Release(comm);
  for (SOCKET& s : accepted) CloseSocket(&s);
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs);
}

// Takes every event and keeps none: the cycles below make too many to record.
class QuietClientListener final : public IClientListener {
public:
  void OnConnect() override {}
  void OnRecv(const char* /*data*/, int /*len*/) override {}
  void OnSend(const char* /*data*/, int /*len*/) override {}
  void OnLog(const char* /*text*/, int /*level*/) override {}
};

constexpr char kMark = 'm';

// Stop/Start cycles on one thread while another sends all the time, with and
// without a worker. Sends on the connection a cycle drops fail, some on a
// connection that is half made or already gone; none of them may take the
// next run's connection with it. After each Start that returned ERR_OK the
// connection is there, and a byte sent then reaches the peer, which never
// closes a connection first.
class ClientCycles : public testing::TestWithParam<int> {};

TEST_P(ClientCycles, EverySucceededStartKeepsItsConnectionBesideSendsOnAnotherThread) {
  constexpr int kCycles = 300;
  constexpr auto kTimeBound = 60s;
  constexpr int kChunk = 192;
  qztest::LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  const int baseRefs = qztest::SocketLayerReferences();
  // Every connection is drained until the client closes it; the marks in it
  // are counted.
  std::atomic<int> marks{0};
  std::atomic<bool> stopPeer{false};
  std::thread acceptor([&] {
    std::vector<std::thread> drains;
    while (!stopPeer.load()) {
      const SOCKET accepted = peer.Accept(50ms);
      if (accepted == INVALID_SOCKET) continue;
      drains.emplace_back([&marks, accepted] {
        SOCKET s = accepted;
        char buf[65536];
        while (qztest::WaitReadable(s)) {
          const int n = recv(s, buf, static_cast<int>(sizeof buf), 0);
          if (n <= 0) break;
          for (int i = 0; i < n; ++i)
            if (buf[i] == kMark) marks.fetch_add(1);
        }
        CloseSocket(&s);
      });
    }
    for (std::thread& d : drains) d.join();
  });

  QuietClientListener listener;
  IQZComm* comm = QZComm_CreateClient(COMM_SOCKET, &listener);
  ASSERT_NE(comm, nullptr);
  const int packetSize = GetParam();
  std::atomic<bool> done{false};
  std::atomic<long> sends{0};
  std::atomic<long> failedSends{0};
  std::atomic<long> badResults{0};
  std::thread sender([&] {
    const std::string data(kChunk, 'y');
    while (!done.load()) {
      const int n = comm->Send(data.data(), kChunk, 0, 1);
      sends.fetch_add(1);
      if (n == ERR_SEND_FAILED) {
        failedSends.fetch_add(1);
      } else if (n < 0 || n > kChunk) {
        badResults.fetch_add(1);
      }
    }
  });

  int cycles = 0;
  int startFailures = 0;
  int notConnected = 0;
  int markNotSent = 0;
  int markNotReceived = 0;
  int marksSent = 0;
  const auto until = std::chrono::steady_clock::now() + kTimeBound;
  while (cycles < kCycles && std::chrono::steady_clock::now() < until) {
    ++cycles;
    comm->Stop();
    if (comm->Start("127.0.0.1", peer.Port(), nullptr, packetSize) != ERR_OK) {
      ++startFailures;
      continue;
    }
    if (comm->IsConnected(0) != 1) {
      ++notConnected;
      continue;
    }
    // 0 while the send buffer is full; the peer drains it.
    int sent = 0;
    const auto markUntil = std::chrono::steady_clock::now() + qztest::kWait;
    while (sent == 0 && std::chrono::steady_clock::now() < markUntil)
      sent = comm->Send(&kMark, 1, 0, 1);
    if (sent != 1) {
      ++markNotSent;
      continue;
    }
    const int expected = ++marksSent;
    if (!Eventually([&] { return marks.load() >= expected; })) ++markNotReceived;
  }
  done.store(true);
  sender.join();
  QZComm_Release(comm);
  stopPeer.store(true);
  acceptor.join();

  const std::string figures = std::to_string(cycles) + " cycles, " + std::to_string(sends.load()) +
                              " sends on the other thread (" + std::to_string(failedSends.load()) +
                              " failed)";
  EXPECT_EQ(startFailures, 0) << figures;
  EXPECT_EQ(notConnected, 0) << "Starts that returned ERR_OK without a connection; " << figures;
  EXPECT_EQ(markNotSent, 0) << "connections gone before the next send; " << figures;
  EXPECT_EQ(markNotReceived, 0) << figures;
  EXPECT_EQ(marks.load(), marksSent) << figures;
  EXPECT_EQ(badResults.load(), 0) << figures;
  EXPECT_EQ(qztest::SocketLayerReferences(), baseRefs);
  std::printf("[ cycles   ] %s\n", figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientCycles, testing::Values(1024, 0),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param > 0 ? std::string("Worker") : std::string("NoWorker");
                         });

TEST(ClientNullListener, RunsAndReportsOnlyToStandardOutput) {
  qztest::LoopbackListener peer;
  ASSERT_TRUE(peer.Ok());
  IQZComm* comm = QZComm_CreateClient(COMM_SOCKET, nullptr);
  ASSERT_NE(comm, nullptr);
  ASSERT_EQ(comm->Start("127.0.0.1", peer.Port(), nullptr, 100), ERR_OK);
  SOCKET s = peer.Accept();
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(qztest::SendAllBytes(s, "data for nobody"));
  EXPECT_EQ(comm->Send("x", 1, 0, 1), 1);
  // Flushes older buffered output before the capture starts, so the captured text begins with the
  // client's line. The flush after Send pushes that line into the capture before it is read.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm->Send(nullptr, 1, 0, 1), ERR_SEND_PARAM);
  std::fflush(stdout);
  EXPECT_TRUE(StartsWith(testing::internal::GetCapturedStdout(), "[client] send data error:"));
  QZComm_Release(comm);
  CloseSocket(&s);
}

} // namespace
