// The shapes a command can be started in (sudo inside sudo, a setuid copy
// of kyt, root's own sudo, root with a runtime folder or data home it must
// not use), each run as the real kyt with throwaway users and sudo rules:
// it runs as the user the kernel says ran it, or is refused in one line with
// nothing made.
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
using testing::ProcessResult;
using testing::ThrowawayUser;

const std::string kRefusalTail =
    " \u2014 refusing to run as root; run kyt from an unelevated shell, or through sudo from the shell of the user it "
    "works for\n";

// A second user B, with sudo rules written per row; A is the fixture's user.
class ElevationShapes : public sudo_test::SudoAsTheUser {
 protected:
  void SetUp() override {
    SudoAsTheUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b_.emplace(b_home_, "b");
    ASSERT_TRUE(b_->made()) << "useradd failed";
    fs::create_directories(source_);
    std::ofstream(source_ / "manifest.toml") << "[adapter]\nname = \"shapes\"\nversion = \"1.0\"\n"
                                                "min_kyt_core_version = \"0.30\"\n[session.self]\ncommand = \"sleep 1\"\n";
    fs::permissions(source_, fs::perms(0755));
  }
  void TearDown() override {
    SudoAsTheUser::TearDown();
    std::error_code ec;
    fs::remove(rules_, ec);
    if (b_) (void)b_->end_processes();
  }

  // Writes the sudo rules of this test (one file, replaced each time).
  void rules(const std::string& text) {
    std::ofstream(rules_) << text;
    ASSERT_EQ(::chmod(rules_.c_str(), 0440), 0);
  }
  // A program of B's that runs, through B's own sudo, `kyt adapter add`
  // with `claims` on sudo's command line.
  fs::path b_tool(const std::string& claims) {
    const fs::path tool = b_home_ / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\nexec " << sudo_ << " -n " << claims << " " << kyt_.string() << " adapter add "
                        << source_.string() << "\n";
    EXPECT_EQ(::chown(tool.c_str(), b_->uid(), b_->gid()), 0);
    EXPECT_EQ(::chmod(tool.c_str(), 0755), 0);
    return tool;
  }
  std::string a_claims() const {
    return "SUDO_UID=" + std::to_string(user_->uid()) + " SUDO_GID=" + std::to_string(user_->gid()) +
           " SUDO_USER=" + user_->name();
  }
  // `line` run by A's shell, on a terminal when `on_terminal`.
  ProcessResult as_a(const std::string& line, bool on_terminal) {
    if (on_terminal) return user_->run({"/usr/bin/script", "-qec", line, "/dev/null"}, env_for(std::nullopt));
    return user_->run({"/bin/sh", "-c", line + " </dev/null"}, env_for(std::nullopt));
  }
  // The environment of root's own commands: a data home and runtime folder
  // of root's.
  testing::EnvOverrides root_env() {
    fs::create_directories(root_run_);
    ::chmod(root_run_.c_str(), 0700);
    return {{"KYT_NTP_SERVER", "off"},
            {"KYT_HOME", root_home_.string()},
            {"XDG_RUNTIME_DIR", root_run_.string()},
            {"HOME", (root_.path() / "roothome").string()}};
  }
  ProcessResult as_root(const std::vector<std::string>& argv, const testing::EnvOverrides& env) {
    return testing::run_process(argv, {testing::apply_env(testing::clean_env(), env)});
  }
  // Nothing of A's, B's or root's data homes was made.
  void expect_no_data_home_made(const std::string& what) {
    EXPECT_FALSE(fs::exists(default_home_)) << what;
    EXPECT_FALSE(fs::exists(b_home_ / ".local" / "share" / "kyt-core")) << what;
    EXPECT_EQ(roots_entries(home_folder_), "") << what;
    EXPECT_EQ(roots_entries(b_home_), "") << what;
  }

  const fs::path b_home_ = root_.path() / "b";
  const fs::path source_ = root_.path() / "src";
  const fs::path root_run_ = root_.path() / "rootrun";
  const fs::path root_home_ = root_.path() / "roots-kyt";
  const fs::path rules_ = fs::path("/etc/sudoers.d") / ("kytt" + std::to_string(::getpid()) + "shapes");
  std::optional<ThrowawayUser> b_;
};

