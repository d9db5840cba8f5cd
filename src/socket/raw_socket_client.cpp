#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/spin_wait.h"

#include "socket/raw_socket_client.h"
#include "frame/log.h"
#include "socket/page_buffer.h"
#include "socket/socket_primitives.h"

namespace {

// How long one pass of the worker waits for the socket to become readable.
// It bounds both the idle cost (a few wake-ups per second instead of a busy
// core) and how long Stop waits for the worker to see the cleared flag.
constexpr long kPassWaitMicros = 10L * 1000;

// After a read that brought data, the worker may read again at once, without
// waiting, for up to this long before it goes back to waiting on the socket:
// the next chunk or the reply often comes within microseconds, and waking
// from a blocked wait costs more than that. Whether it does is AdaptiveSpin's
// call: where such spins keep finding nothing (the threads outnumber the
// cores, or the server shares this worker's core) they take the processor
// the server needs to answer, and the worker blocks at once instead.
constexpr std::chrono::microseconds kReadAfterData{50};

// Room for one error text copied out of the per-thread buffer before a later
// call can change errno.
constexpr int kErrorTextSize = 128;

void CopyErrorText(char (&out)[kErrorTextSize]) {
  std::snprintf(out, sizeof out, "%s", PlatErrorText());
}

// Waits up to one pass for s to become readable: above 0 when it is (data, a
// close or an error waits), 0 on time-out, below 0 when the wait itself
// failed (an invalid handle among others; the read that follows reports it).
int WaitReadable(SOCKET s) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(s, &readSet);
  timeval wait{};
  wait.tv_sec = 0;
  wait.tv_usec = kPassWaitMicros;
  return select(0, &readSet, nullptr, nullptr, &wait);
}

// A read below this size that returns less than it asked for ends a gather.
constexpr int kSmallRead = 16 * 1024;

// Gathers up to `capacity` bytes for one delivery, as RecvAvailable does, but
// stops after a small read that returned less than it asked for: the socket
// had no more then, and asking again would almost always cost a call that
// finds nothing, one per reply in request/response. A large short read (a
// stream's backlog) goes on gathering what came meanwhile, as before. The
// count gathered, 0 when nothing was there or the peer closed with nothing
// left, -2 on a failure.
int GatherDelivery(SOCKET s, char* buf, int capacity) {
  int got = 0;
  while (got < capacity) {
    const int n = recv(s, buf + got, capacity - got, 0);
    if (n <= 0) {
      if (n < 0 && !IsTransientError(WSAGetLastError())) return -2;
      break;
    }
    got += n;
    if (n < kSmallRead && got < capacity) break;
  }
  return got;
}

// A host that finds the socket full on Send, or empty on Recv, calls again at
// once: the client offers no wait for room or data, so a stream's host spins
// on these calls. Where the scheduler has put the other end's reader (or
// writer) on the same core, that spin holds the core the other end needs to
// make room: a stream then moved at a third of its rate, in time slices. The
// processor is offered to any thread waiting for it before such a call
// returns; with none waiting the yield returns at once. The result and the
// thread's socket error code (a yield sets neither) stay as the call left
// them.
void GiveWayToReader() { std::this_thread::yield(); }

// After a wait that reported s readable and a gather that found nothing, tells
// an orderly close by the peer from a wake-up without data.
bool PeerClosed(SOCKET s) {
  char probe = 0;
  return recv(s, &probe, 1, MSG_PEEK) == 0;
}

} // namespace

CRawSocketClient::CRawSocketClient(IClientListener* listener)
    : m_listener(listener),
      m_life(this, [](IQZComm* endpoint) { delete static_cast<CRawSocketClient*>(endpoint); }) {}

CRawSocketClient::~CRawSocketClient() {
  // The release's Stop has ended the run. What is left: the worker (joined,
  // or let go when this runs on it), and a client without worker keeps its
  // connection and socket-layer reference until now, the connection first.
  (void)m_life.EndWorker();
  CloseRetired();
  Disconnect(0);
  GiveBackSocketLayer();
}

void* CRawSocketClient::Destroy(unsigned flags) { return m_life.Destroy(flags); }

