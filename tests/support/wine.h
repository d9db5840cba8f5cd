// Telling Wine from Windows, for the few tests whose behaviour Wine does not
// reproduce. A test that cannot run under Wine says so in its output with the
// reason, instead of failing or quietly passing:
//   QZ_SKIP_UNDER_WINE("Wine closes a lingering-0 socket without a reset");
#ifndef QZTEST_WINE_H
#define QZTEST_WINE_H

#include <gtest/gtest.h>

namespace qztest {

// True in a Windows program that Wine runs; false on Windows and on POSIX.
bool RunningUnderWine();

} // namespace qztest

#define QZ_SKIP_UNDER_WINE(reason)                                                                 \
  do {                                                                                             \
    if (::qztest::RunningUnderWine()) GTEST_SKIP() << "cannot run under Wine: " << (reason);       \
  } while (0)

#endif // QZTEST_WINE_H
