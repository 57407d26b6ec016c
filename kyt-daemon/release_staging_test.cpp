#include "kyt-daemon/release_staging.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kyt-daemon/release_applied_state.h"
#include "kyt-proto/sha256.h"
#include "kyt-daemon/file_runner_test_support.h"
#include "kyt-daemon/install_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/same_file.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

const std::string kSet =
    R"({"version":7,"channel":"stable","expires_at_ms":1,"key_id":"k","artifacts":{"a/b":{"artifact_sha256":"x","brain_ipc_version":1,"broker_resource_abi":1},"x86_64-unknown-linux-gnu":{"artifact_sha256":"y","brain_ipc_version":1,"broker_resource_abi":1}},"product_version":""})";
const std::string kSingle =
    R"({"version":9,"channel":"beta","expires_at_ms":1,"key_id":"k","artifact_sha256":"z","brain_ipc_version":1,"broker_resource_abi":1,"product_version":"1.2.3"})";

TEST(ReleaseStaging, SetAndSingleReplaceEachOther) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  EXPECT_FALSE(load_staged_release(releases));
  EXPECT_EQ(read_staged_artifact(releases, "any").error(), "no complete staged update");

  ASSERT_TRUE(stage_update_set(releases, {kSet, "ab"}, {{"a/b", "AB"}, {"x86_64-unknown-linux-gnu", "LINUX"}}));
  EXPECT_TRUE(fs::exists(releases / "artifacts" / "a_b.bin"));
  auto staged = load_staged_release(releases);
  ASSERT_TRUE(staged && std::holds_alternative<proto::SignedUpdateSet>(*staged));
  EXPECT_EQ(*read_staged_artifact(releases, "x86_64-unknown-linux-gnu"), "LINUX");
  EXPECT_EQ(staged_release_version(releases), 7u);
  EXPECT_EQ(staged_channel(releases), "stable");
  EXPECT_EQ(staged_product_version(releases), std::nullopt);  // "" is none
  EXPECT_EQ(fs::path(releases / "release.json").extension(), ".json");
  EXPECT_NE(testing::read_file(dir / "releases/release.json").find("\n  \"metadata_json\": "), std::string::npos);

  // A set whose artifact files are all gone is nothing staged.
  fs::remove_all(releases / "artifacts");
  EXPECT_FALSE(load_staged_release(releases));

  dir.write("releases/platform.json", R"({"platform":"x86_64-unknown-linux-gnu"})");
  ASSERT_TRUE(stage_single_release(releases, {kSingle, "cd"}, "SINGLE"));
  EXPECT_FALSE(fs::exists(releases / "artifacts"));
  EXPECT_FALSE(read_platform_stamp(releases));
  staged = load_staged_release(releases);
  ASSERT_TRUE(staged && std::holds_alternative<proto::SignedRelease>(*staged));
  EXPECT_EQ(*read_staged_artifact(releases, "whatever"), "SINGLE");
  EXPECT_EQ(staged_product_version(releases), "1.2.3");

  ASSERT_TRUE(stage_update_set(releases, {kSet, "ab"}, {{"x86_64-unknown-linux-gnu", "LINUX"}}));
  EXPECT_FALSE(fs::exists(releases / "artifact.bin"));
}

TEST(ReleaseStaging, SwapBinaryMovesTheOldOneAsideAndRecordsThePendingVersion) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "OLD");
  ::chmod(exe.c_str(), 0751);
  dir.write("bin/kyt.old-7", "LEFTOVER");
  ASSERT_TRUE(write_applied_version(releases, 6));

  ASSERT_TRUE(swap_binary(releases, exe, 7, "NEW", 1234));
  EXPECT_EQ(testing::read_file(dir / "bin/kyt"), "NEW");
  EXPECT_EQ(testing::read_file(dir / "bin/kyt.old-7"), "OLD");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  auto state = read_applied_state(releases);
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<AppliedPending>(*state),
            (AppliedPending{7, (dir / "bin" / "kyt.old-7").string(), 1234, std::optional<std::uint64_t>(6)}));
  EXPECT_EQ(read_last_outcome(releases), "apply-pending");

  // Nothing to move aside: nothing changes, the record included.
  auto missing = swap_binary(releases, dir / "bin" / "gone", 8, "X", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("step current binary aside: ")) << missing.error();
  EXPECT_EQ(std::get<AppliedPending>(*read_applied_state(releases)).version, 7u);
}

