#include "kyt/self_update/apply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/release_metadata.h"
#include "kyt-proto/sha256.h"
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

}  // namespace
}  // namespace kyt::cli
