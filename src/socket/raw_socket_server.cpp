#include <cstring>
#include <exception>
#include <new>

#include "socket/raw_socket_server.h"
#include "frame/log.h"
#include "socket/socket_primitives.h"

#include "platform/platform.h"

namespace {
// How long one step of a blocked Send waits for room before it looks whether
// its client was dropped meanwhile.
constexpr long kSendWaitMicros = 50L * 1000;
} // namespace

CRawSocketServer::CRawSocketServer(IServerListener* listener)
    : m_listener(listener),
      m_life(
          this, [](IQZComm* endpoint) { delete static_cast<CRawSocketServer*>(endpoint); }, true) {
  for (int k = 0; k < SLOT_COUNT; ++k) {
    m_have[k] = 0;
  }
}

CRawSocketServer::~CRawSocketServer() {
  // The release's Stop has ended the run; a worker that the release could
  // not join (it was made on the worker) is joined or let go here.
  const bool tookWorker = m_life.EndWorker();
  // Inherited: the release's Stop has abandoned every handle, and the
  // table's lock and its counts of Sends may be the parent's threads'.
  if (m_life.Inherited()) return;
  if (tookWorker) CloseWake();
  for (int k = 0; k < SLOT_COUNT; ++k) {
    Disconnect(k);
  }
  // Every client is dropped by now, so a Send blocked on another thread sees
  // it within one step of its wait and leaves; then nothing can use a
  // retired handle any more.
  m_slots.WaitForSends();
  m_slots.CloseAllRetired();
  // Sockets first, then the socket layer: on Windows the last reference
  // would reset them under a close still to come.
  if (tookWorker) m_layerOwed.fetch_add(1);
  GiveBackSocketLayer();
}

void* CRawSocketServer::Destroy(unsigned flags) { return m_life.Destroy(flags); }

int CRawSocketServer::RefuseInherited(const char* slot, int code) {
  ServerLog(Listener(), LOG_ERROR,
            "[server(%p)]%s refused: the endpoint is the parent process's (forked)\n",
            static_cast<void*>(this), slot);
  return code;
}

int CRawSocketServer::Start(const char* /*address*/, unsigned short port, const char* /*shareName*/,
                            int packetSize) {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Start", ERR_SOCKET);
  if (m_life.OnWorker()) {
    // The old worker would have to be joined first, and it is this thread.
    ServerLog(Listener(), LOG_ERROR,
              "[server(%p)]Start refused: called from the server's own worker\n",
              static_cast<void*>(this));
    return ERR_SOCKET;
  }
  // A server still serving, or whose worker ended by itself, is stopped first,
  // so that there is never a second worker nor an unjoined one, and no handle
  // of the old set-up is overwritten. Its worker sees the new token.
  const unsigned token = m_life.BeginStart();
  EndRun();
  if (!m_life.IsCurrent(token)) {
    // A Start, Stop or release from inside a listener call of those steps
    // (their log lines), or a Stop on another host thread, has the endpoint
    // now; this Start has made nothing yet.
    return Withdraw(StartMade{}, ERR_OK);
  }

  m_state.store(STATE_STARTING);
  m_slots.ResetClientCount();
  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
    ServerLog(Listener(), LOG_ERROR, "WSAStartup failed:%s\n", PlatErrorText());
    (void)m_life.EndStart(token, false);
    return ERR_SOCKET;
  }

  StartMade made;
  made.layer = true;
  int result = ListenIPv6(port, &made.listening);
  if (result != ERR_OK && m_life.IsCurrent(token)) {
    result = ListenIPv4(port, &made.listening);
  }
  // [publish_check] Made after the listening socket is in slot 0: a Stop on
  // another thread moves the token before it drops slot 0, both steps
  // ordered by the slot table's lock against the install, so either that
  // Stop drops this socket or this check sees its token.
  if (!m_life.IsCurrent(token)) {
    m_state.store(STATE_STARTED);
    return Withdraw(made, result);
  }
  // A negative size would select gathered reads of nothing: no data would
  // ever be delivered and a client with pending bytes would keep the wait
  // from waiting. It is taken as 0, single reads.
  if (packetSize > MAX_READ_SIZE) {
    packetSize = MAX_READ_SIZE;
  } else if (packetSize < 0) {
    packetSize = 0;
  }
  m_packetSize = packetSize;
  if (result != ERR_OK) {
    // Nothing of this start serves: its socket-layer reference goes back.
    Disconnect(0);
    WSACleanup();
    m_state.store(STATE_STARTED);
    (void)m_life.EndStart(token, false);
    return result;
  }

  // Gathered reads keep an incomplete packet per client, so that a client
  // that stalls mid-packet holds nobody else up. Each area takes at least
  // 64 KiB, so one read can carry many small packets, and whole pages, so
  // each area starts on one.
  PageBuffer buffer;
  bool launched = false;
  try {
    if (m_packetSize > 0) {
      m_slotCapacity =
          static_cast<int>(PageRoundUp(m_packetSize > 0x10000 ? m_packetSize : 0x10000));
      buffer = NewPageBuffer(static_cast<std::size_t>(m_slotCapacity) * (SLOT_COUNT - 1));
    } else {
      m_slotCapacity = 0;
      buffer = NewPageBuffer(MAX_READ_SIZE);
    }
    m_recvBuffer = buffer.get();
    OpenWake();
    made.wake = true;
    m_state.store(STATE_STARTED);
    // The launch is the last thing Start does: from here on the worker may
    // stop or release the endpoint from inside a listener call.
    launched = m_life.Launch(token, [this, token, owned = std::move(buffer)]() mutable {
      ServiceLoop(token);
      owned.reset();
    });
  } catch (const std::exception& e) {
    ServerLog(Listener(), LOG_ERROR, "[server(%p)]Start failed: %s\n", static_cast<void*>(this),
              e.what());
    Disconnect(0);
    CloseWake();
    WSACleanup();
    // No worker: the state stays STATE_STARTING, as after any start that
    // failed before it could serve.
    m_state.store(STATE_STARTING);
    (void)m_life.EndStart(token, false);
    return ERR_SOCKET;
  }
  // [launch] refused: a Stop on another thread came after the check above.
  if (!launched) return Withdraw(made, ERR_OK);
  return ERR_OK;
}

