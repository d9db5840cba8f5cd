// The server's worker: waits on the listening socket and every client at
// once, reads the ready clients in ID order, then accepts at most one new
// connection per pass.
//
// Every listener call here (OnLog included) may release the server: the
// destructor, running on this thread, then marks the worker's frame abandoned
// and the worker leaves at once. So after each call that can reach the
// listener the frame is tested before the object is touched again.
#include <cstdio>
#include <cstring>

#include "platform/spin_wait.h"

#include "frame/log.h"
#include "socket/raw_socket_server.h"
#include "socket/socket_primitives.h"

#include "platform/platform.h"

namespace {

// After a pass that found work, the next passes poll without waiting for this
// long before the wait of up to a second resumes: a reply or the next chunk
// usually comes within microseconds, and waking from a blocked select costs
// more than that. An idle server polls this long once after its last data.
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

int CRawSocketServer::ServiceLoop(CRawSocketServer* server, WorkerFrame& frame) {
  const bool& orphaned = frame.abandoned;
  unsigned long long highest;
  {
    std::lock_guard<std::mutex> lock(server->m_lock);
    server->m_workerLive = true;
    highest = static_cast<unsigned long long>(server->m_sockets[0]);
  }
  // Set by Start before the launch, closed only after the join.
  const SOCKET wake = server->m_wake;
  for (int k = 0; k < SLOT_COUNT; ++k) {
    server->m_have[k] = 0;
  }
  if (server->m_running.load() != 1) {
    server->WorkerExit();
    return 0;
  }

  fd_set pass;
  sockaddr_storage peer;
  SpinThenSleep backoff(kPollAfterWork, 0);
  bool polling = false;
  // Set while accepts keep failing, so that an episode is reported once.
  bool acceptFailing = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(server->m_lock);
      // Stop clears the flag before it empties the table, so a pass that
      // would copy an emptied set sees the flag first and ends instead.
      if (server->m_running.load() != 1) {
        break;
      }
      // The last pass's set and snapshot are done with: handles dropped
      // meanwhile can be closed now.
      server->ReleaseWorkerHoldsLocked();
      pass = server->m_masterSet;
    }
    timeval wait;
    wait.tv_sec = polling ? 0 : 1;
    wait.tv_usec = 0;
    int ready = select(static_cast<int>(highest + 1), &pass, nullptr, nullptr, &wait);
    if (ready > 0) {
      backoff.Reset();
      polling = true;
    } else if (ready == 0 && polling) {
      polling = backoff.Wait();
    }
    if (ready < 0) {
      if (WSAGetLastError() == WSAEINTR) {
        if (server->m_running.load() != 1) {
          break;
        }
        continue;
      }
      ServerLog(server->m_listener, LOG_ERROR, "select failed err=%s\n", PlatErrorText());
      if (orphaned) {
        return 0;
      }
      server->Disconnect(0);
      if (orphaned) {
        return 0;
      }
      break;
    }
    if (ready > 0 && wake != INVALID_SOCKET && FD_ISSET(wake, &pass)) {
      // Stop's wake-up: nothing to serve, the flag is tested below.
      char drain[16];
      while (recv(wake, drain, sizeof drain, 0) > 0) {
      }
      --ready;
    }
    if (ready > 0) {
      int left = server->GetClientCount();
      SOCKET snapshot[SLOT_COUNT];
      {
        std::lock_guard<std::mutex> lock(server->m_lock);
        std::memcpy(snapshot, server->m_sockets, sizeof snapshot);
      }
      for (int k = 1; k < SLOT_COUNT && left > 0; ++k) {
        const SOCKET s = snapshot[k];
        if (s == INVALID_SOCKET) {
          continue;
        }
        --left;
        if (!FD_ISSET(s, &pass)) {
          continue;
        }
        --ready;
        if (!server->ReadClient(k, s, frame)) {
          return 0;
        }
      }
      {
        // From here on the pass uses only the listening socket and the new
        // one; handles dropped during the walk can go, and their slots are
        // free for the accept below.
        std::lock_guard<std::mutex> lock(server->m_lock);
        server->ReleaseWorkerHoldsLocked();
      }
      SOCKET listening;
      {
        std::lock_guard<std::mutex> lock(server->m_lock);
        listening = server->m_sockets[0];
      }
      if (ready > 0 && listening != INVALID_SOCKET && FD_ISSET(listening, &pass)) {
        int peerLen = static_cast<int>(sizeof peer);
        const SOCKET client = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        const int acceptError = client == INVALID_SOCKET ? WSAGetLastError() : 0;
        char acceptErrorText[128] = "";
        if (client == INVALID_SOCKET) {
          std::snprintf(acceptErrorText, sizeof acceptErrorText, "%s", PlatErrorText());
        }
        const bool stillListening = server->SlotHolds(0, listening);
        if (client == INVALID_SOCKET) {
          if (!stillListening) {
            // The host dropped the listening socket while this accept ran
            // (its shutdown ends a waiting accept); the clients are still
            // served.
            goto endOfPass;
          }
          if (AcceptMayRecover(acceptError)) {
            // Ending here would leave every client unread for good over a
            // passing shortage. The connection still waits, so the next wait
            // returns at once: pause before trying again.
            if (!acceptFailing) {
              acceptFailing = true;
              ServerLog(server->m_listener, LOG_ERROR, "accept failed err=%s\n", acceptErrorText);
              if (orphaned) {
                return 0;
              }
            }
            Sleep(10);
            goto endOfPass;
          }
          break;
        }
        acceptFailing = false;
        if (!stillListening) {
          // Accepted after the host dropped the listening socket (Disconnect
          // of slot 0, or Stop): it is not taken in.
          closesocket(client);
          goto endOfPass;
        }
        const int k = server->AddConnect(static_cast<int>(client));
        if (orphaned) {
          // The destructor has closed whatever AddConnect took in; a refused
          // socket is still ours.
          if (k <= 0) {
            closesocket(client);
          }
          return 0;
        }
        if (k < 0) {
          // Refused because Stop has begun.
          closesocket(client);
        } else if (k == 0) {
          closesocket(client);
          ServerLog(server->m_listener, LOG_ERROR, "error! AddConnect failed.\n");
          if (orphaned) {
            return 0;
          }
        } else {
          server->m_have[k] = 0;
          if (static_cast<unsigned long long>(client) > highest) {
            highest = static_cast<unsigned long long>(client);
          }
          if (server->m_listener != nullptr) {
            server->m_listener->OnConnect(k);
            if (orphaned) {
              return 0;
            }
          }
        }
      }
    }
  endOfPass:
    if (server->m_running.load() != 1) {
      break;
    }
  }
  server->WorkerExit();
  return 0;
}

