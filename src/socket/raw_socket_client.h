// The TCP client endpoint: one outgoing IPv4 connection, raw bytes both ways.
#ifndef QZCOMM_RAW_SOCKET_CLIENT_H
#define QZCOMM_RAW_SOCKET_CLIENT_H

#include <atomic>
#include <mutex>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "platform/platform.h"

// Received bytes reach the host either through a worker that hands each chunk
// of at most packetSize bytes to OnRecv (packetSize above 0), or through the
// host's own Recv calls (no worker).
//
// Threads: the host's threads call the slots; the worker runs RecvLoop. What
// a Stop, Start or QZComm_Release made inside a listener call does is the
// lifecycle's business (frame/lifecycle.h): every slot and the worker's loop
// run inside a Lifecycle::Call.
class CRawSocketClient final : public IQZComm {
public:
  explicit CRawSocketClient(IClientListener* listener);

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

protected:
  void* Destroy(unsigned flags) override;

private:
  // Run by the last call of the released endpoint to close (see Lifecycle).
  ~CRawSocketClient();

  int ConnectToServer(const char* address, unsigned short port);
  void RecvLoop(unsigned token);
  // Ends an earlier run: its worker (joined), its connection, its socket
  // layer reference. Never on the worker.
  void EndRun();
  void GiveBackSocketLayer();
  void CloseRetired();
  void CloseDropped(SOCKET s);
  Lifecycle::Using<IClientListener> Listener() const { return m_life.Use(m_listener); }

  // Not owned; may be null. Set once at construction.
  IClientListener* const m_listener;
  // The phase, the calls inside, the worker and the release.
  Lifecycle m_life;
  // Written by Start and Stop (STATE_STARTING, STATE_STARTED, STATE_STOPPED)
  // on the thread that calls them (the worker, for a Stop made inside one of
  // its listener calls); read by GetState on any thread. Atomic, no ordering
  // with other fields.
  std::atomic<int> m_state{STATE_IDLE};
  // The connection's handle, INVALID_SOCKET when none. Written by Start,
  // Disconnect (any thread, the worker's listener calls included) and the
  // worker's failure end; read by the worker in every pass and by Send,
  // Recv, IsConnected, GetConnectCount. Atomic: each taker swaps it out whole,
  // so exactly one of them closes a handle.
  std::atomic<SOCKET> m_socket{INVALID_SOCKET};
  // Start's packetSize, capped at MAX_READ_SIZE: the most bytes the worker
  // gathers for one OnRecv, 0 for one plain read per pass. Written by Start
  // before it launches the worker; read by the worker in every pass. Atomic.
  std::atomic<int> m_packetSize{0};
  // A handle dropped by Disconnect while a worker is attached, which may still
  // be reading it. It is closed once the worker can no longer touch it (after
  // the join, or by the destructor), so its number cannot be handed to another
  // file under a read in progress. Swapped whole; written by Disconnect on any
  // thread, taken by the joiner and the destructor.
  std::atomic<SOCKET> m_retired{INVALID_SOCKET};
  // Held by Send and Recv for the whole of their use of the handle they load,
  // and by whoever closes a handle that has been swapped out of m_socket
  // (CloseDropped), so that a handle is never closed, and its number never
  // reused, under a host's send or receive in progress. The worker's reads
  // are covered by m_retired instead, so that a send never waits for a pass.
  std::mutex m_handleLock;
  // Whether this endpoint holds a socket-layer reference (at most one: the one
  // of the Start that made the current run). Set by Start; taken (exchanged)
  // by whoever ends the run: Start, Stop on any thread, the destructor.
  std::atomic<bool> m_layerHeld{false};
};

#endif // QZCOMM_RAW_SOCKET_CLIENT_H
