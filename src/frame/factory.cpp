// The three exported functions.
#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "sharemem/sharemem.h"
#include "socket/raw_socket_client.h"
#include "socket/raw_socket_server.h"

void DestroyEndpoint(IQZComm* endpoint) { delete endpoint; }

extern "C" {

QZCOMM_API IQZComm* QZComm_CreateClient(int kind, IClientListener* listener) {
  switch (kind) {
  case COMM_SOCKET:
    return new CRawSocketClient(listener);
  case COMM_SHAREMEM:
    return new Sharemem(listener);
  default:
    return nullptr;
  }
}

QZCOMM_API IQZComm* QZComm_CreateServer(int kind, IServerListener* listener) {
  switch (kind) {
  case COMM_SOCKET:
    return new CRawSocketServer(listener);
  case COMM_SHAREMEM:
    return new Sharemem(listener);
  default:
    return nullptr;
  }
}

QZCOMM_API void QZComm_Release(IQZComm* comm) {
  // Inside a listener call that a host operation of this endpoint made on
  // this thread, the endpoint goes when that operation returns.
  if (comm == nullptr || HostCall::DeferRelease(comm)) return;
  ReleaseEndpoint(comm);
}

} // extern "C"
