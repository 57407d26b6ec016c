#include "kyt/self_update/apply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/release_metadata.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-proto/sha256.h"
#include "kyt/self_update/trial_bound.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

// Stages an update set of release `version` for this platform whose build
// is "NEW" (its signature is never checked before the judgment under test).
void stage(testing::TempDir& dir, std::uint64_t version) {
  json::Value envelope = json::Value::object();
  envelope.set("metadata_json",
               fmt::format(R"({{"version":{},"channel":"stable","expires_at_ms":4102444800000,"key_id":"k",)"
                           R"("artifacts":{{"{}":{{"artifact_sha256":"{}","asset_name":"kyt","brain_ipc_version":1,)"
                           R"("broker_resource_abi":1}}}},"product_version":"0.31.{}"}})",
                           version, proto::kPlatformTriple, proto::sha256_hex(std::string_view("NEW")), version));
  envelope.set("signature_hex", "00");
  dir.write("releases/release.json", json::to_string_pretty(envelope));
  dir.write("releases/artifacts/" + daemon::artifact_file_name(proto::kPlatformTriple), "BYTES");
}

// While an installed build waits for its verdict, an apply installs nothing,
// whatever is staged meanwhile: it says the build is on trial (exit 0) for
// the same release, and UPDATE_APPLY_BUSY (exit 1) for a newer one.
TEST(UpdateApplyCheck, ABuildOnTrialIsJudgedBeforeWhatIsStaged) {
  for (const std::uint64_t staged : {7u, 8u}) {
    SCOPED_TRACE(staged);
    testing::TempDir dir;
    const fs::path releases = dir / "releases";
    const fs::path exe = dir.write("bin/kyt", "OLD");
    stage(dir, staged);
    ASSERT_TRUE(daemon::swap_binary(releases, exe, 7, "NEW", 1));

    ApplyCheck check = check_release_keys(releases, dir / "release-keys.json", exe);
    const auto* outcome = std::get_if<ApplyOutcome>(&check);
    ASSERT_NE(outcome, nullptr);
    const auto* trial = std::get_if<ApplyOnTrial>(outcome);
    ASSERT_NE(trial, nullptr) << outcome->index();
    EXPECT_EQ(trial->version, 7u);
    EXPECT_EQ(trial->staged, staged);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = print_on_trial(*trial);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (staged == 7) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(out.starts_with("kyt-core v0.31.7 is installed and waits for its trial")) << out;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(err.starts_with("UPDATE_APPLY_BUSY:kyt-core release 7 is installed and waits for its trial")) << err;
      EXPECT_TRUE(err.ends_with(" Apply release 8 once the trial is decided.\n")) << err;
    }
    EXPECT_EQ(testing::read_file(exe), "NEW");
    EXPECT_EQ(testing::read_file(dir / "bin/kyt.old-7"), "OLD");
  }
}

// A promotion writes its record before applied.json: an apply between the
// two (the next home's --finish right after this one's verdict) reads the
// release as applied and up to date, and swaps nothing again.
TEST(UpdateApplyCheck, APromotedRecordIsTheAppliedReleaseBeforeAppliedJsonIsWritten) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "NEW");
  stage(dir, 7);
  ASSERT_TRUE(daemon::write_applied_state(
      releases, daemon::AppliedDone{7, proto::sha256_hex(std::string_view("NEW")), (dir / "bin/kyt.old-7").string()}));
  ASSERT_FALSE(daemon::read_applied_version(releases));

  ApplyCheck check = check_release_keys(releases, dir / "release-keys.json", exe);
  const auto* outcome = std::get_if<ApplyOutcome>(&check);
  ASSERT_NE(outcome, nullptr);
  const auto* current = std::get_if<ApplyUpToDate>(outcome);
  ASSERT_NE(current, nullptr) << outcome->index();
  EXPECT_EQ(current->version, 7u);
  EXPECT_EQ(testing::read_file(exe), "NEW");
}

// Another data home (a) rolled back a build in the folder and its --finish,
// which restarts a's daemon after that, is stopped: this home's apply waits
// for it at most the bound from when it first saw that trial, then installs
// nothing and says what it waited for, how long, and that the --finish is
// stopped. Once that --finish ends, the same apply goes on at once.
TEST(UpdateApplyWait, AnApplyGivesUpOnAnotherHomesStoppedFinishPastTheBound) {
  testing::TempDir dir;
  const fs::path exe = dir.write("bin/kyt", "BUILD");
  const fs::path a_releases = dir / "a" / "releases";
  const fs::path b_releases = dir / "b" / "releases";
  fs::create_directories(b_releases);
  ASSERT_TRUE(daemon::write_applied_state(a_releases, daemon::AppliedRolledBack{7, 6, exe.string()}));
  ASSERT_TRUE(daemon::note_install_home(exe, a_releases));
  const std::string a_record = testing::read_file(a_releases / "applied-state.json");

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t finish = ::fork();
  if (finish == 0) {
    // a's --finish: holds its finish lock, notes its trial, and stops.
    ::close(to_parent[0]);
    auto held = daemon::hold_finish_lock(daemon::finish_lock_path(dir / "a"));
    if (!held) ::_exit(2);
    daemon::note_finish_trial(*held);
    (void)::write(to_parent[1], "x", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ASSERT_GT(finish, 0);
  ::close(to_parent[1]);
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(finish, &status, WUNTRACED), finish);
  ASSERT_TRUE(WIFSTOPPED(status));
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{finish};

  ::setenv("KYT_OTHER_TRIAL_WAIT_MS", "600", 1);
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  ApplyOutcome outcome = apply_update_local(b_releases, dir / "release-keys.json", exe);
  const auto waited = std::chrono::steady_clock::now() - began;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KYT_OTHER_TRIAL_WAIT_MS");

  const auto* failed = std::get_if<ApplyFailed>(&outcome);
  ASSERT_NE(failed, nullptr) << outcome.index();
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_LT(waited, std::chrono::seconds(20));
  const std::string home = (dir / "a").string();
  EXPECT_EQ(err, fmt::format("The daemon of another data home ({}) tries release 7 in {}; waiting for its verdict, "
                             "at most 600 ms\u2026\n",
                             home, (dir / "bin").string()));
  EXPECT_EQ(failed->text,
            fmt::format("another data home ({}) has not decided its trial of release 7 in {} within 600 ms (the most "
                        "a trial and its `kyt update apply --finish` take): its `kyt update apply --finish` (pid {}) "
                        "is stopped (state T): it does nothing until it is continued (`kill -CONT {}`). Nothing "
                        "was installed and no record changed; run this apply again once that home's trial is decided "
                        "(`kyt daemon status` of that home, with KYT_HOME={}, shows it)",
                        home, (dir / "bin").string(), finish, finish, home));
  EXPECT_EQ(testing::read_file(exe), "BUILD");
  EXPECT_EQ(testing::read_file(a_releases / "applied-state.json"), a_record);
  EXPECT_FALSE(fs::exists(b_releases / "applied-state.json"));

  // The full bound when nothing shortens it; the --finish ending ends the
  // wait of the next apply well before that.
  EXPECT_EQ(other_home_trial_wait(), std::chrono::seconds(120));
  ::testing::internal::CaptureStderr();
  std::thread go_on([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(finish, SIGKILL);
  });
  const auto again = std::chrono::steady_clock::now();
  outcome = apply_update_local(b_releases, dir / "release-keys.json", exe);
  go_on.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<ApplyNoUpdate>(outcome)) << outcome.index();
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kyt::cli
