// The wake between the ring's two sides, and the roles that say who they are:
// the consumer that finds the ring empty and the producer that finds it full
// sleep until the other side signals, and each side signals only when the
// other may be asleep, so a steady stream makes no system call per block.
//
// Roles. Each side of ours holds its role (consumer or producer) for as long
// as it is started: a lock of the platform layer on the ring's mapping (on
// Linux an open-file-description lock on byte 0 or 4 of the ring object, on
// Windows the named event "Local\LibQZComm~QZname~wake-consumer" or
// "~wake-producer", outside the rings' namespace, which no share name reaches),
// which goes with its holder however that ends. A second side of ours in the
// same role, in this process or another, is refused its Start. A peer that
// holds its role is one of ours and alive, and signals; a peer that knows
// nothing of roles (a foreign one) holds none.
//
// The ring's layout has no spare word, so the "asleep" marks live in a small
// companion mapping beside it, named after the ring with "~wake" behind
// ("Local\QZname~wake"; on POSIX the object /dev/shm/QZname~wake, created and
// removed under the same flock rules as the ring's, so it lives as long as
// anyone holds it and a leftover of a crash is removed by the next opener):
//
//   offset 0   magic           u32  RING_WAIT_MAGIC, stored last by its creator
//   offset 4   consumerAsleep  u32  set by the consumer, cleared by either side
//   offset 8   producerAsleep  u32  set by the producer, cleared by either side
//   offset 12  reserved        u32  zero
//
// A share name that itself ends in "~wake" would meet the companion of the
// ring without it; the magic word (which no ring's readIndex, 0..63, ever
// equals) keeps the marks out of such a mapping.
//
// What a sleeper waits on: on Linux a shared futex on its own mark, which
// every signal clears before it wakes, so the kernel's compare sees the
// signal even when it lands before the wait begins; on Windows a named
// auto-reset event per direction ("Local\LibQZComm~QZname~wake-data" and
// "...~wake-room"), which keeps a signal given before the wait. The
// sleeper never waits on an index word: a reset may leave the word it would
// wait on as it was (readIndex already 0) while it still ends the wait.
//
// The handshake, for the consumer (the producer's is the mirror image, with
// producerAsleep and "the ring is full" in place of consumerAsleep and "the
// ring is empty"):
//
//   consumer finds the ring empty            any store that can end the wait
//   store consumerAsleep = 1         (W1)    (a block's B, a park R1, ...)
//   fence seq_cst                    (W2)    fence seq_cst                 (W5)
//   still empty, nothing else to do? (W3)    s = load consumerAsleep       (W6)
//   wait while consumerAsleep is 1           s != 0? store consumerAsleep
//     (futex) / on the event         (W4)      = 0 and signal              (W7)
//   store consumerAsleep = 0         (W8)
//
// W1 then W3 and the store then W6 are each a store followed by a load of
// the other side's word: without a fence between them either load may be
// served before the store is seen by the other processor (x86 itself
// reorders a store with a later load), both sides miss each other and the
// consumer sleeps on work that is there. The two seq_cst fences W2 and W5 fall
// in one total order: if W2 comes first, W6 sees W1 and the signal is given;
// if W5 comes first, W3 sees every store made before W5 and the consumer does
// not sleep. W3 tests the whole condition (both index words), never "my word
// moved". A signal that lands between W3 and W4 is not lost either: the futex
// compares the mark, already cleared, when the wait begins, and the event
// stays set. Every store of either side that can end the other's wait is
// followed by W5 to W7: a block's publication and a block's give-back, each
// reset and its parking, a set-up's end. A stop or a reset asked by the
// sleeper's own host is a store of a flag that W3 tests too, followed by the
// same signal (Interrupt). tests/sharemem/ring_model.py checks this together
// with the data path, the resets and the roles, in every interleaving.
//
// The bound. A peer that knows nothing of the wake never signals; a sleep is
// therefore bounded by RING_WAIT_BOUND_MS while the peer is not known to
// signal, after which the sleeper tests the ring again, so such a peer's
// block is seen within 16 ms of being published. While the peer's role is
// held (a peer of ours, alive), the sleeper is woken, and its sleep ends
// otherwise only at the check, RING_WAIT_CHECK_MS, which no hand-over between
// live sides of ours waits for. A peer that stops gives up its role and then
// signals (Close), so the sleeper looks at the role again and sleeps on with
// the bound, and a foreign side that takes the peer's place is seen. A peer
// that dies signals nothing: the check finds its role gone (the lock went
// with the process), and from then on the sleeper sleeps with the bound, so
// a foreign side that follows a dead peer is seen, and a block or a room the
// dead peer made but could not signal is taken, within a check and a bound.
// A sleeper that reaches its check finds its own mark as it set it, unless
// something cleared it without a signal (a foreign writer, damage): a mark
// so cleared silences every signal of the peer (W6 sees no sleeper), so the
// side says so once and sleeps with the bound from then on, until Close. (A
// signal of the peer in flight at the very moment the check ends the sleep,
// its mark cleared and its wake not yet given, looks the same: the cost is
// the line and the bound for the rest of the run.) A mark left set by a side
// that died asleep only costs the other side needless signals, until the
// next side of that role claims it and clears it.
#ifndef QZCOMM_SHAREMEM_RING_WAIT_H
#define QZCOMM_SHAREMEM_RING_WAIT_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sharemem/ring.h"

