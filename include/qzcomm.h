// LibQZComm public interface.
//
// A host compiles against this header alone. It creates an endpoint with one of
// the two factories, calls Start, moves bytes with Send (and, on a TCP client
// without a receive worker, Recv), receives events on the listener it passed in,
// calls Stop when done and destroys the endpoint with QZComm_Release.
//
// The virtual operations are called by their position in the table, so the order
// of every interface below is part of the binary interface and never changes.
#ifndef QZCOMM_H
#define QZCOMM_H

// Version of this header and of the library built from it. The soname (Linux)
// changes with the major number only: hosts built against any 0.x header run
// with any 0.x library, because the slot orders never change.
#define QZCOMM_VERSION_MAJOR 0
#define QZCOMM_VERSION_MINOR 1
#define QZCOMM_VERSION_PATCH 0
#define QZCOMM_VERSION "0.1.0"

#if defined(_WIN32)
#if defined(QZCOMM_BUILDING)
#define QZCOMM_API __declspec(dllexport)
#else
#define QZCOMM_API __declspec(dllimport)
#endif
#else
#define QZCOMM_API __attribute__((visibility("default")))
#endif

// Transport kinds: the first argument of both factories.
enum : int {
  COMM_SOCKET = 0,   // TCP byte stream
  COMM_SHAREMEM = 2, // one-way ring of blocks in named shared memory
};

// Result codes. Start returns 0 or a positive code, Send a byte count or a
// negative code.
enum : int {
  ERR_OK = 0,
  ERR_SOCKET = 3,
  ERR_SETSOCKOPT = 4,
  ERR_BIND = 5,
  ERR_LISTEN = 7,
  ERR_CONNECT = 12,
  ERR_SHAREMEM = 16,
  ERR_RING_PARAM = -1,
  ERR_SEND_PARAM = -1001,
  ERR_CLIENT_CLOSED = -1002,
  ERR_CLIENT_ID = -1003,
  ERR_SEND_FAILED = -1004,
};

// Endpoint states returned by GetState.
enum : int {
  STATE_IDLE = 0,
  STATE_STARTING = 1,
  STATE_STARTED = 2,
  STATE_STOPPED = 4,
};

// Log levels passed to OnLog.
enum : int {
  LOG_INFO = 1,
  LOG_ERROR = 3,
};

// The endpoint interface. Slots 0 to 8 are the operations, slot 9 the
// destructor; hosts destroy endpoints only through QZComm_Release.
class IQZComm {
public:
  virtual int Start(const char* address, unsigned short port, const char* shareName,
                    int packetSize) = 0;
  virtual int Send(const char* data, int len, int clientId, int sync) = 0;
  virtual int Recv(char* buf, int len, int clientId, int sync) = 0;
  virtual void Disconnect(int clientId) = 0;
  virtual void Stop() = 0;
  virtual void Clear() = 0;
  virtual int IsConnected(int clientId) = 0;
  virtual int GetState() = 0;
  virtual int GetConnectCount() = 0;
  virtual ~IQZComm() {}
};

// Events of a client-role endpoint. The library never deletes a listener, so
// the destructor is protected and not part of the table.
class IClientListener {
public:
  virtual void OnConnect() = 0;
  virtual void OnRecv(const char* data, int len) = 0;
  virtual void OnSend(const char* data, int len) = 0;
  virtual void OnLog(const char* text, int level) = 0;

protected:
  ~IClientListener() = default;
};

// Events of a server-role endpoint.
class IServerListener {
public:
  virtual void OnConnect(int clientId) = 0;
  virtual void OnRecv(const char* data, int len, int clientId) = 0;
  virtual void OnSend(const char* data, int len, int clientId) = 0;
  virtual void OnDisconnect(int clientId) = 0;
  virtual void OnLog(const char* text, int level) = 0;

protected:
  ~IServerListener() = default;
};

extern "C" {
// A new endpoint of the client role for `kind`, or null for an unknown kind.
QZCOMM_API IQZComm* QZComm_CreateClient(int kind, IClientListener* listener);
// A new endpoint of the server role for `kind`, or null for an unknown kind.
QZCOMM_API IQZComm* QZComm_CreateServer(int kind, IServerListener* listener);
// Stops and destroys an endpoint; null is ignored.
QZCOMM_API void QZComm_Release(IQZComm* comm);
}

#endif // QZCOMM_H
