#include "sharemem/sharemem.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/lifecycle.h"
#include "frame/log.h"
#include "platform/spin_wait.h"

#include "platform/platform.h"

// Every line of an endpoint goes to exactly one channel: the server channel
// when it holds a server listener, else the client channel with its client
// listener, which may be null.
#define SHAREMEM_LOG(level, ...)                                                                   \
  (m_serverListener != nullptr ? ServerLog(m_serverListener, (level), __VA_ARGS__)                 \
                               : ClientLog(m_clientListener, (level), __VA_ARGS__))

namespace {

// Both waits spin this long before they sleep until the other side signals.
// The spin covers the gap between blocks of a stream, so a flowing ring is
// handed over in microseconds without a system call; an idle side spins once
// after its last block and then sleeps.
constexpr std::chrono::microseconds kRingSpin{100};

// The producer's wait, kept across Send calls. Per thread: only the thread
// that sends touches it.
thread_local SpinThenSleep t_sendWait(kRingSpin, 0);
// No thread-local here may have a destructor: the Windows build's emulated
// thread-local storage may run it on storage it has already freed.
static_assert(std::is_trivially_destructible_v<SpinThenSleep>);
// The endpoint whose Send this thread is inside, so a Stop made from a
// listener call inside that Send does not wait for itself.
thread_local const Sharemem* t_sending = nullptr;

// What a reader thread knows about itself. Only its own thread reads or
// writes it: the reader, and a host call made from inside one of the reader's
// listener calls (which runs on the reader thread).
struct ReaderSelf {
  // The endpoint let go of this thread from inside a listener call, handing
  // it the ring's view and mapping: it may be gone by the time the call
  // returns. (A release handed to a host thread that is ending the reader
  // marks only the worker's frame: the endpoint lives until the reader has
  // returned.)
  bool orphaned = false;
  // The block being handed to OnRecv, when delivering is set.
  bool delivering = false;
  std::uint32_t current = 0;
  // Clear was called from inside OnRecv: the reset runs once it returns.
  bool clearAfter = false;
  // The ring the endpoint left behind for this thread to give up, and the
  // hand-over that tells a reader started meanwhile when the block in hand
  // has been given back.
  void* view = nullptr;
  void* mapping = nullptr;
  // The wake and the consumer's role, handed over with the ring, so the last
  // give-back signals a producer that waits for it. Owned here (new in
  // RingWait::Detach, deleted by FinishOrphan).
  RingWait* wait = nullptr;
  // Owned here (new in LetReaderGo, deleted by FinishOrphan), so that the
  // record stays trivially destructible.
  std::shared_ptr<std::atomic<bool>>* handedOver = nullptr;
};
// No destructor at thread exit: in the Windows build (mingw-w64's emulated
// thread-local storage) such a destructor was seen to run after the storage
// of the object had been freed, and crashed reading it.
static_assert(std::is_trivially_destructible_v<ReaderSelf>);
thread_local ReaderSelf t_reader;

// Readers let go from inside OnRecv whose block is not given back yet, by
// mapping name. A reader that starts on one of these names waits for the
// hand-over before it looks at the ring, so it never takes that block a
// second time. Any thread, under g_handoverLock.
struct Handover {
  std::string name;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_handoverLock;
std::vector<Handover> g_handovers;

void EndHandover(const std::shared_ptr<std::atomic<bool>>& done) {
  std::lock_guard<std::mutex> lock(g_handoverLock);
  done->store(true, std::memory_order_release);
  for (std::size_t i = 0; i < g_handovers.size(); ++i)
    if (g_handovers[i].done == done) {
      g_handovers.erase(g_handovers.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

std::vector<std::shared_ptr<std::atomic<bool>>> PendingHandovers(const char* name) {
  std::lock_guard<std::mutex> lock(g_handoverLock);
  std::vector<std::shared_ptr<std::atomic<bool>>> pending;
  for (const Handover& h : g_handovers)
    if (h.name == name) pending.push_back(h.done);
  return pending;
}

// The end of a reader whose endpoint released it from inside a listener call:
// the endpoint may be gone already, so only the thread's own record is used.
// The block it delivered is given back now that OnRecv has returned (or the
// ring reset, when Clear was called in there as well), and only then is a
// reader started meanwhile let in.
void FinishOrphan(const Ring& ring, bool delivered, std::uint32_t index) {
  if (delivered) {
    if (t_reader.clearAfter)
      RingReset(ring);
    else
      RingRelease(ring, index);
    // A give-back like any other: a producer asleep on the full ring waits
    // for exactly this store.
    if (t_reader.wait != nullptr) t_reader.wait->WakeProducer(ring);
  }
  // The consumer's role goes with the wait, once the block is back.
  delete t_reader.wait;
  if (t_reader.handedOver != nullptr) {
    EndHandover(*t_reader.handedOver);
    delete t_reader.handedOver;
  }
  if (t_reader.view != nullptr) UnmapViewOfFile(t_reader.view);
  if (t_reader.mapping != nullptr) CloseHandle(static_cast<HANDLE>(t_reader.mapping));
  t_reader = ReaderSelf{};
}

// How long a Clear waits for the consumer to be between deliveries. Clear
// wakes a consumer asleep on an empty ring (a sleep it misses ends at
// RING_WAIT_BOUND_MS), so this is plenty for one that is there; past it, the
// reset is left to the consumer.
constexpr int kClearWaitMs = 500;

} // namespace

Sharemem::Sharemem(IClientListener* listener) : m_clientListener(listener) {}

Sharemem::Sharemem(IServerListener* listener) : m_serverListener(listener) {}

Sharemem::~Sharemem() {
  // A release handed to this thread by the reader meanwhile is this one.
  HostCall call(this, HostCall::Destroying{});
  (void)ReleaseRing();
}

Ring Sharemem::CurrentRing() const { return RingAt(m_view, m_blockSize, m_blockCount); }

int Sharemem::Start(const char* address, unsigned short port, const char* shareName,
                    int packetSize) {
  (void)address;
  (void)port;
  // Start logs on the host's thread: a release or a Stop asked for inside
  // one of those lines takes effect when Start is done with the object.
  HostCall call(this);
  int result;
  {
    // Counted down also when StartRun throws (no thread for the reader).
    struct Depth {
      int& depth;
      explicit Depth(int& d) : depth(d) { ++depth; }
      ~Depth() { --depth; }
    } depth(m_startDepth);
    result = StartRun(call, shareName, packetSize);
  }
  if (call.StopRequested()) {
    if (m_state != STATE_STOPPED) {
      // A failed Start that was also stopped: nothing of it is kept.
      ReleaseRing();
      m_state = STATE_STOPPED;
    }
    return result;
  }
  if (result == ERR_OK) {
    m_state = STATE_STARTED;
    // The last touch of the object: from here on the reader may release it
    // from inside a listener call.
    m_readerGo.store(true, std::memory_order_release);
  }
  return result;
}

int Sharemem::StartRun(const HostCall& call, const char* shareName, int packetSize) {
  m_state = STATE_STARTING;
  if (!ReleaseRing()) {
    // From inside OnRecv while a Stop (or a release) on another thread is
    // ending this reader: that Stop gives up the ring, so there is nothing
    // to start a new reader on.
    SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start refused: a Stop on another thread ends the reader\n");
    return ERR_SHAREMEM;
  }
  if (call.ReleaseRequested()) {
    // The old reader released the endpoint from inside a listener call while
    // it was being ended: it goes when Start returns, with no ring.
    return ERR_OK;
  }

  char name[RING_NAME_SIZE];
  if (!RingBuildName(shareName, name)) {
    SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start bad shareName\n");
    return ERR_SHAREMEM;
  }
  const int blockSize = packetSize == 0 ? RING_DEFAULT_BLOCK_SIZE : packetSize;
  const int size = RingSize(blockSize, RING_BLOCK_COUNT);
  if (size < 0) {
    SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start bad packetSize=%d\n", packetSize);
    return ERR_SHAREMEM;
  }
  m_blockSize = blockSize;
  m_blockCount = RING_BLOCK_COUNT;
  std::snprintf(m_name, sizeof m_name, "%s", name);

  bool refused = false;
  const int opened = OpenRing(name, size, &refused);
  if (opened == ERR_SHAREMEM) return ERR_SHAREMEM;
  if (opened != ERR_OK) {
    if (refused) {
      SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start %s is another user's or open to others, refused\n",
                   name);
      return ERR_SHAREMEM;
    }
    const int rc = CreateRing(name, size);
    if (rc != ERR_OK) return rc;
  }
  // The role, then the wake. A reader of ours let go from inside OnRecv may
  // hold the consumer's role until its block is back: the new reader claims
  // it after that hand-over.
  const RingSide side = m_serverListener != nullptr ? RingSide::Consumer : RingSide::Producer;
  const bool deferRole = side == RingSide::Consumer && !PendingHandovers(name).empty();
  switch (m_wait.Open(name, m_mapping, side, deferRole)) {
  case RingWaitOpen::Opened:
    break;
  case RingWaitOpen::RoleTaken:
    // One consumer and one producer per ring: a second of either would
    // take blocks twice or write over the first's.
    SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start another %s is started on %s, refused\n",
                 side == RingSide::Consumer ? "consumer" : "producer", name);
    ReleaseRing();
    return ERR_SHAREMEM;
  case RingWaitOpen::NoWake:
    // Without the wake every hand-over after idle would wait for the bound:
    // said and refused, not put up with silently.
    SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start no wake beside the ring, err=%s\n", PlatErrorText());
    ReleaseRing();
    return ERR_SHAREMEM;
  }
  if (call.StopRequested()) {
    // Stopped (or released) from inside one of the lines above: no reader.
    ReleaseRing();
    m_state = STATE_STOPPED;
    return ERR_OK;
  }
  if (m_serverListener != nullptr) {
    // A reset asked of an earlier reader that left before doing it belongs
    // to that reader's ring: the new reader starts with none pending.
    m_clearsDone.store(m_clearRequests.load(std::memory_order_acquire), std::memory_order_release);
    m_running.store(true, std::memory_order_release);
    m_worker.Launch(this, [this](WorkerFrame& frame) { ReadLoop(this, frame); });
  }
  // Start opens the reader's gate once it is done with the object.
  return ERR_OK;
}

int Sharemem::OpenRing(const char* name, int size, bool* refused) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    // A ring under this name that is not for us alone (another user's, or
    // open to others) is refused; it is never taken over or replaced.
    *refused = GetLastError() == ERROR_ACCESS_DENIED;
    return ERR_RING_PARAM;
  }
  m_mapping = mapping;
  SHAREMEM_LOG(LOG_INFO, "OpenFileMapping success\n");
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  if (m_view == nullptr) {
    SHAREMEM_LOG(LOG_ERROR, "open MapViewOfFile err=%s\n", PlatErrorText());
    CloseHandle(mapping);
    m_mapping = nullptr;
    return ERR_RING_PARAM;
  }
  if (!RingSizeMatches(size)) {
    ReleaseRing();
    return ERR_SHAREMEM;
  }
  SHAREMEM_LOG(LOG_INFO, "open MapViewOfFile success\n");
  // Used as found: a ring someone else holds is never zeroed or reset.
  m_readIndexPtr = static_cast<std::uint32_t*>(m_view);
  m_writeIndexPtr = m_readIndexPtr + 1;
  if (!FinishAbandonedSetUp(CurrentRing()) && RingSetUpPending(CurrentRing()))
    SHAREMEM_LOG(LOG_INFO, "Sharemem::Start waiting for the ring's creator to set it up\n");
  return ERR_OK;
}

