// Folders of a data home that its user cannot read: each command that lists
// one names it in its own failure line and changes nothing, never reading it
// as empty. Root reads every folder, so the commands run as a throwaway
// user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sudo_as_user_test_support.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"
#include "throwaway_user_test_support.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ThrowawayUser;

class UnreadableFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    ::chmod(root_.path().c_str(), 0755);
    fs::create_directories(kyt_.parent_path());
    fs::copy_file(testing::kyt_binary(), kyt_);
    user_.emplace(user_home_);
    ASSERT_TRUE(user_->made()) << "useradd failed";
    const fs::path run = user_home_ / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (user_ && user_->made()) (void)kyt({"daemon", "stop", "--force"});
  }

  std::vector<std::string> env() const {
    return testing::apply_env(testing::clean_env(), {{"HOME", user_home_.string()},
                                                     {"KYT_NTP_SERVER", "off"},
                                                     {"KYT_HOME", home_.string()},
                                                     {"XDG_RUNTIME_DIR", (user_home_ / "run").string()}});
  }
  ProcessResult kyt(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    args.insert(args.begin(), kyt_.string());
    return user_->run(args, env(), std::move(in));
  }
  // Writes `text` to `relative` under the data home, as the user's.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((home_ / relative).parent_path());
    std::ofstream(home_ / relative) << text;
  }
  // Everything under the data home becomes the user's.
  void hand_over() {
    ASSERT_EQ(::lchown(home_.c_str(), user_->uid(), user_->gid()), 0);
    for (const auto& e : fs::recursive_directory_iterator(home_))
      ASSERT_EQ(::lchown(e.path().c_str(), user_->uid(), user_->gid()), 0) << e.path();
  }

  // What the data home holds of perches, shells and adapters; the lock
  // files of endpoints' turns hold nothing and are left out.
  std::string held() const {
    std::istringstream lines(sudo_test::snapshot(home_ / "ulkery") + sudo_test::snapshot(home_ / "adapters"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("/ulkery/.turns") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  testing::TempDir root_;
  const fs::path kyt_ = root_.path() / "bin" / "kyt";
  const fs::path user_home_ = root_.path() / "u";
  const fs::path home_ = user_home_ / "h";
  std::optional<ThrowawayUser> user_;
};

// Each listing whose folder the user cannot read: the command's failure line
// names that folder, and what was there is kept.
TEST_F(UnreadableFolders, EachListingNamesTheFolderItCannotReadAndChangesNothing) {
  // An adapter with a local profile, made by the user's own commands.
  const fs::path src = user_home_ / "src" / "echoer";
  fs::create_directories(src);
  std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"echoer\"\nversion = \"1.0\"\n"
                                          "min_kyt_core_version = \"0.30\"\n[session.self]\ncommand = \"sleep 1\"\n";
  fs::create_directories(home_);
  // A perch with a worker, and a shell of an owner.
  write("ulkery/scout/info.json", R"({"id":"scout","started":"1","pid":0,"session_id":"s1","state":"x"})");
  write("ulkery/scout/nested/scout-w1/info.json",
        R"({"id":"scout-w1","started":"1","pid":0,"session_id":"s2","state":"worker"})");
  // Another machine's endpoints, as its snapshot holds them.
  fs::create_directories(home_ / "identity" / "registry");
  write("ulkery/bob/shells/term-0/info.json",
        R"({"type":"Shell","owner":"bob","adapter_name":"term","status":"offline"})");
  hand_over();
  for (const auto& e : fs::recursive_directory_iterator(user_home_ / "src"))
    ASSERT_EQ(::lchown(e.path().c_str(), user_->uid(), user_->gid()), 0);
  const ProcessResult added = kyt({"adapter", "add", src.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  const ProcessResult profiled = kyt({"adapter", "create-profile", "echoer", "mine"}, "");
  ASSERT_TRUE(profiled.exited_with(0)) << profiled.describe();

  struct Row {
    std::string what;
    fs::path locked;  // under the data home
    std::vector<std::string> args;
    std::string err;  // after the data home's path
    int exit_code;
  };
  const std::string denied = ": Permission denied\n";
  const std::vector<Row> rows = {
      {"adapter list: a local profiles folder", "adapters/echoer/profiles", {"adapter", "list"},
       "ADAPTER_LIST_FAIL: cannot read {}/adapters/echoer/profiles" + denied, 1},
      {"endpoint list: a perch's children", "ulkery/scout/nested", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"endpoint list: a perch", "ulkery/scout", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout" + denied, 1},
      {"endpoint list: the other machines' snapshots", "identity/registry", {"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read {}/identity/registry" + denied, 1},
      {"whoami: a perch's children", "ulkery/scout/nested", {"whoami"},
       "ENDPOINT_LIST_FAIL: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"endpoint rename: a perch's children", "ulkery/scout/nested", {"endpoint", "rename", "scout", "ranger"},
       "ERROR: perch rename io: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"api session-end --erase: a perch's children", "ulkery/scout/nested",
       {"api", "session-end", "scout", "--erase", "--session-id", "s1"},
       "SESSION_END_FAIL:scout: cannot read {}/ulkery/scout/nested" + denied, 1},
      {"shell list: an owner's shells", "ulkery/bob/shells", {"shell", "list", "--owner", "bob"},
       "SHELL_LIST_FAIL: cannot read {}/ulkery/bob/shells" + denied, 1},
      {"shell teardown by alias: an owner's shells", "ulkery/bob/shells", {"shell", "teardown", "main", "--owner", "bob"},
       "SHELL_TEARDOWN_FAIL: cannot read {}/ulkery/bob/shells" + denied, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path locked = home_ / row.locked;
    const std::string before = held();
    struct stat st {};
    ASSERT_EQ(::stat(locked.c_str(), &st), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const ProcessResult r = kyt(row.args);
    ::chmod(locked.c_str(), st.st_mode & 07777);
    EXPECT_TRUE(r.exited_with(row.exit_code)) << r.describe();
    std::string want = row.err;
    want.replace(want.find("{}"), 2, home_.string());
    // An api command starts the daemon first, and says so.
    std::string err = r.err;
    if (err.starts_with("DAEMON_LAUNCH_VIA_BREAKAWAY: ")) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(held(), before);
  }
  // A status read says what it cannot read where it would say "(none)".
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "ulkery").c_str(), &st), 0);
  ASSERT_EQ(::chmod((home_ / "ulkery").c_str(), 0), 0);
  const ProcessResult status = kyt({"daemon", "status"});
  ::chmod((home_ / "ulkery").c_str(), st.st_mode & 07777);
  EXPECT_NE(status.out.find("local endpoints: cannot read " + (home_ / "ulkery").string() + ": Permission denied\n"),
            std::string::npos)
      << status.describe();
  EXPECT_EQ(status.out.find("local endpoints: (none)"), std::string::npos) << status.describe();
}

}  // namespace
}  // namespace kyt::cli
