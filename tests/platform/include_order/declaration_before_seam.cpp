// The twin of declaration_after_seam.cpp that follows the rule: the same
// declaration, read before the seam, compiles. So the other one fails for
// the order alone.
struct Endpoint {
  int socket(int family, int type, int protocol);
};

#include "platform/platform.h"
