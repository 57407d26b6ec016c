#include "kyt-daemon/daemon_hooks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kyt-daemon/install_lock.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/brain_restarts.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/sha256.h"
#include "test-support/eventually.h"
#include "test-support/lock_holder_process.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using kyt::testing::read_file;
using kyt::testing::TempDir;

// ---- brain.ready ----

TEST(BrainReady, GenerationReaderTakesOnlyAnUnsignedInteger) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"pid":1,"generation":5})", 5},
      {R"({"generation":18446744073709551615})", 18446744073709551615ull},
      {R"({"generation":"5"})", std::nullopt},
      {R"({"generation":-1})", std::nullopt},
      {R"({"generation":5.0})", std::nullopt},
      {R"({"generation":18446744073709551616})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"({"pid":1})", std::nullopt},
      {"", std::nullopt},
      {"{\"generation\":5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ready_generation(c.text), c.want) << c.text;
}

TEST(BrainReady, ExeHashIsReturnedUnchanged) {
  EXPECT_EQ(read_ready_exe_hash(R"({"exe_hash":"ABCDEF"})"), "ABCDEF");
  EXPECT_EQ(read_ready_exe_hash(R"({"exe_hash":5})"), std::nullopt);
  EXPECT_EQ(read_ready_exe_hash(R"({"generation":5})"), std::nullopt);
  EXPECT_EQ(read_ready_exe_hash(R"(["exe_hash"])"), std::nullopt);
}

TEST(BrainReady, FileIsCompactInKeyOrder) {
  EXPECT_EQ(brain_ready_text(12, 3, "ab"), R"({"pid":12,"generation":3,"exe_hash":"ab"})");
  EXPECT_EQ(brain_ready_text(12, 3, std::nullopt), R"({"pid":12,"generation":3})");
  TempDir dir;
  const auto path = brain_ready_path_in(dir.path());
  write_brain_ready_at(path, 9, own_executable_sha256());
  EXPECT_EQ(ready_generation_at(path), 9u);
  EXPECT_EQ(read_ready_exe_hash(read_file(path)), own_executable_sha256());
  EXPECT_EQ(ready_generation_at(dir / "missing"), std::nullopt);
}

TEST(BrainReady, Sha256OfBytesAndTheRunningImage) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(own_executable_sha256());
  EXPECT_EQ(*own_executable_sha256(), proto::file_sha256_hex("/proc/self/exe"));
  EXPECT_EQ(&own_executable_sha256(), &own_executable_sha256());  // computed once
}

// ---- applied state and staged digest ----

TEST(AppliedState, RecordsRoundTripWithTheirExactForm) {
  TempDir dir;
  const auto releases = dir / "releases";
  EXPECT_EQ(read_applied_state(releases), std::nullopt);
  ASSERT_TRUE(write_applied_state(releases, AppliedPending{7, "/x/kyt.old", 1000, std::nullopt}));
  EXPECT_EQ(
      read_file(releases / "applied-state.json"),
      R"({"phase":"applied-pending","version":7,"rollback_binary":"/x/kyt.old","candidate_started_ms":1000,"prior_version":null})");
  EXPECT_EQ(read_applied_state(releases), (AppliedRecord{AppliedPending{7, "/x/kyt.old", 1000, std::nullopt}}));
  dir.write("releases/applied-state.json",
            R"({"phase":"applied-pending","version":7,"rollback_binary":"r","candidate_started_ms":1})");
  EXPECT_EQ(read_applied_state(releases), (AppliedRecord{AppliedPending{7, "r", 1, std::nullopt}}));
  dir.write("releases/applied-state.json", R"({"phase":"exploded","version":7})");
  EXPECT_EQ(read_applied_state(releases), std::nullopt);
}

