// A daemon started through sudo, as a user's first command on a new data
// home: it starts (as the user), or the start says at once which file or
// folder stops it and why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"
#include "throwaway_user_test_support.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::owner_of;
using testing::ThrowawayUser;

// A user (home folder <tmp>/u, with a session folder of theirs) who may run
// anything through sudo, and a folder of root's beside it.
class SudoDaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    if (sudo_.empty()) GTEST_SKIP() << "sudo is not installed";
    ::chmod(root_.path().c_str(), 0755);
    user_.emplace(home_folder_);
    ASSERT_TRUE(user_->made()) << "useradd failed";
    ASSERT_TRUE(user_->allow_sudo());
    ASSERT_TRUE(user_->run({"/bin/mkdir", "-m", "700", session_.string()}, testing::clean_env()).exited_with(0));
    ASSERT_EQ(::mkdir(roots_.c_str(), 0755), 0);
  }
  void TearDown() override {
    const std::vector<fs::path> homes = homes_;
    for (const fs::path& home : homes) {
      (void)as_user(home, {"daemon", "stop", "--force"});
      std::ifstream pid_file(home / "daemon.pid");
      platform::Pid pid = 0;
      if (pid_file >> pid && platform::pid_alive(pid)) platform::kill_process_tree(pid);
    }
  }

  // The user's environment, naming `home` as their data home.
  std::vector<std::string> env_for(const fs::path& home, testing::EnvOverrides more = {}) {
    if (std::find(homes_.begin(), homes_.end(), home) == homes_.end()) homes_.push_back(home);
    more["HOME"] = home_folder_.string();
    more["XDG_RUNTIME_DIR"] = session_.string();
    more["KYT_HOME"] = home.string();
    return testing::apply_env(testing::clean_env(), more);
  }
  ProcessResult as_user(const fs::path& home, std::vector<std::string> args) {
    args.insert(args.begin(), kyt_);
    return user_->run(args, env_for(home));
  }

  const std::string sudo_ = testing::sudo_program();
  const std::string kyt_ = testing::kyt_binary().string();
  testing::TempDir root_;
  const fs::path home_folder_ = root_.path() / "u";
  const fs::path session_ = home_folder_ / "run";
  const fs::path roots_ = root_.path() / "roots";
  std::optional<ThrowawayUser> user_;
  std::vector<fs::path> homes_;
};

// The forms of sudo that keep the user's KYT_HOME, each naming a new data
// home in a folder of root's that the user cannot write in: the command
// works as the user, so it is refused in one line naming the data home and
// the folder in the way, and nothing is made.
TEST_F(SudoDaemonStart, AStartThroughSudoOnADataHomeTheUserCannotMakeIsRefusedAndMakesNothing) {
  struct Form {
    std::string name;
    std::vector<std::string> before_kyt;
  };
  const std::vector<Form> forms = {
      {"-E", {sudo_, "-n", "-E"}},
      {"--preserve-env=KYT_HOME", {sudo_, "-n", "--preserve-env=KYT_HOME"}},
      {"env KYT_HOME", {sudo_, "-n", "env"}},
  };
  int n = 0;
  for (const Form& form : forms) {
    const fs::path home = roots_ / ("new" + std::to_string(++n)) / "kyt";
    std::vector<std::string> argv = form.before_kyt;
    if (form.name == "env KYT_HOME") argv.push_back("KYT_HOME=" + home.string());
    argv.insert(argv.end(), {kyt_, "daemon", "start"});
    const ProcessResult started = user_->run(argv, env_for(home));
    EXPECT_TRUE(started.exited_with(2)) << form.name << "\n" << started.describe();
    EXPECT_EQ(started.err, "ELEVATED_FOREIGN_HOME: the data home " + home.string() + " cannot be made by " +
                               user_->name() + " (uid " + std::to_string(user_->uid()) + "): " + roots_.string() +
                               " is not theirs to write, and a command run through sudo works as the user who ran "
                               "it — name a data home of theirs in KYT_HOME, or leave KYT_HOME unset\n")
        << form.name;
    EXPECT_TRUE(fs::is_empty(roots_)) << form.name;
  }
}

// A plain `sudo kyt …` keeps no KYT_HOME: its first line names the data home
// it uses while that one is new, and the form that keeps the user's.
TEST_F(SudoDaemonStart, APlainSudoCommandNamesTheNewDataHomeItUses) {
  const fs::path fallback = home_folder_ / ".local" / "share" / "kyt-core";
  homes_.push_back(fallback);
  const std::string note = "SUDO_DATA_HOME: this command uses " + fallback.string() +
                           ", a new data home (sudo kept no KYT_HOME); for the one in your KYT_HOME run it as sudo "
                           "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt …\n";
  const fs::path own = roots_ / "own";
  ProcessResult r = user_->run({sudo_, "-n", kyt_, "subnet", "status"}, env_for(own));
  EXPECT_TRUE(r.err.starts_with(note)) << r.describe();
  // The form README and hint give uses the user's own, and says nothing.
  r = user_->run({sudo_, "-n", "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR", kyt_, "subnet", "status"}, env_for(own));
  EXPECT_EQ(r.err.find("SUDO_DATA_HOME"), std::string::npos) << r.describe();
  // Once the data home is there, it is no surprise.
  ASSERT_TRUE(user_->run({"/bin/mkdir", "-p", fallback.string()}, testing::clean_env()).exited_with(0));
  r = user_->run({sudo_, "-n", kyt_, "subnet", "status"}, env_for(own));
  EXPECT_EQ(r.err.find("SUDO_DATA_HOME"), std::string::npos) << r.describe();
}

