// The TCP server endpoint: listens on one port on every local address and
// serves up to nine clients, each known by the index of its slot (1 to 9).
// Slot 0 holds the listening socket. One worker thread, ServiceLoop, accepts
// and reads; host threads send, drop clients and query.
//
// Closing a handle while another thread may still use its value is the trap
// here: the system hands the same number to the next descriptor anyone opens,
// so a late select, recv or send would act on a stranger's descriptor. A
// dropped socket is therefore shut down at once (which wakes whoever waits on
// it) but its handle is closed only when nobody can still hold the value:
// neither the worker (whose pass set and slot snapshot may name it until it
// reaches the end of its walk) nor a Send in flight. Until then the handle
// waits in its slot's retired entry, and the slot is not handed out again.
#ifndef QZCOMM_RAW_SOCKET_SERVER_H
#define QZCOMM_RAW_SOCKET_SERVER_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "socket/page_buffer.h"

#include "platform/platform.h"

class CRawSocketServer final : public IQZComm {
public:
  explicit CRawSocketServer(IServerListener* listener);
  CRawSocketServer(const CRawSocketServer&) = delete;
  CRawSocketServer& operator=(const CRawSocketServer&) = delete;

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

public:
  // Appended after the deleting destructor: hosts reach these by their slot
  // positions, 10 and 11.
  virtual int AddConnect(int fd);
  virtual int GetClientCount();

  // Ten slots: the listening socket and nine clients.
  static constexpr int SLOT_COUNT = 10;

private:
  // Run by the last call of the released endpoint to close (see Lifecycle).
  ~CRawSocketServer();

  // The worker: serves while `token` is current (service_loop.cpp).
  void ServiceLoop(unsigned token);
  struct LoopState;
  bool ServePass(LoopState& loop, unsigned token);
  bool AcceptOne(LoopState& loop, SOCKET listening);

  int ListenIPv6(unsigned short port);
  int ListenIPv4(unsigned short port);
  void InstallListener(SOCKET s);
  // The steps that end a run, shared by Stop and Start (which has moved the
  // token on already): on a host thread the worker finishes its pass and is
  // joined first, then the slots are dropped; on the worker itself the slots
  // are dropped and the worker ends when its listener call returns.
  void EndRun();
  // The wake socket: a loopback datagram socket connected to itself, in the
  // worker's set beside the listening socket, so that Stop wakes the worker
  // at once on every system. Created by Start, closed after the join.
  void OpenWake();
  void CloseWake();
  void Wake();
  // Empties slot k when it holds `expected` (or anything, for INVALID_SOCKET):
  // out of the master set, shut down, handle closed or retired. Takes the
  // lock; logs nothing. `byWorkerWalk`: the worker drops a client it has just
  // read, so it holds no other use of the value. True when it emptied the slot.
  bool DropSlot(int k, SOCKET expected, bool byWorkerWalk);
  // With the lock held.
  void RetireLocked(int k, SOCKET s, bool workerMaySee);
  void CloseRetiredLocked(int k);
  void CloseAllRetired();
  // Sends until every byte is queued, waiting for room in bounded steps and
  // ending as soon as slot clientId no longer holds s (or, on the worker,
  // once a Stop has begun and the client takes nothing for a step). len, or
  // -1 with the socket error set.
  int SendBlocking(int clientId, SOCKET s, const char* data, int len);
  // For the destructor: waits until no Send uses any slot.
  void WaitForSends();
  void DropWorkerHoldsLocked();
  bool SlotHolds(int k, SOCKET s);
  void ReadClient(int k, SOCKET s);
  void ReadFailed(int k, SOCKET s, const char* errText);
  void WorkerExit();
  IServerListener* Listener() const { return m_life.Use(m_listener); }

  // Set at construction, never changed; not owned.
  IServerListener* const m_listener;
  // The phase, the calls inside, the worker and the release.
  Lifecycle m_life;
  // Written by Start on the thread that calls it; read by GetState on any
  // thread.
  std::atomic<int> m_state{STATE_IDLE};
  // Guarded by m_lock. Created by Start before the worker is launched, closed
  // by the thread that joined the worker; the worker reads a copy taken at its
  // start, Stop sends on it.
  SOCKET m_wake = INVALID_SOCKET;
  // Guarded by m_lock: raised by AddConnect (worker), lowered by DropSlot
  // (worker or host), reset by Start.
  int m_clientCount = 0;
  // Guarded by m_lock. Filled by Start (slot 0) and AddConnect (slots 1 to 9,
  // worker), emptied by DropSlot; read by the worker's walk and by host
  // queries and Send.
  SOCKET m_sockets[SLOT_COUNT];
  // Guarded by m_lock, changed together with m_sockets; the worker copies it
  // under the lock at the start of every pass.
  fd_set m_masterSet;
  // Written by Start before the worker is launched (the thread's creation
  // orders it), read by the worker; never written while a worker runs.
  int m_packetSize = 0;

  // Serialises every change and read of the slot table, the master set, the
  // client count and the fields below marked "guarded by m_lock". Never held
  // across a listener call or a call that can block.
  std::mutex m_lock;
  // Guarded by m_lock. A dropped socket whose handle cannot be closed yet; the
  // slot is not filled again until it is closed.
  SOCKET m_retired[SLOT_COUNT];
  // Guarded by m_lock. The retired value may still sit in the worker's pass
  // set or slot snapshot; cleared when the worker lets go of them.
  bool m_retiredSeen[SLOT_COUNT];
  // Guarded by m_lock. Sends using the socket of slot k outside the lock,
  // from their slot check to their last touch of the handle.
  int m_sendUsers[SLOT_COUNT];
  // Notified under m_lock whenever a Send ends.
  std::condition_variable m_sendsDone;
  // Guarded by m_lock. True from the worker's start until its exit; written by
  // the worker.
  bool m_workerLive = false;
  // The worker's receive buffer, owned by the worker's thread. Set by Start
  // before the launch, read by the worker alone. Single reads: MAX_READ_SIZE
  // bytes. Gathered reads: one partial-packet area of m_slotCapacity bytes
  // per client slot. Every area starts on a page.
  char* m_recvBuffer = nullptr;
  int m_slotCapacity = 0;
  // Used by the worker alone: bytes of an incomplete packet kept per slot.
  int m_have[SLOT_COUNT];
};

#endif // QZCOMM_RAW_SOCKET_SERVER_H
