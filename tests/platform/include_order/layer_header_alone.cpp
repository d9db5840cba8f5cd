// Breaks the seam's rule: a system layer header included on its own, past
// the seam. The layer refuses it.
#if defined(_WIN32)
#include "platform/windows/win_platform.h"
#else
#include "platform/posix/posix_platform.h"
#endif
