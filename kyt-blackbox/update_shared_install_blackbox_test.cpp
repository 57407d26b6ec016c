// Two data homes whose daemons run one install folder's `kyt`, on the real
// binary: each keeps the build it runs as its way back, and what a rollback
// says of the build it put back is true for the home that rolled back.
#include "kyt-blackbox/update_shared_install_test_support.h"

namespace kyt::cli::test {
namespace {

// Home d applies a good release with --finish while home c's daemon still
// runs the build both started with; then c applies a release that cannot
// run. c's swap keeps the build c's daemon runs, and c's rollback, which
// puts back d's build, says that it is d's and not the one c ran.
TEST_F(SharedInstall, ARollbackOntoAnotherHomesBuildSaysSoAndTheBuildThisHomeRanIsKept) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));

  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  // c's daemon runs the build both started with, now kept as kyt.old-5.
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(original));

  publish(metadata_json({.version = 6}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_finish = run({"update", "apply", "--finish"});
  EXPECT_EQ(c_finish.exit_code, 1);
  EXPECT_NE(c_finish.err.find("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the daemon "
                              "runs the previous build again and v0.31.0 stays quarantined. The previous build is the "
                              "one another data home installed in the same folder meanwhile, not the build this data "
                              "home ran before the update.\n"),
            std::string::npos)
      << c_finish.err << log();
  // What runs here is d's build; the build c ran is still kept beside it.
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(renewed));
  ASSERT_TRUE(fs::exists(bin_dir() / "kyt.old-5")) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-5"), proto::sha256_hex(original));
  const auto status = run({"daemon", "status"});
  EXPECT_NE(status.out.find(" \u2014 the daemon runs the previous build again and v0.31.0 (release 6) stays "
                            "quarantined. The previous build is the one another data home installed in the same "
                            "folder meanwhile, not the build this data home ran before the update.\n"),
            std::string::npos)
      << status.out;
  // d still runs its own build, and says so.
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_of(other))), proto::sha256_hex(renewed));
  const auto d_status = run_other({"daemon", "status"});
  EXPECT_EQ(d_status.out.find("update: "), std::string::npos) << d_status.out;
}

// The other order: c applies the release that cannot run while both homes
// still run the build they started with. c's rollback puts back the build
// c ran and says nothing of another home; d keeps running it untouched.
TEST_F(SharedInstall, ARollbackOntoTheBuildThisHomeRanLeavesTheOtherHomeAlone) {
  const std::string original = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(false));
  const pid_t d_broker = broker_of(other);
  publish(metadata_json({.version = 6}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_finish = run({"update", "apply", "--finish"});
  EXPECT_EQ(c_finish.exit_code, 1);
  EXPECT_TRUE(c_finish.err.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the "
                                     "daemon runs the previous build again and v0.31.0 stays quarantined.\n"))
      << c_finish.err << log();
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(original));
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(original));
  EXPECT_EQ(broker_of(other), d_broker);
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", d_broker)), proto::sha256_hex(original));
  const auto status = run({"daemon", "status"});
  EXPECT_EQ(status.out.find("another data home"), std::string::npos) << status.out;
  const auto d_status = run_other({"daemon", "status"});
  EXPECT_EQ(d_status.out.find("update: "), std::string::npos) << d_status.out;
}

