#include "sharemem/sharemem.h"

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

// Both waits spin this long, then yield this many times, before each test is
// followed by a 1 ms sleep. The spin covers the gap between blocks of a
// stream, so a flowing ring is handed over in microseconds; an idle side
// spins once after its last block and then sleeps as before.
constexpr std::chrono::microseconds kRingSpin{100};
constexpr int kRingYields = 32;
// Longer than one 1 ms sleep, for the wait after one that slept: see
// SpinThenSleep.
constexpr std::chrono::microseconds kRingLongSpin{2000};

// The producer's wait, kept across Send calls (one block per Send is common)
// so that it learns whether the consumer sleeps in step with it. Per thread:
// only the thread that sends touches it.
thread_local SpinThenSleep t_sendWait(kRingSpin, kRingYields, kRingLongSpin);

// What a reader thread knows about itself. Only its own thread reads or
// writes it: the reader, and a host call made from inside one of the reader's
// listener calls (which runs on the reader thread).
struct ReaderSelf {
  // The endpoint this thread reads for; null once that endpoint has let go of
  // the thread from inside a listener call.
  Sharemem* owner = nullptr;
  // The block being handed to OnRecv, when delivering is set.
  bool delivering = false;
  std::uint32_t current = 0;
  // The ring the endpoint left behind for this thread to give up.
  void* view = nullptr;
  void* mapping = nullptr;
};
thread_local ReaderSelf t_reader;

// The end of a reader whose endpoint released it from inside a listener call:
// the endpoint may be gone already, so only the thread's own record is used.
void FinishOrphan() {
  if (t_reader.view != nullptr) UnmapViewOfFile(t_reader.view);
  if (t_reader.mapping != nullptr) CloseHandle(static_cast<HANDLE>(t_reader.mapping));
  t_reader = ReaderSelf{};
}

} // namespace

Sharemem::Sharemem(IClientListener* listener) : m_clientListener(listener) {}

Sharemem::Sharemem(IServerListener* listener) : m_serverListener(listener) {}

Sharemem::~Sharemem() { ReleaseRing(); }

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
  ReleaseRing();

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

  if (!OpenRing(name, size)) {
    const int rc = CreateRing(name, size);
    if (rc != ERR_OK) return rc;
  }
  if (call.StopRequested()) {
    // Stopped (or released) from inside one of the lines above: no reader.
    ReleaseRing();
    m_state = STATE_STOPPED;
    return ERR_OK;
  }
  if (m_serverListener != nullptr) {
    m_running.store(true, std::memory_order_release);
    m_thread = std::make_unique<std::thread>(ReadLoop, this);
  }
  // Start opens the reader's gate once it is done with the object.
  return ERR_OK;
}

bool Sharemem::OpenRing(const char* name, int size) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) return false;
  m_mapping = mapping;
  SHAREMEM_LOG(LOG_INFO, "OpenFileMapping success\n");
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  if (m_view == nullptr) {
    SHAREMEM_LOG(LOG_ERROR, "open MapViewOfFile err=%s\n", PlatErrorText());
    CloseHandle(mapping);
    m_mapping = nullptr;
    return false;
  }
  SHAREMEM_LOG(LOG_INFO, "open MapViewOfFile success\n");
  // Used as found: a ring someone else holds is never zeroed or reset.
  m_readIndexPtr = static_cast<std::uint32_t*>(m_view);
  m_writeIndexPtr = m_readIndexPtr + 1;
  return true;
}

int Sharemem::CreateRing(const char* name, int size) {
  // No security attributes: the creator's default access (on POSIX, mode
  // 0600), so only processes of the same user can attach.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  const bool foundExisting = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    SHAREMEM_LOG(LOG_ERROR, "create CreateFileMapping err=%s\n", PlatErrorText());
    return ERR_SHAREMEM;
  }
  m_mapping = mapping;
  SHAREMEM_LOG(LOG_INFO, "create CreateFileMapping success\n");
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  if (m_view == nullptr) {
    SHAREMEM_LOG(LOG_ERROR, "create MapViewOfFile err=%s\n", PlatErrorText());
    return ERR_SHAREMEM;
  }
  SHAREMEM_LOG(LOG_INFO, "create MapViewOfFile success\n");
  m_readIndexPtr = static_cast<std::uint32_t*>(m_view);
  m_writeIndexPtr = m_readIndexPtr + 1;
  // A mapping that another process created after our open failed is in use:
  // setting it up would wipe its blocks.
  if (!foundExisting) RingSetUp(CurrentRing());
  return ERR_OK;
}