// The longest a side sleeps without a signal before it tests the ring again,
// while its peer is not known to signal. With the system's wake-up on top, a
// block of a peer that never signals is seen within 16 ms of being published
// (one period of the Windows system timer); on Windows without a
// high-resolution timer each such sleep lasts one timer period instead
// (15.6 ms by default).
constexpr unsigned RING_WAIT_BOUND_MS = 15;
// The longest a side sleeps beside a peer of ours that holds its role: a
// check for the peer's death and for a mark cleared under the sleeper, which
// no hand-over between live sides of ours waits for. Each check costs an
// idle side some tens of microseconds of a core (a cold wake-up), so one
// every two seconds keeps an idle side at about 0.002 % of a core.
constexpr unsigned RING_WAIT_CHECK_MS = 2000;
constexpr std::uint32_t RING_WAIT_MAGIC = 0x4B41575Au; // "ZWAK"
constexpr int RING_WAIT_SIZE = 16;
constexpr char RING_WAIT_SUFFIX[] = "~wake";
// The companion's name and the events' names: the ring's name and a suffix.
constexpr int RING_WAIT_NAME_SIZE = RING_NAME_SIZE + 16;

enum class RingSide { Producer, Consumer };

// How one sleep ended: not begun (W3 found work), by a signal (or an early
// return of the system), by the bound, or by the check beside a peer of ours.
enum class RingSleep { Skipped, Woken, TimedOut, Checked };

// The sleeps of each side in this process, by how they ended; for tests and
// benchmarks, which tell a wake from a bound by them. `polled` counts the
// plain 1 ms sleeps of a side that polls its ring (its index words out of
// range, or, for the producer, a set-up in progress: no signal ends those),
// so a test can tell that the side has looked at the ring again since some
// event.
struct RingSleepCounts {
  std::uint64_t skipped = 0;
  std::uint64_t woken = 0;
  std::uint64_t timedOut = 0;
  std::uint64_t checked = 0;
  std::uint64_t polled = 0;
};
RingSleepCounts RingSleepCountsOf(RingSide side);

// One sleep of `side` of about 1 ms before it looks again at a ring it
// polls, counted in `polled`.
void RingPollSleep(RingSide side);

enum class RingWaitOpen {
  Opened,
  RoleTaken, // another side of ours holds this role of the ring
  NoWake,    // the companion or the channels cannot be had (see PlatErrorText)
};

// A reason of the sleeper's own not to sleep (a Stop, a Clear asked of it),
// tested at W3 after the ring; the flag it reads is stored before Interrupt.
struct RingPending {
  bool (*pending)(const void* context) = nullptr;
  const void* context = nullptr;
  bool operator()() const { return pending != nullptr && pending(context); }
};

// Told once per Open, on the sleeper's thread, when a sleeper finds at its
// check that its mark was cleared without a signal: from then on this side's
// sleeps keep the bound. The side is the sleeper's.
struct RingWaitReport {
  void (*report)(const void* context, RingSide sleeper) = nullptr;
  const void* context = nullptr;
};

class RingWait {
public:
  RingWait() = default;
  ~RingWait() { Close(); }
  RingWait(const RingWait&) = delete;
  RingWait& operator=(const RingWait&) = delete;