// Both homes apply one release at once while their daemons run the build
// both started with: the applies take turns, the second finds the release
// installed and the build both run kept, and each home tries and keeps it
// with that build as its way back.
TEST_F(SharedInstall, TwoHomesApplyingOneReleaseAtOnceKeepTheBuildTheyRan) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);

  auto d_apply = std::async(std::launch::async, [&] { return run_other({"update", "apply"}); });
  const auto c_apply = run({"update", "apply"});
  const auto d_done = d_apply.get();
  EXPECT_EQ(c_apply.exit_code, 0) << c_apply.err;
  EXPECT_EQ(d_done.exit_code, 0) << d_done.err;
  const auto promoted = [](const fs::path& home) {
    return read_bytes(home / "releases" / "applied.json") == R"({"version":5})";
  };
  EXPECT_TRUE(kyt::testing::eventually([&] { return promoted(kyt.kyt_home()) && promoted(other.kyt_home()); }, 60s))
      << log();
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  ASSERT_TRUE(fs::exists(bin_dir() / "kyt.old-5")) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-5"), proto::sha256_hex(original));
  for (const pid_t broker : {broker_pid(), broker_of(other)})
    EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker)), proto::sha256_hex(original));
  // Each brain runs the installed build and each broker the one it started
  // with, and each status says so.
  for (const auto* home : {&kyt, &other}) {
    ASSERT_TRUE(kyt::testing::eventually([&] { return build_of(brain_of(*home)) == proto::sha256_hex(renewed); }, 60s))
        << log() << other_log();
    const auto status = run_in(*home, {"daemon", "status"});
    EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 5) is kept and runs in the daemon's brain; the daemon's "
                              "broker still runs the build the daemon started with, and runs the installed build "
                              "once the daemon restarts ("),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(" \u2014 the build the daemon started with, not the installed kyt ("),
              std::string::npos)
        << status.out;
  }
}

// Home d installs release 5 with --finish, then home c applies the same
// release, which it finds installed: c's record names the build both ran,
// kept as kyt.old-5, as its way back. d's next apply replaces the way back
// d's own record names, and keeps that build for c: c's record still names
// a build in the folder.
TEST_F(SharedInstall, AWayBackOfAHomeThatAppliedAReleaseAnotherHomeInstalledSurvivesThatHomesNextApply) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 5}, renewed), renewed);
  for (const auto* home : {&other, &kyt}) {
    ASSERT_EQ(run_in(*home, {"update", "fetch"}).exit_code, 0);
    const auto finish = run_in(*home, {"update", "apply", "--finish"});
    ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  }
  const fs::path c_way_back = bin_dir() / "kyt.old-5";
  const std::string c_record = read_bytes(releases() / "applied-state.json");
  ASSERT_NE(c_record.find(fmt::format(R"("rollback_binary":"{}")", c_way_back.string())), std::string::npos)
      << c_record;

  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  ASSERT_TRUE(fs::exists(c_way_back)) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(c_way_back), proto::sha256_hex(original));
  EXPECT_EQ(read_bytes(releases() / "applied-state.json"), c_record);
  for (const pid_t broker : {broker_pid(), broker_of(other)})
    EXPECT_TRUE(runs_a_build_in_the_folder(broker)) << image_of(broker);
}

// Home d's daemon is killed outright while the release d applied is on
// trial (held stopped, so the trial is armed and never decided), which
// leaves nothing running the build d ran; then home c applies two releases,
// each with --finish, so nothing runs the build c ran either. The build d's
// record names as its way back is kept through both swaps, and that way
// back runs d's daemon on the build d ran again.
TEST_F(SharedInstall, AWayBackOfAHomeWhoseDaemonIsDownIsKeptThroughTheOtherHomesSwaps) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  const std::string renewed_third = renewed_again + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));

  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const pid_t d_broker = broker_of(other);
  ASSERT_EQ(::kill(d_broker, SIGSTOP), 0);
  auto d_apply = std::async(std::launch::async, [&] { return run_other({"update", "apply"}); });
  const fs::path d_record = other.kyt_home() / "releases" / "applied-state.json";
  const fs::path d_way_back = bin_dir() / "kyt.old-5";
  const bool armed = kyt::testing::eventually(
      [&] {
        return read_bytes(d_record).find(fmt::format(R"("rollback_binary":"{}")", d_way_back.string())) !=
               std::string::npos;
      },
      60s);
  ASSERT_NO_FATAL_FAILURE(kill_daemon(d_broker));
  (void)d_apply.get();
  ASSERT_TRUE(armed) << read_bytes(d_record);
  ASSERT_NE(read_bytes(d_record).find(R"("phase":"applied-pending")"), std::string::npos) << read_bytes(d_record);

  for (const auto& [version, build] : {std::pair{6, renewed_again}, std::pair{7, renewed_third}}) {
    SCOPED_TRACE(version);
    publish(metadata_json({.version = static_cast<std::uint64_t>(version)}, build), build);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    const auto c_finish = run({"update", "apply", "--finish"});
    ASSERT_EQ(c_finish.exit_code, 0) << c_finish.out << c_finish.err << log();
    EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(build));
  }
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_third));
  ASSERT_TRUE(fs::exists(d_way_back)) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(d_way_back), proto::sha256_hex(original));

  // d's way back, the start of its kept build, runs d's daemon on the build
  // d ran; c's build stays installed and c's daemon on it.
  const pid_t c_broker = broker_pid();
  kyt::testing::EnvOverrides env = other.overrides();
  env["KYT_FORCE_LAUNCH_RUNG"] = "injob";
  kyt::testing::ProcessOptions options;
  options.env = kyt::testing::apply_env(kyt::testing::clean_env(), env);
  options.timeout = 120s;
  const auto back = kyt::testing::run_process({d_way_back.string(), "daemon", "start"}, options);
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err << other_log();
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_of(other))), proto::sha256_hex(original));
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_third));
  EXPECT_EQ(broker_pid(), c_broker);
  const auto d_status = run_other({"daemon", "status"});
  EXPECT_TRUE(d_status.out.starts_with("daemon: running")) << d_status.out << d_status.err;
}


