// The lifecycle of one endpoint: the one place that answers "is it running",
// "who may wait for the worker", "may the listener still be called" and
// "when is the object freed". Every endpoint holds one as a member.
//
// Phases, each entered by one function that checks where it comes from:
//
//   Idle --BeginStart--> Starting --EndStart--> Running
//     ^                   |   ^                   |
//     |              EndStart(failed)   BeginStart (a Start that ends a run)
//     |                   v   |                   |
//   Stopped <--EndStop-- Stopping <--BeginStop----+   (BeginStop from any phase)
//
// plus the released mark, set once by QZComm_Release and never cleared.
//
// The generation token. BeginStart and BeginStop (a release stops too) each
// make a new token. A Start keeps the one it made; when a listener call inside
// that Start (a log line, the client's OnConnect) starts or stops the endpoint
// again, the token has moved on and the outer Start launches nothing and
// leaves the endpoint as the inner call made it. The worker serves while the
// token it was launched with is current, and a waiting ring Send waits while
// the token of its run is current: moving the token is how Stop reaches both.
//
// Calls inside. Every slot and the worker's loop open a Call for their whole
// length; the count is one atomic word, as cheap as an atomic increment. The
// endpoint is freed in exactly one place: when the last Call of a released
// endpoint closes. A release outside any call of this endpoint on its thread
// stops the endpoint (joining the worker), then waits until that free has
// happened; a release inside a call (a listener call made by a slot on this
// thread, or by the worker) stops without waiting for anything and leaves
// the free to whichever call closes last. From the release on, no listener
// call is begun on any path: the endpoint's log lines go to standard output
// only.
//
// The worker is known by its thread id. Only a thread that is not the worker
// waits for it (JoinWorker), one at a time; a second thread that asks waits
// for the first joiner instead. A worker whose endpoint is freed by the
// worker's own last Call is let go (detached): it touches nothing of the
// endpoint after that Call has closed.
//
// The model of this protocol is tests/frame/lifecycle_model.py; a step name
// in square brackets in a comment here or in lifecycle.cpp is that model's
// step. It covers the listener calls in progress and the release's wait for
// them, the join that gives way to that wait, and the ring reader's relaunch.
#ifndef QZCOMM_FRAME_LIFECYCLE_H
#define QZCOMM_FRAME_LIFECYCLE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qzcomm.h"

