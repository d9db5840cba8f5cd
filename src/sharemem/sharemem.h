// The shared-memory endpoint. A client endpoint is the producer of the ring
// named by its share name: Send writes blocks. A server endpoint is its
// consumer: a reader thread hands each block to OnRecv, in place.
#ifndef QZCOMM_SHAREMEM_SHAREMEM_H
#define QZCOMM_SHAREMEM_SHAREMEM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "sharemem/ring.h"

class Sharemem : public IQZComm {
public:
  explicit Sharemem(IClientListener* listener);
  explicit Sharemem(IServerListener* listener);
  ~Sharemem() override;

  Sharemem(const Sharemem&) = delete;
  Sharemem& operator=(const Sharemem&) = delete;

  int Start(const char* address, unsigned short port, const char* shareName,
            int packetSize) override;
  int Send(const char* data, int len, int clientId, int sync) override;
  int Recv(char* buf, int len, int clientId, int sync) override;
  void Disconnect(int clientId) override;
  void Stop() override;
  void Clear() override;
  int IsConnected(int clientId) override;
  int GetState() override;
  int GetConnectCount() override;

private:
  // Start's work; honours a Stop noted inside its log lines before it
  // launches the reader.
  int StartRun(const HostCall& call, const char* shareName, int packetSize);
  bool OpenRing(const char* name, int size);
  int CreateRing(const char* name, int size);
  void ReleaseRing();
  void WaitWhileFull(const Ring& ring);
  Ring CurrentRing() const;
  static void ReadLoop(Sharemem* self);

  // Set at construction, never changed; the reader reads m_serverListener.
  IServerListener* m_serverListener = nullptr;
  IClientListener* m_clientListener = nullptr;
  // The reader thread; only host threads (Start, ReleaseRing) touch it.
  std::unique_ptr<std::thread> m_thread;
  // Written by host threads (Start sets it before the reader starts,
  // ReleaseRing clears it before joining), read by the reader once per pass.
  std::atomic<bool> m_running{false};
  // Opened by Start (release) once m_thread and m_state are final, closed by
  // ReleaseRing after the join; the reader waits for it (acquire) before its
  // first listener call, so a Stop or Start made from inside that call never
  // meets a half-finished Start.
  std::atomic<bool> m_readerGo{false};
  // The ring's index words inside m_view, and this side's block geometry.
  // Written only by Start and ReleaseRing on host threads, while no reader
  // runs (ReleaseRing joins it first); the reader takes a copy when it starts.
  std::uint32_t* m_writeIndexPtr = nullptr;
  std::uint32_t* m_readIndexPtr = nullptr;
  int m_blockSize = 0;
  int m_blockCount = 0;
  // Host threads only.
  int m_state = STATE_IDLE;
  // Starts under way on the calling thread (one, or more when a Start is
  // made from inside another's log line). A Stop from inside one of those
  // lines is only noted, and the Start honours it, as the mapping being set
  // up must not be closed under it. Written and read by the thread inside
  // Start.
  int m_startDepth = 0;
  // The mapping handle (a HANDLE of the platform layer) and the view; host
  // threads only, changed while no reader runs.
  void* m_mapping = nullptr;
  void* m_view = nullptr;
};

#endif // QZCOMM_SHAREMEM_SHAREMEM_H
