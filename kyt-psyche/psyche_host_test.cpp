/*
 * Tests a psyche host from building it out of manifest text to running turns and echo roles with
 * it. The base fixture writes an info.json for an endpoint and builds hosts for the id ag; the
 * loop and echo suites derive from it. Manifest tests edit manifest.toml between refreshes, the
 * deadline tests replace real time by a clock that moves when the loop sleeps or a turn ends, and
 * the echo tests run small shell scripts and read the drop they leave.
 */
#include "kyt-psyche/psyche_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kyt-psyche/deadline_loop.h"
#include "kyt-psyche/echo_commune.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/fifo_reader_guard.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::psyche {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;

// Ends inside the [adapter] table, so text appended to it has to open a table of its own or its
// keys would land in [adapter].
constexpr std::string_view kHead = "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n";

// A parse failure is recorded as a test failure and an empty manifest returned, so the caller goes
// on without dereferencing an error.
runtime::Manifest manifest(std::string_view body) {
  auto m = runtime::parse_manifest(std::string(kHead) + std::string(body));
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : runtime::Manifest{};
}

using kyt::testing::write_file;

class PsycheHostTest : public kyt::testing::KytTest {
 protected:
  kyt::testing::ScopedEnv scope = kyt.enter();
  kyt::testing::TempDir dir;

  // `extra` goes in just before the closing brace, so it has to start with a comma; a second call
  // for the same id replaces the record.
  void perch(std::string_view id, std::string_view extra = "") {
    write_file(store::perch_dir(id) / "info.json",
               std::string(R"({"id":")") + std::string(id) +
                   R"(","started":"1","pid":0,"session_id":"s","state":"live_agent")" + std::string(extra) + "}");
  }
  std::optional<PsycheHost> host(std::string_view roles, std::optional<std::string> adapter_dir = std::nullopt) {
    return build_psyche_host(manifest(roles), "ag", store::DaemonConfig{}, adapter_dir);
  }
};

// TOML allows [session] to follow its own subtable, which lets the tests append [session] keys
// after this text.
constexpr std::string_view kPsyche = "[session.psyche_init]\ncommand = \"true\"\n";

TEST_F(PsycheHostTest, OnlyAManifestWithPsycheInitGetsAHost) {
  EXPECT_FALSE(host("[session.psyche_resume]\ncommand = \"true\"\n"));
  EXPECT_FALSE(psyche_host_for_shutdown(std::nullopt, "ag", std::nullopt));
  auto h = host(std::string(kPsyche) + "[session]\ncommune_dir = \"drops\"\nsignoff_dir = \"/abs/off\"\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->commune_dir, fs::path("drops"));
  EXPECT_EQ(h->signoff_dir, fs::path("/abs/off"));
  EXPECT_EQ(h->pulse_period_ms(), 5000u);
  perch("ag", R"(,"home_subnet":"lab")");
  auto keys = base_role_substitutions(*h, std::nullopt);
  EXPECT_EQ(keys.count("session_id"), 0u);
  EXPECT_EQ(keys.at("id"), "ag");
  EXPECT_EQ(keys.at("subnet"), "lab");
  EXPECT_EQ(base_role_substitutions(*h, "sid").at("session_id"), "sid");
}

TEST_F(PsycheHostTest, EditedManifestIsAdoptedOnlyOnceItParses) {
  const fs::path adapter = dir.path() / "adapter";
  const std::string v1 = std::string(kHead) + std::string(kPsyche) + "[session]\ncommune_dir = \"one\"\n";
  write_file(adapter / "manifest.toml", v1);
  auto h = host(std::string(kPsyche) + "[session]\ncommune_dir = \"one\"\n", adapter.string());
  ASSERT_TRUE(h);
  std::optional<std::string> hash = hash_manifest_file(*h);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 64u);

  const std::optional<std::string> first = hash;
  write_file(adapter / "manifest.toml", "[adapter\nbroken");
  refresh_manifest_if_changed(*h, hash);
  // The second refresh of the same broken text must leave the hash alone as well: once recorded,
  // the broken text would count as current.
  refresh_manifest_if_changed(*h, hash);
  EXPECT_EQ(h->manifest->read().session.commune_dir, "one");
  EXPECT_EQ(hash, first);
  write_file(adapter / "manifest.toml", "\xff\xfe");
  refresh_manifest_if_changed(*h, hash);
  EXPECT_EQ(hash, first);

  const std::string v2 = std::string(kHead) + std::string(kPsyche) + "[session]\ncommune_dir = \"two\"\n";
  write_file(adapter / "manifest.toml", v2);
  refresh_manifest_if_changed(*h, hash);
  EXPECT_EQ(h->manifest->read().session.commune_dir, "two");
  // The runner keeps a manifest of its own, so both cells are checked for the new folder.
  EXPECT_EQ(read_shared_snapshot(*h).manifest().session.commune_dir, "two");
  EXPECT_EQ(read_shared_snapshot(*h).adapter_dir(), adapter);
  EXPECT_EQ(hash, hash_manifest_file(*h));

  // Without a folder nothing is hashed or refreshed.
  auto bare = host(std::string(kPsyche));
  std::optional<std::string> none;
  EXPECT_FALSE(hash_manifest_file(*bare));
  refresh_manifest_if_changed(*bare, none);
  EXPECT_FALSE(none);
}

