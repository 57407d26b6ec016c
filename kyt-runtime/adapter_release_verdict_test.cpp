/*
 * Checks the exact text of debug() for each kind of verdict, then the verdicts of a section filled
 * in step by step. The first two tests build ReleaseVerdict values by hand, since
 * verify_adapter_release never returns a verified one and its only rejection is Malformed. The
 * last test goes through verify_adapter_release and compares the text, so it covers both the
 * choice and the printing.
 */
#include "kyt-runtime/adapter_release_verdict.h"

#include <gtest/gtest.h>

namespace kyt::runtime {
namespace {

using Err = proto::ReleaseVerifyError;

ReleaseVerdict rejected(Err error) {
  ReleaseVerdict v;
  v.kind = ReleaseVerdict::Kind::rejected;
  v.error = std::move(error);
  return v;
}

TEST(ReleaseVerdictText, EveryVariantInDebugNotation) {
  struct Case {
    ReleaseVerdict verdict;
    std::string text;
  };
  // Left untouched, a verdict prints as Skipped(NoAvenue): both kind and reason come from the
  // member initialisers.
  ReleaseVerdict skipped;
  ReleaseVerdict delegate;
  delegate.kind = ReleaseVerdict::Kind::delegate;
  delegate.command = "gh release \"x\"";
  ReleaseVerdict gh = skipped;
  gh.reason = SkipReason::GhReleaseManaged;
  const Case cases[] = {
      {skipped, "Skipped(NoAvenue)"},
      {gh, "Skipped(GhReleaseManaged)"},
      {delegate, R"(Delegate("gh release \"x\""))"},
      {rejected({Err::Malformed{"bad \"quote\" and \\ \n\t\r"}}),
       R"(Rejected(Malformed("bad \"quote\" and \\ \n\t\r")))"},
      {rejected({Err::UnknownKey{"k1"}}), R"(Rejected(UnknownKey("k1")))"},
      {rejected({Err::RevokedKey{"k2"}}), R"(Rejected(RevokedKey("k2")))"},
      {rejected({Err::BadSignature{}}), "Rejected(BadSignature)"},
      {rejected({Err::ChannelMismatch{"stable", "beta"}}),
       R"(Rejected(ChannelMismatch { pinned: "stable", got: "beta" }))"},
      {rejected({Err::Expired{5, 4}}), "Rejected(Expired { now_ms: 5, expires_at_ms: 4 })"},
      {rejected({Err::Rollback{9, 3}}), "Rejected(Rollback { current: 9, candidate: 3 })"},
      {rejected({Err::ArtifactMismatch{"AB", "ab\x01"}}),
       R"(Rejected(ArtifactMismatch { signed: "AB", actual: "ab\u{1}" }))"},
      {rejected({Err::NoArtifactForPlatform{"x86_64-unknown-linux-gnu"}}),
       R"(Rejected(NoArtifactForPlatform { platform: "x86_64-unknown-linux-gnu" }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.verdict.debug(), c.text);
}

TEST(ReleaseVerdictText, VerifiedShowsAllEightFieldsEvenWhenEmpty) {
  ReleaseVerdict v;
  v.kind = ReleaseVerdict::Kind::verified;
  EXPECT_EQ(v.debug(),
            "Verified(ReleaseMetadata { version: 0, channel: \"\", expires_at_ms: 0, key_id: \"\", "
            "artifact_sha256: \"\", brain_ipc_version: 0, broker_resource_abi: 0, product_version: \"\" })");
  v.metadata = {3, "stable", 1700000000000, "rel-primary-2026", "abc", 1, 2, "0.30.5"};
  EXPECT_EQ(v.debug(),
            "Verified(ReleaseMetadata { version: 3, channel: \"stable\", expires_at_ms: 1700000000000, "
            "key_id: \"rel-primary-2026\", artifact_sha256: \"abc\", brain_ipc_version: 1, broker_resource_abi: 2, "
            "product_version: \"0.30.5\" })");
}

TEST(ReleaseVerdictText, VerdictOfAnUpdateSection) {
  Update section;
  section.avenue = UpdateAvenue::file_pull;
  EXPECT_EQ(verify_adapter_release(section).debug(), "Skipped(FilePullMissingKey)");
  // Still set when the avenue turns to delegated below, where it changes nothing because that
  // branch does not read the key.
  section.signing_key = "abc";
  EXPECT_EQ(verify_adapter_release(section).debug(), R"(Rejected(Malformed("hex length 3 is odd")))");
  section.avenue = UpdateAvenue::delegated;
  section.self_verifies = true;
  section.command = "run me";
  EXPECT_EQ(verify_adapter_release(section).debug(), R"(Delegate("run me"))");
}

}  // namespace
}  // namespace kyt::runtime