int CRawSocketServer::Withdraw(const StartMade& made, int result) {
  // [withdraw] The Stop that moved the token may have dropped this socket
  // already (and closed it: no worker of this Start runs to hold its value).
  if (made.listening != INVALID_SOCKET) (void)DropSlot(0, made.listening, false);
  // No other run has a wake socket now: the run this Start ended gave its
  // own back when it was joined.
  if (made.wake) CloseWake();
  // Sockets first, then the socket layer: on Windows the last reference
  // would reset them under a close still to come.
  if (made.layer) WSACleanup();
  // Its own result: ERR_OK when nothing of it failed. The endpoint is then
  // as if this Start had ended first and the call that moved the token came
  // after it (stopped by it, nothing held, or serving that call's own run).
  return result;
}

void CRawSocketServer::OpenWake() {
  CloseWake();
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    return;
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &addrLen) == SOCKET_ERROR ||
      connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
      SetNonBlocking(s) != 0) {
    // Without it Stop still ends the worker, within one wait.
    closesocket(s);
    return;
  }
  m_slots.SetWake(s);
}

void CRawSocketServer::CloseWake() {
  const SOCKET s = m_slots.TakeWake();
  if (s != INVALID_SOCKET) closesocket(s);
}

int CRawSocketServer::ListenIPv6(unsigned short port, SOCKET* listening) {
  const SOCKET s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ServerLog(Listener(), LOG_ERROR, "CreateIPV6 socket error err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  // Dual stack: IPv4 peers arrive as mapped addresses. Systems differ in
  // the default, so it is always set.
  const int v6only = 0;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                 sizeof v6only) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "setsockopt IPV6_V6ONLY error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_SETSOCKOPT;
  }
  if (PlatSetAddressReuse(s) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "setsockopt SO_REUSEADDR error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_SETSOCKOPT;
  }
  SetSocketBuffers(s);
  sockaddr_in6 addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_flowinfo = 0;
  addr.sin6_addr = in6addr_any;
  addr.sin6_scope_id = 0;
  const int ret = bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (ret == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "bind error ret=%d err=%s\n", ret, PlatErrorText());
    closesocket(s);
    return ERR_BIND;
  }
  // The system's largest backlog: nine clients connecting at once must all
  // find room in the queue while the worker accepts them one by one (a full
  // queue drops a SYN, and the client retries only a second later).
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "listen error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_LISTEN;
  }
  InstallListener(s);
  *listening = s;
  return ERR_OK;
}

