#include "sharemem/sharemem.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/platform.h"

Sharemem::Sharemem(IClientListener* listener)
    : m_life(this, [](IQZComm* endpoint) { delete static_cast<Sharemem*>(endpoint); }),
      m_log(m_life, nullptr, listener), m_producer(m_life, m_log), m_reader(m_life, m_log) {}

Sharemem::Sharemem(IServerListener* listener)
    : m_serverListener(listener),
      m_life(
          this, [](IQZComm* endpoint) { delete static_cast<Sharemem*>(endpoint); },
          listener != nullptr),
      m_log(m_life, listener, nullptr), m_producer(m_life, m_log), m_reader(m_life, m_log) {}

Sharemem::~Sharemem() {
  // The release's Stop has ended the run; a reader it could not join (the
  // release was made on the reader) is joined or let go here.
  (void)m_life.EndWorker();
  // Inherited: the release's Stop has abandoned the run (the lock may be a
  // thread of the parent's).
  if (m_life.Inherited()) return;
  std::lock_guard<std::mutex> lock(m_ringLock);
  m_ring.reset();
}

void* Sharemem::Destroy(unsigned flags) { return m_life.Destroy(flags); }

void Sharemem::LogFailure(const char* slot, const char* what) {
  m_log.Write(LOG_ERROR, "Sharemem::%s failed: %s\n", slot, what);
}

int Sharemem::RefuseInherited(const char* slot, int code) {
  m_log.Write(LOG_ERROR, "Sharemem::%s refused: the endpoint is the parent process's (forked)\n",
              slot);
  return code;
}

void Sharemem::Abandon() {
  if (!m_life.ClaimAbandon()) return;
  // Without the locks (a thread of the parent may have held them at the
  // fork): no other call of the child touches these (see ClaimAbandon).
  std::shared_ptr<RingMapping> mapping = std::move(m_ring);
  m_ring.reset();
  m_producer.Abandon();
  if (mapping != nullptr) mapping->Abandon();
  m_state = STATE_STOPPED;
}

std::shared_ptr<RingMapping> Sharemem::CurrentRing() {
  std::lock_guard<std::mutex> lock(m_ringLock);
  return m_ring;
}

int Sharemem::Start(const char* address, unsigned short port, const char* shareName,
                    int packetSize) {
  (void)address;
  (void)port;
  Lifecycle::Call call(m_life);
  // A new run would share this endpoint's state with the parent's run (and
  // locks that a thread of the parent may hold for ever): refused, the child
  // makes an endpoint of its own.
  if (m_life.Inherited()) return RefuseInherited("Start", ERR_SHAREMEM);
  // No exception of the library reaches a host (an MSVC-built one could not
  // catch it): no thread for the reader, no memory. Only those: anything
  // else comes from a listener call (a thread ended inside OnLog unwinds
  // through here, and swallowing that would end the process), as in the TCP
  // endpoints.
  try {
    return StartRun(shareName, packetSize);
  } catch (const std::exception& e) {
    LogFailure("Start", e.what());
  }
  return ERR_SHAREMEM;
}

