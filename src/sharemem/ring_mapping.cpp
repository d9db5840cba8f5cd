#include "sharemem/ring_mapping.h"

#include <cstdarg>
#include <cstdio>

#include "frame/log.h"

#include "platform/platform.h"

void RingLog::Write(int level, const char* format, ...) const {
  char text[LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (m_server != nullptr) {
    ServerLog(m_life.Use(m_server), level, "%s", text);
  } else {
    ClientLog(m_life.Use(m_client), level, "%s", text);
  }
}

RingMapping::~RingMapping() { Close(); }

void RingMapping::Close() {
  m_wait.Close();
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != nullptr) {
    CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
  }
}

void RingMapping::Abandon() {
  // The view and the mapping stay: a fork made inside OnRecv leaves the
  // reader in the child holding its block until that call has returned, and
  // they go with the last holder of this object (the reader's, then).
  m_wait.Abandon();
}

int RingMapping::Map(const char* name, int blockSize, RingSide side, bool deferRole,
                     bool* roleTaken) {
  *roleTaken = false;
  const int size = RingSize(blockSize, RING_BLOCK_COUNT);
  m_blockSize = blockSize;
  m_blockCount = RING_BLOCK_COUNT;
  std::snprintf(m_name, sizeof m_name, "%s", name);
  bool refused = false;
  const int opened = Open(name, size, &refused);
  if (opened == ERR_SHAREMEM) return ERR_SHAREMEM;
  if (opened != ERR_OK) {
    if (refused) {
      m_log.Write(LOG_ERROR, "Sharemem::Start %s is another user's or open to others, refused\n",
                  name);
      return ERR_SHAREMEM;
    }
    const int rc = Create(name, size);
    if (rc != ERR_OK) return rc;
  }
  // The role, then the wake.
  m_wait.SetReport(RingWaitReport{[](const void* context, RingSide sleeper) {
                                    static_cast<const RingLog*>(context)->Write(
                                        LOG_ERROR,
                                        "Sharemem::%s wake mark cleared without a signal, waits "
                                        "poll every %u ms from now on\n",
                                        sleeper == RingSide::Consumer ? "ReadLoop" : "Send",
                                        RING_WAIT_BOUND_MS);
                                  },
                                  &m_log});
  switch (m_wait.Open(name, m_mapping, side, deferRole)) {
  case RingWaitOpen::Opened:
    break;
  case RingWaitOpen::RoleTaken:
    *roleTaken = true;
    Close();
    return ERR_SHAREMEM;
  case RingWaitOpen::NoWake:
    // Without the wake every hand-over after idle would wait for the bound:
    // said and refused, not put up with silently.
    m_log.Write(LOG_ERROR, "Sharemem::Start no wake beside the ring, err=%s\n", PlatErrorText());
    Close();
    return ERR_SHAREMEM;
  }
  return ERR_OK;
}

int RingMapping::Open(const char* name, int size, bool* refused) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    // A ring under this name that is not for us alone (another user's, or
    // open to others) is refused; it is never taken over or replaced.
    *refused = GetLastError() == ERROR_ACCESS_DENIED;
    return ERR_RING_PARAM;
  }
  m_mapping = mapping;
  m_log.Write(LOG_INFO, "OpenFileMapping success\n");
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  if (m_view == nullptr) {
    m_log.Write(LOG_ERROR, "open MapViewOfFile err=%s\n", PlatErrorText());
    CloseHandle(mapping);
    m_mapping = nullptr;
    return ERR_RING_PARAM;
  }
  if (!SizeMatches(size)) {
    Close();
    return ERR_SHAREMEM;
  }
  m_log.Write(LOG_INFO, "open MapViewOfFile success\n");
  // Used as found: a ring someone else holds is never zeroed or reset.
  if (!FinishAbandonedSetUp(View()) && RingSetUpPending(View()))
    m_log.Write(LOG_INFO, "Sharemem::Start waiting for the ring's creator to set it up\n");
  return ERR_OK;
}

