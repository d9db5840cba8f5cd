// The ring's own code under a relaxed-memory checker (Relacy): the protocol of
// sharemem/ring_protocol.h and the wake's handshake of sharemem/ring_handshake.h,
// the very templates the library compiles, run over the checker's atomics
// instead of std::atomic_ref. Relacy runs the threads of a scenario under its
// scheduler, lets every load return any value the C++ memory model allows
// (not only the latest), reports a data race on any plain byte (a block's
// payload and length) that two threads reach without a happens-before
// between them, and reports a dead-lock when every thread waits: a lost
// wake-up, since no sleep here has a bound.
//
// The drivers (Send and its wait, Loan, Publish and Cancel, the reader's loop,
// a producer's Clear) are short copies of the steps of ring_producer.cpp and
// ring_reader.cpp around the ring's functions; the futex is a
// mutex and a condition variable whose waiter compares the mark under the
// mutex, which is what the kernel's compare under its bucket lock gives.
// Each scenario is a small ring (3 blocks of 2 bytes) with a few blocks:
//
//   publication     a producer fills the ring and sleeps, a consumer drains
//                   it and sleeps: whole blocks, in order, none lost
//   consumer-reset  the consumer resets the ring between two deliveries
//                   while the producer writes
//   producer-clear  the producer parks a reset and waits for the consumer to
//                   finish it, then writes on
//   clear-arrive    the producer clears with no consumer started and
//                   finishes the reset itself, while a consumer may start at
//                   any moment and finish it as well
//   set-up          the creator sets a fresh ring up while a producer waits
//                   for it and a consumer waits on the empty ring
//   loan            the zero-copy producer: it loans each block, fills it in
//                   place and publishes it, wrapping round the ring
//   loan-cancel     loans filled and cancelled between published ones: a
//                   cancelled block is never delivered, the next loan
//                   hands out the same block again
//   loan-consumer-reset
//                   the consumer resets the ring between two deliveries
//                   while the producer loans and publishes (a reset between
//                   a loan and its publication moves the block to block 0)
//   loan-producer-clear
//                   the producer loans a block, fills it, parks a reset and
//                   waits for the consumer to finish it, then publishes
//
// and each deliberately broken variant changes one access at the seam or
// one step of a driver: an acquire of writeIndex made relaxed, the
// publication's release made relaxed (a write's and a loan's), the fences W2
// and W5 dropped, the parks of both resets dropped, a host that publishes
// before it fills, a cancel that publishes. The test of a broken variant
// passes only when the checker rejects it.
//
// Not a broken variant, as no scenario can reject it: the loan's acquire of
// readIndex made relaxed. To find room for block w the producer needs the
// consumer to have given back w and the block after it (one block always
// stays empty), and it saw the give-back of w already when it published the
// block before w: with that publication's own acquire (A), and again with
// the wake after it (W5, a seq_cst fence, whose acquire half orders every
// look before it). So the consumer's reads of block w happen before the host
// fills it even with the loan's own look relaxed, and relaxing every acquire
// of readIndex is masked by W5 alike. Only a producer's first write of a run
// relies on its own look, and no scenario reaches that: the block it fills
// was read before the run began.
//
// What tests/sharemem/ring_model.py keeps that this cannot reach: the reader
// of sharemem.cpp itself (a Clear or a Start/Stop inside OnRecv, a reader let
// go from inside OnRecv that hands its block on, the reader's end that
// finishes a park it never came round to), the roles held by the platform's
// locks and a side killed at any step with its role gone and the next side
// arriving, the companion's open by a second opener, the bounded sleep beside
// a peer that is not ours, and an exhaustive search of every interleaving:
// Relacy's scheduler here samples (random) or bounds preemptions, where the
// Python model visits every state. That model assumes sequential
// consistency; this one checks the orderings the code actually asks for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sharemem/ring_handshake.h"

// Relacy defines macros (memory_order_*, new, delete, malloc...) that every
// header after it would see: it comes last.
#include <relacy/relacy.hpp>
// Its Windows emulation's Sleep would swallow the handshake's.
#undef Sleep