// Home d applies a build that is ready and then keeps crashing, with
// --finish: its trial promotes it, and its way back is the build it ran,
// kept as kyt.old-5. Home c then applies two good releases over it (after
// the first nothing runs the build d ran): d's way back stays in the
// folder, holding the build d ran, and d's record still names it.
TEST_F(SharedInstall, AWayBackOfAPromotedBuildThatKeepsCrashingSurvivesTheOtherHomesApply) {
  const std::string original = read_bytes(exe());
  const std::string crashing = this_build_renewed();
  const std::string good = crashing + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  BrainCrasher crasher(other.kyt_home() / "brain.ready", proto::sha256_hex(crashing), 2s);

  publish(metadata_json({.version = 5}, crashing), crashing);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();
  const fs::path d_way_back = bin_dir() / "kyt.old-5";
  ASSERT_TRUE(fs::exists(d_way_back)) << ::testing::PrintToString(install_files("kyt"));

  const std::string better = good + std::string(8, '\0');
  for (const auto& [version, build] : {std::pair{6, good}, std::pair{7, better}}) {
    SCOPED_TRACE(version);
    publish(metadata_json({.version = static_cast<std::uint64_t>(version)}, build), build);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    const auto c_finish = run({"update", "apply", "--finish"});
    ASSERT_EQ(c_finish.exit_code, 0) << c_finish.out << c_finish.err << log();
  }
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(better));
  ASSERT_TRUE(fs::exists(d_way_back)) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(d_way_back), proto::sha256_hex(original));
  EXPECT_NE(read_bytes(other.kyt_home() / "releases" / "applied-state.json")
                .find(fmt::format(R"("rollback_binary":"{}")", d_way_back.string())),
            std::string::npos);
}


// An apply of home c killed after it kept the installed build as
// kyt.old-7 (before its record named it) leaves that link to the build c's
// daemon runs; then home d installs its own release. c's next apply of
// release 7 replaces the leftover, which only c's own daemon runs, and
// every daemon runs a build that is in the folder.
TEST_F(SharedInstall, AnApplyKilledAfterItsSetAsideIsSettledByTheNextApplyOfThatHome) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  fs::create_hard_link(exe(), bin_dir() / "kyt.old-7");
  write_bytes(bin_dir() / fmt::format("kyt.tmp.{}-1", gone), renewed_again.substr(0, 4096));

  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();

  publish(metadata_json({.version = 7}, renewed_again), renewed_again);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(c_finish.exit_code, 0) << c_finish.out << c_finish.err << log();
  EXPECT_TRUE(c_finish.out.starts_with("Updated kyt-core to ")) << c_finish.out;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(renewed_again));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-7"), proto::sha256_hex(renewed));
  for (const pid_t broker : {broker_pid(), broker_of(other)})
    EXPECT_TRUE(runs_a_build_in_the_folder(broker)) << image_of(broker) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_TRUE(install_files("kyt.tmp").empty()) << ::testing::PrintToString(install_files("kyt"));
}


