// An exhaustive check of the wake handshake of sharemem/ring_wait.cpp: every
// interleaving of a producer and a consumer moving a few blocks through a
// small ring, each side sleeping (W1..W4, W8) when it cannot go on and
// signalling (W5..W7) after it moved its index, explored over every state.
//
// Memory is modelled as x86 does it (total store order): each side's stores
// wait in its own first-in first-out buffer and reach memory at any later
// step; a load sees the side's own newest buffered store, else memory. A
// seq_cst fence and every system call (the kernel's own full barrier on
// entry) wait until the buffer is empty. The ring's index stores (B) and (D)
// are compare-and-swaps with release in the code; the model lets them be
// passed by a later load like a plain store, as the C++ memory model allows
// (x86's locked instruction would not), so the model is the stricter test.
//
// A wait never times out here: a sleeper that sleeps with work available
// waits for ever, and the state where nobody can move before both are done is
// a lost wake-up. The bound of the real wait would only turn it into a
// delay of RING_WAIT_BOUND_MS, which is what no peer of ours should see.
//
// Two kinds of wait: the futex (Linux), on the sleeper's own mark, whose wait
// compares the mark in the kernel and sleeps only while it still holds 1 (the
// waker clears it before it signals); and the auto-reset event (Windows),
// which keeps a signal given while nobody waits. Each broken variant drops
// one step of the handshake; the table says which of them each kind of wait
// must survive and which it must be caught by.
//
// This model checks the handshake's fences under store buffers, with no
// resets; tests/sharemem/ring_model.py checks the same handshake under
// sequential consistency together with the data path, the resets and the
// roles. State holds the two index words, the two marks, the events and each
// side's store buffer; Step() is one atomic action of one side.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

enum class WaitKind { Futex, Event };
enum class Variant { Sound, NoWakerFence, NoSleeperFence, RecheckBeforeAnnounce };

// Shared words: the two indices (as counts, never wrapped) and the marks.
enum Var : std::uint8_t { kWriteIndex, kReadIndex, kConsumerAsleep, kProducerAsleep, kVars };
constexpr int kProducer = 0, kConsumer = 1;
constexpr int kBufferMax = 4;

// The program counter of one side, each naming the line of ring_wait.cpp or
// ring_producer.cpp or ring_reader.cpp it stands for.
enum Pc : std::uint8_t {
  kTest,       // RingWriteBlock / RingPeek: load the other side's index
  kMove,       // (B) or (D): store our index
  kWakeFence,  // (W5)
  kWakeCheck,  // (W6): load the other side's mark
  kClearMark,  // (W7): store the other side's mark = 0
  kSignal,     // (W7): futex wake / SetEvent
  kAnnounce,   // (W1)
  kSleepFence, // (W2)
  kRecheck,    // (W3)
  kWait,       // (W4)
  kClear,      // (W8)
  kDone,
};

struct Side {
  Pc pc = kTest;
  std::uint8_t mine = 0;     // our index: blocks written or taken
  std::uint8_t seen = 0;     // the other index as last tested
  std::uint8_t stale = 0;    // the recheck found the index unmoved
  std::uint8_t blocked = 0;  // inside the wait, until signalled
  std::uint8_t buffered = 0; // entries in the store buffer
  std::array<std::uint8_t, kBufferMax> bufVar{};
  std::array<std::uint8_t, kBufferMax> bufVal{};
};

struct State {
  std::array<std::uint8_t, kVars> mem{};
  std::array<std::uint8_t, 2> event{}; // signalled: [0] data (for the consumer), [1] room
  std::array<Side, 2> side{};

  std::string Key() const {
    std::string k(sizeof *this, '\0');
    std::memcpy(k.data(), this, sizeof *this);
    return k;
  }
};
static_assert(std::is_trivially_copyable_v<State>);

struct Model {
  WaitKind kind;
  Variant variant;
  int capacity;
  int blocks;