namespace {

constexpr int kBlocks = 3;
constexpr int kBlockSize = 2;

enum class Broken {
  None,
  RelaxedWriteIndexAcquire,
  RelaxedPublication,
  NoWakeFence,
  NoPark,
  PublishBeforeFill,
  CancelPublishes,
};

// Which shared word an access of the seam reaches.
enum class WordOf { ReadIndex, WriteIndex, FirstLength, Mark };

rl::memory_order Mo(std::memory_order o) {
  switch (o) {
  case std::memory_order::relaxed:
    return rl::mo_relaxed;
  case std::memory_order::consume:
  case std::memory_order::acquire:
    return rl::mo_acquire;
  case std::memory_order::release:
    return rl::mo_release;
  case std::memory_order::acq_rel:
    return rl::mo_acq_rel;
  default:
    return rl::mo_seq_cst;
  }
}

// The shared words of one ring, its companion's two marks and the futexes
// the sleepers wait on.
struct Words {
  rl::atomic<std::uint32_t> readIndex;
  rl::atomic<std::uint32_t> writeIndex;
  rl::atomic<std::int32_t> firstLength;  // block 0's length word (S)
  rl::var<std::int32_t> length[kBlocks]; // [0] unused: firstLength is block 0's
  rl::var<char> payload[kBlocks][kBlockSize];
  rl::atomic<std::uint32_t> marks[2]; // consumerAsleep, producerAsleep
  rl::mutex futexLock[2];
  rl::condition_variable futex[2];

  // A mapping fresh from the OS: every byte zero.
  void Fresh() {
    readIndex.store(0, rl::mo_relaxed, $);
    writeIndex.store(0, rl::mo_relaxed, $);
    firstLength.store(0, rl::mo_relaxed, $);
    for (int i = 0; i < kBlocks; ++i) {
      length[i]($) = 0;
      for (int k = 0; k < kBlockSize; ++k) payload[i][k]($) = 0;
    }
    marks[0].store(0, rl::mo_relaxed, $);
    marks[1].store(0, rl::mo_relaxed, $);
  }
  // A ring set up before the scenario starts.
  void SetUpAlready() {
    Fresh();
    firstLength.store(kBlockSize, rl::mo_relaxed, $);
  }
};

// The checker's side of the seam; B changes one access.
template <Broken B> struct Checked {
  struct View {
    Words* words;
  };

  template <class T, WordOf kWord> struct Word {
    rl::atomic<T>* a;
    T load(std::memory_order o) const {
      if (B == Broken::RelaxedWriteIndexAcquire && kWord == WordOf::WriteIndex &&
          o == std::memory_order::acquire)
        o = std::memory_order::relaxed;
      return a->load(Mo(o), $);
    }
    void store(T v, std::memory_order o) const {
      if (B == Broken::NoPark && kWord == WordOf::WriteIndex &&
          v == static_cast<T>(RING_INDEX_RESETTING))
        return;
      a->store(v, Mo(o), $);
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                                 std::memory_order failure) const {
      // A publication (B) swaps from an index in range; a reset's finish
      // (R2) from the park.
      if (B == Broken::RelaxedPublication && kWord == WordOf::WriteIndex &&
          expected != static_cast<T>(RING_INDEX_RESETTING))
        success = std::memory_order::relaxed;
      return a->compare_exchange_strong(expected, desired, Mo(success), $, Mo(failure), $);
    }
    T exchange(T v, std::memory_order o) const { return a->exchange(v, Mo(o), $); }
  };
  using Mark = Word<std::uint32_t, WordOf::Mark>;

  static Word<std::uint32_t, WordOf::ReadIndex> ReadIndex(const View& v) {
    return {&v.words->readIndex};
  }
  static Word<std::uint32_t, WordOf::WriteIndex> WriteIndex(const View& v) {
    return {&v.words->writeIndex};
  }
  static Word<std::int32_t, WordOf::FirstLength> FirstLength(const View& v) {
    return {&v.words->firstLength};
  }
  static std::int32_t LoadLength(const View& v, std::uint32_t i) {
    if (i == 0) return v.words->firstLength.load(rl::mo_relaxed, $);
    return v.words->length[i]($);
  }
  static void StoreLength(const View& v, std::uint32_t i, std::int32_t n) {
    if (i == 0)
      v.words->firstLength.store(n, rl::mo_relaxed, $);
    else
      v.words->length[i]($) = n;
  }
  static void CopyIn(const View& v, std::uint32_t i, const char* data, int n) {
    for (int k = 0; k < n; ++k) v.words->payload[i][k]($) = data[k];
  }
  static void MovePayload(const View& v, std::uint32_t to, std::uint32_t from, int n) {
    for (int k = 0; k < n; ++k) v.words->payload[to][k]($) = v.words->payload[from][k]($);
  }
  static void ZeroPayload(const View& v, std::uint32_t i) {
    for (int k = 0; k < kBlockSize; ++k) v.words->payload[i][k]($) = 0;
  }
  static void ZeroBlocks(const View& v) {
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      StoreLength(v, i, 0);
      ZeroPayload(v, i);
    }
  }
  static const char* Payload(const View& v, std::uint32_t i) {
    return reinterpret_cast<const char*>(&v.words->payload[i]);
  }
  static int BlockSize(const View&) { return kBlockSize; }
  static int BlockCount(const View&) { return kBlocks; }
  static void Fence() {
    if (B != Broken::NoWakeFence) rl::atomic_thread_fence(rl::mo_seq_cst, $);
  }
};

