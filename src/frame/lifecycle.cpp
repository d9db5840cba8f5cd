#include "frame/lifecycle.h"

#include "frame/log.h"

#include <new>

#include "platform/fork.h"
#include "platform/platform.h"

namespace {
// The innermost call open on this thread, of any endpoint; each call points
// to the one it is nested in. Only its own thread reads or writes it. A plain
// pointer: no thread-local here may have a destructor (the Windows build's
// emulated thread-local storage may run it on storage already freed).
thread_local const Lifecycle::Call* t_innermost = nullptr;

// The innermost listener call in progress on this thread, of any endpoint.
// Only its own thread reads or writes it; a plain pointer for the same reason.
thread_local const Lifecycle::ListenerCall* t_listening = nullptr;

// Set on a worker that EndWorker let go (its endpoint was freed by its own
// last call): it ends its thread together with its hold on the library.
// Only its own thread reads or writes it.
thread_local bool t_workerLetGo = false;

// While the endpoint's destructor runs, nothing it calls may free it again:
// the count is parked far from zero.
constexpr unsigned kFreeing = 1u << 30;
} // namespace

#if defined(QZCOMM_LIFECYCLE_CHECKS)
void LifecycleCheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: lifecycle check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
#endif

void* Lifecycle::HoldLibrary() noexcept { return PlatHoldLibrary(); }

void Lifecycle::LetGoLibrary(void* library) noexcept { PlatEndThreadWithLibrary(library, FALSE); }

void Lifecycle::EndWorkerThread(void* library) noexcept {
  // A worker still attached is joined by a host thread inside a call of the
  // library, which keeps it loaded until the join has returned.
  PlatEndThreadWithLibrary(library, t_workerLetGo ? TRUE : FALSE);
}

// The process's endpoints and the fork handlers that bring them into a
// child's terms (see Lifecycle::Inherited). The list's lock is taken by the
// prepare handler, and with it every endpoint's m_lock (held only for
// moments, never across a wait, and never while the list's lock is wanted),
// so the child finds neither half changed and can give both back: the
// forking thread holds them. Made at load, with the handlers, before any
// thread of the host calls in; never destroyed, as an endpoint may be freed
// after the exit-time destructors have run.
struct LifecycleForks {
  std::mutex lock;
  Lifecycle* first = nullptr;

  static LifecycleForks& Get() {
    static LifecycleForks* const forks = Make();
    return *forks;
  }
  static LifecycleForks* Make() {
    auto* forks = new LifecycleForks; // NOLINT(cppcoreguidelines-owning-memory)
    (void)PlatAtFork(Prepare, Parent, Child);
    return forks;
  }
  static void Prepare() {
    LifecycleForks& f = Get();
    f.lock.lock();
    for (Lifecycle* l = f.first; l != nullptr; l = l->m_nextLife) l->m_lock.lock();
  }
  static void Parent() {
    LifecycleForks& f = Get();
    for (Lifecycle* l = f.first; l != nullptr; l = l->m_nextLife) l->m_lock.unlock();
    f.lock.unlock();
  }
  static void Child() {
    LifecycleForks& f = Get();
    for (Lifecycle* l = f.first; l != nullptr; l = l->m_nextLife) {
      l->AdoptAfterForkLocked();
      l->m_lock.unlock();
    }
    f.lock.unlock();
  }
};

namespace {
[[maybe_unused]] const LifecycleForks* const g_forksLoaded = &LifecycleForks::Get();
} // namespace

void Lifecycle::Register() {
  LifecycleForks& f = LifecycleForks::Get();
  std::lock_guard<std::mutex> lock(f.lock);
  m_nextLife = f.first;
  if (f.first != nullptr) f.first->m_prevLife = this;
  f.first = this;
}

void Lifecycle::Unregister() {
  LifecycleForks& f = LifecycleForks::Get();
  std::lock_guard<std::mutex> lock(f.lock);
  if (m_prevLife != nullptr) {
    m_prevLife->m_nextLife = m_nextLife;
  } else {
    f.first = m_nextLife;
  }
  if (m_nextLife != nullptr) m_nextLife->m_prevLife = m_prevLife;
}