bool RingMapping::SizeMatches(int size) {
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

void RingMapping::RefuseBlockSize() {
  m_log.Write(LOG_ERROR,
              "Sharemem::Start the ring exists with another block size than %d, refused\n",
              m_blockSize);
}

bool RingMapping::SetBlockApart(std::uint32_t index) {
  if (m_view == nullptr) return false;
  return PlatDetachViewPages(m_view, RingPayloadOffset(m_blockSize, index),
                             static_cast<std::size_t>(m_blockSize)) != FALSE;
}

bool RingMapping::FinishAbandonedSetUp(const Ring& ring) {
  // A ring still marked as being set up whose set-up nobody holds any more:
  // its creator was killed during it. The ring is empty and its blocks'
  // bytes do not matter, so the set-up's last step is all that is missing.
  if (!RingSetUpPending(ring) || !PlatClaimMappingSetUp(static_cast<HANDLE>(m_mapping), m_name))
    return false;
  const bool finish = RingSetUpPending(ring);
  if (finish) RingFinishSetUp(ring);
  // Given up before the line: no line is written while this thread holds
  // the claim (see Create).
  PlatEndMappingSetUp(static_cast<HANDLE>(m_mapping), m_name);
  if (finish)
    m_log.Write(LOG_INFO, "Sharemem::Start finished the set-up of a creator that is gone\n");
  return finish;
}

int RingMapping::Create(const char* name, int size) {
  // The set-up claim, asked for before the create so that no side finds the
  // new mapping by name while nobody holds it (POSIX: the create takes it).
  // Without it (another thread holds it just now) a mapping this create
  // makes is left as the OS hands it out, zeroed, for a side that gets the
  // claim to finish, and not set up here.
  const bool claimed = PlatClaimMappingSetUp(nullptr, name) != FALSE;
  // No security attributes: the creator's default access (on POSIX, mode
  // 0600), so only processes of the same user can attach.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  const bool foundExisting = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    if (claimed) PlatEndMappingSetUp(nullptr, name);
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      m_log.Write(LOG_ERROR, "Sharemem::Start %s is another user's or open to others, refused\n",
                  name);
      return ERR_SHAREMEM;
    }
    m_log.Write(LOG_ERROR, "create CreateFileMapping err=%s\n", PlatErrorText());
    return ERR_SHAREMEM;
  }
  m_mapping = mapping;
  // Given up before any line of the opener's path, and by the set-up's end
  // on the creator's; a mapping found existing never had it from us (on
  // POSIX the create took nothing then).
  const bool settingUp = claimed && !foundExisting;
  if (claimed && !settingUp) PlatEndMappingSetUp(nullptr, name);
  m_view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<std::size_t>(size));
  // The view's error, read before the calls and lines below can change it.
  char viewError[LOG_BUFFER_SIZE] = {};
  if (m_view == nullptr) std::snprintf(viewError, sizeof viewError, "%s", PlatErrorText());
  if (settingUp) {
    // The claim taken with the create, before the name could be found, is
    // given up with the set-up's last write: until then a side that finds the
    // ring waits for us, and if we die first, it finishes the set-up. Both
    // come before the create's lines: no line is written while this thread
    // holds the claim, as a Send inside one (on this very thread) would wait
    // for a set-up that only this thread does once the line has returned.
    if (m_view != nullptr) RingSetUp(View());
    PlatEndMappingSetUp(mapping, name);
  }
  m_log.Write(LOG_INFO, "create CreateFileMapping success\n");
  if (m_view == nullptr) {
    m_log.Write(LOG_ERROR, "create MapViewOfFile err=%s\n", viewError);
    // An existing mapping too small for our view: one of smaller blocks.
    if (foundExisting) RefuseBlockSize();
    // Given up at once: a mapping this Start created must not stay linked
    // under its name should the process end without another Start or Stop.
    CloseHandle(mapping);
    m_mapping = nullptr;
    return ERR_SHAREMEM;
  }
  if (foundExisting && !SizeMatches(size)) {
    Close();
    return ERR_SHAREMEM;
  }
  m_log.Write(LOG_INFO, "create MapViewOfFile success\n");
  // A mapping that another process created after our open failed is in use:
  // setting it up would wipe its blocks (it was set up above only when new).
  if (!settingUp && !FinishAbandonedSetUp(View()) && RingSetUpPending(View())) {
    m_log.Write(LOG_INFO, "Sharemem::Start waiting for the ring's creator to set it up\n");
  }
  return ERR_OK;
}
