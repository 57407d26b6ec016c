// A command run through sudo works as the user who ran it: what root owned in
// the user's folders before it ran stays root's, and nothing a folder
// swapped for a link leads to while it works there becomes the user's.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// The entries of `folder` that are no longer root's.
int handed_entries(const fs::path& folder) {
  int handed = 0;
  for (const auto& e : fs::directory_iterator(folder)) handed += owner_of(e.path()) != 0 ? 1 : 0;
  return handed;
}

// Waits until the clock that file times are stamped from has passed the
// last change of `p`.
void wait_past_last_change_of(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A user whose data home (with its context store, made by the user's own
// kyt) lies in a folder of a test's.
class SudoHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    if (sudo_.empty()) GTEST_SKIP() << "sudo is not installed";
    ::chmod(root_.path().c_str(), 0755);
    user_.emplace(root_.path() / "u");
    ASSERT_TRUE(user_->made()) << "useradd failed";
    ASSERT_TRUE(user_->allow_sudo());
    ASSERT_TRUE(user_->run({"/bin/mkdir", "-m", "700", session_.string()}, testing::clean_env()).exited_with(0));
    const ProcessResult made = user_->run({kyt_, "endpoint", "rename", "abc", "abd"}, env_);
    ASSERT_TRUE(fs::is_directory(seed_)) << made.describe();
  }

  void TearDown() override {
    if (!user_ || !fs::exists(home_ / "daemon.pid")) return;
    (void)user_->run({kyt_, "daemon", "stop", "--force"}, env_);
    std::ifstream pid_file(home_ / "daemon.pid");
    platform::Pid pid = 0;
    if (pid_file >> pid && platform::pid_alive(pid)) platform::kill_process_tree(pid);
  }

  // `kyt endpoint rename abc abd` through sudo (no such endpoint: it looks
  // in the context store and says so); its git calls run in the store.
  ProcessResult sudo_rename() const {
    return user_->run({sudo_, "-n", "--preserve-env=KYT_HOME", kyt_, "endpoint", "rename", "abc", "abd"}, env_);
  }

  const std::string sudo_ = testing::sudo_program();
  const std::string kyt_ = testing::kyt_binary().string();
  testing::TempDir root_;
  std::optional<ThrowawayUser> user_;
  const fs::path home_ = root_.path() / "u" / "kyt";
  const fs::path seed_ = home_ / "tracked" / ".seed.git";
  // The user's session folder (sudo drops XDG_RUNTIME_DIR; it is found as
  // the user's own).
  const fs::path session_ = root_.path() / "u" / "run";
  const std::vector<std::string> env_ = testing::apply_env(
      testing::clean_env(),
      {{"HOME", (root_.path() / "u").string()}, {"KYT_HOME", home_.string()}, {"XDG_RUNTIME_DIR", session_.string()}});
};

TEST_F(SudoHandover, WhatRootOwnedInTheUsersStoreBeforeTheCommandStaysRoots) {
  const fs::path folder = seed_ / "planted";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::ofstream(folder / "inside") << "root's";
  std::ofstream(seed_ / "planted-file") << "root's";
  // The command starts on a later tick of the clock file times are stamped
  // from, so what was planted is older than it.
  wait_past_last_change_of(seed_ / "planted-file");
  const ProcessResult renamed = sudo_rename();
  EXPECT_NE(renamed.err.find("no perch for: abc"), std::string::npos) << renamed.describe();
  for (const fs::path& p : {folder, folder / "inside", seed_ / "planted-file"}) EXPECT_EQ(owner_of(p), 0u) << p;
  EXPECT_EQ(owner_of(seed_ / "HEAD"), user_->uid()) << "the store is the user's";
}

// The user keeps exchanging a folder of their store with a link to a folder
// of root's elsewhere while commands through sudo work in the store.
TEST_F(SudoHandover, AFolderSwappedForALinkWhileTheStoreIsWalkedHandsNothingItLeadsTo) {
  const fs::path victim = root_.path() / "victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  constexpr int kVictimFiles = 200;
  for (int i = 0; i < kVictimFiles; ++i) std::ofstream(victim / ("f" + std::to_string(i))) << "root's";
  // The user's folder holds entries of the same names as root's, so a walk
  // by path that lists the folder and then reaches its entries through the
  // link lands on root's.
  ASSERT_TRUE(user_->run({"/bin/mkdir", (seed_ / "zz").string()}, env_).exited_with(0));
  std::vector<std::string> touch{"/usr/bin/touch"};
  for (int i = 0; i < kVictimFiles; ++i) touch.push_back((seed_ / "zz" / ("f" + std::to_string(i))).string());
  ASSERT_TRUE(user_->run(touch, env_).exited_with(0));
  ASSERT_TRUE(user_->run({"/bin/ln", "-s", victim.string(), (seed_ / "zz.l").string()}, env_).exited_with(0));

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // As the user, for at most a minute.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user_->gid()) != 0 || ::setuid(user_->uid()) != 0 ||
        ::chdir(seed_.c_str()) != 0)
      ::_exit(2);
    ::alarm(60);
    for (;;) (void)::renameat2(AT_FDCWD, "zz", AT_FDCWD, "zz.l", RENAME_EXCHANGE);
  }
  constexpr int kRounds = 40;
  int handed = 0;
  int round = 0;
  for (; round < kRounds && handed == 0; ++round) {
    const ProcessResult renamed = sudo_rename();
    EXPECT_NE(renamed.err.find("no perch for: abc"), std::string::npos) << renamed.describe();
    handed = handed_entries(victim);
  }
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(swapper, &status, 0);
  EXPECT_EQ(handed, 0) << "of " << kVictimFiles << " root's files outside the store, " << handed
                       << " became the user's in round " << round;
  EXPECT_EQ(owner_of(victim), 0u);
}

// Root with no sudo invoker (`sudo su - -c …`) cannot tell whose files it
// makes: in a data home of the user's it is refused before anything is made.
TEST_F(SudoHandover, RootWithoutSudosNamesInTheUsersDataHomeIsRefusedAndMakesNothing) {
  const ProcessResult created =
      user_->run({sudo_, "-n", "su", "-", "-c", "KYT_HOME=" + home_.string() + " " + kyt_ + " subnet create lab"}, env_);
  EXPECT_TRUE(created.exited_with(2)) << created.describe();
  EXPECT_EQ(created.err, "ELEVATED_FOREIGN_HOME: the data home " + home_.string() + " belongs to " + user_->name() +
                             " (uid " + std::to_string(user_->uid()) +
                             "), and this command runs as root without sudo naming that user, so what it made there "
                             "would be root's and unusable to them — run it as that user, or through sudo from their "
                             "shell\n")
      << created.describe();
  std::vector<std::string> roots;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (owner_of(e.path()) == 0) roots.push_back(e.path().string());
  }
  EXPECT_TRUE(roots.empty()) << roots.front();
  // Through sudo the same command is the user's.
  const ProcessResult through_sudo =
      user_->run({sudo_, "-n", "--preserve-env=KYT_HOME", kyt_, "subnet", "create", "lab"}, env_);
  EXPECT_TRUE(through_sudo.exited_with(0)) << through_sudo.describe();
  EXPECT_EQ(owner_of(home_ / "identity"), user_->uid());
}

}  // namespace
}  // namespace kyt::cli
