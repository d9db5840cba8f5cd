// Breaks the seam's rule: a header read after the seam that declares one of
// the socket names the seam renames on every system (socket, here as a member
// function, the way a standard or third-party header might). The seam's
// socket macro takes the declaration over and it no longer compiles, which is
// why the seam comes after every standard header.
#include "platform/platform.h"

struct Endpoint {
  int socket(int family, int type, int protocol);
};
