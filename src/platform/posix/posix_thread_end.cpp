// A thread's end on Linux: the destructor of a thread_local, which the C
// library runs as the thread ends (also by pthread_exit) before the
// destructors of the pthread keys and before it clears their values, so a
// host's own per-thread state kept in a key (an interpreter's thread state)
// is still there for the end.
#include "platform/thread_end.h"

namespace {

// This thread's end. Only its own thread reads or writes it.
struct posix_ThreadEnd {
  posix_ThreadEnd() = default;
  posix_ThreadEnd(const posix_ThreadEnd&) = delete;
  posix_ThreadEnd& operator=(const posix_ThreadEnd&) = delete;
  ~posix_ThreadEnd() {
    void* const last = value;
    value = nullptr;
    if (last != nullptr) end(last);
  }
  void (*end)(void*) = nullptr;
  void* value = nullptr;
};
thread_local posix_ThreadEnd t_end;

} // namespace

bool PlatSetThreadEnd(void (*end)(void* value), void* value) {
  t_end.end = end;
  t_end.value = value;
  return true;
}
