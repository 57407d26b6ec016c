// Data homes on one install folder, on the real binary: an apply of one
// home waits for another home's undecided trial of the folder's build, and
// for the folder's lock another home's apply holds, at most a bound
// (shortened here through KYT_OTHER_TRIAL_WAIT_MS), and past it installs
// nothing, changes no record and says what it waited for, how long, what
// holds it up and that it is stopped.
#include <future>
#include <map>

#include "kyt-blackbox/update_shared_install_test_support.h"
#include "kyt-platform/file_lock.h"
#include "test-support/lock_holder_process.h"

namespace kyt::cli::test {
namespace {

// What holds home d's trial of release 5 undecided: d's broker stopped while
// d's plain apply swapped under it (its daemon decides), or d's --finish
// stopped at its restart step (its daemon is down, the --finish decides).
// Home c waits for it with a plain apply or with --finish.
struct StuckCase {
  const char* name;
  bool d_finish;
  bool c_finish;
};

class SharedInstallHeld : public SharedInstall {
 protected:
  // Every file of the install folder with its bytes' digest (a link's
  // target for a link), and every record of both homes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(bin_dir())) {
      std::error_code ec;
      all["bin/" + entry.path().filename().string()] =
          fs::is_symlink(entry.symlink_status(ec)) ? "-> " + fs::read_symlink(entry.path(), ec).string()
                                                   : digest_of(entry.path());
    }
    for (const auto* home : {&kyt, &other}) {
      for (const char* file : {"applied-state.json", "applied.json", "last-outcome.json", "quarantine.json"})
        all[home->kyt_home().string() + "/" + file] = read_bytes(home->kyt_home() / "releases" / file);
    }
    return all;
  }
};

