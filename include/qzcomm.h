// LibQZComm public interface.
//
// A host compiles against this header alone. It creates an endpoint with one of
// the two factories, calls Start, moves bytes with Send (and, on a TCP client
// without a receive worker, Recv), receives events on the listener it passed in,
// calls Stop when done and destroys the endpoint with QZComm_Release.
//
// The virtual operations are called by their position in the table, so the order
// of every interface below is part of the binary interface and never changes.
//
// Three endpoint kinds stand behind IQZComm:
//   TCP client      QZComm_CreateClient(COMM_SOCKET, ...): one IPv4 connection.
//   TCP server      QZComm_CreateServer(COMM_SOCKET, ...): listens on a port on
//                   every local address, serves clients 1 to 9.
//   shared memory   COMM_SHAREMEM in either factory: a one-way ring of blocks in
//                   a named mapping. The client endpoint is the producer (Send),
//                   the server endpoint the consumer (OnRecv).
// Nothing is framed: TCP delivers bytes as the socket yields them, the ring one
// block at a time. A host that sends messages marks their boundaries itself.
//
// Threads. Each endpoint has at most one worker thread of its own (the TCP
// client's receive loop, the TCP server's service loop, the shared-memory
// consumer's reader). Events come from that worker or from the host thread
// inside the call that caused them; the listener tables below say which. Calls
// on the host thread and on the worker may overlap, so a listener guards what it
// shares. The host serialises its own calls on one endpoint.
//
// Inside a listener call a host may copy the data (pointers are valid only
// during the call, also when the call releases the endpoint) and call any
// operation of any endpoint, its own included:
//   - QZComm_Release there waits only for the listener calls of the same
//     endpoint that are in progress on other threads (so that none begins
//     after it has returned): from that moment the endpoint makes no new
//     listener call on any thread (its last log lines go to standard output
//     only), and it is freed when the last call inside it returns (the
//     listener call's own operation, the worker's loop, a Stop on another
//     thread). After QZComm_Release the call must not touch the endpoint
//     again; the operation it came from returns normally. A listener call
//     that releases its endpoint must therefore not wait, directly or through
//     a lock, for another listener call of that endpoint (a lock the host
//     holds around a Send whose OnSend releases, taken by the worker's
//     OnRecv, dead-locks), and two endpoints must not release each other
//     from listener calls that run at the same time on their two workers.
//   - Stop on the endpoint's own worker (OnRecv; a server's OnConnect and
//     OnDisconnect; the log lines the worker raises) does not wait for that
//     worker: it ends as soon as the call returns, and a later Stop, Start or
//     QZComm_Release from another thread joins it. Start there is refused by
//     a TCP endpoint (ERR_SOCKET, with a log line); a ring consumer's reader
//     goes on with the new run once the call has returned.
//   - On the host's own thread, inside the operation that raised it (a
//     client's OnConnect inside Start; OnSend and OnLog inside Send, Start,
//     Stop, Disconnect): a Stop or a Start made there replaces the run that
//     the outer Start was making, which then launches no worker, leaves the
//     endpoint as the inner call made it and returns its own result.
// See docs/qzcomm.md for a ring's Clear and Send from inside OnRecv. A host
// must not throw out of a listener call, and should not block in one: the
// worker serves nothing else meanwhile (a ring consumer's own Send into its
// full ring is refused there, see Send). A TCP server's Send blocks until the
// client's socket takes every byte, so a Send inside OnRecv to a client that
// does not read stops the one worker and with it all nine clients and the
// accepting of new ones: queue the bytes and send them from a thread per
// client instead (examples/queued_echo_server.cpp).
//
// Windows hosts built with either compiler: end an endpoint only with
// QZComm_Release (the destructor is not part of the table a host may call);
// use no typeid or dynamic_cast on an endpoint; the TCP server's slots after
// the destructor are internal. No exception leaves the library: a failure
// (no thread, no memory) is the call's error result with a log line.
//
// Windows DllMain. A host DLL must not Stop, Start or QZComm_Release, from its
// DllMain, an endpoint that has a worker thread (TCP server, TCP client with
// packetSize above 0, ring consumer), nor any TCP endpoint: DllMain runs
// under the loader lock, a worker's thread cannot end while another thread
// holds it (the call would never return), and WSAStartup and WSACleanup must
// not be called there. Windows documents no way to tell that a caller holds
// the loader lock, so the library cannot refuse the call: end such endpoints
// before FreeLibrary. A ring producer may be stopped or released there
// during FreeLibrary, when no other thread is inside one of its calls. At the
// process's end (DLL_PROCESS_DETACH with lpReserved not null) nothing may be
// stopped or released from DllMain: Windows has ended every other thread
// first, maybe inside a call of the library, and reclaims everything itself.
// A Stop or release made there all the same waits at most 5 s for such a
// call, says so in a line and leaves what that call held allocated. A
// worker let go by a release inside its own listener call keeps the DLL
// loaded until its thread has ended, so the library may be unloaded as soon
// as that release has returned. Each unload of the DLL leaves about one
// thread-local storage index and a few handles of its C++ run-time behind
// (see docs/qzcomm.md): a process can load and unload it about a thousand
// times.
//
// Every message the library raises goes to standard output, prefixed "[client] "
// or "[server] ", and to the listener's OnLog without the prefix.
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
// negative code. Every failure is also reported as a LOG_ERROR message.
enum : int {
  ERR_OK = 0,                // Start succeeded
  ERR_SOCKET = 3,            // TCP Start: socket layer or socket failed, or called on the worker
  ERR_SETSOCKOPT = 4,        // TCP server Start: a socket option listening needs failed
  ERR_BIND = 5,              // TCP server Start: the port could not be bound
  ERR_LISTEN = 7,            // TCP server Start: listen failed
  ERR_CONNECT = 12,          // TCP client Start: the connection was not made
  ERR_SHAREMEM = 16,         // shared-memory Start: bad name or size, or no ring could be mapped
  ERR_RING_PARAM = -1,       // shared-memory Send: no ring mapped, null data or len < 1
                             // (consumer endpoint: or a producer of ours is started)
  ERR_RING_LOANED = -2,      // shared-memory Send or Loan: a loaned block is still out
                             // (Loan: or a Send is in progress)
  ERR_RING_NO_LOAN = -3,     // Publish or Cancel: no block is loaned (Cancel: or Stop ended it)
  ERR_RING_LENGTH = -4,      // Publish: len outside 1..block size; the block stays loaned
  ERR_RING_STOPPED = -5,     // Loan or Publish: a Stop, Start or release ended its wait or
                             // the loan (Send: see there)
  ERR_SEND_PARAM = -1001,    // TCP Send: null data or len < 1; nothing was sent
  ERR_CLIENT_CLOSED = -1002, // TCP server Send: no client in that slot
  ERR_CLIENT_ID = -1003,     // TCP server Send: clientId outside 1..9
  ERR_SEND_FAILED = -1004,   // TCP Send failed; the endpoint has dropped that connection
};