int Sharemem::StartRun(const char* shareName, int packetSize) {
  if (m_life.OnWorker() && !m_life.MayRelaunch()) {
    // From inside OnRecv while a Stop (or a release, or a Start) on another
    // thread is ending this reader: that call waits for the reader to end,
    // so there is no new run to hand it.
    m_log.Write(LOG_ERROR, "Sharemem::Start refused: a Stop on another thread ends the reader\n");
    return ERR_SHAREMEM;
  }
  m_state = STATE_STARTING;
  // The ring of the run this Start ends: only its consumer role can be ours
  // still, held by our own reader.
  char endedName[RING_NAME_SIZE] = {};
  if (const std::shared_ptr<RingMapping> ended = CurrentRing())
    std::snprintf(endedName, sizeof endedName, "%s", ended->Name());
  // The earlier run's reader and Sends see the new token and end.
  const unsigned token = m_life.BeginStart();
  if (!EndRun(true)) {
    m_log.Write(LOG_ERROR,
                "Sharemem::Start refused: the block of an ended loan cannot be set apart, err=%s\n",
                PlatErrorText());
    (void)m_life.EndStart(token, false);
    return ERR_SHAREMEM;
  }

  char name[RING_NAME_SIZE];
  if (!RingBuildName(shareName, name)) {
    m_log.Write(LOG_ERROR, "Sharemem::Start bad shareName\n");
    (void)m_life.EndStart(token, false);
    return ERR_SHAREMEM;
  }
  const int blockSize = packetSize == 0 ? RING_DEFAULT_BLOCK_SIZE : packetSize;
  if (RingSize(blockSize, RING_BLOCK_COUNT) < 0) {
    m_log.Write(LOG_ERROR, "Sharemem::Start bad packetSize=%d\n", packetSize);
    (void)m_life.EndStart(token, false);
    return ERR_SHAREMEM;
  }
  // Built aside and published only at the end: a Stop or a Start from inside
  // one of its lines works on the endpoint's published state alone.
  auto mapping = std::make_shared<RingMapping>(m_log);
  // The consumer's role stays with the ring of the run that ends until its
  // reader lets go of it: a reader of this process still holding a block in
  // hand, or our own reader when this Start is made inside one of its
  // listener calls on the same ring. The new run's reader claims it once that
  // is done. Any other ring's role is claimed here, and refused if taken.
  const RingSide side = m_serverListener != nullptr ? RingSide::Consumer : RingSide::Producer;
  const bool deferRole =
      side == RingSide::Consumer &&
      (RingReader::BlockInHand(name) || (m_life.OnWorker() && std::strcmp(endedName, name) == 0));
  bool roleTaken = false;
  const int rc = mapping->Map(name, blockSize, side, deferRole, &roleTaken);
  if (!m_life.IsCurrent(token)) {
    // Stopped, started again or released from inside one of the lines above,
    // or by a Stop on another thread: that call has made the endpoint what it
    // is now; this Start's ring goes.
    // (A Start in there took the role this one would have claimed.)
    return roleTaken ? ERR_OK : rc;
  }
  if (roleTaken) {
    // One consumer and one producer per ring: a second of either would
    // take blocks twice or write over the first's.
    m_log.Write(LOG_ERROR, "Sharemem::Start another %s is started on %s, refused\n",
                side == RingSide::Consumer ? "consumer" : "producer", name);
  }
  if (rc != ERR_OK) {
    (void)m_life.EndStart(token, false);
    return rc;
  }
  mapping->token = token;
  {
    // [publish_check] Under the lock a Stop takes the ring under, after it
    // has moved the token: either that Stop takes this ring, or this check
    // sees its token and the ring (with its role) goes with this Start.
    std::lock_guard<std::mutex> lock(m_ringLock);
    if (!m_life.IsCurrent(token)) return ERR_OK; // [withdraw] the ring goes with `mapping`
    m_ring = mapping;
    m_state = STATE_STARTED;
  }
  if (m_serverListener == nullptr) {
    (void)m_life.EndStart(token, true);
    return ERR_OK;
  }
  // A reset asked of an earlier reader that left before doing it belongs
  // to that reader's ring: the new reader starts with none pending.
  m_reader.ForgetClears();
  try {
    // The launch is the last thing Start does: from here on the reader may
    // stop or release the endpoint from inside a listener call. Made on the
    // reader itself (inside OnRecv), it hands the run to that reader, which
    // takes it up once the call has returned and the block is given back.
    const bool launched = m_life.Launch(token, [this, token, mapping]() mutable {
      m_reader.Run(token, std::move(mapping), [this] { return CurrentRing(); });
    });
    if (!launched && m_life.IsCurrent(token)) {
      // Made on the reader just as another thread began to end its run (the
      // check above came first): refused all the same.
      {
        std::lock_guard<std::mutex> lock(m_ringLock);
        m_ring.reset();
      }
      m_state = STATE_STOPPED;
      (void)m_life.EndStart(token, false);
      m_log.Write(LOG_ERROR, "Sharemem::Start refused: a Stop on another thread ends the reader\n");
      return ERR_SHAREMEM;
    }
    // Refused as the token moved on: a Stop on another thread came after the
    // ring was published and has taken it; this Start's own result stands.
  } catch (...) {
    m_state = STATE_STARTING;
    {
      std::lock_guard<std::mutex> lock(m_ringLock);
      m_ring.reset();
    }
    (void)m_life.EndStart(token, false);
    throw;
  }
  return ERR_OK;
}

