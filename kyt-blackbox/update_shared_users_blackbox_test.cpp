// Two users whose data homes run one group-writable install folder's `kyt`:
// neither user's daemon start nor apply removes the other's way back or
// the build the other's daemon runs, and an apply of one user does not go
// on over the other's records it cannot read.
#include "kyt-blackbox/update_shared_users_test_support.h"

namespace kyt::cli::test {
namespace {

// A process killed and reaped when the test leaves.
struct KilledAtEnd {
  pid_t pid = -1;
  KilledAtEnd() = default;
  explicit KilledAtEnd(pid_t p) : pid(p) {}
  KilledAtEnd(KilledAtEnd&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  ~KilledAtEnd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A process of root's that runs no kyt but is named like it (argv[0]
// `kyt`), as another `kyt` root runs through its PATH looks to a user who
// may not see its image.
KilledAtEnd process_of_root_named_kyt() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "kyt", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return KilledAtEnd(pid);
}

// a installs release 5 with --finish (kyt.old-5 holds the build both
// started from); b's daemon starts from the installed kyt, twice. Then b
// applies release 6: refused, naming a's data home and how such a folder
// is updated; the folder and both daemons are as they were.
TEST_F(SharedUsersInstall, AnotherUsersDaemonStartAndApplyKeepThisUsersWayBack) {
  const std::string original = read_bytes(shared_exe());
  const std::string renewed = this_build_renewed();
  trust(a);
  trust(b);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
  const auto finish = as(a, {"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  ASSERT_EQ(digest_of(shared_exe()), proto::sha256_hex(renewed));
  const fs::path way_back = shared_bin() / "kyt.old-5";
  ASSERT_TRUE(fs::exists(way_back)) << ::testing::PrintToString(folder_files());
  const std::string homes = read_bytes(shared_bin() / ".kyt.homes.json");
  ASSERT_NE(homes.find(a.releases().string()), std::string::npos) << homes;

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const auto started = as(b, {"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    ASSERT_TRUE(fs::exists(way_back)) << ::testing::PrintToString(folder_files());
    EXPECT_EQ(digest_of(way_back), proto::sha256_hex(original));
    EXPECT_EQ(read_bytes(shared_bin() / ".kyt.homes.json"), homes);
    EXPECT_EQ(build_of(broker_pid_of(b)), proto::sha256_hex(renewed));
    if (start == 0) {
      ASSERT_EQ(as(b, {"daemon", "stop"}).exit_code, 0);
    }
  }

  const std::string renewed_again = renewed + std::string(8, '\0');
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(as(b, {"update", "fetch"}).exit_code, 0);
  const pid_t b_broker = broker_pid_of(b);
  const auto refused = as(b, {"update", "apply", "--finish"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(fmt::format("UPDATE_APPLY_FAIL:{} is shared with data homes whose update records {} "
                                         "(uid {}) cannot read ({} of {} (uid {}))",
                                         shared_bin().string(), b.name, b.uid, a.data_home().string(), a.name, a.uid)),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("is updated from root's own login"), std::string::npos) << refused.err;
  EXPECT_EQ(digest_of(shared_exe()), proto::sha256_hex(renewed));
  EXPECT_EQ(digest_of(way_back), proto::sha256_hex(original));
  EXPECT_EQ(broker_pid_of(b), b_broker);
  EXPECT_EQ(build_of(broker_pid_of(a)), proto::sha256_hex(renewed));
  EXPECT_EQ(read_bytes(shared_bin() / ".kyt.homes.json"), homes);
  // b's status says why its staged release waits, a's says nothing of b.
  const auto b_status = as(b, {"daemon", "status"});
  EXPECT_NE(b_status.out.find(fmt::format("`kyt update apply` cannot try it now: {} is shared with data homes",
                                          shared_bin().string())),
            std::string::npos)
      << b_status.out;
  EXPECT_EQ(b_status.out.find("--finish"), std::string::npos) << b_status.out;
  const auto a_status = as(a, {"daemon", "status"});
  EXPECT_EQ(a_status.out.find("update: "), std::string::npos) << a_status.out;
}

// a's apply with a's daemon down leaves release 5 installed and waiting for
// its trial; b's --finish meanwhile neither installs nor restarts b's
// daemon, so a's trial and way back stay a's; a's daemon start then tries
// and keeps the build a installed.
TEST_F(SharedUsersInstall, AnApplyOfAnotherUserLeavesThisUsersTrialAlone) {
  const std::string original = read_bytes(shared_exe());
  const std::string renewed = this_build_renewed();
  trust(a);
  trust(b);
  ASSERT_EQ(as(b, {"daemon", "start"}).exit_code, 0);
  const pid_t b_broker = broker_pid_of(b);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
  const auto installed = as(a, {"update", "apply"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  ASSERT_NE(installed.out.find("Installed kyt-core"), std::string::npos) << installed.out;

  const std::string renewed_again = renewed + std::string(8, '\0');
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(as(b, {"update", "fetch"}).exit_code, 0);
  const auto refused = as(b, {"update", "apply", "--finish"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("UPDATE_APPLY_FAIL:"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(a.data_home().string()), std::string::npos) << refused.err;
  EXPECT_EQ(digest_of(shared_exe()), proto::sha256_hex(renewed));
  ASSERT_TRUE(fs::exists(shared_bin() / "kyt.old-5")) << ::testing::PrintToString(folder_files());
  EXPECT_EQ(digest_of(shared_bin() / "kyt.old-5"), proto::sha256_hex(original));
  EXPECT_EQ(broker_pid_of(b), b_broker);
  EXPECT_EQ(build_of(b_broker), proto::sha256_hex(original));
  EXPECT_TRUE(runs_a_build_in_the_folder(b_broker)) << ::testing::PrintToString(folder_files());

  const auto a_start = as(a, {"daemon", "start"});
  ASSERT_EQ(a_start.exit_code, 0) << a_start.out << a_start.err;
  EXPECT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(a.releases() / "applied.json") == R"({"version":5})"; }, 60s))
      << read_bytes(a.releases() / "applied-state.json");
  EXPECT_EQ(build_of(broker_pid_of(a)), proto::sha256_hex(renewed));
  EXPECT_TRUE(runs_a_build_in_the_folder(b_broker)) << ::testing::PrintToString(folder_files());
}

// b trusts another key than the one a's release is signed by. After a's
// --finish installed it, b's brain that ends comes back on the build b's
// broker runs, not on a's, and b's status says so; every process of both
// users runs a build in the folder.
TEST_F(SharedUsersInstall, ADaemonStaysOnItsBuildWhenTheInstalledOneIsSignedByKeysItDoesNotTrust) {
  const std::string original = read_bytes(shared_exe());
  const std::string renewed = this_build_renewed();
  trust(a);
  trust_another_key(b);
  ASSERT_EQ(as(b, {"daemon", "start"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  const auto b_fetch = as(b, {"update", "fetch"});
  EXPECT_NE(b_fetch.exit_code, 0) << b_fetch.out << b_fetch.err;
  ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
  const auto finish = as(a, {"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  ASSERT_EQ(digest_of(shared_exe()), proto::sha256_hex(renewed));

  const pid_t b_broker = broker_pid_of(b);
  const pid_t b_brain = brain_pid_of(b);
  ASSERT_GT(b_brain, 0);
  ASSERT_EQ(::kill(b_brain, SIGKILL), 0);
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return brain_pid_of(b) != 0 && brain_pid_of(b) != b_brain && !build_of(brain_pid_of(b)).empty(); }, 60s))
      << read_bytes(b.data_home() / "logs" / "daemon.stderr.log");
  EXPECT_EQ(build_of(brain_pid_of(b)), proto::sha256_hex(original));
  EXPECT_EQ(build_of(b_broker), proto::sha256_hex(original));
  EXPECT_NE(read_bytes(b.data_home() / "logs" / "daemon.stderr.log").find("BRAIN_BUILD_REFUSED: "), std::string::npos);
  const auto status = as(b, {"daemon", "status"});
  EXPECT_NE(status.out.find(fmt::format("update: the installed kyt ({}) is a build this data home's records and "
                                        "trusted keys do not accept",
                                        shared_exe().string())),
            std::string::npos)
      << status.out;
  for (const pid_t pid : {b_broker, brain_pid_of(b), broker_pid_of(a), brain_pid_of(a)})
    EXPECT_TRUE(runs_a_build_in_the_folder(pid)) << pid << ::testing::PrintToString(folder_files());
  EXPECT_EQ(build_of(broker_pid_of(a)), proto::sha256_hex(renewed));
  const auto a_status = as(a, {"daemon", "status"});
  EXPECT_EQ(a_status.out.find("update: "), std::string::npos) << a_status.out;

  // Started cold, b's daemon can only run the installed build: its status
  // says that nothing of b's vouches for it.
  ASSERT_EQ(as(b, {"daemon", "stop", "--force"}).exit_code, 0);
  ASSERT_EQ(as(b, {"daemon", "start"}).exit_code, 0);
  EXPECT_EQ(build_of(broker_pid_of(b)), proto::sha256_hex(renewed));
  const auto cold = as(b, {"daemon", "status"});
  EXPECT_NE(cold.out.find(fmt::format("update: the daemon runs the installed kyt ({}), a build that neither this data "
                                      "home's update records nor its trusted keys accept",
                                      shared_exe().string())),
            std::string::npos)
      << cold.out;
}

// a's --finish of a release whose brain never gets ready; mid-trial b's
// daemon starts from it. a's rollback puts a's way back in place, keeps the
// build b runs as kyt.quarantined-5, and says nothing of another home
// installing anything; every process of both users runs a build in the
// folder.
TEST_F(SharedUsersInstall, ARollbackWhileAnotherUsersDaemonRunsTheFailedBuildPutsTheWayBackInPlace) {
  const std::string original = read_bytes(shared_exe());
  const std::string renewed = this_build_renewed();
  trust(a);
  trust(b);
  ASSERT_EQ(as(a, {"daemon", "start"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
  // A folder with a file in it: the brain cannot write its ready marker.
  const fs::path ready = a.data_home() / "brain.ready";
  ASSERT_TRUE(kyt::testing::eventually([&] {
    std::error_code ec;
    fs::remove(ready, ec);
    fs::create_directory(ready, ec);
    if (ec) return false;
    write_bytes(ready / "held", "");
    return true;
  }));
  const fs::path said = top() / "a-finish.err";
  const pid_t finish = spawn_as(a, {"update", "apply", "--finish"}, said, {{"KYT_PAUSE_AT", "trial"}});
  ASSERT_GT(finish, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{finish};
  int status = 0;
  ASSERT_TRUE(kyt::testing::eventually([&] { return ::waitpid(finish, &status, WNOHANG | WUNTRACED) == finish; },
                                       120s));
  ASSERT_TRUE(WIFSTOPPED(status)) << status << read_bytes(said);
  ASSERT_EQ(digest_of(shared_exe()), proto::sha256_hex(renewed));

  const auto b_start = as(b, {"daemon", "start"});
  ASSERT_EQ(b_start.exit_code, 0) << b_start.out << b_start.err;
  const pid_t b_broker = broker_pid_of(b);
  ASSERT_EQ(build_of(b_broker), proto::sha256_hex(renewed));
  ASSERT_TRUE(fs::exists(shared_bin() / "kyt.old-5")) << ::testing::PrintToString(folder_files());

  const fs::path record = a.releases() / "applied-state.json";
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(record).find(R"("phase":"rolled-back")") != std::string::npos; }, 90s))
      << read_bytes(record) << read_bytes(a.data_home() / "logs" / "daemon.stderr.log");
  fs::remove_all(ready);
  ASSERT_EQ(::kill(finish, SIGCONT), 0);
  ASSERT_EQ(::waitpid(finish, &status, 0), finish);
  reap.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_bytes(said);
  EXPECT_NE(read_bytes(said).find("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back"),
            std::string::npos)
      << read_bytes(said);
  EXPECT_EQ(read_bytes(said).find("another data home"), std::string::npos) << read_bytes(said);

  EXPECT_EQ(digest_of(shared_exe()), proto::sha256_hex(original));
  const fs::path quarantined = shared_bin() / "kyt.quarantined-5";
  ASSERT_TRUE(fs::exists(quarantined)) << ::testing::PrintToString(folder_files());
  EXPECT_EQ(digest_of(quarantined), proto::sha256_hex(renewed));
  EXPECT_TRUE(kyt::testing::eventually([&] { return build_of(broker_pid_of(a)) == proto::sha256_hex(original); }, 60s));
  for (const pid_t pid : {b_broker, broker_pid_of(a)})
    EXPECT_TRUE(runs_a_build_in_the_folder(pid)) << pid << ::testing::PrintToString(folder_files());
  const auto a_status = as(a, {"daemon", "status"});
  EXPECT_EQ(a_status.out.find("another data home installed"), std::string::npos) << a_status.out;

  // Once b's daemon is gone nothing runs the failed build: a's next daemon
  // start removes it, though a process of root's is named `kyt`.
  const KilledAtEnd named_kyt = process_of_root_named_kyt();
  ASSERT_GT(named_kyt.pid, 0);
  ASSERT_EQ(as(b, {"daemon", "stop", "--force"}).exit_code, 0);
  ASSERT_EQ(as(a, {"daemon", "stop", "--force"}).exit_code, 0);
  ASSERT_EQ(as(a, {"daemon", "start"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(quarantined)) << ::testing::PrintToString(folder_files());
}

// A user who may not write the install folder is refused naming the folder
// and who may update it, not the homes list.
TEST_F(SharedUsersInstall, AnApplyIntoAFolderTheUserCannotWriteNamesWhoMayUpdateIt) {
  trust(b);
  const std::string renewed = this_build_renewed();
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(as(b, {"update", "fetch"}).exit_code, 0);
  ::chmod(shared_bin().c_str(), 02755);
  const auto refused = as(b, {"update", "apply"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(fmt::format("UPDATE_APPLY_FAIL:{} is not writable by {} (uid {}), so this apply changes "
                                         "nothing there; it is updated by root, from root's own login",
                                         shared_bin().string(), b.name, b.uid)),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(".homes.json"), std::string::npos) << refused.err;
  // Fetched and applied in one step: the staged line advises no apply, and
  // the refusal is the one line that says what became of it.
  const std::string newer = renewed + std::string(8, '\0');
  publish(metadata_json({.version = 6}, newer), newer);
  const auto fetched = as(b, {"update", "fetch", "--apply"});
  EXPECT_EQ(fetched.exit_code, 1) << fetched.out << fetched.err;
  EXPECT_TRUE(fetched.out.starts_with("UPDATE_STAGED:6 (set, 1 platforms, from ")) << fetched.out;
  EXPECT_EQ(fetched.out.find("kyt update apply"), std::string::npos) << fetched.out;
  EXPECT_NE(fetched.err.find("UPDATE_APPLY_FAIL:" + shared_bin().string() + " is not writable by "), std::string::npos)
      << fetched.err;
  EXPECT_EQ(digest_of(shared_exe()), proto::sha256_hex(read_bytes(testing::kyt_binary())));
}

// A user who is not root updates the folder alone, twice with --finish: the
// second swap removes the build the first one kept, which no record names
// and no process runs any more (the processes whose images this user may
// not read, root's and the kernel's, hold no lock on the folder's builds).
TEST_F(SharedUsersInstall, AUsersSecondSwapRemovesTheBuildNothingRunsAnyMore) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  const std::string name = "kytx" + std::to_string(::getpid());
  const fs::path exe = shared_bin() / name;
  fs::copy_file(shared_exe(), exe);
  ASSERT_EQ(::chown(exe.c_str(), a.uid, static_cast<gid_t>(-1)), 0);
  trust(a);
  ASSERT_EQ(as(a, {"daemon", "start"}, exe).exit_code, 0);
  int release = 5;
  for (const std::string* build : {&renewed, &renewed_again}) {
    publish(metadata_json({.version = static_cast<std::uint64_t>(release)}, *build), *build);
    ASSERT_EQ(as(a, {"update", "fetch"}, exe).exit_code, 0);
    const auto finish = as(a, {"update", "apply", "--finish"}, exe);
    ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
    ++release;
  }
  std::vector<std::string> expected{"." + name + ".homes.json", "kyt", name, name + ".old-6"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_files(), expected);
  EXPECT_EQ(digest_of(shared_bin() / (name + ".old-6")), proto::sha256_hex(renewed));
  for (const pid_t pid : {broker_pid_of(a), brain_pid_of(a)})
    EXPECT_EQ(build_of(pid), proto::sha256_hex(renewed_again));
  (void)as(a, {"daemon", "stop", "--force"}, exe);
}

// Which kept builds stay is told by the lock every running build holds on
// its own file, whatever processes are named: a process of root's named
// `kyt` keeps nothing, and b's `kyt ready`, started through a link to the
// folder's kyt (by its path, or by its bare name through PATH) while b's
// daemon is down, keeps the build it runs through a's applies, until it
// ends; a's next apply then removes that build.
class SharedUsersKeptBuilds : public SharedUsersInstall, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedUsersKeptBuilds, AKeptBuildStaysExactlyWhileAProcessOfAnyUserRunsIt) {
  const bool through_path = GetParam();
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  const std::string newest = renewed + std::string(16, '\0');
  const std::string started_with = digest_of(shared_exe());
  const KilledAtEnd named_kyt = process_of_root_named_kyt();
  ASSERT_GT(named_kyt.pid, 0);
  KilledAtEnd client;
  const fs::path link = b.root / "links" / "kyt";
  fs::create_directories(link.parent_path());
  ASSERT_EQ(::chmod(link.parent_path().c_str(), 0755), 0);
  fs::create_symlink(shared_exe(), link);
  const fs::path client_err = b.root / "ready.err";
  client.pid = through_path ? spawn_as(b, {"ready", "zed"}, client_err,
                                       {{"PATH", link.parent_path().string() + ":/usr/bin:/bin"}}, "kyt")
                            : spawn_as(b, {"ready", "zed"}, client_err, {}, link);
  ASSERT_GT(client.pid, 0);
  ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(client_err).find("READY:zed") != std::string::npos; },
                                       30s))
      << read_bytes(client_err);

  trust(a);
  ASSERT_EQ(as(a, {"daemon", "start"}).exit_code, 0);
  const auto apply = [&](int release, const std::string& build) {
    publish(metadata_json({.version = static_cast<std::uint64_t>(release)}, build), build);
    ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
    const auto finish = as(a, {"update", "apply", "--finish"});
    ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  };
  ASSERT_NO_FATAL_FAILURE(apply(5, renewed));
  ASSERT_NO_FATAL_FAILURE(apply(6, renewed_again));
  EXPECT_EQ(folder_files(), (std::vector<std::string>{".kyt.homes.json", "kyt", "kyt.old-5", "kyt.old-6"}));
  EXPECT_EQ(digest_of(shared_bin() / "kyt.old-5"), started_with);
  EXPECT_TRUE(runs_a_build_in_the_folder(client.pid)) << ::testing::PrintToString(folder_files());

  ::kill(client.pid, SIGKILL);
  ::waitpid(client.pid, nullptr, 0);
  client.pid = -1;
  ASSERT_NO_FATAL_FAILURE(apply(7, newest));
  EXPECT_EQ(folder_files(), (std::vector<std::string>{".kyt.homes.json", "kyt", "kyt.old-7"}));
  for (const pid_t pid : {broker_pid_of(a), brain_pid_of(a)}) EXPECT_EQ(build_of(pid), proto::sha256_hex(newest));
}

INSTANTIATE_TEST_SUITE_P(ThroughALink, SharedUsersKeptBuilds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ByNameThroughPATH") : std::string("ByTheLinksPath");
                         });

// Both users' daemons run the folder's kyt and both apply a release of
// their own with --finish at the same moment. The applies take turns: the
// first installs its release and is fully live; the second, finding the
// first's data home listed, installs nothing. Afterwards every broker and
// brain of both users runs a build that is in the folder, and the refused
// user's status says why its release waits.
TEST_F(SharedUsersInstall, TwoUsersApplyingAtOnceLeaveEveryProcessOnABuildInTheFolder) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  trust(a);
  trust(b);
  for (const User* user : {&a, &b}) ASSERT_EQ(as(*user, {"daemon", "start"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(as(a, {"update", "fetch"}).exit_code, 0);
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(as(b, {"update", "fetch"}).exit_code, 0);

  auto b_finish = std::async(std::launch::async, [&] { return as(b, {"update", "apply", "--finish"}); });
  const auto a_done = as(a, {"update", "apply", "--finish"});
  const auto b_done = b_finish.get();
  const bool a_first = a_done.exit_code == 0;
  const User& first = a_first ? a : b;
  const User& second = a_first ? b : a;
  const ProcessResult& won = a_first ? a_done : b_done;
  const ProcessResult& lost = a_first ? b_done : a_done;
  EXPECT_EQ(won.exit_code, 0) << won.out << won.err;
  EXPECT_NE(won.out.find("the new version is fully live.\n"), std::string::npos) << won.out << won.err;
  EXPECT_EQ(lost.exit_code, 1) << lost.out << lost.err;
  EXPECT_NE(lost.err.find(fmt::format("UPDATE_APPLY_FAIL:{} is shared with data homes whose update records {} "
                                      "(uid {}) cannot read ({} of {} (uid {}))",
                                      shared_bin().string(), second.name, second.uid, first.data_home().string(),
                                      first.name, first.uid)),
            std::string::npos)
      << lost.err;
  EXPECT_EQ(digest_of(shared_exe()), proto::sha256_hex(a_first ? renewed : renewed_again));
  // The second user's brain may be restarting when its apply gives up.
  const auto settled = [&] {
    for (const User* user : {&a, &b}) {
      if (brain_pid_of(*user) == 0 || !runs_a_build_in_the_folder(brain_pid_of(*user))) return false;
    }
    return true;
  };
  (void)kyt::testing::eventually(settled, 60s);
  for (const User* user : {&a, &b}) {
    SCOPED_TRACE(user->name);
    for (const pid_t pid : {broker_pid_of(*user), brain_pid_of(*user)})
      EXPECT_TRUE(runs_a_build_in_the_folder(pid)) << pid << ::testing::PrintToString(folder_files());
  }
  const auto status = as(second, {"daemon", "status"});
  EXPECT_NE(status.out.find(fmt::format("`kyt update apply` cannot try it now: {} is shared with data homes",
                                        shared_bin().string())),
            std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace kyt::cli::test