// Endpoint states returned by GetState.
enum : int {
  STATE_IDLE = 0,     // constructed, not started
  STATE_STARTING = 1, // inside Start, or after a Start that failed part-way
  STATE_STARTED = 2,  // Start succeeded (TCP server: also when it could not listen)
  STATE_STOPPED = 4,  // after Stop (a TCP server stays STATE_STARTED)
};

// Log levels passed to OnLog. LOG_INFO marks the few success lines (a TCP
// server's connect and disconnect lines, a ring opened or created); every
// other message is LOG_ERROR.
enum : int {
  LOG_INFO = 1,
  LOG_ERROR = 3,
};

// The endpoint interface. Slots 0 to 8 are the operations, slot 9 the
// deleting destructor; hosts destroy endpoints only through QZComm_Release.
// Future slots come after these, return no structs and overload no virtual.
class IQZComm {
public:
  // address: TCP client only, the server's dotted IPv4 address (no host names).
  // port: TCP only. shareName: shared memory only, the ring's name (the same on
  // both sides). packetSize:
  //   TCP client  above 0: the worker delivers chunks of at most packetSize
  //               bytes to OnRecv; 0 or less: no worker, read with Recv.
  //   TCP server  0 (or less): each OnRecv carries what one read gave; above
  //               0: every OnRecv carries exactly packetSize bytes (a shorter
  //               last one when the client closes). Both capped at 1 MiB.
  //   shared mem  payload bytes per block, 1 to 33554427, 0 meaning 4 MiB;
  //               both sides must pass the same value, as the ring does not
  //               record it.
  // Returns ERR_OK or a positive result code.
  virtual int Start(const char* address, unsigned short port, const char* shareName,
                    int packetSize) = 0;
  // TCP: sends to the server (client; clientId unused) or to client clientId
  // (server). Client: sync non-zero sends until all is gone or the socket
  // would block, sync 0 makes one send; returns the bytes sent, which may be
  // fewer than len or 0 (the socket is full): sending the rest is the host's
  // business. Server: its sockets block, so Send returns once all len bytes
  // are queued (sync 1 and 0 alike), however long the client takes to read;
  // a Disconnect of that client, Stop or QZComm_Release on another thread
  // ends it with ERR_SEND_FAILED. Signals never cut a send short.
  // Shared memory: writes len bytes as consecutive blocks, waiting while the
  // ring is full, and returns len; a Stop or QZComm_Release on another thread
  // ends that wait, and Send then returns the bytes of the blocks it wrote so
  // far; ERR_RING_LOANED while a block loaned through IQZCommRing (below) is
  // out. A consumer endpoint's Send writes into the ring as its producer
  // would, and is refused (ERR_RING_PARAM) while a producer of ours is
  // started on the ring; for its length, no producer of ours starts there.
  // Made inside a listener call of that endpoint's own reader, which alone
  // frees blocks, it does not wait on a full ring: it returns the bytes of
  // the blocks it wrote, or ERR_RING_STOPPED when it wrote none, with a
  // line.
  // Negative results are result codes.
  virtual int Send(const char* data, int len, int clientId, int sync) = 0;
  // TCP client without a worker: reads at most len bytes; sync non-zero
  // gathers until nothing more is waiting. Returns the bytes read; 0 for
  // nothing waiting (sync) or a closed connection; -1 (sync 0: nothing waiting
  // or an error) or -2 (sync: an error). Other endpoints return 0.
  virtual int Recv(char* buf, int len, int clientId, int sync) = 0;
  // TCP client: shuts the connection down. TCP server: drops client clientId
  // (0 drops the listening socket) without an OnDisconnect. Shared memory: none.
  virtual void Disconnect(int clientId) = 0;
  // Ends the worker, waiting for it, and gives up the connection(s) or the
  // ring. A TCP server's worker finishes its pass first (so every OnConnect
  // comes before Stop drops the clients, without OnDisconnect) and takes in
  // no client once Stop has begun. A second Stop (or QZComm_Release) called
  // while one runs on another thread waits for that one's join; a
  // QZComm_Release from inside the worker's listener call meanwhile does not
  // wait for the worker (it waits only for listener calls in progress on
  // other threads) and the Stop frees the endpoint as it returns, without a
  // listener call after the release. A TCP client started without a worker keeps its
  // connection until Disconnect or QZComm_Release. Start may be called again
  // afterwards, and a Start on a running endpoint ends the earlier run first.
  virtual void Stop() = 0;
  // Shared memory: empties the ring, dropping waiting blocks. Others: none.
  virtual void Clear() = 0;
  // 1 while connected: TCP client holds a socket; TCP server holds slot
  // clientId (0: the listening socket); shared memory has the ring mapped.
  virtual int IsConnected(int clientId) = 0;
  // One of the STATE_ values.
  virtual int GetState() = 0;
  // TCP server: connected clients (0 to 9). Others: 1 while connected, else 0.
  virtual int GetConnectCount() = 0;

protected:
  // Slot 9, the endpoint's deleting destructor as a host built with
  // Microsoft's compiler calls it (`this` and a flags word): with bit 0 of
  // flags set it does what QZComm_Release does; without it, what Stop does.
  // It returns `this` as that destructor does. One slot under every
  // compiler, so the slots after it (a TCP server's AddConnect and
  // GetClientCount, 10 and 11) have the same positions too. Hosts call
  // QZComm_Release.
  virtual void* Destroy(unsigned flags) = 0;
  // Not virtual and not reachable: `delete` through this header does not
  // compile, and no compiler adds a destructor slot.
  ~IQZComm() = default;
};

