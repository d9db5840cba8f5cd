// The main of every test binary. A binary can also be started as a peer
// process of its own tests: "--child NAME ARGS..." runs the child role NAME
// registered with QZ_CHILD_ROLE instead of the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/child_process.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    return qztest::RunChildRole(argv[2], argc - 3, argv + 3);
  }
  qztest::SetSelfPath(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
