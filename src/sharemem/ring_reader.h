// The reader role of the shared-memory endpoint: the consumer's thread that
// hands each block of the ring to OnRecv in place, the resets that Clear asks
// of it, and the block in hand while OnRecv runs.
//
// One per consumer endpoint, for all its runs: the thread (launched by the
// endpoint's Start through its Lifecycle) runs Run, which serves one run's
// RingMapping while that run's token is current and then the runs a Start
// made inside its own listener calls handed it. The block in hand is given
// back only once OnRecv has returned, whatever was called inside it; one held
// by a reader whose endpoint was stopped or released from inside OnRecv is
// registered process-wide (BlockInHand), so that no reader starting on that
// ring meanwhile delivers it a second time.
#ifndef QZCOMM_SHAREMEM_RING_READER_H
#define QZCOMM_SHAREMEM_RING_READER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "frame/lifecycle.h"
#include "sharemem/ring.h"
#include "sharemem/ring_mapping.h"

class RingReader {
public:
  RingReader(Lifecycle& life, const RingLog& log) : m_life(life), m_log(log) {}
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Whether a reader of this process, let go from inside OnRecv, still holds
  // a block of the ring `name` (a mapping name). Any thread.
  static bool BlockInHand(const char* name);

  // The reader thread's body. `current` gives the endpoint's ring once a
  // Start inside a listener call of this reader has handed it the next run.
  void Run(unsigned token, std::shared_ptr<RingMapping> mapping,
           const std::function<std::shared_ptr<RingMapping>()>& current);
  // By Start (any host thread, or the reader in a listener call made on it)
  // before it launches a reader: a reset asked of an earlier reader that left
  // before doing it belongs to that reader's ring, so none is pending.
  void ForgetClears();
  // Clear on the consumer while its reader is there: the reset is the
  // reader's, between two deliveries, where it holds no block.
  void Clear(RingMapping& mapping);
  // A Stop, Start or release that ends the run, made on the reader itself
  // (inside one of its listener calls): the block in hand, if any, is
  // registered as held until the reader gives it back.
  void EndedInside(const RingMapping* mapping);

private:
  // The end of one delivery, run as OnRecv returns or is unwound: the block
  // given back (or the ring reset for a Clear made inside), the producer
  // woken, the block taken out of the registry of blocks held.
  class Delivered {
  public:
    Delivered(RingReader& reader, RingMapping& mapping, const Ring& ring,
              std::uint32_t index) noexcept
        : m_reader(reader), m_mapping(mapping), m_ring(ring), m_index(index) {}
    ~Delivered();
    Delivered(const Delivered&) = delete;
    Delivered& operator=(const Delivered&) = delete;

  private:
    RingReader& m_reader;
    RingMapping& m_mapping;
    const Ring& m_ring;
    std::uint32_t m_index;
  };

  // The end of one run, run as ServeRun returns or is unwound: the resets
  // still asked of the reader done, a producer's park finished.
  class RunEnd {
  public:
    RunEnd(RingReader& reader, RingMapping& mapping, const Ring& ring,
           std::uint32_t& clearsDone) noexcept
        : m_reader(reader), m_mapping(mapping), m_ring(ring), m_clearsDone(clearsDone) {}
    ~RunEnd();
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

  private:
    RingReader& m_reader;
    RingMapping& m_mapping;
    const Ring& m_ring;
    std::uint32_t& m_clearsDone;
  };

  void ServeRun(unsigned token, const std::shared_ptr<RingMapping>& mapping);
  // On the reader, between two deliveries: the resets host threads asked for.
  void TakeClears(RingMapping& mapping, const Ring& ring, std::uint32_t& done);

  // Both set at construction, never changed; the endpoint's own, which
  // outlives the reader thread. Read on the reader and by Clear on any
  // thread.
  Lifecycle& m_life;
  const RingLog& m_log;
  // Resets asked of the reader by Clear on host threads outside the reader
  // (incremented there, acq_rel; a Clear made on the reader itself resets
  // without them) and those the reader has done: stored by the reader with
  // release once its reset is written, and by ForgetClears (any host thread,
  // or the reader in a listener call made on it) before a new reader is
  // launched. Clear loads m_clearsDone with acquire: a Clear that sees its
  // ticket done sees the reset's index stores. The reader loads
  // m_clearRequests with acquire between two deliveries, where it holds no
  // block.
  std::atomic<std::uint32_t> m_clearRequests{0};
  std::atomic<std::uint32_t> m_clearsDone{0};
  // The reader's own: written and read only on the reader thread, by its loop
  // and by a Clear, Stop, Start or release made inside one of its listener
  // calls; no lock. A new reader thread starts with them cleared by the last
  // one, and its creation orders that. Whether it is inside OnRecv, holding
  // a block; and a Clear asked for in there, done as soon as the call
  // returns.
  bool m_delivering = false;
  bool m_clearAfter = false;
  // Whether the block in hand was registered with the rings whose block is
  // held (a Stop or release made inside OnRecv), to be given back there too.
  // Written by that Stop or release on the reader (EndedInside), read and
  // cleared by the reader's loop once OnRecv has returned.
  bool m_handedOver = false;
};

#endif // QZCOMM_SHAREMEM_RING_READER_H