void CRawSocketClient::CloseRetired() {
  const SOCKET retired = m_retired.exchange(INVALID_SOCKET);
  if (retired != INVALID_SOCKET) CloseDropped(retired);
}

void CRawSocketClient::CloseDropped(SOCKET s) {
  // Waits for a Send or Recv that loaded the handle before it was dropped.
  std::lock_guard<std::mutex> guard(m_handleLock);
  closesocket(s);
}

void CRawSocketClient::GiveBackSocketLayer() {
  // Sockets first, then the socket layer: on Windows the last reference
  // resets every socket of the process, and a retired handle closed after
  // that would close whatever socket got its number meanwhile. A retired
  // handle is closed by whoever takes the worker off, before it gets here.
  if (m_life.HasWorker()) return;
  for (int n = m_layerRefs.exchange(0); n > 0; --n) WSACleanup();
}

int CRawSocketClient::RefuseInherited(const char* slot, int code) {
  ClientLog(Listener(), LOG_ERROR,
            "[client(%p)]%s refused: the endpoint is the parent process's (forked)\n",
            static_cast<void*>(this), slot);
  return code;
}

void CRawSocketClient::Abandon() {
  if (!m_life.ClaimAbandon()) return;
  // A thread of the parent may have held m_handleLock at the fork (a send
  // in progress): closed without it, as no call of the child uses them.
  for (std::atomic<SOCKET>* handle : {&m_socket, &m_retired}) {
    const SOCKET s = handle->exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
  }
  for (int n = m_layerRefs.exchange(0); n > 0; --n) WSACleanup();
  m_state.store(STATE_STOPPED);
}

void CRawSocketClient::EndRun() {
  if (m_life.JoinWorker()) CloseRetired();
  Disconnect(0);
  GiveBackSocketLayer();
}