void Sharemem::ReleaseRing() {
  if (m_thread != nullptr) {
    m_running.store(false, std::memory_order_release);
    if (t_reader.owner == this) {
      // Called from inside one of our reader's listener calls: the reader
      // cannot be joined from its own thread. It is let go instead and gives
      // up the view and mapping itself once the listener call has returned,
      // so the block being delivered stays mapped until then. That block
      // counts as taken now, so a reader started next does not deliver it
      // again.
      if (t_reader.delivering) RingRelease(CurrentRing(), t_reader.current);
      t_reader.owner = nullptr;
      t_reader.view = m_view;
      t_reader.mapping = m_mapping;
      m_view = nullptr;
      m_mapping = nullptr;
      m_thread->detach();
    } else {
      m_thread->join();
    }
    m_thread.reset();
  }
  m_readerGo.store(false, std::memory_order_relaxed);
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != nullptr) {
    CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
  }
  m_readIndexPtr = nullptr;
  m_writeIndexPtr = nullptr;
}

void Sharemem::WaitWhileFull(const Ring& ring) {
  // No time limit: a producer waits for its consumer as long as it takes, as
  // a restarted consumer then finds every block the producer kept writing.
  bool reported = false;
  SpinThenSleep& backoff = t_sendWait;
  while (!RingCanWrite(ring)) {
    if (!reported && RingWriterState(ring) == RingState::Corrupt) {
      SHAREMEM_LOG(LOG_ERROR, "Sharemem::Send bad ring index read=%u write=%u\n",
                   RingLoadAcquire(ring.readIndex), RingLoadAcquire(ring.writeIndex));
      reported = true;
    }
    if (!backoff.Wait()) Sleep(1);
  }
  backoff.Reset();
}

int Sharemem::Send(const char* data, int len, int clientId, int sync) {
  (void)clientId;
  (void)sync;
  // Send may log on the host's thread, like Start.
  HostCall call(this);
  // No view: never started, stopped, or the last start failed. An earlier
  // view is gone by then and must not be written.
  if (m_view == nullptr || m_blockSize == 0 || m_blockCount == 0 || data == nullptr || len < 1) {
    SHAREMEM_LOG(LOG_ERROR, "m_blockSize == 0 || m_blockCount == 0\n");
    return ERR_RING_PARAM;
  }
  const Ring ring = CurrentRing();
  int written = 0;
  while (written < len) {
    const int n = len - written < m_blockSize ? len - written : m_blockSize;
    // The write itself tests for room first, so a ring with room costs one
    // look at the index words, not two. Anything but Written (full, a reset,
    // a peer that is not ready) means wait and write the block again.
    while (RingWriteBlock(ring, data + written, n) != RingWrite::Written) WaitWhileFull(ring);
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
  ReleaseRing();
  m_state = STATE_STOPPED;
}

void Sharemem::Clear() {
  if (m_view != nullptr) RingReset(CurrentRing());
}

int Sharemem::IsConnected(int clientId) {
  (void)clientId;
  return m_view != nullptr ? 1 : 0;
}

int Sharemem::GetState() { return m_state; }

int Sharemem::GetConnectCount() { return m_view != nullptr ? 1 : 0; }

void Sharemem::ReadLoop(Sharemem* self) {
  // The endpoint changes none of these while this thread runs.
  IServerListener* const listener = self->m_serverListener;
  const Ring ring = self->CurrentRing();
  t_reader = ReaderSelf{};
  t_reader.owner = self;
  while (!self->m_readerGo.load(std::memory_order_acquire)) {
    if (!self->m_running.load(std::memory_order_acquire)) {
      t_reader = ReaderSelf{};
      return;
    }
    std::this_thread::yield();
  }
  bool reportedIndex = false;
  SpinThenSleep backoff(kRingSpin, kRingYields, kRingLongSpin);
  while (self->m_running.load(std::memory_order_acquire)) {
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
      if (t_reader.owner != self) return FinishOrphan();
      RingRelease(ring, block.index);
      break;
    case RingTake::BadLength:
      // Only a foreign or damaged writer leaves such a length. The block is
      // skipped; the ones after it are still good.
      RingRelease(ring, block.index);
      ServerLog(listener, LOG_ERROR,
                "Sharemem::ReadLoop bad block length=%d index=%u, block skipped\n", block.length,
                block.index);
      if (t_reader.owner != self) return FinishOrphan();
      break;
    case RingTake::BadIndex:
      // Nothing can be taken until a reset (or the writer) repairs the index
      // words; say so once per episode.
      if (!reportedIndex) {
        reportedIndex = true;
        ServerLog(listener, LOG_ERROR, "Sharemem::ReadLoop bad ring index read=%u write=%u\n",
                  block.readIndex, block.writeIndex);
        if (t_reader.owner != self) return FinishOrphan();
      }
      Sleep(1);
      break;
    case RingTake::Empty:
      reportedIndex = false;
      if (!backoff.Wait()) Sleep(1);
      break;
    case RingTake::Resetting:
      if (!backoff.Wait()) Sleep(1);
      break;
    }
  }
  t_reader = ReaderSelf{};
}
