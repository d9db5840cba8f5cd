// Windows makes no process by fork: there is nothing to register.
#include "platform/fork.h"

bool PlatAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  (void)prepare;
  (void)parent;
  (void)child;
  return true;
}
