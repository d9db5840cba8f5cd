/*
 * Retries a server's start over fresh ports, and pushes a whole buffer through a Send that may
 * accept only part of it.
 */
#include "qz_drive.h"

#include <chrono>
#include <thread>

#include "qz_shared.h"

namespace qzshared {

unsigned short StartServerOnFreePort(IQZComm* server, int packetSize, int* lastResult) {
  // This stays the reported code when no attempt gets a port to try.
  int rc = ERR_BIND;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    if (port == 0) continue;
    rc = server->Start(nullptr, port, nullptr, packetSize);
    if (rc == ERR_OK && server->IsConnected(0)) return port;
    server->Stop();
    if (rc != ERR_OK && rc != ERR_BIND) break; // not a port taken in between
  }
  if (lastResult != nullptr) *lastResult = rc;
  return 0;
}

bool SendAll(IQZComm* endpoint, int clientId, const char* p, std::size_t n,
             const std::function<bool()>& giveUp, int idleMs) {
  // Counts empty tries over the whole call; progress does not reset it. With idleMs at 0, giveUp
  // is asked at the 1024th, the 2048th and so on.
  unsigned idle = 0;
  while (n > 0) {
    // Send takes an int length, so 3 GiB goes out in calls of at most 1 GiB.
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    const int r = endpoint->Send(p, chunk, clientId, 1);
    if (r < 0) return false;
    if (r == 0) {
      if (idleMs > 0) {
        if (giveUp()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
      } else if ((++idle & 1023) == 0 && giveUp()) {
        return false;
      }
      continue;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void StopClient(IQZComm* client) {
  client->Stop();
  client->Disconnect(0);
}

} // namespace qzshared
