// Data homes on one install folder, on the real binary: an apply of one
// home waits for another home's undecided trial of the folder's build at
// most a bound (shortened here through KYT_OTHER_TRIAL_WAIT_MS), and past it
// installs nothing, changes no record and says what it waited for, how
// long, what decides that trial and that it is stopped.
#include <future>
#include <map>

#include "kyt-blackbox/update_shared_install_test_support.h"
#include "kyt-platform/file_lock.h"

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

class SharedInstallWait : public SharedInstall, public ::testing::WithParamInterface<StuckCase> {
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
      "trial and its `kyt update apply --finish` take): {} is stopped (state T): it decides nothing until it is "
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

}  // namespace
}  // namespace kyt::cli::test