void Lifecycle::AdoptAfterForkLocked() {
  // Being freed by a thread of the parent: left as it is (that thread's
  // destructor is the parent's; the child never reaches the endpoint).
  if ((m_word.load(std::memory_order_relaxed) & kFreeing) != 0) return;
  // The calls open in the child are the forking thread's own: the others'
  // threads are not there to close theirs.
  unsigned own = 0;
  for (const Call* c = t_innermost; c != nullptr; c = c->m_outer)
    if (c->m_life == this) ++own;
  m_word.store((m_word.load(std::memory_order_relaxed) & kReleased) | own * kOneCall,
               std::memory_order_relaxed);
  m_listening.store(ListeningHere(), std::memory_order_relaxed);
  if (m_phase == Phase::Idle) return; // never started: nothing of it is the parent's
  m_inherited.store(true, std::memory_order_relaxed);
  // Every run the parent made ends for the child: a call of it that the
  // forking thread is inside leaves at its next look.
  m_token.store(m_token.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (m_thread.joinable()) {
    // The worker is no thread of the child: a join would wait for ever and
    // a detach would act on a thread the child does not have. The handle is
    // moved into storage that is never destroyed, which makes it forgotten.
    alignas(std::thread) unsigned char forgotten[sizeof(std::thread)];
    ::new (static_cast<void*>(forgotten)) std::thread(std::move(m_thread));
  }
  // A fork made on the worker itself (inside one of its listener calls)
  // leaves that thread in the child, where it is still the worker until its
  // loop ends.
  if (m_workerId != std::this_thread::get_id()) m_workerId = std::thread::id();
  m_joining = false;
  m_workerEnded = true;
  m_relaunch = false;
}

Lifecycle::~Lifecycle() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    QZ_LIFECYCLE_CHECK(!m_thread.joinable() && !m_joining);
  }
  Unregister();
}

Lifecycle::Call::Call(Lifecycle& life) noexcept : m_life(&life), m_outer(t_innermost) {
  life.m_word.fetch_add(kOneCall, std::memory_order_acq_rel); // [enter]
  t_innermost = this;
}

Lifecycle::Call::Call(Lifecycle& life, Adopt) noexcept : m_life(&life), m_outer(t_innermost) {
  t_innermost = this;
}

Lifecycle::Call::~Call() {
  t_innermost = m_outer;
  m_life->Leave();
}

Lifecycle::WorkerEnds::~WorkerEnds() {
  std::lock_guard<std::mutex> ended(m_life.m_lock);
  m_life.m_workerEnded = true;
  m_life.m_joined.notify_all();
}

Lifecycle::ListenerCall::ListenerCall(const Lifecycle& life) noexcept
    : m_life(&life), m_outer(t_listening) {
  life.m_listening.fetch_add(1, std::memory_order_seq_cst); // [listen_register]
  t_listening = this;
  m_allowed = (life.m_word.load(std::memory_order_seq_cst) & kReleased) == 0; // [listen_check]
}

Lifecycle::ListenerCall::~ListenerCall() {
  t_listening = m_outer;
  m_life->m_listening.fetch_sub(1, std::memory_order_seq_cst); // [listen_end]
  if ((m_life->m_word.load(std::memory_order_seq_cst) & kReleased) == 0) return;
  // Notified under the lock that the release's wait checks its condition
  // under, so the wake cannot fall between its check and its sleep. The
  // endpoint is alive: this runs inside a Call of it.
  std::lock_guard<std::mutex> lock(m_life->m_lock);
  m_life->m_listenersDone.notify_all();
}

unsigned Lifecycle::ListeningHere() const noexcept {
  unsigned mine = 0;
  for (const ListenerCall* c = t_listening; c != nullptr; c = c->m_outer)
    if (c->m_life == this) ++mine;
  return mine;
}

void Lifecycle::WaitForOtherListenerCalls() {
  const unsigned mine = ListeningHere();
  std::unique_lock<std::mutex> lock(m_lock);
  m_listenersDone.wait(lock, [&] { return m_listening.load(std::memory_order_seq_cst) <= mine; });
}

void Lifecycle::Leave() {
  // [leave] The last call of a released endpoint frees it. The mark is never
  // cleared and a call is opened only by a thread that holds the endpoint
  // (a host before its release, or a call already inside), so the count can
  // reach zero with the mark set exactly once.
  const unsigned before = m_word.fetch_sub(kOneCall, std::memory_order_acq_rel);
  if (before != (kOneCall | kReleased)) return;
  m_word.store(kFreeing | kReleased, std::memory_order_relaxed);
  std::shared_ptr<FreedSignal> waiter;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    waiter = std::move(m_waiter);
  }
  // [free] The destructor runs here, on whichever thread closed the last
  // call; nothing of this object is touched after it.
  m_free(m_endpoint);
  if (waiter != nullptr) {
    // Notified under the waiter's lock; the signal is this call's as well,
    // so a releasing thread that gave the wait up is no matter.
    std::lock_guard<std::mutex> lock(waiter->lock);
    waiter->done = true;
    waiter->freed.notify_all();
  }
}

