// The wake's handshake (ring_wait.h has its diagram and labels W1..W8),
// written once over the ring's access seam (ring_protocol.h) so that the same
// steps run between processes and under a relaxed-memory checker
// (tests/sharemem/ring_relacy_test.cpp).
//
// Mem adds to the ring's seam:
//   Fence()   the seq_cst fence of W2 and W5
// and a mark is an atomic word with load, store and exchange taking
// std::memory_order (std::atomic_ref over the companion for the library).
#ifndef QZCOMM_SHAREMEM_RING_HANDSHAKE_H
#define QZCOMM_SHAREMEM_RING_HANDSHAKE_H

#include <atomic>

#include "sharemem/ring_protocol.h"
#include "sharemem/ring_wait.h"

template <class Mem> struct RingHandshake {
  using Protocol = RingProtocol<Mem>;
  using View = typename Mem::View;

  // (W3) The whole condition as it stands now. A producer sleeps on a full
  // ring that is otherwise usable, or on a park that its consumer finishes
  // and then signals (the caller finishes a park itself when no consumer of
  // ours holds the role): a ring being set up or damaged is polled by its
  // caller.
  static bool NothingToDo(RingSide side, const View& ring) {
    if (side == RingSide::Consumer) return Protocol::ConsumerIdle(ring);
    const RingState state = Protocol::WriterState(ring);
    return state == RingState::Resetting ||
           (state == RingState::Ready && !Protocol::CanWrite(ring));
  }

  // W1 to W4 and W8 for the sleeper of that side on its mark. wait(mark) is
  // W4: it sleeps while the mark holds 1 and says whether a signal ended it.
  template <class Mark, class Wait>
  static RingSleep Sleep(RingSide side, const View& ring, Mark mark, RingPending pending,
                         Wait wait) {
    mark.store(1, std::memory_order_relaxed); // (W1)
    Mem::Fence();                             // (W2) orders W1 before W3
    // (W3) and the caller's own reasons.
    if (!NothingToDo(side, ring) || pending()) {
      mark.store(0, std::memory_order_relaxed);
      return RingSleep::Skipped;
    }
    const bool woken = wait(mark);            // (W4)
    mark.store(0, std::memory_order_relaxed); // (W8)
    return woken ? RingSleep::Woken : RingSleep::TimedOut;
  }

  // W5 to W7 for the sleeper on that mark; with always, the signal is given
  // whatever the mark holds. signal(mark) wakes a sleeper on it.
  template <class Mark, class Signal> static void Wake(Mark mark, bool always, Signal signal) {
    Mem::Fence(); // (W5) orders the caller's store before W6
    if (always) {
      // (W6, W7) The exchange reads the mark as W6 would, and clears it.
      mark.exchange(0, std::memory_order_relaxed);
      signal(mark);
      return;
    }
    if (mark.load(std::memory_order_relaxed) != 0) { // (W6)
      // (W7) Cleared first: a futex wait that begins after this returns at once.
      mark.store(0, std::memory_order_relaxed);
      signal(mark);
    }
  }
};

#endif // QZCOMM_SHAREMEM_RING_HANDSHAKE_H