// sudo inside sudo: the inner sudo ran kyt, and its real uid is the one the
// claims must name, whoever ran the outer one; sudo's own claims through
// nested sudo (no SETENV) run as the inner user, with or without a
// terminal.
TEST_F(ElevationShapes, SudoInsideSudoIsJudgedByTheSudoThatRanKyt) {
  const std::string a = user_->name();
  const std::string b = b_->name();
  const std::string b_uid = std::to_string(b_->uid());
  // B's own sudo, with SETENV, and A's rule to run B's tool as B.
  rules(a + " ALL=(" + b + ") NOPASSWD: " + (b_home_ / "tool.sh").string() + "\n" + b +
        " ALL=(root) NOPASSWD:SETENV: " + kyt_.string() + "\n");
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "no terminal");
    b_tool(a_claims());
    const ProcessResult as_a_claimed =
        as_a(sudo_ + " -n -u " + b + " " + (b_home_ / "tool.sh").string(), on_terminal);
    const std::string line = "DEELEVATE_FAIL: SUDO_UID " + std::to_string(user_->uid()) +
                             " is not the user who ran sudo (uid " + b_uid + ")" + kRefusalTail;
    EXPECT_TRUE(as_a_claimed.exited_with(1)) << as_a_claimed.describe();
    EXPECT_NE((as_a_claimed.out + as_a_claimed.err).find(line.substr(0, line.size() - 1)), std::string::npos)
        << as_a_claimed.describe();
    expect_no_data_home_made("B's tool claiming A");
  }
  // Root runs B's tool, whose sudo claims root.
  b_tool("SUDO_UID=0 SUDO_GID=0 SUDO_USER=root");
  const ProcessResult by_root =
      as_root({sudo_, "-n", "-u", b, (b_home_ / "tool.sh").string()}, {{"KYT_NTP_SERVER", "off"}});
  EXPECT_TRUE(by_root.exited_with(1)) << by_root.describe();
  EXPECT_EQ(by_root.err, "DEELEVATE_FAIL: SUDO_UID 0 is not the user who ran sudo (uid " + b_uid + ")" + kRefusalTail);
  expect_no_data_home_made("B's tool, run by root, claiming root");
  // No SETENV anywhere: A runs sudo as B, which runs kyt through B's rule.
  rules(a + " ALL=(" + b + ") NOPASSWD: " + sudo_ + "\n" + b + " ALL=(root) NOPASSWD: " + kyt_.string() + "\n");
  const fs::path b_data_home = b_home_ / ".local" / "share" / "kyt-core";
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "no terminal");
    std::error_code ec;
    fs::remove_all(b_data_home, ec);
    const ProcessResult nested = as_a(
        sudo_ + " -n -u " + b + " " + sudo_ + " -n " + kyt_.string() + " adapter add " + source_.string(), on_terminal);
    EXPECT_TRUE(nested.exited_with(0)) << nested.describe();
    EXPECT_EQ((nested.out + nested.err).find("DEELEVATE_FAIL"), std::string::npos) << nested.describe();
    EXPECT_TRUE(fs::exists(b_data_home / "adapters" / "shapes")) << nested.describe();
    EXPECT_EQ(testing::owner_of(b_data_home), b_->uid());
    EXPECT_EQ(roots_entries(b_home_), "");
    EXPECT_FALSE(fs::exists(default_home_));
  }
}

