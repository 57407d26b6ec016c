/*
 * Exercises the release checks with Ed25519 key pairs generated at run time, so signatures are
 * computed here and not stored. The fixture supplies a signer, the digest of a fixed artifact and
 * a baseline trust. Tests build metadata text, sign it and then vary the text, the signature, the
 * trust or the artifact to reach a given outcome. The remaining tests cover the hexadecimal and
 * key parsing on which those checks rely.
 */
#include "kyt-proto/release_check.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-codec/hex.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/sha256.h"

namespace kyt::proto {
namespace {

using E = ReleaseVerifyError;

// The members are zeroed before the constructor body runs, although they are declared after it, so
// the generated pair is what remains. Each Signer therefore holds a different key.
struct Signer {
  Signer() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string sign(std::string_view m) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk.data());
    return hex_encode(sig);
  }
  VerifyingKey key() const { return *verifying_key_from_bytes(pk); }
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

const std::string kArtifact = "artifact bytes";

std::string set_json(std::uint64_t version, std::string_view channel, std::uint64_t expires, std::string_view key_id,
                     std::string_view digest, std::uint32_t brain = 1, std::uint32_t abi = 1) {
  // fmt turns doubled braces into literal ones, and the single pairs take the arguments in order.
  // Strings are inserted without JSON escaping, so arguments must not contain quotes or
  // backslashes.
  return fmt::format(
      R"({{"version":{},"channel":"{}","expires_at_ms":{},"key_id":"{}","artifacts":{{"x86_64-unknown-linux-gnu":{{"artifact_sha256":"{}","brain_ipc_version":{},"broker_resource_abi":{}}}}}}})",
      version, channel, expires, key_id, digest, brain, abi);
}

class ReleaseCheckTest : public ::testing::Test {
 protected:
  // Against this baseline, version 4 with expiry 1000 passes, while version 3 or expiry 999 fails.
  // "gone" is revoked and deliberately absent from the keys, which lets a test tell revocation
  // from an unknown id.
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys.emplace("k1", signer.key());
    t.revoked = {"gone"};
    t.current = 3;
    t.now_ms = 1000;
    return t;
  }
  SignedUpdateSet signed_set(const std::string& metadata) const { return {metadata, signer.sign(metadata)}; }
  Signer signer;
  const std::string digest = sha256_hex(kArtifact);
};

TEST_F(ReleaseCheckTest, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    std::string name;
    SignedUpdateSet set;
    std::string display;  // "" for success
  };
  const std::string ok = set_json(4, "stable", 1000, "k1", digest);
  SignedUpdateSet respaced = signed_set(ok);
  // The added space leaves the JSON values the same but keeps the old signature, which shows that
  // the bytes are verified and not the decoded fields.
  respaced.metadata_json = set_json(4, "stable", 1000, "k1", digest) + " ";
  SignedUpdateSet upper = signed_set(ok);
  for (char& c : upper.signature_hex) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases{
      {"valid, expiry equal to now", signed_set(ok), ""},
      {"upper-case signature", upper, ""},
      {"not JSON", {"{", "00"}, "malformed release: "},
      // Revoked wins even though no key is known for the id.
      {"revoked and unknown", signed_set(set_json(4, "stable", 1000, "gone", digest)), "revoked signing key id \"gone\""},
      {"unknown", signed_set(set_json(4, "stable", 1000, "k2", digest)), "unknown signing key id \"k2\""},
      {"odd signature", {ok, std::string(127, 'a')}, "malformed release: hex length 127 is odd"},
      {"short signature", {ok, std::string(126, 'a')}, "malformed release: signature is 63 bytes, want 64"},
      {"non-hex signature", {ok, "0G" + std::string(126, '0')}, "malformed release: non-hex byte 0x47"},
      {"re-spaced metadata", respaced, "signature did not verify"},
      {"channel case", signed_set(set_json(4, "Stable", 1000, "k1", digest)),
       "channel \"Stable\" does not match pinned \"stable\""},
      {"expired", signed_set(set_json(4, "stable", 999, "k1", digest)), "release metadata expired (1000 > 999)"},
      {"equal version", signed_set(set_json(3, "stable", 1000, "k1", digest)),
       "rollback rejected: candidate 3 not greater than current 3"},
  };
  for (const Case& c : cases) {
    auto got = verify_update_set_metadata(c.set, trust());
    if (c.display.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(got) << c.name << ": " << describe_release_check_failure(got.error());
    } else {
      // A fatal assertion is needed here because the next line reads error(), which a successful
      // result does not have. It ends the whole test, so later cases do not run.
      ASSERT_FALSE(got) << c.name;
      // Comparing the start is enough for exact texts and lets the "not JSON" case leave the
      // reader's own wording open.
      EXPECT_TRUE(describe_release_check_failure(got.error()).starts_with(c.display))
          << c.name << ": " << describe_release_check_failure(got.error());
    }
  }
}

