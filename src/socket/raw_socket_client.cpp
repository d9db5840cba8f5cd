#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "platform/spin_wait.h"

#include "socket/raw_socket_client.h"
#include "frame/log.h"
#include "socket/page_buffer.h"
#include "socket/socket_primitives.h"

namespace {

// How long one pass of the worker waits for the socket to become readable.
// It bounds both the idle cost (a few wake-ups per second instead of a busy
// core) and how long Stop waits for the worker to see the cleared flag.
constexpr long kPassWaitMicros = 10 * 1000;

// After a read that brought data, the worker reads again at once, without
// waiting, for this long before it goes back to waiting on the socket: the
// next chunk or the reply usually comes within microseconds, and waking from
// a blocked wait costs more than that. An idle client spins this long once
// after its last data.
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

// After a wait that reported s readable and a gather that found nothing, tells
// an orderly close by the peer from a wake-up without data.
bool PeerClosed(SOCKET s) {
  char probe = 0;
  return recv(s, &probe, 1, MSG_PEEK) == 0;
}

} // namespace

CRawSocketClient::CRawSocketClient(IClientListener* listener) : m_listener(listener) {}

CRawSocketClient::~CRawSocketClient() {
  // A release asked for by a listener call of the last log lines below is
  // this one.
  HostCall call(this, HostCall::Destroying{});
  if (OnOwnWorker()) {
    // Released from inside a listener call on our own worker: it cannot be
    // joined from here. It is let go and told to return at once; it owns its
    // buffer and frees it itself.
    m_worker.AbandonFromWorker();
    m_workerLaunched.store(false);
    const SOCKET retired = m_retired.exchange(INVALID_SOCKET);
    if (retired != INVALID_SOCKET) CloseDropped(retired);
    m_running.store(0);
    Disconnect(0);
    ReleaseSocketLayer();
    return;
  }
  std::lock_guard<std::recursive_mutex> serial(m_stopLock);
  EndpointWorker::Stopping stopping(m_worker, this);
  StopLocked();
  // A client that ran without worker still holds its connection and its
  // socket-layer reference, which Stop leaves alone; freeing the endpoint
  // gives both back, the connection first.
  JoinWorker();
  Disconnect(0);
  ReleaseSocketLayer();
}

void CRawSocketClient::JoinWorker() {
  m_worker.Join();
  m_workerLaunched.store(false);
  const SOCKET retired = m_retired.exchange(INVALID_SOCKET);
  if (retired != INVALID_SOCKET) CloseDropped(retired);
}

void CRawSocketClient::CloseDropped(SOCKET s) {
  // Waits for a Send or Recv that loaded the handle before it was dropped.
  std::lock_guard<std::mutex> guard(m_handleLock);
  closesocket(s);
}

void CRawSocketClient::ReleaseSocketLayer() {
  if (m_layerHeld) {
    m_layerHeld = false;
    WSACleanup();
  }
}

// Ends whatever an earlier Start left: its worker (joined), its connection
// (shut down and closed) and its socket-layer reference.
void CRawSocketClient::EndRun() {
  m_running.store(0);
  JoinWorker();
  Disconnect(0);
  ReleaseSocketLayer();
}

