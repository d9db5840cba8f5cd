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

#endif // QZCOMM_PLATFORM_SPIN_WAIT_H
