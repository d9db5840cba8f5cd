#include "sharemem/ring_reader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/spin_wait.h"

#include "platform/platform.h"

namespace {

// The reader spins this long before it sleeps until the producer signals
// (the producer spins as long, see ring_producer.cpp). The spin covers the
// gap between blocks of a stream, so a flowing ring is handed over in
// microseconds without a system call; an idle side spins once after its last
// block and then sleeps.
constexpr std::chrono::microseconds kRingSpin{100};

// How long a Clear waits for the consumer to be between deliveries (the
// producer's Clear waits as long). Clear wakes a consumer asleep on an empty
// ring (a sleep it misses ends at RING_WAIT_BOUND_MS), so this is plenty for
// one that is there; past it, the reset is left to the consumer. Measured by
// the clock: a 1 ms sleep lasts a whole timer period (15.6 ms) on a Windows
// without the precise timer.
constexpr std::chrono::milliseconds kClearWait{500};

} // namespace

// The rings of this process whose block in hand is still held by a reader
// that its endpoint stopped or released from inside OnRecv: a reader that
// starts on one of them, on any endpoint, waits until that block is given
// back, so it never delivers it a second time. Never destroyed, so a reader
// finishing after the host has begun to leave the process finds it intact.
class BlocksInHand {
public:
  static void Hold(const char* name) {
    Table& t = Get();
    std::lock_guard<std::mutex> lock(t.lock);
    for (Entry& e : t.entries)
      if (e.count > 0 && std::strcmp(e.name, name) == 0) {
        ++e.count;
        return;
      }
    for (Entry& e : t.entries)
      if (e.count == 0) {
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.count = 1;
        return;
      }
    Entry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.count = 1;
    t.entries.push_back(e);
  }
  static void GiveBack(const char* name) {
    Table& t = Get();
    std::lock_guard<std::mutex> lock(t.lock);
    for (Entry& e : t.entries)
      if (e.count > 0 && std::strcmp(e.name, name) == 0) {
        --e.count;
        return;
      }
  }
  static bool Held(const char* name) {
    Table& t = Get();
    std::lock_guard<std::mutex> lock(t.lock);
    for (const Entry& e : t.entries)
      if (e.count > 0 && std::strcmp(e.name, name) == 0) return true;
    return false;
  }

private:
  struct Entry {
    char name[RING_NAME_SIZE];
    int count;
  };
  // Any thread, under lock.
  struct Table {
    std::mutex lock;
    std::vector<Entry> entries;
  };
  static Table& Get() {
    static Table* const table = new Table;
    return *table;
  }
};

bool RingReader::BlockInHand(const char* name) { return BlocksInHand::Held(name); }

void RingReader::ForgetClears() {
  m_clearsDone.store(m_clearRequests.load(std::memory_order_acquire), std::memory_order_release);
}

void RingReader::EndedInside(const RingMapping* mapping) {
  // On the reader itself (inside one of its listener calls) there is
  // nothing to wait for: it ends when the call returns, gives back the
  // block in hand and lets go of the ring; a later Stop, Start or the
  // release joins it. Until the block is given back, no reader of this
  // process starts on the ring.
  if (m_delivering && !m_handedOver && mapping != nullptr) {
    BlocksInHand::Hold(mapping->Name());
    m_handedOver = true;
  }
}

void RingReader::Clear(RingMapping& mapping) {
  const Ring ring = mapping.View();
  if (m_life.OnWorker()) {
    if (m_delivering) {
      // Inside OnRecv: right after the call returns.
      m_clearAfter = true;
      return;
    }
    // Inside another listener call of the reader (a log line): it holds no
    // block, so now.
    RingReset(ring);
    mapping.Wait().WakeProducer(ring);
    return;
  }
  const std::uint32_t ticket = m_clearRequests.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto giveUp = std::chrono::steady_clock::now() + kClearWait;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (static_cast<std::int32_t>(m_clearsDone.load(std::memory_order_acquire) - ticket) >= 0)
      return;
    // Our reader may be asleep on the empty ring: the request moves no
    // index, so nothing else wakes it before the bound.
    mapping.Wait().Interrupt(ring);
    PlatSleepMs(1);
  }
  if (static_cast<std::int32_t>(m_clearsDone.load(std::memory_order_acquire) - ticket) >= 0) return;
  m_log.Write(LOG_INFO, "Sharemem::Clear reader busy in OnRecv, the ring is reset after it\n");
}

void RingReader::TakeClears(RingMapping& mapping, const Ring& ring, std::uint32_t& done) {
  const std::uint32_t asked = m_clearRequests.load(std::memory_order_acquire);
  if (asked == done) return;
  RingReset(ring);
  mapping.Wait().WakeProducer(ring);
  done = asked;
  m_clearsDone.store(asked, std::memory_order_release);
}

RingReader::Delivered::~Delivered() {
  m_reader.m_delivering = false;
  // Forked inside OnRecv: this is the child's copy of the reader, whose
  // block in hand is the parent's to give back; it leaves the ring and the
  // registry (whose lock may be a parent thread's) as they are.
  if (m_reader.m_life.WorkerLeftByFork()) return;
  if (m_reader.m_clearAfter) {
    m_reader.m_clearAfter = false;
    RingReset(m_ring);
  } else {
    RingGiveBack(m_ring, m_index);
  }
  m_mapping.Wait().WakeProducer(m_ring);
  if (m_reader.m_handedOver) {
    m_reader.m_handedOver = false;
    BlocksInHand::GiveBack(m_mapping.Name());
  }
}

