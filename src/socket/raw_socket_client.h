// The TCP client endpoint: one outgoing IPv4 connection, raw bytes both ways.
#ifndef QZCOMM_RAW_SOCKET_CLIENT_H
#define QZCOMM_RAW_SOCKET_CLIENT_H

#include <atomic>
#include <mutex>
#include <thread>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "platform/platform.h"

// Received bytes reach the host either through a worker that hands each chunk
// of at most packetSize bytes to OnRecv (packetSize above 0), or through the
// host's own Recv calls (no worker).
//
// Threads: the host's threads call the slots; the worker runs RecvLoop. Stop
// and QZComm_Release may also be called from inside a listener call that the
// worker makes: the worker is then left to end by itself instead of joined.
class CRawSocketClient final : public IQZComm {
public:
  explicit CRawSocketClient(IClientListener* listener);
  ~CRawSocketClient() override;

  CRawSocketClient(const CRawSocketClient&) = delete;
  CRawSocketClient& operator=(const CRawSocketClient&) = delete;

  int Start(const char* address, unsigned short port, const char* shareName,
            int packetSize) override;
  int Send(const char* data, int len, int clientId, int sync) override;
  int Recv(char* buf, int len, int clientId, int sync) override;
  void Disconnect(int clientId) override;
  void Stop() override;
  void Clear() override;
  int IsConnected(int clientId) override;
  int GetState() override;
  int GetConnectCount() override;

private:
  int ConnectToServer(const char* address, unsigned short port);
  void Serve(WorkerFrame& frame);
  bool OnOwnWorker() const { return m_worker.OnOwnWorker(); }
  void StopLocked();
  void JoinWorker();
  void EndRun();
  void ReleaseSocketLayer();
  void CloseDropped(SOCKET s);

  // Written by Start and Stop (STATE_STARTING, STATE_STARTED, STATE_STOPPED);
  // read by GetState on any thread. Atomic, no ordering with other fields.
  std::atomic<int> m_state{STATE_IDLE};
  // The worker. Launched by Start, joined by Stop, Start and the destructor
  // (a second join beside a first waits for it), let go by a destructor that
  // runs on the worker itself.
  EndpointWorker m_worker;
  // Held by Stop and the destructor on host threads, so that a second Stop
  // beside a first waits for it and the socket layer is given back once.
  // Recursive: a listener call inside them may stop again. Never taken on
  // the worker.
  std::recursive_mutex m_stopLock;
  // Counts Stops; Start compares it around OnConnect to honour a Stop made
  // from inside that call. Host threads only.
  std::atomic<unsigned> m_stops{0};
  // Counts Starts, for the same reason: a Start from inside OnConnect has
  // replaced the run the outer Start was making. Host threads only.
  std::atomic<unsigned> m_starts{0};
  // The connection's handle, INVALID_SOCKET when none. Written by Start,
  // Disconnect (any thread) and the worker's failure end; read by the worker in
  // every pass and by Send, Recv, IsConnected, GetConnectCount. Atomic: each
  // taker swaps it out whole, so exactly one of them closes a handle.
  std::atomic<SOCKET> m_socket{INVALID_SOCKET};
  // 1 from the moment Start launches a worker until Stop, a further Start or
  // destruction clears it. Written by those host calls; read by the worker
  // after every pass. Atomic; the worker never writes it.
  std::atomic<int> m_running{0};
  // Not owned; may be null. Set once at construction.
  IClientListener* const m_listener;
  // Start's packetSize, capped at MAX_READ_SIZE: the most bytes the worker
  // gathers for one OnRecv, 0 for one plain read per pass. Written by Start
  // before it launches the worker; read by the worker in every pass. Atomic.
  std::atomic<int> m_packetSize{0};

  // True from just before Start creates a worker until that worker has been
  // joined or detached. Written by Start, Stop and the destructor; read by
  // Disconnect on any thread (the worker's listener calls included) to know
  // whether the worker might still be reading a handle it is about to drop.
  std::atomic<bool> m_workerLaunched{false};
  // Set by the worker as the last thing it does with this object; cleared by
  // Start before it launches one. Read by Start to tell a worker that still
  // serves from one that has ended.
  std::atomic<bool> m_workerEnded{false};
  // A handle dropped by Disconnect while a worker may still be reading it. It
  // is closed once the worker can no longer touch it (after the join, or when
  // the worker is abandoned), so its number cannot be handed to another file
  // under a read in progress. Swapped whole; written by Disconnect, taken by
  // JoinWorker and the destructor.
  std::atomic<SOCKET> m_retired{INVALID_SOCKET};
  // Held by Send and Recv for the whole of their use of the handle they load,
  // and by whoever closes a handle that has been swapped out of m_socket
  // (CloseDropped), so that a handle is never closed, and its number never
  // reused, under a host's send or receive in progress. The worker's reads
  // are covered by m_retired instead, so that a send never waits for a pass.
  std::mutex m_handleLock;
  // Whether this endpoint holds a socket-layer reference (at most one: the one
  // of the Start that made the current run). Only Start, Stop and the
  // destructor touch it, never at the same time.
  bool m_layerHeld = false;
};

#endif // QZCOMM_RAW_SOCKET_CLIENT_H
