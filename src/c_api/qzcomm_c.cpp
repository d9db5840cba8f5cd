// The C interface: each handle owns one core endpoint and the listener that
// turns its calls into calls of the host's C callbacks. Built on qzcomm.h and
// the three exports alone, like any other host.
#include <qzcomm.h>
#include <qzcomm_c.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#if defined(__GLIBCXX__) && defined(__linux__)
#include <cxxabi.h>
#endif

#include "platform/fork.h"
#include "platform/thread_end.h"

static_assert(QZCOMM_OK == ERR_OK && QZCOMM_ERR_SOCKET == ERR_SOCKET &&
              QZCOMM_ERR_SETSOCKOPT == ERR_SETSOCKOPT && QZCOMM_ERR_BIND == ERR_BIND &&
              QZCOMM_ERR_LISTEN == ERR_LISTEN && QZCOMM_ERR_CONNECT == ERR_CONNECT &&
              QZCOMM_ERR_SHAREMEM == ERR_SHAREMEM && QZCOMM_ERR_RING_PARAM == ERR_RING_PARAM &&
              QZCOMM_ERR_RING_LOANED == ERR_RING_LOANED &&
              QZCOMM_ERR_RING_NO_LOAN == ERR_RING_NO_LOAN &&
              QZCOMM_ERR_RING_LENGTH == ERR_RING_LENGTH &&
              QZCOMM_ERR_RING_STOPPED == ERR_RING_STOPPED &&
              QZCOMM_ERR_SEND_PARAM == ERR_SEND_PARAM &&
              QZCOMM_ERR_CLIENT_CLOSED == ERR_CLIENT_CLOSED &&
              QZCOMM_ERR_CLIENT_ID == ERR_CLIENT_ID && QZCOMM_ERR_SEND_FAILED == ERR_SEND_FAILED);
static_assert(QZCOMM_STATE_IDLE == STATE_IDLE && QZCOMM_STATE_STARTING == STATE_STARTING &&
              QZCOMM_STATE_STARTED == STATE_STARTED && QZCOMM_STATE_STOPPED == STATE_STOPPED);
static_assert(QZCOMM_LOG_INFO == LOG_INFO && QZCOMM_LOG_ERROR == LOG_ERROR);
// The two headers are released together.
static_assert(QZCOMM_C_VERSION_MAJOR == QZCOMM_VERSION_MAJOR &&
              QZCOMM_C_VERSION_MINOR == QZCOMM_VERSION_MINOR &&
              QZCOMM_C_VERSION_PATCH == QZCOMM_VERSION_PATCH);

// A thread that a callback ends with pthread_exit (as an interpreter does to a
// thread that comes back to it while it shuts down) unwinds through these
// frames with glibc's forced unwind. It must pass through: a catch (...) that
// swallowed it would end the process ("exception not rethrown"). Every
// catch (...) below comes after this one.
#if defined(__GLIBCXX__) && defined(__linux__)
#define QZCOMM_C_PASS_THREAD_EXIT                                                                  \
  catch (abi::__forced_unwind&) {                                                                  \
    throw;                                                                                         \
  }
#else
#define QZCOMM_C_PASS_THREAD_EXIT
#endif

