// A host built for Microsoft's C++ ABI (clang for x86_64-pc-windows-msvc,
// freestanding, no C or C++ runtime) against the mingw-built DLL: every slot
// of IQZComm on the three endpoints and every listener callback, through the
// public header and the import library alone. Exit code 0 when all holds; the
// first failed check is printed and is the exit code.
#include "qzcomm.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long len,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId();

// What the compiler may call on its own in a program without a runtime.
int _purecall() {
  // Kept apart from the check numbers, which reach 35 in a full run, so an exit code of 90 can
  // only mean a pure virtual call.
  ExitProcess(90);
  return 0;
}
void* memset(void* dst, int value, unsigned long long n) {
  unsigned char* p = static_cast<unsigned char*>(dst);
  while (n-- > 0) *p++ = static_cast<unsigned char>(value);
  return dst;
}
void* memcpy(void* dst, const void* src, unsigned long long n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  while (n-- > 0) *d++ = *s++;
  return dst;
}
// Objects built for this target refer to this symbol when they use floating point; it only has to
// exist for the link.
int _fltused = 0;
}

// The endpoint as a host built with Microsoft's compiler would declare it
// for itself: the nine operations, a public virtual destructor (one slot,
// 9, the deleting destructor) and the server's two slots after it.
// Outside the anonymous namespace: its destructor is declared and never
// defined, as in a header of the host's own.
class SeenByMsvc {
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
  virtual ~SeenByMsvc();
  virtual int AddConnect(int fd) = 0;
  virtual int GetClientCount() = 0;
};

// The ring endpoint as such a host would declare it: the same nine, the
// destructor at 9, then the zero-copy producer's three slots.
class RingSeenByMsvc {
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
  virtual ~RingSeenByMsvc();
  virtual int Loan(char** block) = 0;
  virtual int Publish(int len) = 0;
  virtual int Cancel() = 0;
};

namespace {

void Print(const char* text) {
  unsigned long len = 0;
  while (text[len] != 0) ++len;
  unsigned long written = 0;
  WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, len, &written, nullptr);
}

