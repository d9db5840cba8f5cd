// The shared-memory ring: its name, size, byte layout and index protocol, as
// pure functions over the mapped bytes. Nothing here calls the OS, so the
// format can be exercised on an ordinary buffer as well as on a real mapping.
//
// The ring is an interface between processes that may have been built at
// different times, so its layout never changes:
//
//   offset 0                      readIndex   u32, next block the consumer takes
//   offset 4                      writeIndex  u32, next block the producer fills
//   offset 8  + i * (bs + 4)      length      i32, payload bytes held by block i
//   offset 12 + i * (bs + 4)      payload     bs bytes
//
// for blocks i = 0..63 and the block size bs. There is no other field.
//
// Who writes what, and what orders it. The steps are written once, in
// ring_protocol.h, over an access seam, and run as compiled under a
// relaxed-memory checker by tests/sharemem/ring_relacy_test.cpp;
// ring_model.py beside it is the same protocol as a model whose every
// interleaving is checked, each of its steps naming the function it mirrors:
//
//   producer (write one block)             consumer (take one block)
//   r = load-acquire readIndex    (A)      w = load-acquire writeIndex    (C)
//   w = load-acquire writeIndex            r = load readIndex (its own)
//   full or not ready? sleep, reload       parked? finish the reset (F);
//                                          empty? sleep, reload
//   copy payload, store length             read length, check it, hand the
//                                          payload on in place
//   CAS-release writeIndex w->w+1 (B)      store-release readIndex r+1    (D)
//
// B pairs with C: a consumer that sees the new writeIndex also sees the
// payload and length of the block it publishes. D pairs with A: the producer
// never refills a block that the consumer is still reading. Each index is
// loaded afresh at every test and never carried over a sleep.
//
// The zero-copy producer splits the write in two (RingLoanBlock, then
// RingPublishLoan): the host fills the block at writeIndex in place between
// them, and the publication loads both indices afresh (writeIndex first,
// then A) before its length and its B, so a host's writes are ordered before
// B exactly as a copy is.
// A reset in between moves writeIndex away from the loaned block, to 0 with
// readIndex 0 (and both stay so until the producer writes); the publication
// then copies the block to block 0 first. writeIndex is loaded first because
// a writeIndex of 0 from R2 brings the reset's readIndex 0 with it, where the
// other order could pair a readIndex from before a reset with a writeIndex
// from after it and take the reset for another writer. writeIndex anywhere
// else means a writer that is not this producer has published since the
// loan, perhaps into the loaned block itself: the publication is refused,
// never guessed.
//
// readIndex has exactly one writer, the consumer, resets included: that is
// what makes a reset safe while both sides run. writeIndex is the producer's,
// except that a reset parks it outside 0..63 and puts it back to 0:
//
//   reset by the consumer (RingReset)      reset by anyone else
//   between two deliveries:                (RingParkForReset):
//   store writeIndex = RESETTING  (R1)     store writeIndex = RESETTING  (R1)
//   store readIndex = 0                    wait, bounded, for the consumer:
//   store-release writeIndex = 0  (R2)     it sees the park between two
//                                          deliveries and finishes (F):
//                                          store readIndex = 0
//                                          CAS-release writeIndex
//                                            RESETTING -> 0              (R2)
//
// While writeIndex is parked the producer writes nothing, so a block the
// consumer holds across a park keeps its bytes, and the consumer gives it
// back (D) before it finishes the reset. A reset drops every block the ring
// held when it ran, and may drop a block whose publication (B) raced it; it
// never delivers a block torn, never lets a held block be refilled, and never
// skips a block published after it. A producer's swap (B) that straddles a
// reset fails (the block is written again at 0), except for block 0, which
// it then publishes whole. When no consumer of ours is started (none holds
// the consumer's role, ring_wait.h), nobody can hold a block, and the side
// that parked finishes the reset itself at once, with the consumer's own
// steps (RingFinishReset): while writeIndex is parked, a consumer that
// starts meanwhile can only store the same values. A consumer that knows
// nothing of parking (a foreign one) must not be reset.
//
//   creator's set-up (new mapping only)
//   store readIndex = 0, writeIndex = 0
//   zero every block (block 0's length 0 is the mark of a set-up)
//   warm up blocks 62..1 and block 0's payload, unpublished
//   store-release length of block 0 = block size                      (S)
//
// S is the one publication of the set-up and its last write. A mapping fresh
// from the OS holds zero indices and a zero length in block 0, which no
// set-up ring ever holds again (every write stores a length of at least 1,
// and no reset touches a length), so a producer that finds both indices 0
// loads block 0's length with acquire (pairs with S) and waits while it is 0.
// A consumer needs no such test: a ring nobody has written to is empty, and
// the warm-up publishes nothing. A set-up that its creator abandoned (killed)
// is finished by the next side that finds it with nobody setting it up: S
// alone, as the blocks' contents do not matter to an empty ring.
//
// Everything read from the mapping is untrusted: a foreign or damaged writer
// may leave any value in any word. Indices are checked against 0..63 and
// lengths against 1..bs before they select or bound any byte.
#ifndef QZCOMM_SHAREMEM_RING_H
#define QZCOMM_SHAREMEM_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int RING_BLOCK_COUNT = 64;
constexpr int RING_DEFAULT_BLOCK_SIZE = 0x400000;
// The largest block size whose ring size still fits a signed 32-bit integer.
constexpr int RING_MAX_BLOCK_SIZE = 33554427;
// The mapping name buffer, terminating NUL included, and the share name that
// fits it behind the prefix.
constexpr int RING_NAME_SIZE = 64;
constexpr char RING_NAME_PREFIX[] = "Local\\QZ";
constexpr int RING_MAX_SHARE_NAME = RING_NAME_SIZE - 1 - (int)(sizeof RING_NAME_PREFIX - 1);

