#include "socket/raw_socket_server.h"

#include <cstring>
#include <exception>
#include <new>

#include "frame/log.h"
#include "socket/socket_primitives.h"

#include "platform/platform.h"

namespace {
// How long one step of a blocked Send waits for room before it looks whether
// its client was dropped meanwhile.
constexpr long kSendWaitMicros = 50 * 1000;
} // namespace

CRawSocketServer::CRawSocketServer(IServerListener* listener) : m_listener(listener) {
  for (int k = 0; k < SLOT_COUNT; ++k) {
    m_sockets[k] = INVALID_SOCKET;
    m_retired[k] = INVALID_SOCKET;
    m_retiredSeen[k] = false;
    m_sendUsers[k] = 0;
    m_have[k] = 0;
  }
  FD_ZERO(&m_masterSet);
}

CRawSocketServer::~CRawSocketServer() {
  // A release asked for by a listener call of the last log lines below is
  // this one.
  HostCall call(this, HostCall::Destroying{});
  if (m_worker.OnOwnWorker()) {
    // Released from inside one of our own listener calls: the worker cannot
    // be joined from here. It is told to leave the moment that call returns,
    // without touching this object again, and is let go; it frees its own
    // buffer. Everything it would have closed on its way out is closed here.
    m_running.store(0);
    m_worker.AbandonFromWorker();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_workerLive = false;
      ReleaseWorkerHoldsLocked();
    }
    for (int k = 0; k < SLOT_COUNT; ++k) {
      Disconnect(k);
    }
    CloseWake();
    WaitForSends();
    CloseAllRetired();
    // Sockets first, then the socket layer: on Windows the last reference
    // would reset them under a close still to come.
    WSACleanup();
  } else {
    StopSteps();
    WaitForSends();
    CloseAllRetired();
  }
}

void CRawSocketServer::WaitForSends() {
  // Every client is dropped by now, so a Send blocked on another thread sees
  // it within one step of its wait and leaves.
  std::unique_lock<std::mutex> lock(m_lock);
  m_sendsDone.wait(lock, [this] {
    for (int k = 0; k < SLOT_COUNT; ++k) {
      if (m_sendUsers[k] != 0) return false;
    }
    return true;
  });
}

void CRawSocketServer::CloseAllRetired() {
  // Nothing can use a retired handle any more: no worker, and a host that
  // releases the server has no Send running on it.
  std::lock_guard<std::mutex> lock(m_lock);
  for (int k = 0; k < SLOT_COUNT; ++k) {
    if (m_retired[k] != INVALID_SOCKET) {
      closesocket(m_retired[k]);
      m_retired[k] = INVALID_SOCKET;
    }
  }
}

int CRawSocketServer::Start(const char* /*address*/, unsigned short port, const char* /*shareName*/,
                            int packetSize) {
  HostCall call(this);
  const int result = StartRun(call, port, packetSize);
  m_lastStartResult.store(result);
  return result;
}