// A setuid-root copy of kyt, run by the user: refused in one line before
// anything, also with the user's own SUDO_* set (which would otherwise
// count as sudo and pass the trust commands' gate).
TEST_F(ElevationShapes, ASetuidCopyOfKytIsRefusedWhateverTheEnvironmentSays) {
  const fs::path copy = root_.path() / "bin" / "kyt-setuid";
  fs::copy_file(kyt_, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
  const std::string uid = std::to_string(user_->uid());
  const std::string gid = std::to_string(user_->gid());
  const std::string line = "DEELEVATE_FAIL: this process runs with real, effective and saved uids " + uid +
                           "/0/0 and gids " + gid + "/" + gid + "/" + gid +
                           " \u2014 kyt is not a setuid program; run it as the user it works for, or through sudo "
                           "from their shell\n";
  for (const std::string& claims : {std::string(), a_claims()}) {
    for (const std::string& args : {"adapter add " + source_.string(), std::string("subnet create lab")}) {
      SCOPED_TRACE(claims + " " + args);
      const ProcessResult r = as_a("env " + claims + " " + copy.string() + " " + args, false);
      EXPECT_TRUE(r.exited_with(1)) << r.describe();
      EXPECT_EQ(r.err, line);
      EXPECT_EQ(r.out, "");
      expect_no_data_home_made(claims + " " + args);
    }
  }
}

// Root's own sudo is root: the daemon it starts comes up (nothing it
// starts re-judges sudo's claims), and its line names the data home it
// serves; the README's command typed as root works.
TEST_F(ElevationShapes, RootsOwnSudoStartsADaemonThatComesUp) {
  const testing::EnvOverrides env = root_env();
  const std::vector<std::string> sudo{sudo_, "-n", "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR,KYT_NTP_SERVER",
                                      kyt_.string()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), sudo.begin(), sudo.end());
    return args;
  };
  const ProcessResult start = as_root(with({"daemon", "start"}), env);
  EXPECT_TRUE(start.exited_with(0)) << start.describe();
  EXPECT_TRUE(start.err.starts_with("ELEVATED_DAEMON: started as root with no sudo user to run as \u2014 the daemon "
                                    "runs as root, for the data home " +
                                    root_home_.string() + "\nDAEMON_LAUNCH_VIA_BREAKAWAY: pid "))
      << start.describe();
  EXPECT_TRUE(start.err.ends_with("\nDAEMON_STARTED\n")) << start.describe();
  const ProcessResult status = as_root({kyt_.string(), "daemon", "status"}, env);
  EXPECT_NE(status.out.find("daemon: running"), std::string::npos) << status.describe();
  // Its brain came up too: nothing below the first process judged sudo's
  // claims again.
  const fs::path log = root_home_ / "logs" / "daemon.stderr.log";
  const auto brains_up = [&] {
    const std::string text = testing::read_file(log);
    int n = 0;
    for (std::size_t at = text.find("BRAIN_UP"); at != std::string::npos; at = text.find("BRAIN_UP", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return brains_up() == 1; })) << testing::read_file(log);
  const ProcessResult lab = as_root(with({"subnet", "create", "lab"}), env);
  EXPECT_TRUE(lab.exited_with(0)) << lab.describe();
  EXPECT_EQ((lab.out + lab.err).find("FAIL"), std::string::npos) << lab.describe();
  const ProcessResult stop = as_root(with({"daemon", "stop"}), env);
  EXPECT_TRUE(stop.exited_with(0)) << stop.describe();
  // `sudo kyt daemon run` in the foreground, as a terminal would run it.
  std::string line = "setsid";
  for (const std::string& word : with({"daemon", "run"})) line += " " + word;
  const ProcessResult launched = as_root({"/bin/sh", "-c", line + " >/dev/null 2>&1 </dev/null &"}, env);
  ASSERT_TRUE(launched.exited_with(0)) << launched.describe();
  ProcessResult running;
  EXPECT_TRUE(testing::eventually([&] {
    running = as_root({kyt_.string(), "daemon", "status"}, env);
    return running.out.find("daemon: running") != std::string::npos && brains_up() == 2;
  })) << running.describe() << testing::read_file(log);
  EXPECT_EQ(testing::read_file(log).find("DEELEVATE_FAIL"), std::string::npos) << testing::read_file(log);
  const ProcessResult stopped = as_root({kyt_.string(), "daemon", "stop"}, env);
  EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n") << stopped.describe();
}