bool Sharemem::RingSizeMatches(int size) {
  // A ring made for another block size has another size: used with ours it
  // would put blocks at other offsets than the peer does. A view of the whole
  // mapping measures it: exactly on POSIX; Windows tells whole pages only, so
  // there a block size whose ring ends in the same page as ours (one within 64
  // bytes of it) goes unnoticed.
  void* whole = MapViewOfFile(static_cast<HANDLE>(m_mapping), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  std::size_t unit = 1;
  const std::size_t found = whole != nullptr ? PlatViewSize(whole, &unit) : 0;
  if (whole != nullptr) UnmapViewOfFile(whole);
  if (unit == 0) unit = 1;
  const std::size_t want = (static_cast<std::size_t>(size) + unit - 1) / unit * unit;
  if (found == want) return true;
  RefuseBlockSize();
  return false;
}

void Sharemem::RefuseBlockSize() {
  SHAREMEM_LOG(LOG_ERROR,
               "Sharemem::Start the ring exists with another block size than %d, refused\n",
               m_blockSize);
}

bool Sharemem::FinishAbandonedSetUp(const Ring& ring) {
  // A ring still marked as being set up whose set-up nobody holds any more:
  // its creator was killed during it. The ring is empty and its blocks'
  // bytes do not matter, so the set-up's last step is all that is missing.
  if (!RingSetUpPending(ring) || !PlatClaimMappingSetUp(static_cast<HANDLE>(m_mapping)))
    return false;
  const bool finish = RingSetUpPending(ring);
  if (finish) {
    RingFinishSetUp(ring);
    SHAREMEM_LOG(LOG_INFO, "Sharemem::Start finished the set-up of a creator that is gone\n");
  }
  PlatEndMappingSetUp(static_cast<HANDLE>(m_mapping));
  return finish;
}

int Sharemem::CreateRing(const char* name, int size) {
  // No security attributes: the creator's default access (on POSIX, mode
  // 0600), so only processes of the same user can attach.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  const bool foundExisting = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      SHAREMEM_LOG(LOG_ERROR, "Sharemem::Start %s is another user's or open to others, refused\n",
                   name);
      return ERR_SHAREMEM;
    }
    SHAREMEM_LOG(LOG_ERROR, "create CreateFileMapping err=%s\n", PlatErrorText());
    return ERR_SHAREMEM;
  }
  m_mapping = mapping;
  SHAREMEM_LOG(LOG_INFO, "create CreateFileMapping success\n");
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  if (m_view == nullptr) {
    SHAREMEM_LOG(LOG_ERROR, "create MapViewOfFile err=%s\n", PlatErrorText());
    // An existing mapping too small for our view: one of smaller blocks.
    if (foundExisting) RefuseBlockSize();
    // Given up at once: a mapping this Start created must not stay linked
    // under its name should the process end without another Start or Stop.
    CloseHandle(mapping);
    m_mapping = nullptr;
    return ERR_SHAREMEM;
  }
  if (foundExisting && !RingSizeMatches(size)) {
    ReleaseRing();
    return ERR_SHAREMEM;
  }
  SHAREMEM_LOG(LOG_INFO, "create MapViewOfFile success\n");
  m_readIndexPtr = static_cast<std::uint32_t*>(m_view);
  m_writeIndexPtr = m_readIndexPtr + 1;
  // A mapping that another process created after our open failed is in use:
  // setting it up would wipe its blocks.
  if (!foundExisting) {
    // The claim taken with the create, before the name could be found, is
    // given up with the set-up's last write: until then a side that finds the
    // ring waits for us, and if we die first, it finishes the set-up.
    RingSetUp(CurrentRing());
    PlatEndMappingSetUp(mapping);
  } else if (!FinishAbandonedSetUp(CurrentRing()) && RingSetUpPending(CurrentRing())) {
    SHAREMEM_LOG(LOG_INFO, "Sharemem::Start waiting for the ring's creator to set it up\n");
  }
  return ERR_OK;
}

