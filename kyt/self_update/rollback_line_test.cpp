#include "kyt/self_update/rollback_line.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/sha256.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

// A stand-in daemon of data home `home`: a child process that holds the
// daemon lock as its broker and runs a "brain" under it, named in
// brain.ready, that runs this test program (`same_build`) or /bin/sleep.
// Ended and reaped when destroyed.
class StandInDaemon {
 public:
  StandInDaemon(const fs::path& home, bool same_build) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    broker_ = ::fork();
    if (broker_ == 0) {
      ::close(ready[0]);
      auto lock = platform::FileLock::acquire(platform::daemon_lock_path(home));
      if (!lock || !daemon::record_instance_holder(platform::daemon_lock_path(home))) ::_exit(1);
      const pid_t brain = ::fork();
      if (brain == 0) {
        if (!same_build) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::pause();
        ::_exit(0);
      }
      // The brain runs what it is to run before it is named.
      const std::string want = same_build ? platform::process_image_path(::getpid()).value_or("") : "/bin/sleep";
      while (platform::process_image_path(static_cast<platform::Pid>(brain)).value_or("").find(
                 fs::path(want).filename().string()) == std::string::npos)
        ::usleep(1000);
      (void)platform::replace_file(daemon::brain_ready_path_in(home),
                                   daemon::brain_ready_text(static_cast<std::uint64_t>(brain), 1, std::nullopt), 0600);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ok_ = broker_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~StandInDaemon() {
    if (broker_ <= 0) return;
    (void)platform::kill_process_tree(static_cast<platform::Pid>(broker_));
    ::waitpid(broker_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t broker_ = -1;
  bool ok_ = false;
};

// A rollback line says the daemon runs the previous build again only when
// both its broker and its brain run the installed build: a brain on other
// bytes is told apart, and so is a daemon that is not running.
TEST(BrokerAfterRollback, TheBrainCountsAsWellAsTheBroker) {
  const fs::path installed = platform::process_image_path(static_cast<platform::Pid>(::getpid())).value_or("");
  ASSERT_FALSE(installed.empty());
  struct Case {
    const char* what;
    bool daemon;
    bool brain_same;
    BrokerAfterRollback expected;
  };
  for (const Case& c : {Case{"stopped", false, false, BrokerAfterRollback::Stopped},
                        Case{"brain on the installed build", true, true, BrokerAfterRollback::Installed},
                        Case{"brain on another build", true, false, BrokerAfterRollback::BrainOther}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "releases");
    testing::ScopedEnv env({{"KYT_HOME", home.string()}});
    std::optional<StandInDaemon> daemon;
    if (c.daemon) {
      daemon.emplace(home, c.brain_same);
      ASSERT_TRUE(daemon->ok());
    }
    EXPECT_EQ(broker_after_rollback(home / "releases", 5, installed), c.expected);
  }
}

// The rollback line says another data home installed the build put back
// only where one is noted in the install folder: in a folder this home
// alone applies to, a build other than the one it ran was put back by hand.
TEST(PreviousBuild, IsAnotherHomesOnlyWhereAnotherHomeUsesTheFolder) {
  testing::TempDir dir;
  const fs::path exe = dir.write("bin/kyt", "PUT BACK");
  const fs::path releases = dir.path() / "home" / "releases";
  const fs::path other = dir.path() / "other" / "releases";
  fs::create_directories(releases);
  fs::create_directories(other);
  ASSERT_TRUE(daemon::write_home_build(releases, daemon::HomeBuild{7, proto::sha256_hex("RAN")}));
  EXPECT_FALSE(previous_build_is_another_homes(releases, 7, exe)) << "no home is noted";
  ASSERT_TRUE(daemon::note_install_home(exe, releases));
  EXPECT_FALSE(previous_build_is_another_homes(releases, 7, exe)) << "only this home is noted";
  ASSERT_TRUE(daemon::note_install_home(exe, other));
  EXPECT_TRUE(previous_build_is_another_homes(releases, 7, exe));
  EXPECT_FALSE(previous_build_is_another_homes(releases, 6, exe)) << "another release's record";
  ASSERT_TRUE(daemon::write_home_build(releases, daemon::HomeBuild{7, proto::sha256_hex("PUT BACK")}));
  EXPECT_FALSE(previous_build_is_another_homes(releases, 7, exe)) << "the build this home ran";
}

}  // namespace
}  // namespace kyt::cli