// A manifest swapped for a FIFO is skipped at once, never waited on: the
// deadline loop that reads it must not stall.
TEST_F(PsycheHostTest, ManifestTurnedIntoAFifoIsNotWaitedOn) {
  const fs::path adapter = dir.path() / "adapter";
  write_file(adapter / "manifest.toml", std::string(kHead) + std::string(kPsyche));
  auto h = host(std::string(kPsyche) + "[session]\ncommune_dir = \"one\"\n", adapter.string());
  ASSERT_TRUE(h);
  std::optional<std::string> hash = hash_manifest_file(*h);
  ASSERT_TRUE(hash);
  const std::optional<std::string> first = hash;
  fs::remove(adapter / "manifest.toml");
  // Opening a FIFO for reading blocks by default until some writer opens it.
  ASSERT_EQ(::mkfifo((adapter / "manifest.toml").c_str(), 0600), 0);
  EXPECT_TRUE(kyt::testing::returns_without_fifo_writer(adapter / "manifest.toml",
                                                        [&] { EXPECT_FALSE(hash_manifest_file(*h)); }));
  EXPECT_TRUE(kyt::testing::returns_without_fifo_writer(adapter / "manifest.toml",
                                                        [&] { refresh_manifest_if_changed(*h, hash); }));
  EXPECT_EQ(hash, first);
  EXPECT_EQ(h->manifest->read().session.commune_dir, "one");
}

TEST_F(PsycheHostTest, StaleSignoffDropIsSweptWhereTheTurnLooks) {
  const fs::path cwd = dir.path() / "proj";
  auto h = host(std::string(kPsyche) + "[session]\nsignoff_dir = \"off\"\n");
  ASSERT_TRUE(h);
  // No cwd yet: nothing is resolved, nothing removed (not even under the
  // process's own folder).
  perch("ag");
  // Bait for a wrong lookup: a relative folder taken as it is would resolve to exactly this file.
  write_file(fs::current_path() / "off" / "ag-signoff.md", "bye");
  discard_stale_signoff_drop(*h);
  EXPECT_TRUE(fs::exists(fs::current_path() / "off" / "ag-signoff.md"));
  fs::remove_all(fs::current_path() / "off");

  // The same host now finds the folder, which shows that the cwd is read at the call and not kept
  // from building.
  perch("ag", R"(,"cwd":")" + cwd.string() + "\"");
  write_file(cwd / "off" / "ag-signoff.md", "bye");
  ::testing::internal::CaptureStderr();
  discard_stale_signoff_drop(*h);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(cwd / "off" / "ag-signoff.md"));
  EXPECT_NE(err.find("SIGNOFF_SWEEP"), std::string::npos) << err;
}

// A clock whose sleeps move time forward.
struct FakeClock {
  std::uint64_t now = 0;
  // The functions capture `this`, so the FakeClock has to outlive the PulseClock; a sleep returns
  // at once and ignores the stop flag.
  PulseClock clock() {
    return PulseClock{[this] { return now; },
                      [this](std::chrono::milliseconds d, const StopFlag&) { now += d.count(); }};
  }
};

