// Data homes on one install folder, on the real binary: a
// `kyt update apply --finish` (or a plain apply) killed outright at each step
// of its apply (stopped there by the KYT_PAUSE_AT seam, so the kill lands at
// that step every time) is settled by the next apply of that home and of the
// others, and every home ends live on the new build with nothing left over;
// and the applies of other homes wait for a trial whose daemon restarts.
#include "kyt-blackbox/update_shared_install_test_support.h"

namespace kyt::cli::test {
namespace {

// Who applies first after the kill: the killed home (c), or another home
// (d) with the same release, or with a release of its own (5, where c's is
// 7), so that c's next apply finds what its killed one left beside another
// build than the one it set aside.
enum class First { KilledHome, OtherHome, OtherHomesRelease };

struct KillCase {
  const char* step;
  int homes;
  First first = First::KilledHome;
  bool finish = true;  // else the killed apply is a plain `kyt update apply`
};

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  const char* first = info.param.first == First::KilledHome  ? ""
                      : info.param.first == First::OtherHome ? "OtherFirst"
                                                             : "OtherReleaseFirst";
  return fmt::format("{}{}Homes{}{}", info.param.finish ? "" : "PlainApply", info.param.step, info.param.homes, first);
}

class SharedInstallKills : public SharedInstall, public ::testing::WithParamInterface<KillCase> {};

// A --finish line that says the release is live in every daemon process.
bool says_live(const ProcessResult& r) {
  return r.exit_code == 0 && (r.out.find(" \u2014 the new version is fully live.\n") != std::string::npos ||
                              r.out.starts_with("kyt-core is already up to date (v0.31.0) and the daemon runs it.\n"));
}

TEST_P(SharedInstallKills, AnApplyKilledAtAStepIsSettledByTheNextApplyOfEveryHome) {
  const KillCase kill = GetParam();
  const bool own_release = kill.first == First::OtherHomesRelease;
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  const std::string d_build = renewed + std::string(16, '\0');
  kyt::testing::KytEnv third;
  std::optional<StopDaemonAtExit> stop_third;
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  std::vector<const kyt::testing::KytEnv*> homes{&kyt, &other};
  if (kill.homes == 3) {
    write_bytes(third.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
    stop_third.emplace([&] { (void)run_in(third, {"daemon", "stop", "--force"}); }, third.kyt_home());
    ASSERT_EQ(run_in(third, {"daemon", "start"}).exit_code, 0);
    homes.push_back(&third);
  }
  publish(metadata_json({.version = 7}, renewed), renewed);
  for (const auto* home : homes) {
    if (home != &other || !own_release) {
      ASSERT_EQ(run_in(*home, {"update", "fetch"}).exit_code, 0);
    }
  }
  if (own_release) {
    publish(metadata_json({.version = 5}, d_build), d_build);
    ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  }

  const fs::path said = kyt.root() / "killed-apply.err";
  const std::vector<std::string> killed =
      kill.finish ? std::vector<std::string>{"update", "apply", "--finish"} : std::vector<std::string>{"update", "apply"};
  const pid_t apply = spawn_in(kyt, killed, said, {{"KYT_PAUSE_AT", kill.step}});
  ASSERT_GT(apply, 0);
  int ended = 0;
  const bool stopped = stopped_at_step(apply, &ended);
  if (stopped) kill_outright(apply);
  ASSERT_TRUE(stopped) << "the apply did not stop at " << kill.step << " (wait status " << ended << "): "
                       << read_bytes(said) << log();

  // The next apply of the killed home, or of another home first, settles
  // what was left and ends live.
  const std::size_t first = kill.first == First::KilledHome ? 0 : 1;
  const auto again = run_in(*homes[first], {"update", "apply", "--finish"});
  EXPECT_TRUE(says_live(again)) << again.exit_code << again.out << again.err << log();
  // The other homes apply at once after it, and end live too.
  std::vector<std::future<ProcessResult>> finishes;
  for (std::size_t i = 0; i < homes.size(); ++i) {
    if (i == first) continue;
    finishes.push_back(std::async(std::launch::async, [&, home = homes[i]] {
      return run_in(*home, {"update", "apply", "--finish"});
    }));
  }
  for (auto& finish : finishes) {
    const auto done = finish.get();
    EXPECT_TRUE(says_live(done)) << done.exit_code << done.out << done.err;
  }

  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  // The build each home ran before its swap is kept beside it.
  const std::vector<std::pair<std::string, std::string>> kept =
      own_release ? std::vector<std::pair<std::string, std::string>>{{"kyt.old-5", original}, {"kyt.old-7", d_build}}
                  : std::vector<std::pair<std::string, std::string>>{{"kyt.old-7", original}};
  for (const auto& [name, build] : kept) {
    ASSERT_TRUE(fs::exists(bin_dir() / name)) << name << ::testing::PrintToString(install_files("kyt"));
    EXPECT_EQ(digest_of(bin_dir() / name), proto::sha256_hex(build)) << name;
  }
  EXPECT_TRUE(install_files("kyt.tmp").empty()) << ::testing::PrintToString(install_files("kyt"));
  for (const auto* home : homes) {
    SCOPED_TRACE(home->kyt_home().string());
    const bool d_own = own_release && home == &other;
    EXPECT_EQ(read_bytes(home->kyt_home() / "releases" / "applied.json"),
              d_own ? R"({"version":5})" : R"({"version":7})");
    const pid_t broker = broker_of(*home);
    EXPECT_EQ(build_of(broker), proto::sha256_hex(d_own ? d_build : renewed));
    EXPECT_TRUE(runs_a_build_in_the_folder(broker)) << image_of(broker);
    const auto status = run_in(*home, {"daemon", "status"});
    EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
    if (!d_own) {
      EXPECT_EQ(status.out.find("update: "), std::string::npos) << status.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SharedInstallKills,
    ::testing::Values(KillCase{"stage", 2}, KillCase{"aside", 2}, KillCase{"write", 2}, KillCase{"record", 2},
                      KillCase{"swap", 2}, KillCase{"restart", 2}, KillCase{"trial", 2}, KillCase{"verdict", 2},
                      KillCase{"stage", 3}, KillCase{"aside", 3}, KillCase{"write", 3}, KillCase{"record", 3},
                      KillCase{"swap", 3}, KillCase{"restart", 3}, KillCase{"trial", 3}, KillCase{"verdict", 3},
                      KillCase{"aside", 2, First::OtherHome}, KillCase{"write", 2, First::OtherHome},
                      KillCase{"record", 2, First::OtherHome}, KillCase{"swap", 2, First::OtherHome},
                      KillCase{"restart", 2, First::OtherHome}, KillCase{"trial", 2, First::OtherHome},
                      KillCase{"aside", 2, First::OtherHomesRelease}, KillCase{"write", 2, First::OtherHomesRelease},
                      KillCase{"record", 2, First::OtherHomesRelease}, KillCase{"aside", 3, First::OtherHomesRelease},
                      KillCase{"write", 3, First::OtherHomesRelease}, KillCase{"aside", 2, First::KilledHome, false},
                      KillCase{"write", 2, First::KilledHome, false}, KillCase{"record", 2, First::KilledHome, false},
                      KillCase{"swap", 2, First::KilledHome, false}, KillCase{"swap", 2, First::OtherHome, false}),
    kill_case_name);

class SharedInstallAtOnce : public SharedInstall, public ::testing::WithParamInterface<int> {};

// Home c's --finish of a release that cannot run has installed it and
// stopped c's daemon to restart it onto it (held there by the seam) while
// the other homes' --finish of a good release, started before c's swap (so
// their own kyt runs), waited for c's swap to end. They wait for c's verdict
// and c's restart after it instead of swapping under c's trial while c's
// daemon is down; c's rollback line is true (c's broker and brain run the
// build it put back, the one c ran), then the others install theirs, and
// every daemon process of every home runs a build that is in the folder.
TEST_P(SharedInstallAtOnce, FinishesOfOtherHomesWaitForATrialWhoseDaemonRestarts) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  kyt::testing::KytEnv third;
  std::optional<StopDaemonAtExit> stop_third;
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  std::vector<const kyt::testing::KytEnv*> others{&other};
  if (GetParam() == 3) {
    write_bytes(third.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
    stop_third.emplace([&] { (void)run_in(third, {"daemon", "stop", "--force"}); }, third.kyt_home());
    ASSERT_EQ(run_in(third, {"daemon", "start"}).exit_code, 0);
    others.push_back(&third);
  }
  publish(metadata_json({.version = 5}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  publish(metadata_json({.version = 6}, renewed), renewed);
  for (const auto* home : others) ASSERT_EQ(run_in(*home, {"update", "fetch"}).exit_code, 0);

  const fs::path c_said = kyt.root() / "c-finish.err";
  const pid_t c_finish =
      spawn_in(kyt, {"update", "apply", "--finish"}, c_said, {{"KYT_PAUSE_AT", "stage,restart"}});
  ASSERT_GT(c_finish, 0);
  ReapOnExit reap{c_finish};
  int ended = 0;
  ASSERT_TRUE(stopped_at_step(c_finish, &ended)) << ended << read_bytes(c_said);

  std::vector<fs::path> said;
  std::vector<pid_t> finishes;
  for (const auto* home : others) {
    said.push_back(home->root() / "finish.err");
    finishes.push_back(spawn_in(*home, {"update", "apply", "--finish"}, said.back()));
    ASSERT_GT(finishes.back(), 0);
  }
  // Each names the --finish of c that holds the folder.
  const std::string held =
      fmt::format("Another `kyt update apply` (pid {}) is changing {};", c_finish, bin_dir().string());
  for (const auto& file : said) {
    ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(file).find(held) != std::string::npos; }, 60s))
        << read_bytes(file);
  }
  ASSERT_EQ(::kill(c_finish, SIGCONT), 0);
  ASSERT_TRUE(stopped_at_step(c_finish, &ended)) << ended << read_bytes(c_said);
  const std::string waiting = fmt::format("The daemon of another data home ({}) tries release 5 in {}; waiting for "
                                          "its verdict, at most 120 s\u2026\n",
                                          kyt.kyt_home().string(), bin_dir().string());
  bool all_waited = true;
  for (const auto& file : said) {
    all_waited = kyt::testing::eventually([&] { return read_bytes(file).find(waiting) != std::string::npos; }, 60s) &&
                 all_waited;
  }
  ASSERT_EQ(::kill(c_finish, SIGCONT), 0);
  int c_status = 0;
  ASSERT_EQ(::waitpid(c_finish, &c_status, 0), c_finish);
  reap.pid = 0;  // reaped
  // What c's daemon runs right after its line, before the others go on.
  const std::string c_broker_build = build_of(broker_pid());
  const std::string c_line = read_bytes(c_said);
  std::vector<int> statuses;
  for (const pid_t pid : finishes) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(status);
  }
  EXPECT_TRUE(all_waited) << ::testing::PrintToString(said) << read_bytes(said.front());
  EXPECT_TRUE(WIFEXITED(c_status) && WEXITSTATUS(c_status) == 1) << c_status << c_line;
  EXPECT_TRUE(c_line.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the daemon "
                               "runs the previous build again and v0.31.0 stays quarantined.\n"))
      << c_line << log();
  EXPECT_EQ(c_broker_build, proto::sha256_hex(original));
  for (std::size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(others[i]->kyt_home().string());
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << statuses[i] << read_bytes(said[i]) << read_bytes(said[i].string() + ".out");
    EXPECT_EQ(read_bytes(others[i]->kyt_home() / "releases" / "applied.json"), R"({"version":6})");
    EXPECT_EQ(build_of(broker_of(*others[i])), proto::sha256_hex(renewed));
  }
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  // c still runs the build it ran, kept beside the installed one.
  EXPECT_EQ(build_of(broker_pid()), proto::sha256_hex(original));
  std::vector<const kyt::testing::KytEnv*> homes{&kyt};
  homes.insert(homes.end(), others.begin(), others.end());
  for (const auto* home : homes) {
    for (const pid_t pid : {broker_of(*home), brain_of(*home)}) {
      EXPECT_TRUE(runs_a_build_in_the_folder(pid))
          << home->kyt_home() << " " << pid << " " << image_of(pid) << ::testing::PrintToString(install_files("kyt"));
    }
  }
  EXPECT_TRUE(install_files("kyt.tmp").empty()) << ::testing::PrintToString(install_files("kyt"));
}

INSTANTIATE_TEST_SUITE_P(TwoAndThreeHomes, SharedInstallAtOnce, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return fmt::format("Homes{}", info.param); });

