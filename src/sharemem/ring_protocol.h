// The ring's index protocol (ring.h has its diagram and labels), written once
// over an access seam so that the same steps run over a real mapping and
// under a relaxed-memory checker (tests/sharemem/ring_relacy_test.cpp).
//
// Mem names how the ring's words are reached:
//   View                       the ring as its caller holds it
//   ReadIndex(v), WriteIndex(v), FirstLength(v)
//                              an atomic word with load, store and
//                              compare_exchange_strong taking std::memory_order
//   LoadLength(v, i), StoreLength(v, i, n)
//                              block i's length word, plain (ordered by
//                              writeIndex, like the payload)
//   CopyIn(v, i, data, n), MovePayload(v, to, from, n), ZeroPayload(v, i),
//   ZeroBlocks(v), Payload(v, i)
//                              block i's payload, plain
//   BlockSize(v), BlockCount(v)
// RingSharedMemory (below) is the library's: std::atomic_ref and memcpy
// over the mapped bytes, all inline, so the seam costs nothing there.
#ifndef QZCOMM_SHAREMEM_RING_PROTOCOL_H
#define QZCOMM_SHAREMEM_RING_PROTOCOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sharemem/ring.h"

template <class Mem> struct RingProtocol {
  using View = typename Mem::View;

  static std::uint32_t Count(const View& ring) {
    return static_cast<std::uint32_t>(Mem::BlockCount(ring));
  }
  static std::uint32_t Next(const View& ring, std::uint32_t index) {
    return (index + 1) % Count(ring);
  }

  static RingState WriterState(const View& ring) {
    const std::uint32_t count = Count(ring);
    const std::uint32_t r =
        Mem::ReadIndex(ring).load(std::memory_order_acquire); // (A) acquire, pairs with (D)
    const std::uint32_t w = Mem::WriteIndex(ring).load(std::memory_order_acquire);
    if (w == RING_INDEX_RESETTING) return RingState::Resetting;
    // Untrusted words: out-of-range indices never select a block.
    if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingState::Corrupt;
    // (S) acquire, pairs with the creator's release of block 0's length.
    if (w == 0 && r == 0 && Mem::FirstLength(ring).load(std::memory_order_acquire) == 0)
      return RingState::SettingUp;
    return RingState::Ready;
  }

  static bool CanWrite(const View& ring) {
    if (WriterState(ring) != RingState::Ready) return false;
    const std::uint32_t r =
        Mem::ReadIndex(ring).load(std::memory_order_acquire); // (A) acquire, pairs with (D)
    const std::uint32_t w = Mem::WriteIndex(ring).load(std::memory_order_acquire);
    return RingIndexValid(w, Count(ring)) && !RingIsFull(w, r, Count(ring));
  }

  static bool ConsumerIdle(const View& ring) {
    const std::uint32_t count = Count(ring);
    const std::uint32_t w =
        Mem::WriteIndex(ring).load(std::memory_order_acquire); // (C) acquire, pairs with (B), (R2)
    const std::uint32_t r = Mem::ReadIndex(ring).load(std::memory_order_acquire);
    return RingIndexValid(w, count) && RingIndexValid(r, count) && RingIsEmpty(w, r);
  }

  static RingWrite WriteBlock(const View& ring, const char* data, int n) {
    // Model: ring_model.py producer steps "A", "w", "S?" (in WriterState),
    // then "A2", "w2", "copy1", "copy2", "len", "B".
    if (WriterState(ring) != RingState::Ready) return RingWrite::NotReady;
    const std::uint32_t count = Count(ring);
    const std::uint32_t r =
        Mem::ReadIndex(ring).load(std::memory_order_acquire); // (A) acquire, pairs with (D)
    std::uint32_t w = Mem::WriteIndex(ring).load(std::memory_order_acquire);
    // Checked again: a reset or a foreign writer may have moved them since.
    if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingWrite::NotReady;
    if (RingIsFull(w, r, count)) return RingWrite::Full;
    Mem::CopyIn(ring, w, data, n);
    Mem::StoreLength(ring, w, n);
    // (B) release, pairs with (C). Fails when a reset ran meanwhile: writeIndex
    // is parked, or 0 again while w was not. When w was 0 the swap succeeds
    // across a reset, which publishes a block written whole, into a block
    // nobody holds (the reset ran between deliveries).
    if (!Mem::WriteIndex(ring).compare_exchange_strong(w, Next(ring, w), std::memory_order_release,
                                                       std::memory_order_relaxed))
      return RingWrite::Reset;
    return RingWrite::Written;
  }

  static RingWrite LoanBlock(const View& ring, std::uint32_t* index) {
    // Model: ring_model.py producer steps "A", "w", "S?" (in WriterState),
    // then "A2", "w2" of a loan; the host's writes are "fill1", "fill2".
    if (WriterState(ring) != RingState::Ready) return RingWrite::NotReady;
    const std::uint32_t count = Count(ring);
    const std::uint32_t r =
        Mem::ReadIndex(ring).load(std::memory_order_acquire); // (A) acquire, pairs with (D)
    const std::uint32_t w = Mem::WriteIndex(ring).load(std::memory_order_acquire);
    if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingWrite::NotReady;
    // As for a write: the block is handed out only once it could be
    // published, so the host's Publish waits only after a reset.
    if (RingIsFull(w, r, count)) return RingWrite::Full;
    *index = w;
    return RingWrite::Written;
  }

  static RingWrite PublishLoan(const View& ring, std::uint32_t index, int n) {
    // Model: ring_model.py producer steps "A", "w", "S?" (in WriterState),
    // then "w2", "A2", "reset?", "move1", "move2" (after a reset only), "len",
    // "B" of a publication.
    if (WriterState(ring) != RingState::Ready) return RingWrite::NotReady;
    const std::uint32_t count = Count(ring);
    // writeIndex first, then readIndex: a reset stores readIndex 0 before
    // its R2, so a writeIndex of 0 loaded from R2 is followed by a readIndex
    // of 0. The other order could load readIndex from before a reset and
    // writeIndex from after it, and take the reset for another writer.
    std::uint32_t w = Mem::WriteIndex(ring).load(std::memory_order_acquire); // pairs with (R2)
    const std::uint32_t r =
        Mem::ReadIndex(ring).load(std::memory_order_acquire); // (A) acquire, pairs with (D)
    if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingWrite::NotReady;
    // "reset?": while a loan is out the producer writes nothing else, so
    // writeIndex is still `index`, or a reset has put both indices at 0,
    // where they stay until the producer writes. Anything else is another
    // writer's publication since the loan (a second writer of the ring, one
    // that ignores the roles), which may have written into the loaned block:
    // nothing is guessed, the block is not published.
    const bool reset = w != index && w == 0 && r == 0;
    if (w != index && !reset) return RingWrite::Taken;
    // The loan was made with room, so Full comes only after a reset, for a
    // moment.
    if (RingIsFull(w, r, count)) return RingWrite::Full;
    // A reset since the loan: the block moves to block 0. Two different
    // blocks never overlap; `index` itself is neither published nor written
    // by anyone but this producer.
    if (reset) Mem::MovePayload(ring, w, index, n);
    Mem::StoreLength(ring, w, n);
    // (B) release, pairs with (C): the host's writes into the block, made
    // before this call, are seen by a consumer that sees the new writeIndex.
    // Fails as in WriteBlock when a reset ran meanwhile.
    if (!Mem::WriteIndex(ring).compare_exchange_strong(w, Next(ring, w), std::memory_order_release,
                                                       std::memory_order_relaxed))
      return RingWrite::Reset;
    return RingWrite::Written;
  }

  static RingTake Peek(const View& ring, RingBlock* block) {
    const std::uint32_t count = Count(ring);
    // Model: ring_model.py consumer steps "C" and "r". The consumer is the
    // only writer of readIndex (resets included), so r cannot move between
    // these two loads; a writeIndex loaded just before a producer parks it
    // still names only blocks published before the park, which nobody
    // rewrites until this consumer has finished the reset itself.
    const std::uint32_t w =
        Mem::WriteIndex(ring).load(std::memory_order_acquire); // (C) acquire, pairs with (B), (R2)
    const std::uint32_t r = Mem::ReadIndex(ring).load(std::memory_order_acquire);
    block->readIndex = r;
    block->writeIndex = w;
    if (w == RING_INDEX_RESETTING) return RingTake::Resetting;
    // Untrusted words: an index outside 0..63 selects nothing.
    if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingTake::BadIndex;
    if (RingIsEmpty(w, r)) return RingTake::Empty;
    block->index = r;
    // Untrusted word: a length outside 1..blockSize would reach past the block.
    const std::int32_t length = Mem::LoadLength(ring, r);
    block->length = length;
    if (length < 1 || length > Mem::BlockSize(ring)) {
      block->payload = nullptr;
      return RingTake::BadLength;
    }
    block->payload = Mem::Payload(ring, r);
    return RingTake::Block;
  }

  static void GiveBack(const View& ring, std::uint32_t index) {
    // Model: ring_model.py consumer step "D". A plain store: readIndex has one
    // writer, this consumer, so there is nothing to compare against (the old
    // compare-and-swap against a reset's 0 was an ABA).
    Mem::ReadIndex(ring).store(Next(ring, index),
                               std::memory_order_release); // (D) release, pairs with (A)
  }

  static void Reset(const View& ring) {
    // The consumer's own reset, run by the reader between deliveries: it holds
    // no block, so nothing it could be reading is handed back to the producer.
    // Model: ring_model.py consumer steps "RR1", "RR0", "RR2".
    Mem::WriteIndex(ring).store(RING_INDEX_RESETTING, std::memory_order_release); // (R1)
    Mem::ReadIndex(ring).store(0, std::memory_order_release);
    // (R2) release, pairs with (A) and (C): the ring is usable again, and a
    // producer that sees writeIndex 0 also sees readIndex 0. A producer's
    // publication that raced the reset either failed its swap (it writes the
    // block again at 0) or was of block 0, written whole before its swap.
    Mem::WriteIndex(ring).store(0, std::memory_order_release);
  }

  static void ParkForReset(const View& ring) {
    // A reset asked for by a side that is not the consumer. Model:
    // ring_model.py producer op "clear". The producer stops here (its own writes
    // wait while writeIndex is out of range), and the consumer finishes the
    // reset when it is next between deliveries (FinishReset).
    Mem::WriteIndex(ring).store(RING_INDEX_RESETTING, std::memory_order_release); // (R1)
  }

  static bool ResetPending(const View& ring) {
    return Mem::WriteIndex(ring).load(std::memory_order_acquire) == RING_INDEX_RESETTING;
  }

  static void FinishReset(const View& ring) {
    // Model: ring_model.py consumer steps "F0", "F2", and the producer's
    // "QF0", "QF2". The consumer runs this between deliveries, after Peek
    // saw writeIndex parked; the producer only when no consumer of ours is
    // started, so nobody holds a block.
    Mem::ReadIndex(ring).store(0, std::memory_order_release);
    std::uint32_t parked = RING_INDEX_RESETTING;
    Mem::WriteIndex(ring).compare_exchange_strong(parked, 0,
                                                  std::memory_order_release, // (R2) release
                                                  std::memory_order_relaxed);
  }

  static void SetUp(const View& ring) {
    // Model: ring_model.py creator steps "K0", "K1", "Z" (zero and warm up)
    // and "S".
    // A mapping fresh from the OS holds zero indices already; the stores only
    // make a reused buffer look the same. Nobody acts on the indices before S:
    // producers wait for block 0's length, and an empty ring gives a consumer
    // nothing to take.
    Mem::ReadIndex(ring).store(0, std::memory_order_release);
    Mem::WriteIndex(ring).store(0, std::memory_order_release);
    // The OS hands out a new mapping zeroed already; zeroing it again costs one
    // pass but also touches every page, so the first real blocks do not fault.
    // It also zeroes block 0's length: the mark of a set-up in progress.
    Mem::ZeroBlocks(ring);
    // The warm-up: the blocks the ring holds when full, written as a full
    // ring would be, but never published, so no consumer can take them. Block 0
    // is written last and its length word is the set-up mark (S).
    const auto last = static_cast<std::uint32_t>(Mem::BlockCount(ring) - 2);
    for (std::uint32_t i = last; i >= 1; --i) {
      Mem::ZeroPayload(ring, i);
      Mem::StoreLength(ring, i, Mem::BlockSize(ring));
    }
    Mem::ZeroPayload(ring, 0);
    // (S) release, pairs with the producer's acquire in WriterState: the one
    // publication of the set-up, and its last write. Nothing before it makes the
    // ring look ready (an earlier version reset the indices here, which already
    // published block 0's length, and then stored it again over a producer's
    // first block).
    FinishSetUp(ring);
  }

  static bool SetUpPending(const View& ring) {
    return Mem::WriteIndex(ring).load(std::memory_order_acquire) == 0 &&
           Mem::ReadIndex(ring).load(std::memory_order_acquire) == 0 &&
           Mem::FirstLength(ring).load(std::memory_order_acquire) == 0;
  }

  static void FinishSetUp(const View& ring) {
    Mem::FirstLength(ring).store(Mem::BlockSize(ring), std::memory_order_release); // (S)
  }
};