int CRawSocketClient::Start(const char* address, unsigned short port, const char* shareName,
                            int packetSize) {
  (void)shareName;
  HostCall call(this);
  if (OnOwnWorker()) {
    // A new run would need this worker joined, which cannot happen on the
    // worker itself; the running one is left as it is.
    return ERR_SOCKET;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    ClientLog(m_listener, LOG_ERROR, "WSAStartup failed:%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  m_state.store(STATE_STARTING);
  // A size of 0 given to a client whose worker still serves switches that
  // worker to one plain read per pass; the run is restarted for it.
  const bool workerServes =
      m_running.load() == 1 && m_workerLaunched.load() && !m_workerEnded.load();
  {
    std::lock_guard<std::recursive_mutex> serial(m_stopLock);
    EndpointWorker::Stopping stopping(m_worker, this);
    EndRun();
  }
  m_layerHeld = true;
  if (call.ReleaseRequested()) {
    // The old run's worker released the endpoint from inside a listener call
    // while it was being ended: it goes when Start returns, unconnected.
    return ERR_OK;
  }

  const unsigned stopsBefore = m_stops.load();
  const unsigned startsBefore = m_starts.fetch_add(1) + 1;
  const int result = ConnectToServer(address, port);
  if (call.StopRequested() || m_stops.load() != stopsBefore) {
    // Stopped or released from inside OnConnect (or a log line): the Stop is
    // honoured, and no worker is launched for a released endpoint.
    if (!call.ReleaseRequested()) {
      Disconnect(0);
      ReleaseSocketLayer();
      m_state.store(STATE_STOPPED);
    }
    return result;
  }
  if (m_starts.load() != startsBefore) {
    // Started again from inside OnConnect: that Start ended this run (its
    // connection and reference) and made its own, worker included.
    return result;
  }
  const int size = packetSize > MAX_READ_SIZE ? MAX_READ_SIZE : packetSize;
  m_packetSize.store(size);
  if (result != ERR_OK) {
    // Nothing of this start is left to hold the reference for.
    ReleaseSocketLayer();
    return result;
  }
  m_state.store(STATE_STARTED);
  if (size > 0 || (size == 0 && workerServes)) {
    m_running.store(1);
    m_workerEnded.store(false);
    m_workerLaunched.store(true);
    try {
      // From here on the worker may release the endpoint from inside a
      // listener call; the buffer it reads into is its own.
      m_worker.Launch(this, [this](WorkerFrame& frame) { Serve(frame); });
    } catch (const std::exception& e) {
      // No worker: a failed start, like one that could not connect.
      m_running.store(0);
      m_workerLaunched.store(false);
      m_state.store(STATE_STARTING);
      Disconnect(0);
      ReleaseSocketLayer();
      ClientLog(m_listener, LOG_ERROR, "create worker failed. err=%s\n", e.what());
      return ERR_SOCKET;
    }
  }
  return result;
}

int CRawSocketClient::ConnectToServer(const char* address, unsigned short port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ClientLog(m_listener, LOG_ERROR, "create socket failed. err=%s\n", PlatErrorText());
    return ERR_SOCKET;
  }
  m_socket.store(s);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address != nullptr ? inet_addr(address) : INADDR_NONE;
  SetSocketBuffers(s);
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == SOCKET_ERROR) {
    char error[kErrorTextSize];
    CopyErrorText(error);
    // A handle that never connected is of no use to anyone: give it back
    // rather than leave it to be found by IsConnected and Send.
    const SOCKET failed = m_socket.exchange(INVALID_SOCKET);
    if (failed != INVALID_SOCKET) CloseDropped(failed);
    ClientLog(m_listener, LOG_ERROR, "connect failed. err=%s address=%s port=%d\n", error,
              address != nullptr ? address : "", static_cast<int>(port));
    return ERR_CONNECT;
  }
  if (m_listener != nullptr) m_listener->OnConnect();
  {
    // Read afresh: a Disconnect from inside OnConnect has already dropped it.
    std::lock_guard<std::mutex> guard(m_handleLock);
    (void)SetNonBlocking(m_socket.load());
  }
  return ERR_OK;
}

