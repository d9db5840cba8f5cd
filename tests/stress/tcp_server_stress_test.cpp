// The TCP server under load and under clients that misbehave: every
// well-behaved client's bytes arrive whole and in order, both ways, whatever
// the others do, and the process ends each scenario with the descriptors,
// threads and heap it began with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "stress/tcp_stress.h"

namespace stress {
namespace {

// A client in another process that sends its stream until it is killed.
QZ_CHILD_ROLE(tcp_blaster) {
  if (argc < 2) return 2;
  const auto port = static_cast<unsigned short>(std::atoi(argv[0]));
  const std::uint64_t stream = std::strtoull(argv[1], nullptr, 10);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = qztest::ConnectLoopback(port);
  if (s == INVALID_SOCKET) return 3;
  std::vector<char> buf(16384);
  for (std::uint64_t pos = 0;; pos += buf.size()) {
    FillTagged(stream, pos, buf.data(), buf.size());
    if (!qztest::SendAllBytes(s, std::string(buf.data(), buf.size()))) return 0;
  }
}

class ServerStress : public ::testing::Test {
protected:
  void Begin(int packetSize) {
    listener_ = std::make_unique<CheckingServerListener>(packetSize);
    server_ = QZComm_CreateServer(COMM_SOCKET, listener_.get());
    ASSERT_NE(server_, nullptr);
    port_ = StartOnFreePort(server_, packetSize);
    ASSERT_NE(port_, 0);
  }
  // Connects a client and waits until the server has it in a slot.
  int Admit(ExchangeClient* c) {
    const int before = listener_->Connects();
    if (!c->Connect(port_)) return 0;
    if (!WaitUntil([&] { return listener_->Connects() > before; })) return 0;
    return listener_->LastSlot();
  }
  void End() {
    QZComm_Release(server_);
    server_ = nullptr;
    if (listener_ != nullptr) listener_->MarkReleased();
  }
  // The listener's records are the test's own memory, not the library's.
  ::testing::AssertionResult ResourcesBack() {
    listener_.reset();
    return baseline_.Back();
  }
  void TearDown() override {
    if (server_ != nullptr) End();
  }

  Baseline baseline_;
  std::unique_ptr<CheckingServerListener> listener_;
  IQZComm* server_ = nullptr;
  unsigned short port_ = 0;
};

struct ExchangeMode {
  const char* name;
  int packetSize;
};
class NineClients : public ServerStress, public ::testing::WithParamInterface<ExchangeMode> {};

// Nine clients send streams of random chunk sizes while the server sends each
// its own stream back from three host threads at once.
TEST_P(NineClients, ExchangeRandomSizesBothWaysWithoutLoss) {
  const int packetSize = GetParam().packetSize;
  const std::uint64_t up = 768 * 1024 * static_cast<std::uint64_t>(Scale());
  const std::uint64_t down = 512 * 1024 * static_cast<std::uint64_t>(Scale());
  {
    Begin(packetSize);
    std::vector<std::unique_ptr<ExchangeClient>> clients;
    std::vector<int> slots;
    for (int i = 0; i < 9; ++i) {
      clients.push_back(std::make_unique<ExchangeClient>(100 + i, up, down, 7u * i + 1));
      slots.push_back(Admit(clients.back().get()));
      ASSERT_GT(slots.back(), 0);
    }
    ASSERT_EQ(server_->GetConnectCount(), 9);
    CountClients(9);
    for (auto& c : clients) c->Run();
    std::vector<std::thread> senders;
    std::atomic<std::uint64_t> sentDown{0};
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < 9; i += 3)
          sentDown += ServerSendStream(server_, slots[i], ExchangeClient::ReplyStream(100 + i),
                                       down, 31u * i + 5);
      });
    }
    for (auto& t : senders) t.join();
    for (auto& c : clients) c->Join();
    EXPECT_EQ(sentDown.load(), 9 * down);
    for (auto& c : clients) {
      EXPECT_TRUE(c->SendOk());
      EXPECT_TRUE(c->Received().Ok());
      EXPECT_EQ(c->Received().Stream(), ExchangeClient::ReplyStream(c->Stream()));
      EXPECT_EQ(c->Received().Bytes() + kTagSize, down);
    }
    // In gathered mode the last short packet comes only with the close.
    const std::uint64_t whole = packetSize > 0 ? up - up % packetSize : up;
    for (auto& c : clients)
      EXPECT_TRUE(WaitUntil([&] { return listener_->Raw(c->Stream()) >= whole; }));
    for (auto& c : clients) c->Close();
    ASSERT_TRUE(WaitUntil([&] { return listener_->Disconnects() == 9; }));
    for (auto& c : clients) {
      EXPECT_EQ(listener_->Raw(c->Stream()), up);
      CountLost(up - std::min(up, listener_->Raw(c->Stream())));
    }
    EXPECT_TRUE(listener_->AllIntact());
    EXPECT_EQ(server_->GetConnectCount(), 0);
    CountVerified(listener_->Verified() + 9 * (down - kTagSize));
    End();
    EXPECT_EQ(listener_->Late(), 0);
  }
  EXPECT_TRUE(ResourcesBack());
}