TEST(DeadlineGrid, FirstAndNextDeadlines) {
  // Grid slots are 1000, 6000, 11000, 16000: the first not before 12340 is 16000, and a start
  // exactly on a slot takes that slot.
  EXPECT_EQ(first_deadline(1000, 5000, 12340), 16000u);
  EXPECT_EQ(first_deadline(1000, 5000, 16000), 16000u);
  EXPECT_EQ(first_deadline(1000, 5000, 500), 1000u);
  EXPECT_EQ(next_deadline(1000, 5000, 16000, 23100), 26000u);
  EXPECT_EQ(next_deadline(1000, 5000, 16000, 16000), 21000u);
  // Unlike for the first deadline, a slot equal to the current time counts as passed: at 21000 the
  // next one is 26000.
  EXPECT_EQ(next_deadline(1000, 5000, 16000, 21000), 26000u);
  // The period is 2^63 - 1, so two periods after the anchor is 1 + 2^64 - 2 = 2^64 - 1, the
  // largest value that still fits.
  EXPECT_EQ(first_deadline(1, ~std::uint64_t{0} / 2, ~std::uint64_t{0} - 5), ~std::uint64_t{0});
}

class DeadlineLoop : public PsycheHostTest {
 protected:
  // Runs turns until `turns` have run; each turn ends at the time given.
  std::vector<std::uint64_t> run(proto::BrainStartReason reason, std::uint64_t start,
                                 std::vector<std::uint64_t> turn_ends, std::vector<TurnVerdict> verdicts = {}) {
    auto h = host(std::string(kPsyche));
    FakeClock fake{start};
    StopFlag stop;
    std::vector<std::uint64_t> starts;
    PsycheTurnFn turn = [&](const PsycheHost&, std::string_view sid) -> std::expected<PsycheTurnOutcome, std::string> {
      EXPECT_EQ(sid, "sess");
      starts.push_back(fake.now);
      const std::size_t i = starts.size() - 1;
      // An end that is not later than now leaves the clock alone, so 0 stands for a turn that
      // takes no time.
      if (i < turn_ends.size() && turn_ends[i] > fake.now) fake.now = turn_ends[i];
      // The length of `turn_ends` sets the number of turns; the flag is raised inside the last
      // one, before the loop can sleep again.
      if (starts.size() >= turn_ends.size()) stop.set();
      PsycheTurnOutcome out;
      if (i < verdicts.size()) out.verdict = verdicts[i];
      return out;
    };
    run_deadline_loop(*h, "sess", reason, stop, turn, fake.clock());
    return starts;
  }
};

TEST_F(DeadlineLoop, UpdateStartKeepsTheStoredGridAndSkipsMissedSlots) {
  ASSERT_TRUE(proto::write_deadline_anchor("sess", 5000, proto::BrainStartReason::Cold, 1000));
  // On the stored grid the first turn starts at 16000 and ends at 23100, so the slot 21000 is
  // dropped and not made up for.
  EXPECT_EQ(run(proto::BrainStartReason::Update, 12340, {23100, 26000}), (std::vector<std::uint64_t>{16000, 26000}));
  // A cold start anchors a new grid at its own start.
  EXPECT_EQ(run(proto::BrainStartReason::Cold, 12340, {0, 0}), (std::vector<std::uint64_t>{12340, 17340}));
  EXPECT_EQ(proto::read_deadline_anchor(*proto::deadline_anchor_path("sess")),
            (proto::DeadlineAnchor{12340, 5000}));
}

TEST_F(DeadlineLoop, RunTurnsCountStrikesAndNotRunTurnsDoNot) {
  perch("ag");
  const TurnVerdict fail{TurnVerdict::Kind::Failed, "turn: x"};
  const TurnVerdict not_run{};
  ::testing::internal::CaptureStderr();
  // The turn that did not run sits between failures: it adds no strike and does not reset the
  // count, so the three failures give 1, 2 and 3.
  run(proto::BrainStartReason::Cold, 100, {0, 0, 0, 0}, {fail, not_run, fail, fail});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PSYCHE_TURN_FAIL:ag (strike 1/3): turn: x\nPSYCHE_TURN_FAIL:ag (strike 2/3): turn: x\n"
            "PSYCHE_TURN_FAIL:ag (strike 3/3): turn: x\n");
  EXPECT_TRUE(store::read_info_json(store::perch_dir("ag"))->psyche_host_error);
}

