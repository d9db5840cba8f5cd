// The producer role of the shared-memory endpoint: Send writes blocks into
// the run's ring and waits while it is full, and a Clear made by any side
// that is not the ring's running reader parks the ring for the consumer.
//
// Send and Clear keep no state of their own between calls: each works on
// the RingMapping its caller holds for the call's length, and ends its wait
// when the token of that ring's run moves on (a Stop, a Start or a release
// on any thread, also from inside a listener call of that very call). The
// wait's spin state is per thread (see ring_producer.cpp).
//
// The zero-copy producer's loan is the one state it keeps: Loan finds room
// as Send does and hands the host the block at writeIndex, which the host
// fills outside any call of ours; Publish stores its length and publishes it
// (RingPublishLoan). The loan belongs to the run whose ring it holds: once
// that run's token has moved on (Stop, Start, release) the loan has ended,
// and it is never published. It stays out all the same until the host's
// Publish or Cancel (which refuse it) or the release: its ring stays mapped,
// so a Stop or a Start on another thread never unmaps a block the host is
// still writing, and no new Loan is made meanwhile, so there is one loan at
// a time, ended or not, and a Publish or Cancel always concerns it. A Start
// first sets the ended loan's block apart (its pages become this process's
// own, SetEndedLoanApart), so what the host still writes there never reaches
// the ring the new run writes, which is the same shared memory; the block is
// then no longer the ring's, so Send writes beside it.
#ifndef QZCOMM_SHAREMEM_RING_PRODUCER_H
#define QZCOMM_SHAREMEM_RING_PRODUCER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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
  // ended meanwhile. ERR_RING_LOANED, writing nothing, while a loan is out
  // or being made (the loaned block is the next one Send would write); an
  // ended loan set apart holds no block of the ring and refuses nothing. On
  // the endpoint's own reader (a consumer's Send inside one of its listener
  // calls) a full ring is not waited for: only that reader frees blocks. The
  // Send then returns what it wrote, ERR_RING_STOPPED when nothing.
  // Senders::One: the host serialises this endpoint's Sends (a producer
  // endpoint). Senders::Many: Sends of this endpoint may run at once on
  // several threads (a consumer endpoint's host threads and its reader),
  // and each block is written under m_blockLock: every block is whole and
  // each Send's blocks keep their order, but the blocks of two Sends at once
  // interleave, in an order the host does not set.
  enum class Senders { One, Many };
  int Send(RingMapping& mapping, const char* data, int len, Senders senders = Senders::One);
  // Parks writeIndex for a reset and waits (a while) for the consumer to
  // finish it between two deliveries; finishes it itself when no consumer
  // of ours holds the role.
  void Clear(RingMapping& mapping);

  // The zero-copy producer; results as IQZCommRing's slots give them, each
  // misuse with its log line. Loan waits on `mapping`, the run's ring, which
  // the loan keeps for its length.
  int Loan(const std::shared_ptr<RingMapping>& mapping, char** block);
  int Publish(int len);
  int Cancel();
  // For the endpoint's Stop: whether anyone but the caller and an ended loan
  // (which keeps its ring mapped, see above) still holds `mapping`.
  bool OthersHold(const std::shared_ptr<RingMapping>& mapping);
  // For the endpoint's Start, after the earlier run has ended: an ended loan
  // the host still holds has its block set apart and gives up its ring's
  // producer role, which the new run may claim; its view stays. False when
  // the block could not be set apart (the role then stays with it).
  bool SetEndedLoanApart();
  // For an endpoint inherited by a child made by fork (see
  // Lifecycle::Inherited), on the one thread that abandons it: the loan, if
  // any, is forgotten and the ring it keeps is abandoned, without the lock
  // (a thread of the parent may have held it at the fork).
  void Abandon();

