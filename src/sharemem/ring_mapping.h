// The mapping role of the shared-memory endpoint: one ring's named mapping
// and view, found or created by Start (with the size check and the finishing
// of a set-up whose creator died), and the wake beside it. One object per
// run, shared by the endpoint, its reader and every Send inside it: the last
// of them to let go gives the ring up, so a Stop never unmaps a view that a
// Send or the reader still uses.
#ifndef QZCOMM_SHAREMEM_RING_MAPPING_H
#define QZCOMM_SHAREMEM_RING_MAPPING_H

#include "qzcomm.h"
#include "frame/lifecycle.h"
#include "sharemem/ring.h"
#include "sharemem/ring_wait.h"

// Where the endpoint's lines go: the server channel when it holds a server
// listener, else the client channel with its client listener, which may be
// null; no listener once the endpoint is released.
class RingLog {
public:
  RingLog(const Lifecycle& life, IServerListener* server, IClientListener* client)
      : m_life(life), m_server(server), m_client(client) {}
  void Write(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  Lifecycle::Using<IServerListener> Server() const { return m_life.Use(m_server); }
  bool HasServerListener() const { return m_server != nullptr; }

private:
  const Lifecycle& m_life;
  IServerListener* const m_server;
  IClientListener* const m_client;
};

class RingMapping {
public:
  explicit RingMapping(const RingLog& log) : m_log(log) {}
  // Unmaps the view and closes the mapping and the wake.
  ~RingMapping();
  RingMapping(const RingMapping&) = delete;
  RingMapping& operator=(const RingMapping&) = delete;

  // Finds the ring `name` (the mapping name) or creates it, for blocks of
  // `blockSize` bytes, claims the role of `side` and opens the wake. ERR_OK
  // when mapped; ERR_SHAREMEM, with its lines, when not (nothing is kept
  // then), also when the wake cannot be had. When another side of ours holds
  // that role: ERR_SHAREMEM with *roleTaken set and no line (the caller says
  // so, unless a Start of its own inside one of these lines took it). With
  // deferRole a role that is taken is claimed later (Wait().ClaimRole()): a
  // reader of this process still holds it.
  int Map(const char* name, int blockSize, RingSide side, bool deferRole, bool* roleTaken);
  Ring View() const { return RingAt(m_view, m_blockSize, m_blockCount); }
  int BlockSize() const { return m_blockSize; }
  const char* Name() const { return m_name; }
  RingWait& Wait() { return m_wait; }
  // Makes the pages of block `index`'s payload this process's own (see
  // PlatDetachViewPages): what is written there from now on reaches the ring
  // through no view. For an ended loan whose host may still be writing; the
  // view stays mapped. False when the system refuses.
  bool SetBlockApart(std::uint32_t index);
  // For a child made by fork that gives up a ring its parent mapped: the
  // wake goes as Close lets it go, but the role is dropped without a signal
  // to the peer (the role is the parent's), so the child writes nothing into
  // the ring or the companion. The view and the mapping go with the object's
  // last holder: a reader in the child that was inside OnRecv at the fork
  // (the forking thread) holds its block until that call has returned.
  void Abandon();
  // A ring still marked as being set up whose creator is gone is finished
  // here (true, with a line); false when there is nothing to finish.
  bool FinishAbandonedSetUp(const Ring& ring);

  // The token of the Start that mapped it; written before the mapping is
  // published to other threads, read only afterwards.
  unsigned token = 0;

private:
  // ERR_OK when the ring exists and is mapped, ERR_SHAREMEM when it exists
  // with another block size (refused), ERR_RING_PARAM when it cannot be used.
  int Open(const char* name, int size, bool* refused);
  int Create(const char* name, int size);
  // Whether the mapping is exactly a ring of `size` bytes; says so if not.
  bool SizeMatches(int size);
  void RefuseBlockSize();
  void Close();

  const RingLog& m_log;
  // Written by Map on the thread inside Start before the object is shared;
  // only read afterwards.
  void* m_mapping = nullptr;
  void* m_view = nullptr;
  int m_blockSize = 0;
  int m_blockCount = 0;
  char m_name[RING_NAME_SIZE] = {};
  RingWait m_wait;
};

#endif // QZCOMM_SHAREMEM_RING_MAPPING_H