// Home c's release is promoted, then home d installs its own over it: c's
// status says that another data home installed what the folder holds, not
// that someone put a build back by hand, and the apply it names installs
// c's release over it again, keeping d's build as c's way back.
TEST_F(SharedInstall, AHomeWhoseReleaseAnotherHomeReplacedSaysWhoInstalledTheBuildThere) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(c_finish.exit_code, 0) << c_finish.out << c_finish.err << log();
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();

  const auto status = run({"daemon", "status"});
  EXPECT_NE(status.out.find(fmt::format("\nupdate: v0.31.0 (release 5) was applied, but another data home that runs "
                                        "this kyt ({}) installed v0.31.0 (release 6) in this folder since \u2014 "
                                        "`kyt update apply` would install v0.31.0 (release 5) over it again.\n",
                                        other.kyt_home().string())),
            std::string::npos)
      << status.out;
  const auto d_status = run_other({"daemon", "status"});
  EXPECT_EQ(d_status.out.find("update: "), std::string::npos) << d_status.out;

  const auto again = run({"update", "apply"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err << log();
  EXPECT_TRUE(again.out.starts_with("Updated kyt-core to v0.31.0.\n")) << again.out;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-5"), proto::sha256_hex(renewed_again));
  EXPECT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(kyt.kyt_home() / "releases" / "last-outcome.json") == R"({"outcome":"applied"})"; }, 60s))
      << log();
  const auto after = run({"daemon", "status"});
  EXPECT_EQ(after.out.find("update: "), std::string::npos) << after.out;
}


// Home c's daemon is down and c applies a build that cannot start here
// while home d's daemon runs the installed kyt: one that is no executable
// for this machine, and one that runs but ends at once with a failure (no
// trial would ever roll it back, as c's daemon is down). Each apply refuses
// it, names what runs the kyt and changes nothing, and every kyt command of
// d still runs.
TEST_F(SharedInstall, ABuildThatCannotRunHereIsNotInstalledOverAKytAnotherHomeRuns) {
  std::string foreign(4096, '\0');
  std::mt19937 random(82);
  for (char& c : foreign) c = static_cast<char>(random());
  foreign[0] = 'x';  // no "#!" and no executable header
  const std::string original = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  ASSERT_EQ(run({"daemon", "stop"}).exit_code, 0);
  struct Case {
    std::uint64_t version;
    std::string build;
    std::string why;
  };
  const Case cases[] = {
      {6, foreign, fmt::format("cannot run on this machine (it is no executable for {})", kTriple)},
      {7, failing, "does not start on this machine (its `--version` exited with status 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    publish(metadata_json({.version = c.version}, c.build), c.build);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    const auto apply = run({"update", "apply"});
    EXPECT_EQ(apply.exit_code, 1);
    EXPECT_TRUE(apply.err.starts_with(
        fmt::format("UPDATE_APPLY_FAIL:v0.31.0 {}, and process {} (", c.why, broker_of(other))))
        << apply.err;
    EXPECT_TRUE(apply.err.ends_with("; nothing changed\n")) << apply.err;
    EXPECT_EQ(digest_of(exe()), proto::sha256_hex(original));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(bin_dir())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"kyt"});
    const auto d_status = run_other({"daemon", "status"});
    EXPECT_TRUE(d_status.out.starts_with("daemon: running")) << d_status.out << d_status.err;
  }
}