int CRawSocketServer::ListenIPv4(unsigned short port, SOCKET* listening) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ServerLog(Listener(), LOG_ERROR, "setsockopt error err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  if (PlatSetAddressReuse(s) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "setsockopt error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_SETSOCKOPT;
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "bind error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_BIND;
  }
  if (listen(s, 10) == SOCKET_ERROR) {
    ServerLog(Listener(), LOG_ERROR, "listen error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_LISTEN;
  }
  SetSocketBuffers(s);
  InstallListener(s);
  *listening = s;
  return ERR_OK;
}

// [publish] What the run holds goes in; Start checks its token after it.
void CRawSocketServer::InstallListener(SOCKET s) { m_slots.InstallListener(s); }

int CRawSocketServer::AddConnect(int fd) {
  if (m_life.Inherited()) {
    Lifecycle::Call call(m_life);
    return RefuseInherited("AddConnect", -1);
  }
  Lifecycle::Call call(m_life);
  // Refused once a Stop (or a Start ending this run) has begun: a client
  // taken in then would get OnConnect and then be dropped by that Stop
  // without OnDisconnect.
  const int k = m_slots.Add(static_cast<SOCKET>(fd),
                            [this] { return m_life.CurrentPhase() == Lifecycle::Phase::Running; });
  if (k <= 0) {
    return k;
  }
  ServerLog(Listener(), LOG_INFO, "[server(%p)]new client conneted. fd=%d clientID=%d\n",
            static_cast<void*>(this), fd, k);
  return k;
}

void CRawSocketServer::Disconnect(int clientId) {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    (void)RefuseInherited("Disconnect", 0);
    return;
  }
  if (clientId < 0 || clientId >= SLOT_COUNT) {
    return;
  }
  if (DropSlot(clientId, INVALID_SOCKET, false)) {
    ServerLog(Listener(), LOG_INFO, "[server(%p)]Disconnect clientID=%d\n",
              static_cast<void*>(this), clientId);
  }
}

int CRawSocketServer::Send(const char* data, int len, int clientId, int /*sync*/) {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Send", ERR_CLIENT_CLOSED);
  if (data == nullptr || len <= 0) {
    ServerLog(Listener(), LOG_ERROR, "send data error:%s\n", PlatErrorText());
    return ERR_SEND_PARAM;
  }
  if (clientId < 1 || clientId >= SLOT_COUNT) {
    ServerLog(Listener(), LOG_ERROR, "send clientID = %d break count\n", clientId);
    return ERR_CLIENT_ID;
  }
  const SOCKET s = m_slots.BeginSend(clientId);
  if (s == INVALID_SOCKET) {
    return ERR_CLIENT_CLOSED;
  }
  // The server's sockets block a Send until every byte is queued, with sync 1
  // and 0 alike. The wait is made here, in bounded steps, so that a drop of
  // this client by another thread (Disconnect, Stop, a release) ends it on
  // every system: a shutdown is not documented to end a blocked send on
  // Windows.
  const int n = SendBlocking(clientId, s, data, len);
  const bool failed = n < 0;
  if (failed) {
    ServerLog(Listener(), LOG_ERROR, "id=%d fd=%u err = %s send error!\n", clientId,
              static_cast<unsigned>(s), PlatErrorText());
    // Only the connection this send used: another thread may have dropped it
    // already, and the slot cannot have been refilled while we hold it.
    if (DropSlot(clientId, s, false)) {
      ServerLog(Listener(), LOG_INFO, "[server(%p)]Disconnect clientID=%d\n",
                static_cast<void*>(this), clientId);
    }
  } else if (auto listener = Listener()) {
    listener->OnSend(data, n, clientId);
  }
  // The handle's last use by this Send: a retired handle may be closed now.
  m_slots.EndSend(clientId);
  return failed ? ERR_SEND_FAILED : n;
}

