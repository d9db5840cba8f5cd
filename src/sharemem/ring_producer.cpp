#include "sharemem/ring_producer.h"

#include <chrono>
#include <type_traits>

#include "platform/spin_wait.h"

#include "platform/platform.h"

namespace {

// The wait spins this long before it sleeps until the consumer signals (the
// reader spins as long, see ring_reader.cpp). The spin covers the gap between
// blocks of a stream, so a flowing ring is handed over in microseconds
// without a system call; an idle side spins once after its last block and
// then sleeps.
constexpr std::chrono::microseconds kRingSpin{100};

// The producer's wait, kept across Send calls. Per thread: only the thread
// that sends touches it.
thread_local SpinThenSleep t_sendWait(kRingSpin, 0);
// No thread-local here may have a destructor: the Windows build's emulated
// thread-local storage may run it on storage it has already freed.
static_assert(std::is_trivially_destructible_v<SpinThenSleep>);

// How long a Clear waits for the consumer to be between deliveries (the
// reader's Clear waits as long). Clear wakes a consumer asleep on an empty
// ring (a sleep it misses ends at RING_WAIT_BOUND_MS), so this is plenty for
// one that is there; past it, the reset is left to the consumer. Measured by
// the clock: a 1 ms sleep lasts a whole timer period (15.6 ms) on a Windows
// without the precise timer.
constexpr std::chrono::milliseconds kClearWait{500};

} // namespace

RingProducer::Wait RingProducer::WaitWhileFull(RingMapping& mapping, const Ring& ring,
                                               const char* call) {
  // No time limit: a producer waits for its consumer as long as it takes, as
  // a restarted consumer then finds every block the producer kept writing.
  // Only a Stop, a Start or a release (on any thread, also inside a listener
  // call of this very Send) ends the wait (Ended): they move the token on.
  bool reported = false;
  SpinThenSleep& backoff = t_sendWait;
  bool reportedSetUp = false;
  for (;;) {
    if (!m_life.IsCurrent(mapping.token)) return Wait::Ended;
    if (RingCanWrite(ring)) break;
    const RingState state = RingWriterState(ring);
    if (!reported && state == RingState::Corrupt) {
      m_log.Write(LOG_ERROR, "Sharemem::%s bad ring index read=%u write=%u\n", call,
                  RingLoadAcquire(ring.readIndex), RingLoadAcquire(ring.writeIndex));
      reported = true;
      continue; // a Stop from inside that log call is seen before the ring
    }
    // A set-up in progress: finished here should its creator have died
    // (or a foreign writer have put the mark back), else waited for, once
    // said so.
    if (state == RingState::SettingUp && !mapping.FinishAbandonedSetUp(ring) && !reportedSetUp) {
      m_log.Write(LOG_INFO, "Sharemem::%s waiting for the ring's creator to set it up\n", call);
      reportedSetUp = true;
      continue; // a Stop from inside that log call is seen before the ring
    }
    if (state == RingState::Resetting && !mapping.Wait().PeerHoldsRole()) {
      // A Clear parked the ring for a consumer that has left since (killed,
      // or stopped before it was next between deliveries): nobody holds a
      // block, so the reset is ours to finish. A consumer that starts
      // meanwhile finishes it as well; both store the same values.
      // Model: ring_model.py producer steps "Wrole", "WF0", "WF2".
      RingFinishReset(ring);
      continue;
    }
    if ((state == RingState::Ready || state == RingState::Resetting) && m_life.OnWorker()) {
      // A consumer endpoint's Send inside a listener call of its own reader:
      // only that reader frees a block or finishes the reset, and it is
      // inside this very call, so the wait would never end. Refused on a
      // look made after the state's: a ring found unwritable before it
      // (damaged, then repaired meanwhile by whoever damaged it) is looked
      // at again instead.
      if (RingCanWrite(ring)) continue;
      backoff.Reset();
      return Wait::Refused;
    }
    if (backoff.Wait()) continue;
    // Full, or parked for our consumer: it signals when it frees a block or
    // finishes the reset. A ring being set up or damaged is polled.
    // Model: ring_model.py producer step "Wrole" (a park beside our consumer).
    if (state == RingState::Ready || state == RingState::Resetting) {
      // Tested again after the mark is set (W3): a Stop, Start or release
      // moved the token on.
      struct Context {
        const Lifecycle* life;
        unsigned token;
      } context{&m_life, mapping.token};
      mapping.Wait().SleepWhileFull(ring, RingPending{[](const void* c) {
                                                        const auto* x =
                                                            static_cast<const Context*>(c);
                                                        return !x->life->IsCurrent(x->token);
                                                      },
                                                      &context});
    } else {
      RingPollSleep(RingSide::Producer);
    }
  }
  backoff.Reset();
  return Wait::Room;
}