// Block seq carries bytes {seq, seq + 100}: a torn or stale block shows.
constexpr int kMaxSeq = 8;

// What happened, in the order the checker ran it (plain variables: the
// checker switches threads only at its own operations, so each update here
// is one step with the operation before it).
struct Ghost {
  int delivered[kMaxSeq] = {};
  int count = 0;
  bool whole = true;
  bool publishedAfterResetDone[kMaxSeq] = {};
  bool publishedBeforeResetBegun[kMaxSeq] = {};
  bool resetBegun = false;
  bool resetDone = false;
  bool clearReturned = false;
  bool staleAfterClear = false;
  bool staleAfterReset = false;
  bool cancelled[kMaxSeq] = {};
  bool publishTaken = false;
};

enum class Scenario {
  Publication,
  ConsumerReset,
  ProducerClear,
  ClearArrive,
  SetUp,
  Loan,
  LoanCancel,
  LoanConsumerReset,
  LoanProducerClear,
};

struct Setting {
  Scenario scenario;
  Broken broken;
};

template <Scenario S, Broken B>
struct Check : rl::test_suite<Check<S, B>, S == Scenario::SetUp ? 3 : 2> {
  using Mem = Checked<B>;
  using Protocol = RingProtocol<Mem>;
  using Handshake = RingHandshake<Mem>;

  Words words;
  typename Mem::View ring{&words};
  // The consumer's role (a lock of the platform's, a full barrier each way)
  // and the producer's end, which the reader's pending reason tests at W3.
  rl::atomic<int> consumerRole;
  rl::atomic<int> producerDone;
  Ghost g;

  static constexpr int kProducer = 0;
  static constexpr int kConsumer = 1;
  static constexpr int kCreator = 2;

  void before() {
    if (S == Scenario::SetUp)
      words.Fresh();
    else
      words.SetUpAlready();
    consumerRole.store(S == Scenario::ClearArrive ? 0 : 1, rl::mo_seq_cst, $);
    producerDone.store(0, rl::mo_relaxed, $);
    g = Ghost{};
  }

  typename Mem::Mark MarkOf(RingSide side) {
    return {&words.marks[side == RingSide::Consumer ? 0 : 1]};
  }
  int Slot(RingSide side) { return side == RingSide::Consumer ? 0 : 1; }

  RingSleep Sleep(RingSide side, RingPending pending) {
    return Handshake::Sleep(side, ring, MarkOf(side), pending, [&](typename Mem::Mark mark) {
      // (W4) the futex: sleeps while the mark holds 1, compared under the lock
      // a signal takes.
      const int k = Slot(side);
      words.futexLock[k].lock($);
      if (mark.load(std::memory_order::relaxed) == 1) words.futex[k].wait(words.futexLock[k], $);
      words.futexLock[k].unlock($);
      return true;
    });
  }
  void Wake(RingSide sleeper, bool always = false) {
    Handshake::Wake(MarkOf(sleeper), always, [&](typename Mem::Mark) {
      const int k = Slot(sleeper);
      words.futexLock[k].lock($);
      words.futex[k].notify_all($);
      words.futexLock[k].unlock($);
    });
  }

