// The factory: which class each role and kind makes.
#include "frame/factory.h"
#include "sharemem/sharemem.h"
#include "socket/raw_socket_client.h"
#include "socket/raw_socket_server.h"

IQZComm* MakeClientEndpoint(int kind, IClientListener* listener) {
  switch (kind) {
  case COMM_SOCKET:
    return new CRawSocketClient(listener);
  case COMM_SHAREMEM:
    return new Sharemem(listener);
  default:
    return nullptr;
  }
}

IQZComm* MakeServerEndpoint(int kind, IServerListener* listener) {
  switch (kind) {
  case COMM_SOCKET:
    return new CRawSocketServer(listener);
  case COMM_SHAREMEM:
    return new Sharemem(listener);
  default:
    return nullptr;
  }
}
