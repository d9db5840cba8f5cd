// Short busy waits for the endpoints' poll loops.
//
// A loop that polls with a 1 ms sleep costs almost nothing idle but adds up
// to a timer period (about 1.07 ms on Linux, 15.6 ms on Windows) to every
// hand-over, and caps a ring at one block per period. Right after work the
// next piece of work usually follows within microseconds, so the loops first
// spin briefly with a pause instruction, then yield the processor a few
// times, and only then fall back to their bounded sleep. An idle endpoint
// pays for one short spin after its last piece of work and then sleeps as
// before.
//
// Nothing here reaches the OS: the pause is a processor hint and the yield
// is the standard library's.
#ifndef QZCOMM_PLATFORM_SPIN_WAIT_H
#define QZCOMM_PLATFORM_SPIN_WAIT_H

#include <atomic>
#include <chrono>
#include <thread>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

// Tells the processor that this is a spin-wait loop: on x86 the pause
// instruction, which saves power and leaves the core's resources to its
// sibling hyper-thread. Elsewhere a compiler barrier, so the loop still
// re-reads what it tests.
inline void PlatCpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The spin-then-yield part of one wait. Each time the caller's test finds
// nothing to do it calls Wait(): true means the pause was spent here (spinning
// or yielding) and the caller tests again at once; false means the budget is
// used up and the caller sleeps as it would without this. Reset() after work,
// so the next wait starts with a spin again. Owned by one thread.
//
// Two sides that each spin briefly and then sleep can fall into step: each
// wakes, finds work the other left, finishes it within its spin and goes to
// sleep just before the other wakes. Work then moves once per sleep period.
// So when work turns up only after a sleep, the next wait spins for
// `longSpin` instead, longer than one sleep, which catches the other side's
// next wake and puts both back to spinning. A side whose peer is merely slow
// gains nothing from that: each long spin that finds nothing doubles the
// number of such wake-ups (up to 64) that go without one.
class SpinThenSleep {
public:
  SpinThenSleep(std::chrono::microseconds spinFor, int yields,
                std::chrono::microseconds longSpin = std::chrono::microseconds{0})
      : m_spinFor(spinFor), m_longSpin(longSpin), m_yields(yields) {}

  bool Wait() {
    const auto now = std::chrono::steady_clock::now();
    if (!m_started) {
      m_started = true;
      m_inLong = m_nextLong;
      m_nextLong = false;
      m_spinEnd = now + (m_inLong ? m_longSpin : m_spinFor);
    }
    if (now < m_spinEnd) {
      // A few pauses between tests: the test itself reads shared words, and
      // hammering them only slows the other side's writes.
      for (int i = 0; i < kPausesPerTest; ++i) PlatCpuPause();
      return true;
    }
    if (m_inLong) {
      // The long spin found nothing: the other side is busy, not asleep.
      m_inLong = false;
      m_skipSpan = m_skipSpan == 0 ? 1 : (m_skipSpan < kMaxSkip ? m_skipSpan * 2 : kMaxSkip);
      m_skipLeft = m_skipSpan;
    }
    if (m_yielded < m_yields) {
      ++m_yielded;
      std::this_thread::yield();
      return true;
    }
    m_slept = true;
    return false;
  }

  void Reset() {
    if (m_inLong) m_skipSpan = 0; // a long spin caught the other side
    if (m_slept && m_longSpin > m_spinFor) {
      if (m_skipLeft > 0)
        --m_skipLeft;
      else
        m_nextLong = true;
    }
    m_started = false;
    m_inLong = false;
    m_slept = false;
    m_yielded = 0;
  }

private:
  static constexpr int kPausesPerTest = 8;
  static constexpr int kMaxSkip = 64;
  std::chrono::microseconds m_spinFor;
  std::chrono::microseconds m_longSpin;
  int m_yields;
  bool m_started = false;
  std::chrono::steady_clock::time_point m_spinEnd{};
  int m_yielded = 0;
  // Whether this wait has ended in the caller's sleep, whether its spin is a
  // long one, and whether the next wait's will be.
  bool m_slept = false;
  bool m_inLong = false;
  bool m_nextLong = false;
  // Wake-ups with work still to go without a long spin, and how many the
  // last failed long spin set.
  int m_skipLeft = 0;
  int m_skipSpan = 0;
};

