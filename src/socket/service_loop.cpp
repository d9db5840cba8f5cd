// The server's worker: waits on the listening socket and every client at
// once, reads the ready clients in ID order, then accepts at most one new
// connection per pass.
//
// The loop runs inside the worker's Lifecycle::Call, so the server outlives
// every listener call made here, also one that releases it: the loop serves
// while the token it was launched with is current, and a Stop, a Start or a
// release from inside a listener call moves it on.
#include <cstdio>
#include <cstring>

#include "platform/spin_wait.h"

#include "frame/log.h"
#include "socket/raw_socket_server.h"
#include "socket/socket_primitives.h"

#include "platform/platform.h"

namespace {

// After a pass that found work, the next passes may poll without waiting for
// up to this long before the wait of up to a second resumes: a request or the
// next chunk often comes within microseconds, and waking from a blocked
// select costs more than that. AdaptiveSpin keeps that up only while such
// polls pay: where they keep finding nothing (the clients need the processor
// this worker would spin on) the worker blocks at once instead.
constexpr std::chrono::microseconds kPollAfterWork{50};

// Whether a failed accept leaves the listening socket sound: no descriptor or
// buffer to take the connection into, a connection that went away before it
// was taken, an interrupted call. Only a listening socket that is itself gone
// or broken ends the worker.
bool AcceptMayRecover(int code) {
  return code != WSAENOTSOCK && code != WSAEBADF && code != WSAEINVAL && code != WSAEFAULT &&
         code != WSANOTINITIALISED;
}
} // namespace

// What the loop carries from one pass to the next.
struct CRawSocketServer::LoopState {
  // The highest socket value in the master set, for select.
  unsigned long long highest = 0;
  // Set by Start before the launch, closed only after the join.
  SOCKET wake = INVALID_SOCKET;
  fd_set pass;
  sockaddr_storage peer;
  AdaptiveSpin backoff{kPollAfterWork};
  bool polling = false;
  // Set while accepts keep failing, so that an episode is reported once.
  bool acceptFailing = false;
};

void CRawSocketServer::ServiceLoop(unsigned token) {
  LoopState loop;
  SOCKET listening = INVALID_SOCKET;
  m_slots.WorkerBegins(&listening, &loop.wake);
  // The worker's end is marked also when its thread is ended inside a
  // listener call (pthread_exit unwinds through here): else the table goes on
  // believing a worker may see every socket dropped after that, and keeps
  // them open past the Stop that drops them.
  SlotTable::WorkerEnd end(m_slots);
  loop.highest = static_cast<unsigned long long>(listening);
  for (int k = 0; k < SLOT_COUNT; ++k) {
    m_have[k] = 0;
  }
  while (ServePass(loop, token)) {
  }
  // The child's copy of a worker forked inside a listener call leaves the
  // table as the fork found it.
  if (m_life.WorkerLeftByFork()) end.LeaveUntouched();
}

bool CRawSocketServer::ServePass(LoopState& loop, unsigned token) {
  if (!m_slots.BeginPass([&] { return m_life.IsCurrent(token); }, &loop.pass)) {
    return false;
  }
  timeval wait;
  wait.tv_sec = loop.polling ? 0 : 1;
  wait.tv_usec = 0;
  int ready = select(static_cast<int>(loop.highest + 1), &loop.pass, nullptr, nullptr, &wait);
  if (ready > 0) {
    loop.polling = loop.backoff.Found();
  } else if (ready == 0 && loop.polling) {
    loop.polling = loop.backoff.Wait();
  }
  if (ready < 0) {
    if (WSAGetLastError() == WSAEINTR) {
      return m_life.IsCurrent(token);
    }
    ServerLog(Listener(), LOG_ERROR, "select failed err=%s\n", PlatErrorText());
    if (!m_life.WorkerLeftByFork()) Disconnect(0);
    return false;
  }
  if (ready > 0 && loop.wake != INVALID_SOCKET && FD_ISSET(loop.wake, &loop.pass)) {
    // Stop's wake-up: nothing to serve, the token is tested below.
    char drain[16];
    while (recv(loop.wake, drain, sizeof drain, 0) > 0) {
    }
    --ready;
  }
  if (ready > 0) {
    int left = GetClientCount();
    SOCKET snapshot[SLOT_COUNT];
    m_slots.Snapshot(snapshot);
    for (int k = 1; k < SLOT_COUNT && left > 0 && m_life.IsCurrent(token); ++k) {
      const SOCKET s = snapshot[k];
      if (s == INVALID_SOCKET) {
        continue;
      }
      --left;
      if (!FD_ISSET(s, &loop.pass)) {
        continue;
      }
      --ready;
      ReadClient(k, s);
    }
    // Forked inside a listener call of the walk: this is the child's copy,
    // which leaves at once (the table's lock may be a parent thread's).
    if (m_life.WorkerLeftByFork()) return false;
    // From here on the pass uses only the listening socket and the new one;
    // handles dropped during the walk can go, and their slots are free for
    // the accept below.
    m_slots.DropWorkerHolds();
    const SOCKET listening = m_slots.At(0);
    if (ready > 0 && listening != INVALID_SOCKET && FD_ISSET(listening, &loop.pass) &&
        m_life.IsCurrent(token) && !AcceptOne(loop, listening)) {
      return false;
    }
  }
  return m_life.IsCurrent(token);
}