TEST(AppliedState, StagedDigestFollowsVersionAndForm) {
  TempDir dir;
  const auto releases = dir / "releases";
  const auto stage = [&](std::string metadata) {
    json::Value env = json::Value::object();
    env.set("metadata_json", metadata);
    env.set("signature_hex", "00");
    dir.write("releases/release.json", json::to_string_pretty(env));
  };
  EXPECT_EQ(staged_artifact_sha256(releases, 3), std::nullopt);
  stage(
      R"({"version":3,"artifacts":{"x86_64-unknown-linux-gnu":{"artifact_sha256":"ABcd"},"other":{"artifact_sha256":"ff"}}})");
  EXPECT_EQ(staged_artifact_sha256(releases, 3), "abcd");
  EXPECT_EQ(staged_artifact_sha256(releases, 4), std::nullopt);
  stage(R"({"version":3,"artifacts":{"other":{"artifact_sha256":"ff"}}})");
  EXPECT_EQ(staged_artifact_sha256(releases, 3), std::nullopt);
  stage(R"({"version":5,"artifact_sha256":"EE"})");
  EXPECT_EQ(staged_artifact_sha256(releases, 5), "ee");
  stage("not json");
  EXPECT_EQ(staged_artifact_sha256(releases, 5), std::nullopt);
}

// ---- the hooks over a data home ----

TEST(DaemonHooks, BookkeepingFiles) {
  TempDir home;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notices;
  DaemonHooks hooks(home.path(), {}, [&](std::uint64_t q, std::uint64_t r) { notices.emplace_back(q, r); });

  hooks.clear_ready();  // nothing there: nothing happens
  EXPECT_EQ(hooks.ready_generation(), std::nullopt);
  home.write("brain.ready", R"({"pid":1,"generation":4,"exe_hash":"AA"})");
  EXPECT_EQ(hooks.ready_generation(), 4u);
  EXPECT_EQ(hooks.ready_exe_hash(), "AA");
  hooks.clear_ready();
  EXPECT_FALSE(std::filesystem::exists(home / "brain.ready"));

  hooks.mark_applied(8);
  EXPECT_EQ(read_file(home / "releases/applied-state.json"), R"({"phase":"applied","version":8})");
  EXPECT_EQ(read_file(home / "releases/applied.json"), R"({"version":8})");
  EXPECT_EQ(read_file(home / "releases/last-outcome.json"), R"({"outcome":"applied"})");
  // A promoted swap keeps naming the build it kept: the way back stays.
  ASSERT_TRUE(write_applied_state(releases_dir_in(home.path()), AppliedPending{10, "/b/kyt.old-10", 1, 8}));
  hooks.mark_applied(10);
  EXPECT_EQ(read_file(home / "releases/applied-state.json"),
            R"({"phase":"applied","version":10,"rollback_binary":"/b/kyt.old-10"})");
  ASSERT_TRUE(write_applied_state(releases_dir_in(home.path()), AppliedDone{8}));

  const std::string installed = home.write("bin/kyt", "FAILING").string();
  const std::string kept = home.write("bin/kyt.old-9", "OLD").string();
  hooks.roll_back(9, 8, kept, "it was not ready within 30 s");
  // The record names where the previous build lies now, not the kept name
  // it was renamed from.
  EXPECT_EQ(read_file(home / "releases/applied-state.json"),
            fmt::format(R"({{"phase":"rolled-back","quarantine_version":9,"running_version":8,"rollback_binary":"{}"}})",
                        installed));
  EXPECT_EQ(read_file(installed), "OLD");
  EXPECT_FALSE(std::filesystem::exists(kept));
  const auto last = read_last_rollback(releases_dir_in(home.path()));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->version, 9u);
  EXPECT_EQ(last->reason, "it was not ready within 30 s");
  EXPECT_TRUE(last->at_ms && *last->at_ms > 0);
  EXPECT_EQ(notices, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{9, 8}}));
  EXPECT_EQ(hooks.pending_apply(), (AppliedRecord{AppliedRolledBack{9, 8, installed}}));
}

// The rollback of a swapped-in release puts the executable that ran before
// back at its own path, with its mode, before the record says rolled-back;
// a restore that fails leaves the record pending, to be tried again.
TEST(DaemonHooks, RollBackPutsThePreviousExecutableBackInPlace) {
  TempDir home;
  const std::filesystem::path exe = home.write("bin/kyt", "OLD");
  ::chmod(exe.c_str(), 0751);
  const auto releases = releases_dir_in(home.path());
  ASSERT_TRUE(swap_binary(releases, exe, 7, "FAILING", 1));
  const auto pending = std::get<AppliedPending>(*read_applied_state(releases));

  DaemonHooks(home.path(), {}, {}).roll_back(7, 0, home.path() / "elsewhere" / "kyt.old-7", "x");
  EXPECT_EQ(read_file(exe), "FAILING");
  EXPECT_EQ(std::get<AppliedPending>(*read_applied_state(releases)), pending);
  EXPECT_FALSE(is_quarantined(releases, 7));

  DaemonHooks(home.path(), {}, {}).roll_back(7, 0, pending.rollback_binary, "x");
  EXPECT_EQ(read_file(exe), "OLD");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(std::filesystem::exists(pending.rollback_binary));
  EXPECT_TRUE(is_quarantined(releases, 7));
  EXPECT_FALSE(is_quarantined(releases, 8));
}