// Root with folders of the environment in another user's place: it makes
// no runtime folder inside the user's folder, and a relative XDG_DATA_HOME
// is named, not replaced by root's default data home.
TEST_F(ElevationShapes, RootMakesNothingWhereTheEnvironmentPointsAtAnotherUsersPlace) {
  as_user_sh("mkdir " + (home_folder_ / "x").string());
  testing::EnvOverrides env = root_env();
  env["XDG_RUNTIME_DIR"] = (home_folder_ / "x").string();
  const ProcessResult start = as_root({kyt_.string(), "daemon", "start"}, env);
  EXPECT_TRUE(start.exited_with(2)) << start.describe();
  EXPECT_EQ(start.err, "ELEVATED_FOREIGN_RUNTIME: the runtime folder " + (home_folder_ / "x" / "kyt").string() +
                           " would be made in " + (home_folder_ / "x").string() + ", which belongs to " +
                           user_->name() + " (uid " + std::to_string(user_->uid()) +
                           "), and this command runs as root without sudo naming that user, so what it made there "
                           "would be root's and unusable to them \u2014 run it as that user, or through sudo from "
                           "their shell\n");
  EXPECT_FALSE(fs::exists(home_folder_ / "x" / "kyt"));
  EXPECT_FALSE(fs::exists(root_home_)) << "nothing made before the refusal";
  // The user's own start in that folder works.
  const ProcessResult own = user_kyt({"daemon", "start"}, {{"XDG_RUNTIME_DIR", (home_folder_ / "x").string()}});
  EXPECT_TRUE(own.exited_with(0)) << own.describe();
  EXPECT_EQ(roots_entries(home_folder_), "");
  (void)user_kyt({"daemon", "stop"}, {{"XDG_RUNTIME_DIR", (home_folder_ / "x").string()}});
  // A relative XDG_DATA_HOME, no KYT_HOME.
  testing::EnvOverrides relative = root_env();
  relative["KYT_HOME"] = std::nullopt;
  relative["XDG_DATA_HOME"] = "data";
  const ProcessResult listed = as_root({"/bin/sh", "-c", "unset KYT_HOME; exec " + kyt_.string() + " adapter add " +
                                                             source_.string()},
                                       relative);
  EXPECT_TRUE(listed.exited_with(2)) << listed.describe();
  EXPECT_EQ(listed.err,
            "DATA_HOME_UNSET: XDG_DATA_HOME is the relative path \"data\", which names no data home: set it to an "
            "absolute folder, or set KYT_HOME (the data home itself)\n");
  EXPECT_FALSE(fs::exists(root_.path() / "roothome" / ".local")) << "root's default data home was made";
}

// A data home path past the platform's limit: every command says so in one
// short line, as the user and through sudo, and makes nothing.
TEST_F(ElevationShapes, ADataHomePastThePathLimitIsRefusedInOneShortLine) {
  std::string tail;
  while (tail.size() < 100 * 1024) tail += "/d";
  const fs::path top = home_folder_ / "long";
  const std::string home = top.string() + tail;
  const std::string shown = home.substr(0, 200) + "\u2026 (" + std::to_string(home.size()) + " bytes in all)";
  const std::string line = "DATA_HOME_TOO_LONG: the data home " + shown + " is " + std::to_string(home.size()) +
                           " bytes long, past the 4095 a path may have \u2014 name a shorter one\n";
  const std::vector<std::vector<std::string>> commands = {
      {"adapter", "list"}, {"endpoint", "list"}, {"whoami"}, {"daemon", "start"}, {"adapter", "add", source_.string()}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const ProcessResult own = user_kyt(args, {{"KYT_HOME", home}});
    EXPECT_TRUE(own.exited_with(2)) << own.describe().substr(0, 2000);
    EXPECT_EQ(own.err, line);
    const ProcessResult through_sudo = sudo_kyt(args, fs::path(home));
    EXPECT_TRUE(through_sudo.exited_with(2)) << through_sudo.describe().substr(0, 2000);
    EXPECT_EQ(through_sudo.err, line);
    EXPECT_FALSE(fs::exists(top)) << "folders were made";
  }
}

}  // namespace
}  // namespace kyt::cli
