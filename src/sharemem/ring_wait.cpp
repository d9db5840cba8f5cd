#include "sharemem/ring_wait.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kConsumerAsleepOffset = 4;
constexpr std::size_t kProducerAsleepOffset = 8;
// Callers reach the producer's mark as the word after the consumer's.
static_assert(kProducerAsleepOffset == kConsumerAsleepOffset + 4);

std::atomic_ref<std::uint32_t> Word(std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*word);
}

// The seq_cst fence of W2 and W5. ThreadSanitizer does not model fences (GCC
// refuses them under it), so its builds use a seq_cst read-modify-write of a
// word of the thread's own instead: on x86 both are a locked instruction, a
// full barrier, and the thread-local word orders nothing between threads
// that would hide a race from the sanitizer.
void FullFence() {
#if defined(__SANITIZE_THREAD__)
  thread_local std::atomic<unsigned> word{0};
  word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

bool Suffixed(const char* ringName, const char* suffix, char* out) {
  const int n =
      std::snprintf(out, RING_WAIT_NAME_SIZE, "%s%s%s", ringName, RING_WAIT_SUFFIX, suffix);
  return n > 0 && n < RING_WAIT_NAME_SIZE;
}

} // namespace

bool RingWait::Open(const char* ringName, RingSide side) {
  Close();
  m_side = side;
  char name[RING_WAIT_NAME_SIZE];
  char data[RING_WAIT_NAME_SIZE];
  char room[RING_WAIT_NAME_SIZE];
  if (!Suffixed(ringName, "", name) || !Suffixed(ringName, "-data", data) ||
      !Suffixed(ringName, "-room", room))
    return false;
  m_dataChannel = PlatWakeOpen(data);
  m_roomChannel = PlatWakeOpen(room);
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, RING_WAIT_SIZE, name);
  const bool foundExisting = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) return false;
  m_mapping = mapping;
  m_view = static_cast<unsigned char*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, RING_WAIT_SIZE));
  if (m_view == nullptr) {
    Close();
    return false;
  }
  auto* words = reinterpret_cast<std::uint32_t*>(m_view);
  if (!foundExisting) {
    // A fresh mapping is zero: both marks clear. The magic last (release,
    // pairs with the acquire in Marks), so nobody uses a companion that is
    // not ready.
    Word(words + kMagicOffset / 4).store(RING_WAIT_MAGIC, std::memory_order_release);
  } else if (std::uint32_t* marks = Marks()) {
    // A mark of our side that a predecessor left set when it died asleep
    // would only cost the other side needless signals.
    Word(marks + (side == RingSide::Consumer ? 0 : 1)).store(0, std::memory_order_relaxed);
  }
  return true;
}

void RingWait::Close() {
  if (m_view != nullptr) UnmapViewOfFile(m_view);
  if (m_mapping != nullptr) CloseHandle(static_cast<HANDLE>(m_mapping));
  PlatWakeClose(m_dataChannel);
  PlatWakeClose(m_roomChannel);
  m_view = nullptr;
  m_mapping = nullptr;
  m_dataChannel = nullptr;
  m_roomChannel = nullptr;
}

std::uint32_t* RingWait::Marks() {
  if (m_view == nullptr) return nullptr;
  auto* words = reinterpret_cast<std::uint32_t*>(m_view);
  // Untrusted word: only our own magic makes the marks ours to use.
  if (Word(words + kMagicOffset / 4).load(std::memory_order_acquire) != RING_WAIT_MAGIC)
    return nullptr;
  return words + kConsumerAsleepOffset / 4;
}

void RingWait::Sleep(std::uint32_t* mark, void* channel, const std::uint32_t* index,
                     std::uint32_t seen) {
  if (mark != nullptr) {
    Word(mark).store(1, std::memory_order_relaxed); // (W1)
    FullFence();                                    // (W2) orders W1 before W3
  }
  // (W3) The index as it stands now: moved since the caller's test means
  // there is work, and no wait.
  if (RingLoadAcquire(index) == seen)
    PlatWakeWait(channel, index, seen, RING_WAIT_BOUND_MS);            // (W4)
  if (mark != nullptr) Word(mark).store(0, std::memory_order_relaxed); // (W8)
}

void RingWait::Wake(std::uint32_t* mark, void* channel, const std::uint32_t* index) {
  if (mark == nullptr) return;
  FullFence();                                         // (W5) orders the index store before W6
  if (Word(mark).load(std::memory_order_relaxed) != 0) // (W6)
    PlatWakeSignal(channel, index);                    // (W7)
}

void RingWait::SleepWhileEmpty(const Ring& ring, std::uint32_t seenWrite) {
  std::uint32_t* marks = Marks();
  Sleep(marks != nullptr ? marks + 0 : nullptr, m_dataChannel, ring.writeIndex, seenWrite);
}

void RingWait::SleepWhileFull(const Ring& ring, std::uint32_t seenRead) {
  std::uint32_t* marks = Marks();
  Sleep(marks != nullptr ? marks + 1 : nullptr, m_roomChannel, ring.readIndex, seenRead);
}

void RingWait::WakeConsumer(const Ring& ring) {
  std::uint32_t* marks = Marks();
  Wake(marks != nullptr ? marks + 0 : nullptr, m_dataChannel, ring.writeIndex);
}

void RingWait::WakeProducer(const Ring& ring) {
  std::uint32_t* marks = Marks();
  Wake(marks != nullptr ? marks + 1 : nullptr, m_roomChannel, ring.readIndex);
}

void RingWait::Interrupt(const Ring& ring) {
  if (m_side == RingSide::Consumer)
    PlatWakeSignal(m_dataChannel, ring.writeIndex);
  else
    PlatWakeSignal(m_roomChannel, ring.readIndex);
}