class SharedInstallWait : public SharedInstallHeld, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(SharedInstallWait, AnApplyGivesUpOnAnotherHomesStoppedTrialPastItsBoundAndChangesNothing) {
  const StuckCase stuck = GetParam();
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);

  // d's trial of release 5, held undecided by `decider`, stopped.
  const fs::path d_said = other.root() / "d-apply.err";
  pid_t decider = 0;
  const pid_t d_apply = stuck.d_finish ? spawn_in(other, {"update", "apply", "--finish"}, d_said,
                                                  {{"KYT_PAUSE_AT", "restart"}})
                                       : 0;
  if (!stuck.d_finish) {
    decider = broker_of(other);
    ASSERT_EQ(::kill(decider, SIGSTOP), 0);
  }
  struct GoOn {
    pid_t pid = 0;
    ~GoOn() {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  } go_on{decider};
  std::future<ProcessResult> d_plain;
  if (stuck.d_finish) {
    ASSERT_GT(d_apply, 0);
    int ended = 0;
    ASSERT_TRUE(stopped_at_step(d_apply, &ended)) << ended << read_bytes(d_said);
    decider = d_apply;
    go_on.pid = d_apply;
  } else {
    d_plain = std::async(std::launch::async, [&] { return run_other({"update", "apply"}); });
    const fs::path d_record = other.kyt_home() / "releases" / "applied-state.json";
    ASSERT_TRUE(kyt::testing::eventually(
        [&] { return read_bytes(d_record).find(R"("phase":"applied-pending")") != std::string::npos; }, 60s))
        << read_bytes(d_record);
    // Its swap is done once it installed the build and gave the install
    // folder's lock up.
    ASSERT_TRUE(kyt::testing::eventually(
        [&] {
          if (digest_of(exe()) != proto::sha256_hex(renewed)) return false;
          auto free = platform::FileLock::try_acquire_folder(bin_dir());
          return free && free->has_value();
        },
        60s));
  }
  const auto before = snapshot();

  const fs::path said = kyt.root() / "c-apply.err";
  std::vector<std::string> args{"update", "apply"};
  if (stuck.c_finish) args.push_back("--finish");
  const auto began = std::chrono::steady_clock::now();
  const pid_t c_apply = spawn_in(kyt, args, said, {{"KYT_OTHER_TRIAL_WAIT_MS", "3000"}});
  ASSERT_GT(c_apply, 0);
  int c_status = 0;
  ASSERT_EQ(::waitpid(c_apply, &c_status, 0), c_apply);
  const auto waited = std::chrono::steady_clock::now() - began;
  const std::string c_line = read_bytes(said);
  const auto after = snapshot();

  EXPECT_TRUE(WIFEXITED(c_status) && WEXITSTATUS(c_status) == 1) << c_status << c_line;
  EXPECT_GE(waited, 3s);
  const std::string d_home = other.kyt_home().string();
  EXPECT_TRUE(c_line.starts_with(fmt::format("The daemon of another data home ({}) tries release 5 in {}; waiting "
                                             "for its verdict, at most 3 s\u2026\n",
                                             d_home, bin_dir().string())))
      << c_line;
  const std::string who = stuck.d_finish ? fmt::format("its `kyt update apply --finish` (pid {})", decider)
                                         : fmt::format("its daemon (pid {})", decider);
  EXPECT_TRUE(c_line.ends_with(fmt::format(
      "UPDATE_APPLY_FAIL:another data home ({}) has not decided its trial of release 5 in {} within 3 s (the most a "
      "trial and its `kyt update apply --finish` take): {} is stopped (state T): it does nothing until it is "
      "continued (`kill -CONT {}`). Nothing was installed and no record changed; run this apply again once that "
      "home's trial is decided (`kyt daemon status` of that home, with KYT_HOME={}, shows it)\n",
      d_home, bin_dir().string(), who, decider, d_home)))
      << c_line;
  EXPECT_EQ(after, before);

  // Once d goes on, its trial keeps release 5, and c's next apply installs
  // release 6 over it; every daemon runs a build in the folder.
  ASSERT_EQ(::kill(decider, SIGCONT), 0);
  go_on.pid = 0;
  if (stuck.d_finish) {
    int d_status = 0;
    ASSERT_EQ(::waitpid(d_apply, &d_status, 0), d_apply);
    EXPECT_TRUE(WIFEXITED(d_status) && WEXITSTATUS(d_status) == 0) << d_status << read_bytes(d_said) << other_log();
  } else {
    const auto d_done = d_plain.get();
    EXPECT_EQ(d_done.exit_code, 0) << d_done.err;
  }
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(other.kyt_home() / "releases" / "applied.json") == R"({"version":5})"; }, 90s))
      << other_log();
  const auto again = run({"update", "apply", "--finish"}, {}, 150s);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err << log();
  EXPECT_EQ(read_bytes(releases() / "applied.json"), R"({"version":6})");
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  EXPECT_EQ(build_of(broker_pid()), proto::sha256_hex(renewed_again));
  for (const auto* home : {&kyt, &other}) {
    for (const pid_t pid : {broker_of(*home), brain_of(*home)}) {
      EXPECT_TRUE(runs_a_build_in_the_folder(pid))
          << home->kyt_home() << " " << pid << " " << image_of(pid) << ::testing::PrintToString(install_files("kyt"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stuck, SharedInstallWait,
                         ::testing::Values(StuckCase{"DaemonStoppedPlainApply", false, false},
                                           StuckCase{"DaemonStoppedFinish", false, true},
                                           StuckCase{"FinishStoppedFinish", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A daemon holds the install folder's lock (as it does while it settles a
// cut-short apply or rolls a trial back): the apply's waiting line names
// that daemon, this home's or another's, by its pid, not another apply;
// past the bound it gives up naming the same process and changes nothing.
TEST_F(SharedInstallHeld, TheWaitingLineNamesTheDaemonThatHoldsTheFolder) {
  const std::string renewed = this_build_renewed();
  trust_signer();
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  for (const bool this_homes : {false, true}) {
    SCOPED_TRACE(this_homes ? "this home's daemon" : "another home's daemon");
    std::vector<fs::path> also;
    if (this_homes) also.push_back(kyt.kyt_home() / "daemon.lock");
    const kyt::testing::LockHolderProcess daemon(
        bin_dir(), {"/bin/sh", "-c", "read x", exe().string(), "daemon", this_homes ? "brain" : "run"}, also);
    ASSERT_TRUE(daemon.held());
    const auto before = snapshot();
    const fs::path said = kyt.root() / "apply.err";
    const pid_t apply = spawn_in(kyt, {"update", "apply"}, said, {{"KYT_OTHER_TRIAL_WAIT_MS", "2000"}});
    ASSERT_GT(apply, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(apply, &status, 0), apply);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_bytes(said);
    EXPECT_EQ(read_bytes(said),
              fmt::format("{2} (pid {1}, settling an update or rolling one back) is changing {0}; waiting for it to "
                          "finish, at most 2 s\u2026\n"
                          "UPDATE_APPLY_FAIL:another process has held the lock on {0} for 2 s (an apply's swap or a "
                          "rollback holds it for seconds): pid {1} (/bin/sh -c read x {3} daemon {4}) sleeps (state "
                          "S). Nothing was installed and no record changed; run this apply again once that process "
                          "has let the folder go\n",
                          bin_dir().string(), daemon.pid(),
                          this_homes ? "This data home's daemon" : "The daemon of another data home",
                          exe().string(), this_homes ? "brain" : "run"));
    EXPECT_EQ(snapshot(), before);
  }
}

// Home c's --finish stopped while it holds the install folder's lock (at
// its stage step, before its swap): home d's apply gives up on the lock past
// the bound, naming c's --finish and that it is stopped, with nothing
// changed; once c goes on, c installs its release and d's next apply
// installs d's over it.
TEST_F(SharedInstallHeld, AnApplyGivesUpOnAnInstallLockAStoppedApplyHoldsPastItsBound) {
  const std::string renewed = this_build_renewed();
  const std::string renewed_again = renewed + std::string(8, '\0');
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  publish(metadata_json({.version = 6}, renewed_again), renewed_again);
  ASSERT_EQ(run_other({"update", "fetch"}).exit_code, 0);

  const fs::path c_said = kyt.root() / "c-finish.err";
  const pid_t c_finish = spawn_in(kyt, {"update", "apply", "--finish"}, c_said, {{"KYT_PAUSE_AT", "stage"}});
  ASSERT_GT(c_finish, 0);
  ReapOnExit reap{c_finish};
  int ended = 0;
  ASSERT_TRUE(stopped_at_step(c_finish, &ended)) << ended << read_bytes(c_said);
  const auto before = snapshot();

  const fs::path said = other.root() / "d-apply.err";
  const auto began = std::chrono::steady_clock::now();
  const pid_t d_apply = spawn_in(other, {"update", "apply"}, said, {{"KYT_OTHER_TRIAL_WAIT_MS", "2000"}});
  ASSERT_GT(d_apply, 0);
  int d_status = 0;
  ASSERT_EQ(::waitpid(d_apply, &d_status, 0), d_apply);
  const auto waited = std::chrono::steady_clock::now() - began;
  const std::string d_line = read_bytes(said);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(WIFEXITED(d_status) && WEXITSTATUS(d_status) == 1) << d_status << d_line;
  EXPECT_GE(waited, 2s);
  EXPECT_EQ(d_line, fmt::format("Another `kyt update apply` (pid {1}) is changing {0}; waiting for it to finish, at "
                                "most 2 s\u2026\n"
                                "UPDATE_APPLY_FAIL:another process has held the lock on {0} for 2 s (an apply's swap "
                                "or a rollback holds it for seconds): pid {1} ({2} update apply --finish) is stopped "
                                "(state T): it does nothing until it is continued (`kill -CONT {1}`). Nothing was "
                                "installed and no record changed; run this apply again once that process has let the "
                                "folder go\n",
                                bin_dir().string(), c_finish, exe().string()));

  ASSERT_EQ(::kill(c_finish, SIGCONT), 0);
  int c_status = 0;
  ASSERT_EQ(::waitpid(c_finish, &c_status, 0), c_finish);
  reap.pid = 0;  // reaped
  EXPECT_TRUE(WIFEXITED(c_status) && WEXITSTATUS(c_status) == 0) << c_status << read_bytes(c_said) << log();
  EXPECT_EQ(read_bytes(releases() / "applied.json"), R"({"version":5})");
  const auto again = run_other({"update", "apply", "--finish"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err << other_log();
  EXPECT_EQ(read_bytes(other.kyt_home() / "releases" / "applied.json"), R"({"version":6})");
  EXPECT_EQ(digest_of(exe()), proto::sha256_hex(renewed_again));
  for (const auto* home : {&kyt, &other}) {
    for (const pid_t pid : {broker_of(*home), brain_of(*home)}) {
      EXPECT_TRUE(runs_a_build_in_the_folder(pid))
          << home->kyt_home() << " " << pid << " " << image_of(pid) << ::testing::PrintToString(install_files("kyt"));
    }
  }
}

// A --finish of home c stopped at its trial step: a second --finish of c
// gives up on the first one's finish lock past twice the bound (the first
// may wait for another home's trial and then for its own), naming the
// stopped --finish, with nothing changed; once the first goes on and ends,
// the second finds the release installed and the daemon running it.
TEST_F(SharedInstallHeld, ASecondFinishGivesUpOnAStoppedFinishOfItsHomePastItsBound) {
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(start_both_daemons(true));
  publish(metadata_json({.version = 5}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);

  const fs::path first_said = kyt.root() / "first-finish.err";
  const pid_t first = spawn_in(kyt, {"update", "apply", "--finish"}, first_said, {{"KYT_PAUSE_AT", "trial"}});
  ASSERT_GT(first, 0);
  ReapOnExit reap{first};
  int ended = 0;
  ASSERT_TRUE(stopped_at_step(first, &ended)) << ended << read_bytes(first_said);
  // The daemon decides the trial by itself meanwhile.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        return read_bytes(releases() / "applied.json") == R"({"version":5})" &&
               read_bytes(releases() / "last-outcome.json").find(R"("applied")") != std::string::npos;
      },
      90s))
      << log();
  const auto before = snapshot();

  const fs::path said = kyt.root() / "second-finish.err";
  const auto began = std::chrono::steady_clock::now();
  const pid_t second = spawn_in(kyt, {"update", "apply", "--finish"}, said, {{"KYT_OTHER_TRIAL_WAIT_MS", "1500"}});
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_bytes(said);
  EXPECT_GE(waited, 3s);
  EXPECT_EQ(read_bytes(said),
            fmt::format("Another `kyt update apply --finish` of this data home is under way; waiting for its "
                        "verdict, at most 3 s\u2026\n"
                        "UPDATE_APPLY_FAIL:another `kyt update apply --finish` of this data home has gone on for 3 s, "
                        "longer than a --finish takes: pid {0} ({1} update apply --finish) is stopped (state T): it "
                        "does nothing until it is continued (`kill -CONT {0}`). Nothing was installed and no record "
                        "changed; run this apply again once that --finish has ended\n",
                        first, exe().string()));

  ASSERT_EQ(::kill(first, SIGCONT), 0);
  int first_status = 0;
  ASSERT_EQ(::waitpid(first, &first_status, 0), first);
  reap.pid = 0;  // reaped
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status << read_bytes(first_said);
  const auto again = run({"update", "apply", "--finish"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "kyt-core is already up to date (v0.31.0) and the daemon runs it.\n") << again.err;
  EXPECT_EQ(build_of(broker_pid()), proto::sha256_hex(renewed));
}

}  // namespace
}  // namespace kyt::cli::test
