#pragma once
// A bound on every test of a test program: a test that runs past it is
// named on standard error ("TIMEOUT Suite.Test") and the program aborts, so
// a hang fails the run by name instead of stalling it.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kyt::testing {

// How long one test may run when KYT_TEST_TIMEOUT does not say otherwise.
inline constexpr std::chrono::seconds kDefaultTestBound{180};

// The bound from the value of KYT_TEST_TIMEOUT (whole seconds): unset or
// empty gives the default, "0" turns the watchdog off (nullopt), and
// anything else that is not a number of seconds gives the default.
std::optional<std::chrono::seconds> test_bound_from(const char* value);

// The bound this program's tests run under, for a test that paces itself
// within it: KYT_TEST_TIMEOUT's, else the default (also when switched off).
inline std::chrono::seconds test_bound() {
  return test_bound_from(std::getenv("KYT_TEST_TIMEOUT")).value_or(kDefaultTestBound);
}

// Registers the watchdog with the test framework, bounded by
// KYT_TEST_TIMEOUT; call after InitGoogleTest and before RUN_ALL_TESTS.
void install_test_watchdog();

}  // namespace kyt::testing
