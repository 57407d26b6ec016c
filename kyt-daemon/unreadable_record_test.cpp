// A data home listed in an install folder whose update record this process
// may not read (another user's): what it names is not known, so it keeps
// every build in the folder and holds off this user's applies, just as a
// trial of its own would. Checked on the real kernel: a child that dropped
// root for nobody looks at a record of root's in a 0700 folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/shared_folder.h"
#include "test-support/as_unprivileged_user.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

// What this process makes of the folder of `exe` for the home `releases`:
// the homes it cannot read, what holds `aside`, whether the removal of the
// unpinned kept builds leaves `aside`, whether the home `other` stays
// listed, and whether an apply is refused naming it.
std::string judged(const fs::path& releases, const fs::path& exe, const fs::path& aside, const fs::path& other) {
  std::string hidden;
  for (const auto& home : unreadable_homes(exe, releases)) hidden += (hidden.empty() ? "" : ",") + home.string();
  const bool held = kept_build_hold(releases, exe, aside).use == KeptBuildUse::AnotherHomesRecord;
  remove_unpinned_kept_builds(exe, {});
  const auto homes = noted_install_homes(exe);
  const bool listed = std::find(homes.begin(), homes.end(), other.string()) != homes.end();
  const auto refusal = shared_folder_refusal(releases, exe);
  const bool refused =
      refusal && refusal->find("cannot read (" + other.parent_path().string() + ")") != std::string::npos;
  return fmt::format("hidden:{} held:{} kept:{} listed:{} refused:{}", hidden, held, fs::exists(aside), listed,
                     refused);
}

TEST(UnreadableRecord, KeepsEveryBuildAndHoldsOffAnApplyUntilItCanBeRead) {
  const auto nobody = testing::nobody_ids();
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and nobody to make a record another user cannot read";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // d is root's home (0700); c is nobody's, as is the folder both run.
  const fs::path d = dir / "d" / "releases";
  const fs::path c = dir / "c" / "releases";
  // A name no other process's program name starts with: a hidden process
  // whose argv[0] shares a build's stem counts as running it.
  const std::string name = "unread" + std::to_string(::getpid());
  const fs::path exe = dir.write("bin/" + name, "B4");
  const fs::path aside = dir.write("bin/" + name + ".old-3", "B2");
  fs::create_directories(d);
  fs::create_directories(c);
  ASSERT_TRUE(write_applied_state(d, AppliedDone{5, std::nullopt}));  // names no way back
  ASSERT_EQ(::chmod((dir / "d").c_str(), 0700), 0);
  ASSERT_TRUE(note_install_home(exe, d));
  ASSERT_TRUE(note_install_home(exe, c));
  for (const fs::path& p : {dir / "c", c, dir / "bin", exe, aside, install_homes_file(exe)})
    ASSERT_EQ(::chown(p.c_str(), nobody->first, nobody->second), 0) << p;

  const auto as_nobody = testing::as_unprivileged_user([&] { return judged(c, exe, aside, d); });
  ASSERT_TRUE(as_nobody.has_value()) << "the unprivileged child gave no answer";
  EXPECT_EQ(*as_nobody, fmt::format("hidden:{} held:true kept:true listed:true refused:true", d.string()));
  EXPECT_EQ(testing::read_file(aside), "B2");

  // Read, the same record names nothing: the build is free and goes, d is
  // dropped from the list, and nothing holds off an apply.
  EXPECT_EQ(judged(c, exe, aside, d), "hidden: held:false kept:false listed:false refused:false");
}

}  // namespace
}  // namespace kyt::daemon
