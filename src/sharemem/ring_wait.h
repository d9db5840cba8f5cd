// The wake between the ring's two sides: the consumer that finds the ring
// empty and the producer that finds it full sleep until the other side
// signals, and each side signals only when the other may be asleep, so a
// steady stream makes no system call per block.
//
// The ring's layout has no spare word, so the "asleep" marks live in a small
// companion mapping beside it, named after the ring with "~wake" behind
// ("Local\QZname~wake"; on POSIX the object /dev/shm/QZname~wake, created and
// removed under the same flock rules as the ring's, so it lives as long as
// anyone holds it and a leftover of a crash is removed by the next opener):
//
//   offset 0   magic           u32  RING_WAIT_MAGIC, stored last by its creator
//   offset 4   consumerAsleep  u32  written by the consumer, read by the producer
//   offset 8   producerAsleep  u32  written by the producer, read by the consumer
//   offset 12  reserved        u32  zero
//
// A share name that itself ends in "~wake" would meet the companion of the
// ring without it; the magic word (which no ring's readIndex, 0..63, ever
// equals) keeps the marks out of such a mapping.
//
// What a sleeper waits on: on Linux a shared futex on the very index word it
// waits to see move (writeIndex for the consumer, readIndex for the producer),
// so the kernel compares it with the value the sleeper last saw; on Windows a
// named auto-reset event per direction ("Local\QZname~wake-data" and
// "Local\QZname~wake-room"), which keeps a signal given before the wait.
//
// The handshake, for the consumer (the producer's is the mirror image, with
// readIndex, producerAsleep and (D) in place of writeIndex, consumerAsleep and
// (B)):
//
//   consumer finds the ring empty            producer after one block
//   store consumerAsleep = 1         (W1)    CAS-release writeIndex w->w+1 (B)
//   fence seq_cst                    (W2)    fence seq_cst                 (W5)
//   w = load writeIndex              (W3)    s = load consumerAsleep       (W6)
//   w still the seen value? wait on          s != 0? signal                (W7)
//     writeIndex while it holds that value,
//     for at most RING_WAIT_BOUND_MS (W4)
//   store consumerAsleep = 0         (W8)
//
// W1 then W3 and B then W6 are each a store followed by a load of the other
// side's word: without a fence between them either load may be served before
// the store is seen by the other processor (x86 itself reorders a store with a
// later load), both sides miss each other and the consumer sleeps on a block
// that was published. The two seq_cst fences W2 and W5 fall in one total order:
// if W2 comes first, W6 sees W1 (or a later mark) and the producer signals; if
// W5 comes first, W3 sees the new writeIndex and the consumer does not sleep.
// A signal that lands between W3 and W4 is not lost either: the futex compares
// writeIndex (already moved) when the wait begins, and the event stays set.
// On Linux the futex's own compare, made after the system call's full barrier,
// would keep the wake even without W2; W2 and W3 are there for the events of
// Windows, which compare nothing, and W3 saves a system call. W5 is needed by
// both. tests/sharemem/ring_wait_model_test.cpp checks this exhaustively on a
// model with store buffers: the sound handshake loses no wake with either
// kind of wait, dropping W5 loses one with both, and dropping W2 or testing
// (W3) before announcing (W1) loses one with the event.
//
// A peer that knows nothing of the wake never signals; the wait is therefore
// bounded by RING_WAIT_BOUND_MS, after which the sleeper tests the ring again,
// so such a peer's block is seen within 16 ms of being published. A
// mark left set by a side that died asleep only costs the other side needless
// signals until the mark is cleared: by the next sleep of that side, or when a
// new endpoint of that side opens the companion.
#ifndef QZCOMM_SHAREMEM_RING_WAIT_H
#define QZCOMM_SHAREMEM_RING_WAIT_H

#include <cstdint>

#include "sharemem/ring.h"

// The longest a side sleeps without a signal before it tests the ring again.
// With the system's wake-up on top, a block of a peer that never signals is
// seen within 16 ms of being published (one period of the Windows system
// timer); on Windows without a high-resolution timer each such sleep lasts
// one timer period instead (15.6 ms by default).
constexpr unsigned RING_WAIT_BOUND_MS = 15;
constexpr std::uint32_t RING_WAIT_MAGIC = 0x4B41575Au; // "ZWAK"
constexpr int RING_WAIT_SIZE = 16;
constexpr char RING_WAIT_SUFFIX[] = "~wake";
// The companion's name and the events' names: the ring's name and a suffix.
constexpr int RING_WAIT_NAME_SIZE = RING_NAME_SIZE + 16;

enum class RingSide { Producer, Consumer };

class RingWait {
public:
  RingWait() = default;
  ~RingWait() { Close(); }
  RingWait(const RingWait&) = delete;
  RingWait& operator=(const RingWait&) = delete;

  // Opens, or creates, the companion of the ring called ringName for one
  // side. False when it cannot: the waits then still sleep for the bound and
  // the other side is signalled by nothing, as with a peer that knows nothing
  // of the wake. Host threads only, while no reader runs.
  bool Open(const char* ringName, RingSide side);
  void Close();

  // The consumer on an empty ring, whose writeIndex it last saw as seenWrite:
  // returns once writeIndex may have moved, after at most about
  // RING_WAIT_BOUND_MS, or earlier (the caller tests again in any case).
  void SleepWhileEmpty(const Ring& ring, std::uint32_t seenWrite);
  // The producer on a full ring, whose readIndex it last saw as seenRead.
  void SleepWhileFull(const Ring& ring, std::uint32_t seenRead);
  // After the producer has published a block: signals a consumer that may be
  // asleep. A fence and a load when nobody sleeps.
  void WakeConsumer(const Ring& ring);
  // After the consumer has freed a block: signals a producer that may be
  // asleep.
  void WakeProducer(const Ring& ring);
  // Ends a sleep of this process's own side at once (for Stop): signals the
  // channel our side sleeps on. A sleeper on POSIX that has tested its stop
  // flag but not yet begun its wait misses it and wakes at the bound.
  void Interrupt(const Ring& ring);

private:
  // The companion's marks, or null while its magic is not (yet) there. The
  // magic is loaded every time (acquire, pairs with the creator's release):
  // it shares its cache line with the marks, and a cached flag would be one
  // more field shared between the threads of one side.
  std::uint32_t* Marks();
  void Sleep(std::uint32_t* mark, void* channel, const std::uint32_t* index, std::uint32_t seen);
  void Wake(std::uint32_t* mark, void* channel, const std::uint32_t* index);

  void* m_mapping = nullptr;
  unsigned char* m_view = nullptr;
  // Set by Open and Close on a host thread while no reader runs and no Send
  // is inside; the other members only read them.
  // Signalled by the producer, waited on by the consumer; and the reverse.
  void* m_dataChannel = nullptr;
  void* m_roomChannel = nullptr;
  RingSide m_side = RingSide::Producer;
};

#endif // QZCOMM_SHAREMEM_RING_WAIT_H