constexpr std::size_t RING_READ_INDEX_OFFSET = 0;
constexpr std::size_t RING_WRITE_INDEX_OFFSET = 4;
constexpr std::size_t RING_HEADER_SIZE = 8;
// The value a reset parks in writeIndex while it runs; outside 0..63 like
// every value that marks the ring as unusable.
constexpr std::uint32_t RING_INDEX_RESETTING = 0xFFFFFFFFu;

static_assert(RING_MAX_SHARE_NAME == 55);
static_assert(RING_READ_INDEX_OFFSET == 0 && RING_WRITE_INDEX_OFFSET == 4 && RING_HEADER_SIZE == 8);
// The index words are shared between processes: their atomics must be plain
// memory operations, never a lock inside one process's address space.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

// "Local\QZ" followed by shareName, formatted with "%s%s" into out (which holds
// RING_NAME_SIZE bytes). False, with out left empty, for a null or empty name
// or one longer than RING_MAX_SHARE_NAME; shareName is never read past that
// bound.
bool RingBuildName(const char* shareName, char* out);

// (blockSize + 4) * blockCount + 8 in signed 32-bit arithmetic, or -1 when
// blockSize lies outside 1..RING_MAX_BLOCK_SIZE, blockCount is below 2, or the
// product would overflow.
int RingSize(int blockSize, int blockCount);

constexpr std::size_t RingLengthOffset(int blockSize, std::uint32_t i) {
  return RING_HEADER_SIZE + static_cast<std::size_t>(i) * (static_cast<std::size_t>(blockSize) + 4);
}
constexpr std::size_t RingPayloadOffset(int blockSize, std::uint32_t i) {
  return RingLengthOffset(blockSize, i) + 4;
}
static_assert(RingLengthOffset(1024, 0) == 8 && RingPayloadOffset(1024, 1) == 1040);

constexpr bool RingIsEmpty(std::uint32_t writeIndex, std::uint32_t readIndex) {
  return writeIndex == readIndex;
}
constexpr bool RingIsFull(std::uint32_t writeIndex, std::uint32_t readIndex,
                          std::uint32_t blockCount) {
  return (writeIndex + 1) % blockCount == readIndex;
}
constexpr bool RingIndexValid(std::uint32_t index, std::uint32_t blockCount) {
  return index < blockCount;
}

// One mapped ring as this process sees it. The pointers point into the
// mapping; blockSize and blockCount are this side's own (the ring does not
// record them).
struct Ring {
  unsigned char* base = nullptr;
  std::uint32_t* readIndex = nullptr;  // base + 0
  std::uint32_t* writeIndex = nullptr; // base + 4
  int blockSize = 0;
  int blockCount = 0;
};

// A Ring over base, which must hold RingSize(blockSize, blockCount) bytes and
// be 4-byte aligned.
Ring RingAt(void* base, int blockSize, int blockCount);

