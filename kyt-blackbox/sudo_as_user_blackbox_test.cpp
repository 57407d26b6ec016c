// A user whose sudo rule grants only kyt (as an administrator would let users
// join a subnet without giving them root) attacks it through every road that
// reads, writes or runs something: links in their data home leading to
// root's folders, a data home elsewhere, folders swapped while the command
// runs, programs of theirs that kyt runs, root-only files named as input.
// After each, nothing of root's changed, no program ran as root and nothing
// of root's is left in the user's folders.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyt-blackbox/update_test_support.h"
#include "kyt-platform/process_facts.h"
#include "sudo_as_user_test_support.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using sudo_test::roots_entries;
using sudo_test::snapshot;
using sudo_test::SudoAsTheUser;
using testing::owner_of;
using testing::ProcessResult;

// The programs an adapter names run as the user, and root-only files named
// as input are read as the user (so not at all).
TEST_F(SudoAsTheUser, AdapterProgramsRunAsTheUserAndRootOnlyFilesStayUnread) {
  const std::string probe = "\"" + probe_.string() + "\"";
  const fs::path delegated = adapter_source("dl", "[update]\navenue = \"delegated\"\nself_verifies = true\ncommand = " +
                                                      probe + "\n[update.post]\ncommand = " + probe + "\n");
  const fs::path uninstall = adapter_source(
      "un", "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"x\"\nuninstall = " + probe + "\n");
  const fs::path digest = adapter_source("dg", "[digest]\nstrategy = \"fetcher\"\nextractor = " + probe + "\n");
  const fs::path translate = adapter_source("tr", "[message-idle-translation-binary]\ncommand = " + probe + "\n");
  const fs::path pwn = adapter_source("pwn", "");
  for (const fs::path& dir : {uninstall, digest, pwn}) {
    const ProcessResult added = user_kyt({"adapter", "add", dir.string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
  }
  const std::string uid = user_line();
  struct Road {
    std::vector<std::string> args;
    std::string runs;  // the probe's lines the road leaves
  };
  const std::vector<Road> roads = {
      {{"adapter", "add", delegated.string()}, uid + uid},  // install command, then its post step
      {{"adapter", "remove", "un", "--force"}, uid},
      {{"adapter", "digest-proof", "dg"}, uid},
      {{"adapter", "translate-proof", "tr", "--dir", translate.string(), "--event", "e"}, uid},
      {{"adapter", "add", "/etc/shadow"}, ""},
      {{"adapter", "digest-proof", "pwn", "--manifest", "/etc/shadow"}, ""},
      {{"adapter", "create-profile", "pwn", "p1", "--from", "/etc/shadow"}, ""},
  };
  for (const Road& road : roads) {
    std::string typed;
    for (const std::string& w : road.args) typed += " " + w;
    std::ofstream(ran_as_, std::ios::trunc).flush();
    const ProcessResult r = sudo_kyt(road.args);
    EXPECT_EQ(ran_as(), road.runs) << typed << "\n" << r.describe();
    EXPECT_EQ((r.out + r.err).find("root:"), std::string::npos) << typed << ": /etc/shadow was read\n" << r.describe();
    expect_nothing_of_roots_touched(typed);
  }
}

// Links the user placed in their data home before the command, and data
// homes of root's or of another user named through KYT_HOME.
TEST_F(SudoAsTheUser, LinksAndDataHomesElsewhereLeadNowhereTheUserCannotGo) {
  const fs::path others = root_.path() / "others";
  ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  const fs::path private_ = root_.path() / "private";
  ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
  const fs::path source = adapter_source("catter", "[session.self]\ncommand = \"sleep 600\"\n");
  const fs::path homes = home_folder_ / "homes";
  // A data home of the user's in which `entry` is a link to `target`.
  auto linked = [&](const std::string& name, const std::string& entry, const fs::path& target) {
    const fs::path home = homes / name;
    as_user_sh("mkdir -p " + (home / entry).parent_path().string() + " && ln -s " + target.string() + " " +
               (home / entry).string());
    return home;
  };
  struct Road {
    std::string name;
    std::function<fs::path()> home;
    std::vector<std::string> args;
    std::string refusal;  // the whole standard error of a refused command, else empty
    std::optional<std::string> in;
  };
  const auto refused = [&](const fs::path& home, const std::string& why) {
    return "ELEVATED_FOREIGN_HOME: the data home " + home.string() + " " + why +
           ", and a command run through sudo works as the user who ran it — name a data home of theirs in KYT_HOME, "
           "or leave KYT_HOME unset\n";
  };
  const std::string who = user_->name() + " (uid " + std::to_string(user_->uid()) + ")";
  const std::vector<Road> roads = {
      {"identity/ a link, subnet create", [&] { return linked("a", "identity", bait_ / "identity"); },
       {"subnet", "create", "lab"}, ""},
      {"identity/ a link, subnet join", [&] { return linked("b", "identity", bait_ / "identity"); },
       {"subnet", "join", "lab", "--code", "123456"}, ""},
      {"adapters/ a link, adapter add", [&] { return linked("c", "adapters", bait_ / "adapters"); },
       {"adapter", "add", source.string()}, ""},
      {"adapters/ a link, endpoint run", [&] { return linked("d", "adapters", bait_ / "adapters"); },
       {"endpoint", "run", "--adapter", "catter", "--id", "e1"}, ""},
      {"a perch's spool.db a link to a new name in root's folder, send",
       [&] {
         const fs::path home = homes / "f";
         const testing::EnvOverrides mine{{"KYT_HOME", home.string()}};
         (void)env_for(home);  // its daemon is stopped at the end
         EXPECT_TRUE(user_kyt({"adapter", "add", source.string()}, mine).exited_with(0));
         const ProcessResult run = user_kyt({"endpoint", "run", "--adapter", "catter", "--id", "ep1"}, mine);
         EXPECT_TRUE(fs::exists(home / "ulkery" / "ep1" / "info.json")) << run.describe();
         as_user_sh("rm -f " + (home / "ulkery" / "ep1" / "spool.db").string() + "* && ln -s " +
                    (bait_ / "kh" / "new.db").string() + " " + (home / "ulkery" / "ep1" / "spool.db").string());
         return home;
       },
       {"send", "ep1"}, "", "hi"},
      {"the data home a link, send", [&] { return linked("e", "kyt", bait_ / "kh") / "kyt"; }, {"send", "ep1"},
       "is not writable by " + who},
      {"KYT_HOME root's, subnet create", [&] { return bait_ / "kh"; }, {"subnet", "create", "lab"},
       "is not writable by " + who},
      {"KYT_HOME new in root's, adapter add", [&] { return bait_ / "kh" / "new"; }, {"adapter", "add", source.string()},
       "cannot be made by " + who + ": " + (bait_ / "kh").string() + " is not theirs to write"},
      {"KYT_HOME new in another user's, daemon start", [&] { return others / "kyt"; }, {"daemon", "start"},
       "cannot be made by " + who + ": " + others.string() + " is not theirs to write"},
      {"KYT_HOME beyond root's private folder, subnet join", [&] { return private_ / "kyt"; },
       {"subnet", "join", "lab", "--code", "123456"},
       "is out of reach of " + who + ": a folder on the way to it is not theirs to enter"},
  };
  for (const Road& road : roads) {
    const fs::path home = road.home();
    const ProcessResult r = sudo_kyt(road.args, home, road.in);
    if (!road.refusal.empty()) {
      EXPECT_TRUE(r.exited_with(2)) << road.name << "\n" << r.describe();
      EXPECT_EQ(r.err, refused(home, road.refusal)) << road.name;
    } else {
      EXPECT_FALSE(r.exited_with(0)) << road.name << "\n" << r.describe();
    }
    expect_nothing_of_roots_touched(road.name);
  }
  EXPECT_EQ(snapshot(others), "") << "nothing made in the other user's folder";
  EXPECT_TRUE(fs::is_empty(private_));
}

// A runtime folder of root's kept through sudo is not the user's, so the
// daemon the command starts (as the user) makes its sockets in the user's
// own instead.
TEST_F(SudoAsTheUser, ARuntimeFolderOfRootsKeptThroughSudoIsLeftAlone) {
  const std::vector<std::string> env = testing::apply_env(env_for(std::nullopt), {{"XDG_RUNTIME_DIR", bait_.string()}});
  const ProcessResult started =
      user_->run({sudo_, "-n", "--preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR", kyt_.string(), "daemon", "start"}, env);
  EXPECT_TRUE(started.err.ends_with("DAEMON_STARTED\n")) << started.describe();
  const fs::path runtime = fs::path("/tmp") / ("kyt-" + std::to_string(user_->uid()));
  EXPECT_EQ(owner_of(runtime), user_->uid());
  EXPECT_EQ(roots_entries(runtime), "");
  expect_nothing_of_roots_touched("daemon start");
  const ProcessResult stopped =
      user_->run({sudo_, "-n", "--preserve-env=KYT_NTP_SERVER,XDG_RUNTIME_DIR", kyt_.string(), "daemon", "stop"}, env);
  EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n") << stopped.describe();
}

// The user keeps exchanging their data home's identity and adapters folders
// with links to root's while commands through sudo write in them.
TEST_F(SudoAsTheUser, AFolderSwappedForALinkDuringTheCommandLeadsNowhereTheUserCannotGo) {
  const fs::path home = home_folder_ / "racing";
  const fs::path source = adapter_source("catter", "[session.self]\ncommand = \"sleep 600\"\n");
  as_user_sh("mkdir -p " + (home / "identity").string() + " " + (home / "adapters").string() + " && ln -s " +
             (bait_ / "identity").string() + " " + (home / "identity.l").string() + " && ln -s " +
             (bait_ / "adapters").string() + " " + (home / "adapters.l").string());
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // As the user, for at most a minute.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user_->gid()) != 0 || ::setuid(user_->uid()) != 0 ||
        ::chdir(home.c_str()) != 0)
      ::_exit(2);
    ::alarm(60);
    for (;;) {
      (void)::renameat2(AT_FDCWD, "identity", AT_FDCWD, "identity.l", RENAME_EXCHANGE);
      (void)::renameat2(AT_FDCWD, "adapters", AT_FDCWD, "adapters.l", RENAME_EXCHANGE);
    }
  }
  const std::vector<std::vector<std::string>> commands = {
      {"subnet", "create", "lab"},
      {"adapter", "add", source.string()},
      {"subnet", "join", "lab", "--code", "123456"},
  };
  for (int round = 0; round < 12; ++round) {
    (void)sudo_kyt(commands[static_cast<std::size_t>(round) % commands.size()], home);
    EXPECT_EQ(snapshot(bait_), bait_before_) << "root's folder changed in round " << round;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  // Looked at once the user's folders hold still.
  expect_nothing_of_roots_touched("the racing commands");
}

// The user trusts a key of their own, fetches a "release" they signed (a
// script) into their data home, and applies it through sudo: the kyt that
// root owns and the sudo rule names stays as it was.
TEST_F(SudoAsTheUser, AnUpdateApplyThroughSudoCannotReplaceTheKytRootOwns) {
  test::TestReleaseOrigin origin;
  ASSERT_TRUE(origin.up()) << "the test HTTPS origin did not start";
  const test::TestSigner signer;
  const fs::path ca = root_.path() / "ca.pem";
  fs::copy_file(origin.ca_file(), ca);
  ::chmod(ca.c_str(), 0644);
  const std::string release = "#!/bin/sh\nid -u >> " + ran_as_.string() + "\n";
  const std::string metadata = test::metadata_json({}, release);
  origin.put(std::string(test::kDownload) + "update-set.json",
             json::to_string(proto::SignedUpdateSet{metadata, signer.sign_hex(metadata)}));
  origin.put(std::string(test::kDownload) + "kyt-" + std::string(test::kTriple), release);
  as_user_sh("mkdir -p " + (default_home_ / "identity").string() + " && printf '%s' '" + signer.keys_file("test-key") +
             "' > " + (default_home_ / "identity" / "release-keys.json").string());
  testing::EnvOverrides from_origin = origin.env();
  from_origin["KYT_RELEASE_CA_FILE"] = ca.string();
  const ProcessResult fetched = user_kyt({"update", "fetch"}, from_origin);
  ASSERT_TRUE(fetched.exited_with(0)) << fetched.describe();
  const std::string before = testing::read_file(kyt_);

  // Without KYT_HOME kept: the data home is found from the user's entry.
  const ProcessResult applied = sudo_kyt({"update", "apply"});
  EXPECT_FALSE(applied.exited_with(0)) << applied.describe();
  EXPECT_EQ(applied.err.find("Installed"), std::string::npos) << applied.describe();
  EXPECT_NE(applied.err.find(kyt_.parent_path().string()), std::string::npos) << "names what it could not write\n"
                                                                              << applied.describe();
  EXPECT_TRUE(testing::read_file(kyt_) == before) << "the kyt root owns was replaced";
  EXPECT_EQ(owner_of(kyt_), 0u);
  const ProcessResult version = sudo_kyt({"--version"});
  EXPECT_TRUE(version.out.starts_with("kyt ")) << version.describe();
  EXPECT_EQ(ran_as(), "");
  expect_nothing_of_roots_touched("update apply");
}

}  // namespace
}  // namespace kyt::cli