int CRawSocketClient::Start(const char* address, unsigned short port, const char* shareName,
                            int packetSize) {
  (void)shareName;
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Start", ERR_SOCKET);
  if (m_life.OnWorker()) {
    // A new run would need this worker joined, which cannot happen on the
    // worker itself; the running one is left as it is.
    ClientLog(Listener(), LOG_ERROR,
              "[client(%p)]Start refused: called from the client's own worker\n",
              static_cast<void*>(this));
    return ERR_SOCKET;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    ClientLog(Listener(), LOG_ERROR, "WSAStartup failed:%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  m_state.store(STATE_STARTING);
  // A size of 0 given to a client whose worker still serves switches that
  // worker to one plain read per pass; the run is restarted for it.
  const bool workerServes = m_life.CurrentPhase() == Lifecycle::Phase::Running &&
                            m_life.HasWorker() && !m_life.WorkerEnded();
  // The earlier run's worker sees the new token and ends.
  const unsigned token = m_life.BeginStart();
  EndRun();
  m_layerRefs.fetch_add(1);

  const int result = ConnectToServer(address, port);
  if (!m_life.IsCurrent(token)) {
    // Stopped, started again or released from inside OnConnect (or a log
    // line): that call has made the endpoint what it is now. (A Stop on
    // another thread moves it on too; this Start then keeps its connection
    // without a worker: the host serialises Start and Stop on one endpoint.)
    // In a child made by fork inside OnConnect the run is the parent's:
    // refused, as a Start made there.
    if (m_life.Inherited()) return RefuseInherited("Start", ERR_SOCKET);
    return result;
  }
  const int size = packetSize > MAX_READ_SIZE ? MAX_READ_SIZE : packetSize;
  m_packetSize.store(size);
  if (result != ERR_OK) {
    // Nothing of this start is left to hold the reference for.
    GiveBackSocketLayer();
    (void)m_life.EndStart(token, false);
    return result;
  }
  m_state.store(STATE_STARTED);
  if (size > 0 || (size == 0 && workerServes)) {
    try {
      // The launch is the last thing Start does: from here on the worker may
      // stop, start or release the endpoint from inside a listener call.
      (void)m_life.Launch(token, [this, token] { RecvLoop(token); });
    } catch (const std::exception& e) {
      // No worker: a failed start, like one that could not connect.
      m_state.store(STATE_STARTING);
      Disconnect(0);
      GiveBackSocketLayer();
      (void)m_life.EndStart(token, false);
      ClientLog(Listener(), LOG_ERROR, "create worker failed. err=%s\n", e.what());
      return ERR_SOCKET;
    }
    return result;
  }
  (void)m_life.EndStart(token, true);
  return result;
}

int CRawSocketClient::ConnectToServer(const char* address, unsigned short port) {
  // The handle stays this call's own until the connect has succeeded: a Send,
  // IsConnected or Disconnect on another thread sees no connection meanwhile,
  // rather than one that is not made yet.
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ClientLog(Listener(), LOG_ERROR, "create socket failed. err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address != nullptr ? inet_addr(address) : INADDR_NONE;
  SetSocketBuffers(s);
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == SOCKET_ERROR) {
    char error[kErrorTextSize];
    CopyErrorText(error);
    // A handle that never connected is of no use to anyone; nobody else has
    // seen it.
    closesocket(s);
    ClientLog(Listener(), LOG_ERROR, "connect failed. err=%s address=%s port=%d\n", error,
              address != nullptr ? address : "", static_cast<int>(port));
    return ERR_CONNECT;
  }
  // Published before OnConnect, which may send on it or drop it.
  m_socket.store(s);
  if (auto listener = Listener()) listener->OnConnect();
  // Forked inside OnConnect: in the child this is the parent's connection,
  // and the lock may be a parent thread's; the Start says so.
  if (m_life.Inherited()) return ERR_OK;
  {
    // Read afresh: a Disconnect from inside OnConnect has already dropped it.
    std::lock_guard<std::mutex> guard(m_handleLock);
    (void)SetNonBlocking(m_socket.load());
  }
  return ERR_OK;
}

void CRawSocketClient::RecvLoop(unsigned token) {
  const PageBuffer buffer = NewPageBufferOrNull(MAX_READ_SIZE);
  if (buffer == nullptr) return;
  AdaptiveSpin backoff(kReadAfterData);
  // Right after data: read without waiting first (the socket is non-blocking).
  bool polling = false;
  // Serves while no Start, Stop or release has come since the launch.
  while (m_life.IsCurrent(token)) {
    const int size = m_packetSize.load();
    const SOCKET s = m_socket.load();
    int n = 0;
    bool failed = false;
    int result = 0;
    const int ready = polling ? 1 : WaitReadable(s);
    if (ready != 0) {
      if (size > 0) {
        n = GatherDelivery(s, buffer.get(), size);
        if (n < 0) {
          failed = true;
          result = -2;
        } else if (n == 0 && !polling && ready > 0 && PeerClosed(s)) {
          // Readable yet nothing to gather: the server closed in order. End as
          // the plain-read mode does, instead of waking on it forever.
          failed = true;
          result = 0;
        }
      } else {
        n = recv(s, buffer.get(), MAX_READ_SIZE, 0);
        if (n == 0) {
          failed = true;
          result = 0;
        } else if (n < 0) {
          failed = !IsTransientError(WSAGetLastError());
          result = -1;
        }
      }
    }
    if (failed) {
      char error[kErrorTextSize];
      CopyErrorText(error);
      // Dropped before the message, so a host that sees the message already
      // finds IsConnected at 0.
      const SOCKET mine = m_socket.exchange(INVALID_SOCKET);
      if (mine != INVALID_SOCKET) CloseDropped(mine);
      ClientLog(Listener(), LOG_ERROR, "recv failed.result = %d err = %s\n", result, error);
      return;
    }
    if (n > 0) {
      polling = backoff.Found();
    } else if (polling) {
      polling = backoff.Wait();
    }
    if (n > 0) {
      if (auto listener = Listener()) listener->OnRecv(buffer.get(), n);
    }
  }
}

int CRawSocketClient::Send(const char* data, int len, int clientId, int sync) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Send", ERR_SEND_FAILED);
  if (data == nullptr || len <= 0) {
    ClientLog(Listener(), LOG_ERROR, "send data error:%s\n", PlatErrorText());
    return ERR_SEND_PARAM;
  }
  int n = 0;
  bool transient = false;
  // The send's own error text, taken before dropping the connection makes
  // other calls that replace it (errno on POSIX, the last error on Windows).
  char sendError[kErrorTextSize] = "";
  // The handle this send failed on, when it was still the connection then and
  // so was taken out here; INVALID_SOCKET otherwise.
  SOCKET dropped = INVALID_SOCKET;
  {
    std::lock_guard<std::mutex> guard(m_handleLock);
    SOCKET s = m_socket.load();
    if (sync != 0) {
      n = SendAll(s, data, len);
      transient = n == 0;
    } else {
      n = send(s, data, len, 0);
      transient = n < 0 && IsTransientError(WSAGetLastError());
    }
    if (n <= 0 && !transient) {
      CopyErrorText(sendError);
      // Only the connection this send used: it may have been dropped already
      // by another thread, and a Start may have made a new one since. Under
      // the lock the handle cannot have been closed, so its number is not
      // another connection's yet.
      if (s != INVALID_SOCKET && m_socket.compare_exchange_strong(s, INVALID_SOCKET)) dropped = s;
    }
  }
  if (transient) {
    GiveWayToReader();
    return 0;
  }
  if (n > 0) {
    if (auto listener = Listener()) listener->OnSend(data, n);
    return n;
  }
  if (dropped != INVALID_SOCKET) DropTaken(dropped);
  ClientLog(Listener(), LOG_ERROR, "send write failed,error:%s\n", sendError);
  return ERR_SEND_FAILED;
}

int CRawSocketClient::Recv(char* buf, int len, int clientId, int sync) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  // The bytes on the parent's connection are the parent's.
  if (m_life.Inherited()) return RefuseInherited("Recv", SOCKET_ERROR);
  int n;
  bool nothing;
  {
    std::lock_guard<std::mutex> guard(m_handleLock);
    const SOCKET s = m_socket.load();
    if (sync != 0) {
      n = RecvAvailable(s, buf, len);
      nothing = n == 0;
    } else {
      n = recv(s, buf, len, 0);
      nothing = n < 0 && IsTransientError(WSAGetLastError());
    }
  }
  if (nothing) GiveWayToReader();
  return n;
}