void RingReader::Run(unsigned token, std::shared_ptr<RingMapping> mapping,
                     const std::function<std::shared_ptr<RingMapping>()>& current) {
  for (;;) {
    ServeRun(token, mapping);
    // The ring is let go here, inside the reader's call: it may be the last
    // holder, and the endpoint outlives this.
    mapping.reset();
    // A Start made inside one of this reader's listener calls handed it the
    // next run.
    if (!m_life.TakeRelaunch(&token)) return;
    mapping = current();
    if (mapping == nullptr) return;
  }
}

void RingReader::ServeRun(unsigned token, const std::shared_ptr<RingMapping>& mapping) {
  const Ring ring = mapping->View();
  // A reader of this ring let go from inside OnRecv may still hold a block:
  // wait until it has given it back.
  while (BlocksInHand::Held(mapping->Name())) {
    if (!m_life.IsCurrent(token)) return;
    PlatSleepMs(1);
  }
  if (!mapping->Wait().HoldsRole()) {
    // A role left to this reader (a Start inside a listener call of the run
    // before, on the same ring): that run's mapping gives it up as its last
    // holder lets go, which may be a host thread still inside the Start that
    // began the run before (its first block can come while it runs). Waited
    // for a while; a role still taken then went to another consumer.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!mapping->Wait().ClaimRole()) {
      if (!m_life.IsCurrent(token)) return;
      if (std::chrono::steady_clock::now() > giveUp) {
        m_log.Write(LOG_ERROR, "Sharemem::ReadLoop another consumer is started on %s, stopped\n",
                    mapping->Name());
        return;
      }
      PlatSleepMs(1);
    }
  }
  bool reportedIndex = false;
  std::uint32_t clearsDone = m_clearsDone.load(std::memory_order_relaxed);
  // The end of the run, also when the thread is ended inside OnRecv
  // (pthread_exit unwinds through here, after the delivery's own end has
  // given the block back): the reader holds no block then, so a reset still
  // asked of it is done, and a Clear caller waiting on it returns.
  const RunEnd runEnd(*this, *mapping, ring, clearsDone);
  SpinThenSleep backoff(kRingSpin, 0);
  while (m_life.IsCurrent(token)) {
    // Between two deliveries: the place for a reset the host asked for.
    TakeClears(*mapping, ring, clearsDone);
    RingBlock block;
    switch (RingPeek(ring, &block)) {
    case RingTake::Block:
      reportedIndex = false;
      backoff.Reset();
      {
        // The block is given back only once OnRecv has returned, whatever was
        // called inside it; a Clear made in there drops it with the rest. Also
        // when the thread is ended inside OnRecv (pthread_exit unwinds through
        // here): the call has had the block, and the registry of blocks held
        // must not keep it, or no later reader of this process starts on the
        // ring.
        const Delivered delivered(*this, *mapping, ring, block.index);
        m_delivering = true;
        if (auto listener = m_log.Server()) listener->OnRecv(block.payload, block.length, 0);
      }
      break;
    case RingTake::BadLength:
      // Only a foreign or damaged writer leaves such a length. The block is
      // skipped; the ones after it are still good.
      RingGiveBack(ring, block.index);
      mapping->Wait().WakeProducer(ring);
      m_log.Write(LOG_ERROR, "Sharemem::ReadLoop bad block length=%d index=%u, block skipped\n",
                  block.length, block.index);
      break;
    case RingTake::BadIndex:
      // Nothing can be taken until a reset (or the writer) repairs the index
      // words; say so once per episode.
      if (!reportedIndex) {
        reportedIndex = true;
        m_log.Write(LOG_ERROR, "Sharemem::ReadLoop bad ring index read=%u write=%u\n",
                    block.readIndex, block.writeIndex);
      }
      RingPollSleep(RingSide::Consumer);
      break;
    case RingTake::Empty:
      reportedIndex = false;
      if (!backoff.Wait()) {
        // Tested again after the mark is set (W3): a Stop, Start or release
        // moved the token on, or a Clear was asked of this reader.
        struct Context {
          const RingReader* self;
          unsigned token;
          std::uint32_t clearsDone;
        } context{this, token, clearsDone};
        mapping->Wait().SleepWhileEmpty(
            ring, RingPending{[](const void* c) {
                                const auto* x = static_cast<const Context*>(c);
                                return !x->self->m_life.IsCurrent(x->token) ||
                                       x->self->m_clearRequests.load(std::memory_order_acquire) !=
                                           x->clearsDone;
                              },
                              &context});
      }
      break;
    case RingTake::Resetting:
      // Another side parked writeIndex for a reset; we hold no block, so we
      // finish it.
      RingFinishReset(ring);
      mapping->Wait().WakeProducer(ring);
      break;
    }
  }
}

RingReader::RunEnd::~RunEnd() {
  if (m_reader.m_life.WorkerLeftByFork()) return;
  // A Clear whose caller stopped waiting (OnRecv ran long) and then stopped,
  // restarted or released us, or one asked just before the thread was ended
  // inside OnRecv: we are between deliveries, so it is done now.
  m_reader.TakeClears(m_mapping, m_ring, m_clearsDone);
  // A producer's park this run never came round to: finished now, as we hold
  // no block, and the producer waiting on it is told. Model: ring_model.py
  // consumer steps "Opark", "OF0", "OF2".
  if (RingResetPending(m_ring)) {
    RingFinishReset(m_ring);
    m_mapping.Wait().WakeProducer(m_ring);
  }
}
