#pragma once
// The test program's own environment never names the real data home or
// runtime folder: while a DefaultHomes lives, KYT_HOME and XDG_RUNTIME_DIR
// point into an empty temporary folder of the program's own (XDG_DATA_HOME,
// SUDO_USER, SUDO_UID and SUDO_GID removed), so code under test that reads
// the environment without a KytEnv, or a program started with this
// process's environment, lands there. Whatever a test leaves there is named after that test
// ("DEFAULT_HOME_USED Suite.Test: <file>") and removed, and used() is set.
#include <memory>

#include "test-support/temp_dir.h"

namespace kyt::testing {

class DefaultHomes {
 public:
  // Sets the environment and registers the check with the test framework;
  // make it after InitGoogleTest and before RUN_ALL_TESTS, before any
  // thread is started.
  DefaultHomes();
  DefaultHomes(const DefaultHomes&) = delete;
  DefaultHomes& operator=(const DefaultHomes&) = delete;

  // Whether a test left something in the default data home or runtime
  // folder.
  bool used() const { return *used_; }

 private:
  TempDir root_{"kyt-default-homes-"};
  std::shared_ptr<bool> used_ = std::make_shared<bool>(false);
};

}  // namespace kyt::testing
