// The three exported functions. They are part of the core, so the shared
// library and the tests of the internal pieces call the same definitions.
#include "qzcomm.h"
#include "frame/factory.h"
#include "frame/log.h"

#include <exception>

// The one caller of slot 9 inside the library. The header keeps the slot
// protected (hosts call QZComm_Release) and names no friend (a friend would
// make compilers warn about its non-virtual destructor); a class derived from
// the interface may name a protected member, and the pointer to it calls the
// slot on any endpoint.
class QZCommSlots : IQZComm {
  ~QZCommSlots() = delete;

public:
  static void DeleteEndpoint(IQZComm* endpoint) {
    constexpr auto destroy = &QZCommSlots::Destroy;
    (void)(endpoint->*destroy)(1);
  }
};

extern "C" {

// No exception leaves an export: a host built with another compiler could not
// catch it. A failed allocation gives null with a log line.
QZCOMM_API IQZComm* QZComm_CreateClient(int kind, IClientListener* listener) {
  try {
    return MakeClientEndpoint(kind, listener);
  } catch (const std::exception& e) {
    ClientLog(listener, LOG_ERROR, "QZComm_CreateClient failed: %s\n", e.what());
  } catch (...) {
    ClientLog(listener, LOG_ERROR, "QZComm_CreateClient failed: %s\n", "unknown exception");
  }
  return nullptr;
}

QZCOMM_API IQZComm* QZComm_CreateServer(int kind, IServerListener* listener) {
  try {
    return MakeServerEndpoint(kind, listener);
  } catch (const std::exception& e) {
    ServerLog(listener, LOG_ERROR, "QZComm_CreateServer failed: %s\n", e.what());
  } catch (...) {
    ServerLog(listener, LOG_ERROR, "QZComm_CreateServer failed: %s\n", "unknown exception");
  }
  return nullptr;
}

QZCOMM_API void QZComm_Release(IQZComm* comm) {
  // Every endpoint's slot 9 hands the release to its lifecycle: from inside
  // a call of the endpoint it returns at once and the last call to leave
  // frees it; otherwise it waits for that.
  if (comm != nullptr) QZCommSlots::DeleteEndpoint(comm);
}

} // extern "C"