// A rollback whose record cannot be written (the releases folder cannot
// take it) still puts the previous build back; a later call for the same
// swap records it with the first one's time and reason.
TEST(DaemonHooks, ARollbackRecordedLaterKeepsItsOwnTimeAndReason) {
  TempDir home;
  const std::filesystem::path exe = home.write("bin/kyt", "OLD");
  const auto releases = releases_dir_in(home.path());
  ASSERT_TRUE(swap_binary(releases, exe, 7, "FAILING", 1));
  const auto pending = std::get<AppliedPending>(*read_applied_state(releases));
  const std::filesystem::path aside = home.path() / "releases.aside";
  std::filesystem::rename(releases, aside);
  home.write("releases", "not a folder");

  DaemonHooks hooks(home.path(), {}, {});
  ::testing::internal::CaptureStderr();
  hooks.roll_back(7, 0, pending.rollback_binary, "it was not ready within 30 s");
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("ROLLBACK_RECORD_FAIL: "));
  EXPECT_EQ(read_file(exe), "OLD");
  const std::uint64_t first_done = unix_now_ms();
  while (unix_now_ms() <= first_done) std::this_thread::yield();

  std::filesystem::remove(releases);
  std::filesystem::rename(aside, releases);
  hooks.roll_back(7, 0, pending.rollback_binary, "the previous build was put back before the rollback could be recorded");
  EXPECT_TRUE(is_quarantined(releases, 7));
  const auto last = read_last_rollback(releases);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, "it was not ready within 30 s");
  ASSERT_TRUE(last->at_ms);
  EXPECT_LE(*last->at_ms, first_done);
}

