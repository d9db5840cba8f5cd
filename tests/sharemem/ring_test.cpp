// The ring format on an ordinary buffer: name, sizes, offsets, the index
// protocol and its checks of untrusted words.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "sharemem/ring.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Each test builds a ring in a private heap buffer, drives both producer and consumer from one
// thread, and then checks the outcome together with the raw index and length words. The usual path
// is set-up, RingWriteBlock, then Take, which peeks, copies and releases. Before set-up is
// finished the ring reads as empty but refuses writes, so a test that writes has to run RingSetUp
// or RingFinishSetUp first. Resets come in two forms: RingReset does it in one step, while
// RingParkForReset stops the producer until RingFinishReset runs. Bad words are planted directly
// through RingBuffer, and a fault handler places a reset in the middle of a copy.
constexpr int kBlock = 16;

// A buffer of exactly one ring, so that AddressSanitizer reports any access
// past its end; 4-byte aligned like a view.
struct RingBuffer {
  // The size is 8 + 64 * (4 + blockSize) bytes, which is a multiple of 4 for any block size, so
  // the division loses nothing: 16 gives 1288 bytes or 322 words, 3 gives 456 bytes or 114 words.
  // The vector starts zeroed, and the ring is not set up here.
  explicit RingBuffer(int blockSize = kBlock)
      : words(static_cast<std::size_t>(RingSize(blockSize, RING_BLOCK_COUNT)) / 4),
        ring(RingAt(words.data(), blockSize, RING_BLOCK_COUNT)) {}
  // The two index words are the 8-byte header. They are returned by reference so that a test can
  // also plant values in them.
  std::uint32_t& readIndex() { return words[0]; }
  std::uint32_t& writeIndex() { return words[1]; }
  // Copied with memcpy because a length word need not be 4-byte aligned: with blocks of 3 bytes
  // the second one starts at offset 15.
  std::int32_t LengthOf(std::uint32_t i) {
    std::int32_t n;
    std::memcpy(&n, ring.base + RingLengthOffset(ring.blockSize, i), 4);
    return n;
  }
  void SetLength(std::uint32_t i, std::int32_t n) {
    std::memcpy(ring.base + RingLengthOffset(ring.blockSize, i), &n, 4);
  }
  // Must stay declared before ring: members are initialised in this order, and ring is built from
  // the address of this storage.
  std::vector<std::uint32_t> words;
  Ring ring;
};

// Since 31 is odd, the first byte differs for any two sequence numbers less than 256 apart, so a
// stale or swapped block shows. Block 0 starts with a zero byte, so contents must be compared with
// their length, not as C strings.
std::string Block(int seq, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(seq * 31 + i);
  return s;
}

std::string Take(const Ring& ring) {
  RingBlock b;
  if (RingPeek(ring, &b) != RingTake::Block) return "<none>";
  std::string s(b.payload, static_cast<std::size_t>(b.length));
  RingGiveBack(ring, b.index);
  return s;
}

TEST(RingName, PrefixAndShareNameWithinSixtyFourBytes) {
  char name[RING_NAME_SIZE];
  ASSERT_TRUE(RingBuildName("abc", name));
  EXPECT_STREQ("Local\\QZabc", name);

  // The prefix takes 8 characters, so 55 more make 63 and the terminator fills the 64th byte. One
  // character more no longer fits.
  const std::string longest(55, 'n');
  ASSERT_TRUE(RingBuildName(longest.c_str(), name));
  EXPECT_EQ(63u, std::strlen(name));
  EXPECT_EQ("Local\\QZ" + longest, std::string(name));
}

TEST(RingName, NullEmptyOrOverlongShareNameIsRefusedWithoutReadingPastTheBound) {
  char name[RING_NAME_SIZE];
  EXPECT_FALSE(RingBuildName(nullptr, name));
  EXPECT_STREQ("", name);
  EXPECT_FALSE(RingBuildName("", name));
  EXPECT_STREQ("", name);
  // 56 characters and no terminator: an unbounded strlen would run past the
  // allocation, which AddressSanitizer reports.
  std::unique_ptr<char[]> unterminated(new char[56]);
  std::memset(unterminated.get(), 'x', 56);
  EXPECT_FALSE(RingBuildName(unterminated.get(), name));
  EXPECT_STREQ("", name);
}