  // RingProducer::WaitWhileFull, without its spin and the run's end (no
  // scenario stops): returns once a block could be written. The loan's
  // drivers wait with it; Send keeps the shorter wait of its own below.
  void WaitWhileFull() {
    for (;;) {
      if (Protocol::CanWrite(ring)) return;
      const RingState state = Protocol::WriterState(ring);
      if (state == RingState::Resetting && consumerRole.load(rl::mo_seq_cst, $) == 0) {
        Protocol::FinishReset(ring);
        continue;
      }
      if (state == RingState::Ready || state == RingState::Resetting)
        Sleep(RingSide::Producer, {});
      else
        rl::yield(1, $); // polled: a ring being set up
    }
  }

  void Published(int seq) {
    g.publishedAfterResetDone[seq] = g.resetDone;
    g.publishedBeforeResetBegun[seq] = !g.resetBegun;
  }

  // RingProducer::Send of one block, with its wait.
  void Send(int seq) {
    const char bytes[kBlockSize] = {static_cast<char>(seq), static_cast<char>(seq + 100)};
    for (;;) {
      const RingWrite how = Protocol::WriteBlock(ring, bytes, kBlockSize);
      if (how == RingWrite::Written) {
        Published(seq);
        break;
      }
      if (how == RingWrite::Reset) continue;
      const RingState state = Protocol::WriterState(ring);
      if (state == RingState::Resetting && consumerRole.load(rl::mo_seq_cst, $) == 0) {
        Protocol::FinishReset(ring);
        continue;
      }
      if (state == RingState::Ready)
        Sleep(RingSide::Producer, {});
      else
        rl::yield(1, $); // polled: a ring being reset or set up
    }
    Wake(RingSide::Consumer);
  }

  // RingProducer::Loan: the block the host then fills in place.
  std::uint32_t Loan() {
    std::uint32_t index = 0;
    while (Protocol::LoanBlock(ring, &index) != RingWrite::Written) WaitWhileFull();
    return index;
  }

  // The host's writes into its loaned block, through the pointer Loan gave.
  void Fill(std::uint32_t index, int seq) {
    words.payload[index][0]($) = static_cast<char>(seq);
    words.payload[index][1]($) = static_cast<char>(seq + 100);
  }

  // RingProducer::Publish of the whole block.
  void Publish(std::uint32_t index, int seq) {
    RingWrite result = RingWrite::NotReady;
    while ((result = Protocol::PublishLoan(ring, index, kBlockSize)) != RingWrite::Written &&
           result != RingWrite::Taken)
      WaitWhileFull();
    if (result == RingWrite::Taken) {
      g.publishTaken = true; // no other writer here: refused for nothing
      return;
    }
    Published(seq);
    Wake(RingSide::Consumer);
  }

  void LoanFillPublish(int seq) {
    const std::uint32_t index = Loan();
    if (B == Broken::PublishBeforeFill) {
      Publish(index, seq);
      Fill(index, seq);
      return;
    }
    Fill(index, seq);
    Publish(index, seq);
  }

  // RingProducer::Cancel moves no index: the block is free again, and the
  // next loan hands it out.
  void LoanFillCancel(int seq) {
    const std::uint32_t index = Loan();
    Fill(index, seq);
    g.cancelled[seq] = true;
    if (B == Broken::CancelPublishes) Publish(index, seq);
  }

  // Sharemem::Clear on the producer.
  void Clear() {
    Protocol::ParkForReset(ring);
    Wake(RingSide::Consumer);
    if (consumerRole.load(rl::mo_seq_cst, $) == 0) {
      Protocol::FinishReset(ring);
    } else {
      while (Protocol::ResetPending(ring)) rl::yield(1, $);
    }
    g.clearReturned = true;
  }

  void Deliver(const RingBlock& block) {
    const char a = words.payload[block.index][0]($);
    const char b = words.payload[block.index][1]($);
    if (block.length != kBlockSize || b != static_cast<char>(a + 100) || a < 1 || a >= kMaxSeq) {
      g.whole = false;
      return;
    }
    if (g.count == kMaxSeq) {
      g.whole = false; // delivered more often than written
      return;
    }
    g.delivered[g.count++] = a;
  }