// The kept previous build is the one a rollback puts back: a second swap to
// the same release (an apply that did not wait for the first) leaves it,
// the installed build and the record alone.
TEST(ReleaseStaging, AKeptBuildTheRecordNamesIsNeverReplaced) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "OLD");
  ASSERT_TRUE(swap_binary(releases, exe, 7, "NEW", 1));
  const auto record = read_applied_state(releases);

  auto again = swap_binary(releases, exe, 7, "NEW", 2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().ends_with("kyt.old-7 is the previous build applied-state.json keeps for a "
                                                "rollback; it is not replaced"))
      << again.error();
  EXPECT_EQ(testing::read_file(exe), "NEW");
  EXPECT_EQ(testing::read_file(dir / "bin/kyt.old-7"), "OLD");
  EXPECT_EQ(read_applied_state(releases), record);
}

// Each swap keeps the build it replaces and removes the builds earlier
// swaps kept, all but one that the record it replaces still names for a
// rollback (a restore that has not happened yet). Other files stay.
TEST(ReleaseStaging, ASwapRemovesTheBuildsEarlierSwapsKept) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "B6");
  dir.write("bin/kyt.old-3", "B2");
  dir.write("bin/kyt.old-x", "OTHER");
  dir.write("bin/other.old-4", "OTHER");
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir / "bin")) found.insert(entry.path().filename());
    return found;
  };
  for (std::uint64_t v = 7; v <= 9; ++v) {
    ASSERT_TRUE(swap_binary(releases, exe, v, fmt::format("B{}", v), 1));
    ASSERT_TRUE(write_applied_state(releases, AppliedDone{v, std::nullopt}));
  }
  EXPECT_EQ(names(), (std::set<std::string>{".kyt.homes.json", "kyt", "kyt.old-9", "kyt.old-x", "other.old-4"}));
  EXPECT_EQ(testing::read_file(dir / "bin/kyt.old-9"), "B8");

  dir.write("bin/kyt.old-10", "B9");
  ASSERT_TRUE(write_applied_state(releases, AppliedRolledBack{10, 9, (dir / "bin" / "kyt.old-10").string()}));
  ASSERT_TRUE(swap_binary(releases, exe, 11, "B11", 1));
  EXPECT_EQ(names(),
            (std::set<std::string>{".kyt.homes.json", "kyt", "kyt.old-10", "kyt.old-11", "kyt.old-x", "other.old-4"}));
}