// A rollback whose swap is no longer the pending one (a later apply's
// record, or one of the same release that kept another file) restores
// nothing, records nothing and says so, though its kept file is there.
TEST(DaemonHooks, ARollbackOfAnotherPendingSwapIsSkipped) {
  struct Case {
    std::string name;
    std::uint64_t version;      // what the rollback is for
    std::string kept;           // the file it would put back, relative to the home
    std::string installed;      // the file that would be replaced
    std::string installed_was;  // what that file holds
    std::string said;           // the line, "<home>" standing for the home
  };
  const std::vector<Case> cases = {
      {"a later apply's record", 7, "bin/kyt.old-7", "bin/kyt", "B8",
       "ROLLBACK_SKIPPED: v7 is no longer the pending update (v8 is) \u2014 nothing rolled back\n"},
      {"the same release kept elsewhere", 8, "other/kyt.old-8", "other/kyt", "ELSEWHERE",
       "ROLLBACK_SKIPPED: the pending update v8 keeps its way back as <home>/bin/kyt.old-8, not "
       "<home>/other/kyt.old-8 \u2014 nothing rolled back\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::filesystem::path exe = home.write("bin/kyt", "OLD");
    home.write("other/kyt", "ELSEWHERE");
    home.write("other/kyt.old-8", "KEPT ELSEWHERE");
    const auto releases = releases_dir_in(home.path());
    ASSERT_TRUE(swap_binary(releases, exe, 7, "B7", 1));
    ASSERT_TRUE(swap_binary(releases, exe, 8, "B8", 2));
    const auto record = read_applied_state(releases);
    ASSERT_TRUE(std::filesystem::exists(home.path() / c.kept));

    ::testing::internal::CaptureStderr();
    DaemonHooks(home.path(), {}, {}).roll_back(c.version, 6, (home.path() / c.kept).string(), "x");
    const std::string said = ::testing::internal::GetCapturedStderr();
    std::string expected = c.said;
    for (std::size_t at; (at = expected.find("<home>")) != std::string::npos;)
      expected.replace(at, 6, home.path().string());
    EXPECT_EQ(said, expected);
    EXPECT_EQ(read_file(home.path() / c.installed), c.installed_was);
    EXPECT_TRUE(std::filesystem::exists(home.path() / c.kept));
    EXPECT_EQ(read_applied_state(releases), record);
    EXPECT_FALSE(is_quarantined(releases, c.version));
  }
}

// A rollback takes the install folder's lock before it puts anything back:
// while another home's apply holds it, the rollback waits and the folder
// stays as that apply leaves it; once it lets go, the rollback restores.
TEST(DaemonHooks, ARollbackWaitsForAnApplyThatHoldsTheInstallFolder) {
  TempDir home;
  const std::filesystem::path exe = home.write("bin/kyt", "OLD");
  const auto releases = releases_dir_in(home.path());
  ASSERT_TRUE(swap_binary(releases, exe, 7, "B7", 1));
  auto holder = std::make_unique<kyt::testing::LockHolderProcess>(
      exe.parent_path(), std::vector<std::string>{"/bin/sh", "-c", "read never", "kyt update apply"});
  ASSERT_TRUE(holder->held());
  std::thread rollback([&] {
    DaemonHooks(home.path(), {}, {}).roll_back(7, 6, (exe.parent_path() / "kyt.old-7").string(), "x");
  });
  // The rollback is queued for the folder's lock: /proc/locks lists this
  // process as waiting for it.
  struct stat folder {};
  ASSERT_EQ(::stat(exe.parent_path().c_str(), &folder), 0);
  const std::string waiter = fmt::format("-> FLOCK  ADVISORY  WRITE {} {:02x}:{:02x}:{} ", ::getpid(),
                                         major(folder.st_dev), minor(folder.st_dev), folder.st_ino);
  EXPECT_TRUE(kyt::testing::eventually([&] { return read_file("/proc/locks").find(waiter) != std::string::npos; }))
      << read_file("/proc/locks");
  EXPECT_EQ(read_file(exe), "B7");
  holder.reset();
  rollback.join();
  EXPECT_EQ(read_file(exe), "OLD");
  EXPECT_TRUE(is_quarantined(releases, 7));
}

// A `brain.ready` that cannot be read (a folder in its place) is no marker:
// the trial keeps waiting, nothing is thrown at the supervisor.
TEST(DaemonHooks, AnUnreadableReadyMarkerReadsAsNone) {
  TempDir home;
  home.write("brain.ready/inside", "x");  // a folder that clear_ready cannot remove
  DaemonHooks hooks(home.path(), {}, {});
  hooks.clear_ready();
  EXPECT_EQ(hooks.ready_generation(), std::nullopt);
  EXPECT_EQ(hooks.ready_exe_hash(), std::nullopt);
  EXPECT_EQ(ready_generation_at(home / "brain.ready"), std::nullopt);
}

// A rollback that put the previous build back but could not record it
// leaves a pending record: the installed file's digest tells it apart.
TEST(DaemonHooks, APendingSwapThatIsNoLongerInstalledReadsAsRolledBack) {
  TempDir home;
  const std::filesystem::path exe = home.write("bin/kyt", "OLD");
  const auto releases = releases_dir_in(home.path());
  json::Value envelope = json::Value::object();
  envelope.set("metadata_json", fmt::format(R"({{"version":7,"artifacts":{{"x86_64-unknown-linux-gnu":{{)"
                                            R"("artifact_sha256":"{}"}}}}}})",
                                            sha256_hex(std::string_view("NEW"))));
  envelope.set("signature_hex", "00");
  home.write("releases/release.json", json::to_string_pretty(envelope));
  ASSERT_TRUE(swap_binary(releases, exe, 7, "NEW", 1));
  const auto pending = std::get<AppliedPending>(*read_applied_state(releases));
  DaemonHooks hooks(home.path(), {}, {});
  EXPECT_EQ(hooks.pending_swap(pending), PendingSwap::Landed);
  EXPECT_EQ(installed_applied_state(releases), read_applied_state(releases));
  EXPECT_FALSE(is_quarantined(releases, 7));

  ASSERT_TRUE(restore_swapped_binary(std::nullopt, pending.rollback_binary, 7));  // the record is not written
  EXPECT_EQ(hooks.pending_swap(pending), PendingSwap::Undone);
  EXPECT_EQ(installed_applied_state(releases), (AppliedRecord{AppliedRolledBack{7, 0, exe.string()}}));
  EXPECT_TRUE(is_quarantined(releases, 7));

  // The kept build gone while the candidate is installed: the swap stands.
  home.write("bin/kyt", "NEW");
  EXPECT_EQ(hooks.pending_swap(pending), PendingSwap::Landed);
  // Without a digest signed for that version, only the kept build lying
  // aside tells that the swap stands.
  std::filesystem::remove(releases / "release.json");
  EXPECT_EQ(hooks.pending_swap(pending), PendingSwap::Undone);
  home.write("bin/kyt.old-7", "OLD");
  EXPECT_EQ(hooks.pending_swap(pending), PendingSwap::Landed);
}

// An apply killed after its record and before the new build landed: the kept
// link is the installed file itself (or the installed path is gone, as a
// swap of an older build left it). Nothing was installed: the records read
// as before, nothing is quarantined, and the settling puts it all back.
TEST(DaemonHooks, ASwapCutShortBeforeItLandedReadsAsNothingInstalled) {
  TempDir home;
  const auto releases = releases_dir_in(home.path());
  const std::filesystem::path exe = home.write("bin/kyt", "OLD");
  const std::filesystem::path kept = home.path() / "bin" / "kyt.old-7";
  const AppliedPending pending{7, kept.string(), 1, 6};
  for (const bool installed_gone : {false, true}) {
    SCOPED_TRACE(installed_gone ? "installed path gone" : "kept link");
    ASSERT_TRUE(write_applied_state(releases, pending));
    if (installed_gone) {
      std::filesystem::rename(exe, kept);
    } else {
      std::filesystem::create_hard_link(exe, kept);
    }
    home.write("bin/kyt.tmp.4242-0", "HALF A NEW BUILD");
    home.write("bin/kyt.tmpfile", "not a swap's");
    EXPECT_EQ(DaemonHooks(home.path(), {}, {}).pending_swap(pending), PendingSwap::CutShort);
    EXPECT_EQ(installed_applied_state(releases), (AppliedRecord{AppliedDone{6, std::nullopt}}));
    EXPECT_FALSE(is_quarantined(releases, 7));

    settle_cut_short_apply(releases, exe);
    EXPECT_EQ(read_file(exe), "OLD");
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "bin" / "kyt.tmp.4242-0"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "bin" / "kyt.tmpfile"));
    EXPECT_EQ(read_applied_state(releases), (AppliedRecord{AppliedDone{6, std::nullopt}}));
  }
  // A landed swap is left as it is.
  ASSERT_TRUE(swap_binary(releases, exe, 7, "NEW", 1));
  const auto landed = read_applied_state(releases);
  settle_cut_short_apply(releases, exe);
  EXPECT_EQ(read_applied_state(releases), landed);
  EXPECT_EQ(read_file(kept), "OLD");
  EXPECT_EQ(read_file(exe), "NEW");
}

