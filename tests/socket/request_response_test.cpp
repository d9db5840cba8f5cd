// Clients of the library in request/response with a server of the library:
// each client's worker answers every reply with the next request from inside
// OnRecv, as a host that drives the exchange from its listener does. However
// the workers' waits after a delivery adapt (spinning while it pays, blocking
// at once while it does not), every reply reaches its own client, whole and
// in order, with one client or nine at once, and also when the server's
// answers slow down for a while (so that the spins miss and the waits back
// off) and then come fast again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessage = 64;
// The clients' packet size: far above a message, so a delivery ends where the
// socket had no more, not where the size was reached.
constexpr int kGather = 4096;

// The request `seq` of client `client`: every byte depends on both, so a
// reply delivered to the wrong client, twice, torn or out of order shows.
void FillRequest(int client, int seq, char* out) {
  for (int i = 0; i < kMessage; ++i)
    out[i] = static_cast<char>((client * 131 + seq * 7 + i * 29) & 0xff);
}

// Echoes every chunk to its client; the first `slowReplies` chunks of the
// run wait `slowFor` first.
class EchoListener final : public IServerListener {
public:
  EchoListener(int slowReplies, std::chrono::microseconds slowFor)
      : slowLeft_(slowReplies), slowFor_(slowFor) {}
  void OnConnect(int) override { ++connected; }
  void OnRecv(const char* data, int len, int clientId) override {
    if (slowLeft_ > 0) {
      --slowLeft_; // the server's worker only
      std::this_thread::sleep_for(slowFor_);
    }
    if (server.load()->Send(data, len, clientId, 1) != len) failedSends++;
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  // Set by the test before any client connects; read by the server's worker.
  std::atomic<IQZComm*> server{nullptr};
  std::atomic<int> connected{0};
  std::atomic<int> failedSends{0};

private:
  int slowLeft_;
  const std::chrono::microseconds slowFor_;
};

// Sends request 0 from the test thread, then each next one from OnRecv once
// the whole reply to the last one has come and matched it.
class AskingClient final : public IClientListener {
public:
  AskingClient(int id, int exchanges) : id_(id), exchanges_(exchanges) {}
  void OnConnect() override {}
  void OnRecv(const char* data, int len) override {
    if (len <= 0 || got_ + len > kMessage) {
      wrong = true;
      return;
    }
    std::memcpy(reply_ + got_, data, static_cast<size_t>(len));
    got_ += len;
    if (got_ < kMessage) return;
    got_ = 0;
    char expected[kMessage];
    FillRequest(id_, answered.load(), expected);
    if (std::memcmp(expected, reply_, kMessage) != 0) {
      wrong = true;
      return;
    }
    if (++answered < exchanges_) SendNext();
  }
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}

  bool SendNext() {
    char request[kMessage];
    FillRequest(id_, answered.load(), request);
    if (client.load()->Send(request, kMessage, 0, 1) == kMessage) return true;
    wrong = true;
    return false;
  }

  // Set before the first request; read by the client's worker.
  std::atomic<IQZComm*> client{nullptr};
  // Written by the worker, read by the test thread.
  std::atomic<int> answered{0};
  std::atomic<bool> wrong{false};

private:
  const int id_;
  const int exchanges_;
  // The client's worker only.
  char reply_[kMessage] = {};
  int got_ = 0;
};

struct Case {
  const char* name;
  int clients;
  int exchanges;
  int slowReplies; // the server's first replies, each after a pause
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RequestResponse : public testing::TestWithParam<Case> {};

TEST_P(RequestResponse, EveryClientGetsEveryReplyWholeAndInOrder) {
  const Case c = GetParam();
  // Pauses far longer than a worker's spin, so the spins after them miss.
  EchoListener echo(c.slowReplies, 2ms);
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &echo);
  ASSERT_NE(server, nullptr);
  echo.server = server;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const unsigned short candidate = qztest::UnusedLoopbackPort();
    if (server->Start(nullptr, candidate, nullptr, 0) == ERR_OK) port = candidate;
  }
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<AskingClient>> askers;
  std::vector<IQZComm*> clients;
  for (int i = 0; i < c.clients; ++i) {
    askers.push_back(std::make_unique<AskingClient>(i, c.exchanges));
    clients.push_back(QZComm_CreateClient(COMM_SOCKET, askers.back().get()));
    ASSERT_NE(clients.back(), nullptr);
    askers.back()->client = clients.back();
    ASSERT_EQ(clients.back()->Start("127.0.0.1", port, nullptr, kGather), ERR_OK) << i;
  }
  const auto connectBy = std::chrono::steady_clock::now() + qztest::kWait;
  while (echo.connected.load() < c.clients && std::chrono::steady_clock::now() < connectBy)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(echo.connected.load(), c.clients);
  for (auto& a : askers) ASSERT_TRUE(a->SendNext());

  auto allDone = [&] {
    for (auto& a : askers)
      if (a->answered.load() < c.exchanges && !a->wrong.load()) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 4 * qztest::kWait;
  while (!allDone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < c.clients; ++i) {
    EXPECT_FALSE(askers[static_cast<size_t>(i)]->wrong.load()) << "client " << i;
    EXPECT_EQ(askers[static_cast<size_t>(i)]->answered.load(), c.exchanges) << "client " << i;
  }
  EXPECT_EQ(echo.failedSends.load(), 0);
  for (IQZComm* client : clients) QZComm_Release(client);
  QZComm_Release(server);
}

INSTANTIATE_TEST_SUITE_P(Clients, RequestResponse,
                         testing::Values(Case{"OneClient", 1, 3000, 0},
                                         Case{"NineClients", 9, 1000, 0},
                                         Case{"OneClientAfterSlowReplies", 1, 1000, 300},
                                         Case{"NineClientsAfterSlowReplies", 9, 500, 300}),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

} // namespace