// The wait of a socket worker after a delivery: spin only while spinning pays.
//
// Right after a delivery the next data (the reply to a request the host sent
// from its listener call, the next chunk of a stream) often comes within
// microseconds, and catching it in a spin saves the wake-up from a blocked
// wait. But where the threads outnumber the cores (nine clients in
// request/response beside their server on a small machine), or where the
// scheduler has put both ends on one core, the peer can only answer once the
// spinner gives the core up: every spin then runs to its end for nothing and
// takes the processor the other side needs.
//
// So the spin yields the processor between its tests: a peer (or any other
// thread) waiting for this core runs at once, and a spin on a core of its own
// costs only the call. And each spin is a trial. One that catches data within `maxSpin` is a hit.
// One that runs out is a miss, and so is one during which this thread lost
// its core for a while (a step between two tests took more than a quarter of
// the spin): another thread wanted that core, and what was found afterwards
// is not the spin's doing. After a miss the next `skip` waits block at once,
// without even a first test, and `skip` doubles with each further miss (up
// to kMaxSkip); a hit halves it. Spinning thus stays on only while at least
// half of the spins tried catch something, and a side whose spins keep
// missing tries one in kMaxSkip + 1 waits, so it notices when spinning pays
// again. Only whether the caller tests again at once or blocks in its own
// bounded wait depends on this, never what it delivers.
//
// Use: Found() each time a test found data, before handing it on; its result
// says whether the next wait begins with a test at once (true) or blocks at
// once (false). While spinning, Wait() each time a test found nothing: true
// means test again at once, false means block. Owned by one thread.
class AdaptiveSpin {
public:
  static constexpr int kMaxSkip = 256;

  explicit AdaptiveSpin(std::chrono::microseconds maxSpin) : m_maxSpin(maxSpin) {}

  bool Found() {
    if (m_spinning) {
      // A hit: spinning caught the data.
      m_skipSpan /= 2;
    }
    m_started = false;
    m_spinning = false;
    if (m_skipLeft > 0) {
      --m_skipLeft;
      return false;
    }
    m_spinning = m_maxSpin.count() > 0;
    return m_spinning;
  }

  bool Wait() {
    if (!m_spinning) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!m_started) {
      // The spin is timed from the first test that found nothing, so a long
      // listener call in between does not use it up.
      m_started = true;
      m_spinEnd = now + m_maxSpin;
      m_last = now;
    }
    const bool preempted = now - m_last > m_maxSpin / 4;
    m_last = now;
    if (now < m_spinEnd && !preempted) {
      // A yield between tests rather than pauses: where the peer waits for
      // this very core it runs at once (and answers), where nothing else
      // waits it returns at once.
      std::this_thread::yield();
      return true;
    }
    // A miss: the data did not come within the spin, or not thanks to it.
    m_spinning = false;
    m_skipSpan = m_skipSpan == 0 ? 1 : (m_skipSpan < kMaxSkip ? m_skipSpan * 2 : kMaxSkip);
    m_skipLeft = m_skipSpan;
    return false;
  }

  // How many of the coming waits block at once.
  int SkipsLeft() const { return m_skipLeft; }

private:
  const std::chrono::microseconds m_maxSpin;
  // Whether the current wait spins, and once its first test found nothing,
  // when the spin ends and when the last test was.
  bool m_spinning = false;
  bool m_started = false;
  std::chrono::steady_clock::time_point m_spinEnd{};
  std::chrono::steady_clock::time_point m_last{};
  // Waits still to block at once, and how many the last miss set.
  int m_skipLeft = 0;
  int m_skipSpan = 0;
};

#endif // QZCOMM_PLATFORM_SPIN_WAIT_H