int CRawSocketServer::StartRun(const HostCall& call, unsigned short port, int packetSize) {
  if (m_worker.OnOwnWorker()) {
    // The old worker would have to be joined first, and it is this thread.
    ServerLog(m_listener, LOG_ERROR,
              "[server(%p)]Start refused: called from the server's own worker\n",
              static_cast<void*>(this));
    return ERR_SOCKET;
  }
  // A server still serving, or whose worker ended by itself, is stopped first,
  // so that there is never a second worker nor an unjoined one, and no handle
  // of the old set-up is overwritten.
  // A Start made from inside a listener call of the steps below (their log
  // lines) replaces this one, which then leaves the server as that one made
  // it and reports its result.
  const unsigned mine = m_starts.fetch_add(1) + 1;
  StopSteps();
  if (call.StopRequested()) {
    return ERR_OK;
  }
  if (m_starts.load() != mine) {
    return m_lastStartResult.load();
  }

  m_state.store(STATE_STARTING);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_clientCount = 0;
  }
  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
    ServerLog(m_listener, LOG_ERROR, "WSAStartup failed:%s\n", PlatErrorText());
    return ERR_SOCKET;
  }

  int result = ListenIPv6(port);
  if (result != ERR_OK && !call.StopRequested() && m_starts.load() == mine) {
    result = ListenIPv4(port);
  }
  if (m_starts.load() != mine) {
    // Only a failed attempt logs, so this Start holds no listening socket.
    WSACleanup();
    return m_lastStartResult.load();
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
  if (result != ERR_OK || call.StopRequested()) {
    // Nothing of this start serves: its socket-layer reference goes back.
    // A Stop asked for by a listener call of the attempts' log lines is
    // honoured the same way.
    Disconnect(0);
    WSACleanup();
    m_state.store(STATE_STARTED);
    return result;
  }

  // Gathered reads keep an incomplete packet per client, so that a client
  // that stalls mid-packet holds nobody else up. Each area takes at least
  // 64 KiB, so one read can carry many small packets, and whole pages, so
  // each area starts on one.
  PageBuffer buffer;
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
    m_running.store(1);
    m_worker.Launch(this, [this, owned = std::move(buffer)](WorkerFrame& frame) mutable {
      ServiceLoop(this, frame);
      // The buffer goes with the thread, after the last listener call.
      owned.reset();
    });
  } catch (const std::exception& e) {
    m_running.store(0);
    ServerLog(m_listener, LOG_ERROR, "[server(%p)]Start failed: %s\n", static_cast<void*>(this),
              e.what());
    Disconnect(0);
    CloseWake();
    WSACleanup();
    // No worker: the state stays STATE_STARTING, as after any start that
    // failed before it could serve.
    return ERR_SOCKET;
  }
  m_state.store(STATE_STARTED);
  return ERR_OK;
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
  m_wake = s;
  std::lock_guard<std::mutex> lock(m_lock);
  FD_SET(s, &m_masterSet);
}

void CRawSocketServer::CloseWake() {
  if (m_wake == INVALID_SOCKET) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    FD_CLR(m_wake, &m_masterSet);
  }
  closesocket(m_wake);
  m_wake = INVALID_SOCKET;
}

void CRawSocketServer::Wake() {
  if (m_wake != INVALID_SOCKET) {
    const char one = 1;
    (void)send(m_wake, &one, 1, 0);
  }
}

int CRawSocketServer::ListenIPv6(unsigned short port) {
  const SOCKET s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ServerLog(m_listener, LOG_ERROR, "CreateIPV6 socket error err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  // Dual stack: IPv4 peers arrive as mapped addresses. Systems differ in
  // the default, so it is always set.
  const int v6only = 0;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                 sizeof v6only) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "setsockopt IPV6_V6ONLY error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_SETSOCKOPT;
  }
  if (PlatSetAddressReuse(s) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "setsockopt SO_REUSEADDR error err=%s\n", PlatErrorText());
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
    ServerLog(m_listener, LOG_ERROR, "bind error ret=%d err=%s\n", ret, PlatErrorText());
    closesocket(s);
    return ERR_BIND;
  }
  if (listen(s, 5) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "listen error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_LISTEN;
  }
  InstallListener(s);
  return ERR_OK;
}

int CRawSocketServer::ListenIPv4(unsigned short port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ServerLog(m_listener, LOG_ERROR, "setsockopt error err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  if (PlatSetAddressReuse(s) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "setsockopt error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_SETSOCKOPT;
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "bind error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_BIND;
  }
  if (listen(s, 10) == SOCKET_ERROR) {
    ServerLog(m_listener, LOG_ERROR, "listen error err=%s\n", PlatErrorText());
    closesocket(s);
    return ERR_LISTEN;
  }
  SetSocketBuffers(s);
  InstallListener(s);
  return ERR_OK;
}

void CRawSocketServer::InstallListener(SOCKET s) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sockets[0] = s;
  FD_SET(s, &m_masterSet);
}

