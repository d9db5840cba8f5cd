#include "sharemem/ring.h"

#include <cstdio>
#include <cstring>

#include "sharemem/ring_protocol.h"

namespace {
using Protocol = RingProtocol<RingSharedMemory>;
} // namespace

bool RingBuildName(const char* shareName, char* out) {
  out[0] = '\0';
  // An empty name would give every host that passes one by mistake (an
  // unset variable) the same ring, "QZ".
  if (shareName == nullptr || shareName[0] == '\0') return false;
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

RingState RingWriterState(const Ring& ring) { return Protocol::WriterState(ring); }
bool RingCanWrite(const Ring& ring) { return Protocol::CanWrite(ring); }
bool RingConsumerIdle(const Ring& ring) { return Protocol::ConsumerIdle(ring); }
RingWrite RingWriteBlock(const Ring& ring, const char* data, int n) {
  return Protocol::WriteBlock(ring, data, n);
}
RingWrite RingLoanBlock(const Ring& ring, std::uint32_t* index) {
  return Protocol::LoanBlock(ring, index);
}
RingWrite RingPublishLoan(const Ring& ring, std::uint32_t index, int n) {
  return Protocol::PublishLoan(ring, index, n);
}
RingTake RingPeek(const Ring& ring, RingBlock* block) { return Protocol::Peek(ring, block); }
void RingGiveBack(const Ring& ring, std::uint32_t index) { Protocol::GiveBack(ring, index); }
void RingReset(const Ring& ring) { Protocol::Reset(ring); }
void RingParkForReset(const Ring& ring) { Protocol::ParkForReset(ring); }
bool RingResetPending(const Ring& ring) { return Protocol::ResetPending(ring); }
void RingFinishReset(const Ring& ring) { Protocol::FinishReset(ring); }
void RingSetUp(const Ring& ring) { Protocol::SetUp(ring); }
bool RingSetUpPending(const Ring& ring) { return Protocol::SetUpPending(ring); }
void RingFinishSetUp(const Ring& ring) { Protocol::FinishSetUp(ring); }