bool Lifecycle::Inside() const noexcept {
  for (const Call* c = t_innermost; c != nullptr; c = c->m_outer)
    if (c->m_life == this) return true;
  return false;
}

bool Lifecycle::Nested() const noexcept {
  int open = 0;
  for (const Call* c = t_innermost; c != nullptr; c = c->m_outer)
    if (c->m_life == this && ++open > 1) return true;
  return false;
}

bool Lifecycle::TakeRelaunch(unsigned* token) {
  // [take_relaunch]
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_relaunch) return false;
  m_relaunch = false;
  *token = m_relaunchToken;
  if (Token() != m_relaunchToken) return false;
  m_workerToken = m_relaunchToken;
  return true;
}

bool Lifecycle::OnWorker() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_workerId != std::thread::id() && m_workerId == std::this_thread::get_id();
}

Lifecycle::Phase Lifecycle::CurrentPhase() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_phase;
}

unsigned Lifecycle::BeginStart() {
  std::lock_guard<std::mutex> lock(m_lock);
  // From any phase: a first start, a restart after Stop, a Start that ends
  // the running run, or one made inside a listener call of another Start or
  // Stop on this thread (which then loses its token).
  m_phase = Phase::Starting;
  const unsigned token = m_token.load(std::memory_order_relaxed) + 1;
  m_token.store(token, std::memory_order_release);
  NoteForeignLocked(token);
  return token;
}

bool Lifecycle::EndStart(unsigned token, bool ok) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (Token() != token) return false;
  QZ_LIFECYCLE_CHECK(m_phase == Phase::Starting);
  m_phase = ok ? Phase::Running : Phase::Stopped;
  return true;
}

unsigned Lifecycle::BeginStop() {
  std::lock_guard<std::mutex> lock(m_lock);
  // From any phase: a Stop is valid at any time, also beside another Stop
  // or inside one of its listener calls.
  m_phase = Phase::Stopping;
  const unsigned token = m_token.load(std::memory_order_relaxed) + 1;
  m_token.store(token, std::memory_order_release);
  NoteForeignLocked(token);
  return token;
}

void Lifecycle::NoteForeignLocked(unsigned token) {
  if (m_workerId == std::thread::id() || m_workerId != std::this_thread::get_id())
    m_foreignToken = token;
}

bool Lifecycle::MayRelaunch() const {
  // [may_relaunch]
  std::lock_guard<std::mutex> lock(m_lock);
  return m_foreignToken <= m_workerToken;
}

void Lifecycle::EndStop(unsigned token) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (Token() != token) return;
  QZ_LIFECYCLE_CHECK(m_phase == Phase::Stopping);
  m_phase = Phase::Stopped;
}

bool Lifecycle::HasWorker() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_thread.joinable() || m_joining;
}

bool Lifecycle::WorkerEnded() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_workerEnded;
}

bool Lifecycle::JoinWorker() {
  // A thread inside a listener call of this endpoint gives way once the
  // endpoint is released: that release (made inside a listener call of the
  // worker, say) waits for this thread's listener call, which would wait
  // here for the worker. The worker is then left to whichever thread ends it
  // next, at the latest the endpoint's destructor, which runs when no call
  // (and so no listener call) is left.
  const bool mayGiveWay = ListeningHere() > 0;
  const auto givesWay = [&] { return mayGiveWay && Released(); };
  std::unique_lock<std::mutex> lock(m_lock);
  // A join on the worker itself would wait for ever.
  QZ_LIFECYCLE_CHECK(m_workerId == std::thread::id() || m_workerId != std::this_thread::get_id());
  for (;;) {
    if (givesWay()) return false; // [join_give_way]
    if (!m_joining) break;
    // [join_wait] One joiner at a time: the others wait for it, and take the
    // join over should it give way.
    m_joined.wait(lock, [&] { return !m_joining || givesWay(); });
  }
  if (!m_thread.joinable()) return false;
  // A worker that serves the current token belongs to a run nobody has
  // ended: a Start on another thread launched it after this caller's own
  // Start or Stop had moved the token (and lost it to that Start). It is not
  // this caller's to wait for; it would serve on for ever.
  if (m_workerToken == Token()) return false; // [join] (a later run's worker)
  // [join] The worker's loop ends first (signalled under the lock), then its
  // thread is joined: only the first wait can be given up.
  m_joining = true;
  m_joined.wait(lock, [&] { return m_workerEnded || givesWay(); });
  if (!m_workerEnded) {
    m_joining = false; // [join_give_way]
    m_joined.notify_all();
    return false;
  }
  std::thread worker = std::move(m_thread);
  lock.unlock();
  worker.join();
  lock.lock();
  m_joining = false;
  m_workerId = std::thread::id();
  m_joined.notify_all();
  return true;
}

