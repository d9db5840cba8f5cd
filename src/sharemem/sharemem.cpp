#include "sharemem/sharemem.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "frame/log.h"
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
// one that is there; past it, the reset is left to the consumer.
constexpr int kClearWaitMs = 500;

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

Sharemem::Sharemem(IClientListener* listener)
    : m_clientListener(listener),
      m_life(this, [](IQZComm* endpoint) { delete static_cast<Sharemem*>(endpoint); }),
      m_log(m_life, nullptr, listener), m_producer(m_life, m_log) {}

Sharemem::Sharemem(IServerListener* listener)
    : m_serverListener(listener),
      m_life(this, [](IQZComm* endpoint) { delete static_cast<Sharemem*>(endpoint); }),
      m_log(m_life, listener, nullptr), m_producer(m_life, m_log) {}

Sharemem::~Sharemem() {
  // The release's Stop has ended the run; a reader it could not join (the
  // release was made on the reader) is joined or let go here.
  (void)m_life.EndWorker();
  std::lock_guard<std::mutex> lock(m_ringLock);
  m_ring.reset();
}

void* Sharemem::Destroy(unsigned flags) { return m_life.Destroy(flags); }

void Sharemem::LogFailure(const char* slot, const char* what) {
  m_log.Write(LOG_ERROR, "Sharemem::%s failed: %s\n", slot, what);
}

std::shared_ptr<RingMapping> Sharemem::CurrentRing() {
  std::lock_guard<std::mutex> lock(m_ringLock);
  return m_ring;
}

int Sharemem::Start(const char* address, unsigned short port, const char* shareName,
                    int packetSize) {
  (void)address;
  (void)port;
  Lifecycle::Call call(m_life);
  // No exception reaches a host (an MSVC-built one could not catch it): no
  // thread for the reader, no memory.
  try {
    return StartRun(shareName, packetSize);
  } catch (const std::exception& e) {
    LogFailure("Start", e.what());
  } catch (...) {
    LogFailure("Start", "unknown exception");
  }
  return ERR_SHAREMEM;
}

int Sharemem::StartRun(const char* shareName, int packetSize) {
  if (m_life.OnWorker() && !m_life.MayRelaunch()) {
    // From inside OnRecv while a Stop (or a release, or a Start) on another
    // thread is ending this reader: that call waits for the reader to end,
    // so there is no new run to hand it.
    m_log.Write(LOG_ERROR, "Sharemem::Start refused: a Stop on another thread ends the reader\n");
    return ERR_SHAREMEM;
  }
  m_state = STATE_STARTING;
  // The ring of the run this Start ends: only its consumer role can be ours
  // still, held by our own reader.
  char endedName[RING_NAME_SIZE] = {};
  if (const std::shared_ptr<RingMapping> ended = CurrentRing())
    std::snprintf(endedName, sizeof endedName, "%s", ended->Name());
  // The earlier run's reader and Sends see the new token and end.
  const unsigned token = m_life.BeginStart();
  EndRun();

  char name[RING_NAME_SIZE];
  if (!RingBuildName(shareName, name)) {
    m_log.Write(LOG_ERROR, "Sharemem::Start bad shareName\n");
    (void)m_life.EndStart(token, false);
    return ERR_SHAREMEM;
  }
  const int blockSize = packetSize == 0 ? RING_DEFAULT_BLOCK_SIZE : packetSize;
  if (RingSize(blockSize, RING_BLOCK_COUNT) < 0) {
    m_log.Write(LOG_ERROR, "Sharemem::Start bad packetSize=%d\n", packetSize);
    (void)m_life.EndStart(token, false);
    return ERR_SHAREMEM;
  }
  // Built aside and published only at the end: a Stop or a Start from inside
  // one of its lines works on the endpoint's published state alone.
  auto mapping = std::make_shared<RingMapping>(m_log);
  // The consumer's role stays with the ring of the run that ends until its
  // reader lets go of it: a reader of this process still holding a block in
  // hand, or our own reader when this Start is made inside one of its
  // listener calls on the same ring. The new run's reader claims it once that
  // is done. Any other ring's role is claimed here, and refused if taken.
  const RingSide side = m_serverListener != nullptr ? RingSide::Consumer : RingSide::Producer;
  const bool deferRole =
      side == RingSide::Consumer &&
      (BlocksInHand::Held(name) || (m_life.OnWorker() && std::strcmp(endedName, name) == 0));
  bool roleTaken = false;
  const int rc = mapping->Map(name, blockSize, side, deferRole, &roleTaken);
  if (!m_life.IsCurrent(token)) {
    // Stopped, started again or released from inside one of the lines above:
    // that call has made the endpoint what it is now; this Start's ring goes.
    // (A Start in there took the role this one would have claimed.)
    return roleTaken ? ERR_OK : rc;
  }
  if (roleTaken) {
    // One consumer and one producer per ring: a second of either would
    // take blocks twice or write over the first's.
    m_log.Write(LOG_ERROR, "Sharemem::Start another %s is started on %s, refused\n",
                side == RingSide::Consumer ? "consumer" : "producer", name);
  }
  if (rc != ERR_OK) {
    (void)m_life.EndStart(token, false);
    return rc;
  }
  mapping->token = token;
  m_state = STATE_STARTED;
  {
    std::lock_guard<std::mutex> lock(m_ringLock);
    m_ring = mapping;
  }
  if (m_serverListener == nullptr) {
    (void)m_life.EndStart(token, true);
    return ERR_OK;
  }
  // A reset asked of an earlier reader that left before doing it belongs
  // to that reader's ring: the new reader starts with none pending.
  m_clearsDone.store(m_clearRequests.load(std::memory_order_acquire), std::memory_order_release);
  try {
    // The launch is the last thing Start does: from here on the reader may
    // stop or release the endpoint from inside a listener call. Made on the
    // reader itself (inside OnRecv), it hands the run to that reader, which
    // takes it up once the call has returned and the block is given back.
    if (!m_life.Launch(token,
                       [this, token, mapping]() mutable { ReadLoop(token, std::move(mapping)); }) &&
        m_life.IsCurrent(token)) {
      // Made on the reader just as another thread began to end its run (the
      // check above came first): refused all the same.
      {
        std::lock_guard<std::mutex> lock(m_ringLock);
        m_ring.reset();
      }
      m_state = STATE_STOPPED;
      (void)m_life.EndStart(token, false);
      m_log.Write(LOG_ERROR, "Sharemem::Start refused: a Stop on another thread ends the reader\n");
      return ERR_SHAREMEM;
    }
  } catch (...) {
    m_state = STATE_STARTING;
    {
      std::lock_guard<std::mutex> lock(m_ringLock);
      m_ring.reset();
    }
    (void)m_life.EndStart(token, false);
    throw;
  }
  return ERR_OK;
}

