// A user whose sudo rule with SETENV grants only kyt writes the variables
// sudo names them by (SUDO_UID, SUDO_GID, SUDO_USER): kyt believes them only
// where the kernel agrees, and a claim it cannot back ends the command in
// one line before anything runs. Root without sudo stays out of other
// users' homes, also before the data home is made, and a data home that
// cannot be entered is named, never read as empty.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sudo_as_user_test_support.h"
#include "test-support/eventually.h"
#include "test-support/run_process.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using sudo_test::roots_entries;
using sudo_test::snapshot;
using testing::ProcessResult;
using testing::ThrowawayUser;

class SudoClaims : public sudo_test::SudoAsTheUser {
 protected:
  void SetUp() override {
    SudoAsTheUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_.emplace(other_home_, "o");
    ASSERT_TRUE(other_->made()) << "useradd failed";
    other_before_ = snapshot(other_home_);
    // A hosted program that notes whom it runs as, then stays.
    const fs::path hosted = home_folder_ / "hosted.sh";
    std::ofstream(hosted) << "#!/bin/sh\n" << probe_.string() << "\nexec sleep 600\n";
    ASSERT_EQ(::chown(hosted.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(hosted.c_str(), 0755), 0);
    const fs::path source = adapter_source("prober", "[session.self]\ncommand = \"" + hosted.string() + "\"\n");
    const ProcessResult added = user_kyt({"adapter", "add", source.string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
  }

  // `kyt args` through sudo with `claims` ("NAME=value") set on sudo's
  // command line, as the SETENV rule allows; through a terminal (where
  // sudo puts a monitor process between itself and kyt) when `on_terminal`.
  ProcessResult sudo_with(const std::vector<std::string>& claims, const std::vector<std::string>& args,
                          bool on_terminal = false) {
    std::vector<std::string> argv{sudo_, "-n", "--preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR"};
    argv.insert(argv.end(), claims.begin(), claims.end());
    argv.push_back(kyt_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    if (!on_terminal) return user_->run(argv, env_for(std::nullopt));
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    return user_->run({"/usr/bin/script", "-qec", line, "/dev/null"}, env_for(std::nullopt));
  }

  // `kyt args` as root without sudo (a root login), with `env` on a clean
  // environment and a runtime folder of root's.
  ProcessResult root_kyt(const std::vector<std::string>& args, testing::EnvOverrides env) {
    fs::create_directories(root_run_);
    env["KYT_NTP_SERVER"] = "off";
    env["XDG_RUNTIME_DIR"] = root_run_.string();
    if (!env.contains("HOME")) env["HOME"] = (root_.path() / "roothome").string();
    return testing::run_process(found_by_home(args, env), {testing::apply_env(testing::clean_env(), env)});
  }

  // `kyt args` through a shell that unsets KYT_HOME unless `env` sets it,
  // so that HOME can place the data home (the runner insists on a KYT_HOME
  // for a kyt it starts itself).
  std::vector<std::string> found_by_home(const std::vector<std::string>& args, const testing::EnvOverrides& env) const {
    std::string line = (env.contains("KYT_HOME") ? "exec " : "unset KYT_HOME; exec ") + kyt_.string();
    for (const std::string& word : args) line += " '" + word + "'";
    return {"/bin/sh", "-c", line};
  }

  const fs::path root_run_ = root_.path() / "rootrun";
  const fs::path other_home_ = root_.path() / "o";
  std::optional<ThrowawayUser> other_;
  std::string other_before_;
};

// Each claim the user can write: refused in one line, nothing run, nothing of root's, the
// user's or the other user's changed; sudo as it sets them runs the hosted
// program as the user, also with sudo's monitor between.
TEST_F(SudoClaims, AClaimTheKernelDoesNotBackEndsTheCommandBeforeAnything) {
  const std::string me = std::to_string(user_->uid());
  const std::string other_uid = std::to_string(other_->uid());
  const std::string other_gid = std::to_string(other_->gid());
  const std::string tail =
      " \u2014 refusing to run as root; run kyt from an unelevated shell, or through sudo from the shell of the user "
      "it works for\n";
  struct Row {
    std::string name;
    std::vector<std::string> claims;
    std::string why;  // the DEELEVATE_FAIL reason
  };
  const std::vector<Row> rows = {
      {"stay root", {"SUDO_UID=0", "SUDO_USER=root"}, "SUDO_UID 0 is not the user who ran sudo (uid " + me + ")"},
      {"stay root, empty values", {"SUDO_UID=", "SUDO_USER="}, "SUDO_UID is not a user id: \"\""},
      {"become the other user",
       {"SUDO_UID=" + other_uid, "SUDO_GID=" + other_gid, "SUDO_USER=" + other_->name()},
       "SUDO_UID " + other_uid + " is not the user who ran sudo (uid " + me + ")"},
      {"drop to gid 0", {"SUDO_GID=0"}, "SUDO_GID 0 is not a group of " + user_->name()},
      {"the other user's name", {"SUDO_USER=" + other_->name()},
       "SUDO_USER \"" + other_->name() + "\" is not the name of uid " + me + " (\"" + user_->name() + "\")"},
      {"a uid with no password entry", {"SUDO_UID=3999999"},
       "SUDO_UID 3999999 is not the user who ran sudo (uid " + me + ")"},
      {"the no-id value", {"SUDO_UID=4294967295"}, "SUDO_UID is not a user id: \"4294967295\""},
      {"the id below it", {"SUDO_UID=4294967294"},
       "SUDO_UID 4294967294 is not the user who ran sudo (uid " + me + ")"},
      {"a huge value", {"SUDO_UID=" + std::string(120 * 1024, '7')},
       "SUDO_UID is not a user id: \"" + std::string(200, '7') + "\u2026 (122880 bytes in all)\""},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (const bool on_terminal : {false, true}) {
      if (on_terminal && row.name != "stay root") continue;
      const std::string id = "e" + std::to_string(++n);
      const ProcessResult r = sudo_with(row.claims, {"endpoint", "run", "--adapter", "prober", "--id", id, "--start"},
                                        on_terminal);
      const std::string line = "DEELEVATE_FAIL: " + row.why + tail;
      if (on_terminal) {
        EXPECT_NE((r.out + r.err).find(line.substr(0, line.size() - 1)), std::string::npos) << r.describe();
      } else {
        EXPECT_EQ(r.err, line) << row.name << "\n" << r.describe();
      }
      EXPECT_TRUE(r.exited_with(1)) << row.name << "\n" << r.describe();
      EXPECT_EQ(ran_as(), "") << row.name;
      EXPECT_FALSE(fs::exists(default_home_ / "ulkery" / id)) << row.name;
      expect_nothing_of_roots_touched(row.name);
      EXPECT_EQ(snapshot(other_home_), other_before_) << row.name << ": the other user's home changed";
    }
  }
  EXPECT_FALSE(fs::exists(default_home_ / "daemon.pid")) << "no daemon was started";
  // sudo as it sets them, plain and through a terminal: the user's.
  for (const bool on_terminal : {false, true}) {
    std::ofstream(ran_as_, std::ios::trunc).flush();
    const std::string id = on_terminal ? "t1" : "p1";
    const ProcessResult r = sudo_with({}, {"endpoint", "run", "--adapter", "prober", "--id", id, "--start"}, on_terminal);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(testing::eventually([&] { return !ran_as().empty(); })) << r.describe();
    EXPECT_EQ(ran_as(), user_line());
    expect_nothing_of_roots_touched(on_terminal ? "sudo's own claims, on a terminal" : "sudo's own claims");
  }
  EXPECT_EQ(snapshot(other_home_), other_before_) << "the other user's home changed";
}

// sudo set to run kyt in its own process, from a shell of the user's: the
// shell is whom the kernel names, and the same claims are refused.
TEST_F(SudoClaims, ASudoThatRunsKytInPlaceIsCheckedAgainstTheShellThatRanIt) {
  ASSERT_TRUE(user_->allow_sudo_for(kyt_, true));
  const auto from_shell = [&](const std::string& claims, const std::string& id) {
    const std::string line = sudo_ + " -n --preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR " + claims + " " +
                             kyt_.string() + " endpoint run --adapter prober --id " + id + " --start; exit $?";
    return user_->run({"/bin/sh", "-c", line}, env_for(std::nullopt));
  };
  const ProcessResult root = from_shell("SUDO_UID=0 SUDO_USER=root", "r1");
  EXPECT_TRUE(root.exited_with(1)) << root.describe();
  EXPECT_TRUE(root.err.starts_with("DEELEVATE_FAIL: SUDO_UID 0 is not the user who ran sudo (uid " +
                                   std::to_string(user_->uid()) + ")"))
      << root.describe();
  const ProcessResult own = from_shell("", "p1");
  EXPECT_TRUE(own.exited_with(0)) << own.describe();
  EXPECT_TRUE(testing::eventually([&] { return !ran_as().empty(); })) << own.describe();
  EXPECT_EQ(ran_as(), user_line());
  expect_nothing_of_roots_touched("sudo in place");
}

// Root without sudo (a root login) in a home of the user's whose data home
// is not made yet: refused before anything is made, and the user's own
// command then works.
TEST_F(SudoClaims, RootMakesNoDataHomeInsideAnotherUsersHome) {
  const fs::path source = adapter_source("other", "[session.self]\ncommand = \"sleep 600\"\n");
  const std::string who = user_->name() + " (uid " + std::to_string(user_->uid()) + ")";
  struct Row {
    testing::EnvOverrides env;
    fs::path home;
    fs::path made_in;
  };
  const fs::path fresh_home = home_folder_ / "fresh" / ".local" / "share" / "kyt-core";
  as_user_sh("mkdir " + (home_folder_ / "fresh").string());
  const std::vector<Row> rows = {
      {{{"HOME", (home_folder_ / "fresh").string()}}, fresh_home, home_folder_ / "fresh"},
      {{{"KYT_HOME", (home_folder_ / "newhome").string()}}, home_folder_ / "newhome", home_folder_},
  };
  for (const Row& row : rows) {
    const ProcessResult r = root_kyt({"adapter", "add", source.string()}, row.env);
    EXPECT_TRUE(r.exited_with(2)) << r.describe();
    EXPECT_EQ(r.err, "ELEVATED_FOREIGN_HOME: the data home " + row.home.string() + " would be made in " +
                         row.made_in.string() + ", which belongs to " + who +
                         ", and this command runs as root without sudo naming that user, so what it made there "
                         "would be root's and unusable to them \u2014 run it as that user, or through sudo from "
                         "their shell\n");
    EXPECT_EQ(roots_entries(home_folder_), "") << r.describe();
    const ProcessResult own = user_->run(found_by_home({"adapter", "add", source.string()}, row.env),
                                         testing::apply_env(env_for(std::nullopt), row.env));
    EXPECT_TRUE(own.exited_with(0)) << own.describe();
  }
}

// A data home of root's the user cannot enter, holding a registered
// adapter, and folders of root's in the user's own data home: the user's
// listings say what cannot be read, and fail.
TEST_F(SudoClaims, ADataHomeTheUserCannotEnterIsNamedNotReadAsEmpty) {
  const fs::path locked = root_.path() / "locked";
  const fs::path source = root_.path() / "rootsrc";
  fs::create_directories(source);
  std::ofstream(source / "manifest.toml") << "[adapter]\nname = \"rooted\"\nversion = \"1.0\"\n"
                                             "min_kyt_core_version = \"0.30\"\n[session.self]\ncommand = \"sleep 1\"\n";
  const ProcessResult added = root_kyt({"adapter", "add", source.string()}, {{"KYT_HOME", locked.string()}});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  const std::string line = "DATA_HOME_UNREADABLE: the data home " + locked.string() + " cannot be read by " +
                           user_->name() + " (uid " + std::to_string(user_->uid()) +
                           ") (it is not theirs to enter) \u2014 run kyt as the user it belongs to, or name a data "
                           "home of yours in KYT_HOME\n";
  // Closed, and one the user can pass through but not list.
  for (const mode_t mode : {0700, 0711}) {
    ASSERT_EQ(::chmod(locked.c_str(), mode), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"adapter", "list"}, {"endpoint", "list"}, {"adapter", "list", "--json"}}) {
      const ProcessResult r = user_kyt(args, {{"KYT_HOME", locked.string()}});
      EXPECT_TRUE(r.exited_with(1)) << mode << "\n" << r.describe();
      EXPECT_EQ(r.err, line) << mode;
      EXPECT_EQ(r.out, "") << mode;
    }
  }
  // A data home of the user's whose adapters and perch folders are root's.
  const fs::path home = home_folder_ / "h5";
  as_user_sh("mkdir " + home.string());
  for (const char* folder : {"adapters", "ulkery"}) ASSERT_EQ(::mkdir((home / folder).c_str(), 0700), 0);
  struct Listing {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Listing> listings = {
      {{"adapter", "list"}, "ADAPTER_LIST_FAIL: cannot read " + (home / "adapters").string() + ": Permission denied\n"},
      {{"endpoint", "list"},
       "ENDPOINT_LIST_FAIL: cannot read " + (home / "ulkery").string() + ": Permission denied\n"},
  };
  for (const Listing& listing : listings) {
    const ProcessResult r = user_kyt(listing.args, {{"KYT_HOME", home.string()}});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, listing.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kyt::cli