  // Claims this side's role of the ring called ringName, mapped through
  // mapping (a HANDLE of the platform layer), then opens, or creates, the
  // companion and the channels, and wakes a peer that may sleep. Host
  // threads only, while no reader runs; the role is held until Close.
  // With deferRole, a role that is taken is not claimed now: a reader of this
  // process let go from inside OnRecv holds it until it has given its block
  // back, and the new reader claims it after that (ClaimRole).
  RingWaitOpen Open(const char* ringName, void* mapping, RingSide side, bool deferRole = false);
  void Close();
  // Close for a child made by fork that gives up its parent's run: the
  // role's token goes without the wake that GiveUpRole gives the peer (the
  // role stays the parent's; the child's copy of its descriptor is closed by
  // the fork), and nothing is written into the companion.
  void Abandon();
  // Where a mark cleared under a sleeper is told; kept across Open and Close.
  void SetReport(RingWaitReport report) { m_report = report; }
  // Gives the role up before Close, so that another side of ours (the next
  // run of the same endpoint) can claim it while this mapping stays: on the
  // thread that holds it, while no other thread uses this wait.
  void GiveUpRole();
  // The peer's role, borrowed by the calls of this side that write in its
  // place (a consumer endpoint's own Sends, on host threads and on its
  // reader, perhaps at once): the first borrower claims it, the last gives
  // it back, so a borrower never refuses another of this side, while a peer
  // of ours that holds the role refuses them all (false) and none of ours
  // claims it while any borrower holds it. Any thread; each true is given
  // back with one ReturnPeerRole.
  bool BorrowPeerRole();
  void ReturnPeerRole();
  // The deferred claim; false when another side holds the role (then as
  // before). Whether the role is held: the thread that claims it, or any
  // thread after a join of that thread.
  bool ClaimRole();
  bool HoldsRole() const { return m_role != nullptr; }

  // The consumer on an empty ring: returns once a block, a park or the
  // caller's own reason may be there (the caller tests again in any case).
  RingSleep SleepWhileEmpty(const Ring& ring, RingPending pending = {});
  // The producer on a full ring, or on one parked for a reset that the
  // consumer finishes (and then signals).
  RingSleep SleepWhileFull(const Ring& ring, RingPending pending = {});
  // After a store that can end the consumer's wait (a block published, a
  // park): signals a consumer that may be asleep. A fence and a load when
  // nobody sleeps.
  void WakeConsumer(const Ring& ring);
  // After a store that can end the producer's wait (a block given back, a
  // reset finished).
  void WakeProducer(const Ring& ring);
  // Ends a sleep of this process's own side at once (Stop, a Clear asked of
  // the reader): the caller has stored the flag its RingPending tests first.
  void Interrupt(const Ring& ring);
  // Whether a side of ours holds the peer's role now (alive, and signals).
  bool PeerHoldsRole() const;

private:
  // The companion's marks, or null while its magic is not (yet) there
  // (acquire, pairs with the creator's release). Asked by Open only: once
  // Open has seen the magic, the marks are used whatever the word holds
  // later, so a damaged magic can neither silence a signal nor keep a Stop
  // from ending its own side's sleep.
  std::uint32_t* Marks();
  RingSleep Sleep(RingSide side, const Ring& ring, RingPending pending);
  // W5 to W7 for the sleeper of that side; with always, the signal is given
  // whatever its mark holds.
  void Wake(RingSide sleeper, bool always = false);
  std::uint32_t* Mark(RingSide side);
  void* Channel(RingSide sleeper) const;
  unsigned SleepBound(RingSide sleeper) const;

  // All set by Open and Close on a host thread while no reader runs
  // and no Send is inside; the other members only read them.
  void* m_mapping = nullptr; // the companion's
  unsigned char* m_view = nullptr;
  // consumerAsleep inside m_view (producerAsleep follows it), once Open has
  // found the magic; null before.
  std::uint32_t* m_marks = nullptr;
  // Signalled by the producer, waited on by the consumer; and the reverse.
  void* m_dataChannel = nullptr;
  void* m_roomChannel = nullptr;
  // Our role's token, and the ring's mapping (not owned) and the peer's role
  // name, to ask whether the peer holds its role.
  void* m_role = nullptr;
  void* m_ringMapping = nullptr;
  char m_roleName[RING_WAIT_NAME_SIZE] = {};
  char m_peerRole[RING_WAIT_NAME_SIZE] = {};
  RingSide m_side = RingSide::Producer;
  // The borrowed peer's role: its token and how many calls hold it, both
  // written and read under m_borrowLock by the borrowers (any thread). The
  // lock is held across the claim and the give-back only, never across a
  // wait or a listener call: a borrower waits at most for another's claim
  // (on Windows a claim retries for up to 20 ms). The token lives as long as
  // this object, which every borrower keeps (its RingMapping).
  std::mutex m_borrowLock;
  int m_borrowers = 0;
  void* m_borrowed = nullptr;
  // Set by a sleeper (any thread that sleeps on this side's wake) that found
  // its mark cleared without a signal; cleared by Open. Read by every sleep's
  // choice of bound. Relaxed: it orders nothing, it only picks the bound.
  std::atomic<bool> m_unsignalled{false};
  RingWaitReport m_report;
};

#endif // QZCOMM_SHAREMEM_RING_WAIT_H