INSTANTIATE_TEST_SUITE_P(Modes, NineClients,
                         ::testing::Values(ExchangeMode{"SingleReads", 0},
                                           ExchangeMode{"GatheredPackets", 777}),
                         [](const auto& p) { return std::string(p.param.name); });

// Sixteen threads connect and close as fast as they can, far more than nine
// at a time, while one steady client keeps its slot and exchanges a checked
// stream with the server throughout.
TEST_F(ServerStress, ConnectCloseStormLeavesTheSteadyClientIntact) {
  {
    Begin(0);
    ExchangeClient steady(1, 0, 0, 3);
    const int slot = Admit(&steady);
    ASSERT_GT(slot, 0);
    steady.SendUntilStopped();
    steady.Pace(1ms);
    steady.Run();
    std::atomic<bool> stopDown{false};
    std::uint64_t sentDown = 0;
    std::thread down([&] {
      sentDown =
          ServerSendStream(server_, slot, ExchangeClient::ReplyStream(1), ~0ull, 9, &stopDown);
    });

    // A deliberate burst first: twelve at once against eight free slots.
    std::vector<SOCKET> burst;
    for (int i = 0; i < 12; ++i) burst.push_back(qztest::ConnectLoopback(port_));
    for (SOCKET s : burst) ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(WaitUntil([&] { return listener_->Refused() >= 4; }));
    EXPECT_EQ(server_->GetConnectCount(), 9);
    CountClients(9);
    for (SOCKET& s : burst) qztest::CloseSocket(&s);
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectCount() == 1; }));

    const int rounds = 25 * Scale();
    std::atomic<int> storms{0};
    std::vector<std::thread> stormers;
    for (int t = 0; t < 16; ++t) {
      stormers.emplace_back([&, t] {
        std::mt19937 rng(100u + t);
        for (int i = 0; i < rounds; ++i) {
          SOCKET s = qztest::ConnectLoopback(port_);
          if (s == INVALID_SOCKET) continue;
          storms.fetch_add(1);
          // Held a moment, so that the sixteen often hold more than the
          // eight free slots at once.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          switch (rng() % 3) {
          case 0:
            qztest::CloseSocket(&s);
            break;
          case 1: {
            const std::uint64_t stream = 1000000u + 1000u * t + i;
            char bytes[64];
            FillTagged(stream, 0, bytes, sizeof bytes);
            qztest::SendAllBytes(s, std::string(bytes, sizeof bytes));
            qztest::CloseSocket(&s);
            break;
          }
          default:
            qztest::ResetAndClose(s);
            break;
          }
        }
      });
    }
    for (auto& t : stormers) t.join();
    CountFault(kFaultStorm, static_cast<std::uint64_t>(storms.load()));
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectCount() == 1; }));
    // The steady client was never dropped and its stream kept flowing.
    EXPECT_EQ(server_->IsConnected(slot), 1);
    const std::uint64_t before = listener_->Raw(1);
    EXPECT_TRUE(WaitUntil([&] { return listener_->Raw(1) > before + 65536; }));
    CountFault(kFaultRefused, static_cast<std::uint64_t>(listener_->Refused()));
    // The server's sends end first: a client that stopped reading would
    // leave a blocking send waiting for room for ever.
    stopDown.store(true);
    down.join();
    steady.Stop();
    steady.Join();
    EXPECT_TRUE(steady.SendOk());
    EXPECT_TRUE(steady.Received().Ok());
    EXPECT_GT(steady.Received().Bytes(), 0u);
    const std::uint64_t sent = steady.Sent();
    EXPECT_TRUE(WaitUntil([&] { return listener_->Raw(1) == sent; }));
    EXPECT_EQ(listener_->Raw(1), sent);
    CountLost(sent - std::min(sent, listener_->Raw(1)));
    EXPECT_TRUE(listener_->AllIntact());
    EXPECT_EQ(listener_->Connects(), listener_->Disconnects() + 1);
    CountVerified(listener_->Verified() + steady.Received().Bytes());
    steady.Close();
    End();
  }
  EXPECT_TRUE(ResourcesBack());
}