class EchoCommuneRun : public PsycheHostTest {};

TEST_F(EchoCommuneRun, SkipsAreSilentAfterTheirFirstLine) {
  // The first lines of earlier runs of this test in this process are
  // forgotten.
  forget_warnings();
  // No commune folder: success and silence even without the role.
  auto plain = host(std::string(kPsyche));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_echo_commune(*plain, "s"));
  // Another id than above, since the warning is printed once per endpoint; the absolute folder
  // resolves, which leaves the missing role as the reason to skip.
  auto no_role = build_psyche_host(manifest(std::string(kPsyche) + "[session]\ncommune_dir = \"/tmp/x\"\n"),
                                   "norole", store::DaemonConfig{}, std::nullopt);
  EXPECT_TRUE(run_echo_commune(*no_role, "s"));
  EXPECT_TRUE(run_echo_commune(*no_role, "s"));
  const fs::path script = dir.write("summary.sh", "echo summary\n");
  auto relative = build_psyche_host(
      manifest(std::string(kPsyche) + "[session]\ncommune_dir = \"drops\"\n[session.echo_commune]\ncommand = \"sh " +
               script.string() + "\"\n"),
      "rel", store::DaemonConfig{}, std::nullopt);
  perch("rel");
  EXPECT_TRUE(run_echo_commune(*relative, "s"));
  EXPECT_TRUE(run_echo_commune(*relative, "s"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ECHO_ROLE_ABSENT:norole: manifest declares no [session.echo_commune] role \u2014 commune-sync skipped "
            "(the role is optional)\n"
            "ECHO_COMMUNE_SKIP:rel: relative commune dir drops has no endpoint cwd to resolve against \u2014 echo "
            "commune skipped until bind records a cwd\n");

  // Once bind records a cwd the folder is taken under it, and the role runs
  // there.
  const fs::path cwd = dir.path() / "proj";
  // The drops folder below it is not created here; the run has to make it.
  fs::create_directories(cwd);
  perch("rel", R"(,"cwd":")" + cwd.string() + "\"");
  auto ran = run_echo_commune(*relative, "s");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(read_file(cwd / "drops" / "rel-commune.md"), "Source: echo-commune\nsummary\n");
}

TEST_F(EchoCommuneRun, SuccessClearsARecordedErrorUnlessTheTurnFailed) {
  const fs::path drops = dir.path() / "drops";
  // cat passes standard input through, so the drop shows the history lines the role was given,
  // followed by the filled-in arguments.
  const fs::path script = dir.write("echo.sh", "cat; echo id=$1 sid=$2\n");
  auto h = host(std::string(kPsyche) + "[session]\ncommune_dir = \"" + drops.string() +
                "\"\n[session.echo_commune]\ncommand = \"sh " + script.string() + " {id} {session_id}\"\n"
                "[history]\nstrategy = \"native\"\n");
  ASSERT_TRUE(h);
  perch("ag");
  write_file(store::perch_dir("ag") / "history.log", "line one\nline two\n");
  ASSERT_TRUE(store::set_info_psyche_host_error(store::perch_dir("ag"), "old"));
  // Has to come before the clearing run, which removes the recorded error whose survival is
  // checked here.
  auto kept = run_echo_commune(*h, "sid", EchoClearsError::No);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(store::read_info_json(store::perch_dir("ag"))->psyche_host_error);
  ASSERT_TRUE(run_echo_commune(*h, "sid"));
  EXPECT_FALSE(store::read_info_json(store::perch_dir("ag"))->psyche_host_error);
  // The source line comes first, then the echoed history, then the arguments. This is the second
  // run's drop and holds nothing of the first, so a drop is replaced and not appended to.
  EXPECT_EQ(read_file(drops / "ag-commune.md"), "Source: echo-commune\nline one\nline two\nid=ag sid=sid\n");

  // Without a session id the role's {session_id} cannot be filled.
  auto r = run_echo_commune(*h, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("echo-commune spawn failed: ")) << r.error();
}

}  // namespace
}  // namespace kyt::psyche
