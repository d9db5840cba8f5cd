#include "socket/slot_table.h"

#include "socket/socket_primitives.h"

SlotTable::SlotTable() {
  for (int k = 0; k < COUNT; ++k) {
    m_sockets[k] = INVALID_SOCKET;
    m_retired[k] = INVALID_SOCKET;
    m_retiredSeen[k] = false;
    m_sendUsers[k] = 0;
  }
  FD_ZERO(&m_masterSet);
}

void SlotTable::InstallListener(SOCKET s) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sockets[0] = s;
  FD_SET(s, &m_masterSet);
}

int SlotTable::Add(SOCKET s, const std::function<bool()>& accepting) {
  std::lock_guard<std::mutex> lock(m_lock);
  int k = 1;
  // A slot whose old handle is still retired is not free yet: its value may
  // still be in use elsewhere.
  while (k < COUNT && (m_sockets[k] != INVALID_SOCKET || m_retired[k] != INVALID_SOCKET)) {
    ++k;
  }
  if (k == COUNT) {
    return 0;
  }
  if (!accepting()) {
    return -1;
  }
  m_sockets[k] = s;
  FD_SET(s, &m_masterSet);
  // The worker reads only what select found, and a Send waits for room in
  // steps of its own.
  (void)SetNonBlocking(s);
  m_clientCount += 1;
  return k;
}

bool SlotTable::Drop(int k, SOCKET expected, bool byWorkerWalk) {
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

void SlotTable::RetireLocked(int k, SOCKET s, bool workerMaySee) {
  // A slot is filled only once its retired entry is empty, so the entry is
  // free here.
  m_retired[k] = s;
  m_retiredSeen[k] = workerMaySee;
  CloseRetiredLocked(k);
}

void SlotTable::CloseRetiredLocked(int k) {
  if (m_retired[k] != INVALID_SOCKET && !m_retiredSeen[k] && m_sendUsers[k] == 0) {
    closesocket(m_retired[k]);
    m_retired[k] = INVALID_SOCKET;
  }
}

void SlotTable::DropWorkerHoldsLocked() {
  for (int k = 0; k < COUNT; ++k) {
    m_retiredSeen[k] = false;
    CloseRetiredLocked(k);
  }
}

bool SlotTable::Holds(int k, SOCKET s) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sockets[k] == s;
}

SOCKET SlotTable::At(int k) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sockets[k];
}

int SlotTable::Connected() {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  for (int k = 1; k < COUNT; ++k) {
    n += m_sockets[k] != INVALID_SOCKET ? 1 : 0;
  }
  return n;
}

int SlotTable::ClientCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_clientCount;
}

void SlotTable::ResetClientCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_clientCount = 0;
}

void SlotTable::SetWake(SOCKET s) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_wake = s;
  FD_SET(s, &m_masterSet);
}

SOCKET SlotTable::TakeWake() {
  std::lock_guard<std::mutex> lock(m_lock);
  const SOCKET s = m_wake;
  if (s != INVALID_SOCKET) {
    FD_CLR(s, &m_masterSet);
    m_wake = INVALID_SOCKET;
  }
  return s;
}

void SlotTable::SignalWake() {
  // Under the lock, so that a second Stop's join-and-close cannot close the
  // handle under this send.
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_wake != INVALID_SOCKET) {
    const char one = 1;
    (void)send(m_wake, &one, 1, 0);
  }
}

void SlotTable::WorkerBegins(SOCKET* listening, SOCKET* wake) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_workerLive = true;
  *listening = m_sockets[0];
  *wake = m_wake;
}

bool SlotTable::BeginPass(const std::function<bool()>& serving, fd_set* pass) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!serving()) {
    return false;
  }
  // The last pass's set and snapshot are done with: handles dropped
  // meanwhile can be closed now.
  DropWorkerHoldsLocked();
  *pass = m_masterSet;
  return true;
}

void SlotTable::Snapshot(SOCKET (&out)[COUNT]) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (int k = 0; k < COUNT; ++k) {
    out[k] = m_sockets[k];
  }
}

void SlotTable::DropWorkerHolds() {
  std::lock_guard<std::mutex> lock(m_lock);
  DropWorkerHoldsLocked();
}

void SlotTable::WorkerEnds() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_workerLive = false;
  DropWorkerHoldsLocked();
}

SOCKET SlotTable::BeginSend(int k) {
  std::lock_guard<std::mutex> lock(m_lock);
  const SOCKET s = m_sockets[k];
  if (s != INVALID_SOCKET) {
    // Keeps the handle open while this send uses it, even if the slot is
    // dropped meanwhile.
    m_sendUsers[k] += 1;
  }
  return s;
}

void SlotTable::EndSend(int k) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sendUsers[k] -= 1;
  CloseRetiredLocked(k);
  m_sendsDone.notify_all();
}

void SlotTable::WaitForSends() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_sendsDone.wait(lock, [this] {
    for (int k = 0; k < COUNT; ++k) {
      if (m_sendUsers[k] != 0) return false;
    }
    return true;
  });
}

void SlotTable::Abandon() {
  for (int k = 0; k < COUNT; ++k) {
    for (SOCKET* s : {&m_sockets[k], &m_retired[k]}) {
      if (*s != INVALID_SOCKET) closesocket(*s);
      *s = INVALID_SOCKET;
    }
    m_retiredSeen[k] = false;
    m_sendUsers[k] = 0;
  }
  if (m_wake != INVALID_SOCKET) closesocket(m_wake);
  m_wake = INVALID_SOCKET;
  FD_ZERO(&m_masterSet);
  m_clientCount = 0;
  m_workerLive = false;
}

void SlotTable::CloseAllRetired() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (int k = 0; k < COUNT; ++k) {
    if (m_retired[k] != INVALID_SOCKET) {
      closesocket(m_retired[k]);
      m_retired[k] = INVALID_SOCKET;
    }
  }
}
