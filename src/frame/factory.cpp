// The three exported functions.
#include "qzcomm.h"
#include "frame/guarded_sharemem.h"
#include "frame/lifecycle.h"
#include "frame/log.h"
#include "sharemem/sharemem.h"
#include "socket/raw_socket_client.h"
#include "socket/raw_socket_server.h"

#include <exception>

// Every endpoint comes from the factories below, so it is one of these three;
// the destructor of the interface is out of a host's reach, theirs is not.
void DestroyEndpoint(IQZComm* endpoint) {
  if (auto* client = dynamic_cast<CRawSocketClient*>(endpoint)) {
    delete client;
  } else if (auto* server = dynamic_cast<CRawSocketServer*>(endpoint)) {
    delete server;
  } else if (auto* ring = dynamic_cast<Sharemem*>(endpoint)) {
    // Stopped before the destructor runs: a Send that another thread is
    // still inside leaves the endpoint first, so the object is destroyed only
    // once no other call is in it (the destructor's own Stop then does
    // nothing). A release that the reader hands to this Stop meanwhile is
    // this one.
    HostCall destroying(ring, HostCall::Destroying{});
    ring->Stop();
    ring->WaitForStops();
    delete ring;
  }
}

extern "C" {

// No exception leaves an export: a host built with another compiler could not
// catch it. A failed allocation gives null with a log line.
QZCOMM_API IQZComm* QZComm_CreateClient(int kind, IClientListener* listener) {
  try {
    switch (kind) {
    case COMM_SOCKET:
      return new CRawSocketClient(listener);
    case COMM_SHAREMEM:
      return new GuardedSharemem<IClientListener>(listener);
    default:
      return nullptr;
    }
  } catch (const std::exception& e) {
    ClientLog(listener, LOG_ERROR, "QZComm_CreateClient failed: %s\n", e.what());
  } catch (...) {
    ClientLog(listener, LOG_ERROR, "QZComm_CreateClient failed: %s\n", "unknown exception");
  }
  return nullptr;
}

QZCOMM_API IQZComm* QZComm_CreateServer(int kind, IServerListener* listener) {
  try {
    switch (kind) {
    case COMM_SOCKET:
      return new CRawSocketServer(listener);
    case COMM_SHAREMEM:
      return new GuardedSharemem<IServerListener>(listener);
    default:
      return nullptr;
    }
  } catch (const std::exception& e) {
    ServerLog(listener, LOG_ERROR, "QZComm_CreateServer failed: %s\n", e.what());
  } catch (...) {
    ServerLog(listener, LOG_ERROR, "QZComm_CreateServer failed: %s\n", "unknown exception");
  }
  return nullptr;
}

QZCOMM_API void QZComm_Release(IQZComm* comm) {
  // Inside a listener call that a host operation of this endpoint made on
  // this thread, the endpoint goes when that operation returns.
  if (comm == nullptr || HostCall::DeferRelease(comm)) return;
  ReleaseEndpoint(comm);
}

} // extern "C"
