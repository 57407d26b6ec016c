/*
 * Gives the test process its own default folders and reports what tests leave in them. The
 * DefaultHomes constructor creates the folders, sets the environment and then appends a listener
 * to the test framework. After each test that listener walks both folders, writes one line to
 * stderr per top-level entry, removes the entry and raises a flag that used() reads later.
 */
#include "test-support/default_homes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// After each test, names and removes what it left in the default folders
// (the framework owns and deletes the listener).
class DefaultHomesListener : public ::testing::EmptyTestEventListener {
 public:
  DefaultHomesListener(fs::path root, std::shared_ptr<bool> used) : root_(std::move(root)), used_(std::move(used)) {}
  void OnTestEnd(const ::testing::TestInfo& info) override {
    for (const char* folder : {"home", "run"}) {
      std::error_code ec;
      // With the error_code overload, a folder that can't be opened yields an empty loop instead
      // of an exception.
      for (const auto& entry : fs::directory_iterator(root_ / folder, ec)) {
        const std::string line = std::string("DEFAULT_HOME_USED ") + info.test_suite_name() + "." + info.name() +
                                 ": " + entry.path().string() + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        *used_ = true;
        remove_tree(entry.path());
      }
    }
  }

 private:
  fs::path root_;
  // Shared with DefaultHomes, so the flag stays valid whichever of the two is destroyed first.
  std::shared_ptr<bool> used_;
};

}  // namespace

DefaultHomes::DefaultHomes() {
  for (const char* folder : {"home", "run"}) fs::create_directory(root_.path() / folder);
  ::setenv("KYT_HOME", (root_.path() / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_.path() / "run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  for (const char* name : {"SUDO_USER", "SUDO_UID", "SUDO_GID"}) ::unsetenv(name);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultHomesListener(root_.path(), used_));
}

}  // namespace kyt::testing