// The shared-memory endpoints' own slots, after slot 9: both factories'
// COMM_SHAREMEM endpoints are IQZCommRing, so a host reaches them with a
// static_cast of what the factory returned (QZComm_CreateRingProducer below
// does it), and with no new export. Never cast a TCP endpoint: its slots
// after 9 are others. Hosts release it with QZComm_Release as any endpoint.
//
// The zero-copy producer: instead of Send's copy of the host's buffer, the
// host loans the next free block of the ring, writes the payload into it in
// place and publishes it with its length; the consumer sees a block like any
// other. One block is loaned at a time, and Send is refused while it is out
// (or being waited for); a Loan is refused while a Send is in progress on
// another thread. Whichever claims the ring's next block first has it, so a
// Send and a Loan made at once by two threads never both take it.
//
//   char* block = nullptr;
//   int room = ring->Loan(&block);            // waits while the ring is full
//   if (room > 0) {
//     int n = Produce(block, room);           // up to room bytes, in place
//     ring->Publish(n);                       // or ring->Cancel()
//   }
//
// The loan ends with Publish, Cancel or Stop; Start and QZComm_Release end it
// too. A Stop, Start or release on another thread ends the loan without
// publishing it, but the loan stays out until the host gives it back:
// Publish then returns ERR_RING_STOPPED and Cancel ERR_RING_NO_LOAN, both
// publishing nothing, and until then a new Loan is refused
// (ERR_RING_LOANED), so a Publish or Cancel always ends the one loan of the
// endpoint, whichever thread makes it; Send works beside an ended loan once
// a Start has set its block apart (see below). The block stays mapped until
// that Publish or Cancel, or the release, however many Stops and Starts come
// first. Writes still made into it are harmless and never published: until
// the next Start the endpoint keeps the ring's producer role, so no other
// producer of ours writes on that ring, and that Start first makes the
// block's pages the process's own, so the new run's blocks (in the same
// shared memory) never see them. Only the ring's producer loans: a consumer
// endpoint's Loan returns ERR_RING_PARAM. Clear leaves the loan out: the
// ring is emptied, and the block, once published, is the first one after
// the reset (also when the consumer's side made the reset meanwhile). No
// misuse tears or loses a block: each gets its code and a log line, and the
// ring is as it was.
class IQZCommRing : public IQZComm {
public:
  // Slot 10. Waits, as Send does, for room for one block, and loans it:
  // *block points at its payload (valid until the loan ends) and the result
  // is its capacity, the ring's block size. ERR_RING_PARAM: no ring mapped,
  // block is null, or the endpoint is the ring's consumer; ERR_RING_LOANED:
  // a loan is out already (it stays as it was; also one that a Stop or Start
  // ended and the host has not given back), or a Send is in progress on
  // another thread; ERR_RING_STOPPED: a Stop, Start or release (on another
  // thread, or inside one of its log lines) ended the wait. *block is null
  // on failure.
  virtual int Loan(char** block) = 0;
  // Slot 11. Publishes the first len bytes of the loaned block as one block
  // and ends the loan; returns len. Waits for room only after a reset that
  // raced it, as Send does. ERR_RING_NO_LOAN: no loan is out, or a writer
  // that is not this producer (one that ignores the roles) published since
  // the loan, perhaps into the loaned block, which is then not published and
  // the loan ends; ERR_RING_LENGTH: len is outside 1..capacity
  // (the loan stays out, publish again or cancel); ERR_RING_STOPPED: a Stop,
  // Start or release ended the loan or that wait, and the block was not
  // published (the loan ends).
  virtual int Publish(int len) = 0;
  // Slot 12. Gives the loaned block back unpublished and ends the loan: the
  // ring is as if it had never been loaned. ERR_OK, or ERR_RING_NO_LOAN: no
  // loan is out, or a Stop, Start or release ended it (it is given back all
  // the same).
  virtual int Cancel() = 0;

protected:
  ~IQZCommRing() = default;
};

