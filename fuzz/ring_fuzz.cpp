// libFuzzer target for the ring's consumer side, over whatever a foreign or
// damaged writer can leave in the mapping.
//
// The input is the mapping's initial bytes followed by a script of steps:
// the consumer peeking and releasing blocks, the producer writing, resets,
// set-ups, and foreign writes of any value to any word. The mapping is a heap
// block of exactly the ring's size, so AddressSanitizer catches any byte read
// or written outside it. Between a reset and the next foreign write the ring
// is trusted, and a queue model checks that blocks come out exactly as they
// went in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "sharemem/ring.h"

namespace {

// Reads the fuzzer's bytes as a stream; zeros once they run out.
class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t Word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return v;
  }
  void Fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Byte();
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ring invariant broken: %s\n", what);
  std::abort();
}

struct Expected {
  int length;
  std::uint8_t tag;
};

void CheckNameAndSize(Input& in) {
  // Names: any text up to 80 bytes, NUL-terminated as the contract asks.
  char name[81];
  const std::size_t n = in.Byte() % sizeof name;
  in.Fill(reinterpret_cast<std::uint8_t*>(name), n);
  name[n] = '\0';
  char out[RING_NAME_SIZE];
  const bool ok = RingBuildName(name, out);
  const std::size_t len = std::strlen(name);
  // An empty name is refused, as one too long is.
  if (ok != (len >= 1 && len <= static_cast<std::size_t>(RING_MAX_SHARE_NAME)))
    Fail("name accepted wrongly");
  if (ok && std::strlen(out) != len + std::strlen(RING_NAME_PREFIX)) Fail("name built wrongly");
  // Sizes: the signed 32-bit result, or -1 for anything that does not fit.
  const int bs = static_cast<int>(in.Word());
  const int count = static_cast<int>(in.Word());
  const long long exact = (static_cast<long long>(bs) + 4) * count + 8;
  const int got = RingSize(bs, count);
  const bool valid = bs >= 1 && bs <= RING_MAX_BLOCK_SIZE && count >= 2 && exact <= 0x7FFFFFFF;
  if (got != (valid ? static_cast<int>(exact) : -1)) Fail("ring size");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  CheckNameAndSize(in);

  const int blockSize = 1 + in.Byte() % 64;
  const int ringSize = RingSize(blockSize, RING_BLOCK_COUNT);
  auto* base = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(ringSize)));
  in.Fill(base, static_cast<std::size_t>(ringSize));
  const Ring ring = RingAt(base, blockSize, RING_BLOCK_COUNT);
  const std::uint8_t* const end = base + ringSize;

  bool trusted = false;
  std::deque<Expected> model;
  char block[64];
  std::uint8_t nextTag = 1;

  for (int step = 0; step < 4096 && in.More(); ++step) {
    switch (in.Byte() % 8) {
    case 0:
    case 1: { // the consumer takes a block
      RingBlock b;
      const RingTake t = RingPeek(ring, &b);
      if (t == RingTake::Block) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(b.payload);
        if (b.index >= RING_BLOCK_COUNT) Fail("block index out of range");
        if (b.length < 1 || b.length > blockSize) Fail("block length out of range");
        if (p != base + RingPayloadOffset(blockSize, b.index) || p + b.length > end)
          Fail("payload outside its block");
        unsigned sum = 0;
        for (int i = 0; i < b.length; ++i) sum += p[i];
        (void)sum;
        if (trusted) {
          if (model.empty()) Fail("a block from an empty ring");
          const Expected e = model.front();
          model.pop_front();
          if (b.length != e.length) Fail("block length changed");
          for (int i = 0; i < b.length; ++i)
            if (p[i] != static_cast<std::uint8_t>(e.tag + i)) Fail("block bytes changed");
        }
        RingGiveBack(ring, b.index);
      } else if (t == RingTake::BadLength) {
        if (trusted) Fail("a bad length in a trusted ring");
        if (b.index >= RING_BLOCK_COUNT) Fail("bad-length index out of range");
        RingGiveBack(ring, b.index);
      } else if (trusted) {
        if (t != RingTake::Empty || !model.empty()) Fail("a trusted ring not as modelled");
      }
      break;
    }
    case 2:
    case 3: { // the producer writes a block
      const int n = 1 + in.Byte() % blockSize;
      const std::uint8_t tag = nextTag++;
      for (int i = 0; i < n; ++i) block[i] = static_cast<char>(tag + i);
      const RingWrite w = RingWriteBlock(ring, block, n);
      if (trusted) {
        const bool full = model.size() == RING_BLOCK_COUNT - 1;
        if (w == RingWrite::Written && !full) {
          model.push_back({n, tag});
        } else if (!(w == RingWrite::Full && full)) {
          Fail("a trusted write not as modelled");
        }
      }
      break;
    }
    case 4: { // a foreign writer puts any value in any word
      const std::uint32_t value = in.Word();
      const std::uint8_t target = in.Byte();
      std::size_t offset;
      if (target < 64)
        offset = RING_READ_INDEX_OFFSET;
      else if (target < 128)
        offset = RING_WRITE_INDEX_OFFSET;
      else if (target < 224)
        offset = RingLengthOffset(blockSize, target % RING_BLOCK_COUNT);
      else
        offset = in.Word() % static_cast<std::uint32_t>(ringSize - 3);
      std::memcpy(base + offset, &value, sizeof value);
      trusted = false;
      break;
    }
    case 5: { // a reset empties the ring and makes it usable, whatever it held
      if (in.Byte() % 2 == 0) {
        RingReset(ring); // the consumer's own
      } else {           // another side parks, the consumer finishes
        RingParkForReset(ring);
        RingBlock b;
        if (RingWriterState(ring) != RingState::Resetting ||
            RingPeek(ring, &b) != RingTake::Resetting)
          Fail("a parked ring is used");
        RingFinishReset(ring);
      }
      // A foreign writer may have left block 0's length at 0, the mark of a
      // set-up: finished as for a creator that is gone.
      if (RingSetUpPending(ring)) RingFinishSetUp(ring);
      if (RingWriterState(ring) != RingState::Ready || !RingCanWrite(ring))
        Fail("ring not usable after a reset");
      trusted = true;
      model.clear();
      break;
    }
    case 6: { // the producer's look before it writes
      const RingState s = RingWriterState(ring);
      if (trusted &&
          (s != RingState::Ready || RingCanWrite(ring) != (model.size() < RING_BLOCK_COUNT - 1)))
        Fail("trusted ring state not as modelled");
      break;
    }
    case 7:
      if (in.Byte() % 16 == 0) { // a creator's set-up, rare as it costs a pass
        RingSetUp(ring);
        trusted = true;
        model.clear();
        RingBlock b;
        if (RingPeek(ring, &b) != RingTake::Empty) Fail("a set-up ring is not empty");
      }
      break;
    }
  }
  std::free(base);
  return 0;
}