// Here expected is the size of the whole mapping in bytes, or -1 when the block size is refused.
struct SizeCase {
  int blockSize;
  int expected;
};
class RingSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(RingSizeTest, SignedThirtyTwoBitSizeOrRefusal) {
  EXPECT_EQ(GetParam().expected, RingSize(GetParam().blockSize, RING_BLOCK_COUNT));
}

// The largest size that fits is 33554427: 64 * 33554431 + 8 = 2147483592, just below INT_MAX. One
// byte more per block adds 64 and passes the signed range, so it must give -1 and not a wrapped
// number. Zero and negative block sizes are refused as well.
INSTANTIATE_TEST_SUITE_P(Sizes, RingSizeTest,
                         testing::Values(SizeCase{1024, 65800}, SizeCase{1000, 64264},
                                         SizeCase{RING_DEFAULT_BLOCK_SIZE, 268435720},
                                         SizeCase{1, 328}, SizeCase{33554427, 2147483592},
                                         SizeCase{33554428, -1}, SizeCase{INT_MAX, -1},
                                         SizeCase{0, -1}, SizeCase{-1, -1}, SizeCase{INT_MIN, -1}),
                         [](const testing::TestParamInfo<SizeCase>& p) {
                           // Named by index because a test name may hold only letters, digits and
                           // underscores, which a negative block size would break.
                           return "Case" + std::to_string(p.index);
                         });

// Blocks are packed without padding. For 3-byte blocks the first length is at 8, its payload at 12
// and the next length at 15; the last payload starts at 453 and ends at 456, the full size.
TEST(RingLayout, BlocksFollowTheHeaderAndTheLastEndsTheMapping) {
  for (int bs : {1, 3, 1024, RING_DEFAULT_BLOCK_SIZE}) {
    SCOPED_TRACE(bs);
    EXPECT_EQ(8u, RingLengthOffset(bs, 0));
    EXPECT_EQ(RingLengthOffset(bs, 0) + 4, RingPayloadOffset(bs, 0));
    EXPECT_EQ(RingPayloadOffset(bs, 0) + static_cast<std::size_t>(bs), RingLengthOffset(bs, 1));
    EXPECT_EQ(static_cast<std::size_t>(RingSize(bs, RING_BLOCK_COUNT)),
              RingPayloadOffset(bs, 63) + static_cast<std::size_t>(bs));
  }
  EXPECT_EQ(8u + 5u * 4194308u, RingLengthOffset(RING_DEFAULT_BLOCK_SIZE, 5));
}

TEST(RingSetUp, LeavesAnEmptyRingWithTheWarmUpBlocksUnpublished) {
  RingBuffer buf;
  // Fills the buffer with junk first, so that the zeros found below must come from RingSetUp and
  // not from the vector.
  std::memset(buf.words.data(), 0x5a, buf.words.size() * 4);
  RingSetUp(buf.ring);
  EXPECT_EQ(0u, buf.readIndex());
  EXPECT_EQ(0u, buf.writeIndex());
  // Blocks 0 to 62 carry a full length although nothing is published. Whether a block is there
  // follows from the indices, never from its length word.
  for (std::uint32_t i = 0; i < 63; ++i) EXPECT_EQ(kBlock, buf.LengthOf(i)) << i;
  EXPECT_EQ(0, buf.LengthOf(63));
  for (std::uint32_t i = 0; i < 64; ++i)
    for (int k = 0; k < kBlock; ++k)
      ASSERT_EQ(0, buf.ring.base[RingPayloadOffset(kBlock, i) + static_cast<std::size_t>(k)]);
  RingBlock b;
  EXPECT_EQ(RingTake::Empty, RingPeek(buf.ring, &b));
  EXPECT_EQ(RingState::Ready, RingWriterState(buf.ring));
}