void PrintNumber(long long v) {
  // Digits come out lowest first, so the buffer is filled from its end. For -42, the zero goes to
  // 23, '2' to 22, '4' to 21 and '-' to 20, and printing starts at buf + 20. Nineteen digits, a
  // sign and the zero fit in 24 bytes.
  char buf[24];
  int i = 23;
  buf[i] = 0;
  const bool negative = v < 0;
  unsigned long long u =
      negative ? static_cast<unsigned long long>(-v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  Print(buf + i);
}

int g_check = 0;

// Passing checks count too, so the number gives the check's place in the run, and adding one
// renumbers those after it. A failure ends the process here, which is why callers can use a
// pointer right after checking it for null.
void Check(bool ok, const char* what) {
  ++g_check;
  if (ok) return;
  Print("msvc_host: check ");
  PrintNumber(g_check);
  Print(" failed: ");
  Print(what);
  Print("\n");
  ExitProcess(static_cast<unsigned>(g_check));
}

// Callbacks may run on an endpoint's own thread while the main thread polls, so the shared
// counters go through atomic operations.
int Load(const int* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void Add(int* p, int v) { __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }

// Waits up to 20 s for *p to reach at least `want`.
bool WaitFor(const int* p, int want) {
  // The value is read before the first sleep, so a count already reached costs no wait. A sleep
  // can last longer than the millisecond asked for, which stretches the limit.
  for (int i = 0; i < 20000; ++i) {
    if (Load(p) >= want) return true;
    Sleep(1);
  }
  return false;
}

bool Same(const char* a, const char* b, int len) {
  for (int i = 0; i < len; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

class ClientEvents : public IClientListener {
public:
  // recvBytes and sends add up bytes, while connects and logs count calls.
  int connects = 0, recvBytes = 0, sends = 0, logs = 0;
  char last[64] = {};
  void OnConnect() override { Add(&connects, 1); }
  void OnRecv(const char* data, int len) override {
    // Each call writes from last[0], so last holds the newest chunk and not the joined stream;
    // bytes past 64 are counted but not kept.
    for (int i = 0; i < len && i < 64; ++i) last[i] = data[i];
    // Counted after the copy: whoever sees the new total can then read the bytes in last.
    Add(&recvBytes, len);
  }
  void OnSend(const char*, int len) override { Add(&sends, len); }
  void OnLog(const char*, int) override { Add(&logs, 1); }
};

class ServerEvents : public IServerListener {
public:
  int connects = 0, lastClient = 0, recvBytes = 0, sends = 0, disconnects = 0, logs = 0;
  char last[64] = {};
  void OnConnect(int clientId) override {
    // Stored before the count goes up, because Tcp waits for connects and then reads lastClient.
    __atomic_store_n(&lastClient, clientId, __ATOMIC_SEQ_CST);
    Add(&connects, 1);
  }
  void OnRecv(const char* data, int len, int) override {
    for (int i = 0; i < len && i < 64; ++i) last[i] = data[i];
    Add(&recvBytes, len);
  }
  void OnSend(const char*, int len, int) override { Add(&sends, len); }
  void OnDisconnect(int) override { Add(&disconnects, 1); }
  void OnLog(const char*, int) override { Add(&logs, 1); }
};

void Tcp() {
  ServerEvents se;
  ClientEvents ce;
  IQZComm* server = QZComm_CreateServer(COMM_SOCKET, &se);
  Check(server != nullptr, "server created");
  Check(server->GetState() == STATE_IDLE, "server idle");
  unsigned short port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const unsigned short candidate =
        static_cast<unsigned short>(20000 + (GetCurrentProcessId() * 7 + attempt * 131) % 30000);
    if (server->Start(nullptr, candidate, nullptr, 0) == ERR_OK) port = candidate;
  }
  Check(port != 0, "server listens");
  Check(server->GetState() == STATE_STARTED, "server started");
  Check(server->IsConnected(0) == 1, "server holds its listening socket");

  IQZComm* client = QZComm_CreateClient(COMM_SOCKET, &ce);
  Check(client != nullptr, "client created");
  Check(client->Start("127.0.0.1", port, nullptr, 1024) == ERR_OK, "client connects");
  Check(Load(&ce.connects) == 1, "client OnConnect inside Start");
  Check(client->IsConnected(0) == 1 && client->GetConnectCount() == 1, "client connected");
  Check(WaitFor(&se.connects, 1), "server OnConnect");
  const int id = __atomic_load_n(&se.lastClient, __ATOMIC_SEQ_CST);
  Check(id == 1, "first client in slot 1");
  Check(server->GetConnectCount() == 1 && server->IsConnected(id) == 1, "server counts it");

  Check(client->Send("ping", 4, 0, 1) == 4, "client Send");
  Check(Load(&ce.sends) == 4, "client OnSend");
  Check(WaitFor(&se.recvBytes, 4) && Same(se.last, "ping", 4), "server OnRecv");
  Check(server->Send("pong!", 5, id, 1) == 5, "server Send");
  Check(Load(&se.sends) == 5, "server OnSend");
  Check(WaitFor(&ce.recvBytes, 5) && Same(ce.last, "pong!", 5), "client OnRecv");
  char buf[8];
  Check(server->Recv(buf, 8, id, 0) == 0, "server Recv is none");
  server->Clear();
  client->Clear();
  Check(server->Send(nullptr, 0, id, 1) == ERR_SEND_PARAM, "bad send refused");
  Check(Load(&se.logs) >= 1, "server OnLog");
  Check(server->Send("x", 1, 12, 1) == ERR_CLIENT_ID, "bad client id");

  // Slot 11 by position, as this compiler numbers it.
  SeenByMsvc* const serverSeen = reinterpret_cast<SeenByMsvc*>(server);
  Check(serverSeen->GetClientCount() == 1, "slot 11 is GetClientCount");

  // The client leaves: the server reports it.
  client->Stop();
  Check(client->GetState() == STATE_STOPPED, "client stopped");
  Check(WaitFor(&se.disconnects, 1), "server OnDisconnect");

  // A second client deleted the way this compiler deletes through a public
  // virtual destructor (slot 9, flags 1): it is released, so the server sees
  // its connection close.
  ClientEvents second;
  IQZComm* other = QZComm_CreateClient(COMM_SOCKET, &second);
  Check(other != nullptr && other->Start("127.0.0.1", port, nullptr, 1024) == ERR_OK,
        "second client connects");
  Check(WaitFor(&se.connects, 2), "server OnConnect of the second client");
  Check(serverSeen->GetClientCount() == 1, "slot 11 counts the second client");
  delete reinterpret_cast<SeenByMsvc*>(other);
  Check(WaitFor(&se.disconnects, 2), "delete through slot 9 released the endpoint");
  Check(serverSeen->GetClientCount() == 0, "slot 11 after the delete");
  Check(client->IsConnected(0) == 0, "client disconnected");
  client->Disconnect(0);
  QZComm_Release(client);

  server->Disconnect(0);
  Check(server->IsConnected(0) == 0, "listening socket dropped");
  server->Stop();
  QZComm_Release(server);
  QZComm_Release(nullptr);
}

void Ring() {
  ServerEvents consumerEvents;
  ClientEvents producerEvents;
  char name[32] = "msvchost";
  unsigned long pid = GetCurrentProcessId();
  int at = 8;
  do {
    name[at++] = static_cast<char>('a' + pid % 26);
    pid /= 26;
  } while (pid != 0);
  name[at] = 0;
  IQZComm* consumer = QZComm_CreateServer(COMM_SHAREMEM, &consumerEvents);
  IQZComm* producer = QZComm_CreateClient(COMM_SHAREMEM, &producerEvents);
  Check(consumer != nullptr && producer != nullptr, "ring endpoints created");
  Check(consumer->Start(nullptr, 0, name, 64) == ERR_OK, "consumer starts");
  Check(producer->Start(nullptr, 0, name, 64) == ERR_OK, "producer starts");
  Check(producer->IsConnected(0) == 1 && producer->GetConnectCount() == 1, "producer mapped");
  Check(producer->Send("block", 5, 0, 1) == 5, "producer Send");
  Check(WaitFor(&consumerEvents.recvBytes, 5) && Same(consumerEvents.last, "block", 5),
        "consumer OnRecv");
  Check(producer->Send(nullptr, 1, 0, 1) == ERR_RING_PARAM, "bad ring send");
  Check(Load(&producerEvents.logs) >= 1, "producer OnLog");
  // The zero-copy producer through the header's IQZCommRing (slots 10 to
  // 12 as this compiler lays them out) and through a table of this host's
  // own: one block each, filled in place.
  IQZCommRing* const ring = static_cast<IQZCommRing*>(producer);
  char* block = nullptr;
  Check(ring->Loan(&block) == 64 && block != nullptr, "slot 10 Loan");
  char* second = block;
  Check(ring->Loan(&second) == ERR_RING_LOANED && second == nullptr, "second Loan refused");
  memcpy(block, "in place", 8);
  Check(ring->Publish(65) == ERR_RING_LENGTH, "slot 11 refuses a bad length");
  Check(ring->Publish(8) == 8, "slot 11 Publish");
  Check(WaitFor(&consumerEvents.recvBytes, 13) && Same(consumerEvents.last, "in place", 8),
        "loaned block arrives");
  Check(ring->Loan(&block) == 64, "Loan again");
  Check(ring->Cancel() == ERR_OK, "slot 12 Cancel");
  Check(ring->Cancel() == ERR_RING_NO_LOAN, "Cancel without a loan");
  RingSeenByMsvc* const own = reinterpret_cast<RingSeenByMsvc*>(producer);
  Check(own->Loan(&block) == 64, "own slot 10");
  memcpy(block, "by slot", 7);
  Check(own->Publish(7) == 7, "own slot 11");
  Check(WaitFor(&consumerEvents.recvBytes, 20) && Same(consumerEvents.last, "by slot", 7),
        "block through the host's own table arrives");
  Check(own->Loan(&block) == 64 && own->Cancel() == ERR_OK, "own slot 12");
  IQZCommRing* const made = QZComm_CreateRingProducer(nullptr);
  Check(made != nullptr && made->Loan(&block) == ERR_RING_PARAM && block == nullptr,
        "QZComm_CreateRingProducer, not started");
  QZComm_Release(made);
  producer->Clear();
  producer->Stop();
  consumer->Stop();
  Check(consumer->GetState() == STATE_STOPPED, "consumer stopped");
  QZComm_Release(producer);
  QZComm_Release(consumer);
}

} // namespace

// There is no runtime to return to, so the process ends through ExitProcess. Ring carries on the
// check numbering where Tcp stopped.
extern "C" void HostMain() {
  Tcp();
  Ring();
  Print("msvc_host: every check passed\n");
  ExitProcess(0);
}