// Two data homes apply to one folder: the build d's record names as its way
// back survives c's swaps with no process running it, is never replaced by
// one of c's, and goes once d's record names it no more, d with it from the
// folder's list of homes.
TEST(ReleaseStaging, AKeptBuildAnotherHomesRecordNamesSurvivesThisHomesSwaps) {
  testing::TempDir dir;
  const fs::path d = dir / "d" / "releases";
  const fs::path c = dir / "c" / "releases";
  const fs::path exe = dir.write("bin/kyt", "B4");
  const fs::path d_way_back = dir / "bin" / "kyt.old-5";
  const auto homes = [&] { return testing::read_file(dir / "bin" / ".kyt.homes.json"); };
  ASSERT_TRUE(swap_binary(d, exe, 5, "B5", 1));
  // c applies the release d installed: that swap is c's too, only c's
  // record is written, naming the same way back.
  ASSERT_TRUE(swap_binary(c, exe, 5, "B5", 2));
  EXPECT_EQ(way_back_of(read_applied_state(c)), d_way_back.string());
  EXPECT_EQ(testing::read_file(d_way_back), "B4");
  // c is listed from then on, so the swaps of other homes keep what c's
  // record names.
  EXPECT_EQ(homes(), fmt::format(R"({{"homes":["{}","{}"]}})", d.string(), c.string()));
  ASSERT_TRUE(write_applied_state(c, AppliedDone{5, std::nullopt}));
  for (std::uint64_t v = 6; v <= 7; ++v) {
    ASSERT_TRUE(swap_binary(c, exe, v, fmt::format("B{}", v), 1));
    ASSERT_TRUE(write_applied_state(c, AppliedDone{v, std::nullopt}));
  }
  EXPECT_EQ(testing::read_file(d_way_back), "B4");
  EXPECT_FALSE(fs::exists(dir / "bin" / "kyt.old-6"));
  EXPECT_EQ(homes(), fmt::format(R"({{"homes":["{}","{}"]}})", d.string(), c.string()));

  // c's own release 5 over other bytes would replace d's way back: refused,
  // nothing changed.
  auto clash = swap_binary(c, exe, 5, "C5", 1);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            fmt::format("step current binary aside: {} is the previous build another data home that runs this kyt "
                        "keeps for a rollback; it is not replaced",
                        d_way_back.string()));
  EXPECT_EQ(testing::read_file(d_way_back), "B4");
  EXPECT_EQ(testing::read_file(exe), "B7");

  // d's trial promoted release 5: its record still names the way back (the
  // promoted build may misbehave later), which c's swaps keep.
  ASSERT_TRUE(write_applied_state(d, AppliedDone{5, std::nullopt, d_way_back.string()}));
  ASSERT_TRUE(swap_binary(c, exe, 8, "B8", 1));
  ASSERT_TRUE(write_applied_state(c, AppliedDone{8, std::nullopt, (dir / "bin" / "kyt.old-8").string()}));
  EXPECT_EQ(testing::read_file(d_way_back), "B4");
  // c's next swap replaces c's own way back: that one goes.
  ASSERT_TRUE(swap_binary(c, exe, 9, "B9", 1));
  EXPECT_FALSE(fs::exists(dir / "bin" / "kyt.old-8"));
  EXPECT_EQ(testing::read_file(d_way_back), "B4");

  // d's record names no way back any more: it goes with c's next swap, and
  // so does d's entry, until d applies again.
  ASSERT_TRUE(write_applied_state(d, AppliedDone{5, std::nullopt}));
  ASSERT_TRUE(swap_binary(c, exe, 10, "B10", 1));
  EXPECT_FALSE(fs::exists(d_way_back));
  EXPECT_EQ(homes(), fmt::format(R"({{"homes":["{}"]}})", c.string()));
}

// A kept build that a live process runs while no record names it (a `kyt rc`
// client started before an update) is neither replaced by a swap nor
// removed by one; once the process ended, the next settling removes it and
// keeps the way back the record names.
TEST(ReleaseStaging, AKeptBuildAProcessRunsStaysUntilItEnds) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "B6");
  const fs::path pinned = dir / "bin" / "kyt.old-7";
  fs::copy_file("/bin/sleep", pinned);
  const std::string pinned_bytes = testing::read_file(pinned);
  test::FileRunner runner(pinned);
  ASSERT_TRUE(runner.running());
  const pid_t child = runner.pid();

  auto clash = swap_binary(releases, exe, 7, "B7", 1);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            fmt::format("step current binary aside: {} is a previous build that process {} (sleep 30) still runs (the "
                        "daemon of another data home, or a kyt command started from it); it is not replaced",
                        pinned.string(), child));
  EXPECT_EQ(testing::read_file(pinned), pinned_bytes);
  EXPECT_EQ(testing::read_file(exe), "B6");

  ASSERT_TRUE(swap_binary(releases, exe, 8, "B8", 1));
  EXPECT_EQ(testing::read_file(pinned), pinned_bytes);
  settle_cut_short_apply(releases, exe);
  EXPECT_TRUE(fs::exists(pinned));

  runner.end();
  settle_cut_short_apply(releases, exe);
  EXPECT_FALSE(fs::exists(pinned));
  EXPECT_EQ(testing::read_file(dir / "bin" / "kyt.old-8"), "B6");
  EXPECT_EQ(testing::read_file(exe), "B8");
}