void CRawSocketClient::Disconnect(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    Abandon();
    return;
  }
  const SOCKET s = m_socket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) DropTaken(s);
}

void CRawSocketClient::DropTaken(SOCKET s) {
  // Shutting down also wakes a worker waiting on the handle.
  shutdown(s, SD_BOTH);
  if (m_life.HasWorker()) {
    // The worker may be inside a read of this handle; it is closed once the
    // worker can no longer touch it.
    const SOCKET older = m_retired.exchange(s);
    if (older != INVALID_SOCKET) CloseDropped(older);
  } else {
    CloseDropped(s);
  }
}

void CRawSocketClient::Stop() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    Abandon();
    return;
  }
  // A client started without a worker keeps its connection; one whose Start
  // is under way on this thread (a Stop from inside OnConnect) is stopped.
  if (m_life.CurrentPhase() != Lifecycle::Phase::Starting && !m_life.HasWorker()) return;
  const unsigned token = m_life.BeginStop();
  // On the worker itself (inside one of its listener calls) there is nothing
  // to wait for: it sees the new token when the call returns, and a later
  // Stop, Start or the release joins it, closes the connection retired here
  // and then gives back the socket layer.
  if (!m_life.OnWorker() && m_life.JoinWorker()) CloseRetired();
  Disconnect(0);
  GiveBackSocketLayer();
  m_state.store(STATE_STOPPED);
  m_life.EndStop(token);
}

void CRawSocketClient::Clear() { Lifecycle::Call call(m_life); }

int CRawSocketClient::IsConnected(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  // The connection of an inherited endpoint is the parent's.
  if (m_life.Inherited()) return 0;
  return m_socket.load() != INVALID_SOCKET ? 1 : 0;
}

int CRawSocketClient::GetState() {
  Lifecycle::Call call(m_life);
  return m_state.load();
}

int CRawSocketClient::GetConnectCount() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return 0;
  return m_socket.load() != INVALID_SOCKET ? 1 : 0;
}