TEST(RingSetUp, AFreshZeroedMappingIsEmptyButNotWritableUntilSetUp) {
  RingBuffer buf; // zero, as the OS hands out a new mapping
  RingBlock b;
  // Both indices are 0 here, just as after RingSetUp, yet the writer is held off. What tells the
  // two states apart therefore lies outside the index words.
  EXPECT_EQ(RingTake::Empty, RingPeek(buf.ring, &b));
  EXPECT_FALSE(RingCanWrite(buf.ring));
  EXPECT_EQ(RingState::SettingUp, RingWriterState(buf.ring));
  const std::string data = Block(1, 4);
  EXPECT_EQ(RingWrite::NotReady, RingWriteBlock(buf.ring, data.data(), 4));
  // A refused write must leave no trace: neither the index nor the length of the block it would
  // have used may change.
  EXPECT_EQ(0u, buf.writeIndex());
  EXPECT_EQ(0, buf.LengthOf(0));
  RingSetUp(buf.ring);
  EXPECT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, data.data(), 4));
  EXPECT_EQ(data, Take(buf.ring));
}

TEST(RingSetUp, ASetUpLeftUnfinishedIsFinishedByItsLastStepAlone) {
  RingBuffer buf; // as a creator killed before its last write leaves it
  EXPECT_TRUE(RingSetUpPending(buf.ring));
  EXPECT_EQ(RingState::SettingUp, RingWriterState(buf.ring));
  RingFinishSetUp(buf.ring);
  EXPECT_FALSE(RingSetUpPending(buf.ring));
  const std::string data = Block(2, 3);
  ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, data.data(), 3));
  EXPECT_EQ(data, Take(buf.ring));
  // No write or reset brings the mark back.
  RingReset(buf.ring);
  EXPECT_FALSE(RingSetUpPending(buf.ring));
}

// One of the 64 blocks always stays unused. With all 64 filled the write index would meet the read
// index again, and a full ring would look like an empty one.
TEST(RingProtocol, SixtyThreeBlocksFillTheRingAndOneTakenFreesOne) {
  RingBuffer buf;
  RingSetUp(buf.ring);
  for (int i = 0; i < 63; ++i) {
    // Lengths run from 1 to 16 and start over, so both ends of the valid range are written.
    const std::string d = Block(i, 1 + i % kBlock);
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), static_cast<int>(d.size())));
  }
  EXPECT_FALSE(RingCanWrite(buf.ring));
  const std::string extra = Block(63, 5);
  EXPECT_EQ(RingWrite::Full, RingWriteBlock(buf.ring, extra.data(), 5));
  EXPECT_EQ(63u, buf.writeIndex());

  EXPECT_EQ(Block(0, 1), Take(buf.ring));
  ASSERT_TRUE(RingCanWrite(buf.ring));
  ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, extra.data(), 5));
  EXPECT_EQ(0u, buf.writeIndex()); // 63 -> 0
  // The loop stops before block 63 so that the read index can be checked on both sides of its
  // wrap.
  for (int i = 1; i < 63; ++i) ASSERT_EQ(Block(i, 1 + i % kBlock), Take(buf.ring)) << i;
  EXPECT_EQ(63u, buf.readIndex());
  EXPECT_EQ(extra, Take(buf.ring));
  EXPECT_EQ(0u, buf.readIndex()); // 63 -> 0
  RingBlock b;
  EXPECT_EQ(RingTake::Empty, RingPeek(buf.ring, &b));
}

TEST(RingProtocol, ConsumerResetEmptiesTheRingAndTheNextBlockIsBlockZero) {
  RingBuffer buf;
  RingSetUp(buf.ring);
  for (int i = 0; i < 6; ++i) {
    const std::string d = Block(i, 3);
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), 3));
  }
  // Leaves the read index at 5 and the write index at 6, so the reset has one unread block to drop
  // and two nonzero indices to bring back.
  for (int i = 0; i < 5; ++i) Take(buf.ring);
  RingReset(buf.ring);
  EXPECT_EQ(0u, buf.readIndex());
  EXPECT_EQ(0u, buf.writeIndex());
  RingBlock b;
  EXPECT_EQ(RingTake::Empty, RingPeek(buf.ring, &b));
  const std::string fresh = Block(9, 7);
  ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, fresh.data(), 7));
  EXPECT_EQ(fresh, Take(buf.ring));
}