std::uint32_t RingLoadAcquire(const std::uint32_t* word);
void RingStoreRelease(std::uint32_t* word, std::uint32_t value);

enum class RingState {
  Ready,     // usable: both indices in range and set up
  Resetting, // a reset is in progress (writeIndex parked)
  Corrupt,   // an index word outside 0..63 that no reset put there
  SettingUp, // the creator's set-up has not published the ring yet
};

// The producer's view of the ring before it writes: Ready only when the
// indices are in range and the creator's set-up has completed.
RingState RingWriterState(const Ring& ring);

// True when a block can be written now (Ready and not full).
bool RingCanWrite(const Ring& ring);
// True when the consumer has nothing to do: both indices in range and equal
// (a parked writeIndex is work for it: the reset to finish).
bool RingConsumerIdle(const Ring& ring);

// Taken: only RingPublishLoan, see there.
enum class RingWrite { Written, Full, NotReady, Reset, Taken };

// Writes one block of n bytes (1 <= n <= blockSize) at writeIndex and publishes
// it. Full or NotReady: nothing was written. Reset: a reset ran while the block
// was being written, so it was not published; write it again.
RingWrite RingWriteBlock(const Ring& ring, const char* data, int n);

// The zero-copy producer's two halves of RingWriteBlock. RingLoanBlock finds
// room as RingWriteBlock does and names the block at writeIndex without
// writing or publishing anything: *index is the block the host then fills
// in place (its payload at RingPayloadOffset). Written: *index is loaned;
// Full or NotReady: nothing was loaned.
RingWrite RingLoanBlock(const Ring& ring, std::uint32_t* index);
// Publishes the n bytes (1 <= n <= blockSize) that the host wrote into block
// `index`, loaned by RingLoanBlock. A reset since the loan has moved
// writeIndex to 0 (readIndex 0 with it): the payload is then copied from
// `index` to block 0 (nobody but the producer writes payloads, and `index`
// lies outside the published blocks, so its bytes are still the host's).
// Full or NotReady: nothing was published; Reset: a reset ran meanwhile,
// publish again; Taken: writeIndex moved elsewhere, so another writer
// published since the loan, and nothing is published.
RingWrite RingPublishLoan(const Ring& ring, std::uint32_t index, int n);

enum class RingTake { Block, Empty, Resetting, BadIndex, BadLength };

struct RingBlock {
  const char* payload = nullptr; // inside the mapping, valid until RingGiveBack
  int length = 0;
  std::uint32_t index = 0;
  // The raw words behind a BadIndex or BadLength, for the report.
  std::uint32_t readIndex = 0;
  std::uint32_t writeIndex = 0;
};

// Looks at the next block without taking it. Block: *block holds a payload of
// 1..blockSize bytes inside block block->index. BadLength: block->index names
// a published block whose length word is out of range (skip it with
// RingGiveBack). BadIndex: an index word is out of range; nothing can be taken.
RingTake RingPeek(const Ring& ring, RingBlock* block);

// Gives block `index` back to the producer: readIndex goes from index to
// index + 1.
// Consumer only.
void RingGiveBack(const Ring& ring, std::uint32_t index);

// Empties the ring: both indices to 0, with writeIndex parked at
// RING_INDEX_RESETTING in between so the producer does not act on a
// half-reset ring. Consumer only, between two deliveries.
void RingReset(const Ring& ring);

// A reset asked for by a side that is not the consumer: parks writeIndex. The
// consumer finishes it (RingFinishReset) when it is next between deliveries.
void RingParkForReset(const Ring& ring);
// True while writeIndex is parked.
bool RingResetPending(const Ring& ring);
// Finishes a parked reset: readIndex to 0, then writeIndex from parked to 0.
// The consumer, between two deliveries; or the side that parked, when no
// consumer of ours is started.
void RingFinishReset(const Ring& ring);

// The creator's set-up of a mapping it has just created (never of one it
// found): zeroes every block, warms the pages up by writing 63 blocks of
// blockSize zero bytes without publishing them and last marks the ring as set
// up (RingFinishSetUp), its only publication.
void RingSetUp(const Ring& ring);
// True while the ring carries the mark of a set-up in progress.
bool RingSetUpPending(const Ring& ring);
// Publishes the set-up (S). The creator's last step, or the whole of the
// set-up that a side finishes for a creator that is gone.
void RingFinishSetUp(const Ring& ring);

#endif // QZCOMM_SHAREMEM_RING_H