// Home d's swap to release 5 is installed and waits for its trial (d's
// broker held stopped) when home c applies release 6 with --finish: c's
// apply waits for d's verdict instead of replacing the build under d's
// trial; once d's broker goes on and keeps release 5, c installs release 6
// over it, and every daemon runs a build in the folder.
TEST_F(SharedInstall, AnApplyWaitsForTheVerdictOfAnotherHomesTrialInTheFolder) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);

  const pid_t d_broker = broker_of(other);
  ASSERT_EQ(::kill(d_broker, SIGSTOP), 0);
  struct GoOn {
    pid_t pid;
    ~GoOn() { ::kill(pid, SIGCONT); }
  } go_on{d_broker};
  auto d_apply = std::async(std::launch::async, [&] { return run_other({"update", "apply"}); });
  const fs::path d_record = other.kyt_home() / "releases" / "applied-state.json";
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(d_record).find(R"("phase":"applied-pending")") != std::string::npos; }, 60s))
      << read_bytes(d_record);

  const fs::path said = kyt.root() / "c-apply.err";
  const pid_t c_apply = spawn({"update", "apply", "--finish"}, said);
  ASSERT_GT(c_apply, 0);
  const bool waited = kyt::testing::eventually(
      [&] { return read_bytes(said).find("; waiting for its verdict, at most ") != std::string::npos; }, 30s);
  ASSERT_EQ(::kill(d_broker, SIGCONT), 0);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(c_apply, &wait_status, 0), c_apply);
  const auto d_done = d_apply.get();
  EXPECT_TRUE(waited) << read_bytes(said);
  EXPECT_NE(read_bytes(said).find(fmt::format("The daemon of another data home ({}) tries release 5 in {}; waiting "
                                              "for its verdict, at most 120 s\u2026\n",
                                              other.kyt_home().string(), bin_dir().string())),
            std::string::npos)
      << read_bytes(said);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << read_bytes(said) << log();
  EXPECT_EQ(d_done.exit_code, 0) << d_done.err;
  EXPECT_EQ(read_bytes(other.kyt_home() / "releases" / "applied.json"), R"({"version":5})") << other_log();
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_pid())), proto::sha256_hex(renewed_again));
  for (const pid_t broker : {broker_pid(), broker_of(other)})
    EXPECT_TRUE(runs_a_build_in_the_folder(broker)) << image_of(broker) << ::testing::PrintToString(install_files("kyt"));
}


// Home c installs release 5 with its daemon down (it waits for its trial),
// then home d installs release 6 over it: c's status says that another
// data home installed release 6 over c's build, not that c's apply ended
// before it installed anything. c's daemon start drops that trial and its
// log says so, and the last event reads as the release staged; the same
// again with release 7 under d's 8, settled by c's apply, which says so and
// installs release 7 as the line said.
TEST_F(SharedInstall, AnInstalledReleaseAnotherHomeReplacedBeforeItsTrialIsToldSo) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  ASSERT_EQ(run({"daemon", "stop"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto c_apply = run({"update", "apply"});
  ASSERT_EQ(c_apply.exit_code, 0) << c_apply.out << c_apply.err;
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_finish = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_finish.exit_code, 0) << d_finish.out << d_finish.err << other_log();

  const auto status = run({"daemon", "status"});
  const std::string replaced = fmt::format(
      "v0.31.0 (release {}) was installed, but another data home that runs this kyt ({}) installed v0.31.0 (release "
      "{}) in this folder over it before its trial",
      5, other.kyt_home().string(), 6);
  EXPECT_NE(status.out.find(fmt::format("\nupdate: {} \u2014 `kyt update apply` would install v0.31.0 (release 5) "
                                        "over it again.\n",
                                        replaced)),
            std::string::npos)
      << status.out;

  const fs::path releases = kyt.kyt_home() / "releases";
  ASSERT_EQ(run({"daemon", "start"}).exit_code, 0);
  const std::string settled = fmt::format("UPDATE_SETTLED: {}; its trial is dropped \u2014 `kyt update apply` would "
                                          "install v0.31.0 (release 5) over it again.\n",
                                          replaced);
  EXPECT_TRUE(kyt::testing::eventually([&] { return log().find(settled) != std::string::npos; }, 30s)) << log();
  EXPECT_FALSE(fs::exists(releases / "applied-state.json"));
  EXPECT_EQ(read_bytes(releases / "last-outcome.json"), R"({"outcome":"staged"})");

  // Release 7 of c waits for its trial under d's release 8.
  const std::string seventh = renewed_again + std::string(8, '\0');
  const std::string eighth = seventh + std::string(8, '\0');
  ASSERT_EQ(run({"daemon", "stop"}).exit_code, 0);
  publish(metadata_json({.version = 7}, seventh), seventh);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  publish(metadata_json({.version = 8}, eighth), eighth);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_eighth = run_other({"update", "apply", "--finish"});
  ASSERT_EQ(d_eighth.exit_code, 0) << d_eighth.out << d_eighth.err << other_log();
  const auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 0) << apply.out << apply.err;
  EXPECT_TRUE(apply.err.starts_with(fmt::format(
      "UPDATE_SETTLED: v0.31.0 (release 7) was installed, but another data home that runs this kyt ({}) installed "
      "v0.31.0 (release 8) in this folder over it before its trial; its trial is dropped \u2014 `kyt update apply` "
      "would install v0.31.0 (release 7) over it again.\n",
      other.kyt_home().string())))
      << apply.err;
  EXPECT_TRUE(apply.out.starts_with("Installed kyt-core v0.31.0 on disk.")) << apply.out;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(seventh));
  EXPECT_EQ(read_bytes(releases / "last-outcome.json"), R"({"outcome":"apply-pending"})");
  EXPECT_TRUE(runs_a_build_in_the_folder(broker_of(other)))
      << image_of(broker_of(other)) << ::testing::PrintToString(install_files("kyt"));
}