void Sharemem::EndRun() {
  std::shared_ptr<RingMapping> mapping;
  {
    std::lock_guard<std::mutex> lock(m_ringLock);
    mapping = std::move(m_ring);
    m_ring.reset();
  }
  // The token has moved on already: a reader or a Send asleep on the ring
  // wakes and sees it.
  if (mapping != nullptr) mapping->Wait().Interrupt(mapping->View());
  if (m_life.OnWorker()) {
    // On the reader itself (inside one of its listener calls) there is
    // nothing to wait for: it ends when the call returns, gives back the
    // block in hand and lets go of the ring; a later Stop, Start or the
    // release joins it. Until the block is given back, no reader of this
    // process starts on the ring.
    if (m_delivering && !m_handedOver && mapping != nullptr) {
      BlocksInHand::Hold(mapping->Name());
      m_handedOver = true;
    }
    return;
  }
  (void)m_life.JoinWorker();
  // Sends on other threads leave at once (the token moved on); Stop returns
  // once they have. Not from inside a listener call of another call of this
  // endpoint on this thread, which may be such a Send itself.
  if (mapping != nullptr && !m_life.Nested()) {
    while (mapping.use_count() > 1) {
      mapping->Wait().Interrupt(mapping->View());
      PlatSleepMs(1);
    }
  }
}

void Sharemem::Stop() {
  Lifecycle::Call call(m_life);
  try {
    StopRun();
  } catch (const std::exception& e) {
    LogFailure("Stop", e.what());
  } catch (...) {
    LogFailure("Stop", "unknown exception");
  }
}

void Sharemem::StopRun() {
  const unsigned token = m_life.BeginStop();
  EndRun();
  m_state = STATE_STOPPED;
  m_life.EndStop(token);
}

int Sharemem::Send(const char* data, int len, int clientId, int sync) {
  (void)clientId;
  (void)sync;
  Lifecycle::Call call(m_life);
  // The run's ring, held by this Send until it returns: a Stop on another
  // thread meanwhile ends the wait and leaves the view to this Send.
  const std::shared_ptr<RingMapping> mapping = CurrentRing();
  // No ring: never started, stopped, or the last start failed. An earlier
  // view is gone by then and must not be written.
  if (mapping == nullptr || !m_life.IsCurrent(mapping->token) || data == nullptr || len < 1) {
    m_log.Write(LOG_ERROR, "m_blockSize == 0 || m_blockCount == 0\n");
    return ERR_RING_PARAM;
  }
  return m_producer.Send(*mapping, data, len);
}