// Three homes one after the other: d keeps a good release, c's release that
// cannot run is rolled back onto d's build, then e keeps a newer release.
// c's rollback line is true when printed (c's broker and brain run the
// installed build, d's, and it says so), and afterwards every daemon process
// of every home runs a build that is in the folder.
TEST_F(SharedInstall, ThreeHomesOneAfterTheOtherEachRunABuildInTheFolderAndSayWhatRuns) {
  const std::string renewed = this_build_renewed();
  const std::string newer = renewed + std::string(8, '\0');
  kyt::testing::KytEnv third;
  write_bytes(third.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
  StopDaemonAtExit stop_third{[&] { (void)run_in(third, {"daemon", "stop", "--force"}); }, third.kyt_home()};
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  ASSERT_EQ(run_in(third, {"daemon", "start"}).exit_code, 0);

  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();

  publish(metadata_json({.version = 6}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_finish = run({"update", "apply", "--finish"});
  EXPECT_EQ(c_finish.exit_code, 1);
  EXPECT_TRUE(c_finish.err.ends_with(
      "UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the daemon runs the previous build "
      "again and v0.31.0 stays quarantined. The previous build is the one another data home installed in the same "
      "folder meanwhile, not the build this data home ran before the update.\n"))
      << c_finish.err << log();
  EXPECT_EQ(build_of(broker_pid()), proto::sha256_hex(renewed));
  // The brain the rollback restarts comes up on that build; until it is
  // ready, brain.ready may still name the brain that ran before the trial.
  EXPECT_TRUE(kyt::testing::eventually([&] { return build_of(brain_of(kyt)) == proto::sha256_hex(renewed); },
                                       std::chrono::seconds(30)))
      << brain_of(kyt) << log();

  publish(metadata_json({.version = 7}, newer), newer);
  ASSERT_EQ(run_in(third, {"update", "fetch"}).exit_code, 0);
  const auto e_finish = run_in(third, {"update", "apply", "--finish"});
  EXPECT_EQ(e_finish.exit_code, 0) << e_finish.out << e_finish.err;
  EXPECT_NE(e_finish.out.find(" \u2014 the new version is fully live.\n"), std::string::npos) << e_finish.out;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(newer));
  for (const auto* home : {&kyt, &other, &third}) {
    for (const pid_t pid : {broker_of(*home), brain_of(*home)}) {
      EXPECT_TRUE(runs_a_build_in_the_folder(pid))
          << home->kyt_home() << " " << pid << " " << image_of(pid) << ::testing::PrintToString(install_files("kyt"));
    }
  }
  EXPECT_EQ(build_of(broker_of(third)), proto::sha256_hex(newer));
  EXPECT_TRUE(install_files("kyt.tmp").empty()) << ::testing::PrintToString(install_files("kyt"));
}

// Two homes apply two good releases at the same moment, plainly or with
// --finish, while both daemons run the build both started with, and then
// two newer ones at once again (plain applies leave each broker on the
// build it started with, which by then no record names): whatever order the
// applies take, every broker and brain of both homes runs a build that is
// in the folder once both settled.
class SharedInstallBothAtOnce : public SharedInstall, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedInstallBothAtOnce, EveryProcessOfBothHomesRunsABuildInTheFolder) {
  const bool finish = GetParam();
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  std::vector<std::string> args{"update", "apply"};
  if (finish) args.push_back("--finish");
  for (const int c_release : {5, 7}) {
    const int d_release = c_release + 1;
    SCOPED_TRACE(fmt::format("releases {} and {}", c_release, d_release));
    // Each release its own bytes.
    const auto build = [&](int release) { return renewed + std::string(static_cast<std::size_t>(release), '\0'); };
    publish(metadata_json({.version = static_cast<std::uint64_t>(c_release)}, build(c_release)), build(c_release));
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    publish(metadata_json({.version = static_cast<std::uint64_t>(d_release)}, build(d_release)), build(d_release));
    ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);

    auto d_apply = std::async(std::launch::async, [&] { return run_other(args); });
    const auto c_apply = run(args);
    const auto d_done = d_apply.get();
    EXPECT_EQ(c_apply.exit_code, 0) << c_apply.out << c_apply.err << log();
    EXPECT_EQ(d_done.exit_code, 0) << d_done.out << d_done.err << other_log();
    const auto promoted = [](const fs::path& home, int version) {
      return read_bytes(home / "releases" / "applied.json") == fmt::format(R"({{"version":{}}})", version);
    };
    ASSERT_TRUE(kyt::testing::eventually(
        [&] { return promoted(kyt.kyt_home(), c_release) && promoted(other.kyt_home(), d_release); }, 90s))
        << log() << other_log();
    const auto processes_settled = [&] {
      for (const auto* home : {&kyt, &other}) {
        if (brain_of(*home) == 0 || !runs_a_build_in_the_folder(brain_of(*home))) return false;
      }
      return true;
    };
    const bool settled = kyt::testing::eventually(processes_settled, 60s);
    for (const auto* home : {&kyt, &other}) {
      SCOPED_TRACE(home->kyt_home().string());
      for (const pid_t pid : {broker_of(*home), brain_of(*home)}) {
        EXPECT_TRUE(runs_a_build_in_the_folder(pid))
            << settled << " " << pid << " " << image_of(pid) << ::testing::PrintToString(install_files("kyt"))
            << run_in(*home, {"daemon", "status"}).out;
      }
    }
    EXPECT_TRUE(install_files("kyt.tmp").empty()) << ::testing::PrintToString(install_files("kyt"));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndFinish, SharedInstallBothAtOnce, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Finish" : "Plain"; });

}  // namespace
}  // namespace kyt::cli::test