// Home c installs release 5 with its daemon down while home d's broker
// runs the build both started with, now kept as kyt.old-5; d then installs
// release 6 over it with its broker left on that build. c's status does not
// advise an apply that would be refused: it names the process that holds
// kyt.old-5, and c's apply then fails with that same text.
TEST_F(SharedInstall, AReinstallAnotherHomesBrokerStopsIsNotAdvised) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  ASSERT_EQ(run({"daemon", "stop"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);
  const auto d_apply = run_other({"update", "apply"});
  ASSERT_EQ(d_apply.exit_code, 0) << d_apply.out << d_apply.err << other_log();
  const pid_t d_broker = broker_of(other);
  ASSERT_EQ(digest_of(fmt::format("/proc/{}/exe", d_broker)), digest_of(bin_dir() / "kyt.old-5"));

  const std::string held = fmt::format("{} is a previous build that process {} (", (bin_dir() / "kyt.old-5").string(),
                                       d_broker);
  const std::string held_end = ") still runs (the daemon of another data home, or a kyt command started from it); "
                               "it is not replaced";
  const auto status = run({"daemon", "status"});
  const std::string head = fmt::format(
      "\nupdate: v0.31.0 (release 5) was installed, but another data home that runs this kyt ({}) installed v0.31.0 "
      "(release 6) in this folder over it before its trial \u2014 `kyt update apply` cannot install v0.31.0 (release "
      "5) over it again now: {}",
      other.kyt_home().string(), held);
  const std::size_t at = status.out.find(head);
  ASSERT_NE(at, std::string::npos) << status.out;
  EXPECT_NE(status.out.find(held_end + ".\n", at), std::string::npos) << status.out;

  const auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_TRUE(apply.err.starts_with(fmt::format(
      "UPDATE_SETTLED: v0.31.0 (release 5) was installed, but another data home that runs this kyt ({}) installed "
      "v0.31.0 (release 6) in this folder over it before its trial; its trial is dropped \u2014 `kyt update apply` "
      "cannot install v0.31.0 (release 5) over it again now: {}",
      other.kyt_home().string(), held)))
      << apply.err;
  const std::size_t said = apply.err.find("UPDATE_APPLY_FAIL:step current binary aside: " + held);
  EXPECT_NE(said, std::string::npos) << apply.err;
  EXPECT_NE(apply.err.find(held_end, said), std::string::npos) << apply.err;
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  EXPECT_TRUE(runs_a_build_in_the_folder(d_broker)) << ::testing::PrintToString(install_files("kyt"));
  // That apply settled c's trial: release 5 is staged and not applied, and
  // the status still says what stops the apply.
  const auto settled = run({"daemon", "status"});
  const std::size_t staged = settled.out.find(fmt::format(
      "\nupdate: v0.31.0 (release 5) is staged here and not applied \u2014 `kyt update apply` cannot try it now: {}",
      held));
  ASSERT_NE(staged, std::string::npos) << settled.out;
  EXPECT_NE(settled.out.find(held_end + ".\n", staged), std::string::npos) << settled.out;
}

// Three homes on one folder apply one release with --finish at once: the
// applies take turns, each waiting for the verdict of the trial before it,
// every one says the release is live, every daemon runs it, and the build
// all three ran stays kept beside it.
TEST_F(SharedInstall, ThreeHomesFinishingOneReleaseAtOnceTakeTurnsToTheirVerdicts) {
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  kyt::testing::KytEnv third;
  write_bytes(third.kyt_home() / "identity" / "release-keys.json", signer.keys_file("test-key"));
  StopDaemonAtExit stop_third{[&] { (void)run_in(third, {"daemon", "stop", "--force"}); }, third.kyt_home()};
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  ASSERT_EQ(run_in(third, {"daemon", "start"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  const std::vector<const kyt::testing::KytEnv*> homes{&kyt, &other, &third};
  for (const auto* home : homes) ASSERT_EQ(run_in(*home, {"update", "fetch"}).exit_code, 0);

  std::vector<std::future<ProcessResult>> finishes;
  for (const auto* home : homes)
    finishes.push_back(std::async(std::launch::async, [&, home] { return run_in(*home, {"update", "apply", "--finish"}); }));
  for (auto& finish : finishes) {
    const auto done = finish.get();
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("the new version is fully live.\n"), std::string::npos) << done.out << done.err;
  }
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  ASSERT_TRUE(fs::exists(bin_dir() / "kyt.old-5")) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-5"), proto::sha256_hex(original));
  for (const auto* home : homes) {
    EXPECT_EQ(read_bytes(home->kyt_home() / "releases" / "applied.json"), R"({"version":5})") << home->kyt_home();
    EXPECT_EQ(digest_of(fmt::format("/proc/{}/exe", broker_of(*home))), proto::sha256_hex(renewed)) << home->kyt_home();
  }
}

// Home c's --finish tries release 5, whose brain never says it is ready in
// c's data home (brain.ready cannot be written there), and is held at its
// trial step while home d starts its daemon from the build on trial (or,
// its daemon running the build both started with, only its brain ends and
// comes back on the build on trial). c's rollback puts the previous build
// back and keeps the failed one beside it as kyt.quarantined-5 while d's
// processes run it: every daemon process of both homes runs a build in the
// folder, d's status says which of them runs it, and no record names the
// kept build. Once d's daemon stopped, c's next apply removes it.
class SharedInstallRollback : public SharedInstall, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedInstallRollback, KeepsTheFailedBuildAnotherHomeRunsUntilItStops) {
  const bool whole_daemon = GetParam();
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  // d trusts the signer too: a brain of d comes back only on a build d's
  // keys accept.
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  if (whole_daemon) {
    ASSERT_EQ(run_other({"daemon", "stop", "--force"}).exit_code, 0);
  }
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  // A folder with a file in it: neither the brain's write nor the trial's
  // clearing of the marker can replace it.
  const fs::path ready = kyt.kyt_home() / "brain.ready";
  ASSERT_TRUE(kyt::testing::eventually([&] {
    std::error_code ec;
    fs::remove(ready, ec);
    fs::create_directory(ready, ec);
    if (ec) return false;
    write_bytes(ready / "held", "");
    return true;
  }));

  const fs::path said = kyt.root() / "c-finish.err";
  const pid_t finish = spawn_in(kyt, {"update", "apply", "--finish"}, said, {{"KYT_PAUSE_AT", "trial"}});
  ASSERT_GT(finish, 0);
  ReapOnExit reap{finish};
  int ended = 0;
  ASSERT_TRUE(stopped_at_step(finish, &ended)) << ended << read_bytes(said);
  ASSERT_EQ(digest_of(exe()), proto::sha256_hex(renewed));
  if (whole_daemon) {
    const auto d_start = run_other({"daemon", "start"});
    ASSERT_EQ(d_start.exit_code, 0) << d_start.out << d_start.err;
  } else {
    ASSERT_EQ(::kill(brain_of(other), SIGKILL), 0);
  }
  const pid_t d_broker = broker_of(other);
  ASSERT_EQ(build_of(d_broker), proto::sha256_hex(whole_daemon ? renewed : original));
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return brain_of(other) != 0 && build_of(brain_of(other)) == proto::sha256_hex(renewed); }, 60s))
      << other_log();
  const pid_t d_brain = brain_of(other);

  const fs::path record = kyt.kyt_home() / "releases" / "applied-state.json";
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(record).find(R"("phase":"rolled-back")") != std::string::npos; }, 90s))
      << read_bytes(record) << log();
  fs::remove_all(ready);
  ASSERT_EQ(::kill(finish, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(finish, &status, 0), finish);
  reap.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_bytes(said);
  EXPECT_NE(read_bytes(said).find("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back"),
            std::string::npos)
      << read_bytes(said) << log();

  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(original));
  const fs::path quarantined = bin_dir() / "kyt.quarantined-5";
  ASSERT_TRUE(fs::exists(quarantined)) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(quarantined), proto::sha256_hex(renewed));
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.old-5")) << ::testing::PrintToString(install_files("kyt"));
  for (const pid_t pid : {d_broker, d_brain, broker_pid()})
    EXPECT_TRUE(runs_a_build_in_the_folder(pid)) << pid << " " << image_of(pid)
                                                 << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(build_of(broker_pid()), proto::sha256_hex(original));
  // No record offers the failed build as a way back.
  EXPECT_EQ(read_bytes(record).find("quarantined-5"), std::string::npos) << read_bytes(record);
  EXPECT_FALSE(fs::exists(other.kyt_home() / "releases" / "applied-state.json"));
  const auto c_status = run({"daemon", "status"});
  EXPECT_EQ(c_status.out.find("kyt.quarantined-5"), std::string::npos) << c_status.out;
  // Both builds report this build's version ("kyt <version>").
  const std::string version = run({"--version"}).out.substr(4, run({"--version"}).out.size() - 5);
  const auto d_status = run_other({"daemon", "status"});
  const auto d_json = run_other({"--json", "daemon", "status"});
  if (whole_daemon) {
    EXPECT_NE(d_status.out.find(fmt::format("\nbroker image: {} (running) \u2014 the build of release 5, which was "
                                            "rolled back in this install folder (the brain runs it too); it "
                                            "stays there as {} while a process runs it. Installed is {}: `kyt "
                                            "daemon stop --force`, then `kyt daemon start`, runs the installed "
                                            "build in every daemon process.\n",
                                            version, quarantined.string(), version)),
              std::string::npos)
        << d_status.out;
    EXPECT_NE(d_json.out.find(R"("broker_stale": true)"), std::string::npos) << d_json.out;
  } else {
    EXPECT_NE(d_status.out.find(fmt::format("\nbroker image: {} (matches installed)\nbrain image: the build of "
                                            "release 5, which was rolled back in this install folder; it stays "
                                            "there as {} while a process runs it, and the brain runs the installed "
                                            "build once it restarts (`kyt daemon stop --force`, then `kyt daemon "
                                            "start`).\n",
                                            version, quarantined.string())),
              std::string::npos)
        << d_status.out;
    EXPECT_NE(d_json.out.find(R"("broker_stale": false)"), std::string::npos) << d_json.out;
  }

  ASSERT_EQ(run_other({"daemon", "stop", "--force"}).exit_code, 0);
  ASSERT_TRUE(kyt::testing::eventually([&] { return process_gone(d_broker) && process_gone(d_brain); }, 30s));
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 0) << apply.out << apply.err;
  EXPECT_FALSE(fs::exists(quarantined)) << ::testing::PrintToString(install_files("kyt"));
  EXPECT_EQ(digest_of(bin_dir() / "kyt.old-6"), proto::sha256_hex(original));
}
INSTANTIATE_TEST_SUITE_P(DaemonOrBrain, SharedInstallRollback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DaemonStartedOnTrial" : "BrainRestartedOnTrial";
                         });

}  // namespace
}  // namespace kyt::cli::test