int CRawSocketServer::AddConnect(int fd) {
  int k = 1;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A slot whose old handle is still retired is not free yet: its value
    // may still be in use elsewhere.
    while (k < SLOT_COUNT && (m_sockets[k] != INVALID_SOCKET || m_retired[k] != INVALID_SOCKET)) {
      ++k;
    }
    if (k == SLOT_COUNT) {
      return 0;
    }
    if (m_running.load() != 1) {
      // Stop has begun (it clears the flag under this lock): a client taken
      // in now would get OnConnect and then be dropped by that Stop without
      // OnDisconnect, so it is refused instead.
      return -1;
    }
    m_sockets[k] = static_cast<SOCKET>(fd);
    FD_SET(static_cast<SOCKET>(fd), &m_masterSet);
    // The worker reads only what select found, and Send waits for room in
    // steps of its own: see SendBlocking.
    (void)SetNonBlocking(static_cast<SOCKET>(fd));
    m_clientCount += 1;
  }
  // The last thing done with the object: a listener may release the server
  // from inside this log call.
  ServerLog(m_listener, LOG_INFO, "[server(%p)]new client conneted. fd=%d clientID=%d\n",
            static_cast<void*>(this), fd, k);
  return k;
}

void CRawSocketServer::Disconnect(int clientId) {
  HostCall call(this);
  if (clientId < 0 || clientId >= SLOT_COUNT) {
    return;
  }
  if (DropSlot(clientId, INVALID_SOCKET, false)) {
    // Last use of the object, for the same reason as in AddConnect.
    ServerLog(m_listener, LOG_INFO, "[server(%p)]Disconnect clientID=%d\n",
              static_cast<void*>(this), clientId);
  }
}

bool CRawSocketServer::DropSlot(int k, SOCKET expected, bool byWorkerWalk) {
  std::lock_guard<std::mutex> lock(m_lock);
  const SOCKET s = m_sockets[k];
  if (s == INVALID_SOCKET || (expected != INVALID_SOCKET && s != expected)) {
    return false;
  }
  FD_CLR(s, &m_masterSet);
  // Wakes a select, recv, accept or send that another thread has in progress
  // on this socket; the handle itself stays valid until it is closed below or
  // later.
  shutdown(s, SD_BOTH);
  m_sockets[k] = INVALID_SOCKET;
  if (k > 0) {
    m_clientCount -= 1;
  }
  RetireLocked(k, s, m_workerLive && !byWorkerWalk);
  return true;
}

void CRawSocketServer::RetireLocked(int k, SOCKET s, bool workerMaySee) {
  // A slot is filled only once its retired entry is empty, so the entry is
  // free here.
  m_retired[k] = s;
  m_retiredSeen[k] = workerMaySee;
  CloseRetiredLocked(k);
}

void CRawSocketServer::CloseRetiredLocked(int k) {
  if (m_retired[k] != INVALID_SOCKET && !m_retiredSeen[k] && m_sendUsers[k] == 0) {
    closesocket(m_retired[k]);
    m_retired[k] = INVALID_SOCKET;
  }
}

void CRawSocketServer::ReleaseWorkerHoldsLocked() {
  for (int k = 0; k < SLOT_COUNT; ++k) {
    m_retiredSeen[k] = false;
    CloseRetiredLocked(k);
  }
}

bool CRawSocketServer::SlotHolds(int k, SOCKET s) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sockets[k] == s;
}

