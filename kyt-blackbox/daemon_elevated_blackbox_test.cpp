// kyt through sudo, by a second user these tests make (as root): the
// command works as that user, so `kyt daemon run` is their daemon, and the
// user's own kyt afterwards finds a data home and a runtime folder that are
// theirs.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"
#include "throwaway_user_test_support.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ProcessResult;

using testing::sudo_program;
using testing::ThrowawayUser;

// The uid lines (real, effective, saved, file system) of process `pid`.
std::string uids_of(platform::Pid pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return line;
  }
  return {};
}

// `sudo kyt daemon run` is the user's foreground daemon: it serves as the
// user (every id theirs), on a data home it made as them, and the user's own
// commands reach and stop it.
TEST(DaemonElevated, SudoDaemonRunServesAsTheUserInTheForeground) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
  const std::string sudo = sudo_program();
  if (sudo.empty()) GTEST_SKIP() << "sudo is not installed";
  ThrowawayUser user;
  ASSERT_TRUE(user.made()) << "useradd failed";
  ASSERT_TRUE(user.allow_sudo());
  testing::TempDir root;
  ::chmod(root.path().c_str(), 0755);
  // The user's own folder, which holds the data home to be (not made yet),
  // and their session folder.
  const fs::path mine = root.path() / "mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
  const fs::path home = mine / "kyt";
  const fs::path session = mine / "run";
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  ASSERT_EQ(::chown(session.c_str(), user.uid(), user.gid()), 0);
  const std::vector<std::string> env = testing::apply_env(
      testing::clean_env(),
      {{"KYT_HOME", home.string()}, {"XDG_RUNTIME_DIR", session.string()}, {"HOME", mine.string()}});
  const std::string kyt = testing::kyt_binary().string();
  // In the background, as a terminal would run it until stopped.
  const ProcessResult launched = user.run(
      {"/bin/sh", "-c",
       "setsid " + sudo + " -n --preserve-env=KYT_HOME,XDG_RUNTIME_DIR,KYT_NTP_SERVER " + kyt +
           " daemon run > /dev/null 2>&1 < /dev/null &"},
      testing::apply_env(env, {{"KYT_NTP_SERVER", "off"}}));
  ASSERT_TRUE(launched.exited_with(0)) << launched.describe();
  ProcessResult status;
  EXPECT_TRUE(testing::eventually([&] {
    status = user.run({kyt, "daemon", "status"}, env);
    return status.out.find("daemon: running") != std::string::npos;
  })) << status.describe();
  std::ifstream pid_file(home / "daemon.pid");
  platform::Pid pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  const std::string id = std::to_string(user.uid());
  EXPECT_EQ(uids_of(pid), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  ASSERT_EQ(::stat((home / "daemon.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  const ProcessResult stopped = user.run({kyt, "daemon", "stop"}, env);
  EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n") << stopped.describe();
  if (platform::pid_alive(pid)) platform::kill_process_tree(pid);
}

// The entries under `root` (itself included) that root owns.
std::vector<std::string> roots_entries(const fs::path& root) {
  std::vector<std::string> found;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && st.st_uid == 0) found.push_back(root.string());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found.push_back(it->path().string());
  }
  return found;
}

std::string words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A user with no data home yet types the commands of the README's two
// machines road through sudo (as far as one machine goes), and some of
// everyday use, then uses kyt as themself.
TEST(DaemonElevated, TheTwoMachinesRoadThroughSudoLeavesEveryFileTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
  const std::string sudo = sudo_program();
  if (sudo.empty()) GTEST_SKIP() << "sudo is not installed";
  // The daemons of this test bind and announce on a loopback of its own.
  testing::enter_private_network();
  testing::TempDir root;
  ::chmod(root.path().c_str(), 0755);
  const fs::path home_folder = root.path() / "u";
  ThrowawayUser user(home_folder);
  ASSERT_TRUE(user.made()) << "useradd failed";
  ASSERT_TRUE(user.allow_sudo());
  const fs::path data_home = home_folder / ".local" / "share" / "kyt-core";
  const fs::path runtime = fs::path("/tmp") / ("kyt-" + std::to_string(user.uid()));
  ASSERT_FALSE(fs::exists(data_home));
  // An adapter of the user's whose sessions only wait.
  const fs::path source = home_folder / "sl";
  ASSERT_TRUE(user.run({"/bin/mkdir", source.string()}, testing::clean_env()).exited_with(0));
  ASSERT_TRUE(user.run({"/bin/sh", "-c", "cat > " + (source / "manifest.toml").string()}, testing::clean_env(),
                       "[adapter]\nname = \"sl\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n"
                       "[session.self]\ncommand = \"sleep 600\"\n")
                  .exited_with(0));

  // The user's own commands name the data home they find anyway, and a
  // session folder of theirs; sudo drops both, so the elevated commands
  // find the data home from the user's home folder and their daemon's
  // sockets through its record there.
  const fs::path session = home_folder / "run";
  ASSERT_TRUE(user.run({"/bin/mkdir", "-m", "700", session.string()}, testing::clean_env()).exited_with(0));
  const std::string kyt = testing::kyt_binary().string();
  const std::vector<std::string> env = testing::apply_env(testing::clean_env(), {{"HOME", home_folder.string()},
                                                                                 {"XDG_RUNTIME_DIR", session.string()},
                                                                                 {"KYT_HOME", data_home.string()}});
  // How a step is typed: through sudo, through sudo keeping the user's
  // KYT_HOME and runtime folder, or as the user.
  enum class Who { Sudo, SudoKeepingEnv, User };
  auto as = [&](Who who, std::vector<std::string> args, std::optional<std::string> in) {
    args.insert(args.begin(), kyt);
    if (who == Who::SudoKeepingEnv) args.insert(args.begin(), "--preserve-env=XDG_RUNTIME_DIR,KYT_HOME");
    if (who != Who::User) args.insert(args.begin(), {sudo, "-n"});
    const std::string typed = words_of(args);
    return std::pair{typed, user.run(args, env, std::move(in))};
  };
  struct Step {
    Who who;
    std::vector<std::string> args;
    std::optional<std::string> in;
    std::string says;
  };
  const Step steps[] = {
      {Who::Sudo, {"subnet", "create", "lab"}, {}, "SUBNET CREATED: lab"},
      {Who::Sudo, {"subnet", "show-code", "lab"}, {}, "otpauth://"},
      {Who::Sudo, {"subnet", "status"}, {}, "lab"},
      {Who::Sudo, {"adapter", "add", source.string()}, {}, "ADAPTER_ADD:sl"},
      {Who::Sudo, {"endpoint", "run", "--adapter", "sl", "--id", "u1", "--start"}, {}, "ENDPOINT_RUN_STARTED:u1"},
      {Who::Sudo, {"send", "u1"}, "hi", "u1"},
      {Who::Sudo, {"daemon", "stop", "--force"}, {}, "DAEMON_STOPPED"},
      {Who::Sudo, {"daemon", "start"}, {}, "DAEMON_STARTED"},
      {Who::SudoKeepingEnv, {"endpoint", "run", "--adapter", "sl", "--id", "u3", "--start"}, {}, "ENDPOINT_RUN_STARTED:u3"},
      {Who::SudoKeepingEnv, {"send", "u3", "--from", "u1"}, "hi", "u3"},
      {Who::User, {"daemon", "start"}, {}, "DAEMON_ALREADY_RUNNING"},
      {Who::User, {"subnet", "status"}, {}, "lab"},
      {Who::User, {"endpoint", "run", "--adapter", "sl", "--id", "u2", "--start"}, {}, "ENDPOINT_RUN_STARTED:u2"},
      {Who::User, {"send", "u1", "--from", "u2"}, "hello", "u1"},
      {Who::User, {"send", "u3", "--from", "u2"}, "hello", "u3"},
      {Who::User, {"adapter", "list"}, {}, "sl: "},
  };
  for (const Step& step : steps) {
    const auto [typed, r] = as(step.who, step.args, step.in);
    EXPECT_TRUE(r.exited_with(0)) << typed << "\n" << r.describe();
    EXPECT_NE((r.out + r.err).find(step.says), std::string::npos) << typed << "\n" << r.describe();
    EXPECT_EQ(words_of(roots_entries(data_home)) + words_of(roots_entries(runtime)) + words_of(roots_entries(session)),
              "")
        << "root's after " << typed;
  }
  const ProcessResult listed = as(Who::User, {"endpoint", "list"}, std::nullopt).second;
  EXPECT_EQ(listed.out.find("CORRUPT"), std::string::npos) << listed.describe();

  const ProcessResult stopped = as(Who::User, {"daemon", "stop", "--force"}, std::nullopt).second;
  EXPECT_TRUE(stopped.err.ends_with("DAEMON_STOPPED\n")) << stopped.describe();
  std::ifstream pid_file(data_home / "daemon.pid");
  platform::Pid pid = 0;
  if (pid_file >> pid && platform::pid_alive(pid)) platform::kill_process_tree(pid);
}

}  // namespace
}  // namespace kyt::cli
