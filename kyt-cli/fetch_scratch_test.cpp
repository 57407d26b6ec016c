// Sweeping the scratch files of killed fetches: real files in a temporary
// releases folder, owners that are real processes (this one, and a child
// that has exited).
#include "kyt-cli/fetch_scratch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::TempDir;

TEST(FetchScratch, NameCarriesArtifactAndOwner) {
  // The artifact has dashes of its own, and the owner is still the last part before the suffix.
  EXPECT_EQ(fetch_scratch_path("/r", "kyt-x86_64-unknown-linux-gnu", 4321),
            fs::path("/r/.fetch-kyt-x86_64-unknown-linux-gnu-4321.part"));
}

// Each file varies one thing: its owner, its age, its name or its kind. The sweep must remove
// exactly three of them.
TEST(FetchScratch, SweepRemovesOnlyWhatKilledFetchesLeft) {
  TempDir releases("kyt-fetch-scratch-");
  // One fixed time is used for the file ages and for the sweep, so the margins of minutes below do
  // not depend on how long the test takes.
  const auto now = fs::file_time_type::clock::now();
  const std::uint32_t running = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t dead = kyt::testing::dead_pid();
  const std::uint32_t own = running + 1;  // the sweeping fetch, not yet writing
  const auto scratch = [&](std::string_view artifact, std::uint32_t pid) {
    // The path is built relative to "." because the helper writes inside its own folder;
    // normalising drops the "./" so that paths compare equal later.
    return releases.write(fetch_scratch_path(".", artifact, pid), "partial").lexically_normal();
  };

  const fs::path of_dead = scratch("kyt-linux", dead);
  const fs::path of_own_id = scratch("kyt-linux", own);
  const fs::path of_running = scratch("kyt-linux", running);
  const fs::path of_running_idle = scratch("kyt-macos", running);
  // One minute past the idle limit: removed even though its owner is running. The recent file
  // below is five minutes short of the limit and stays.
  fs::last_write_time(of_running_idle, now - kFetchScratchIdle - std::chrono::minutes(1));
  const fs::path of_running_recent = scratch("kyt-windows", running);
  fs::last_write_time(of_running_recent, now - kFetchScratchIdle + std::chrono::minutes(5));
  // Not scratch files, or not plain files: left alone whatever their owner.
  const fs::path staged = releases.write("update-set.json", "{}");
  const fs::path no_owner = releases.write(".fetch-kyt.part", "x");
  // The number parse stops at the 'x', and an id that is not digits to the end counts as no owner.
  const fs::path bad_owner = releases.write(".fetch-kyt-12x.part", "x");
  // The folder and the link below carry a dead owner's id and a valid scratch name, so only their
  // kind can keep them.
  const fs::path folder = releases / (".fetch-dir-" + std::to_string(dead) + ".part");
  fs::create_directory(folder);
  const fs::path target = releases.write("kept-target", "keep");
  const fs::path link = releases / (".fetch-link-" + std::to_string(dead) + ".part");
  fs::create_symlink(target, link);

  std::vector<fs::path> removed = sweep_fetch_scratch(releases.path(), own, now);
  for (auto& p : removed) p = p.lexically_normal();
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{of_dead, of_own_id, of_running_idle};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  // symlink_status looks at the entry itself, so the kept link is checked as a link and not
  // through its target.
  for (const fs::path& gone : expected) EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  for (const fs::path& kept : {of_running, of_running_recent, staged, no_owner, bad_owner, folder, target, link})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  EXPECT_EQ(kyt::testing::read_file(target), "keep");
}

TEST(FetchScratch, SweepOfMissingFolderRemovesNothing) {
  TempDir home("kyt-fetch-scratch-");
  // A folder that cannot be opened yields an empty result, and the sweep must not create it.
  EXPECT_TRUE(sweep_fetch_scratch(home / "releases", 1, fs::file_time_type::clock::now()).empty());
  EXPECT_FALSE(fs::exists(home / "releases"));
}

}  // namespace
}  // namespace kyt::cli