TEST_F(ReleaseCheckTest, ArtifactDigestPlatformAndClass) {
  // Signing an upper-case digest makes the accepted case below depend on the lower-casing of the
  // signed side.
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(c));
  auto set = signed_set(set_json(4, "stable", 1000, "k1", upper_digest));
  auto verified = verify_update_set(kRunningCompat, trust(), set, "x86_64-unknown-linux-gnu", kArtifact);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->update_class, UpdateClass::BrainOnly);

  auto changed = verify_update_set(kRunningCompat, trust(), set, "x86_64-unknown-linux-gnu", "other");
  ASSERT_FALSE(changed);
  // The signed digest comes back in upper case as written, the computed one in lower case.
  EXPECT_EQ(changed.error(), (E{E::ArtifactMismatch{upper_digest, sha256_hex("other")}}));

  // The lookup is exact and comes after every metadata check.
  auto capital = verify_update_set(kRunningCompat, trust(), set, "X86_64-unknown-linux-gnu", kArtifact);
  EXPECT_EQ(capital.error(), (E{E::NoArtifactForPlatform{"X86_64-unknown-linux-gnu"}}));
  EXPECT_EQ(describe_release_check_failure(capital.error()), "no artifact for platform \"X86_64-unknown-linux-gnu\"");
  // Version 4 is no longer greater than current 4, and the platform is missing too; Rollback shows
  // which check ran first.
  ReleaseTrust later = trust();
  later.current = 4;
  EXPECT_EQ(verify_update_set(kRunningCompat, later, set, "nowhere", kArtifact).error(), (E{E::Rollback{4, 4}}));

  // Both values differ from the running 1 and 1 here, so this case pins the ABI as the stronger
  // one.
  EXPECT_EQ(classify_update(kRunningCompat, 0, 2), UpdateClass::BrokerBreaking);
  EXPECT_EQ(classify_update(kRunningCompat, 0, 1), UpdateClass::BrokerCompatible);
  EXPECT_EQ(classify_update(kRunningCompat, 1, 1), UpdateClass::BrainOnly);
  EXPECT_EQ(classify_update(kRunningCompat, 5, 1), UpdateClass::BrainOnly);
}

TEST_F(ReleaseCheckTest, SingleReleaseAndKeyOnlyCheck) {
  // With the fixture's trust this text would fail on its unknown key id, its channel and its
  // expiry of 1, so passing with the bare key shows that those rules are left out.
  const std::string m = fmt::format(
      R"({{"version":9,"channel":"beta","expires_at_ms":1,"key_id":"k9","artifact_sha256":"{}","brain_ipc_version":1,"broker_resource_abi":2}})",
      digest);
  const SignedRelease release{m, signer.sign(m)};
  // The key-only check ignores id, channel, expiry and counter.
  auto meta = verify_release_with_key(release, signer.key());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 9u);
  EXPECT_TRUE(check_artifact_sha256(*meta, kArtifact));
  // A second Signer has another key, so the unchanged text and signature must fail under it.
  EXPECT_EQ(verify_release_with_key(release, Signer().key()).error(), E{E::BadSignature{}});

  // The trust is now fitted to the release: k9 names the signer's key and the channel is beta.
  // Version 9 already exceeds current 3, and ABI 2 against the running 1 gives BrokerBreaking.
  ReleaseTrust t = trust();
  t.keys.emplace("k9", signer.key());
  t.channel = "beta";
  t.now_ms = 0;  // a clock before the epoch expires nothing
  auto verified = verify_signed_release(kRunningCompat, t, release, kArtifact);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->update_class, UpdateClass::BrokerBreaking);
}

TEST(ReleaseKeyText, ReadsKeysAndRefusesWeakOnes) {
  Signer s;
  EXPECT_TRUE(parse_verifying_key_hex(hex_encode(s.pk)));
  EXPECT_EQ(parse_verifying_key_hex(std::string(63, 'a')).error(), "hex length 63 is odd");
  EXPECT_EQ(parse_verifying_key_hex(std::string(62, 'a')).error(), "public key is 31 bytes, want 32");
  // The identity point (small order): any signature "verifies" under it with
  // a cofactorless check, so it is refused as a key.
  EXPECT_FALSE(parse_verifying_key_hex("01" + std::string(62, '0')));
}

TEST(HexDecode, ReportsTheFirstBadByte) {
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_decode("0a"), std::vector<std::uint8_t>{10});
  EXPECT_EQ(hex_decode("0G").error(), "non-hex byte 0x47");
  // Both characters are bad; 0x7a is the "z", so the leftmost one is reported.
  EXPECT_EQ(hex_decode("zG").error(), "non-hex byte 0x7a");
  EXPECT_EQ(hex_decode("abc").error(), "hex length 3 is odd");
}

}  // namespace
}  // namespace kyt::proto