void Sharemem::StopSends() {
  m_ringEpoch.fetch_add(1, std::memory_order_relaxed);
  m_stopping.store(true, std::memory_order_seq_cst);
  const int own = t_sending == this ? 1 : 0;
  while (m_sendsInside.load(std::memory_order_seq_cst) > own) {
    if (m_view != nullptr) m_wait.Interrupt(CurrentRing());
    PlatSleepMs(1);
  }
}

bool Sharemem::ReleaseRing() {
  if (m_worker.OnOwnWorker()) {
    // Called from inside one of our reader's listener calls: the reader
    // cannot be joined from its own thread.
    std::lock_guard<std::mutex> lock(m_lifeLock);
    if (m_hostStops > 0) {
      // A host thread is ending the reader already: it waits for this call
      // to return, and gives up the ring after. The reader only has to end.
      m_running.store(false, std::memory_order_release);
      return false;
    }
    LetReaderGo();
    GiveUpRing();
    return true;
  }
  std::lock_guard<std::recursive_mutex> serial(m_stopLock);
  // A release that the reader's listener makes meanwhile is handed to the
  // operation this runs in, which frees the endpoint as it returns.
  EndpointWorker::Stopping stopping(m_worker, this);
  struct HostStop {
    explicit HostStop(Sharemem* endpoint) : self(endpoint) {
      std::lock_guard<std::mutex> lock(self->m_lifeLock);
      self->m_hostStops += 1;
    }
    ~HostStop() {
      std::lock_guard<std::mutex> lock(self->m_lifeLock);
      self->m_hostStops -= 1;
    }
    Sharemem* self;
  } counted(this);
  StopSends();
  if (m_worker.Attached()) {
    m_running.store(false, std::memory_order_release);
    if (m_view != nullptr) m_wait.Interrupt(CurrentRing());
    m_worker.Join();
  }
  GiveUpRing();
  return true;
}