  // Sharemem::ServeRun, with a host's Clear taken after the first delivery
  // when the scenario asks for one.
  void Consume() {
    if (S == Scenario::ClearArrive) {
      consumerRole.store(1, rl::mo_seq_cst, $);
      Wake(RingSide::Producer, true); // RingWait::Open wakes the peer
    }
    bool resetAsked = S == Scenario::ConsumerReset || S == Scenario::LoanConsumerReset;
    bool lastLook = false;
    for (;;) {
      if (resetAsked && g.count > 0) {
        resetAsked = false;
        g.resetBegun = true;
        Protocol::Reset(ring);
        g.resetDone = true;
        Wake(RingSide::Producer);
      }
      RingBlock block;
      switch (Protocol::Peek(ring, &block)) {
      case RingTake::Block: {
        const bool afterClear = g.clearReturned;
        const bool afterReset = g.resetDone;
        Deliver(block);
        const int seq = g.count == 0 ? 0 : g.delivered[g.count - 1];
        if (afterClear && seq > 0 && seq < 3) g.staleAfterClear = true;
        if (afterReset && seq > 0 && g.publishedBeforeResetBegun[seq]) g.staleAfterReset = true;
        Protocol::GiveBack(ring, block.index);
        Wake(RingSide::Producer);
        break;
      }
      case RingTake::Resetting:
        Protocol::FinishReset(ring);
        Wake(RingSide::Producer);
        break;
      case RingTake::Empty:
        if (lastLook) return;
        if (producerDone.load(rl::mo_acquire, $) != 0) {
          lastLook = true; // everything the producer wrote is visible now
          break;
        }
        Sleep(RingSide::Consumer,
              RingPending{[](const void* self) {
                            return static_cast<const Check*>(self)->producerDone.load(
                                       rl::mo_acquire, $) != 0;
                          },
                          this});
        break;
      default:
        g.whole = false;
        return;
      }
    }
  }

  void Produce() {
    switch (S) {
    case Scenario::ProducerClear:
    case Scenario::ClearArrive:
      Send(1);
      Send(2);
      Clear();
      Send(3);
      break;
    case Scenario::Loan:
    case Scenario::LoanConsumerReset:
      for (int seq = 1; seq <= 4; ++seq) LoanFillPublish(seq);
      break;
    case Scenario::LoanCancel:
      LoanFillCancel(6);
      LoanFillPublish(1);
      LoanFillPublish(2);
      LoanFillCancel(7);
      LoanFillPublish(3);
      LoanFillPublish(4);
      break;
    case Scenario::LoanProducerClear: {
      LoanFillPublish(1);
      LoanFillPublish(2);
      // A loan survives the producer's own Clear: it is published after the
      // reset, at block 0.
      const std::uint32_t index = Loan();
      Fill(index, 3);
      Clear();
      Publish(index, 3);
      break;
    }
    default:
      for (int seq = 1; seq <= 4; ++seq) Send(seq);
      break;
    }
    producerDone.store(1, rl::mo_release, $);
    Wake(RingSide::Consumer, true); // as Interrupt: a reason of the sleeper's own
  }

  void thread(unsigned index) {
    if (index == kProducer)
      Produce();
    else if (index == kConsumer)
      Consume();
    else if (index == kCreator)
      Protocol::SetUp(ring);
  }

  void after() {
    RL_ASSERT(g.whole);
    // In order, each at most once.
    for (int i = 1; i < g.count; ++i) RL_ASSERT(g.delivered[i - 1] < g.delivered[i]);
    RL_ASSERT(!g.staleAfterClear);
    RL_ASSERT(!g.staleAfterReset);
    RL_ASSERT(!g.publishTaken);
    auto got = [&](int seq) {
      for (int i = 0; i < g.count; ++i)
        if (g.delivered[i] == seq) return true;
      return false;
    };
    for (int seq = 1; seq < kMaxSeq; ++seq)
      if (g.cancelled[seq]) RL_ASSERT(!got(seq)); // a cancel publishes nothing
    switch (S) {
    case Scenario::Publication:
    case Scenario::SetUp:
    case Scenario::Loan:
    case Scenario::LoanCancel:
      RL_ASSERT(g.count == 4);
      break;
    case Scenario::ConsumerReset:
    case Scenario::LoanConsumerReset:
      // Every block published once the reset was done arrives.
      for (int seq = 1; seq <= 4; ++seq)
        if (g.publishedAfterResetDone[seq]) RL_ASSERT(got(seq));
      break;
    case Scenario::ProducerClear:
    case Scenario::ClearArrive:
    case Scenario::LoanProducerClear:
      RL_ASSERT(got(3));
      break;
    }
  }
};