  static Var OwnIndex(int t) { return t == kProducer ? kWriteIndex : kReadIndex; }
  static Var OtherIndex(int t) { return t == kProducer ? kReadIndex : kWriteIndex; }
  static Var OwnMark(int t) { return t == kProducer ? kProducerAsleep : kConsumerAsleep; }
  static Var OtherMark(int t) { return t == kProducer ? kConsumerAsleep : kProducerAsleep; }
  // The event this side waits on; the other side signals it.
  static int OwnEvent(int t) { return t == kProducer ? 1 : 0; }

  static std::uint8_t Load(const State& s, int t, Var v) {
    const Side& me = s.side[t];
    for (int i = me.buffered - 1; i >= 0; --i)
      if (me.bufVar[i] == v) return me.bufVal[i];
    return s.mem[v];
  }
  static bool Store(State& s, int t, Var v, std::uint8_t value) {
    Side& me = s.side[t];
    if (me.buffered == kBufferMax) return false; // the model's bound; never reached here
    me.bufVar[me.buffered] = v;
    me.bufVal[me.buffered] = value;
    ++me.buffered;
    return true;
  }
  static void Flush(State& s, int t) {
    Side& me = s.side[t];
    s.mem[me.bufVar[0]] = me.bufVal[0];
    for (int i = 1; i < me.buffered; ++i) {
      me.bufVar[i - 1] = me.bufVar[i];
      me.bufVal[i - 1] = me.bufVal[i];
    }
    --me.buffered;
    me.bufVar[me.buffered] = 0;
    me.bufVal[me.buffered] = 0;
  }

  // Room (producer) or a block (consumer), from our index and the other's.
  bool HasWork(int t, int own, int other) const {
    return t == kProducer ? own - other < capacity : other > own;
  }

  // One atomic action of side t's program; false when it cannot act now.
  bool Step(State& s, int t) const {
    Side& me = s.side[t];
    if (me.pc == kDone || me.blocked) return false;
    const bool fenced = me.buffered == 0;
    switch (me.pc) {
    case kTest:
      me.seen = Load(s, t, OtherIndex(t));
      if (HasWork(t, me.mine, me.seen))
        me.pc = kMove;
      else
        me.pc = variant == Variant::RecheckBeforeAnnounce ? kRecheck : kAnnounce;
      return true;
    case kMove:
      ++me.mine;
      Store(s, t, OwnIndex(t), me.mine);
      me.pc = kWakeFence;
      return true;
    case kWakeFence:
      if (variant != Variant::NoWakerFence && !fenced) return false;
      me.pc = kWakeCheck;
      return true;
    case kWakeCheck:
      me.pc = Load(s, t, OtherMark(t)) != 0 ? kClearMark : (me.mine == blocks ? kDone : kTest);
      return true;
    case kClearMark:
      if (!Store(s, t, OtherMark(t), 0)) return false; // waits for room in the buffer
      me.pc = kSignal;
      return true;
    case kSignal: {
      if (!fenced) return false; // a system call
      Side& other = s.side[1 - t];
      const int event = OwnEvent(1 - t);
      if (kind == WaitKind::Futex) {
        other.blocked = 0; // FUTEX_WAKE wakes whoever waits on the mark
      } else if (other.blocked) {
        other.blocked = 0; // an auto-reset event wakes one waiter and stays clear
      } else {
        s.event[event] = 1;
      }
      me.pc = me.mine == blocks ? kDone : kTest;
      return true;
    }
    case kAnnounce:
      Store(s, t, OwnMark(t), 1);
      if (variant == Variant::RecheckBeforeAnnounce)
        me.pc = me.stale ? kWait : kClear;
      else
        me.pc = kSleepFence;
      return true;
    case kSleepFence:
      if (variant != Variant::NoSleeperFence && !fenced) return false;
      me.pc = kRecheck;
      return true;
    case kRecheck:
      // The whole condition again (here the other index is all of it).
      me.stale = !HasWork(t, me.mine, Load(s, t, OtherIndex(t)));
      if (variant == Variant::RecheckBeforeAnnounce)
        me.pc = kAnnounce;
      else
        me.pc = me.stale ? kWait : kClear;
      return true;
    case kWait:
      if (!fenced) return false; // a system call
      if (kind == WaitKind::Futex) {
        // FUTEX_WAIT on our mark: sleeps only while it still holds 1.
        if (s.mem[OwnMark(t)] == 1) me.blocked = 1;
      } else if (s.event[OwnEvent(t)]) {
        s.event[OwnEvent(t)] = 0;
      } else {
        me.blocked = 1;
      }
      me.pc = kClear;
      return true;
    case kClear:
      Store(s, t, OwnMark(t), 0);
      me.pc = kTest;
      return true;
    case kDone:
      break;
    }
    return false;
  }
};

