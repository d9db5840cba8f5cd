// The fork handlers on Linux: pthread_atfork.
#include <pthread.h>

#include "platform/fork.h"

bool PlatAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}