void Sharemem::LetReaderGo() {
  // The reader is let go instead of joined, and gives up the view and
  // mapping itself once the listener call has returned, so the block being
  // delivered stays mapped until then. It gives that block back only then,
  // too (the producer may refill it from that moment on), and a reader
  // started on this ring meanwhile waits for that, so it does not deliver
  // the block a second time.
  StopSends();
  m_running.store(false, std::memory_order_release);
  if (t_reader.delivering) {
    t_reader.handedOver =
        new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
    std::lock_guard<std::mutex> lock(g_handoverLock);
    g_handovers.push_back(Handover{m_name, *t_reader.handedOver});
  }
  t_reader.orphaned = true;
  t_reader.view = m_view;
  t_reader.mapping = m_mapping;
  t_reader.wait = m_wait.Detach(t_reader.delivering);
  m_view = nullptr;
  m_mapping = nullptr;
  m_worker.AbandonFromWorker();
}

void Sharemem::GiveUpRing() {
  m_readerGo.store(false, std::memory_order_relaxed);
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != nullptr) {
    CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
  }
  m_wait.Close();
  m_readIndexPtr = nullptr;
  m_writeIndexPtr = nullptr;
  m_stopping.store(false, std::memory_order_seq_cst);
}

bool Sharemem::WaitWhileFull(const Ring& ring, unsigned epoch) {
  // No time limit: a producer waits for its consumer as long as it takes, as
  // a restarted consumer then finds every block the producer kept writing.
  // Only a Stop or a release from another thread ends the wait (false).
  bool reported = false;
  SpinThenSleep& backoff = t_sendWait;
  bool reportedSetUp = false;
  for (;;) {
    if (m_stopping.load(std::memory_order_seq_cst) ||
        m_ringEpoch.load(std::memory_order_relaxed) != epoch)
      return false;
    if (RingCanWrite(ring)) break;
    const RingState state = RingWriterState(ring);
    if (!reported && state == RingState::Corrupt) {
      SHAREMEM_LOG(LOG_ERROR, "Sharemem::Send bad ring index read=%u write=%u\n",
                   RingLoadAcquire(ring.readIndex), RingLoadAcquire(ring.writeIndex));
      reported = true;
      continue; // a Stop from inside that log call is seen before the ring
    }
    // A set-up in progress: finished here should its creator have died
    // (or a foreign writer have put the mark back), else waited for, once
    // said so.
    if (state == RingState::SettingUp && !FinishAbandonedSetUp(ring) && !reportedSetUp) {
      SHAREMEM_LOG(LOG_INFO, "Sharemem::Send waiting for the ring's creator to set it up\n");
      reportedSetUp = true;
      continue; // a Stop from inside that log call is seen before the ring
    }
    if (backoff.Wait()) continue;
    // Full: the consumer signals when it frees a block. A ring being reset,
    // set up or damaged moves no index we could wait on; it is polled.
    if (state == RingState::Ready) {
      // Tested again after the mark is set (W3): a Stop from another thread.
      struct Context {
        const Sharemem* self;
        unsigned epoch;
      } context{this, epoch};
      m_wait.SleepWhileFull(ring, RingPending{[](const void* c) {
                                                const auto* x = static_cast<const Context*>(c);
                                                return x->self->m_stopping.load() ||
                                                       x->self->m_ringEpoch.load() != x->epoch;
                                              },
                                              &context});
    } else
      PlatSleepMs(1);
  }
  backoff.Reset();
  return true;
}