// A promoted record whose way back was put back as the installed build by
// hand names it no more once settled; one whose way back is there keeps it.
TEST(ReleaseStaging, APromotedRecordStopsNamingAWayBackThatIsGone) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "B6");
  ASSERT_TRUE(swap_binary(releases, exe, 7, "B7", 1));
  const fs::path way_back = dir / "bin" / "kyt.old-7";
  const AppliedDone promoted{7, proto::sha256_hex(std::string_view("B7")), way_back.string()};
  ASSERT_TRUE(write_applied_state(releases, promoted));
  settle_cut_short_apply(releases, exe);
  EXPECT_EQ(read_applied_state(releases), AppliedRecord{promoted});

  fs::rename(way_back, exe);
  settle_cut_short_apply(releases, exe);
  EXPECT_EQ(read_applied_state(releases), (AppliedRecord{AppliedDone{7, promoted.artifact_sha256, std::nullopt}}));
  EXPECT_EQ(testing::read_file(exe), "B6");
}

// A kept build a live process runs that is in the folder under another name
// as well (the same build another home's swap kept) is replaced by a swap
// that needs its name: what runs it still finds it in the folder there.
TEST(ReleaseStaging, AKeptBuildAProcessRunsIsReplacedWhenTheFolderHoldsItUnderAnotherName) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir.write("bin/kyt", "B6");
  const fs::path pinned = dir / "bin" / "kyt.old-7";
  const fs::path other_name = dir / "bin" / "kyt.old-5";
  fs::copy_file("/bin/sleep", pinned);
  fs::create_hard_link(pinned, other_name);
  const std::string pinned_bytes = testing::read_file(pinned);
  test::FileRunner runner(pinned);
  ASSERT_TRUE(runner.running());

  auto swapped = swap_binary(releases, exe, 7, "B7", 1);
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(testing::read_file(pinned), "B6");
  EXPECT_EQ(testing::read_file(exe), "B7");
  EXPECT_EQ(testing::read_file(other_name), pinned_bytes);
  EXPECT_TRUE(platform::file_run_by_any_process(other_name));
}

// The pending record names as the prior release the one applied last only
// while the installed file still holds it: a build put back by hand is none.
TEST(ReleaseStaging, ThePriorReleaseIsTheAppliedOneOnlyWhileItIsInstalled) {
  for (const bool put_back : {false, true}) {
    SCOPED_TRACE(put_back ? "put back by hand" : "installed");
    testing::TempDir dir;
    const fs::path releases = dir / "releases";
    const fs::path exe = dir.write("bin/kyt", put_back ? "OLDER" : "SIX");
    ASSERT_TRUE(write_applied_version(releases, 6));
    ASSERT_TRUE(write_applied_state(releases, AppliedDone{6, proto::sha256_hex(std::string_view("SIX"))}));
    ASSERT_TRUE(swap_binary(releases, exe, 7, "NEW", 1));
    EXPECT_EQ(std::get<AppliedPending>(*read_applied_state(releases)).prior_version,
              put_back ? std::nullopt : std::optional<std::uint64_t>(6));
  }
}

// The record that arms the trial is written before the executable changes:
// when it cannot be written, the swap does not happen at all.
TEST(ReleaseStaging, SwapWithoutItsRecordInstallsNothing) {
  testing::TempDir dir;
  const fs::path exe = dir.write("bin/kyt", "OLD");
  const fs::path releases = dir.write("releases", "a file where the folder should be");
  auto swapped = swap_binary(releases, exe, 7, "NEW", 1);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().message().starts_with("record applied-state.json (nothing installed): "))
      << swapped.error();
  EXPECT_EQ(testing::read_file(exe), "OLD");
  EXPECT_FALSE(fs::exists(dir / "bin/kyt.old-7"));
}