// Relacy prints the history of a failure only when output_history is false
// (it then runs the failing iteration again to collect it): so for the sound
// code, whose failure needs explaining, and not for a broken variant, whose
// rejection is expected. Either way the kind of failure is printed.
template <Scenario S, Broken B> bool Run(bool wantPass) {
  // Systematic within a bound of preemptions, then a random sample on top.
  rl::test_params bounded;
  bounded.search_type = rl::sched_bound;
  bounded.context_bound = 2;
  rl::test_params sampled;
  sampled.search_type = rl::sched_random;
  sampled.iteration_count = 200000;
  for (rl::test_params* params : {&bounded, &sampled}) {
    params->execution_depth_limit = 4000;
    params->output_history = !wantPass;
    if (!rl::simulate<Check<S, B>>(*params)) {
      std::printf("%s in iteration %llu\n", rl::test_result_str(params->test_result),
                  static_cast<unsigned long long>(params->stop_iteration));
      return false;
    }
  }
  return true;
}

struct Case {
  const char* scenario;
  const char* variant;
  bool (*run)(bool);
  bool sound;
};

#define QZ_CASE(s, scenarioName, b, variantName)                                                   \
  Case { scenarioName, variantName, &Run<Scenario::s, Broken::b>, Broken::b == Broken::None }

const Case kCases[] = {
    QZ_CASE(Publication, "publication", None, "sound"),
    QZ_CASE(ConsumerReset, "consumer-reset", None, "sound"),
    QZ_CASE(ProducerClear, "producer-clear", None, "sound"),
    QZ_CASE(ClearArrive, "clear-arrive", None, "sound"),
    QZ_CASE(SetUp, "set-up", None, "sound"),
    QZ_CASE(Loan, "loan", None, "sound"),
    QZ_CASE(LoanCancel, "loan-cancel", None, "sound"),
    QZ_CASE(LoanConsumerReset, "loan-consumer-reset", None, "sound"),
    QZ_CASE(LoanProducerClear, "loan-producer-clear", None, "sound"),
    // Each broken variant with the scenario that must catch it.
    QZ_CASE(Publication, "publication", RelaxedWriteIndexAcquire, "relaxed-write-index-acquire"),
    QZ_CASE(Publication, "publication", NoWakeFence, "no-wake-fence"),
    QZ_CASE(ProducerClear, "producer-clear", NoPark, "no-park"),
    QZ_CASE(ConsumerReset, "consumer-reset", RelaxedWriteIndexAcquire,
            "relaxed-write-index-acquire"),
    QZ_CASE(ConsumerReset, "consumer-reset", NoWakeFence, "no-wake-fence"),
    QZ_CASE(Publication, "publication", RelaxedPublication, "relaxed-publication"),
    QZ_CASE(Loan, "loan", RelaxedPublication, "relaxed-publication"),
    QZ_CASE(Loan, "loan", PublishBeforeFill, "publish-before-fill"),
    QZ_CASE(Loan, "loan", NoWakeFence, "no-wake-fence"),
    QZ_CASE(LoanCancel, "loan-cancel", CancelPublishes, "cancel-publishes"),
    QZ_CASE(LoanConsumerReset, "loan-consumer-reset", RelaxedWriteIndexAcquire,
            "relaxed-write-index-acquire"),
    QZ_CASE(LoanProducerClear, "loan-producer-clear", NoPark, "no-park"),
};

} // namespace

// ring_relacy_test SCENARIO VARIANT: 0 when the sound code passes the
// scenario or a broken variant fails it; "list" prints the cases.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const Case& c : kCases) std::printf("%s %s\n", c.scenario, c.variant);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCENARIO VARIANT | list\n", argv[0]);
    return 2;
  }
  for (const Case& c : kCases) {
    if (std::strcmp(c.scenario, argv[1]) != 0 || std::strcmp(c.variant, argv[2]) != 0) continue;
    const bool passed = c.run(c.sound);
    if (c.sound) {
      std::printf("%s %s: %s\n", c.scenario, c.variant, passed ? "passes" : "FAILS");
      return passed ? 0 : 1;
    }
    std::printf("%s %s: %s\n", c.scenario, c.variant,
                passed ? "NOT CAUGHT by the checker" : "caught, as it must be");
    return passed ? 1 : 0;
  }
  std::fprintf(stderr, "no case %s %s\n", argv[1], argv[2]);
  return 2;
}