// Events of a client-role endpoint. The library never deletes a listener, so
// the destructor is protected and not part of the table. A TCP client calls
// all four; a shared-memory producer only OnLog.
class IClientListener {
public:
  // Host thread, inside Start: the connection is made.
  virtual void OnConnect() = 0;
  // Worker thread: len > 0 bytes arrived; data is valid during the call only.
  virtual void OnRecv(const char* data, int len) = 0;
  // Host thread, inside Send: len > 0 bytes went out; data is the host's buffer.
  virtual void OnSend(const char* data, int len) = 0;
  // The thread that raised the message: text (with its own "\n") and level.
  virtual void OnLog(const char* text, int level) = 0;

protected:
  ~IClientListener() = default;
};

// Events of a server-role endpoint. A TCP server calls all five; a
// shared-memory consumer only OnRecv (clientId 0) and OnLog.
class IServerListener {
public:
  // Worker thread: a client was accepted into slot clientId (1 to 9).
  virtual void OnConnect(int clientId) = 0;
  // Worker (TCP) or reader (shared memory) thread: len > 0 bytes from client
  // clientId, or one ring block with clientId 0. data is valid during the call
  // only; a ring block may be overwritten as soon as the call returns.
  virtual void OnRecv(const char* data, int len, int clientId) = 0;
  // Host thread, inside Send: len > 0 bytes went to client clientId.
  virtual void OnSend(const char* data, int len, int clientId) = 0;
  // Worker thread: a read from client clientId failed or found it closed; the
  // slot is already free. Not raised for the host's own Disconnect or Stop, nor
  // for a failed Send (its result says so).
  virtual void OnDisconnect(int clientId) = 0;
  // The thread that raised the message: text (with its own "\n") and level.
  virtual void OnLog(const char* text, int level) = 0;

protected:
  ~IServerListener() = default;
};