void CRawSocketClient::Serve(WorkerFrame& frame) {
  // Owned by this thread, so a worker abandoned by the destructor still frees
  // it on its way out.
  const PageBuffer buffer = NewPageBufferOrNull(MAX_READ_SIZE);
  if (buffer == nullptr || m_running.load() != 1) {
    m_workerEnded.store(true);
    return;
  }
  SpinThenSleep backoff(kReadAfterData, 0);
  // Right after data: read without waiting first (the socket is non-blocking).
  bool polling = false;
  for (;;) {
    const int size = m_packetSize.load();
    const SOCKET s = m_socket.load();
    int n = 0;
    bool failed = false;
    int result = 0;
    const int ready = polling ? 1 : WaitReadable(s);
    if (ready != 0) {
      if (size > 0) {
        n = RecvAvailable(s, buffer.get(), size);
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
      m_workerEnded.store(true);
      // Nothing of this object is touched after the message: its listener
      // may release the endpoint from inside OnLog.
      ClientLog(m_listener, LOG_ERROR, "recv failed.result = %d err = %s\n", result, error);
      return;
    }
    if (n > 0) {
      backoff.Reset();
      polling = true;
    } else if (polling) {
      polling = backoff.Wait();
    }
    if (n > 0 && m_listener != nullptr) {
      m_listener->OnRecv(buffer.get(), n);
      if (frame.abandoned) return;
    }
    if (m_running.load() != 1) {
      m_workerEnded.store(true);
      return;
    }
  }
}

int CRawSocketClient::Send(const char* data, int len, int clientId, int sync) {
  if (data == nullptr || len <= 0) {
    ClientLog(m_listener, LOG_ERROR, "send data error:%s\n", PlatErrorText());
    return ERR_SEND_PARAM;
  }
  int n = 0;
  bool transient = false;
  // The send's own error text, taken before dropping the connection makes
  // other calls that replace it (errno on POSIX, the last error on Windows).
  char sendError[kErrorTextSize] = "";
  {
    std::lock_guard<std::mutex> guard(m_handleLock);
    const SOCKET s = m_socket.load();
    if (sync != 0) {
      n = SendAll(s, data, len);
      transient = n == 0;
    } else {
      n = send(s, data, len, 0);
      transient = n < 0 && IsTransientError(WSAGetLastError());
    }
    if (n <= 0 && !transient) CopyErrorText(sendError);
  }
  if (transient) return 0;
  if (n > 0) {
    if (m_listener != nullptr) m_listener->OnSend(data, n);
    return n;
  }
  Disconnect(clientId);
  ClientLog(m_listener, LOG_ERROR, "send write failed,error:%s\n", sendError);
  return ERR_SEND_FAILED;
}

int CRawSocketClient::Recv(char* buf, int len, int clientId, int sync) {
  (void)clientId;
  std::lock_guard<std::mutex> guard(m_handleLock);
  const SOCKET s = m_socket.load();
  if (sync != 0) return RecvAvailable(s, buf, len);
  return recv(s, buf, len, 0);
}

void CRawSocketClient::Disconnect(int clientId) {
  (void)clientId;
  const SOCKET s = m_socket.exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  // Shutting down also wakes a worker waiting on the handle.
  shutdown(s, SD_BOTH);
  if (m_workerLaunched.load()) {
    // The worker may be inside a read of this handle; it is closed once the
    // worker can no longer touch it.
    const SOCKET older = m_retired.exchange(s);
    if (older != INVALID_SOCKET) CloseDropped(older);
  } else {
    CloseDropped(s);
  }
}

void CRawSocketClient::Stop() {
  HostCall call(this);
  HostCall::NoteStop(this);
  m_stops.fetch_add(1);
  if (OnOwnWorker()) {
    // On the worker itself there is nothing to wait for: it sees the cleared
    // flag when this listener call returns, and a later Stop, Start or
    // QZComm_Release joins it.
    if (m_running.exchange(0) == 1) {
      Disconnect(0);
      ReleaseSocketLayer();
      m_state.store(STATE_STOPPED);
    }
    return;
  }
  std::lock_guard<std::recursive_mutex> serial(m_stopLock);
  EndpointWorker::Stopping stopping(m_worker, this);
  StopLocked();
}

void CRawSocketClient::StopLocked() {
  if (m_running.load() != 1) {
    // A worker that an earlier Stop from inside its own listener call could
    // not join has ended, or is about to: reap it now.
    JoinWorker();
    return;
  }
  m_running.store(0);
  JoinWorker();
  Disconnect(0);
  ReleaseSocketLayer();
  m_state.store(STATE_STOPPED);
}

void CRawSocketClient::Clear() {}

int CRawSocketClient::IsConnected(int clientId) {
  (void)clientId;
  return m_socket.load() != INVALID_SOCKET ? 1 : 0;
}

int CRawSocketClient::GetState() { return m_state.load(); }

int CRawSocketClient::GetConnectCount() { return m_socket.load() != INVALID_SOCKET ? 1 : 0; }
