// The main of every test program: the framework's usual main with the
// per-test watchdog installed.
#include <gmock/gmock.h>

#include "test-support/test_watchdog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  kyt::testing::install_test_watchdog();
  return RUN_ALL_TESTS();
}
