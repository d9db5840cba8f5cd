// The producer role of the shared-memory endpoint: Send writes blocks into
// the run's ring and waits while it is full, and a Clear made by any side
// that is not the ring's running reader parks the ring for the consumer.
//
// It keeps no state of its own between calls: each Send and Clear works on
// the RingMapping its caller holds for the call's length, and ends its wait
// when the token of that ring's run moves on (a Stop, a Start or a release
// on any thread, also from inside a listener call of that very call). The
// wait's spin state is per thread (see ring_producer.cpp).
#ifndef QZCOMM_SHAREMEM_RING_PRODUCER_H
#define QZCOMM_SHAREMEM_RING_PRODUCER_H

#include "frame/lifecycle.h"
#include "sharemem/ring.h"
#include "sharemem/ring_mapping.h"

class RingProducer {
public:
  RingProducer(const Lifecycle& life, const RingLog& log) : m_life(life), m_log(log) {}
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;

  // Writes `len` bytes (at least one) in blocks of the ring's block size,
  // each once there is room; returns the bytes written, fewer when the run
  // ended meanwhile.
  int Send(RingMapping& mapping, const char* data, int len);
  // Parks writeIndex for a reset and waits (a while) for the consumer to
  // finish it between two deliveries; finishes it itself when no consumer
  // of ours holds the role.
  void Clear(RingMapping& mapping);

private:
  // Until the ring has room (true), or the run of `mapping` has ended (false).
  bool WaitWhileFull(RingMapping& mapping, const Ring& ring);

  // Both set at construction, never changed; the endpoint's own, which
  // outlives every call. Read by every thread inside Send or Clear.
  const Lifecycle& m_life;
  const RingLog& m_log;
};

#endif // QZCOMM_SHAREMEM_RING_PRODUCER_H
