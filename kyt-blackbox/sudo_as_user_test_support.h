#pragma once
// A throwaway user whose sudo rule (with SETENV) grants only a root-owned
// copy of kyt, a bait folder of root's, and a probe program of the user's
// that notes whom it ran as: the fixture of the tests that attack kyt
// through such a rule.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"
#include "throwaway_user_test_support.h"

namespace kyt::cli::sudo_test {

namespace fs = std::filesystem;
using testing::owner_of;
using testing::ProcessResult;
using testing::ThrowawayUser;

// Every entry under `root`: its path, owner, mode and what it holds (a
// file's bytes, a link's target).
inline std::string snapshot(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out += it->path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) out += fs::read_symlink(it->path(), ec).string();
    if (S_ISREG(st.st_mode)) out += std::to_string(std::hash<std::string>{}(testing::read_file(it->path())));
    out += "\n";
  }
  return out;
}

// The entries under `root` (itself included) that root owns.
inline std::string roots_entries(const fs::path& root) {
  std::string found;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && st.st_uid == 0) found += root.string() + "\n";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found += it->path().string() + "\n";
  }
  return found;
}

// A throwaway user (home <tmp>/u) who may run only <tmp>/bin/kyt, a copy of
// this build that root owns, through sudo; a bait folder of root's holding
// what kyt would write; and a probe program of the user's that notes whom
// it ran as.
class SudoAsTheUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    if (sudo_.empty()) GTEST_SKIP() << "sudo is not installed";
    ::chmod(root_.path().c_str(), 0755);
    fs::create_directories(kyt_.parent_path());
    fs::copy_file(testing::kyt_binary(), kyt_);
    user_.emplace(home_folder_);
    ASSERT_TRUE(user_->made()) << "useradd failed";
    ASSERT_TRUE(user_->allow_sudo_for(kyt_));
    for (const char* dir : {"identity", "adapters/catter", "kh"}) fs::create_directories(bait_ / dir);
    std::ofstream(bait_ / "identity" / "subnet.json") << "{\"root\":\"keeps this\"}";
    std::ofstream(bait_ / "adapters" / "catter" / "manifest.toml") << "# root's\n";
    std::ofstream(bait_ / "secret") << "root's secret\n";
    ::chmod((bait_ / "secret").c_str(), 0600);
    bait_before_ = snapshot(bait_);
    std::ofstream(ran_as_).flush();
    ::chmod(ran_as_.c_str(), 0666);
    as_user_sh("mkdir -m 700 " + session_.string() + " && mkdir -p " + (home_folder_ / "src").string());
    std::ofstream(probe_) << "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G)\" >> " << ran_as_.string() << "\n";
    ASSERT_EQ(::chown(probe_.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(probe_.c_str(), 0755), 0);
  }

  void TearDown() override {
    for (const fs::path& home : homes_) {
      (void)user_->run({kyt_.string(), "daemon", "stop", "--force"}, env_for(home));
      std::ifstream pid_file(home / "daemon.pid");
      platform::Pid pid = 0;
      if (pid_file >> pid && platform::pid_alive(pid)) platform::kill_process_tree(pid);
    }
  }

  // The user's environment, with their session folder; `home` is kept
  // through sudo as KYT_HOME when given, else sudo's command finds the data
  // home under their home folder.
  std::vector<std::string> env_for(const std::optional<fs::path>& home) {
    const fs::path data_home = home.value_or(default_home_);
    if (std::find(homes_.begin(), homes_.end(), data_home) == homes_.end()) homes_.push_back(data_home);
    return testing::apply_env(testing::clean_env(), {{"HOME", home_folder_.string()},
                                                     {"KYT_NTP_SERVER", "off"},
                                                     {"KYT_HOME", data_home.string()},
                                                     {"XDG_RUNTIME_DIR", session_.string()}});
  }
  ProcessResult sudo_kyt(std::vector<std::string> args, const std::optional<fs::path>& home = std::nullopt,
                         std::optional<std::string> in = std::nullopt) {
    args.insert(args.begin(), {sudo_, "-n", home ? "--preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR,KYT_HOME"
                                    : "--preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR",
                               kyt_.string()});
    return user_->run(args, env_for(home), std::move(in));
  }
  ProcessResult user_kyt(std::vector<std::string> args, const testing::EnvOverrides& more = {}) {
    args.insert(args.begin(), kyt_.string());
    return user_->run(args, testing::apply_env(env_for(std::nullopt), more));
  }
  void as_user_sh(const std::string& script) {
    const ProcessResult r = user_->run({"/bin/sh", "-c", script}, env_for(std::nullopt));
    ASSERT_TRUE(r.exited_with(0)) << script << "\n" << r.describe();
  }
  // An adapter folder of the user's with `manifest` (after the [adapter]
  // table of `name`).
  fs::path adapter_source(const std::string& name, const std::string& rest) {
    const fs::path dir = home_folder_ / "src" / name;
    as_user_sh("mkdir -p " + dir.string() + " && cat > " + (dir / "manifest.toml").string() +
               " <<'EOF'\n[adapter]\nname = \"" + name +
               "\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n" + rest + "EOF\n");
    return dir;
  }
  // Whom the probe ran as, one line each time: `id -u`, `id -g`, `id -G`.
  std::string ran_as() const { return testing::read_file(ran_as_); }
  // The probe's line when it ran as the user.
  std::string user_line() const {
    return std::to_string(user_->uid()) + " " + std::to_string(user_->gid()) + " " + std::to_string(user_->gid()) +
           "\n";
  }

  // What must hold after every command: root's bait is as it was, the probe
  // ran only as the user (never as root, another user or with gid 0), and
  // nothing in the user's folders is root's.
  void expect_nothing_of_roots_touched(const std::string& what) {
    EXPECT_EQ(snapshot(bait_), bait_before_) << what << ": root's folder changed";
    std::istringstream lines(ran_as());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line + "\n", user_line()) << what << ": a program ran as another than the user";
    }
    EXPECT_EQ(roots_entries(home_folder_), "") << what << ": root's in the user's folders";
  }

  const std::string sudo_ = testing::sudo_program();
  testing::TempDir root_;
  const fs::path kyt_ = root_.path() / "bin" / "kyt";
  const fs::path home_folder_ = root_.path() / "u";
  const fs::path default_home_ = home_folder_ / ".local" / "share" / "kyt-core";
  const fs::path bait_ = root_.path() / "bait";
  const fs::path ran_as_ = root_.path() / "ran-as";
  const fs::path probe_ = home_folder_ / "probe.sh";
  const fs::path session_ = home_folder_ / "run";
  std::optional<ThrowawayUser> user_;
  std::string bait_before_;
  std::vector<fs::path> homes_;
};

}  // namespace kyt::cli::sudo_test
