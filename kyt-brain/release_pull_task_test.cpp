// The self-update's side of a release pull from a peer: offers judged
// against the node's trust, artifacts verified before anything is staged.
#include "kyt-brain/release_pull_task.h"

#include <sodium.h>

#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-codec/hex.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

using E = proto::ReleaseVerifyError;

// A fresh Ed25519 key pair for each instance. The arrays are declared after the constructor but
// initialized before its body runs, so the key pair written there is kept.
struct Signer {
  Signer() { crypto_sign_keypair(pk.data(), sk.data()); }
  // Returns the detached 64-byte signature as 128 hex digits, the form an offer carries.
  std::string sign(std::string_view m) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk.data());
    return proto::hex_encode(sig);
  }
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

TEST(StagingReleaseVerifier, JudgesOffersAndStagesOnlyVerifiedBytes) {
  kyt::testing::TempDir dir;
  Signer signer;
  proto::ReleaseTrust trust;
  // The name "k" has to match the key_id in the offers' metadata, or no key would be found for
  // them.
  trust.keys.emplace("k", *proto::verifying_key_from_bytes(signer.pk));
  // Makes 5 the lowest version that can pass.
  trust.current = 4;
  StagingReleaseVerifier verifier(trust, dir / "releases");

  const std::string artifact = "new brain";
  // The metadata always carries the hash of `artifact`, so version and platform are all that
  // varies between offers. The signature is made over the finished text; changing `m` after
  // signing would invalidate it.
  auto offer_of = [&](std::uint64_t version, std::string_view platform) {
    const std::string m = fmt::format(
        R"({{"version":{},"channel":"stable","expires_at_ms":0,"key_id":"k","artifacts":{{"{}":{{"artifact_sha256":"{}","brain_ipc_version":1,"broker_resource_abi":1}}}}}})",
        version, platform, proto::sha256_hex(artifact));
    return wire::UpdOffer{"upd-1", m, signer.sign(m)};
  };

  // A set without this platform is judged, and said to lack it.
  auto other = verifier.check_offer(offer_of(5, "x86_64-pc-windows-msvc"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, ReleaseVerifier::OfferKind::Set);
  EXPECT_FALSE(other->has_platform);
  // An equal version counts as a rollback too: 4 offered against a current 4 is refused, not only
  // something lower.
  EXPECT_EQ(verifier.check_offer(offer_of(4, std::string(proto::kPlatformTriple))).error(), (E{E::Rollback{4, 4}}));

  const wire::UpdOffer good = offer_of(5, std::string(proto::kPlatformTriple));
  ASSERT_TRUE(verifier.check_offer(good));
  // The offer itself is valid here and only the bytes differ from the signed hash, so the failure
  // must come from the artifact check. It has to be a verify error, not a staging text, and must
  // leave nothing staged.
  auto tampered = verifier.verify_and_stage(good, ReleaseVerifier::OfferKind::Set, "other bytes");
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(std::holds_alternative<E>(tampered.error()));
  EXPECT_FALSE(daemon::load_staged_release(dir / "releases"));

  auto staged = verifier.verify_and_stage(good, ReleaseVerifier::OfferKind::Set, artifact);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->update_class, "BrainOnly");
  EXPECT_EQ(daemon::staged_release_version(dir / "releases"), 5u);
  EXPECT_EQ(*daemon::read_staged_artifact(dir / "releases", proto::kPlatformTriple), artifact);
}

// The notice of a staged release reaches a live perch, unless the node
// updates on its own: then it is only stored, with nobody shown it.
TEST(StagedReleaseNotice, FullAutoUpdateStoresTheNoticeWithoutAPerch) {
  kyt::testing::KytEnv kyt;
  // Set before the first path is computed, since the subnet file and of_data_home depend on it.
  kyt::testing::ScopedEnv env(kyt.overrides());
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("lab"));
  ASSERT_TRUE(subnets.save_to(store::subnet_json_path()));
  const PumpPaths paths = PumpPaths::of_data_home();
  std::filesystem::create_directories(paths.ulkery / "alpha");
  // Gives the notice one online perch to reach; without it the two passes of the loop would look
  // alike.
  std::ofstream(paths.ulkery / "alpha" / "info.json")
      << R"({"id":"alpha","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"online"})";

  // Both passes write to the same store, which is not cleared in between, so the row just posted
  // is taken from the back of the list.
  for (const bool full_auto : {false, true}) {
    SCOPED_TRACE(full_auto);
    ASSERT_TRUE(post_staged_release_notice(paths, "v1.2.3", "lab", full_auto).value());
    auto notifs = store::open_notifs_db(paths.notifs_db);
    ASSERT_TRUE(notifs);
    auto rows = notifs->list_for_subnet("lab");
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty());
    const store::NotifRow& row = rows->back();
    EXPECT_EQ(row.kind, "consent");
    EXPECT_NE(row.body.find("update v1.2.3 is available"), std::string::npos) << row.body;
    // With full_auto false, alpha has seen the row and it carries a surfacing time; with true,
    // nobody has and the time stays 0.
    EXPECT_EQ(row.seen, full_auto ? std::set<std::string>{} : std::set<std::string>{"alpha"});
    EXPECT_EQ(row.last_surfaced_ms == 0, full_auto);
  }
}

}  // namespace
}  // namespace kyt::brain
