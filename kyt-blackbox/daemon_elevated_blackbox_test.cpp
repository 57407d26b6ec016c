// `kyt daemon run` through sudo, by a second user this test makes (as root):
// refused on the terminal before anything is made, so the user's own start
// afterwards finds a data home that is theirs.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kyt-platform/de_elevation.h"
#include "kyt-platform/process_facts.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ProcessOptions;
using kyt::testing::ProcessResult;

// A user made for one test and removed after it, with whatever it left in
// /tmp/kyt-<uid>.
class ThrowawayUser {
 public:
  ThrowawayUser() : name_("kytt" + std::to_string(::getpid())) {
    made_ = testing::run_process({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", name_}, {testing::clean_env()})
                .exited_with(0);
    if (const passwd* pw = made_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (!made_) return;
    (void)testing::run_process({"/usr/sbin/userdel", name_}, {testing::clean_env()});
    std::error_code ec;
    fs::remove_all(fs::path("/tmp") / ("kyt-" + std::to_string(uid_)), ec);
    if (sudoers_) fs::remove(*sudoers_, ec);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool made() const { return made_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Lets the user run anything as root through sudo without a password.
  bool allow_sudo() {
    sudoers_ = fs::path("/etc/sudoers.d") / name_;
    std::ofstream(*sudoers_) << name_ << " ALL=(root) NOPASSWD: ALL\n";
    return ::chmod(sudoers_->c_str(), 0440) == 0;
  }

  // `argv` run as this user with `env`.
  ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
    std::vector<std::string> full{"/usr/sbin/runuser", "-u", name_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    ProcessOptions options;
    options.env = env;
    return testing::run_process(full, options);
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<fs::path> sudoers_;
};

std::string sudo_program() {
  for (const char* path : {"/usr/bin/sudo", "/bin/sudo"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

TEST(DaemonElevated, SudoDaemonRunOnANewDataHomeMakesNothingAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
  ThrowawayUser user;
  ASSERT_TRUE(user.made()) << "useradd failed";
  testing::TempDir root;
  ::chmod(root.path().c_str(), 0755);
  // The user's own folder, which holds the data home to be (not made yet).
  const fs::path mine = root.path() / "mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
  const fs::path home = mine / "kyt";
  // The user's session folder (sudo drops XDG_RUNTIME_DIR; it is found as
  // the user's own).
  const fs::path session = mine / "run";
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  ASSERT_EQ(::chown(session.c_str(), user.uid(), user.gid()), 0);
  const fs::path user_runtime = fs::path("/tmp") / ("kyt-" + std::to_string(user.uid()));

  ProcessResult elevated;
  const std::string sudo = sudo_program();
  if (!sudo.empty() && user.allow_sudo()) {
    elevated = user.run({sudo, "-n", "--preserve-env=KYT_HOME", testing::kyt_binary().string(), "daemon", "run"},
                        testing::apply_env(testing::clean_env(),
                                           {{"KYT_HOME", home.string()}, {"XDG_RUNTIME_DIR", session.string()}}));
  } else {
    std::cout << "sudo is not installed: `kyt daemon run` is run as root with the environment sudo gives it\n";
    ProcessOptions options;
    options.env = testing::apply_env(testing::clean_env(), {{"KYT_HOME", home.string()},
                                                            {"XDG_RUNTIME_DIR", session.string()},
                                                            {"SUDO_USER", user.name()},
                                                            {"SUDO_UID", std::to_string(user.uid())},
                                                            {"SUDO_GID", std::to_string(user.gid())},
                                                            {"HOME", "/root"}});
    elevated = testing::run_process({testing::kyt_binary().string(), "daemon", "run"}, options);
  }
  EXPECT_TRUE(elevated.exited_with(2)) << elevated.describe();
  EXPECT_EQ(elevated.err, std::string(platform::kDaemonRunElevatedLine) + "\n") << elevated.describe();
  EXPECT_FALSE(fs::exists(home)) << "the refused run made the data home";
  EXPECT_FALSE(fs::exists(user_runtime) || fs::exists(session / "kyt")) << "the refused run made the runtime folder";

  // The user's own start then makes a data home of theirs and serves.
  const std::vector<std::string> as_user = testing::apply_env(
      testing::clean_env(), {{"KYT_HOME", home.string()},
                             {"XDG_RUNTIME_DIR", session.string()},
                             {"KYT_FORCE_LAUNCH_RUNG", "injob"},
                             {"HOME", mine.string()}});
  const std::string kyt = testing::kyt_binary().string();
  const ProcessResult started = user.run({kyt, "daemon", "start"}, as_user);
  EXPECT_TRUE(started.exited_with(0)) << started.describe();
  EXPECT_TRUE(started.err.ends_with("DAEMON_STARTED\n")) << started.describe();
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  ASSERT_EQ(::stat((home / "daemon.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  const ProcessResult stopped = user.run({kyt, "daemon", "stop"}, as_user);
  EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n") << stopped.describe();
  std::ifstream pid_file(home / "daemon.pid");
  platform::Pid pid = 0;
  if (pid_file >> pid && platform::pid_alive(pid)) platform::kill_process_tree(pid);
}

}  // namespace
}  // namespace kyt::cli