int CRawSocketServer::SendBlocking(int clientId, SOCKET s, const char* data, int len) {
  int sent = 0;
  while (sent < len) {
    const int n = send(s, data + sent, len - sent, 0);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0 || !IsTransientError(WSAGetLastError())) {
      return -1;
    }
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval wait;
    wait.tv_sec = 0;
    wait.tv_usec = kSendWaitMicros;
    const int room = select(0, nullptr, &writable, nullptr, &wait);
    if (room < 0) {
      return -1;
    }
    if (!m_slots.Holds(clientId, s)) {
      // Dropped meanwhile: one more send reports the shut-down connection's
      // own error for the message.
      // send is the seam's Winsock-shaped call (posix_send on Linux), which
      // gives SOCKET_ERROR on failure, not a POSIX posix_* error number.
      if (send(s, data + sent, len - sent, 0) >= 0) { // NOLINT(bugprone-posix-return)
        continue;
      }
      return -1;
    }
    if (room == 0 && m_life.CurrentPhase() != Lifecycle::Phase::Running && m_life.OnWorker()) {
      // A Send made from inside one of the worker's listener calls, while a
      // Stop (or a release) on a host thread waits to join this worker before
      // it drops the clients: that drop would never come, so a client that
      // takes nothing for a whole step ends the send here. One that still
      // reads gets every byte.
      return -1;
    }
  }
  return sent;
}

int CRawSocketServer::Recv(char* /*buf*/, int /*len*/, int /*clientId*/, int /*sync*/) {
  Lifecycle::Call call(m_life);
  return 0;
}

void CRawSocketServer::EndRun() {
  if (m_life.OnWorker()) {
    // Inside one of our own listener calls. The worker sees the new token
    // when this pass ends and leaves; the next Stop, Start or the release
    // from another thread joins it and gives back the socket layer (after
    // every Send, so after every retired handle, is gone).
    for (int k = 0; k < SLOT_COUNT; ++k) {
      Disconnect(k);
    }
    return;
  }
  // The worker ends its pass first, so that every OnConnect it raises comes
  // before the drops below, then leaves; the wake-up spares it the rest of its
  // wait. Of two threads ending the run at once, the one that joins gives
  // back the run's wake socket and socket-layer reference.
  m_slots.SignalWake();
  const bool joined = m_life.JoinWorker();
  if (joined) CloseWake();
  // [take] Whatever listening socket is installed, a stale Start's included,
  // and also a later Start's that took this call's token on another thread
  // (its worker then serves nothing until the next Stop: the host serialises
  // Start and Stop on one endpoint).
  for (int k = 0; k < SLOT_COUNT; ++k) {
    Disconnect(k);
  }
  if (joined) m_layerOwed.fetch_add(1);
  // Sockets first, then the socket layer: on Windows the last reference
  // would reset them under a close still to come. A Send in flight keeps its
  // dropped handle open until it leaves (within one step of its wait, now
  // that its client is dropped); the reference goes back after that. Not on
  // a thread that is inside another call of this endpoint, which may be such
  // a Send itself: the reference then waits for the next Stop, Start or the
  // release.
  if (!m_life.Nested()) GiveBackSocketLayer();
}

void CRawSocketServer::GiveBackSocketLayer() {
  m_slots.WaitForSends();
  for (int n = m_layerOwed.exchange(0); n > 0; --n) WSACleanup();
}

void CRawSocketServer::Stop() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    if (m_life.ClaimAbandon()) m_slots.Abandon();
    return;
  }
  const unsigned token = m_life.BeginStop();
  EndRun();
  m_life.EndStop(token);
}

void CRawSocketServer::Clear() { Lifecycle::Call call(m_life); }

int CRawSocketServer::IsConnected(int clientId) {
  Lifecycle::Call call(m_life);
  // The clients of an inherited endpoint are the parent's.
  if (clientId < 0 || clientId >= SLOT_COUNT || m_life.Inherited()) {
    return 0;
  }
  return m_slots.At(clientId) != INVALID_SOCKET ? 1 : 0;
}

int CRawSocketServer::GetState() {
  Lifecycle::Call call(m_life);
  return m_state.load();
}

int CRawSocketServer::GetConnectCount() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return 0;
  return m_slots.Connected();
}

int CRawSocketServer::GetClientCount() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return 0;
  return m_slots.ClientCount();
}
