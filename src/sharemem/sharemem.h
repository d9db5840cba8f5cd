// The shared-memory endpoint. A client endpoint is the producer of the ring
// named by its share name: Send writes blocks. A server endpoint is its
// consumer: a reader thread hands each block to OnRecv, in place.
//
// The endpoint is thin: the ring of a run is a RingMapping (the mapping role),
// shared by the endpoint, its reader and every Send inside it; writing blocks
// and the parking Clear are the RingProducer's; the reader thread, the Clear
// requests and the block in hand are the RingReader's; what Stop, Start and
// QZComm_Release do, also from inside a listener call, is the Lifecycle's.
// The endpoint holds the phase its queries report and the current run's
// ring, and dispatches each slot to the role it concerns.
#ifndef QZCOMM_SHAREMEM_SHAREMEM_H
#define QZCOMM_SHAREMEM_SHAREMEM_H

#include <atomic>
#include <memory>
#include <mutex>

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "sharemem/ring_mapping.h"
#include "sharemem/ring_producer.h"
#include "sharemem/ring_reader.h"

class Sharemem final : public IQZCommRing {
public:
  explicit Sharemem(IClientListener* listener);
  explicit Sharemem(IServerListener* listener);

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
  int Loan(char** block) override;
  int Publish(int len) override;
  int Cancel() override;

protected:
  void* Destroy(unsigned flags) override;

private:
  // Run by the last call of the released endpoint to close (see Lifecycle).
  ~Sharemem();

  int StartRun(const char* shareName, int packetSize);
  void StopRun();
  // Ends the run: takes the ring from the endpoint, wakes whoever sleeps on
  // it, and (on a host thread) joins the reader. For a Start, the producer
  // then sets an ended loan's block apart and gives up the run's role; false
  // when the block could not be set apart (the role stays then).
  bool EndRun(bool forStart);
  std::shared_ptr<RingMapping> CurrentRing();
  void LogFailure(const char* slot, const char* what);
  // An inherited endpoint's slot (see Lifecycle::Inherited): the line, and
  // `code`.
  int RefuseInherited(const char* slot, int code);
  // The Stop and release of an inherited endpoint: the child's descriptors
  // and views of the run go, and nothing of the ring, its companion, its
  // roles or its name is touched (no index or mark written, no signal, no
  // unlink while the parent holds the ring).
  void Abandon();

  // Set at construction, never changed: the server listener of a consumer
  // endpoint, null on a producer; it says the endpoint's role. Read by Start
  // and Clear on any thread. (The listeners are called through m_log.)
  IServerListener* const m_serverListener = nullptr;
  // The phase, the calls inside, the reader and the release; its own fields
  // say who writes them.
  Lifecycle m_life;
  // Set at construction, never changed; used on every thread.
  const RingLog m_log;
  // Written by Start and Stop on the thread that calls them: any host thread,
  // or the reader, including listener calls made on it (a Stop, or a Start
  // that hands the reader its next run); read by GetState on any thread.
  // Atomic (seq_cst), no ordering with other fields.
  std::atomic<int> m_state{STATE_IDLE};
  // Guards m_ring. Never held across a listener call or a wait.
  std::mutex m_ringLock;
  // The ring of the current run, null when none. Published by Start (with
  // the run's token) before it launches the reader, taken by Stop and by a
  // Start ending the run; all on any host thread or on the reader, including
  // listener calls made on it. Copied by Send, Clear and the queries on any
  // thread, and by the reader as it takes up a run handed to it. Under
  // m_ringLock; each holder keeps its own copy of the pointer, so the mapping
  // outlives every use.
  std::shared_ptr<RingMapping> m_ring;
  // The roles: Send and the loan (on either endpoint) and a Clear without a
  // reader go to the producer; the reader thread and a Clear on a consumer with a reader
  // to the reader. Built at construction; each says who touches its fields.
  RingProducer m_producer;
  RingReader m_reader;
};

#endif // QZCOMM_SHAREMEM_SHAREMEM_H
