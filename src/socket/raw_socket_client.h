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
  // Gives back the socket-layer references once no worker is attached (so
  // no retired handle is left to close after it); else leaves them to whoever
  // takes the worker off.
  void GiveBackSocketLayer();
  void CloseRetired();
  void CloseDropped(SOCKET s);
  // Shuts down a handle its caller has taken out of m_socket, and closes it,
  // or retires it while a worker is attached.
  void DropTaken(SOCKET s);
  // An endpoint inherited by a child made by fork (see
  // Lifecycle::Inherited): its slots that would move data or start a run
  // are refused with a line; its Stop, Disconnect and release close the
  // child's copies of the handles, never shutting the connection down (a
  // shutdown acts on the socket the parent shares), without the lock.
  int RefuseInherited(const char* slot, int code);
  void Abandon();
  Lifecycle::Using<IClientListener> Listener() const { return m_life.Use(m_listener); }

  // Not owned; may be null. Set once at construction, read on every thread
  // that calls the listener.
  IClientListener* const m_listener;
  // The phase, the calls inside, the worker and the release; its own fields
  // say who writes them.
  Lifecycle m_life;
  // Written by Start on the host thread that calls it (Start refuses on the
  // worker) and by Stop on any host thread or on the worker, including
  // listener calls made on it; read by GetState on any thread. Atomic
  // (seq_cst), no ordering with other fields.
  std::atomic<int> m_state{STATE_IDLE};
  // The connection's handle, INVALID_SOCKET when none. Stored by Start on
  // its host thread, and only once the connect has succeeded (a handle still
  // connecting is Start's own); swapped out by Disconnect and Stop (any host
  // thread, or the worker, including listener calls made on it), by a failed
  // Send (any host thread, or the worker in a listener call) and by the
  // worker as a failed read ends its run. Read by the worker in every pass
  // and by Send, Recv, IsConnected and GetConnectCount on any thread. Atomic
  // (seq_cst): each taker swaps it out whole, so exactly one of them closes a
  // handle. A failed Send takes out only the handle it used (a
  // compare-exchange under m_handleLock), never a newer connection made
  // since by a Start on another thread.
  std::atomic<SOCKET> m_socket{INVALID_SOCKET};
  // Start's packetSize, capped at MAX_READ_SIZE: the most bytes the worker
  // gathers for one OnRecv, 0 for one plain read per pass. Written by Start
  // on its host thread before it launches the worker (no worker runs then);
  // read by the worker in every pass. Atomic (seq_cst); the thread's creation
  // orders the write before the worker's first read.
  std::atomic<int> m_packetSize{0};
  // A handle dropped by Disconnect while a worker is attached, which may still
  // be reading it. It is closed once the worker can no longer touch it (after
  // the join, or by the destructor), so its number cannot be handed to another
  // file under a read in progress. Swapped in by Disconnect on any host thread
  // or on the worker (including listener calls made on it); swapped out by
  // the host thread that joined the worker, and by the destructor on the
  // thread whose call frees the endpoint. Atomic (seq_cst), swapped whole.
  std::atomic<SOCKET> m_retired{INVALID_SOCKET};
  // Held by Send and Recv (any host thread, or the worker in a listener call)
  // for the whole of their use of the handle they load (a failed Send's
  // compare-exchange included), and by whoever closes a handle that has been
  // swapped out of m_socket (CloseDropped), so that a handle is never closed,
  // and its number never reused, under a host's send or receive in progress.
  // The worker's own reads are covered by m_retired instead, so that a send
  // never waits for a pass. Guards no field.
  std::mutex m_handleLock;
  // The socket-layer references this endpoint holds: one per Start that
  // reached its connect and whose run has not been ended yet (normally at
  // most one). Added to by Start on its host thread; taken whole (exchanged
  // to 0) by GiveBackSocketLayer, only while no worker is attached: a later
  // Start or a Stop on a host thread once it has joined the worker, the
  // destructor. A Stop on the worker leaves them (its connection is only
  // retired, and on Windows the last reference would reset that handle under
  // the close still to come). Atomic (seq_cst): exactly one taker gives each
  // reference back.
  std::atomic<int> m_layerRefs{0};
};

#endif // QZCOMM_RAW_SOCKET_CLIENT_H