bool Lifecycle::EndWorker() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_workerId != std::thread::id() && m_workerId == std::this_thread::get_id()) {
      // [let_go] The worker's own last call freed the endpoint: it cannot
      // wait for itself, and touches nothing of the endpoint from here on.
      QZ_LIFECYCLE_CHECK(!m_joining && (m_thread.joinable() || Inherited()));
      // (In a child made by fork on the worker, its handle is forgotten.)
      if (m_thread.joinable()) m_thread.detach();
      m_workerId = std::thread::id();
      t_workerLetGo = true;
      return true;
    }
  }
  return JoinWorker();
}

void* Lifecycle::Destroy(unsigned flags) {
  IQZComm* const self = m_endpoint;
  if ((flags & 1) != 0) {
    Release();
  } else {
    self->Stop();
  }
  return self;
}

void Lifecycle::Release() {
  const bool inside = Inside();
  // Copied now: once this release's call has closed, the endpoint may be gone.
  const bool serverLines = m_serverLines;
  std::shared_ptr<FreedSignal> signal;
  if (!inside) {
    try {
      signal = std::make_shared<FreedSignal>();
    } catch (...) {
      // No memory for the signal: the free is left to the last call, unwaited.
    }
  }
  {
    // The release is a call of its own, so the endpoint outlives its steps.
    Call self(*this);
    const unsigned before = m_word.fetch_or(kReleased, std::memory_order_seq_cst); // [release]
    if ((before & kReleased) != 0) return; // released already: that release carries it out
    {
      // A join on a thread inside a listener call of this endpoint gives way
      // now (see JoinWorker).
      std::lock_guard<std::mutex> lock(m_lock);
      m_joined.notify_all();
    }
    // The endpoint's own Stop: it ends the worker (joining it from a host
    // thread outside the worker), ends a waiting Send, and gives up the
    // transport. Its log lines go to standard output only now.
    try {
      m_endpoint->Stop();
    } catch (...) {
      // An endpoint's Stop reports its own failures; nothing may leave a
      // release.
    }
    // Listener calls that registered before the mark may still be on their
    // way into the listener (a log line held in its standard output write)
    // or inside it; the Stop has ended their waits on the endpoint. Once
    // they are done none begins again, and the host may free its listener.
    // This thread's own listener calls are left out: they are its callers.
    // A join on a thread inside one of them gives way (see JoinWorker).
    WaitForOtherListenerCalls(); // [wait_listeners]
    if (signal != nullptr) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_waiter = signal;
    }
  } // [leave] the last call to close frees the endpoint, maybe this one
  if (signal == nullptr) return;
  // [wait_freed] Outside every call of this endpoint on this thread: the
  // other calls still inside leave soon (Stop ended their waits). One whose
  // thread vanished inside it never does: past the bound the endpoint is
  // left allocated for it (a call that does leave later still frees it) and
  // nothing of it is touched here.
  std::unique_lock<std::mutex> lock(signal->lock);
  if (signal->freed.wait_for(lock, kOtherCallsBound, [&] { return signal->done; })) return;
  lock.unlock();
  const char* const text = "QZComm_Release calls of other threads have not left after %d ms, "
                           "the endpoint is left allocated for them\n";
  const int ms = static_cast<int>(kOtherCallsBound.count());
  if (serverLines) {
    ServerLog(nullptr, LOG_ERROR, text, ms);
  } else {
    ClientLog(nullptr, LOG_ERROR, text, ms);
  }
}
