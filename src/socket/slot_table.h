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
  // Calls WorkerEnds as the worker's loop leaves, by a return or an unwind.
  class WorkerEnd {
  public:
    explicit WorkerEnd(SlotTable& table) noexcept : m_table(&table) {}
    ~WorkerEnd() {
      if (m_table != nullptr) m_table->WorkerEnds();
    }
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
    // For a worker's copy in a child made by fork: the table is the
    // parent's, its lock maybe held for ever.
    void LeaveUntouched() noexcept { m_table = nullptr; }

  private:
    SlotTable* m_table;
  };

  // A Send on slot k: the socket, kept open (if dropped meanwhile) until
  // EndSend; INVALID_SOCKET when the slot is empty.
  SOCKET BeginSend(int k);
  void EndSend(int k);
  // Waits until no Send uses any slot.
  void WaitForSends();
  // Closes every retired handle: nothing may use them any more.
  void CloseAllRetired();
  // In a child made by fork, for the server it inherited: closes the
  // child's copies of every handle (slots, retired ones, the wake), shuts
  // none down (a shutdown acts on the socket the parent shares) and forgets
  // the worker and the Sends. Without the lock, which a thread of the parent
  // may have held at the fork; on the one thread that abandons the server,
  // while no other call of the child uses the table.
  void Abandon();

private:
  // "Locked": the caller holds m_lock, the one lock of this class.
  void RetireLocked(int k, SOCKET s, bool workerMaySee);
  void CloseRetiredLocked(int k);
  void DropWorkerHoldsLocked();

  // Guards every member below. Taken by the server's worker and by any host
  // thread; never held across a listener call or a call that can block.
  std::mutex m_lock;
  // Signalled under m_lock by every Send as it leaves a slot (EndSend, on any
  // host thread or on the worker in a listener call); waited on by
  // WaitForSends (the destructor, on the thread whose call frees the
  // endpoint: any host thread, or the worker, including listener calls made
  // on it).
  std::condition_variable m_sendsDone;
  // Slot k's socket. Slot 0 written by InstallListener (Start on its host
  // thread); slots 1..9 by Add (AddConnect: the worker's accepts, or a host
  // thread calling slot 10); every slot emptied by Drop on any host thread
  // and on the worker, including listener calls made on it. Read by the
  // worker's pass and snapshot, by Send, and by the queries on any thread.
  SOCKET m_sockets[COUNT];
  // The worker's wait set: the occupied slots and the wake socket; written
  // beside m_sockets and by SetWake and TakeWake (see m_wake); copied by the
  // worker at the top of every pass.
  fd_set m_masterSet;
  // Clients accepted since Start: written by Add (see m_sockets) and
  // ResetClientCount (Start on its host thread); read by ClientCount on any
  // thread.
  int m_clientCount = 0;
  // A dropped socket whose handle cannot be closed yet; the slot is not filled
  // again until it is closed. Written by Drop (any thread, see m_sockets),
  // which closes it at once when nobody can hold the value; else closed and
  // cleared by the worker as it lets go of its pass
  // (DropWorkerHolds, WorkerEnds), by the last Send to leave the slot, and by
  // CloseAllRetired (the destructor, once no Send is left).
  SOCKET m_retired[COUNT];
  // The retired value may still sit in the worker's pass set or snapshot.
  // Set by Drop (any thread) while the worker is live; cleared by the worker
  // when it lets go of them.
  bool m_retiredSeen[COUNT];
  // Sends using the socket of slot k outside the lock: counted up by
  // BeginSend and down by EndSend, on any host thread and on the worker (a
  // Send from a listener call made on it).
  int m_sendUsers[COUNT];
  // True from the worker's start until its exit: written by the worker alone
  // (WorkerBegins, WorkerEnds, also on an unwind); read by Drop on any thread.
  bool m_workerLive = false;
  // The wake socket: written by SetWake (Start on its host thread) and
  // TakeWake (the host thread that joined the worker, a failed Start on its
  // host thread, or the destructor); read by the worker (WorkerBegins) and by
  // SignalWake on the host thread that ends the run.
  SOCKET m_wake = INVALID_SOCKET;
};

#endif // QZCOMM_SOCKET_SLOT_TABLE_H