// swap_binary in a child that may write no file larger than `limit` bytes
// (as on a disk with that little room left): "OK" or its error.
std::string swap_with_file_limit(const fs::path& releases, const fs::path& exe, const std::string& bytes,
                                 rlim_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
    const rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto swapped = swap_binary(releases, exe, 7, bytes, 1);
    const std::string said = swapped ? "OK" : swapped.error().message();
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// A swap whose new build cannot be written (here a disk with less room left
// than the build needs) leaves the previous build, no kept copy and the
// record as it was, however large: nothing is recorded before the new build
// is whole.
TEST(ReleaseStaging, AFailedSwapLeavesNoPendingRecord) {
  const std::string small = R"({"phase":"applied","version":6})";
  const std::string large = small + std::string(64 * 1024, ' ');
  for (const std::string& previous : {small, large}) {
    SCOPED_TRACE(previous.size());
    testing::TempDir dir;
    const fs::path releases = dir / "releases";
    const fs::path exe = dir.write("bin/kyt", "OLD");
    dir.write("releases/applied-state.json", previous);

    const std::string said = swap_with_file_limit(releases, exe, std::string(32 * 1024, 'N'), 16 * 1024);
    EXPECT_TRUE(said.starts_with("land new binary (rolled back): ")) << said;
    EXPECT_EQ(testing::read_file(exe), "OLD");
    EXPECT_FALSE(fs::exists(dir / "bin/kyt.old-7"));
    EXPECT_EQ(testing::read_file(releases / "applied-state.json"), previous);
    EXPECT_EQ(said.find("applied-state.json"), std::string::npos) << said;
    // The data home is noted before anything changes; nothing else stays.
    for (const auto& entry : fs::directory_iterator(dir / "bin"))
      EXPECT_TRUE(entry.path().filename() == "kyt" || entry.path().filename() == ".kyt.homes.json")
          << "left behind: " << entry.path();
  }
}

// Only the copy a swap kept is put back, and only where it came from; a
// failed restore leaves the installed file as it was.
TEST(ReleaseStaging, RestoreTakesOnlyTheCopyTheSwapKept) {
  testing::TempDir dir;
  const fs::path exe = dir.write("bin/kyt", "FAILING");
  dir.write("bin/kyt.old", "OLD");
  dir.write("bin/kyt.old-8", "OLD");
  fs::create_directories(dir / "bin/kyt.old-6");
  struct Case {
    fs::path aside;
    std::uint64_t version;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {dir / "bin/kyt.old", 7, (dir / "bin/kyt.old").string() + " is not the copy kept by the swap to release 7"},
      {dir / "bin/kyt.old-8", 7, (dir / "bin/kyt.old-8").string() + " is not the copy kept by the swap to release 7"},
      {dir / "bin/.old-7", 7, (dir / "bin/.old-7").string() + " is not the copy"},
      {dir / "bin/kyt.old-6", 6, (dir / "bin/kyt.old-6").string() + " is not a file"},
      {dir / "other/kyt.old-7", 7, "read " + (dir / "other/kyt.old-7").string() + ": "},
  };
  for (const Case& c : cases) {
    auto restored = restore_swapped_binary(std::nullopt, c.aside, c.version);
    ASSERT_FALSE(restored) << c.aside;
    EXPECT_TRUE(restored.error().message().starts_with(c.error_start)) << restored.error();
    EXPECT_EQ(testing::read_file(exe), "FAILING");
  }
}

// The restore renames the kept file back (the same file, so it needs no
// room on the disk), and a restore whose record was lost finds it done.
TEST(ReleaseStaging, RestoreRenamesTheKeptFileBackAndIsDoneOnce) {
  testing::TempDir dir;
  const fs::path exe = dir.write("bin/kyt", "FAILING");
  const fs::path kept = dir.write("bin/kyt.old-8", "OLD");
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  auto restored = restore_swapped_binary(dir / "releases", kept, 8);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, exe);
  EXPECT_EQ(testing::read_file(exe), "OLD");
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_TRUE(platform::same_file(after, before));
  EXPECT_FALSE(fs::exists(kept));
  auto again = restore_swapped_binary(dir / "releases", kept, 8);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file(exe), "OLD");
  EXPECT_EQ(swapped_executable_path(kept, 8), exe);
  EXPECT_EQ(swapped_executable_path(kept, 9), std::nullopt);
}

