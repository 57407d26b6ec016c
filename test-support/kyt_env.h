#pragma once
// A private world for one test of kyt: its own data home, runtime folder and
// home folder, so nothing reaches the real user's state.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

// Sets environment variables of this process and puts the previous values
// back when destroyed. Not for use while other threads read the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvOverrides& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Moves this test program into a network namespace of its own with only its
// loopback up (once; every KytEnv does so first), so daemons started by the
// tests bind, probe and announce nowhere but here. Where the system refuses,
// tests run as they are.
void enter_private_network();

class KytEnv {
 public:
  // Makes <tmp>/home (the data home, KYT_HOME), <tmp>/run (XDG_RUNTIME_DIR,
  // mode 0700) and <tmp>/user (HOME) in a fresh temporary folder.
  KytEnv();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path kyt_home() const { return dir_.path() / "home"; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  std::filesystem::path user_home() const { return dir_.path() / "user"; }

  // KYT_HOME, XDG_RUNTIME_DIR, HOME and KYT_NTP_SERVER=off for this world,
  // with XDG_DATA_HOME and sudo's SUDO_USER, SUDO_UID and SUDO_GID removed.
  EnvOverrides overrides() const;

  // run_kyt in this world; `extra` is applied after overrides().
  ProcessResult run(const std::vector<std::string>& args, const EnvOverrides& extra = {},
                    std::optional<std::string> stdin_text = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Points this test process at this world (for in-process code that reads
  // the environment) until the returned object goes away.
  ScopedEnv enter() const { return ScopedEnv(overrides()); }

 private:
  TempDir dir_;
};

// A test fixture with a fresh KytEnv per test.
class KytTest : public ::testing::Test {
 protected:
  KytEnv kyt;
};

}  // namespace kyt::testing