bool CRawSocketServer::AcceptOne(LoopState& loop, SOCKET listening) {
  int peerLen = static_cast<int>(sizeof loop.peer);
  const SOCKET client = accept(listening, reinterpret_cast<sockaddr*>(&loop.peer), &peerLen);
  const int acceptError = client == INVALID_SOCKET ? WSAGetLastError() : 0;
  char acceptErrorText[128] = "";
  if (client == INVALID_SOCKET) {
    std::snprintf(acceptErrorText, sizeof acceptErrorText, "%s", PlatErrorText());
  }
  const bool stillListening = m_slots.Holds(0, listening);
  if (client == INVALID_SOCKET) {
    if (!stillListening) {
      // The host dropped the listening socket while this accept ran (its
      // shutdown ends a waiting accept); the clients are still served.
      return true;
    }
    if (!AcceptMayRecover(acceptError)) {
      return false;
    }
    // Ending here would leave every client unread for good over a passing
    // shortage. The connection still waits, so the next wait returns at once:
    // pause before trying again.
    if (!loop.acceptFailing) {
      loop.acceptFailing = true;
      ServerLog(Listener(), LOG_ERROR, "accept failed err=%s\n", acceptErrorText);
    }
    Sleep(10);
    return true;
  }
  loop.acceptFailing = false;
  if (!stillListening) {
    // Accepted after the host dropped the listening socket (Disconnect of
    // slot 0, or Stop): it is not taken in.
    closesocket(client);
    return true;
  }
  const int k = AddConnect(static_cast<int>(client));
  if (k < 0) {
    // Refused because a Stop has begun.
    closesocket(client);
  } else if (k == 0) {
    closesocket(client);
    ServerLog(Listener(), LOG_ERROR, "error! AddConnect failed.\n");
  } else {
    m_have[k] = 0;
    if (static_cast<unsigned long long>(client) > loop.highest) {
      loop.highest = static_cast<unsigned long long>(client);
    }
    if (auto listener = Listener()) listener->OnConnect(k);
  }
  return true;
}

void CRawSocketServer::ReadClient(int k, SOCKET s) {
  // Read afresh for every read, as Start may have set it for a new worker.
  const int packetSize = m_packetSize;
  char errText[256];
  int r;
  int have = 0;
  char* area = nullptr;
  if (packetSize > 0) {
    // Gathered reads. select said this socket is ready, so one recv returns
    // at once; the rest of an incomplete packet waits in the slot's area for
    // a later pass. A client that stalls mid-packet thus holds up nobody.
    area = m_recvBuffer + static_cast<std::size_t>(k - 1) * m_slotCapacity;
    have = m_have[k];
    r = recv(s, area + have, m_slotCapacity - have, 0);
    if (r > 0) {
      have += r;
      int offset = 0;
      while (have - offset >= packetSize) {
        if (!m_slots.Holds(k, s)) {
          // Dropped meanwhile by another call: its bytes go with it.
          m_have[k] = 0;
          return;
        }
        if (auto listener = Listener()) listener->OnRecv(area + offset, packetSize, k);
        // The rest of the read is the parent's to deliver.
        if (m_life.WorkerLeftByFork()) return;
        offset += packetSize;
      }
      if (offset > 0) {
        std::memmove(area, area + offset, static_cast<std::size_t>(have - offset));
      }
      m_have[k] = have - offset;
      return;
    }
  } else {
    r = recv(s, m_recvBuffer, MAX_READ_SIZE, 0);
    if (r > 0) {
      if (m_slots.Holds(k, s)) {
        if (auto listener = Listener()) listener->OnRecv(m_recvBuffer, r, k);
      }
      return;
    }
  }
  if (r < 0 && IsTransientError(WSAGetLastError())) {
    return;
  }
  // An orderly close (0) or a real error. The error text is taken now, before
  // any other call can change it.
  std::snprintf(errText, sizeof errText, "%s", PlatErrorText());
  if (packetSize > 0) {
    m_have[k] = 0;
    // A close in the middle of a packet delivers what came of it; after a
    // real error the incomplete packet is dropped.
    if (r == 0 && have > 0 && m_slots.Holds(k, s)) {
      if (auto listener = Listener()) listener->OnRecv(area, have, k);
      if (m_life.WorkerLeftByFork()) return;
    }
  }
  ReadFailed(k, s, errText);
}

void CRawSocketServer::ReadFailed(int k, SOCKET s, const char* errText) {
  if (!m_slots.Holds(k, s)) {
    // The host dropped this client meanwhile; that drop is not reported as
    // a disconnect.
    return;
  }
  ServerLog(Listener(), LOG_ERROR, "read  failed err=%s\n", errText);
  if (m_life.WorkerLeftByFork() || !DropSlot(k, s, true)) {
    return;
  }
  ServerLog(Listener(), LOG_INFO, "[server(%p)]Disconnect clientID=%d\n", static_cast<void*>(this),
            k);
  if (m_life.WorkerLeftByFork()) return;
  if (auto listener = Listener()) listener->OnDisconnect(k);
}
