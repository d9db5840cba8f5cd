// The shared-memory endpoint as the factories hand it out: the same table,
// with the slots that can meet a standard-library exception (Start creates
// the reader thread, Stop joins it) turned into their error results with a
// log line, so that no exception reaches a host (an MSVC-built one could not
// catch it).
#ifndef QZCOMM_FRAME_GUARDED_SHAREMEM_H
#define QZCOMM_FRAME_GUARDED_SHAREMEM_H

#include <exception>

#include "frame/log.h"
#include "sharemem/sharemem.h"

template <class Listener> class GuardedSharemem final : public Sharemem {
public:
  explicit GuardedSharemem(Listener* listener) : Sharemem(listener), m_log(listener) {}

  int Start(const char* address, unsigned short port, const char* shareName,
            int packetSize) override {
    try {
      return Sharemem::Start(address, port, shareName, packetSize);
    } catch (const std::exception& e) {
      Log("Start", e.what());
    } catch (...) {
      Log("Start", "unknown exception");
    }
    return ERR_SHAREMEM;
  }

  void Stop() override {
    try {
      Sharemem::Stop();
    } catch (const std::exception& e) {
      Log("Stop", e.what());
    } catch (...) {
      Log("Stop", "unknown exception");
    }
  }

private:
  void Log(const char* slot, const char* what);
  Listener* const m_log;
};

template <> inline void GuardedSharemem<IClientListener>::Log(const char* slot, const char* what) {
  ClientLog(m_log, LOG_ERROR, "Sharemem::%s failed: %s\n", slot, what);
}
template <> inline void GuardedSharemem<IServerListener>::Log(const char* slot, const char* what) {
  ServerLog(m_log, LOG_ERROR, "Sharemem::%s failed: %s\n", slot, what);
}

#endif // QZCOMM_FRAME_GUARDED_SHAREMEM_H