bool Sharemem::EndRun(bool forStart) {
  std::shared_ptr<RingMapping> mapping;
  {
    // [take] After the token has moved on (see [publish_check] in StartRun);
    // whatever run installed it, a later Start's on another thread included.
    std::lock_guard<std::mutex> lock(m_ringLock);
    mapping = std::move(m_ring);
    m_ring.reset();
  }
  // The token has moved on already: a reader or a Send asleep on the ring
  // wakes and sees it.
  if (mapping != nullptr) mapping->Wait().Interrupt(mapping->View());
  if (m_life.OnWorker()) {
    // On the reader itself, inside one of its listener calls.
    m_reader.EndedInside(mapping.get());
    return true;
  }
  (void)m_life.JoinWorker();
  // Sends on other threads leave at once (the token moved on); Stop returns
  // once they have. Not from inside a listener call of another call of this
  // endpoint on this thread, which may be such a Send itself.
  // A loan the run left out keeps its ring mapped for the host's writes
  // until its Publish or Cancel, and is not waited for.
  // Bounded by the clock (a thread that vanished inside a Send never leaves
  // it): past the bound the ring stays mapped for whoever still holds it.
  if (mapping != nullptr && !m_life.Nested()) {
    const auto giveUp = std::chrono::steady_clock::now() + Lifecycle::kOtherCallsBound;
    while (m_producer.OthersHold(mapping)) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        m_log.Write(LOG_ERROR,
                    "Sharemem::Stop a call of another thread still holds the ring after %d ms, "
                    "the ring is left mapped for it\n",
                    static_cast<int>(Lifecycle::kOtherCallsBound.count()));
        break;
      }
      mapping->Wait().Interrupt(mapping->View());
      PlatSleepMs(1);
    }
  }
  if (!forStart || m_serverListener != nullptr) return true;
  // A Start: a loan the ended run left out ends with it, but its view stays
  // with the host, who may be writing into it on another thread. Its block
  // is set apart first, so those writes never reach the ring this Start
  // maps (the same shared memory), and only then does its producer role go.
  if (!m_producer.SetEndedLoanApart()) return false;
  // The ended run's producer role goes too, also when this Start is made
  // inside a log line of that run's own Send, Loan or Publish waiting on
  // this thread: that call leaves without another write once the line has
  // returned (its token has moved on), and a Send or a loan on another
  // thread meanwhile would be two writers at once, which the host
  // serialises. (The consumer's role stays with its reader until it has let
  // its block go, see StartRun.)
  if (mapping != nullptr) mapping->Wait().GiveUpRole();
  return true;
}

void Sharemem::Stop() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    Abandon();
    return;
  }
  // As in Start: the library's own exceptions only.
  try {
    StopRun();
  } catch (const std::exception& e) {
    LogFailure("Stop", e.what());
  }
}

void Sharemem::StopRun() {
  const unsigned token = m_life.BeginStop();
  (void)EndRun(false);
  m_state = STATE_STOPPED;
  m_life.EndStop(token);
}

int Sharemem::Send(const char* data, int len, int clientId, int sync) {
  (void)clientId;
  (void)sync;
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Send", ERR_RING_PARAM);
  // The run's ring, held by this Send until it returns: a Stop on another
  // thread meanwhile ends the wait and leaves the view to this Send.
  const std::shared_ptr<RingMapping> mapping = CurrentRing();
  // No ring: never started, stopped, or the last start failed. An earlier
  // view is gone by then and must not be written.
  if (mapping == nullptr || !m_life.IsCurrent(mapping->token) || data == nullptr || len < 1) {
    m_log.Write(LOG_ERROR, "m_blockSize == 0 || m_blockCount == 0\n");
    return ERR_RING_PARAM;
  }
  // Refused (ERR_RING_LOANED) while a loan is out: the loaned block is the
  // next one Send would write.
  if (m_serverListener == nullptr) return m_producer.Send(*mapping, data, len);
  // The consumer endpoint's own Send writes as a producer would: for its
  // length it holds the producer's role, so that it never writes beside a
  // producer of ours (two writers tear each other's blocks, a loaned one
  // too), and no producer of ours starts meanwhile. The role is shared by
  // this endpoint's Sends: its host's threads and its reader (inside OnRecv)
  // may send at once, and take turns block by block (no host can serialise
  // the reader's Send with its own: a host Send waiting on the full ring
  // waits for that very reader).
  if (!mapping->Wait().BorrowPeerRole()) {
    m_log.Write(LOG_ERROR, "Sharemem::Send refused: a producer is started on %s\n",
                mapping->Name());
    return ERR_RING_PARAM;
  }
  struct Return {
    RingMapping& mapping;
    ~Return() { mapping.Wait().ReturnPeerRole(); }
  } giveBack{*mapping};
  return m_producer.Send(*mapping, data, len, RingProducer::Senders::Many);
}