// The listener passed to a factory may be null (messages then reach standard
// output only). Otherwise it must outlive the endpoint: events can arrive until
// QZComm_Release has returned.
extern "C" {
// A new endpoint of the client role for `kind`, or null for an unknown kind.
QZCOMM_API IQZComm* QZComm_CreateClient(int kind, IClientListener* listener);
// A new endpoint of the server role for `kind`, or null for an unknown kind.
QZCOMM_API IQZComm* QZComm_CreateServer(int kind, IServerListener* listener);
// Stops and destroys an endpoint; null is ignored. Outside the endpoint's
// listener calls it returns once the endpoint is freed; inside one it does
// not wait for that call (the endpoint is freed when the outermost call
// returns), but it still waits for the endpoint's listener calls in progress
// on other threads (the worker's among them). Either way no listener call of the endpoint begins
// after it.
QZCOMM_API void QZComm_Release(IQZComm* comm);
}

// The ring producer with its zero-copy slots: QZComm_CreateClient for
// COMM_SHAREMEM, as the IQZCommRing it is. Null as the factory's null.
inline IQZCommRing* QZComm_CreateRingProducer(IClientListener* listener) {
  return static_cast<IQZCommRing*>(QZComm_CreateClient(COMM_SHAREMEM, listener));
}

#endif // QZCOMM_H