// The transition checks: live in the sanitizer configurations (which define
// QZCOMM_LIFECYCLE_CHECKS), compiled out in the release build.
#if defined(QZCOMM_LIFECYCLE_CHECKS)
#define QZ_LIFECYCLE_CHECK(cond)                                                                   \
  ((cond) ? (void)0 : LifecycleCheckFailed(#cond, __FILE__, __LINE__))
[[noreturn]] void LifecycleCheckFailed(const char* what, const char* file, int line);
#else
#define QZ_LIFECYCLE_CHECK(cond) ((void)0)
#endif

class Lifecycle {
public:
  enum class Phase : int { Idle, Starting, Running, Stopping, Stopped };
  using Free = void (*)(IQZComm* endpoint);

  // `free` destroys and frees `endpoint`; it runs once, when the last call of
  // the released endpoint closes. `serverLines`: the endpoint logs on the
  // server channel (the release's own line goes there).
  Lifecycle(IQZComm* endpoint, Free free, bool serverLines = false)
      : m_endpoint(endpoint), m_free(free), m_serverLines(serverLines) {
    Register();
  }

  // How long a Stop or a release waits for the calls of other threads that
  // it has ended to leave: they leave within moments, unless their thread
  // has vanished inside the call (a process that ends while a host DLL stops
  // or releases the endpoint from its DllMain: Windows has ended every other
  // thread by then). Past it the wait gives up with a line, and what those
  // calls hold is left allocated, never freed under them.
  static constexpr std::chrono::milliseconds kOtherCallsBound{5000};
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();

  // One call inside the endpoint, open for the call's whole length on the
  // thread that opened it. [enter] and [leave] in the model.
  class Call {
  public:
    explicit Call(Lifecycle& life) noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    friend class Lifecycle;
    struct Adopt {};
    // For the worker: takes over the count that Launch opened for it.
    Call(Lifecycle& life, Adopt) noexcept;
    Lifecycle* const m_life;
    const Call* const m_outer;
  };

  // One listener call in progress on this thread, from before its check of
  // the released mark until the call has returned: [listen_register], then
  // [listen_check], and [listen_end] as it ends. A release waits until no
  // other thread holds one, so no listener call begins after QZComm_Release
  // has returned. Lives on its thread's stack, inside a Call of the same
  // endpoint.
  class ListenerCall {
  public:
    explicit ListenerCall(const Lifecycle& life) noexcept;
    ~ListenerCall();
    ListenerCall(const ListenerCall&) = delete;
    ListenerCall& operator=(const ListenerCall&) = delete;
    // False when the endpoint was released before this call registered.
    bool Allowed() const noexcept { return m_allowed; }

  private:
    friend class Lifecycle;
    const Lifecycle* const m_life;
    const ListenerCall* const m_outer;
    bool m_allowed = false;
  };
  // What Use hands out: the listener (null once released) together with the
  // registration of the call. Kept for the whole listener call: as the
  // variable of an `if`, or as a temporary argument of a log line (which
  // holds it across the standard output write [log_write] and OnLog). The
  // call itself, made through it, is [listener].
  template <class Listener> class Using : private ListenerCall {
  public:
    Using(const Lifecycle& life, Listener* listener) noexcept
        : ListenerCall(life), m_listener(Allowed() ? listener : nullptr) {}
    operator Listener*() const noexcept { return m_listener; }
    Listener* operator->() const noexcept { return m_listener; }

  private:
    Listener* const m_listener;
  };

  // True from the release on. A listener is called only while this is false.
  bool Released() const noexcept {
    return (m_word.load(std::memory_order_acquire) & kReleased) != 0;
  }
  // The listener to call now: `listener`, or null once released.
  template <class Listener> Using<Listener> Use(Listener* listener) const noexcept {
    return Using<Listener>(*this, listener);
  }
  // Whether this thread has a call of this endpoint open.
  bool Inside() const noexcept;
  // Whether this thread is the endpoint's worker (its listener calls included).
  bool OnWorker() const;
  // Whether this thread has more than one call of this endpoint open: the
  // caller runs inside a listener call of another of its calls.
  bool Nested() const noexcept;

  // The token now. Read by the worker and by a waiting Send.
  unsigned Token() const noexcept { return m_token.load(std::memory_order_acquire); }
  bool IsCurrent(unsigned token) const noexcept { return Token() == token; }
  Phase CurrentPhase() const;

  // [begin_start] Any phase -> Starting (a Stop of another thread still in
  // Stopping loses its token and leaves the phase to this Start: it joins
  // no worker this Start launches); a new token, which the Start keeps. What
  // the run will hold is installed before the Start checks its token again
  // ([publish], [publish_check]), so a Stop on another thread either takes
  // it ([take]) or the Start sees that Stop's token and gives back what it
  // made itself ([withdraw]): nothing is left that nobody gives back. Which
  // of the two wins is not settled: a Stop that lost its token may still
  // take what this Start installed (its worker then serves nothing until the
  // next Stop), and the TCP client's Start does not withdraw. The host
  // serialises Start and Stop on one endpoint; run at once they are kept
  // from crashing, hanging and leaking only.
  unsigned BeginStart();
  // [end_start] Starting -> Running (ok) or Stopped (failed), only while
  // `token` is current; false when a call inside the Start moved it on.
  bool EndStart(unsigned token, bool ok);
  // [launch] Starts `body` on the worker thread and ends the Start (Starting
  // -> Running), only while `token` is current and no worker is attached;
  // false, launching nothing, when the token has moved on or the endpoint is
  // released. Called on the worker itself (a Start inside one of its listener
  // calls), it hands the run to that worker instead (see TakeRelaunch). The worker runs
  // inside a Call of its own, opened here. Throws what std::thread throws
  // (the phase then stays Starting).
  template <class Body> bool Launch(unsigned token, Body body);
  // [begin_stop] Any phase -> Stopping; a new token, so the worker and a
  // waiting Send end. Returns the Stop's token.
  unsigned BeginStop();
  // [end_stop] Stopping -> Stopped while `token` is current.
  void EndStop(unsigned token);

  // For the worker, as its run ends: true, with the new token, when a Start
  // made inside one of its own listener calls has handed it the next run.
  bool TakeRelaunch(unsigned* token);
  // On the worker: whether a Start made here may hand the worker a new run
  // (no other thread has begun to end the worker's run).
  bool MayRelaunch() const;
  // Whether a worker was launched and not yet joined or let go.
  bool HasWorker();
  // Whether an attached worker has left its loop by itself.
  bool WorkerEnded();
  // [join] Waits for the worker to end. Never on the worker itself, nor for
  // a worker that serves the current token (a later Start on another thread
  // launched it: the caller's own Start or Stop has lost its token to that
  // Start). A second caller while a join runs waits for that one. On a thread inside a
  // listener call of this endpoint it gives way (false, the worker left
  // attached) once the endpoint is released: the release waits for that
  // listener call. True when this call took a worker off (its run's
  // resources are then this caller's to give back).
  bool JoinWorker();
  // For the endpoint's destructor: joins the worker, or on the worker itself
  // (its last Call freed the endpoint) lets it go. True when a worker was
  // taken off.
  bool EndWorker();

  // [release] QZComm_Release: marks the endpoint released and stops it with
  // its own Stop; outside a call of this endpoint it then waits until the
  // endpoint has been freed.
  void Release();
  // Slot 9 of every endpoint: bit 0 of `flags` releases as QZComm_Release
  // does; without it the endpoint is only stopped. Returns the endpoint's
  // address, as a deleting destructor of Microsoft's ABI does.
  void* Destroy(unsigned flags);

  // A process made by fork (without exec) inherits every endpoint of its
  // parent as it stood, but none of the parent's threads: not the worker,
  // nor any host thread that was inside a call. A fork handler (made at
  // load, see lifecycle.cpp) therefore brings each endpoint into the child's
  // terms before fork returns there: the calls and listener calls counted
  // are the forking thread's own, the worker is forgotten (neither joined
  // nor detached: it is no thread of the child), the token moves on, so
  // every run the parent made has ended as far as the child can see, and an
  // endpoint that was ever started is marked inherited. An inherited
  // endpoint is its parent's: its slots refuse what would move data or
  // start a run, and its Stop and release abandon what the run holds
  // (Abandon), touching nothing the parent shares with the child. Set in the
  // child's fork handler alone, before any other thread of the child
  // exists; read by every slot of the endpoint. Never cleared.
  bool Inherited() const noexcept { return m_inherited.load(std::memory_order_relaxed); }
  // On the worker, as one of its listener calls returns: true in a child
  // made by fork inside that call (the worker's thread is then the forking
  // thread, the child's only one; in the parent it is always false). The
  // run has ended for the child: from here the worker makes no further
  // listener call and takes no lock but this class's own (a thread of the
  // parent may have held one at the fork); it unwinds straight out of its
  // loop. Checked at each point where a listener call of the worker has
  // returned, before anything else.
  bool WorkerLeftByFork() const noexcept { return Inherited(); }
  // For the inherited endpoint's Stop and release: true for the one call
  // that abandons the run's resources. The endpoint's own locks may have been
  // held by a thread of the parent at the fork, and stay taken in the child:
  // that call works without them, so no other call may touch those
  // resources meanwhile (the slots of an inherited endpoint do not).
  bool ClaimAbandon() noexcept { return !m_abandoned.exchange(true, std::memory_order_acq_rel); }

private:
  // The process's endpoints, for the fork handlers (lifecycle.cpp).
  friend struct LifecycleForks;
  void Register();
  void Unregister();
  // The child's fork handler, on this endpoint, with m_lock held.
  void AdoptAfterForkLocked();

  // The worker's hold on the library (see PlatHoldLibrary), taken by Launch
  // on the launching thread and given back as the worker's last act: by a
  // worker that was let go (EndWorker on itself) together with the end of
  // its thread, so that none of its instructions runs in a library the host
  // has unloaded meanwhile.
  static void* HoldLibrary() noexcept;
  static void LetGoLibrary(void* library) noexcept;
  static void EndWorkerThread(void* library) noexcept;

  // Bit 0 of m_word: released. The rest: twice the number of open calls.
  static constexpr unsigned kReleased = 1;
  static constexpr unsigned kOneCall = 2;

  void Leave();
  // Marks the worker's loop ended as it goes out of scope on the worker.
  struct WorkerEnds {
    explicit WorkerEnds(Lifecycle& life) noexcept : m_life(life) {}
    ~WorkerEnds();
    WorkerEnds(const WorkerEnds&) = delete;
    WorkerEnds& operator=(const WorkerEnds&) = delete;
    Lifecycle& m_life;
  };
  // "Locked": the caller holds m_lock, the one lock of this class.
  void NoteForeignLocked(unsigned token);
  // Waits until no thread but this one is inside a listener
  // call of this endpoint.
  void WaitForOtherListenerCalls();
  // How many listener calls of this endpoint this thread is inside.
  unsigned ListeningHere() const noexcept;
  // What a releasing thread outside every call waits on: shared by that
  // thread and the endpoint (m_waiter), signalled by the free. Shared, not on
  // the releasing thread's stack, as that thread gives the wait up after
  // kOtherCallsBound and the free may still come later. `done` is written
  // under `lock` by the thread whose call frees the endpoint (any host
  // thread, or the worker, including listener calls made on it) and read
  // under `lock` by the releasing thread.
  struct FreedSignal {
    std::mutex lock;
    std::condition_variable freed;
    bool done = false;
  };

  // Set at construction, never changed; read by the thread whose call frees
  // the endpoint.
  IQZComm* const m_endpoint;
  const Free m_free;
  // Set at construction, never changed; read by the releasing thread.
  const bool m_serverLines;
  // The count of open calls and the released mark. Written by every call's
  // open and close on any host thread and on the worker (its loop and the
  // slots called from its listener calls); the mark by QZComm_Release on any
  // host thread or on the worker inside a listener call. Read by Released()
  // on every thread that is about to call a listener. Read-modify-writes
  // with acq_rel only, so exactly one call sees the count reach zero with the
  // mark set and frees the endpoint, after every write of the other calls;
  // Released() loads with acquire.
  std::atomic<unsigned> m_word{0};
  // Written under m_lock by BeginStart and BeginStop on any host thread that
  // calls Start, Stop or QZComm_Release, and on the worker when a listener
  // call made on it calls one of them; store-release. Read without the lock
  // (load-acquire) by the worker once per pass and by a waiting ring Send on
  // any host thread, and under m_lock by Launch and EndStart.
  std::atomic<unsigned> m_token{0};
  // The number of listener calls in progress (ListenerCall), on any thread;
  // each adds itself and takes itself off. Sequentially consistent against
  // the released mark: a call that registers and then finds the mark clear
  // is seen by the release, which sets the mark and then reads this.
  mutable std::atomic<unsigned> m_listening{0};

  // Guards every member below. Never held across a listener call or a join.
  mutable std::mutex m_lock;
  // Signalled under m_lock by the joiner when its join is over or given up,
  // by the worker as its loop ends, and by a release as it sets the mark
  // (any host thread, or a listener call on the worker); waited on by the
  // joiner for the worker's end and by a second thread that asked to join
  // meanwhile (any host thread, also inside a listener call).
  std::condition_variable m_joined;
  // Signalled, under m_lock, by a listener call of a released endpoint as it
  // ends; a release waits on it for the other threads' listener calls.
  mutable std::condition_variable m_listenersDone;
  // Written by the transitions (BeginStart, EndStart, Launch, BeginStop,
  // EndStop) on any host thread and on the worker, including
  // listener calls made on it; read by CurrentPhase on any thread. Under
  // m_lock.
  Phase m_phase = Phase::Idle;
  // The worker. m_thread: written by Launch on the thread that calls Start (a
  // host thread: a Start on the worker hands the run over instead), taken out
  // by JoinWorker on a host thread or let go by EndWorker on the worker
  // itself; m_workerId: written by Launch, cleared by the joiner or by
  // EndWorker; read by OnWorker on every thread. Both under m_lock (the new
  // worker waits for the lock before its first step, so it sees them).
  std::thread m_thread;
  std::thread::id m_workerId;
  // True while a host thread joins a worker it has taken out of m_thread;
  // written by that joiner, read by HasWorker and a second joiner on any
  // thread, and by the transition checks. Under m_lock.
  bool m_joining = false;
  // Written by the worker as its loop ends, and cleared by Launch (the thread
  // that calls Start); read by WorkerEnded on any thread and by the joiner.
  // Under m_lock.
  bool m_workerEnded = false;
  // The stack signal of a release made outside every call, if any: written
  // by that releasing host thread, read by the thread whose call frees the
  // endpoint (any host thread, or the worker, including listener calls made
  // on it). Under m_lock.
  std::shared_ptr<FreedSignal> m_waiter;
  // A run that a Start made on the worker itself handed to the worker: it
  // goes on with this token instead of a new thread being launched. Written
  // by Launch on the worker (in a listener call made on it), read and
  // cleared by TakeRelaunch on the worker as its run ends. Under m_lock.
  bool m_relaunch = false;
  unsigned m_relaunchToken = 0;
  // The token the worker serves (written by Launch on the thread that calls
  // Start, and by TakeRelaunch on the worker), and the last token made by a
  // Start or Stop on a thread other than the worker (written by BeginStart
  // and BeginStop on that host thread): a relaunch is refused once such a
  // thread has begun to end the worker's run. Read by Launch and MayRelaunch
  // on the worker. Under m_lock.
  unsigned m_workerToken = 0;
  unsigned m_foreignToken = 0;
  // See Inherited and ClaimAbandon.
  std::atomic<bool> m_inherited{false};
  std::atomic<bool> m_abandoned{false};
  // The list of the process's endpoints: written by the constructor and the
  // destructor (any host thread, or the thread whose call frees the
  // endpoint) under the list's lock, and read under it by the fork handlers.
  Lifecycle* m_prevLife = nullptr;
  Lifecycle* m_nextLife = nullptr;
};

template <class Body> bool Lifecycle::Launch(unsigned token, Body body) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (Token() != token || Released()) return false;
  QZ_LIFECYCLE_CHECK(m_phase == Phase::Starting);
  if (m_workerId != std::thread::id() && m_workerId == std::this_thread::get_id()) {
    // A Start made inside one of the worker's own listener calls: the worker
    // cannot be joined, so it serves the new run itself once that call has
    // returned; unless another thread has begun to end the worker's run (it
    // waits to join the worker, which must therefore end).
    if (m_foreignToken > m_workerToken) return false;
    m_relaunch = true; // [relaunch]
    m_relaunchToken = token;
    m_phase = Phase::Running;
    return true;
  }
  QZ_LIFECYCLE_CHECK(!m_thread.joinable() && !m_joining);
  // The worker's call is counted before the thread exists, so the endpoint
  // cannot be freed before the worker has run.
  m_word.fetch_add(kOneCall, std::memory_order_acq_rel);
  // The worker keeps the library loaded until its very end: let go by a
  // release from inside its own listener call, it still runs after that
  // release has returned, and the host may unload the library at once.
  void* const library = HoldLibrary();
  try {
    m_thread = std::thread([this, library, b = std::move(body)]() mutable {
      {
        // Waits until Launch has stored the thread and its id, so that the
        // first listener call already knows it is on the worker.
        std::lock_guard<std::mutex> published(m_lock);
      }
      {
        // The body's captures go with this scope, before the thread's end.
        Body run = std::move(b);
        Call call(*this, Call::Adopt{});
        // The loop's end is marked also when the thread is ended inside a
        // listener call (pthread_exit unwinds through here), or a join would
        // wait for it for ever; before the Call closes, which may free us.
        // (Such a thread keeps its hold on the library: it stays loaded.)
        const WorkerEnds ends(*this);
        run();
      }
      // The endpoint may be freed by now: nothing of it is touched.
      EndWorkerThread(library);
    });
  } catch (...) {
    LetGoLibrary(library);
    m_word.fetch_sub(kOneCall, std::memory_order_acq_rel);
    throw;
  }
  m_workerId = m_thread.get_id();
  m_workerToken = token;
  m_workerEnded = false;
  m_phase = Phase::Running;
  return true;
}

#endif // QZCOMM_FRAME_LIFECYCLE_H