int Sharemem::Loan(char** block) {
  Lifecycle::Call call(m_life);
  if (block != nullptr) *block = nullptr;
  if (m_life.Inherited()) return RefuseInherited("Loan", ERR_RING_PARAM);
  // The run's ring, held by this Loan while it waits, as Send holds it.
  const std::shared_ptr<RingMapping> mapping = CurrentRing();
  if (mapping == nullptr || !m_life.IsCurrent(mapping->token) || block == nullptr) {
    m_log.Write(LOG_ERROR, "Sharemem::Loan refused: %s\n",
                block == nullptr ? "block is null" : "no ring is mapped");
    return ERR_RING_PARAM;
  }
  if (m_serverListener != nullptr) {
    // The loaned block is the one the ring's producer writes next: a loan
    // beside it would lose one block and tear the other.
    m_log.Write(LOG_ERROR, "Sharemem::Loan refused: only the ring's producer loans blocks\n");
    return ERR_RING_PARAM;
  }
  try {
    return m_producer.Loan(mapping, block);
  } catch (const std::exception& e) {
    LogFailure("Loan", e.what());
  }
  return ERR_RING_PARAM;
}

int Sharemem::Publish(int len) {
  Lifecycle::Call call(m_life);
  // A loan inherited from the parent is the parent's to publish.
  if (m_life.Inherited()) return RefuseInherited("Publish", ERR_RING_NO_LOAN);
  try {
    return m_producer.Publish(len);
  } catch (const std::exception& e) {
    LogFailure("Publish", e.what());
  }
  return ERR_RING_NO_LOAN;
}

int Sharemem::Cancel() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return RefuseInherited("Cancel", ERR_RING_NO_LOAN);
  try {
    return m_producer.Cancel();
  } catch (const std::exception& e) {
    LogFailure("Cancel", e.what());
  }
  return ERR_RING_NO_LOAN;
}

int Sharemem::Recv(char* buf, int len, int clientId, int sync) {
  (void)buf;
  (void)len;
  (void)clientId;
  (void)sync;
  Lifecycle::Call call(m_life);
  return 0;
}

void Sharemem::Disconnect(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
}

void Sharemem::Clear() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) {
    (void)RefuseInherited("Clear", 0);
    return;
  }
  const std::shared_ptr<RingMapping> mapping = CurrentRing();
  if (mapping == nullptr) return;
  // We are the consumer with a reader: the reset is the reader's. Else (the
  // producer, or a consumer without a reader) the ring is parked for the
  // consumer.
  if (m_serverListener != nullptr && m_life.HasWorker()) {
    m_reader.Clear(*mapping);
  } else {
    m_producer.Clear(*mapping);
  }
}

int Sharemem::IsConnected(int clientId) {
  (void)clientId;
  Lifecycle::Call call(m_life);
  // The ring of an inherited endpoint is the parent's.
  if (m_life.Inherited()) return 0;
  return CurrentRing() != nullptr ? 1 : 0;
}

int Sharemem::GetState() {
  Lifecycle::Call call(m_life);
  return m_state;
}

int Sharemem::GetConnectCount() {
  Lifecycle::Call call(m_life);
  if (m_life.Inherited()) return 0;
  return CurrentRing() != nullptr ? 1 : 0;
}