TEST(DaemonHooks, RestartsAreWrittenUnderTheBrokersIdAndCleared) {
  TempDir home;
  DaemonHooks hooks(home.path(), {}, {});
  hooks.note_restarts(2, 5000, "exit code: 1");
  EXPECT_EQ(read_brain_restarts(brain_restarts_path_in(home.path())),
            (BrainRestarts{static_cast<std::uint64_t>(::getpid()), 2, 5000, "exit code: 1"}));
  hooks.note_restarts(0, 0, "");
  EXPECT_FALSE(std::filesystem::exists(brain_restarts_path_in(home.path())));
  home.write("brain.restarts", R"({"broker_pid":1,"count":"2","since_ms":5,"last":""})");
  EXPECT_EQ(read_brain_restarts(brain_restarts_path_in(home.path())), std::nullopt);
}

TEST(DaemonHooks, StalledControllerCheck) {
  TempDir home;
  EXPECT_TRUE(DaemonHooks(home.path(), {}, {}).no_stalled_controller());
  EXPECT_FALSE(DaemonHooks(home.path(), [] { return true; }, {}).no_stalled_controller());
  EXPECT_TRUE(DaemonHooks(home.path(), [] { return false; }, {}).no_stalled_controller());
}

}  // namespace
}  // namespace kyt::daemon