int CRawSocketServer::Send(const char* data, int len, int clientId, int /*sync*/) {
  HostCall call(this);
  if (data == nullptr || len <= 0) {
    ServerLog(m_listener, LOG_ERROR, "send data error:%s\n", PlatErrorText());
    return ERR_SEND_PARAM;
  }
  if (clientId < 1 || clientId >= SLOT_COUNT) {
    ServerLog(m_listener, LOG_ERROR, "send clientID = %d break count\n", clientId);
    return ERR_CLIENT_ID;
  }
  SOCKET s;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    s = m_sockets[clientId];
    if (s == INVALID_SOCKET) {
      return ERR_CLIENT_CLOSED;
    }
    // Keeps the handle open while this send uses it, even if the slot is
    // dropped meanwhile.
    m_sendUsers[clientId] += 1;
  }
  // The server's sockets block a Send until every byte is queued, with sync 1
  // and 0 alike. The wait is made here, in bounded steps, so that a drop of
  // this client by another thread (Disconnect, Stop, a release) ends it on
  // every system: a shutdown is not documented to end a blocked send on
  // Windows.
  const int n = SendBlocking(clientId, s, data, len);
  const bool failed = n < 0;
  if (failed) {
    ServerLog(m_listener, LOG_ERROR, "id=%d fd=%u err = %s send error!\n", clientId,
              static_cast<unsigned>(s), PlatErrorText());
    // Only the connection this send used: another thread may have dropped it
    // already, and the slot cannot have been refilled while we hold it.
    if (DropSlot(clientId, s, false)) {
      ServerLog(m_listener, LOG_INFO, "[server(%p)]Disconnect clientID=%d\n",
                static_cast<void*>(this), clientId);
    }
  } else if (m_listener != nullptr) {
    m_listener->OnSend(data, n, clientId);
  }
  {
    // The last touch of the object: a release on another thread waits for
    // this.
    std::lock_guard<std::mutex> lock(m_lock);
    m_sendUsers[clientId] -= 1;
    CloseRetiredLocked(clientId);
    m_sendsDone.notify_all();
  }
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
    if (!SlotHolds(clientId, s)) {
      // Dropped meanwhile: one more send reports the shut-down connection's
      // own error for the message.
      if (send(s, data + sent, len - sent, 0) >= 0) {
        continue;
      }
      return -1;
    }
    if (room == 0 && m_running.load() != 1 && m_worker.OnOwnWorker()) {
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

int CRawSocketServer::Recv(char* /*buf*/, int /*len*/, int /*clientId*/, int /*sync*/) { return 0; }

void CRawSocketServer::StopSteps() {
  if (m_worker.OnOwnWorker()) {
    // Called from inside one of our own listener calls. The worker sees the
    // cleared flag when this pass ends and leaves; the next Stop, Start or
    // release from another thread joins it and gives back the socket layer.
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_running.store(0);
    }
    for (int k = 0; k < SLOT_COUNT; ++k) {
      Disconnect(k);
    }
    return;
  }
  std::lock_guard<std::recursive_mutex> serial(m_stopLock);
  EndpointWorker::Stopping stopping(m_worker, this);
  StopStepsLocked();
}

void CRawSocketServer::StopStepsLocked() {
  {
    // Cleared under the lock: an AddConnect after this point refuses.
    std::lock_guard<std::mutex> lock(m_lock);
    m_running.store(0);
  }
  const bool attached = m_worker.Attached();
  if (attached) {
    // The worker ends its pass first, so that every OnConnect it raises
    // comes before the drops below, then leaves; the wake-up spares it the
    // rest of its wait.
    Wake();
    m_worker.Join();
    CloseWake();
  }
  for (int k = 0; k < SLOT_COUNT; ++k) {
    Disconnect(k);
  }
  if (attached) {
    // Sockets first, then the socket layer: on Windows the last reference
    // would reset them under a close still to come.
    WSACleanup();
  }
}

void CRawSocketServer::Stop() {
  HostCall call(this);
  HostCall::NoteStop(this);
  StopSteps();
}

void CRawSocketServer::Clear() {}

int CRawSocketServer::IsConnected(int clientId) {
  if (clientId < 0 || clientId >= SLOT_COUNT) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sockets[clientId] != INVALID_SOCKET ? 1 : 0;
}

int CRawSocketServer::GetState() { return m_state.load(); }

int CRawSocketServer::GetConnectCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  for (int k = 1; k < SLOT_COUNT; ++k) {
    n += m_sockets[k] != INVALID_SOCKET ? 1 : 0;
  }
  return n;
}

int CRawSocketServer::GetClientCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_clientCount;
}
