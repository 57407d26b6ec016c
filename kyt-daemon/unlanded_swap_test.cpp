#include "kyt-daemon/unlanded_swap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/install_lock.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/sha256.h"
#include "kyt-daemon/file_runner_test_support.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using kyt::testing::TempDir;

// Two data homes, c and d, whose applies go to one install folder.
struct TwoHomes {
  TempDir dir;
  fs::path c = dir / "c" / "releases";
  fs::path d = dir / "d" / "releases";
  fs::path exe = dir.write("bin/kyt", "OLD");

  // Stages, in `releases`, release `version` signed for `bytes`.
  void stage(const fs::path& releases, std::uint64_t version, std::string_view bytes) const {
    json::Value envelope = json::Value::object();
    envelope.set("metadata_json", fmt::format(R"({{"version":{},"artifacts":{{"{}":{{"artifact_sha256":"{}"}}}}}})",
                                              version, proto::kPlatformTriple, proto::sha256_hex(bytes)));
    envelope.set("signature_hex", "00");
    dir.write(fs::relative(releases, dir.path()) / "release.json", json::to_string_pretty(envelope));
  }
  fs::path kept(std::uint64_t version) const { return dir / "bin" / fmt::format("kyt.old-{}", version); }
  AppliedPending pending_of_c() const { return std::get<AppliedPending>(*read_applied_state(c)); }
};

// What became of c's swap to release 9 is told from the files and d's
// record, in each way it can end up not installed.
TEST(UnlandedSwap, WhatBecameOfASwapIsToldFromTheFilesAndTheOtherHomesRecords) {
  const std::string d_home = "another data home that runs this kyt (";
  struct Case {
    const char* name;
    UnlandedSwap::Kind kind;
    std::string text;  // after "release 9 " or "the apply of release 9 "
  };
  const Case cases[] = {
      {"killed before its build landed", UnlandedSwap::Kind::CutShort,
       "the apply of release 9 ended before it installed the new build \u2014 the previous build is still installed"},
      {"landed, then d installed over it", UnlandedSwap::Kind::Replaced,
       "release 9 was installed, but " + d_home + "{d}) installed release 6 in this folder over it before its trial"},
      {"killed, then d installed", UnlandedSwap::Kind::AnotherHomeInstalled,
       "release 9 is not installed: " + d_home + "{d}) installed release 6 in this folder before its trial"},
      {"landed, then another build put there", UnlandedSwap::Kind::Unknown,
       "release 9 is not installed: the installed kyt is another build, which no data home's update record names "
       "(put there by hand)"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    TwoHomes homes;
    homes.stage(homes.c, 9, "C9");
    homes.stage(homes.d, 6, "D6");
    const bool cut = one.kind == UnlandedSwap::Kind::CutShort || one.kind == UnlandedSwap::Kind::AnotherHomeInstalled;
    if (cut) {
      ASSERT_TRUE(note_install_home(homes.exe, homes.c));
      ASSERT_TRUE(write_applied_state(homes.c, AppliedPending{9, homes.kept(9).string(), 1, std::nullopt}));
      fs::create_hard_link(homes.exe, homes.kept(9));
    } else {
      ASSERT_TRUE(swap_binary(homes.c, homes.exe, 9, "C9", 1));
    }
    if (one.kind == UnlandedSwap::Kind::Replaced || one.kind == UnlandedSwap::Kind::AnotherHomeInstalled) {
      ASSERT_TRUE(swap_binary(homes.d, homes.exe, 6, "D6", 2));
    }
    if (one.kind == UnlandedSwap::Kind::Unknown) homes.dir.write("bin/kyt", "HAND");
    const AppliedPending pending = homes.pending_of_c();
    ASSERT_EQ(pending_swap_state(homes.c, pending), PendingSwap::CutShort);

    const UnlandedSwap why = unlanded_swap(homes.c, pending);
    EXPECT_EQ(why.kind, one.kind);
    EXPECT_EQ(unlanded_swap_text(homes.c, pending, why),
              fmt::format(fmt::runtime(one.text), fmt::arg("d", (homes.dir / "d").string())));

    // The settle drops the record, says what happened, and the last event
    // reads as the release staged and not applied.
    ASSERT_EQ(read_last_outcome(homes.c), cut ? std::nullopt : std::optional<std::string>("apply-pending"));
    const auto dropped = settle_cut_short_apply(homes.c, homes.exe);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->why.kind, one.kind);
    EXPECT_EQ(read_applied_state(homes.c), std::nullopt);
    EXPECT_EQ(read_last_outcome(homes.c), "staged");
    const std::string line = dropped_pending_line(homes.c, *dropped);
    if (one.kind == UnlandedSwap::Kind::CutShort) {
      EXPECT_EQ(line, "UPDATE_SETTLED: the apply of release 9 ended before it installed the new build \u2014 the "
                      "previous build is installed; its trial is dropped; `kyt update apply` installs it.");
    } else {
      EXPECT_EQ(line, fmt::format("UPDATE_SETTLED: {}; its trial is dropped \u2014 `kyt update apply` would install "
                                  "release 9 over it again.",
                                  unlanded_swap_text(homes.c, pending, why)));
    }
    // Settled once: nothing more to drop.
    EXPECT_FALSE(settle_cut_short_apply(homes.c, homes.exe));
  }
}