// In gathered mode, clients that reset mid-packet, half-close, stall
// mid-packet or are killed mid-transfer cost nothing to three steady clients,
// and what they did send arrives as whole packets.
TEST_F(ServerStress, MisbehavingClientsCostTheOthersNothing) {
  constexpr int kPacket = 1000;
  {
    Begin(kPacket);
    std::vector<std::unique_ptr<ExchangeClient>> good;
    std::vector<int> slots;
    for (int i = 0; i < 3; ++i) {
      good.push_back(std::make_unique<ExchangeClient>(10 + i, 0, 0, 11u * i));
      slots.push_back(Admit(good.back().get()));
      ASSERT_GT(slots.back(), 0);
      good.back()->SendUntilStopped();
      good.back()->Run();
    }
    std::atomic<bool> stopDown{false};
    std::vector<std::thread> down;
    for (int i = 0; i < 3; ++i)
      down.emplace_back([&, i] {
        ServerSendStream(server_, slots[i], ExchangeClient::ReplyStream(10 + i), ~0ull, 50u + i,
                         &stopDown);
      });
    auto goodBytes = [&] {
      std::uint64_t n = 0;
      for (auto& c : good) n += listener_->Raw(c->Stream());
      return n;
    };

    std::uint64_t stream = 500;
    const int rounds = 2 * Scale();
    for (int round = 0; round < rounds; ++round) {
      {
        // Reset after one and a half packets: the whole one arrives, the
        // half is dropped with the connection.
        ExchangeClient c(++stream, 0, 0, 0);
        ASSERT_GT(Admit(&c), 0);
        char bytes[1500];
        FillTagged(stream, 0, bytes, sizeof bytes);
        ASSERT_TRUE(qztest::SendAllBytes(c.Socket(), std::string(bytes, sizeof bytes)));
        ASSERT_TRUE(WaitUntil([&] { return listener_->Raw(stream) == kPacket; }));
        qztest::ResetAndClose(c.Take());
        ASSERT_TRUE(WaitUntil([&] { return listener_->Closed(stream); }));
        EXPECT_EQ(listener_->Raw(stream), static_cast<std::uint64_t>(kPacket));
        CountFault(kFaultReset);
      }
      {
        // Half-close after two and a half packets: all of it arrives, the
        // last packet short, then the disconnect.
        ExchangeClient c(++stream, 0, 0, 0);
        ASSERT_GT(Admit(&c), 0);
        char bytes[2500];
        FillTagged(stream, 0, bytes, sizeof bytes);
        ASSERT_TRUE(qztest::SendAllBytes(c.Socket(), std::string(bytes, sizeof bytes)));
        shutdown(c.Socket(), SD_SEND);
        ASSERT_TRUE(WaitUntil([&] { return listener_->Closed(stream); }));
        EXPECT_EQ(listener_->Raw(stream), 2500u);
        EXPECT_TRUE(qztest::WaitPeerClosed(c.Socket()));
        c.Close();
        CountFault(kFaultHalfClose);
      }
      {
        // Stall in the middle of a packet: the others keep flowing
        // meanwhile, and the packet arrives whole once the rest comes.
        ExchangeClient c(++stream, 0, 0, 0);
        ASSERT_GT(Admit(&c), 0);
        char bytes[kPacket];
        FillTagged(stream, 0, bytes, sizeof bytes);
        ASSERT_TRUE(qztest::SendAllBytes(c.Socket(), std::string(bytes, 400)));
        const std::uint64_t before = goodBytes();
        EXPECT_TRUE(WaitUntil([&] { return goodBytes() > before + 256 * 1024; }));
        EXPECT_EQ(listener_->Raw(stream), 0u);
        ASSERT_TRUE(qztest::SendAllBytes(c.Socket(), std::string(bytes + 400, kPacket - 400)));
        ASSERT_TRUE(WaitUntil([&] { return listener_->Raw(stream) == kPacket; }));
        c.Close();
        ASSERT_TRUE(WaitUntil([&] { return listener_->Closed(stream); }));
        EXPECT_EQ(listener_->Raw(stream), static_cast<std::uint64_t>(kPacket));
        CountFault(kFaultStall);
      }
      {
        // A client process killed with SIGKILL in the middle of its stream.
        ++stream;
        const int before = listener_->Connects();
        qztest::ChildProcess child;
        ASSERT_TRUE(child.Start("tcp_blaster", {std::to_string(port_), std::to_string(stream)}));
        ASSERT_TRUE(WaitUntil([&] { return listener_->Connects() > before; }));
        ASSERT_TRUE(WaitUntil([&] { return listener_->Raw(stream) >= 64 * 1024; }));
        child.Kill();
        ASSERT_TRUE(WaitUntil([&] { return listener_->Closed(stream); }));
        CountFault(kFaultKill);
      }
    }
    // The steady clients went on all along.
    const std::uint64_t before = goodBytes();
    EXPECT_TRUE(WaitUntil([&] { return goodBytes() > before + 65536; }));
    stopDown.store(true);
    for (auto& t : down) t.join();
    for (auto& c : good) c->Stop();
    for (auto& c : good) c->Join();
    for (auto& c : good) {
      EXPECT_TRUE(c->SendOk());
      EXPECT_TRUE(c->Received().Ok());
      EXPECT_GT(c->Received().Bytes(), 0u);
      const std::uint64_t sent = c->Sent();
      const std::uint64_t whole = sent - sent % kPacket;
      EXPECT_TRUE(WaitUntil([&] { return listener_->Raw(c->Stream()) == whole; }));
      CountLost(whole - std::min(whole, listener_->Raw(c->Stream())));
      CountVerified(c->Received().Bytes());
      c->Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectCount() == 0; }));
    EXPECT_TRUE(listener_->AllIntact());
    CountVerified(listener_->Verified());
    End();
  }
  EXPECT_TRUE(ResourcesBack());
}