int Sharemem::Recv(char* buf, int len, int clientId, int sync) {
  (void)buf;
  (void)len;
  (void)clientId;
  (void)sync;
  Lifecycle::Call call(m_life);
  return 0;
}

void Sharemem::Disconnect(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
}

void Sharemem::Clear() {
  Lifecycle::Call call(m_life);
  const std::shared_ptr<RingMapping> mapping = CurrentRing();
  if (mapping == nullptr) return;
  const Ring ring = mapping->View();
  if (m_serverListener != nullptr && m_life.HasWorker()) {
    // We are the consumer: our reader resets the ring between two deliveries,
    // where it holds no block.
    if (m_life.OnWorker()) {
      if (m_delivering) {
        // Inside OnRecv: right after the call returns.
        m_clearAfter = true;
        return;
      }
      // Inside another listener call of the reader (a log line): it holds no
      // block, so now.
      RingReset(ring);
      mapping->Wait().WakeProducer(ring);
      return;
    }
    const std::uint32_t ticket = m_clearRequests.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (int ms = 0; ms < kClearWaitMs; ++ms) {
      if (static_cast<std::int32_t>(m_clearsDone.load(std::memory_order_acquire) - ticket) >= 0)
        return;
      // Our reader may be asleep on the empty ring: the request moves no
      // index, so nothing else wakes it before the bound.
      mapping->Wait().Interrupt(ring);
      PlatSleepMs(1);
    }
    m_log.Write(LOG_INFO, "Sharemem::Clear reader busy in OnRecv, the ring is reset after it\n");
    return;
  }
  // Not the consumer (or one without a reader): the ring is parked for the
  // consumer.
  m_producer.Clear(*mapping);
}

int Sharemem::IsConnected(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  return CurrentRing() != nullptr ? 1 : 0;
}

int Sharemem::GetState() {
  Lifecycle::Call call(m_life);
  return m_state;
}

int Sharemem::GetConnectCount() {
  Lifecycle::Call call(m_life);
  return CurrentRing() != nullptr ? 1 : 0;
}

void Sharemem::TakeClears(RingMapping& mapping, const Ring& ring, std::uint32_t& done) {
  const std::uint32_t asked = m_clearRequests.load(std::memory_order_acquire);
  if (asked == done) return;
  RingReset(ring);
  mapping.Wait().WakeProducer(ring);
  done = asked;
  m_clearsDone.store(asked, std::memory_order_release);
}

void Sharemem::ReadLoop(unsigned token, std::shared_ptr<RingMapping> mapping) {
  for (;;) {
    ServeRun(token, mapping);
    // The ring is let go here, inside the reader's call: it may be the last
    // holder, and the endpoint outlives this.
    mapping.reset();
    // A Start made inside one of this reader's listener calls handed it the
    // next run.
    if (!m_life.TakeRelaunch(&token)) return;
    mapping = CurrentRing();
    if (mapping == nullptr) return;
  }
}

void Sharemem::ServeRun(unsigned token, const std::shared_ptr<RingMapping>& mapping) {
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
  SpinThenSleep backoff(kRingSpin, 0);
  while (m_life.IsCurrent(token)) {
    // Between two deliveries: the place for a reset the host asked for.
    TakeClears(*mapping, ring, clearsDone);
    RingBlock block;
    switch (RingPeek(ring, &block)) {
    case RingTake::Block:
      reportedIndex = false;
      backoff.Reset();
      m_delivering = true;
      if (auto listener = m_log.Server()) listener->OnRecv(block.payload, block.length, 0);
      m_delivering = false;
      // The block is given back only now that OnRecv has returned, whatever
      // was called inside it; a Clear made in there drops it with the rest.
      if (m_clearAfter) {
        m_clearAfter = false;
        RingReset(ring);
      } else {
        RingGiveBack(ring, block.index);
      }
      mapping->Wait().WakeProducer(ring);
      if (m_handedOver) {
        m_handedOver = false;
        BlocksInHand::GiveBack(mapping->Name());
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
      PlatSleepMs(1);
      break;
    case RingTake::Empty:
      reportedIndex = false;
      if (!backoff.Wait()) {
        // Tested again after the mark is set (W3): a Stop, Start or release
        // moved the token on, or a Clear was asked of this reader.
        struct Context {
          const Sharemem* self;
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
  // A Clear whose caller stopped waiting (OnRecv ran long) and then stopped,
  // restarted or released us: we are between deliveries, so it is done now.
  TakeClears(*mapping, ring, clearsDone);
  // A producer's park this run never came round to: finished now, as we hold
  // no block, and the producer waiting on it is told. Model: ring_model.py
  // consumer steps "Opark", "OF0", "OF2".
  if (RingResetPending(ring)) {
    RingFinishReset(ring);
    mapping->Wait().WakeProducer(ring);
  }
}