// The other home that installed the build the folder holds is found by
// the digest its promoted record keeps or its staged release signs, and,
// for a pending swap of it that landed, also once that home staged a newer
// release (whose digest is another); a build no record names is nobody's.
TEST(UnlandedSwap, TheHomeThatInstalledTheFoldersBuildIsFoundFromItsRecord) {
  TwoHomes homes;
  homes.stage(homes.d, 6, "D6");
  ASSERT_TRUE(note_install_home(homes.exe, homes.c));
  ASSERT_TRUE(swap_binary(homes.d, homes.exe, 6, "D6", 1));
  const auto found = [&] {
    const auto other = other_home_that_installed(homes.exe, homes.c);
    return other ? std::optional<std::pair<fs::path, std::uint64_t>>({other->releases, other->version}) : std::nullopt;
  };
  const std::optional<std::pair<fs::path, std::uint64_t>> d_six{{homes.d, 6}};
  EXPECT_EQ(found(), d_six);  // pending, by the staged digest
  homes.stage(homes.d, 7, "D7");
  EXPECT_EQ(found(), d_six);  // pending and landed, the staged release moved on
  EXPECT_EQ(other_home_that_installed(homes.exe, homes.d), std::nullopt);  // not a home's own
  ASSERT_TRUE(write_applied_state(homes.d, AppliedDone{6, proto::sha256_hex(std::string_view("D6")),
                                                       homes.kept(6).string()}));
  EXPECT_EQ(found(), d_six);  // promoted, by its recorded digest
  homes.dir.write("bin/kyt", "HAND");
  EXPECT_EQ(found(), std::nullopt);
}

// A swap that landed is nothing a settle drops: its record and last event
// stay.
TEST(UnlandedSwap, ALandedSwapIsNotDropped) {
  TwoHomes homes;
  homes.stage(homes.c, 9, "C9");
  ASSERT_TRUE(swap_binary(homes.c, homes.exe, 9, "C9", 1));
  const auto record = read_applied_state(homes.c);
  EXPECT_FALSE(settle_cut_short_apply(homes.c, homes.exe));
  EXPECT_EQ(read_applied_state(homes.c), record);
  EXPECT_EQ(read_last_outcome(homes.c), "apply-pending");
}

// c's promoted release 5 was replaced by d's release 6: c's apply of
// release 5 again replaces c's own promoted way back instead of refusing it
// as another home's, and what it advises holds in each state.
TEST(UnlandedSwap, ReinstallingAReleaseAnotherHomeReplacedRunsAsAdvised) {
  TwoHomes homes;
  homes.stage(homes.c, 5, "C5");
  homes.stage(homes.d, 6, "D6");
  ASSERT_TRUE(swap_binary(homes.c, homes.exe, 5, "C5", 1));
  ASSERT_TRUE(write_applied_state(homes.c, AppliedDone{5, proto::sha256_hex(std::string_view("C5")),
                                                       homes.kept(5).string()}));
  ASSERT_TRUE(swap_binary(homes.d, homes.exe, 6, "D6", 2));
  EXPECT_EQ(set_aside_refusal(homes.c, homes.exe, 5), std::nullopt);
  EXPECT_EQ(reinstall_advice(homes.c, homes.exe, 5, true),
            " \u2014 `kyt update apply` would install release 5 over it again.");
  ASSERT_TRUE(swap_binary(homes.c, homes.exe, 5, "C5", 3));
  EXPECT_EQ(read_file(homes.exe), "C5");
  EXPECT_EQ(read_file(homes.kept(5)), "D6");
  EXPECT_EQ(read_file(homes.kept(6)), "C5");  // d's way back stays
}

// A kept build at the name a reinstall takes that another process runs
// stops that apply: the advice says so and names the process, as the
// apply's refusal would.
TEST(UnlandedSwap, AReinstallThatAProcessStopsIsNotAdvised) {
  TwoHomes homes;
  homes.stage(homes.c, 9, "C9");
  fs::copy_file("/bin/sleep", homes.kept(9));
  test::FileRunner runner(homes.kept(9));
  ASSERT_TRUE(runner.running());
  const pid_t child = runner.pid();
  const std::string refusal = fmt::format("{} is a previous build that process {} (sleep 30) still runs (the daemon "
                                          "of another data home, or a kyt command started from it); it is not replaced",
                                          homes.kept(9).string(), child);
  EXPECT_EQ(set_aside_refusal(homes.c, homes.exe, 9), refusal);
  EXPECT_EQ(reinstall_advice(homes.c, homes.exe, 9, true),
            fmt::format(" \u2014 `kyt update apply` cannot install release 9 over it again now: {}.", refusal));
  EXPECT_EQ(reinstall_advice(homes.c, homes.exe, 9, false),
            fmt::format("; `kyt update apply` cannot install release 9 now: {}.", refusal));
  const auto swapped = swap_binary(homes.c, homes.exe, 9, "C9", 1);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "step current binary aside: " + refusal);
}

}  // namespace
}  // namespace kyt::daemon