int Sharemem::Send(const char* data, int len, int clientId, int sync) {
  (void)clientId;
  (void)sync;
  // Send may log on the host's thread, like Start.
  HostCall call(this);
  // Counted in before anything of the ring is read, so a Stop on another
  // thread leaves the view mapped until this Send has left it.
  struct Inside {
    explicit Inside(Sharemem* endpoint) : self(endpoint), outer(t_sending) {
      self->m_sendsInside.fetch_add(1, std::memory_order_seq_cst);
      t_sending = self;
    }
    ~Inside() {
      t_sending = outer;
      self->m_sendsInside.fetch_sub(1, std::memory_order_seq_cst); // the last touch of self
    }
    Sharemem* self;
    const Sharemem* outer;
  } inside(this);
  // No view: never started, stopped, or the last start failed. An earlier
  // view is gone by then and must not be written.
  if (m_stopping.load(std::memory_order_seq_cst) || m_view == nullptr || m_blockSize == 0 ||
      m_blockCount == 0 || data == nullptr || len < 1) {
    SHAREMEM_LOG(LOG_ERROR, "m_blockSize == 0 || m_blockCount == 0\n");
    return ERR_RING_PARAM;
  }
  const Ring ring = CurrentRing();
  const unsigned epoch = m_ringEpoch.load(std::memory_order_relaxed);
  int written = 0;
  while (written < len) {
    const int n = len - written < m_blockSize ? len - written : m_blockSize;
    // The write itself tests for room first, so a ring with room costs one
    // look at the index words, not two. Anything but Written (full, a reset,
    // a peer that is not ready) means wait and write the block again; a Stop
    // from another thread ends the Send with what it has written so far.
    while (RingWriteBlock(ring, data + written, n) != RingWrite::Written)
      if (!WaitWhileFull(ring, epoch)) return written;
    m_wait.WakeConsumer(ring);
    written += n;
  }
  return written;
}