// A rollback keeps the failed build in the folder as kyt.quarantined-<v>
// only while a process besides this one runs it, and no other time; the
// next settle removes it once that process has ended, and nothing names it
// as a way back.
TEST(ReleaseStaging, ARestoreKeepsTheFailedBuildOnlyForAProcessStillRunningIt) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a process runs the failed build" : "nothing runs it");
    testing::TempDir dir;
    const fs::path releases = dir / "releases";
    const fs::path exe = dir / "bin" / "kyt";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    const std::string failed = testing::read_file(exe);
    const fs::path kept = dir.write("bin/kyt.old-8", "OLD");
    const fs::path quarantined = dir / "bin" / "kyt.quarantined-8";
    EXPECT_EQ(quarantined_build_path(exe, 8), quarantined);
    test::FileRunner runner(exe, running);
    if (running) {
      ASSERT_TRUE(runner.running());
    }
    const pid_t child = runner.pid();

    auto restored = restore_swapped_binary(releases, kept, 8);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(testing::read_file(exe), "OLD");
    EXPECT_FALSE(fs::exists(kept));
    ASSERT_EQ(fs::exists(quarantined), running);
    if (!running) continue;
    EXPECT_EQ(testing::read_file(quarantined), failed);
    EXPECT_TRUE(platform::process_runs_file(child, quarantined));
    EXPECT_EQ(quarantined_build_run_by(child, exe), 8u);
    EXPECT_EQ(quarantined_build_run_by(::getpid(), exe), std::nullopt);
    // The settles keep it while the process runs it, then remove it.
    settle_cut_short_apply(releases, exe);
    EXPECT_TRUE(fs::exists(quarantined));
    runner.end();
    settle_cut_short_apply(releases, exe);
    EXPECT_FALSE(fs::exists(quarantined));
    EXPECT_EQ(testing::read_file(exe), "OLD");
  }
}

// A second rollback of release 8 while a process still runs the failed
// build the first one kept leaves that kyt.quarantined-8 as it is (same
// file, same bytes), though the second failed build is run too.
TEST(ReleaseStaging, ASecondRollbackKeepsTheQuarantinedBuildAProcessRuns) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const fs::path exe = dir / "bin" / "kyt";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  const fs::path kept = dir.write("bin/kyt.old-8", "OLD");
  test::FileRunner first(exe);
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(restore_swapped_binary(releases, kept, 8));
  const fs::path quarantined = quarantined_build_path(exe, 8);
  struct stat before {};
  ASSERT_EQ(::stat(quarantined.c_str(), &before), 0);
  const std::string first_bytes = testing::read_file(quarantined);

  // The failed build installed again, other bytes this time, and run.
  fs::remove(exe);
  fs::copy_file("/bin/sleep", exe);
  {
    std::ofstream(exe, std::ios::app) << "second";
  }
  dir.write("bin/kyt.old-8", "OLD");
  test::FileRunner second(exe);
  ASSERT_TRUE(second.running());
  ASSERT_TRUE(restore_swapped_binary(releases, kept, 8));
  struct stat after {};
  ASSERT_EQ(::stat(quarantined.c_str(), &after), 0);
  EXPECT_TRUE(platform::same_file(before, after));
  EXPECT_EQ(testing::read_file(quarantined), first_bytes);
  EXPECT_TRUE(platform::process_runs_file(first.pid(), quarantined));
  EXPECT_EQ(testing::read_file(exe), "OLD");
}

// A rollback whose kept previous build is gone while the installed file is
// still the failed build the staged release signs puts nothing back and
// says so, instead of telling of a restore that did not happen.
TEST(ReleaseStaging, ARestoreWhoseWayBackIsGoneWhileTheFailedBuildIsInstalledFails) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  const std::string failed = "FAILING";
  const std::string set = fmt::format(
      R"({{"version":8,"channel":"stable","expires_at_ms":1,"key_id":"k","artifacts":{{"x86_64-unknown-linux-gnu":{{"artifact_sha256":"{}","brain_ipc_version":1,"broker_resource_abi":1}}}},"product_version":""}})",
      proto::sha256_hex(failed));
  ASSERT_TRUE(stage_update_set(releases, proto::SignedUpdateSet{set, "00"}, {{"x86_64-unknown-linux-gnu", failed}}));
  const fs::path exe = dir.write("bin/kyt", failed);
  const auto restored = restore_swapped_binary(releases, dir / "bin" / "kyt.old-8", 8);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message().find("is gone"), std::string::npos) << restored.error().message();
  EXPECT_EQ(testing::read_file(exe), failed);
  // One that holds another build (put back earlier) is the restore done.
  dir.write("bin/kyt", "OLD");
  EXPECT_TRUE(restore_swapped_binary(releases, dir / "bin" / "kyt.old-8", 8));
}

}  // namespace
}  // namespace kyt::daemon
