#include "sharemem/ring.h"

#include <cstdio>
#include <cstring>

namespace {

std::int32_t LoadLength(const Ring& ring, std::uint32_t i) {
  // A length word is 4-byte aligned only for block sizes that are multiples
  // of 4, so it is read as four plain bytes; writeIndex orders it.
  std::int32_t length = 0;
  std::memcpy(&length, ring.base + RingLengthOffset(ring.blockSize, i), sizeof length);
  return length;
}

void StoreLength(const Ring& ring, std::uint32_t i, std::int32_t length) {
  std::memcpy(ring.base + RingLengthOffset(ring.blockSize, i), &length, sizeof length);
}

// Block 0's length word sits at offset 8 whatever the block size, so it is
// always aligned and can carry the set-up mark (S) as an atomic.
std::atomic_ref<std::int32_t> FirstLength(const Ring& ring) {
  return std::atomic_ref<std::int32_t>(
      *reinterpret_cast<std::int32_t*>(ring.base + RingLengthOffset(ring.blockSize, 0)));
}

std::uint32_t Next(const Ring& ring, std::uint32_t index) {
  return (index + 1) % static_cast<std::uint32_t>(ring.blockCount);
}

} // namespace

bool RingBuildName(const char* shareName, char* out) {
  out[0] = '\0';
  if (shareName == nullptr) return false;
  // strnlen stops at the bound, so an unterminated or huge name is never read
  // past the first byte that already makes it too long.
  if (strnlen(shareName, RING_MAX_SHARE_NAME + 1) > static_cast<std::size_t>(RING_MAX_SHARE_NAME))
    return false;
  int n = std::snprintf(out, RING_NAME_SIZE, "%s%s", RING_NAME_PREFIX, shareName);
  return n > 0 && n < RING_NAME_SIZE;
}

int RingSize(int blockSize, int blockCount) {
  if (blockSize < 1 || blockSize > RING_MAX_BLOCK_SIZE || blockCount < 2) return -1;
  int perBlock = 0;
  int blocks = 0;
  int size = 0;
  if (__builtin_add_overflow(blockSize, 4, &perBlock) ||
      __builtin_mul_overflow(perBlock, blockCount, &blocks) ||
      __builtin_add_overflow(blocks, static_cast<int>(RING_HEADER_SIZE), &size))
    return -1;
  return size;
}

Ring RingAt(void* base, int blockSize, int blockCount) {
  Ring ring;
  ring.base = static_cast<unsigned char*>(base);
  ring.readIndex = reinterpret_cast<std::uint32_t*>(ring.base + RING_READ_INDEX_OFFSET);
  ring.writeIndex = reinterpret_cast<std::uint32_t*>(ring.base + RING_WRITE_INDEX_OFFSET);
  ring.blockSize = blockSize;
  ring.blockCount = blockCount;
  return ring;
}

std::uint32_t RingLoadAcquire(const std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(word))
      .load(std::memory_order_acquire);
}

