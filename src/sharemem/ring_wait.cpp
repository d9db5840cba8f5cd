#include "sharemem/ring_wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "sharemem/ring_handshake.h"

namespace {

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kConsumerAsleepOffset = 4;
constexpr std::size_t kProducerAsleepOffset = 8;
// The role's byte of the ring (the platform's slot): the consumer's readIndex
// and the producer's writeIndex.
constexpr unsigned kConsumerSlot = 0;
constexpr unsigned kProducerSlot = 1;
// Callers reach the producer's mark as the word after the consumer's.
static_assert(kProducerAsleepOffset == kConsumerAsleepOffset + 4);

std::atomic_ref<std::uint32_t> Word(std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*word);
}

using Handshake = RingHandshake<RingSharedMemory>;

bool Suffixed(const char* ringName, const char* suffix, char* out) {
  const int n =
      std::snprintf(out, RING_WAIT_NAME_SIZE, "%s%s%s", ringName, RING_WAIT_SUFFIX, suffix);
  return n > 0 && n < RING_WAIT_NAME_SIZE;
}

const char* RoleSuffix(RingSide side) {
  return side == RingSide::Consumer ? "-consumer" : "-producer";
}
unsigned RoleSlot(RingSide side) {
  return side == RingSide::Consumer ? kConsumerSlot : kProducerSlot;
}
RingSide Peer(RingSide side) {
  return side == RingSide::Consumer ? RingSide::Producer : RingSide::Consumer;
}

// Counted by every sleeper of this process, read by tests and benchmarks; the
// counts order nothing.
struct SideCounts {
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> woken{0};
  std::atomic<std::uint64_t> timedOut{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> polled{0};
};
SideCounts g_counts[2];
SideCounts& CountsOf(RingSide side) { return g_counts[side == RingSide::Consumer ? 0 : 1]; }

} // namespace

RingSleepCounts RingSleepCountsOf(RingSide side) {
  const SideCounts& c = CountsOf(side);
  RingSleepCounts out;
  out.skipped = c.skipped.load(std::memory_order_relaxed);
  out.woken = c.woken.load(std::memory_order_relaxed);
  out.timedOut = c.timedOut.load(std::memory_order_relaxed);
  out.checked = c.checked.load(std::memory_order_relaxed);
  out.polled = c.polled.load(std::memory_order_relaxed);
  return out;
}

void RingPollSleep(RingSide side) {
  // Counted before the sleep: a test that sees the count has seen the look at
  // the ring that came before it.
  CountsOf(side).polled.fetch_add(1, std::memory_order_relaxed);
  PlatSleepMs(1);
}

RingWaitOpen RingWait::Open(const char* ringName, void* mapping, RingSide side, bool deferRole) {
  Close();
  m_side = side;
  m_ringMapping = mapping;
  m_unsignalled.store(false, std::memory_order_relaxed);
  char name[RING_WAIT_NAME_SIZE];
  char data[RING_WAIT_NAME_SIZE];
  char roomName[RING_WAIT_NAME_SIZE];
  if (!Suffixed(ringName, RoleSuffix(side), m_roleName) ||
      !Suffixed(ringName, RoleSuffix(Peer(side)), m_peerRole) || !Suffixed(ringName, "", name) ||
      !Suffixed(ringName, "-data", data) || !Suffixed(ringName, "-room", roomName))
    return RingWaitOpen::NoWake;
  // Model: ring_model.py consumer steps "absent" and "open" (a consumer that
  // arrives), and "x0" (a second opener, refused).
  // The role first: holding it, we know no other side of ours in this role
  // is there, asleep or awake, so the mark of this role is ours to clear.
  if (!ClaimRole() && !deferRole) {
    // Taken, or the claim itself failed (no descriptor left for it).
    const bool taken = PlatMappingRoleHeld(static_cast<HANDLE>(m_ringMapping), m_roleName,
                                           RoleSlot(side)) != FALSE;
    Close();
    return taken ? RingWaitOpen::RoleTaken : RingWaitOpen::NoWake;
  }
  m_dataChannel = PlatWakeOpen(data);
  m_roomChannel = PlatWakeOpen(roomName);
  if (m_dataChannel == nullptr || m_roomChannel == nullptr) {
    Close();
    return RingWaitOpen::NoWake;
  }
  HANDLE companion =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, RING_WAIT_SIZE, name);
  const bool foundExisting = GetLastError() == ERROR_ALREADY_EXISTS;
  if (companion == nullptr || companion == INVALID_HANDLE_VALUE) {
    Close();
    return RingWaitOpen::NoWake;
  }
  m_mapping = companion;
  m_view = static_cast<unsigned char*>(
      MapViewOfFile(companion, FILE_MAP_ALL_ACCESS, 0, 0, RING_WAIT_SIZE));
  if (m_view == nullptr) {
    Close();
    return RingWaitOpen::NoWake;
  }
  auto* words = reinterpret_cast<std::uint32_t*>(m_view);
  if (!foundExisting) {
    // A fresh mapping is zero: both marks clear. The magic last (release,
    // pairs with the acquire in Marks), so nobody uses a companion that is
    // not ready.
    Word(words + kMagicOffset / 4).store(RING_WAIT_MAGIC, std::memory_order_release);
  } else if (Marks() == nullptr) {
    // Found, but not (yet) a companion of ours: its creator may still be
    // about to store the magic, or it is something else of that name. Give
    // it a moment; a mapping of that name that never becomes one is refused,
    // as the marks cannot be shared with it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (Marks() == nullptr && std::chrono::steady_clock::now() < giveUp) PlatSleepMs(1);
    if (Marks() == nullptr) {
      Close();
      return RingWaitOpen::NoWake;
    }
  }
  m_marks = Marks();
  if (foundExisting && m_role != nullptr) {
    // A mark of our role left set by a side that died asleep would only
    // cost the other side needless signals. Nobody of ours sleeps under it:
    // we hold the role. (Before roles, any opener cleared it, and so put a
    // live sleeper's mark out under it.)
    Word(Mark(side)).store(0, std::memory_order_relaxed);
  }
  // A peer of ours that sleeps beside a dead predecessor of ours, without a
  // bound, learns of us now: signalled whatever its mark holds, as that
  // predecessor may have died between clearing the mark and signalling.
  Wake(Peer(side), true);
  return RingWaitOpen::Opened;
}