// Stop and Start again on the same port, over and over, while four clients
// keep connecting and sending: whatever arrives is each stream's own bytes in
// order, and no cycle leaves a thread, descriptor or slot behind.
TEST_F(ServerStress, StopStartCyclesWhileClientsSend) {
  {
    Begin(0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> nextStream{1};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 rng(200u + t);
        std::vector<char> buf(32768);
        while (!done.load()) {
          SOCKET s = qztest::ConnectLoopback(port_);
          if (s == INVALID_SOCKET) {
            std::this_thread::sleep_for(2ms);
            continue;
          }
          const std::uint64_t stream = nextStream.fetch_add(1);
          for (std::uint64_t pos = 0; !done.load() && pos < 4 * 1024 * 1024;) {
            const std::size_t n = 1 + rng() % buf.size();
            FillTagged(stream, pos, buf.data(), n);
            if (!qztest::SendAllBytes(s, std::string(buf.data(), n))) break;
            pos += n;
          }
          qztest::ResetAndClose(s);
        }
      });
    }
    const int cycles = 8 * Scale();
    for (int i = 0; i < cycles; ++i) {
      const int before = listener_->Connects();
      EXPECT_TRUE(WaitUntil([&] { return listener_->Connects() > before; }));
      server_->Stop();
      EXPECT_EQ(server_->GetConnectCount(), 0);
      EXPECT_EQ(server_->IsConnected(0), 0);
      ASSERT_EQ(server_->Start(nullptr, port_, nullptr, 0), ERR_OK);
      CountFault(kFaultStopStart);
    }
    CountCycles(static_cast<std::uint64_t>(cycles));
    done.store(true);
    for (auto& t : clients) t.join();
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectCount() == 0; }));
    EXPECT_TRUE(listener_->AllIntact());
    CountVerified(listener_->Verified());
    End();
    EXPECT_EQ(listener_->Late(), 0);
  }
  EXPECT_TRUE(ResourcesBack());
}

