// The shared-memory endpoint. A client endpoint is the producer of the ring
// named by its share name: Send writes blocks. A server endpoint is its
// consumer: a reader thread hands each block to OnRecv, in place.
#ifndef QZCOMM_SHAREMEM_SHAREMEM_H
#define QZCOMM_SHAREMEM_SHAREMEM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "sharemem/ring.h"
#include "sharemem/ring_wait.h"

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
  // ERR_OK when the ring exists and is mapped, ERR_SHAREMEM when it exists
  // with another block size (refused), ERR_RING_PARAM when it cannot be used.
  int OpenRing(const char* name, int size, bool* refused);
  // Whether the mapping is exactly a ring of `size` bytes; says so if not.
  bool RingSizeMatches(int size);
  void RefuseBlockSize();
  // Start's work; honours a Stop noted inside its log lines before it
  // launches the reader.
  int StartRun(const HostCall& call, const char* shareName, int packetSize);
  int CreateRing(const char* name, int size);
  // Gives up the reader and the ring. On a host thread: tells the reader to
  // end, joins it and unmaps. On the reader itself (from inside a listener
  // call): lets the reader go with the ring's view and mapping, which it
  // gives up once that call has returned; false when a host thread is
  // already ending the reader, which then does all of it.
  bool ReleaseRing();
  // The parts of ReleaseRing: the reader letting itself go with the ring, and
  // giving up what is left of the ring once no reader uses the fields.
  void LetReaderGo();
  void GiveUpRing();
  bool WaitWhileFull(const Ring& ring, unsigned epoch);
  void StopSends();
  bool FinishAbandonedSetUp(const Ring& ring);
  Ring CurrentRing() const;
  static void ReadLoop(Sharemem* self, const WorkerFrame& frame);

  // Set at construction, never changed; the reader reads m_serverListener.
  IServerListener* m_serverListener = nullptr;
  IClientListener* m_clientListener = nullptr;
  // The reader thread: launched by Start, joined by the host-thread steps of
  // ReleaseRing (Stop, Start, the destructor), or let go by a Stop, Start or
  // release made from inside one of its own listener calls. Its own lock
  // serialises joins; its frame answers "am I on my own reader".
  EndpointWorker m_worker;
  // Held by the host-thread steps of ReleaseRing for their whole length, the
  // join included, so that a second Stop (or a release) on another thread
  // waits for the first. Never taken on the reader.
  std::recursive_mutex m_stopLock;
  // Guards m_hostStops. Taken briefly by the host-thread steps of ReleaseRing
  // as they begin and end, and by the reader when it lets itself go from
  // inside a listener call, so that the two never work on the ring's fields
  // at once: the reader either lets itself go before a host thread begins,
  // or leaves all of it to that host thread.
  std::mutex m_lifeLock;
  // Host threads inside the steps of ReleaseRing (guarded by m_lifeLock).
  int m_hostStops = 0;
  // Stop calls inside this endpoint: counted in by Stop before it touches the
  // ring and out as its last touch of the object; read by a release, which
  // waits for a Stop running on another thread before it frees the endpoint.
  std::atomic<int> m_stopsInside{0};

public:
  // For the release: returns once no Stop is inside this endpoint any more.
  void WaitForStops();

private:
  // Written by host threads (Start sets it before the reader starts,
  // ReleaseRing clears it before joining) and by a Stop on the reader, read
  // by the reader once per pass.
  std::atomic<bool> m_running{false};
  // Opened by Start (release) once the reader and m_state are final, closed by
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
  // Written by Start and Stop (also on the reader, from inside OnRecv),
  // read by GetState on any thread.
  std::atomic<int> m_state{STATE_IDLE};
  // The mapping name of the last Start; written by Start before the reader
  // starts, read by the reader.
  char m_name[RING_NAME_SIZE] = {};
  // Resets asked of the reader by Clear on host threads (incremented there)
  // and those it has done (stored by the reader, read by Clear): the reader
  // resets between two deliveries, where it holds no block.
  std::atomic<std::uint32_t> m_clearRequests{0};
  std::atomic<std::uint32_t> m_clearsDone{0};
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
  // The wake beside the ring; opened and closed with the ring by host
  // threads, used by the reader and by Send.
  RingWait m_wait;
  // Sends inside the mapping now, and whether a Stop (or release) waits for
  // them to leave it. Send counts itself in, then tests m_stopping; Stop sets
  // m_stopping, then waits for the count to reach zero (both seq_cst, so at
  // least one of them sees the other). The counter's decrement is the last
  // thing a Send does to the endpoint.
  std::atomic<int> m_sendsInside{0};
  std::atomic<bool> m_stopping{false};
  // Counts the rings given up; a Send that finds it changed since its start
  // (a Stop from a listener call made inside that very Send) leaves at once.
  std::atomic<unsigned> m_ringEpoch{0};
};

#endif // QZCOMM_SHAREMEM_SHAREMEM_H