void RingWait::GiveUpRole() {
  const bool heldRole = m_role != nullptr;
  PlatEndMappingRole(m_role);
  m_role = nullptr;
  // A peer of ours sleeps without the bound while we hold our role, and
  // would see a side that takes our place and knows nothing of the wake
  // only at its check. The role is given up first, so the woken peer finds
  // it free and sleeps on with the bound. Signalled whatever its mark holds,
  // as Open does.
  // Model: ring_model.py consumer step "LW6" (a consumer that stops),
  // producer step "LP6" (a producer that stops).
  if (heldRole && m_marks != nullptr) Wake(Peer(m_side), true);
}

bool RingWait::BorrowPeerRole() {
  std::lock_guard<std::mutex> lock(m_borrowLock);
  if (m_borrowers == 0) {
    // One claim for all borrowers of this side: a second claim of ours
    // beside the first (another open file description, another event
    // handle) would find the role taken, by ourselves.
    if (m_ringMapping == nullptr) return false;
    m_borrowed = PlatClaimMappingRole(static_cast<HANDLE>(m_ringMapping), m_peerRole,
                                      RoleSlot(Peer(m_side)));
    if (m_borrowed == nullptr) return false;
  }
  ++m_borrowers;
  return true;
}

void RingWait::ReturnPeerRole() {
  std::lock_guard<std::mutex> lock(m_borrowLock);
  if (m_borrowers == 0 || --m_borrowers > 0) return;
  PlatEndMappingRole(m_borrowed);
  m_borrowed = nullptr;
}

void RingWait::Close() {
  GiveUpRole();
  if (m_view != nullptr) UnmapViewOfFile(m_view);
  if (m_mapping != nullptr) CloseHandle(static_cast<HANDLE>(m_mapping));
  PlatWakeClose(m_dataChannel);
  PlatWakeClose(m_roomChannel);
  m_view = nullptr;
  m_marks = nullptr;
  m_mapping = nullptr;
  m_dataChannel = nullptr;
  m_roomChannel = nullptr;
  m_ringMapping = nullptr;
}

void RingWait::Abandon() {
  PlatEndMappingRole(m_role);
  m_role = nullptr;
  Close();
}

bool RingWait::ClaimRole() {
  if (m_role == nullptr && m_ringMapping != nullptr)
    m_role = PlatClaimMappingRole(static_cast<HANDLE>(m_ringMapping), m_roleName, RoleSlot(m_side));
  return m_role != nullptr;
}

std::uint32_t* RingWait::Marks() {
  if (m_view == nullptr) return nullptr;
  auto* words = reinterpret_cast<std::uint32_t*>(m_view);
  // Untrusted word: only our own magic makes the marks ours to use.
  if (Word(words + kMagicOffset / 4).load(std::memory_order_acquire) != RING_WAIT_MAGIC)
    return nullptr;
  return words + kConsumerAsleepOffset / 4;
}

std::uint32_t* RingWait::Mark(RingSide side) {
  if (m_marks == nullptr) return nullptr;
  return side == RingSide::Consumer ? m_marks
                                    : m_marks + (kProducerAsleepOffset - kConsumerAsleepOffset) / 4;
}

void* RingWait::Channel(RingSide sleeper) const {
  return sleeper == RingSide::Consumer ? m_dataChannel : m_roomChannel;
}