namespace {

// A C++ host's callback that throws must not unwind into the core library,
// whose worker would end the process. The exception is dropped with a line
// on standard error, the one thing that can still be done here.
void CallbackThrew(const char* which) noexcept {
  std::fprintf(stderr, "qzcomm_c: an exception left the %s callback and was dropped\n", which);
}

// Set by the first message any endpoint of this interface raises, on any
// thread; read by qzcomm_set_log_output, which then knows the library has
// read its standard output switch. Relaxed: it orders nothing else.
std::atomic<bool> g_messageSeen{false};

// The last error message of one endpoint, for qzcomm_last_error. Written by
// OnLog on whichever thread raised the message and by qzcomm_start on the
// host thread, read by the host on any thread: all under `lock_`.
class LastError {
public:
  void Keep(const char* text) noexcept {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n >= sizeof text_) n = sizeof text_ - 1;
    try {
      const std::lock_guard<std::mutex> guard(lock_);
      std::memcpy(text_, text, n);
      text_[n] = '\0';
      length_ = static_cast<int>(n);
    } catch (...) {
      // A lock that cannot be taken costs the message, not the call.
    }
  }
  void Forget() noexcept {
    try {
      const std::lock_guard<std::mutex> guard(lock_);
      length_ = 0;
      text_[0] = '\0';
    } catch (...) {
    }
  }
  int Copy(char* buf, int len) noexcept {
    try {
      const std::lock_guard<std::mutex> guard(lock_);
      if (buf != nullptr && len > 0) {
        const int n = length_ < len ? length_ : len - 1;
        std::memcpy(buf, text_, static_cast<std::size_t>(n));
        buf[n] = '\0';
      }
      return length_;
    } catch (...) {
      if (buf != nullptr && len > 0) buf[0] = '\0';
      return 0;
    }
  }

private:
  std::mutex lock_;
  // The core formats every message into 1024 bytes, its zero included.
  char text_[1024] = "";
  int length_ = 0;
};

// Calls of the host into this interface running on this thread. A callback
// made where it is 0 comes from a thread of the library (a worker or a
// reader), one where it is above 0 from inside a host's own call on a host
// thread. Per thread, so no ordering is needed.
thread_local int tHostCalls = 0;

class HostCall {
public:
  HostCall() { ++tHostCalls; }
  ~HostCall() { --tHostCalls; }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

// The host's thread hooks (qzcomm_set_thread_hooks). `hooks`, `user` and
// `generation` are written by qzcomm_set_thread_hooks and read by the
// library's threads as they meet their first callback and as they end, all
// under `lock`; `running` counts the hook calls in progress, under `lock`, and
// `idle` tells the setter when it drops to 0. Made once and never destroyed: a
// library thread may end after the process has begun destroying its statics.
struct HookTable {
  std::mutex lock;
  std::condition_variable idle;
  qzcomm_thread_hooks hooks{};
  void* user = nullptr;
  unsigned generation = 1;
  int running = 0;
};

HookTable& Hooks() {
  static HookTable* const table = new HookTable; // NOLINT(cppcoreguidelines-owning-memory)
  return *table;
}

// One hook call in progress, counted in `running` from before its lock is let
// go until it has come back for it. Also when the hook ends its thread (the
// unwind runs this destructor), or a setter would wait for it for ever.
class RunningHook {
public:
  explicit RunningHook(std::unique_lock<std::mutex>& guard) : guard_(guard) {
    ++Hooks().running;
    guard_.unlock();
  }
  ~RunningHook() {
    guard_.lock();
    HookTable& t = Hooks();
    if (--t.running == 0) t.idle.notify_all();
  }
  RunningHook(const RunningHook&) = delete;
  RunningHook& operator=(const RunningHook&) = delete;

private:
  std::unique_lock<std::mutex>& guard_;
};

// `generation` of the table, published for the callbacks' quick check: a
// thread that has seen this value has nothing to do. Written under the table's
// lock (release), read by every callback of a library thread (acquire), which
// then takes the lock for the rest.
std::atomic<unsigned> gHookGeneration{1};

// Set while this thread runs a hook, so that qzcomm_set_thread_hooks from
// inside one refuses instead of waiting for itself.
thread_local bool tInHook = false;

// A hook that ends its thread (see QZCOMM_C_PASS_THREAD_EXIT) unwinds through
// RunHook and SeeHooks, which therefore may throw; an end hook that does so runs
// inside the thread's own end, which cannot be unwound, so a host removes
// its hooks before it could (an interpreter at its exit, before it ends the
// threads that come back to it).

void RunHook(void(QZCOMM_C_CALL* hook)(void*), void* user, const char* name) {
  tInHook = true;
  try {
    hook(user);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    std::fprintf(stderr, "qzcomm_c: an exception left the %s hook and was dropped\n", name);
  }
  tInHook = false;
}

// One library thread's place in the hooks: the generation it has seen (0:
// none), and whether it has asked for an end (PlatSetThreadEnd) whose value
// is the generation whose on_thread_start it ran, for its on_thread_end as it
// ends. Plain thread-locals, written and read by their own thread only, with
// no destructor: the Windows build's emulated thread-local storage frees a
// thread's variables before it runs their destructors, so the end is the
// platform's, and all it needs is in its value.
thread_local unsigned tSeenHooks = 0;
thread_local bool tEndAsked = false;

// As a library thread ends that ran on_thread_start of generation `started`.
void EndThread(void* started) noexcept {
  try {
    HookTable& t = Hooks();
    std::unique_lock<std::mutex> guard(t.lock);
    const auto end = t.hooks.on_thread_end;
    if (t.generation != static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(started)) ||
        end == nullptr)
      return;
    void* const user = t.user;
    const RunningHook running(guard);
    RunHook(end, user, "on_thread_end");
  } catch (...) {
    // As in SeeHooks.
  }
}

