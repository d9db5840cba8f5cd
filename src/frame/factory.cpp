// The three exported functions.
#include "qzcomm.h"
#include "sharemem/sharemem.h"
#include "socket/raw_socket_client.h"
#include "socket/raw_socket_server.h"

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

QZCOMM_API void QZComm_Release(IQZComm* comm) { delete comm; }

} // extern "C"
