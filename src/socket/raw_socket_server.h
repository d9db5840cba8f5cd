// The TCP server endpoint: listens on one port on every local address and
// serves up to nine clients, each known by the index of its slot (1 to 9).
// Slot 0 holds the listening socket. One worker thread, ServiceLoop, accepts
// and reads; host threads send, drop clients and query.
//
// The table of sockets and the retirement of dropped handles are the
// SlotTable's (socket/slot_table.h).
#ifndef QZCOMM_RAW_SOCKET_SERVER_H
#define QZCOMM_RAW_SOCKET_SERVER_H

#include <atomic>
#include <memory>
#include <mutex>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "socket/page_buffer.h"
#include "socket/slot_table.h"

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
  static constexpr int SLOT_COUNT = SlotTable::COUNT;

private:
  // Run by the last call of the released endpoint to close (see Lifecycle).
  ~CRawSocketServer();

  // The worker: serves while `token` is current (service_loop.cpp).
  void ServiceLoop(unsigned token);
  struct LoopState;
  bool ServePass(LoopState& loop, unsigned token);
  bool AcceptOne(LoopState& loop, SOCKET listening);

  // Each installs the socket it listens on in slot 0 and stores it in
  // *listening; nothing is stored when the attempt fails.
  int ListenIPv6(unsigned short port, SOCKET* listening);
  int ListenIPv4(unsigned short port, SOCKET* listening);
  void InstallListener(SOCKET s);
  // What a Start has made so far of its own.
  struct StartMade {
    bool layer = false;                // a socket-layer reference
    SOCKET listening = INVALID_SOCKET; // the socket it installed in slot 0
    bool wake = false;                 // the wake socket
  };
  // For a Start whose token has moved on (a Stop, Start or release made
  // inside one of its listener calls, or on another host thread): gives back
  // what this Start made itself (its listening socket only if slot 0 still
  // holds it) and returns its own result.
  int Withdraw(const StartMade& made, int result);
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
  // Waits until no Send holds a handle (so every dropped one is closed),
  // then gives back the socket-layer references owed.
  void GiveBackSocketLayer();
  // Drops slot k as SlotTable::Drop does; logs nothing.
  bool DropSlot(int k, SOCKET expected, bool byWorkerWalk) {
    return m_slots.Drop(k, expected, byWorkerWalk);
  }
  // Sends until every byte is queued, waiting for room in bounded steps and
  // ending as soon as slot clientId no longer holds s (or, on the worker,
  // once a Stop has begun and the client takes nothing for a step). len, or
  // -1 with the socket error set.
  int SendBlocking(int clientId, SOCKET s, const char* data, int len);
  void ReadClient(int k, SOCKET s);
  void ReadFailed(int k, SOCKET s, const char* errText);
  // An endpoint inherited by a child made by fork (see
  // Lifecycle::Inherited): its slots that would move data, start a run or
  // drop a client are refused with a line; its Stop and release close the
  // child's copies of every handle (SlotTable::Abandon), shutting none down,
  // without the table's lock.
  int RefuseInherited(const char* slot, int code);
  Lifecycle::Using<IServerListener> Listener() const { return m_life.Use(m_listener); }

  // Set at construction, never changed; not owned. Read on every thread that
  // calls the listener.
  IServerListener* const m_listener;
  // The phase, the calls inside, the worker and the release; its own fields
  // say who writes them.
  Lifecycle m_life;
  // Written by Start on the host thread that calls it (Start refuses on the
  // worker; Stop leaves the state as it is); read by GetState on any thread.
  // Atomic (seq_cst), no ordering with other fields.
  std::atomic<int> m_state{STATE_IDLE};
  // Socket-layer references of ended runs not given back yet: one per worker
  // taken off by a join (EndRun on a host thread, or the destructor). Added
  // to by that joiner; taken whole by GiveBackSocketLayer, once no Send holds
  // a dropped handle, on the host thread that ends a run outside any other
  // call of this endpoint, or in the destructor. Atomic (seq_cst): each
  // reference is given back once.
  std::atomic<int> m_layerOwed{0};
  // The sockets, the worker's set, the client count, the wake socket and the
  // retired handles, behind the table's own lock (slot_table.h says who
  // writes each). Filled by Start on its host thread (slot 0, the wake) and
  // by AddConnect (the worker's accepts, or a host thread calling slot 10);
  // emptied by drops on any host thread and on the worker, including
  // listener calls made on it.
  SlotTable m_slots;
  // Written by Start on its host thread after the earlier worker, if any, has
  // been joined and before the new one is launched (the thread's creation
  // orders the write); read by the worker. No lock: never written while a
  // worker runs.
  int m_packetSize = 0;
  // The worker's receive buffer, owned by the worker's run. Written by Start
  // on its host thread before the launch, as m_packetSize is; read by the
  // worker alone. Single reads: MAX_READ_SIZE bytes. Gathered reads: one
  // partial-packet area of m_slotCapacity bytes per client slot. Every area
  // starts on a page.
  char* m_recvBuffer = nullptr;
  int m_slotCapacity = 0;
  // Bytes of an incomplete packet kept per slot: written and read by the
  // worker alone (its loop, not the listener calls made on it); zeroed at
  // construction.
  int m_have[SLOT_COUNT];
};

#endif // QZCOMM_RAW_SOCKET_SERVER_H
