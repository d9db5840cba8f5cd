// The TCP server's table of sockets: slot 0 the listening socket, slots 1 to
// 9 the clients, the set the worker waits on, the client count, the wake
// socket, and the retirement of dropped handles.
//
// Closing a handle while another thread may still use its value is the trap
// here: the system hands the same number to the next descriptor anyone opens,
// so a late select, recv or send would act on a stranger's descriptor. A
// dropped socket is therefore shut down at once (which wakes whoever waits on
// it) but its handle is closed only when nobody can still hold the value:
// neither the worker (whose pass set and slot snapshot may name it until it
// reaches the end of its walk) nor a Send in flight. Until then the handle
// waits in its slot's retired entry, and the slot is not handed out again.
//
// Every member is guarded by one lock, never held across a listener call or
// a call that can block. Callers: the worker (its pass, walk and accepts),
// and any host thread (Send, Disconnect, Stop, the queries).
#ifndef QZCOMM_SOCKET_SLOT_TABLE_H
#define QZCOMM_SOCKET_SLOT_TABLE_H

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/platform.h"

class SlotTable {
public:
  static constexpr int COUNT = 10;

  SlotTable();
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Slot 0: the listening socket.
  void InstallListener(SOCKET s);
  // Places s in the lowest free client slot (1..9) whose old handle is
  // closed, switches it to non-blocking mode and counts it: the slot number;
  // 0 when all nine are taken; -1 when `accepting` (asked under the lock)
  // says no. Nothing is kept when it does not return a slot.
  int Add(SOCKET s, const std::function<bool()>& accepting);
  // Empties slot k when it holds `expected` (or anything, for
  // INVALID_SOCKET): out of the set, shut down, handle closed or retired.
  // `byWorkerWalk`: the worker drops a client it has just read, so it holds
  // no other use of the value. True when it emptied the slot.
  bool Drop(int k, SOCKET expected, bool byWorkerWalk);
  bool Holds(int k, SOCKET s);
  SOCKET At(int k);
  // Client slots (1..9) holding a socket.
  int Connected();
  int ClientCount();
  void ResetClientCount();

  // The wake socket, in the set beside the others.
  void SetWake(SOCKET s);
  // Out of the set and the table; the caller closes it.
  SOCKET TakeWake();
  // Sends one byte on the wake socket, if there is one.
  void SignalWake();

  // The worker. Begins: the highest socket value so far and the wake socket.
  void WorkerBegins(SOCKET* listening, SOCKET* wake);
  // At the top of every pass: false when `serving` (asked under the lock)
  // says no; else the set to wait on, the last pass's holds given up.
  bool BeginPass(const std::function<bool()>& serving, fd_set* pass);
  void Snapshot(SOCKET (&out)[COUNT]);
  // The worker no longer holds any value of its pass set or snapshot.
  void DropWorkerHolds();
  void WorkerEnds();

  // A Send on slot k: the socket, kept open (if dropped meanwhile) until
  // EndSend; INVALID_SOCKET when the slot is empty.
  SOCKET BeginSend(int k);
  void EndSend(int k);
  // Waits until no Send uses any slot.
  void WaitForSends();
  // Closes every retired handle: nothing may use them any more.
  void CloseAllRetired();

private:
  void RetireLocked(int k, SOCKET s, bool workerMaySee);
  void CloseRetiredLocked(int k);
  void DropWorkerHoldsLocked();

  std::mutex m_lock;
  std::condition_variable m_sendsDone;
  SOCKET m_sockets[COUNT];
  fd_set m_masterSet;
  int m_clientCount = 0;
  // A dropped socket whose handle cannot be closed yet; the slot is not filled
  // again until it is closed.
  SOCKET m_retired[COUNT];
  // The retired value may still sit in the worker's pass set or snapshot;
  // cleared when the worker lets go of them.
  bool m_retiredSeen[COUNT];
  // Sends using the socket of slot k outside the lock.
  int m_sendUsers[COUNT];
  // True from the worker's start until its exit.
  bool m_workerLive = false;
  SOCKET m_wake = INVALID_SOCKET;
};

#endif // QZCOMM_SOCKET_SLOT_TABLE_H
