#include "test-support/test_watchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test-support/abort_cleanup.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {
namespace {

TEST(TestWatchdog, BoundFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> bound;
  };
  const Case cases[] = {
      {nullptr, kDefaultTestBound}, {"", kDefaultTestBound},     {"0", std::nullopt},
      {"7", std::chrono::seconds(7)}, {"-3", kDefaultTestBound}, {"5s", kDefaultTestBound},
      {"abc", kDefaultTestBound},
  };
  for (const Case& c : cases) EXPECT_EQ(test_bound_from(c.value), c.bound) << (c.value ? c.value : "(unset)");
}

// Run only by the test below, in a child copy of this program; the file
// KYT_TEST_CLEANED names is made by the cleanup it registers.
TEST(TestWatchdog, DISABLED_Hangs) {
  const char* cleaned = std::getenv("KYT_TEST_CLEANED");
  const AbortCleanup cleanup([cleaned] {
    if (cleaned != nullptr) write_file(cleaned, "cleaned");
  });
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A test that runs past its bound is named and ends its program, once the
// cleanups of what it made (its daemons, its namespaces) ran.
TEST(TestWatchdog, AHungTestIsNamedAndAbortsTheProgramAfterItsCleanups) {
  // The aborted child cannot remove its temporary folders: they go with
  // this one.
  const TempDir tmp;
  const std::filesystem::path cleaned = tmp.path() / "cleaned";
  ProcessOptions options;
  options.env = apply_env(clean_env(), {{"KYT_TEST_TIMEOUT", "1"},
                                        {"TMPDIR", tmp.path().string()},
                                        {"KYT_TEST_CLEANED", cleaned.string()}});
  const ProcessResult r = run_process(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=TestWatchdog.DISABLED_Hangs"}, options);
  EXPECT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, SIGABRT) << r.describe();
  EXPECT_NE(r.err.find("TIMEOUT TestWatchdog.DISABLED_Hangs\n"), std::string::npos) << r.describe();
  EXPECT_EQ(read_file(cleaned), "cleaned");
}

}  // namespace
}  // namespace kyt::testing