int RingProducer::Send(RingMapping& mapping, const char* data, int len, Senders senders) {
  // Claimed before anything is written; a loan's claim refuses it. A loan
  // whose run has ended holds its claim until it is set apart, here at the
  // latest: it is never published, so the block is Send's again.
  std::uint32_t before = m_claims.fetch_add(kSendClaim, std::memory_order_acq_rel);
  if ((before & kLoanClaim) != 0) {
    m_claims.fetch_sub(kSendClaim, std::memory_order_acq_rel);
    if (LoanOut()) {
      m_log.Write(LOG_ERROR, "Sharemem::Send refused: a loaned block is out\n");
      return ERR_RING_LOANED;
    }
    // The ended loan is gone: claim again (a new loan may have begun since).
    before = m_claims.fetch_add(kSendClaim, std::memory_order_acq_rel);
    if ((before & kLoanClaim) != 0) {
      m_claims.fetch_sub(kSendClaim, std::memory_order_acq_rel);
      m_log.Write(LOG_ERROR, "Sharemem::Send refused: a loaned block is out\n");
      return ERR_RING_LOANED;
    }
  }
  struct Release {
    std::atomic<std::uint32_t>& claims;
    ~Release() { claims.fetch_sub(kSendClaim, std::memory_order_acq_rel); }
  } release{m_claims};
  const Ring ring = mapping.View();
  const int blockSize = mapping.BlockSize();
  int written = 0;
  while (written < len) {
    const int n = len - written < blockSize ? len - written : blockSize;
    // The write itself tests for room first, so a ring with room costs one
    // look at the index words, not two. Anything but Written (full, a reset,
    // a peer that is not ready) means wait and write the block again; a Stop
    // ends the Send with what it has written so far.
    for (;;) {
      std::unique_lock<std::mutex> turn(m_blockLock, std::defer_lock);
      if (senders == Senders::Many) turn.lock();
      if (RingWriteBlock(ring, data + written, n) == RingWrite::Written) break;
      if (turn.owns_lock()) turn.unlock(); // never held across the wait
      const Wait wait = WaitWhileFull(mapping, ring, "Send");
      if (wait == Wait::Ended) return written;
      if (wait == Wait::Refused) {
        m_log.Write(LOG_ERROR,
                    "Sharemem::Send refused to wait: the ring is full and only its reader, "
                    "this thread, frees blocks (%d of %d bytes written)\n",
                    written, len);
        return written > 0 ? written : ERR_RING_STOPPED;
      }
    }
    mapping.Wait().WakeConsumer(ring);
    written += n;
  }
  return written;
}

void RingProducer::Clear(RingMapping& mapping) {
  const Ring ring = mapping.View();
  // Not the consumer (or one without a reader): park writeIndex and let the
  // consumer finish the reset between two deliveries.
  RingParkForReset(ring);
  // The parked writeIndex is a store like a block's publication: a consumer
  // asleep on the empty ring is woken for it the same way.
  mapping.Wait().WakeConsumer(ring);
  if (!mapping.Wait().PeerHoldsRole()) {
    // No consumer of ours is started, so nobody holds a block: the reset is
    // ours to finish, at once. A consumer that starts meanwhile finishes it
    // as well; both store the same values while writeIndex is parked.
    RingFinishReset(ring);
    return;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kClearWait;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!RingResetPending(ring)) return;
    PlatSleepMs(1);
  }
  if (!RingResetPending(ring)) return;
  m_log.Write(LOG_INFO, "Sharemem::Clear no consumer took the reset yet, writes wait for one\n");
}

bool RingProducer::LoanEndedLocked() const {
  return m_loanRing != nullptr && !m_life.IsCurrent(m_loanRing->token);
}

void RingProducer::EndLoanLocked() {
  m_loanRing.reset();
  m_loanState = LoanState::None;
  m_claims.fetch_and(~kLoanClaim, std::memory_order_acq_rel);
}

