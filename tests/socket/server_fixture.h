// A TCP server endpoint on a free loopback port with a recording listener,
// plus plain-socket peers that the fixture closes at the end.
#ifndef QZTEST_SERVER_FIXTURE_H
#define QZTEST_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qzcomm.h"
#include "support/recording_listener.h"
// These two reach the platform seam, which must come after every standard
// header.
#include "socket/raw_socket_server.h"
#include "support/tcp_peer.h"

namespace qztest {

// Holds the worker inside one listener call until the test opens it. Tests
// share it with their hook through a shared_ptr: the hook can still run
// after the test body has returned (the server's last log lines), and must
// not reach a dead local then.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> used{false};
  void HoldOnce() {
    if (used.exchange(true)) return;
    entered.set_value();
    opened.wait_for(kWait);
  }
  bool WaitEntered() { return entered.get_future().wait_for(kWait) == std::future_status::ready; }
};

class ServerTest : public ::testing::Test {
protected:
  // The peers hold a socket layer reference of their own: on Windows the
  // server's last WSACleanup would otherwise close them under the test.
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override {
    QZComm_Release(server_);
    for (SOCKET& s : peers_) CloseSocket(&s);
    WSACleanup();
  }

  // Creates the server and starts it on a port that was free a moment ago;
  // another test may take a freed port first, so a failed bind is retried.
  void StartServer(int packetSize) {
    server_ = QZComm_CreateServer(COMM_SOCKET, &listener_);
    ASSERT_NE(server_, nullptr);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = UnusedLoopbackPort();
      listener_.Clear();
      if (server_->Start(nullptr, port_, nullptr, packetSize) == ERR_OK) return;
    }
    FAIL() << "no free port could be listened on";
  }

  // A plain IPv4 client, closed by the fixture unless the test closes it.
  SOCKET Connect() {
    SOCKET s = ConnectLoopback(port_);
    if (s != INVALID_SOCKET) peers_.push_back(s);
    return s;
  }

  // Connects a plain client and waits for its OnConnect; the client ID, or 0.
  int ConnectClient(SOCKET* out) {
    const int before = listener_.Count(Ev::Connect);
    *out = Connect();
    if (*out == INVALID_SOCKET) return 0;
    if (!listener_.WaitFor([&] { return listener_.Count(Ev::Connect) > before; })) return 0;
    int id = 0;
    for (const Event& e : listener_.Events())
      if (e.kind == Ev::Connect) id = e.clientId;
    return id;
  }

  // Closes a peer this fixture opened (and forgets it): in order, or with a
  // connection reset.
  void ClosePeer(SOCKET s) {
    for (SOCKET& p : peers_)
      if (p == s) CloseSocket(&p);
  }
  void ResetPeer(SOCKET s) {
    for (SOCKET& p : peers_)
      if (p == s) {
        ResetAndClose(p);
        p = INVALID_SOCKET;
      }
  }

  // The server's own operations beyond the interface.
  CRawSocketServer* Queries() const { return dynamic_cast<CRawSocketServer*>(server_); }

  // A connection line as the server writes it: "[server(<address>)]" + rest.
  std::string Line(const std::string& rest) const {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[server(%p)]", static_cast<void*>(server_));
    return prefix + rest;
  }
  std::string DisconnectLine(int clientId) const {
    return Line("Disconnect clientID=" + std::to_string(clientId) + "\n");
  }

  // Index of the first event matching, or -1.
  int IndexOf(Ev kind, int clientId, const std::string& text = {}) const {
    const std::vector<Event> events = listener_.Events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.kind != kind) continue;
      if (kind == Ev::Log ? e.bytes.rfind(text, 0) == 0 : e.clientId == clientId)
        return static_cast<int>(i);
    }
    return -1;
  }

  RecordingServerListener listener_;
  IQZComm* server_ = nullptr;
  unsigned short port_ = 0;
  std::vector<SOCKET> peers_;
  WSADATA wsa_{};
};

} // namespace qztest

#endif // QZTEST_SERVER_FIXTURE_H
