// The main of every test program: the framework's usual main with the
// per-test watchdog installed, run with a default data home and runtime
// folder of its own.
#include <gmock/gmock.h>

#include <csignal>
#include <optional>

#include "kyt-platform/program_reaper.h"
#include "test-support/default_homes.h"
#include "test-support/test_watchdog.h"

int main(int argc, char** argv) {
  // The programs a test hosts run below this program run again as their
  // reaper, as kyt's run below kyt.
  kyt::platform::serve_reaper_mode(argc, argv);
  // What the tests start and signal (a listener ended by an interrupt) has
  // the default dispositions, also when this program runs in a shell's
  // background job, which ignores the interrupt and quit signals.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGQUIT, SIG_DFL);
  ::testing::InitGoogleMock(&argc, argv);
  kyt::testing::install_test_watchdog();
  // A death test's child (this program run again, which ends inside the
  // test) keeps the folder its parent made and named in the environment.
  std::optional<kyt::testing::DefaultHomes> homes;
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) homes.emplace();
  const int failed = RUN_ALL_TESTS();
  return failed != 0 || (homes && homes->used()) ? 1 : 0;
}