bool RingProducer::SetEndedLoanApartLocked() {
  if (m_loanState != LoanState::Out || !LoanEndedLocked()) return true;
  // The host may be writing into the block this very moment, on another
  // thread: its pages become this process's own in one step, so what it
  // writes from now on reaches no ring, and nothing of it faults. Then the
  // role goes, for the new run to claim, and the claim, for the new run's
  // Sends. The loan stays out, its view with it, until the host gives it
  // back: no later Start drops it, and no new Loan is made meanwhile.
  if (!m_loanRing->SetBlockApart(m_loanIndex)) return false;
  m_loanRing->Wait().GiveUpRole();
  m_loanState = LoanState::Apart;
  m_claims.fetch_and(~kLoanClaim, std::memory_order_acq_rel);
  return true;
}

RingProducer::LoanWait::~LoanWait() {
  if (m_ended) return;
  // Unwound (a thread ended inside a log line of the wait, an exception):
  // the wait is over without a block, as if the run had ended.
  std::lock_guard<std::mutex> lock(m_producer.m_loanLock);
  if (m_producer.m_loanState == LoanState::Waiting) m_producer.EndLoanLocked();
}

int RingProducer::Loan(const std::shared_ptr<RingMapping>& mapping, char** block) {
  // Model: ring_model.py producer op ("loan", tag): RingLoanBlock's steps,
  // then the host's "fill1", "fill2" once this has returned.
  bool refused = false;
  bool ended = false;
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(m_loanLock);
    // A loan ended by a Stop is set apart by the Start that gives this Loan
    // its ring (never published); one still Out here is set apart now, and
    // stays out if that fails. Either way it is out until its host gives it
    // back: a loan made now would be the one its Publish or Cancel ends.
    refused = !SetEndedLoanApartLocked() || m_loanState != LoanState::None;
    ended = m_loanState == LoanState::Apart || (m_loanState == LoanState::Out && LoanEndedLocked());
    if (!refused) {
      // No loan, so bit 0 is clear: the claim fails only for a Send in
      // progress, which writes the very block this loan would hand out.
      std::uint32_t none = 0;
      busy = !m_claims.compare_exchange_strong(none, kLoanClaim, std::memory_order_acq_rel,
                                               std::memory_order_acquire);
      if (!busy) m_loanState = LoanState::Waiting;
    }
  }
  if (ended) {
    m_log.Write(LOG_ERROR, "Sharemem::Loan refused: the loan a Stop or Start ended is still out, "
                           "it must be published or cancelled first\n");
    return ERR_RING_LOANED;
  }
  if (refused) {
    // Two loans at once would hand out the same block twice.
    m_log.Write(LOG_ERROR, "Sharemem::Loan a loaned block is out already\n");
    return ERR_RING_LOANED;
  }
  if (busy) {
    m_log.Write(LOG_ERROR, "Sharemem::Loan refused: a Send is in progress\n");
    return ERR_RING_LOANED;
  }
  LoanWait loanWait(*this);
  const Ring ring = mapping->View();
  std::uint32_t index = 0;
  // The wait is Send's: room for one block, ended only by the run's end.
  bool waited = true;
  while (waited && RingLoanBlock(ring, &index) != RingWrite::Written)
    waited = WaitWhileFull(*mapping, ring, "Loan") == Wait::Room;
  std::lock_guard<std::mutex> lock(m_loanLock);
  loanWait.Ended();
  // Tested under the lock that Stop's wait reads the loan under: a run that
  // ends after this test ends the loan with it (Publish then refuses).
  if (!waited || !m_life.IsCurrent(mapping->token)) {
    EndLoanLocked();
    return ERR_RING_STOPPED;
  }
  m_loanRing = mapping;
  m_loanIndex = index;
  m_loanState = LoanState::Out;
  *block = reinterpret_cast<char*>(ring.base + RingPayloadOffset(ring.blockSize, index));
  return ring.blockSize;
}

bool RingProducer::EndEndedLoanLocked() {
  // Ended by a Stop or a release (Out), or by a Stop or Start and set apart
  // (Apart): never published. Its host's Publish or Cancel says that it
  // writes there no more, so its view goes now.
  if (m_loanState != LoanState::Apart && (m_loanState != LoanState::Out || !LoanEndedLocked()))
    return false;
  EndLoanLocked();
  return true;
}