private:
  enum class Wait {
    Room,    // the ring has room
    Ended,   // the run of the mapping has ended
    Refused, // full, and only this very thread (the ring's reader) could free it
  };
  // Until the ring has room, or the run of `mapping` has ended; refused at
  // once on the endpoint's reader. `call` names the slot in the log lines.
  Wait WaitWhileFull(RingMapping& mapping, const Ring& ring, const char* call);

  // Both set at construction, never changed; the endpoint's own, which
  // outlives every call. Read by every thread inside Send or Clear.
  const Lifecycle& m_life;
  const RingLog& m_log;

  enum class LoanState {
    None,       // no loan
    Waiting,    // Loan is waiting for room
    Out,        // the host holds block m_loanIndex of m_loanRing
    Publishing, // Publish is storing it (and may wait after a reset)
    Apart,      // ended, its block set apart; out until Publish or Cancel
  };
  // Whether the loan in m_loanRing belongs to a run that has ended. Locked.
  bool LoanEndedLocked() const;
  // Ends the loan's state (None), lets its ring go and gives up its claim.
  // Locked.
  void EndLoanLocked();
  // An ended loan that is Out: its block set apart, its role and its claim
  // given up, the state Apart (its ring stays). True when there was none, or
  // it is done. Locked.
  bool SetEndedLoanApartLocked();
  // Publish's and Cancel's look: whether the loan out is one whose run has
  // ended (Out after a Stop, or Apart); it is given back then, its view
  // gone. Locked.
  bool EndEndedLoanLocked();
  // Whether a loan that has not ended is out (or being made or published);
  // an ended one found Out is set apart here.
  bool LoanOut();

  // A Loan's wait, ended as the Loan returns, also when its thread is
  // unwound inside one of the wait's log lines: a Loan that hands out no
  // block leaves no Waiting state and no claim behind.
  class LoanWait {
  public:
    explicit LoanWait(RingProducer& producer) noexcept : m_producer(producer) {}
    ~LoanWait();
    LoanWait(const LoanWait&) = delete;
    LoanWait& operator=(const LoanWait&) = delete;
    // Under m_loanLock, as the Loan ends its wait itself.
    void Ended() noexcept { m_ended = true; }

  private:
    RingProducer& m_producer;
    bool m_ended = false;
  };

  // Who writes the ring's next block: Sends and the loan claim it here, so
  // that a Send and a loan on two threads at once never both take the block
  // at writeIndex (a torn or doubled block). Bit 0: the loan's claim, held
  // from Loan's start until m_loanState is None or Apart (set by the Loan that
  // finds it 0, cleared under m_loanLock by whoever ends the loan or sets it
  // apart). Above it, kSendClaim per Send in progress (added as a Send
  // begins, taken off as it returns; Sends among themselves are the host's
  // to serialise, or take turns under m_blockLock, see Senders::Many).
  // Written and read with read-modify-writes only, acq_rel: the claim that
  // wins sees all the ring writes of the one before it.
  static constexpr std::uint32_t kLoanClaim = 1;
  static constexpr std::uint32_t kSendClaim = 2;
  std::atomic<std::uint32_t> m_claims{0};

  // The turn of one block's write (RingWriteBlock: the look for room, the
  // copy and the publication) among Sends of Senders::Many on any threads:
  // two at once would copy into the same block at writeIndex. Held for that
  // one write only, never across a wait or a log line, so a Send that waits
  // on the full ring holds nothing the reader's own Send could wait for
  // (that reader is what frees the ring), and the turn that wins sees the
  // block the one before it published (the mutex orders them).
  std::mutex m_blockLock;

  // Guards the three fields below. Never held across a wait or a listener
  // call (a log line's OnLog may Stop the endpoint, whose Stop takes it).
  std::mutex m_loanLock;
  // Written by Loan, Publish and Cancel on the host thread that calls them
  // (the host serialises them), and by Start's SetEndedLoanApart; read there,
  // by Send's look (LoanOut) and by Stop's wait (OthersHold) on any thread.
  LoanState m_loanState = LoanState::None;
  // The loaned block's ring (its run's token says whether the loan has
  // ended) and its index; set while Out, Publishing or Apart, so an ended
  // loan keeps its view mapped until its Publish or Cancel, or the release.
  std::shared_ptr<RingMapping> m_loanRing;
  std::uint32_t m_loanIndex = 0;
};

#endif // QZCOMM_SHAREMEM_RING_PRODUCER_H
