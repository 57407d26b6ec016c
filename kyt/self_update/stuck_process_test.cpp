#include "kyt/self_update/stuck_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyt-platform/file_lock.h"
#include "test-support/lock_holder_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

// The waiting line names what holds the folder: an apply, this home's
// daemon (the broker that holds the home's daemon.lock, or a child of it),
// another home's daemon, or any other process with its command line.
TEST(LockHolderSubject, NamesTheApplyDaemonOrProcessThatHoldsTheFolder) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "bin";
  const fs::path home = dir.path() / "home";
  fs::create_directories(folder);
  fs::create_directories(home);
  EXPECT_EQ(lock_holder_subject(folder, home), "Another process");

  struct Case {
    const char* what;
    std::vector<std::string> words;  // after the shell and its script
    bool home_daemon_is_this_process;
    std::string subject;  // {} stands for the holder's pid
  };
  const std::vector<Case> cases{
      {"an apply", {"kyt", "update", "apply", "--finish"}, false, "Another `kyt update apply` (pid {})"},
      {"a broker", {"kyt", "daemon", "run"}, false,
       "The daemon of another data home (pid {}, settling an update or rolling one back)"},
      {"a brain of this home's broker", {"kyt", "daemon", "brain"}, true,
       "This data home's daemon (pid {}, settling an update or rolling one back)"},
      {"another program", {"kyt", "update", "applying"}, false,
       "Another process (pid {}: /bin/sh -c read x kyt update applying)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<platform::FileLock> broker;
    if (c.home_daemon_is_this_process) {
      auto held = platform::FileLock::acquire(home / "daemon.lock");
      ASSERT_TRUE(held);
      broker.emplace(std::move(*held));
    }
    std::vector<std::string> argv{"/bin/sh", "-c", "read x"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const testing::LockHolderProcess holder(folder, argv);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(lock_holder_subject(folder, home), fmt::format(fmt::runtime(c.subject), holder.pid()));
  }

  // The broker itself holding the folder is this home's daemon too.
  const testing::LockHolderProcess broker(folder, {"/bin/sh", "-c", "read x", "kyt", "daemon", "run"},
                                          {home / "daemon.lock"});
  ASSERT_TRUE(broker.held());
  EXPECT_EQ(lock_holder_subject(folder, home),
            fmt::format("This data home's daemon (pid {}, settling an update or rolling one back)", broker.pid()));
}

}  // namespace
}  // namespace kyt::cli