// Before a callback of this library thread.
void SeeHooks() {
  if (tSeenHooks == gHookGeneration.load(std::memory_order_acquire)) return;
  try {
    HookTable& t = Hooks();
    std::unique_lock<std::mutex> guard(t.lock);
    tSeenHooks = t.generation;
    const auto start = t.hooks.on_thread_start;
    const bool any = start != nullptr || t.hooks.on_thread_end != nullptr;
    // This generation's end, or none (a thread that never asked for one
    // leaves the platform's slot alone).
    if (any || tEndAsked) {
      void* const value =
          any ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.generation)) : nullptr;
      tEndAsked = PlatSetThreadEnd(EndThread, value) && any;
    }
    if (start == nullptr) return;
    void* const user = t.user;
    const RunningHook running(guard);
    RunHook(start, user, "on_thread_start");
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    // The lock could not be taken: the thread goes on without its hook.
  }
}

// Before every callback: a library thread meets the hooks.
void SeeThread() {
  if (tHostCalls == 0) SeeHooks();
}

// How many callbacks of this interface run on this thread now (nested ones
// included). Per thread, so no ordering; trivially destructible, as every
// thread-local of the Windows build must be.
thread_local int tCallbacks = 0;
struct InCallback {
  InCallback() noexcept { ++tCallbacks; }
  ~InCallback() { --tCallbacks; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// Forwards the core's listener calls to the host's callbacks. The callbacks
// and the user pointer are written once, before the endpoint exists, and only
// read afterwards, so the host thread and the worker share them without a
// lock. Each forwarder reads what it needs before the callback and touches
// nothing of `this` after it: the callback may have released the endpoint,
// and with it this listener.
class Forwarder final : public IClientListener, public IServerListener {
public:
  Forwarder(const qzcomm_callbacks* cb, void* user) : user_(user) {
    if (cb != nullptr) cb_ = *cb;
  }
  ~Forwarder() = default;

  void OnConnect() override { Call(cb_.on_connect, "on_connect", 0); }
  void OnRecv(const char* data, int len) override { Call(cb_.on_recv, "on_recv", data, len, 0); }
  void OnSend(const char* data, int len) override { Call(cb_.on_send, "on_send", data, len, 0); }
  void OnConnect(int clientId) override { Call(cb_.on_connect, "on_connect", clientId); }
  void OnRecv(const char* data, int len, int clientId) override {
    Call(cb_.on_recv, "on_recv", data, len, clientId);
  }
  void OnSend(const char* data, int len, int clientId) override {
    Call(cb_.on_send, "on_send", data, len, clientId);
  }
  void OnDisconnect(int clientId) override { Call(cb_.on_disconnect, "on_disconnect", clientId); }
  // The message is kept before the callback, which may release the handle.
  void OnLog(const char* text, int level) override {
    g_messageSeen.store(true, std::memory_order_relaxed);
    if (level == LOG_ERROR) lastError_.Keep(text);
    Call(cb_.on_log, "on_log", text, level);
  }

  LastError& Errors() { return lastError_; }

private:
  // The callback and the user pointer are read before the call: the callback
  // may release the handle, and nothing of this object is touched after it.
  template <class Callback, class... Args> void Call(Callback f, const char* name, Args... args) {
    void* user = user_;
    if (f == nullptr) return;
    SeeThread();
    const InCallback inside;
    try {
      f(user, args...);
    }
    QZCOMM_C_PASS_THREAD_EXIT
    catch (...) {
      CallbackThrew(name);
    }
  }

  qzcomm_callbacks cb_{}; // written by the constructor only
  void* user_;            // written by the constructor only
  LastError lastError_;   // guarded by its own lock
};

} // namespace

// A handle. Set at creation; the release clears `comm`, and the handle with
// its forwarder is freed by whoever lets go of it last.
struct qzcomm_endpoint {
  // Written by Create and by qzcomm_release (on any host thread, also while
  // another thread's call on the handle waits inside the core, such as a ring
  // send into a full ring); read once by every call. Atomic for that overlap.
  std::atomic<IQZComm*> comm{nullptr};
  // One for the host's handle, dropped by qzcomm_release, and one for every
  // call of this interface in progress on it, on any thread (a callback's
  // call of another function on the handle included). The one that drops it
  // to zero frees the handle and the forwarder, so a call that has begun
  // reads neither after a release on another thread (or inside one of its
  // own callbacks) freed them. acq_rel: the last one sees every write of the
  // others. kReleaseWaits is added to it, under the lock of ReleaseWaits,
  // while a release made outside any callback waits for the calls of other
  // threads; a call that ends meanwhile drops its hold under that lock.
  std::atomic<int> holds{1};
  Forwarder* forwarder = nullptr; // written by Create only
  bool ring = false;              // written by Create only
  // The process that made the handle, as the fork handlers number them
  // (gForks); written by Create only.
  unsigned forks = 0;
};

namespace {

// In `holds` while a release waits for the calls of other threads: far above
// any count of calls in progress.
constexpr int kReleaseWaits = 1 << 30;

// Where a release made outside any callback waits for the last call of
// another thread on its handle to end, and where that call wakes it. One for
// the process, made once and never destroyed, so the call that wakes a
// release touches nothing of the handle after its drop: the release may free
// the handle as soon as it has seen that drop. `lock` guards every drop of a
// hold made while kReleaseWaits is set, the setting and clearing of it, and
// the release's look at the count; `lastOut` is notified under it.
struct ReleaseWaits {
  std::mutex lock;
  std::condition_variable lastOut;
};

ReleaseWaits& Waits() {
  static ReleaseWaits* const waits = new ReleaseWaits; // NOLINT(cppcoreguidelines-owning-memory)
  return *waits;
}

// Forks of this process since it was loaded, counted in the child: a handle
// made before the last one came from the parent, whose threads (and their
// calls in progress, counted in the handle's holds, and their hook calls,
// counted in the hook table) the child does not have. Written by the child's
// fork handler alone, before any other thread of the child exists; read by
// Create and by qzcomm_release on any thread.
std::atomic<unsigned> gForks{0};

// The fork handlers: the two locks of this interface are taken before the
// fork, so the child finds neither held by a thread it does not have; the
// child then counts the hook calls in progress of its one thread, the one
// that forked: none, or the hook it forked from (tInHook), whose return
// takes it off again. It is one fork further.
void ForkPrepare() {
  Hooks().lock.lock();
  Waits().lock.lock();
}
void ForkParent() {
  Waits().lock.unlock();
  Hooks().lock.unlock();
}
void ForkChild() {
  HookTable& t = Hooks();
  t.running = tInHook ? 1 : 0;
  gForks.store(gForks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Waits().lock.unlock();
  t.lock.unlock();
}
// Registered as the library is loaded, before any thread of the host can
// call in (see PlatAtFork).
[[maybe_unused]] const bool gForkHandlers = PlatAtFork(ForkPrepare, ForkParent, ForkChild);

void Free(qzcomm_endpoint* e) noexcept {
  delete e->forwarder;
  delete e;
}

void LetGo(qzcomm_endpoint* e) noexcept {
  int seen = e->holds.load(std::memory_order_acquire);
  // No release waits: a plain drop, which a release that begins to wait
  // after it sees (both are changes of `holds`).
  while ((seen & kReleaseWaits) == 0) {
    if (e->holds.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      if (seen == 1) Free(e);
      return;
    }
  }
  // A release waits (or has just stopped waiting): the drop is made under its
  // lock, where the release looks at the count, so it never misses it; the
  // last call out wakes it before the lock is let go.
  int before = 0;
  try {
    ReleaseWaits& w = Waits();
    const std::lock_guard<std::mutex> guard(w.lock);
    before = e->holds.fetch_sub(1, std::memory_order_acq_rel);
    if (before == kReleaseWaits + 2) w.lastOut.notify_all();
  } catch (...) {
    // The lock could not be taken: dropped without it; the release sees the
    // count when its wait next times out.
    before = e->holds.fetch_sub(1, std::memory_order_acq_rel);
  }
  // The release cleared its mark and let go of its hold first.
  if (before == 1) Free(e);
}

// A release made outside any callback, on a handle whose endpoint `comm` it
// has taken: ends the calls of other threads on the handle (a Stop ends
// every wait inside the core; one repeated at each time-out ends a run a
// racing start made) and waits until the last of them has ended. Model of
// this wait with LetGo: tests/c_api/release_wait_model.py.
void AwaitOtherCalls(qzcomm_endpoint* e, IQZComm* comm) {
  constexpr auto kStopAgain = std::chrono::milliseconds(50);
  const auto othersIn = [e] {
    return (e->holds.load(std::memory_order_acquire) & ~kReleaseWaits) > 1;
  };
  bool marked = false;
  try {
    ReleaseWaits& w = Waits();
    std::unique_lock<std::mutex> guard(w.lock);
    e->holds.fetch_add(kReleaseWaits, std::memory_order_acq_rel);
    marked = true;
    while (othersIn()) {
      // Not under the lock: the Stop may call back into the host, whose
      // calls on this handle drop their holds under it.
      guard.unlock();
      comm->Stop();
      guard.lock();
      (void)w.lastOut.wait_for(guard, kStopAgain, [&othersIn] { return !othersIn(); });
    }
    e->holds.fetch_sub(kReleaseWaits, std::memory_order_acq_rel);
    return;
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    // The lock could not be taken: the count is looked at now and then.
  }
  if (marked) e->holds.fetch_sub(kReleaseWaits, std::memory_order_acq_rel);
  while (othersIn()) {
    comm->Stop();
    std::this_thread::sleep_for(kStopAgain);
  }
}

// One host call on a handle, held for its whole length. The release itself
// is the core's (QZComm_Release): from inside a callback it returns at once,
// and no callback of the handle begins after it; this layer's handle stays
// for the rest of every call on it that has begun, on this thread or another
// (such a call, or a second qzcomm_release, then finds it released and does
// nothing). The core endpoint a call reads is the core's to keep: its calls
// in progress keep it.
class Hold {
public:
  explicit Hold(qzcomm_endpoint* e) noexcept : e_(e) {
    e_->holds.fetch_add(1, std::memory_order_acq_rel);
  }
  ~Hold() { LetGo(e_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The endpoint this call uses, read once; null once released.
  IQZComm* Comm() const noexcept { return e_->comm.load(std::memory_order_acquire); }

private:
  HostCall host_;
  qzcomm_endpoint* e_;
};

qzcomm_endpoint* Create(bool client, int kind, const qzcomm_callbacks* cb, void* user) noexcept {
  const HostCall host;
  qzcomm_endpoint* e = nullptr;
  try {
    e = new qzcomm_endpoint;
    e->forwarder = new Forwarder(cb, user);
    e->ring = kind == COMM_SHAREMEM;
    e->forks = gForks.load(std::memory_order_relaxed);
    e->comm =
        client ? QZComm_CreateClient(kind, e->forwarder) : QZComm_CreateServer(kind, e->forwarder);
    if (e->comm != nullptr) return e;
  } catch (...) {
    // Out of memory: nothing was handed out, so everything is freed below.
  }
  if (e != nullptr) {
    delete e->forwarder;
    delete e;
  }
  return nullptr;
}

} // namespace

extern "C" {

qzcomm_endpoint* QZCOMM_C_CALL qzcomm_tcp_client_create(const qzcomm_callbacks* callbacks,
                                                        void* user) {
  return Create(true, COMM_SOCKET, callbacks, user);
}

qzcomm_endpoint* QZCOMM_C_CALL qzcomm_tcp_server_create(const qzcomm_callbacks* callbacks,
                                                        void* user) {
  return Create(false, COMM_SOCKET, callbacks, user);
}

qzcomm_endpoint* QZCOMM_C_CALL qzcomm_ring_producer_create(const qzcomm_callbacks* callbacks,
                                                           void* user) {
  return Create(true, COMM_SHAREMEM, callbacks, user);
}

qzcomm_endpoint* QZCOMM_C_CALL qzcomm_ring_consumer_create(const qzcomm_callbacks* callbacks,
                                                           void* user) {
  return Create(false, COMM_SHAREMEM, callbacks, user);
}

int QZCOMM_C_CALL qzcomm_start(qzcomm_endpoint* e, const char* address, unsigned short port,
                               const char* name, int packet_size) {
  if (e == nullptr) return ERR_SOCKET;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return ERR_SOCKET;
  const bool ring = e->ring;
  e->forwarder->Errors().Forget();
  try {
    return comm->Start(address, port, name, packet_size);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    // No thread or no memory for the run: the kind's own failure code.
    return ring ? ERR_SHAREMEM : ERR_SOCKET;
  }
}

int QZCOMM_C_CALL qzcomm_send(qzcomm_endpoint* e, const char* data, int len, int client_id,
                              int sync) {
  if (e == nullptr) return ERR_SEND_PARAM;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return ERR_SEND_PARAM;
  const bool ring = e->ring;
  try {
    return comm->Send(data, len, client_id, sync);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return ring ? ERR_RING_PARAM : ERR_SEND_FAILED;
  }
}

int QZCOMM_C_CALL qzcomm_recv(qzcomm_endpoint* e, char* buf, int len, int client_id, int sync) {
  if (e == nullptr) return 0;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return 0;
  try {
    return comm->Recv(buf, len, client_id, sync);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return sync != 0 ? -2 : -1;
  }
}

void QZCOMM_C_CALL qzcomm_disconnect(qzcomm_endpoint* e, int client_id) {
  if (e == nullptr) return;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return;
  try {
    comm->Disconnect(client_id);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
  }
}

void QZCOMM_C_CALL qzcomm_stop(qzcomm_endpoint* e) {
  if (e == nullptr) return;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return;
  try {
    comm->Stop();
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
  }
}

void QZCOMM_C_CALL qzcomm_clear(qzcomm_endpoint* e) {
  if (e == nullptr) return;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return;
  try {
    comm->Clear();
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
  }
}

int QZCOMM_C_CALL qzcomm_is_connected(qzcomm_endpoint* e, int client_id) {
  if (e == nullptr) return 0;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return 0;
  try {
    return comm->IsConnected(client_id);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return 0;
  }
}

int QZCOMM_C_CALL qzcomm_state(qzcomm_endpoint* e) {
  if (e == nullptr) return STATE_IDLE;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return STATE_IDLE;
  try {
    return comm->GetState();
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return STATE_IDLE;
  }
}

int QZCOMM_C_CALL qzcomm_connect_count(qzcomm_endpoint* e) {
  if (e == nullptr) return 0;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr) return 0;
  try {
    return comm->GetConnectCount();
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return 0;
  }
}

// The ring's endpoints are IQZCommRing (qzcomm.h); a TCP endpoint's slots
// after slot 9 are others, so it never gets this far.
int QZCOMM_C_CALL qzcomm_ring_loan(qzcomm_endpoint* e, char** block) {
  if (block != nullptr) *block = nullptr;
  if (e == nullptr) return ERR_RING_PARAM;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr || !e->ring) return ERR_RING_PARAM;
  try {
    return static_cast<IQZCommRing*>(comm)->Loan(block);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return ERR_RING_PARAM;
  }
}

int QZCOMM_C_CALL qzcomm_ring_publish(qzcomm_endpoint* e, int len) {
  if (e == nullptr) return ERR_RING_PARAM;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr || !e->ring) return ERR_RING_PARAM;
  try {
    return static_cast<IQZCommRing*>(comm)->Publish(len);
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return ERR_RING_NO_LOAN;
  }
}

int QZCOMM_C_CALL qzcomm_ring_cancel(qzcomm_endpoint* e) {
  if (e == nullptr) return ERR_RING_PARAM;
  const Hold hold(e);
  IQZComm* const comm = hold.Comm();
  if (comm == nullptr || !e->ring) return ERR_RING_PARAM;
  try {
    return static_cast<IQZCommRing*>(comm)->Cancel();
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return ERR_RING_NO_LOAN;
  }
}

void QZCOMM_C_CALL qzcomm_release(qzcomm_endpoint* e) {
  if (e == nullptr) return;
  // Released already (by a callback inside the same call, or by another
  // thread): one release, and one drop of the host's hold.
  IQZComm* const comm = e->comm.exchange(nullptr, std::memory_order_acq_rel);
  if (comm == nullptr) return;
  {
    const HostCall host;
    try {
      // Outside any callback this thread holds no call of the handle. A call
      // on another thread may have read `comm` and not yet be inside the
      // core, whose release would free the endpoint under it: the calls are
      // ended first (a Stop ends every wait; one repeated now and then ends a
      // run a racing start made) and waited for, as the core's own release
      // waits for the calls inside it. Inside a callback the core's release
      // must not wait (the call it came from, or the worker, is still
      // running) and returns at once, as it always has.
      // A handle the process inherited from its parent by fork: the calls
      // of other threads it counts are the parent's threads', which the
      // child does not have; there is nothing to wait for (the core's
      // release of an inherited endpoint waits for none either). The handle
      // itself is then left allocated if they held it.
      if (tCallbacks == 0 && e->forks == gForks.load(std::memory_order_relaxed)) {
        AwaitOtherCalls(e, comm);
      }
      QZComm_Release(comm);
    }
    QZCOMM_C_PASS_THREAD_EXIT
    catch (...) {
      // The core's release catches its own failures.
    }
  }
  // No callback begins from here on. The handle and its forwarder stay for
  // the rest of the calls on it that have begun (the one whose callback
  // released it, and any on other threads); the last of them frees them.
  LetGo(e);
}

int QZCOMM_C_CALL qzcomm_last_error(qzcomm_endpoint* e, char* buf, int len) {
  if (buf != nullptr && len > 0) buf[0] = '\0';
  if (e == nullptr) return 0;
  const Hold hold(e);
  if (hold.Comm() == nullptr) return 0;
  return e->forwarder->Errors().Copy(buf, len);
}

int QZCOMM_C_CALL qzcomm_set_log_output(int on) {
  // The core reads this variable once, at its first message.
  const char* const value = on != 0 ? "on" : "off";
#if defined(_WIN32)
  // _putenv changes the C runtime's copy, which the core's getenv reads
  // (both libraries share the runtime), and the process's own.
  char assignment[] = "QZCOMM_LOG=off";
  std::snprintf(assignment, sizeof assignment, "QZCOMM_LOG=%s", value);
  if (_putenv(assignment) != 0) return -1;
#else
  // Not safe beside another thread's use of the environment: the header
  // asks the host to call this before its threads (and the library's) run.
  if (setenv("QZCOMM_LOG", value, 1) != 0) return -1; // NOLINT(concurrency-mt-unsafe)
#endif
  return g_messageSeen.load(std::memory_order_relaxed) ? 1 : QZCOMM_OK;
}

const char* QZCOMM_C_CALL qzcomm_version(void) { return QZCOMM_VERSION; }

int QZCOMM_C_CALL qzcomm_set_thread_hooks(const qzcomm_thread_hooks* hooks, void* user) {
  if (tInHook) return -1;
  try {
    HookTable& t = Hooks();
    std::unique_lock<std::mutex> guard(t.lock);
    t.hooks = hooks != nullptr ? *hooks : qzcomm_thread_hooks{};
    t.user = user;
    // 0 stays the value no thread has seen.
    if (++t.generation == 0) t.generation = 1;
    gHookGeneration.store(t.generation, std::memory_order_release);
    t.idle.wait(guard, [&t] { return t.running == 0; });
  }
  QZCOMM_C_PASS_THREAD_EXIT
  catch (...) {
    return -1;
  }
  return QZCOMM_OK;
}

} // extern "C"