TEST_F(SudoDaemonStart, AStartThatCannotWorkSaysWhichFileAndWhyAtOnce) {
  // A lock file that is a link, through sudo and as the user.
  const fs::path home = home_folder_ / "kyt";
  ASSERT_TRUE(user_->run({"/bin/mkdir", "-m", "700", home.string()}, testing::clean_env()).exited_with(0));
  ASSERT_TRUE(user_->run({"/bin/ln", "-s", (home_folder_ / "elsewhere").string(), (home / "daemon.lock").string()},
                         testing::clean_env())
                  .exited_with(0));
  const std::string link_line = "DAEMON_START_FAIL: cannot use " + (home / "daemon.lock").string() +
                                ": it is a symbolic link — remove it and start again\n";
  for (const bool through_sudo : {true, false}) {
    std::vector<std::string> argv{kyt_, "daemon", "start"};
    if (through_sudo) argv.insert(argv.begin(), {sudo_, "-n", "-E"});
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult started = user_->run(argv, env_for(home));
    EXPECT_TRUE(started.exited_with(1)) << started.describe();
    EXPECT_TRUE(started.err.ends_with(link_line)) << started.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4)) << "it waited out the start window";
  }

  // The user's own start on a data home they cannot make names it.
  const fs::path unmakeable = roots_ / "kyt";
  const ProcessResult own = as_user(unmakeable, {"daemon", "start"});
  EXPECT_TRUE(own.exited_with(1)) << own.describe();
  EXPECT_EQ(own.err, "DAEMON_START_FAIL: cannot make " + unmakeable.string() + ": Permission denied (os error 13)\n");
}

// The daemon a sudo command starts as the user's first command hosts
// programs with the environment the user's own start gives them: what the
// user's shell passed (the machine's name, the time server setting), kyt
// found by name, and nothing sudo added.
TEST_F(SudoDaemonStart, TheDaemonASudoCommandStartsHostsProgramsWithTheUsersEnvironment) {
  const fs::path home = home_folder_ / "kyt";
  const fs::path kyt_folder = fs::path(kyt_).parent_path();
  const std::vector<std::string> env =
      env_for(home, {{"COMPUTERNAME", "lab-7"}, {"KYT_NTP_SERVER", "off"},
                     {"PATH", kyt_folder.string() + ":/usr/bin:/bin"}});
  const ProcessResult started = user_->run({sudo_, "-n", "-E", kyt_, "daemon", "start"}, env);
  ASSERT_TRUE(started.err.ends_with("DAEMON_STARTED\n")) << started.describe();

  // An adapter of the user's whose session writes what it was given.
  const fs::path source = home_folder_ / "probe";
  const fs::path seen = home_folder_ / "seen";
  ASSERT_TRUE(user_->run({"/bin/mkdir", source.string()}, env).exited_with(0));
  ASSERT_TRUE(user_->run({"/bin/sh", "-c", "cat > " + (source / "probe.sh").string() + " && chmod 755 " +
                                                (source / "probe.sh").string()},
                         env,
                         "#!/bin/sh\n{ env; echo \"kyt=$(command -v kyt)\"; } > " + seen.string() + ".tmp && mv " +
                             seen.string() + ".tmp " + seen.string() + "\nexec sleep 600\n")
                  .exited_with(0));
  ASSERT_TRUE(user_->run({"/bin/sh", "-c", "cat > " + (source / "manifest.toml").string()}, env,
                         "[adapter]\nname = \"probe\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n"
                         "[session.self]\ncommand = \"" +
                             (source / "probe.sh").string() + "\"\n")
                  .exited_with(0));
  ASSERT_TRUE(user_->run({kyt_, "adapter", "add", source.string()}, env).exited_with(0));
  const ProcessResult run = user_->run({kyt_, "endpoint", "run", "--adapter", "probe", "--id", "p1", "--start"}, env);
  ASSERT_NE(run.err.find("ENDPOINT_RUN_STARTED:p1"), std::string::npos) << run.describe();
  std::string facts;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !fs::exists(seen) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  facts = "\n" + testing::read_file(seen);
  EXPECT_NE(facts.find("\nCOMPUTERNAME=lab-7\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("\nKYT_NTP_SERVER=off\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("\nkyt=" + kyt_ + "\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("\nUSER=" + user_->name() + "\n"), std::string::npos) << facts;
  EXPECT_EQ(facts.find("SUDO_"), std::string::npos) << facts;
}

}  // namespace
}  // namespace kyt::cli