int RingProducer::Publish(int len) {
  // Model: ring_model.py producer op "pub": RingPublishLoan's steps, its
  // retry after a reset ("A" again), and the wake after it ("PW6").
  std::shared_ptr<RingMapping> mapping;
  std::uint32_t index = 0;
  const char* refusal = nullptr;
  int code = ERR_RING_NO_LOAN;
  {
    std::lock_guard<std::mutex> lock(m_loanLock);
    if (EndEndedLoanLocked()) {
      code = ERR_RING_STOPPED;
      refusal = "the loan ended with its run";
    } else if (m_loanState != LoanState::Out) {
      refusal = "no block is loaned";
    } else if (len < 1 || len > m_loanRing->BlockSize()) {
      // Untrusted length: nothing is stored, and the loan stays out.
      code = ERR_RING_LENGTH;
      refusal = "bad len, the block stays loaned";
    } else {
      mapping = m_loanRing;
      index = m_loanIndex;
      m_loanState = LoanState::Publishing;
    }
  }
  if (refusal != nullptr) {
    m_log.Write(LOG_ERROR, "Sharemem::Publish refused: %s (len=%d)\n", refusal, len);
    return code;
  }
  const Ring ring = mapping->View();
  // Anything but Written or Taken (a reset raced the loan or this
  // publication, a peer that is not ready) means wait and publish again, as
  // Send writes again.
  bool waited = true;
  RingWrite result = RingWrite::NotReady;
  while (waited && (result = RingPublishLoan(ring, index, len)) != RingWrite::Written &&
         result != RingWrite::Taken)
    waited = WaitWhileFull(*mapping, ring, "Publish") == Wait::Room;
  if (waited && result == RingWrite::Written) mapping->Wait().WakeConsumer(ring);
  {
    std::lock_guard<std::mutex> lock(m_loanLock);
    EndLoanLocked();
  }
  if (!waited) return ERR_RING_STOPPED;
  if (result == RingWrite::Taken) {
    // Model: ring_model.py producer step "reset?" (RingWrite::Taken).
    // A writer that is not this producer moved the ring on: what it wrote
    // may be in the loaned block, so nothing is published.
    m_log.Write(LOG_ERROR,
                "Sharemem::Publish refused: another writer moved the ring on, the block is "
                "not published (len=%d)\n",
                len);
    return ERR_RING_NO_LOAN;
  }
  return len;
}

int RingProducer::Cancel() {
  // Model: ring_model.py producer op "cancel".
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_loanLock);
    if (EndEndedLoanLocked()) {
      refusal = "the loan ended with its run";
    } else if (m_loanState != LoanState::Out) {
      refusal = "no block is loaned";
    } else {
      // writeIndex never moved for the loan: the block is simply free again.
      EndLoanLocked();
    }
  }
  if (refusal == nullptr) return ERR_OK;
  m_log.Write(LOG_ERROR, "Sharemem::Cancel refused: %s\n", refusal);
  return ERR_RING_NO_LOAN;
}

bool RingProducer::LoanOut() {
  std::lock_guard<std::mutex> lock(m_loanLock);
  // An ended loan found Out is set apart (its block is not the new run's to
  // keep); one that cannot be keeps its claim. One set apart holds no block
  // of the ring.
  if (!SetEndedLoanApartLocked()) return true;
  return m_loanState != LoanState::None && m_loanState != LoanState::Apart;
}

bool RingProducer::OthersHold(const std::shared_ptr<RingMapping>& mapping) {
  std::lock_guard<std::mutex> lock(m_loanLock);
  // A Publish under way holds a copy of its own, which is counted: it leaves
  // once it sees the token move on. The loan's own references are not.
  const long loan = m_loanRing == mapping ? 1 : 0;
  return mapping.use_count() - 1 - loan > 0;
}

void RingProducer::Abandon() {
  // An ended loan's ring too (Apart): it is the one the loan keeps.
  if (m_loanRing != nullptr) m_loanRing->Abandon();
  m_loanRing.reset();
  m_loanState = LoanState::None;
  m_claims.store(0, std::memory_order_relaxed);
}

bool RingProducer::SetEndedLoanApart() {
  std::lock_guard<std::mutex> lock(m_loanLock);
  return SetEndedLoanApartLocked();
}
