// The main of every test program: the framework's usual main with the
// per-test watchdog installed, run with a default data home and runtime
// folder of its own.
#include <gmock/gmock.h>

#include "test-support/default_homes.h"
#include "test-support/test_watchdog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  kyt::testing::install_test_watchdog();
  const kyt::testing::DefaultHomes homes;
  const int failed = RUN_ALL_TESTS();
  return failed != 0 || homes.used() ? 1 : 0;
}