bool CRawSocketServer::ReadClient(int k, SOCKET s, const WorkerFrame& frame) {
  const bool& orphaned = frame.abandoned;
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
        if (!SlotHolds(k, s)) {
          // Dropped meanwhile by another call: its bytes go with it.
          m_have[k] = 0;
          return true;
        }
        if (m_listener != nullptr) {
          m_listener->OnRecv(area + offset, packetSize, k);
          if (orphaned) {
            return false;
          }
        }
        offset += packetSize;
      }
      if (offset > 0) {
        std::memmove(area, area + offset, static_cast<std::size_t>(have - offset));
      }
      m_have[k] = have - offset;
      return true;
    }
  } else {
    r = recv(s, m_recvBuffer, MAX_READ_SIZE, 0);
    if (r > 0) {
      if (SlotHolds(k, s) && m_listener != nullptr) {
        m_listener->OnRecv(m_recvBuffer, r, k);
        if (orphaned) {
          return false;
        }
      }
      return true;
    }
  }
  if (r < 0 && IsTransientError(WSAGetLastError())) {
    return true;
  }
  // An orderly close (0) or a real error. The error text is taken now, before
  // any other call can change it.
  std::snprintf(errText, sizeof errText, "%s", PlatErrorText());
  if (packetSize > 0) {
    m_have[k] = 0;
    // A close in the middle of a packet delivers what came of it; after a
    // real error the incomplete packet is dropped.
    if (r == 0 && have > 0 && SlotHolds(k, s) && m_listener != nullptr) {
      m_listener->OnRecv(area, have, k);
      if (orphaned) {
        return false;
      }
    }
  }
  return ReadFailed(k, s, errText, frame);
}

bool CRawSocketServer::ReadFailed(int k, SOCKET s, const char* errText, const WorkerFrame& frame) {
  const bool& orphaned = frame.abandoned;
  if (!SlotHolds(k, s)) {
    // The host dropped this client meanwhile; that drop is not reported as
    // a disconnect.
    return true;
  }
  ServerLog(m_listener, LOG_ERROR, "read  failed err=%s\n", errText);
  if (orphaned) {
    return false;
  }
  if (!DropSlot(k, s, true)) {
    return true;
  }
  ServerLog(m_listener, LOG_INFO, "[server(%p)]Disconnect clientID=%d\n", static_cast<void*>(this),
            k);
  if (orphaned) {
    return false;
  }
  if (m_listener != nullptr) {
    m_listener->OnDisconnect(k);
    if (orphaned) {
      return false;
    }
  }
  return true;
}

void CRawSocketServer::WorkerExit() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_workerLive = false;
  ReleaseWorkerHoldsLocked();
}