TEST(RingProtocol, ParkedResetStopsTheProducerUntilTheConsumerFinishesIt) {
  RingBuffer buf;
  RingSetUp(buf.ring);
  for (int i = 0; i < 4; ++i) {
    const std::string d = Block(i, 3);
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), 3));
  }
  // The consumer holds block 0 while another side parks the ring.
  RingBlock held;
  ASSERT_EQ(RingTake::Block, RingPeek(buf.ring, &held));
  RingParkForReset(buf.ring);
  EXPECT_TRUE(RingResetPending(buf.ring));
  EXPECT_EQ(RingState::Resetting, RingWriterState(buf.ring));
  const std::string d = Block(7, 5);
  EXPECT_EQ(RingWrite::NotReady, RingWriteBlock(buf.ring, d.data(), 5));
  // It gives the block back, sees the park between deliveries, finishes it.
  RingGiveBack(buf.ring, held.index);
  RingBlock b;
  ASSERT_EQ(RingTake::Resetting, RingPeek(buf.ring, &b));
  RingFinishReset(buf.ring);
  EXPECT_FALSE(RingResetPending(buf.ring));
  EXPECT_EQ(0u, buf.readIndex());
  EXPECT_EQ(0u, buf.writeIndex());
  EXPECT_EQ(RingTake::Empty, RingPeek(buf.ring, &b));
  ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), 5));
  EXPECT_EQ(d, Take(buf.ring));
}

#if !defined(_WIN32)
// A reset that runs while the producer copies its block, between its loads
// of the index words and its publication (B). The block's source lies on a
// page that faults on the first read; the fault handler runs the reset and
// lets the copy go on, so the interleaving is exact on one thread.
struct MidCopy {
  static inline const Ring* ring = nullptr;
  static inline void (*reset)(const Ring&) = nullptr;
  static inline char* page = nullptr;
  static inline long pageSize = 0;
  static void OnFault(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    if (page == nullptr || at < page || at >= page + pageSize) {
      signal(SIGSEGV, SIG_DFL);
      return;
    }
    reset(*ring);
    mprotect(page, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE);
  }
};

// Here writeIndexAfter is the value right after the racing write, before a parked reset is
// finished.
struct MidCopyCase {
  const char* name;
  std::uint32_t blocksBefore; // written before the racing one, none taken
  void (*reset)(const Ring&);
  RingWrite expect;
  std::uint32_t writeIndexAfter;
};

class RingResetMidCopy : public testing::TestWithParam<MidCopyCase> {};

// The producer publishes only if the write index still holds what it loaded before the copy. At
// block 5 either reset changes it, so the write reports Reset. At block 0 a consumer reset stores
// the same 0, so the block is published whole and the index becomes 1; a park stores another value
// and fails it.
TEST_P(RingResetMidCopy, APublicationThatStraddlesAResetFailsUnlessItIsBlockZero) {
  const MidCopyCase& c = GetParam();
  RingBuffer buf;
  RingSetUp(buf.ring);
  for (std::uint32_t i = 0; i < c.blocksBefore; ++i) {
    const std::string d = Block(static_cast<int>(i), 3);
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), 3));
  }
  // Taken up to the last one, so that the racing block is never block 0 by
  // being the next after a wrap.
  for (std::uint32_t i = 0; i + 1 < c.blocksBefore; ++i) Take(buf.ring);
  MidCopy::pageSize = sysconf(_SC_PAGESIZE);
  void* page = mmap(nullptr, static_cast<std::size_t>(MidCopy::pageSize), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, page);
  const std::string racing = Block(77, 5);
  // The source bytes must be in place before the page loses its access rights, or this copy would
  // fault itself.
  std::memcpy(page, racing.data(), racing.size());
  ASSERT_EQ(0, mprotect(page, static_cast<std::size_t>(MidCopy::pageSize), PROT_NONE));
  MidCopy::ring = &buf.ring;
  MidCopy::reset = c.reset;
  MidCopy::page = static_cast<char*>(page);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_sigaction = MidCopy::OnFault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGSEGV, &sa, &old));
  const RingWrite result = RingWriteBlock(buf.ring, static_cast<const char*>(page), 5);
  // The old handler returns before any check runs, so a fault in the checks is not taken for the
  // planned one.
  sigaction(SIGSEGV, &old, nullptr);
  MidCopy::page = nullptr;
  munmap(page, static_cast<std::size_t>(MidCopy::pageSize));
  EXPECT_EQ(c.expect, result);
  EXPECT_EQ(c.writeIndexAfter, buf.writeIndex());
  // A parked ring yields no blocks and takes none until its reset is finished, so this step comes
  // before the takes below.
  if (buf.writeIndex() == RING_INDEX_RESETTING) RingFinishReset(buf.ring);
  EXPECT_EQ(0u, buf.readIndex());
  // Nothing from before the reset comes out; a block published across it is
  // the racing block, whole.
  EXPECT_EQ(result == RingWrite::Written ? racing : std::string("<none>"), Take(buf.ring));
  EXPECT_EQ("<none>", Take(buf.ring));
}