int Sharemem::Recv(char* buf, int len, int clientId, int sync) {
  (void)buf;
  (void)len;
  (void)clientId;
  (void)sync;
  return 0;
}

void Sharemem::Disconnect(int clientId) { (void)clientId; }

void Sharemem::Stop() {
  if (HostCall::NoteStop(this) && m_startDepth > 0) {
    // Inside a log line of Start on this thread: Start honours it.
    return;
  }
  // A release handed to this Stop by the reader takes effect as it returns.
  HostCall call(this);
  // Counted out before that release can run, and after the last touch here.
  struct Inside {
    explicit Inside(std::atomic<int>& n) : count(n) {
      count.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Inside() { count.fetch_sub(1, std::memory_order_seq_cst); }
    std::atomic<int>& count;
  } inside(m_stopsInside);
  (void)ReleaseRing();
  m_state = STATE_STOPPED;
}

void Sharemem::WaitForStops() {
  // A Stop on another thread that began before this release: the stop lock
  // made the release's own Stop wait for its ring work, and this waits for the
  // rest of it, so the object is freed only once that Stop is done with it.
  while (m_stopsInside.load(std::memory_order_seq_cst) > 0) PlatSleepMs(1);
}

void Sharemem::Clear() {
  if (m_view == nullptr) return;
  const Ring ring = CurrentRing();
  if (m_worker.Attached()) {
    // We are the consumer: our reader resets the ring between two deliveries,
    // where it holds no block. From inside OnRecv that is right after it
    // returns; from another thread, at the reader's next pass.
    if (m_worker.OnOwnWorker()) {
      t_reader.clearAfter = true;
      return;
    }
    const std::uint32_t ticket = m_clearRequests.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (int ms = 0; ms < kClearWaitMs; ++ms) {
      if (static_cast<std::int32_t>(m_clearsDone.load(std::memory_order_acquire) - ticket) >= 0)
        return;
      // Our reader may be asleep on the empty ring: the request moves no
      // index, so nothing else wakes it before the bound.
      m_wait.Interrupt(ring);
      PlatSleepMs(1);
    }
    SHAREMEM_LOG(LOG_INFO, "Sharemem::Clear reader busy in OnRecv, the ring is reset after it\n");
    return;
  }
  // Not the consumer (or one without a reader): park writeIndex and let the
  // consumer finish the reset between two deliveries.
  RingParkForReset(ring);
  // The parked writeIndex is a store like a block's publication: a consumer
  // asleep on the empty ring is woken for it the same way.
  m_wait.WakeConsumer(ring);
  if (!m_wait.PeerHoldsRole()) {
    // No consumer of ours is started, so nobody holds a block: the reset is
    // ours to finish, at once. A consumer that starts meanwhile finishes it
    // as well; both store the same values while writeIndex is parked.
    RingFinishReset(ring);
    return;
  }
  for (int ms = 0; ms < kClearWaitMs; ++ms) {
    if (!RingResetPending(ring)) return;
    PlatSleepMs(1);
  }
  SHAREMEM_LOG(LOG_INFO, "Sharemem::Clear no consumer took the reset yet, writes wait for one\n");
}

int Sharemem::IsConnected(int clientId) {
  (void)clientId;
  return m_view != nullptr ? 1 : 0;
}

int Sharemem::GetState() { return m_state; }

int Sharemem::GetConnectCount() { return m_view != nullptr ? 1 : 0; }

void Sharemem::ReadLoop(Sharemem* self, const WorkerFrame& frame) {
  // The endpoint changes none of these while this thread runs.
  IServerListener* const listener = self->m_serverListener;
  const Ring ring = self->CurrentRing();
  t_reader = ReaderSelf{};
  while (!self->m_readerGo.load(std::memory_order_acquire)) {
    if (!self->m_running.load(std::memory_order_acquire)) {
      t_reader = ReaderSelf{};
      return;
    }
    std::this_thread::yield();
  }
  // A reader of this ring let go from inside OnRecv may still hold a block:
  // wait until it has given it back.
  for (const auto& pending : PendingHandovers(self->m_name)) {
    while (!pending->load(std::memory_order_acquire)) {
      if (!self->m_running.load(std::memory_order_acquire)) {
        t_reader = ReaderSelf{};
        return;
      }
      PlatSleepMs(1);
    }
  }
  if (!self->m_wait.HoldsRole() && !self->m_wait.ClaimRole()) {
    // The role this reader waited for went to another consumer meanwhile.
    ServerLog(listener, LOG_ERROR,
              "Sharemem::ReadLoop another consumer is started on %s, stopped\n", self->m_name);
    t_reader = ReaderSelf{};
    return;
  }
  bool reportedIndex = false;
  std::uint32_t clearsDone = self->m_clearsDone.load(std::memory_order_relaxed);
  SpinThenSleep backoff(kRingSpin, 0);
  while (self->m_running.load(std::memory_order_acquire)) {
    // Between two deliveries: the place for a reset the host asked for.
    const std::uint32_t asked = self->m_clearRequests.load(std::memory_order_acquire);
    if (asked != clearsDone) {
      RingReset(ring);
      self->m_wait.WakeProducer(ring);
      clearsDone = asked;
      self->m_clearsDone.store(asked, std::memory_order_release);
    }
    RingBlock block;
    switch (RingPeek(ring, &block)) {
    case RingTake::Block:
      reportedIndex = false;
      backoff.Reset();
      t_reader.current = block.index;
      t_reader.delivering = true;
      listener->OnRecv(block.payload, block.length, 0);
      t_reader.delivering = false;
      // Let go from inside OnRecv: self may be gone, touch nothing of it.
      if (t_reader.orphaned) return FinishOrphan(ring, true, block.index);
      if (t_reader.clearAfter) {
        // Clear from inside OnRecv: the block is done with, so the reset
        // drops it with the rest.
        t_reader.clearAfter = false;
        RingReset(ring);
      } else {
        RingRelease(ring, block.index);
      }
      self->m_wait.WakeProducer(ring);
      break;
    case RingTake::BadLength:
      // Only a foreign or damaged writer leaves such a length. The block is
      // skipped; the ones after it are still good.
      RingRelease(ring, block.index);
      self->m_wait.WakeProducer(ring);
      ServerLog(listener, LOG_ERROR,
                "Sharemem::ReadLoop bad block length=%d index=%u, block skipped\n", block.length,
                block.index);
      if (t_reader.orphaned) return FinishOrphan(ring, false, 0);
      break;
    case RingTake::BadIndex:
      // Nothing can be taken until a reset (or the writer) repairs the index
      // words; say so once per episode.
      if (!reportedIndex) {
        reportedIndex = true;
        ServerLog(listener, LOG_ERROR, "Sharemem::ReadLoop bad ring index read=%u write=%u\n",
                  block.readIndex, block.writeIndex);
        if (t_reader.orphaned) return FinishOrphan(ring, false, 0);
      }
      PlatSleepMs(1);
      break;
    case RingTake::Empty:
      reportedIndex = false;
      if (!backoff.Wait()) {
        // Tested again after the mark is set (W3): a Stop or a Clear asked
        // of this reader.
        struct Context {
          const Sharemem* self;
          std::uint32_t clearsDone;
        } context{self, clearsDone};
        self->m_wait.SleepWhileEmpty(
            ring, RingPending{[](const void* c) {
                                const auto* x = static_cast<const Context*>(c);
                                return !x->self->m_running.load(std::memory_order_acquire) ||
                                       x->self->m_clearRequests.load(std::memory_order_acquire) !=
                                           x->clearsDone;
                              },
                              &context});
      }
      break;
    case RingTake::Resetting:
      // Another side parked writeIndex for a reset; we hold no block, so we
      // finish it.
      RingFinishReset(ring);
      self->m_wait.WakeProducer(ring);
      break;
    }
    // Released from inside a listener call while a host thread ends this
    // reader: that thread frees the endpoint once the reader has returned,
    // so the block in hand is given back (above) and no further call made.
    if (frame.abandoned) break;
  }
  // A Clear whose caller stopped waiting (OnRecv ran long) and then stopped
  // us: we are between deliveries, so it is done now. Left to the next
  // reader, it would drop the blocks written after this one left.
  const std::uint32_t asked = self->m_clearRequests.load(std::memory_order_acquire);
  if (asked != clearsDone) {
    RingReset(ring);
    // A give-back too: a producer asleep on the full ring waits for it.
    self->m_wait.WakeProducer(ring);
    self->m_clearsDone.store(asked, std::memory_order_release);
  }
  t_reader = ReaderSelf{};
}