// The host sends to a client that goes away mid-send (orderly, with a
// reset, or dropped by the host from another thread): Send reports bytes, 0
// or a drop, never hangs, never raises a signal, and what the client did
// read is the stream in order.
TEST_F(ServerStress, SendRacingAClientsDisconnect) {
  {
    Begin(0);
    const int rounds = 30 * Scale();
    std::mt19937 rng(77);
    for (int round = 0; round < rounds; ++round) {
      ExchangeClient c(0, 0, 0, 0);
      const int slot = Admit(&c);
      ASSERT_GT(slot, 0);
      const std::uint64_t stream = 9000u + round;
      const std::size_t readFirst = rng() % (256 * 1024);
      // The client closes, resets, or the host drops it from another thread.
      const int how = static_cast<int>(rng() % 3);
      TaggedCheck got;
      const SOCKET peer = c.Take();
      std::thread reader([&] {
        std::vector<char> buf(16384);
        std::size_t have = 0;
        while (have < readFirst && qztest::WaitReadable(peer, 10s)) {
          const int n = recv(peer, buf.data(), static_cast<int>(buf.size()), 0);
          if (n <= 0) break;
          got.Feed(buf.data(), static_cast<std::size_t>(n));
          have += static_cast<std::size_t>(n);
        }
        if (how == 0) {
          qztest::ResetAndClose(peer);
        } else if (how == 1) {
          closesocket(peer);
        } else {
          server_->Disconnect(slot);
          // The drop reaches the client as the end of the stream.
          while (qztest::WaitReadable(peer, 10s)) {
            const int n = recv(peer, buf.data(), static_cast<int>(buf.size()), 0);
            if (n <= 0) break;
            got.Feed(buf.data(), static_cast<std::size_t>(n));
          }
          closesocket(peer);
        }
      });
      std::vector<char> buf(65536);
      std::uint64_t pos = 0;
      int last = 0;
      const auto end = Clock::now() + 20s;
      const int sync = round % 2;
      while (Clock::now() < end) {
        FillTagged(stream, pos, buf.data(), buf.size());
        last = server_->Send(buf.data(), static_cast<int>(buf.size()), slot, sync);
        ASSERT_TRUE(last >= 0 || last == ERR_SEND_FAILED || last == ERR_CLIENT_CLOSED) << last;
        if (last < 0) break;
        pos += static_cast<std::uint64_t>(last);
      }
      reader.join();
      EXPECT_LT(last, 0) << "Send never saw the client go";
      EXPECT_TRUE(got.Ok());
      EXPECT_TRUE(WaitUntil([&] { return server_->IsConnected(slot) == 0; }));
      CountVerified(got.Bytes());
      CountFault(kFaultSendRace);
    }
    EXPECT_EQ(server_->GetConnectCount(), 0);
    End();
  }
  EXPECT_TRUE(ResourcesBack());
}

// The process runs out of descriptors just as a client connects, so the
// server's accept fails for a while: the server goes on serving its client,
// and takes the waiting connection (and later ones) once descriptors are
// free again.
TEST_F(ServerStress, AcceptWithoutDescriptorsLeftDoesNotEndTheServer) {
  {
    Begin(0);
    ExchangeClient first(1, 0, 0, 0);
    ASSERT_GT(Admit(&first), 0);
    SOCKET late = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(late, INVALID_SOCKET);

    // Every descriptor below a lowered limit taken, then the connect: the
    // kernel completes it, the server cannot take it in.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const int connected = connect(late, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // The worker has met the refusal once it says so; a few more of its
    // retries, 10 ms apart, then fail the same way before descriptors are
    // free again.
    const bool failing = WaitUntil([&] { return listener_->AcceptFailures() > 0; });
    std::this_thread::sleep_for(50ms);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(failing) << "the worker never met the refusal";
    CountFault(kFaultNoDescriptors);

    EXPECT_TRUE(WaitUntil([&] { return listener_->Connects() == 2; }));
    // The first client is still read, and a new one still taken in.
    char bytes[100];
    FillTagged(1, 0, bytes, sizeof bytes);
    ASSERT_TRUE(qztest::SendAllBytes(first.Socket(), std::string(bytes, sizeof bytes)));
    EXPECT_TRUE(WaitUntil([&] { return listener_->Raw(1) == sizeof bytes; }));
    ExchangeClient third(3, 0, 0, 0);
    EXPECT_GT(Admit(&third), 0);
    EXPECT_TRUE(listener_->AllIntact());
    qztest::CloseSocket(&late);
    first.Close();
    third.Close();
    End();
  }
  EXPECT_TRUE(ResourcesBack());
}

} // namespace
} // namespace stress