INSTANTIATE_TEST_SUITE_P(
    Resets, RingResetMidCopy,
    testing::Values(
        MidCopyCase{"ConsumerResetAtBlock5", 5, RingReset, RingWrite::Reset, 0},
        MidCopyCase{"ParkAtBlock5", 5, RingParkForReset, RingWrite::Reset, RING_INDEX_RESETTING},
        MidCopyCase{"ConsumerResetAtBlock0", 0, RingReset, RingWrite::Written, 1},
        MidCopyCase{"ParkAtBlock0", 0, RingParkForReset, RingWrite::Reset, RING_INDEX_RESETTING}),
    [](const testing::TestParamInfo<MidCopyCase>& p) { return std::string(p.param.name); });
#endif

// Words that only a foreign or damaged writer leaves behind.
struct HostileCase {
  const char* what;
  std::uint32_t readIndex;
  std::uint32_t writeIndex;
  std::int32_t length; // of block readIndex when it is in range
  RingTake expected;
};
class RingHostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(RingHostileTest, OutOfRangeWordsSelectNoBytes) {
  const HostileCase& c = GetParam();
  RingBuffer buf;
  RingSetUp(buf.ring);
  buf.readIndex() = c.readIndex;
  buf.writeIndex() = c.writeIndex;
  if (c.readIndex < 64) buf.SetLength(c.readIndex, c.length);
  RingBlock b;
  EXPECT_EQ(c.expected, RingPeek(buf.ring, &b));
  EXPECT_EQ(nullptr, b.payload);
  // A producer does not write into a ring with indices it cannot trust.
  if (c.expected == RingTake::BadIndex) {
    EXPECT_EQ(RingState::Corrupt, RingWriterState(buf.ring));
    const std::string d = Block(1, 2);
    EXPECT_EQ(RingWrite::NotReady, RingWriteBlock(buf.ring, d.data(), 2));
    EXPECT_EQ(c.writeIndex, buf.writeIndex());
  }
  // A block with a bad length is skipped as a whole.
  if (c.expected == RingTake::BadLength) {
    RingGiveBack(buf.ring, b.index);
    EXPECT_EQ((c.readIndex + 1) % 64, buf.readIndex());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, RingHostileTest,
    testing::Values(HostileCase{"ReadIndex64", 64, 1, 4, RingTake::BadIndex},
                    HostileCase{"WriteIndex64", 0, 64, 4, RingTake::BadIndex},
                    HostileCase{"HugeIndices", 0x7fffffff, 0x80000000u, 4, RingTake::BadIndex},
                    HostileCase{"LengthZero", 3, 4, 0, RingTake::BadLength},
                    HostileCase{"LengthNegative", 3, 4, -5, RingTake::BadLength},
                    HostileCase{"LengthBlockPlusOne", 63, 0, kBlock + 1, RingTake::BadLength},
                    HostileCase{"LengthMax", 10, 20, INT_MAX, RingTake::BadLength}),
    [](const testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.what); });

TEST(RingProtocol, LengthWordsOfUnalignedBlockSizesRoundTrip) {
  RingBuffer buf(3); // length words at offsets 8, 15, 22, ...
  RingSetUp(buf.ring);
  // 130 rounds pass over all 64 blocks twice and two of them a third time. As 64 is not a multiple
  // of 3, a block gets a different length on its next use, so a stale length word would show.
  for (int round = 0; round < 130; ++round) {
    const std::string d = Block(round, 1 + round % 3);
    ASSERT_EQ(RingWrite::Written, RingWriteBlock(buf.ring, d.data(), static_cast<int>(d.size())));
    ASSERT_EQ(d, Take(buf.ring)) << round;
  }
}

} // namespace
