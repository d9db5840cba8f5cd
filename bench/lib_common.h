// What the library figures share: owning endpoint handles and a listener that
// ignores everything.
#ifndef QZBENCH_LIB_COMMON_H
#define QZBENCH_LIB_COMMON_H

#include "qzcomm.h"

#include <memory>

namespace qzb {

struct Releaser {
  void operator()(IQZComm* c) const { QZComm_Release(c); }
};
using Endpoint = std::unique_ptr<IQZComm, Releaser>;

class QuietClient final : public IClientListener {
public:
  void OnConnect() override {}
  void OnRecv(const char*, int) override {}
  void OnSend(const char*, int) override {}
  void OnLog(const char*, int) override {}
};

} // namespace qzb

#endif // QZBENCH_LIB_COMMON_H