// The library's side of the ring's access seam (ring_protocol.h): the index
// words and block 0's length as std::atomic_ref over the mapped bytes, the
// rest as plain bytes. Everything inline, so the protocol compiles to the
// same loads and stores as if it were written against the mapping directly.
struct RingSharedMemory {
  using View = Ring;

  static std::atomic_ref<std::uint32_t> ReadIndex(const Ring& ring) {
    return std::atomic_ref<std::uint32_t>(*ring.readIndex);
  }
  static std::atomic_ref<std::uint32_t> WriteIndex(const Ring& ring) {
    return std::atomic_ref<std::uint32_t>(*ring.writeIndex);
  }
  // Block 0's length word sits at offset 8 whatever the block size, so it is
  // always aligned and can carry the set-up mark (S) as an atomic.
  static std::atomic_ref<std::int32_t> FirstLength(const Ring& ring) {
    return std::atomic_ref<std::int32_t>(
        *reinterpret_cast<std::int32_t*>(ring.base + RingLengthOffset(ring.blockSize, 0)));
  }
  // A length word is 4-byte aligned only for block sizes that are multiples
  // of 4, so it is read as four plain bytes; writeIndex orders it.
  static std::int32_t LoadLength(const Ring& ring, std::uint32_t i) {
    std::int32_t length = 0;
    std::memcpy(&length, ring.base + RingLengthOffset(ring.blockSize, i), sizeof length);
    return length;
  }
  static void StoreLength(const Ring& ring, std::uint32_t i, std::int32_t length) {
    std::memcpy(ring.base + RingLengthOffset(ring.blockSize, i), &length, sizeof length);
  }
  static void CopyIn(const Ring& ring, std::uint32_t i, const char* data, int n) {
    std::memcpy(ring.base + RingPayloadOffset(ring.blockSize, i), data,
                static_cast<std::size_t>(n));
  }
  static void MovePayload(const Ring& ring, std::uint32_t to, std::uint32_t from, int n) {
    std::memcpy(ring.base + RingPayloadOffset(ring.blockSize, to),
                ring.base + RingPayloadOffset(ring.blockSize, from), static_cast<std::size_t>(n));
  }
  static void ZeroPayload(const Ring& ring, std::uint32_t i) {
    std::memset(ring.base + RingPayloadOffset(ring.blockSize, i), 0,
                static_cast<std::size_t>(ring.blockSize));
  }
  static void ZeroBlocks(const Ring& ring) {
    const auto size = static_cast<std::size_t>(RingSize(ring.blockSize, ring.blockCount));
    std::memset(ring.base + RING_HEADER_SIZE, 0, size - RING_HEADER_SIZE);
  }
  static const char* Payload(const Ring& ring, std::uint32_t i) {
    return reinterpret_cast<const char*>(ring.base + RingPayloadOffset(ring.blockSize, i));
  }
  static int BlockSize(const Ring& ring) { return ring.blockSize; }
  static int BlockCount(const Ring& ring) { return ring.blockCount; }
  // The seq_cst fence of the wake's W2 and W5 (ring_handshake.h).
  // ThreadSanitizer does not model fences (GCC refuses them under it), so its
  // builds use a seq_cst read-modify-write of a word of the thread's own
  // instead: on x86 both are a locked instruction, a full barrier, and the
  // thread-local word orders nothing between threads that would hide a race
  // from the sanitizer.
  static void Fence() {
#if defined(__SANITIZE_THREAD__)
    thread_local std::atomic<unsigned> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }
};

#endif // QZCOMM_SHAREMEM_RING_PROTOCOL_H