bool RingWait::PeerHoldsRole() const {
  return m_ringMapping != nullptr &&
         PlatMappingRoleHeld(static_cast<HANDLE>(m_ringMapping), m_peerRole,
                             RoleSlot(Peer(m_side))) != FALSE;
}

unsigned RingWait::SleepBound(RingSide sleeper) const {
  // A peer of ours signals every store that can end our wait: only the check
  // for its death (and for a mark cleared under us). Any other peer (a
  // foreign one, or none yet) is polled at the bound; so is a sleep of the
  // other side's (a consumer endpoint's own Send), which no Interrupt of ours
  // ends, and every sleep once a mark was found cleared without a signal.
  // Model: ring_model.py sleeper steps "PW4" and "CW4" (the bound chosen),
  // "check" (the check of a peer that died).
  if (sleeper != m_side || m_unsignalled.load(std::memory_order_relaxed) || !PeerHoldsRole())
    return RING_WAIT_BOUND_MS;
  return RING_WAIT_CHECK_MS;
}

RingSleep RingWait::Sleep(RingSide side, const Ring& ring, RingPending pending) {
  SideCounts& counts = CountsOf(side);
  std::uint32_t* mark = Mark(side);
  if (mark == nullptr) {
    // Not open (a Send on an endpoint whose Start failed never gets here):
    // polled.
    PlatSleepMs(1);
    counts.timedOut.fetch_add(1, std::memory_order_relaxed);
    return RingSleep::TimedOut;
  }
  // Model: ring_model.py sleeper steps "PW1", "PW3", "PW4", "PW8" (the
  // producer's), "CW1", "CW3", "CW4", "CW8" (the consumer's); the fence W2 is
  // checked with store buffers by ring_wait_model_test.cpp and, as compiled,
  // by ring_relacy_test.cpp.
  // The bound is asked for after W3, as the sleep begins: a peer that gives
  // up its role and then signals is seen either by the signal or here.
  unsigned bound = RING_WAIT_BOUND_MS;
  bool cleared = false;
  const RingSleep how = Handshake::Sleep(side, ring, Word(mark), pending, [&](auto) {
    bound = SleepBound(side);
    const bool woken = PlatWakeWait(Channel(side), mark, 1, bound) != FALSE; // (W4)
    // Only a signal clears the mark of a sleeper of ours, and the signal
    // follows at once: a check that finds it cleared and no signal come met
    // a foreign or damaged writer, which would go on silencing the peer.
    cleared = !woken && Word(mark).load(std::memory_order_relaxed) != 1;
    return woken;
  });
  if (how != RingSleep::TimedOut || bound != RING_WAIT_CHECK_MS) {
    (how == RingSleep::Skipped ? counts.skipped
     : how == RingSleep::Woken ? counts.woken
                               : counts.timedOut)
        .fetch_add(1, std::memory_order_relaxed);
    return how;
  }
  counts.checked.fetch_add(1, std::memory_order_relaxed);
  // A peer that died between clearing the mark and signalling is no reason:
  // its role is gone, and the bound follows from that alone.
  if (cleared && PeerHoldsRole() && !m_unsignalled.exchange(true, std::memory_order_relaxed) &&
      m_report.report != nullptr)
    m_report.report(m_report.context, side);
  return RingSleep::Checked;
}

void RingWait::Wake(RingSide sleeper, bool always) {
  std::uint32_t* mark = Mark(sleeper);
  if (mark == nullptr) return;
  // Model: ring_model.py waker steps "PW6", "PW7c", "PW7" (after a block),
  // "KW6", "KW7c", "KW7" (after a give-back or a reset), "QW6" (a park),
  // "AW6" (a side that arrives), "OW6" (the last give-back of a reader let
  // go); W5 as W2 above.
  Handshake::Wake(Word(mark), always, [&](auto) { PlatWakeSignal(Channel(sleeper), mark); });
}

RingSleep RingWait::SleepWhileEmpty(const Ring& ring, RingPending pending) {
  return Sleep(RingSide::Consumer, ring, pending);
}

RingSleep RingWait::SleepWhileFull(const Ring& ring, RingPending pending) {
  return Sleep(RingSide::Producer, ring, pending);
}

void RingWait::WakeConsumer(const Ring& ring) {
  (void)ring;
  Wake(RingSide::Consumer);
}

void RingWait::WakeProducer(const Ring& ring) {
  (void)ring;
  Wake(RingSide::Producer);
}

void RingWait::Interrupt(const Ring& ring) {
  (void)ring;
  // The caller stored its flag first; W5 and the exchange (the load of W6)
  // then pair with the sleeper's W2 and W3 as for any store: either its W3
  // sees the flag, or this clears its mark. The signal is given whatever the
  // mark held: a sleeper of ours whose mark something else cleared meanwhile
  // (a foreign or damaged writer, a waker killed between clearing it and
  // signalling) would otherwise sleep until its check.
  Wake(m_side, true);
}