void RingStoreRelease(std::uint32_t* word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

RingState RingWriterState(const Ring& ring) {
  const auto count = static_cast<std::uint32_t>(ring.blockCount);
  const std::uint32_t r = RingLoadAcquire(ring.readIndex); // (A) acquire, pairs with (D)
  const std::uint32_t w = RingLoadAcquire(ring.writeIndex);
  if (w == RING_INDEX_RESETTING) return RingState::Resetting;
  // Untrusted words: out-of-range indices never select a block.
  if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingState::Corrupt;
  // (S) acquire, pairs with the creator's release of block 0's length.
  if (w == 0 && r == 0 && FirstLength(ring).load(std::memory_order_acquire) == 0)
    return RingState::SettingUp;
  return RingState::Ready;
}

bool RingCanWrite(const Ring& ring) {
  if (RingWriterState(ring) != RingState::Ready) return false;
  const std::uint32_t r = RingLoadAcquire(ring.readIndex); // (A) acquire, pairs with (D)
  const std::uint32_t w = RingLoadAcquire(ring.writeIndex);
  return RingIndexValid(w, static_cast<std::uint32_t>(ring.blockCount)) &&
         !RingIsFull(w, r, static_cast<std::uint32_t>(ring.blockCount));
}

bool RingConsumerIdle(const Ring& ring) {
  const auto count = static_cast<std::uint32_t>(ring.blockCount);
  const std::uint32_t w = RingLoadAcquire(ring.writeIndex); // (C) acquire, pairs with (B), (R2)
  const std::uint32_t r = RingLoadAcquire(ring.readIndex);
  return RingIndexValid(w, count) && RingIndexValid(r, count) && RingIsEmpty(w, r);
}

RingWrite RingWriteBlock(const Ring& ring, const char* data, int n) {
  // Model: ring_model.py producer steps "A", "w", "S?" (in RingWriterState),
  // then "A2", "w2", "copy1", "copy2", "len", "B".
  if (RingWriterState(ring) != RingState::Ready) return RingWrite::NotReady;
  const auto count = static_cast<std::uint32_t>(ring.blockCount);
  const std::uint32_t r = RingLoadAcquire(ring.readIndex); // (A) acquire, pairs with (D)
  std::uint32_t w = RingLoadAcquire(ring.writeIndex);
  // Checked again: a reset or a foreign writer may have moved them since.
  if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingWrite::NotReady;
  if (RingIsFull(w, r, count)) return RingWrite::Full;
  std::memcpy(ring.base + RingPayloadOffset(ring.blockSize, w), data, static_cast<std::size_t>(n));
  StoreLength(ring, w, n);
  std::atomic_ref<std::uint32_t> writeIndex(*ring.writeIndex);
  // (B) release, pairs with (C). Fails when a reset ran meanwhile: writeIndex
  // is parked, or 0 again while w was not. When w was 0 the swap succeeds
  // across a reset, which publishes a block written whole, into a block
  // nobody holds (the reset ran between deliveries).
  if (!writeIndex.compare_exchange_strong(w, Next(ring, w), std::memory_order_release,
                                          std::memory_order_relaxed))
    return RingWrite::Reset;
  return RingWrite::Written;
}

RingTake RingPeek(const Ring& ring, RingBlock* block) {
  const auto count = static_cast<std::uint32_t>(ring.blockCount);
  // Model: ring_model.py consumer steps "C" and "r". The consumer is the
  // only writer of readIndex (resets included), so r cannot move between
  // these two loads; a writeIndex loaded just before a producer parks it
  // still names only blocks published before the park, which nobody
  // rewrites until this consumer has finished the reset itself.
  const std::uint32_t w = RingLoadAcquire(ring.writeIndex); // (C) acquire, pairs with (B), (R2)
  const std::uint32_t r = RingLoadAcquire(ring.readIndex);
  block->readIndex = r;
  block->writeIndex = w;
  if (w == RING_INDEX_RESETTING) return RingTake::Resetting;
  // Untrusted words: an index outside 0..63 selects nothing.
  if (!RingIndexValid(w, count) || !RingIndexValid(r, count)) return RingTake::BadIndex;
  if (RingIsEmpty(w, r)) return RingTake::Empty;
  block->index = r;
  // Untrusted word: a length outside 1..blockSize would reach past the block.
  const std::int32_t length = LoadLength(ring, r);
  block->length = length;
  if (length < 1 || length > ring.blockSize) {
    block->payload = nullptr;
    return RingTake::BadLength;
  }
  block->payload = reinterpret_cast<const char*>(ring.base + RingPayloadOffset(ring.blockSize, r));
  return RingTake::Block;
}

void RingGiveBack(const Ring& ring, std::uint32_t index) {
  // Model: ring_model.py consumer step "D". A plain store: readIndex has one
  // writer, this consumer, so there is nothing to compare against (the old
  // compare-and-swap against a reset's 0 was an ABA).
  RingStoreRelease(ring.readIndex, Next(ring, index)); // (D) release, pairs with (A)
}

void RingReset(const Ring& ring) {
  // The consumer's own reset, run by the reader between deliveries: it holds
  // no block, so nothing it could be reading is handed back to the producer.
  // Model: ring_model.py consumer steps "RR1", "RR0", "RR2".
  RingStoreRelease(ring.writeIndex, RING_INDEX_RESETTING); // (R1)
  RingStoreRelease(ring.readIndex, 0);
  // (R2) release, pairs with (A) and (C): the ring is usable again, and a
  // producer that sees writeIndex 0 also sees readIndex 0. A producer's
  // publication that raced the reset either failed its swap (it writes the
  // block again at 0) or was of block 0, written whole before its swap.
  RingStoreRelease(ring.writeIndex, 0);
}

void RingParkForReset(const Ring& ring) {
  // A reset asked for by a side that is not the consumer. Model:
  // ring_model.py producer op "clear". The producer stops here (its own writes
  // wait while writeIndex is out of range), and the consumer finishes the
  // reset when it is next between deliveries (RingFinishReset).
  RingStoreRelease(ring.writeIndex, RING_INDEX_RESETTING); // (R1)
}

bool RingResetPending(const Ring& ring) {
  return RingLoadAcquire(ring.writeIndex) == RING_INDEX_RESETTING;
}

void RingFinishReset(const Ring& ring) {
  // Model: ring_model.py consumer steps "F0", "F2", and the producer's
  // "QF0", "QF2". The consumer runs this between deliveries, after RingPeek
  // saw writeIndex parked; the producer only when no consumer of ours is
  // started, so nobody holds a block.
  RingStoreRelease(ring.readIndex, 0);
  std::uint32_t parked = RING_INDEX_RESETTING;
  std::atomic_ref<std::uint32_t>(*ring.writeIndex)
      .compare_exchange_strong(parked, 0, std::memory_order_release, // (R2) release
                               std::memory_order_relaxed);
}

void RingSetUp(const Ring& ring) {
  // Model: ring_model.py creator steps "K0", "K1", "Z" (zero and warm up)
  // and "S".
  const std::size_t size = static_cast<std::size_t>(RingSize(ring.blockSize, ring.blockCount));
  // A mapping fresh from the OS holds zero indices already; the stores only
  // make a reused buffer look the same. Nobody acts on the indices before S:
  // producers wait for block 0's length, and an empty ring gives a consumer
  // nothing to take.
  RingStoreRelease(ring.readIndex, 0);
  RingStoreRelease(ring.writeIndex, 0);
  // The OS hands out a new mapping zeroed already; zeroing it again costs one
  // pass but also touches every page, so the first real blocks do not fault.
  // It also zeroes block 0's length: the mark of a set-up in progress.
  std::memset(ring.base + RING_HEADER_SIZE, 0, size - RING_HEADER_SIZE);
  // The warm-up: the 63 blocks the ring holds when full, written as a full
  // ring would be, but never published, so no consumer can take them. Block 0
  // is written last and its length word is the set-up mark (S).
  const auto last = static_cast<std::uint32_t>(ring.blockCount - 2);
  for (std::uint32_t i = last; i >= 1; --i) {
    std::memset(ring.base + RingPayloadOffset(ring.blockSize, i), 0,
                static_cast<std::size_t>(ring.blockSize));
    StoreLength(ring, i, ring.blockSize);
  }
  std::memset(ring.base + RingPayloadOffset(ring.blockSize, 0), 0,
              static_cast<std::size_t>(ring.blockSize));
  // (S) release, pairs with the producer's acquire in RingWriterState: the one
  // publication of the set-up, and its last write. Nothing before it makes the
  // ring look ready (an earlier version reset the indices here, which already
  // published block 0's length, and then stored it again over a producer's
  // first block).
  RingFinishSetUp(ring);
}

bool RingSetUpPending(const Ring& ring) {
  return RingLoadAcquire(ring.writeIndex) == 0 && RingLoadAcquire(ring.readIndex) == 0 &&
         FirstLength(ring).load(std::memory_order_acquire) == 0;
}

void RingFinishSetUp(const Ring& ring) {
  FirstLength(ring).store(ring.blockSize, std::memory_order_release); // (S)
}
