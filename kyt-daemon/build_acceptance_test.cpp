#include "kyt-daemon/build_acceptance.h"

#include <gtest/gtest.h>

#include "kyt-daemon/release_applied_state.h"
#include "kyt-proto/sha256.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

// The installed build is accepted when it is the build the daemon runs or
// the one this home's record promoted; another build, which no record of
// this home names and no trusted key signs, is not.
TEST(BuildAcceptance, OnlyTheRunningBuildOrOneThisHomesRecordNamesIsAccepted) {
  testing::TempDir dir;
  const fs::path releases = dir / "releases";
  fs::create_directories(releases);
  const fs::path running = dir.write("running", "BUILD-A");
  const fs::path keys = dir / "release-keys.json";
  struct Case {
    const char* what;
    std::string installed;
    std::optional<std::string> promoted;
    bool accepted;
  };
  for (const Case& c : {Case{"the build the daemon runs", "BUILD-A", std::nullopt, true},
                        Case{"the build this home promoted", "BUILD-B", proto::sha256_hex("BUILD-B"), true},
                        Case{"another build", "BUILD-C", proto::sha256_hex("BUILD-B"), false},
                        Case{"another build, no record", "BUILD-C", std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    fs::remove(releases / "applied-state.json");
    if (c.promoted) {
      ASSERT_TRUE(write_applied_state(releases, AppliedDone{5, c.promoted}, true));
    }
    const fs::path exe = dir.write("bin/kyt", c.installed);
    EXPECT_EQ(home_accepts_build(releases, keys, exe, running), c.accepted);
  }
  EXPECT_FALSE(home_accepts_build(releases, keys, dir / "bin" / "missing", running));
}

}  // namespace
}  // namespace kyt::daemon