struct Outcome {
  bool lostWake = false;
  std::size_t states = 0;
  std::string trace; // the stuck state, when lostWake
};

Outcome Explore(const Model& model) {
  Outcome out;
  std::unordered_set<std::string> seen;
  std::vector<State> stack{State{}};
  seen.insert(stack.back().Key());
  while (!stack.empty()) {
    const State s = stack.back();
    stack.pop_back();
    bool moved = false;
    auto push = [&](const State& next) {
      moved = true;
      if (seen.insert(next.Key()).second) stack.push_back(next);
    };
    for (int t = 0; t < 2; ++t) {
      State next = s;
      if (model.Step(next, t)) push(next);
      if (s.side[t].buffered > 0) {
        State flushed = s;
        Model::Flush(flushed, t);
        push(flushed);
      }
    }
    const bool finished = s.side[kProducer].pc == kDone && s.side[kConsumer].pc == kDone;
    if (!moved && !finished && !out.lostWake) {
      out.lostWake = true;
      out.trace = "producer pc " + std::to_string(s.side[0].pc) + " blocked " +
                  std::to_string(s.side[0].blocked) + " wrote " + std::to_string(s.side[0].mine) +
                  "; consumer pc " + std::to_string(s.side[1].pc) + " blocked " +
                  std::to_string(s.side[1].blocked) + " took " + std::to_string(s.side[1].mine);
    }
  }
  out.states = seen.size();
  return out;
}

struct Case {
  const char* name;
  WaitKind kind;
  Variant variant;
  bool lostWake; // what the check must find
};

// The futex compares the sleeper's own mark, which only a waker that saw it
// clears, so on Linux as on Windows every step counts: without the sleeper's
// fence, or with the recheck before the announce, the waker may look at the
// mark before the sleeper's store reaches it, and nobody clears it.
const Case kCases[] = {
    {"FutexSound", WaitKind::Futex, Variant::Sound, false},
    {"FutexWithoutTheWakersFence", WaitKind::Futex, Variant::NoWakerFence, true},
    {"FutexWithoutTheSleepersFence", WaitKind::Futex, Variant::NoSleeperFence, true},
    {"FutexRecheckBeforeAnnounce", WaitKind::Futex, Variant::RecheckBeforeAnnounce, true},
    {"EventSound", WaitKind::Event, Variant::Sound, false},
    {"EventWithoutTheWakersFence", WaitKind::Event, Variant::NoWakerFence, true},
    {"EventWithoutTheSleepersFence", WaitKind::Event, Variant::NoSleeperFence, true},
    {"EventRecheckBeforeAnnounce", WaitKind::Event, Variant::RecheckBeforeAnnounce, true},
};

class RingWaitModel : public testing::TestWithParam<Case> {};

TEST_P(RingWaitModel, LostWakeUpFoundExactlyWhereAStepIsMissing) {
  const Case& c = GetParam();
  // A ring of one and of two free blocks, three blocks moved: both sides
  // sleep and wake more than once, and each wakes the other from both states.
  for (const int capacity : {1, 2}) {
    const Outcome out = Explore(Model{c.kind, c.variant, capacity, 3});
    EXPECT_EQ(out.lostWake, c.lostWake)
        << "capacity " << capacity << ", " << out.states << " states; " << out.trace;
    EXPECT_GT(out.states, 100u); // the exploration really branched
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RingWaitModel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
