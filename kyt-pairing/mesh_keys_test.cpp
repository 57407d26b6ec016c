/*
 * Pins the exact bytes of the mesh key derivation and checks the seed proofs built on it, from a
 * single MAC up to the verdict over several subnets. The fixture's seeds become key sets,
 * `seed_proofs_for_role` turns a set into proof entries, `verify_seed_proofs` sorts received
 * entries into verified and previous-only subnets, and `finish_proof_outcome` reduces that verdict
 * to the final answer. Sets and received proof lists are matched by position, so their order
 * matters throughout.
 */
#include "kyt-pairing/mesh_keys.h"

#include <gtest/gtest.h>

#include "kyt-codec/hex.h"
#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/derivation_labels.h"
#include "kyt-pairing/pair_test_support.h"

namespace kyt::pairing {
namespace {

using testing::hex;

SecretBytes<20> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 20> b{};
  b.fill(fill);
  return SecretBytes<20>(b);
}

// The two subnets cover both seed states: "home" has a current seed at epoch 3 and a previous one
// at epoch 2, "lab" has epoch 1 and no previous seed. Keys and nonces have different fill bytes,
// so that swapping dialer and acceptor cannot go unnoticed in a pinned value.
struct Fixture {
  proto::KeyBytes dialer{}, acceptor{};
  Nonce dn{}, an{};
  std::map<std::string, SubnetSeed> seeds;
  Fixture() {
    dialer.fill(0xD1);
    acceptor.fill(0xA1);
    dn.fill(0x01);
    an.fill(0x02);
    seeds.emplace("home", SubnetSeed{"home", seed_of(7), 3, seed_of(6), 2});
    seeds.emplace("lab", SubnetSeed{"lab", seed_of(9), 1, std::nullopt, 0});
  }
  // Each name must be a key of `seeds`: the result is dereferenced unchecked, and an unknown name
  // yields no value.
  std::vector<KeySet> sets(const std::vector<std::string>& names) const {
    return *derive_subnet_key_sets(names, seeds, dialer, acceptor, dn, an);
  }
};

TEST(MeshKeys, LabelLengthsAndGoldenValues) {
  EXPECT_EQ(labels::kMeshKey.size(), 19u);
  EXPECT_EQ(labels::kSeedProof.size(), 26u);
  EXPECT_EQ(labels::kDialerRole.size(), 6u);
  EXPECT_EQ(labels::kAcceptorRole.size(), 8u);
  // RFC 5869 case 3 through the mesh key's HKDF step: the first 32 bytes.
  const Bytes ikm(22, 0x0b);
  // A shorter HKDF output is a prefix of a longer one, so 32 bytes can be compared with the start
  // of the published 42.
  EXPECT_EQ(hex(mesh_hkdf(ikm, {}).span()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // Pinned (also computed independently): every node must derive these bytes.
  Fixture f;
  const auto sets = f.sets({"home"});
  // These values depend on the fixture's "home" entry; editing its seed or epoch breaks them
  // without any fault in the derivation.
  EXPECT_EQ(hex(sets[0].current.key.span()), "b520e879bc86c7f2a7a06a6eee8f3bbc54274a6093f7560313d3c3b04902f47e");
  EXPECT_EQ(hex(seed_proof_mac(sets[0].current.context, sets[0].current.key, SeedProofRole::Dialer)), "22c976244a23b26688c4a0242fe6ccacf063bc8339bd355afbd25dcf273f4915");
}

TEST(MeshKeys, KeysDifferByEpochAndSubnet) {
  const auto s = seed_of(5);
  EXPECT_NE(hex(derive_mesh_key(s.span(), "a", 1).span()), hex(derive_mesh_key(s.span(), "a", 2).span()));
  EXPECT_NE(hex(derive_mesh_key(s.span(), "a", 1).span()), hex(derive_mesh_key(s.span(), "b", 1).span()));
}

TEST(MeshKeys, KeySetsAndProofEntries) {
  Fixture f;
  // Asked for in the reverse of the map's sorted order, so that `sets[0]` being "lab" shows the
  // result follows the request.
  const auto sets = f.sets({"lab", "home"});
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].name, "lab");
  EXPECT_FALSE(sets[0].previous);
  EXPECT_EQ(seed_proofs_for_role(sets[0], SeedProofRole::Dialer).size(), 1u);
  const auto two = seed_proofs_for_role(sets[1], SeedProofRole::Dialer);
  ASSERT_EQ(two.size(), 2u);
  // The current epoch comes first and the previous second; VerifyAndOutcome picks its entries by
  // these positions.
  EXPECT_EQ(two[0].epoch, 3u);
  EXPECT_EQ(two[1].epoch, 2u);
  // One unknown name voids the whole result instead of being skipped.
  EXPECT_FALSE(derive_subnet_key_sets({"home", "nope"}, f.seeds, f.dialer, f.acceptor, f.dn, f.an));
}

TEST(MeshKeys, ProofChecks) {
  Fixture f;
  const auto sets = f.sets({"home"});
  const auto& cur = sets[0].current;
  const ProofBytes proof = seed_proof_mac(cur.context, cur.key, SeedProofRole::Dialer);
  EXPECT_TRUE(check_seed_proof(cur.context, cur.key, SeedProofRole::Dialer, proof));
  // The role is part of the MAC, so a side cannot pass by echoing the proof it was sent.
  EXPECT_FALSE(check_seed_proof(cur.context, cur.key, SeedProofRole::Acceptor, proof));
  ProofContext other = cur.context;
  other.acceptor_nonce.fill(0x03);  // another connection
  EXPECT_FALSE(check_seed_proof(other, cur.key, SeedProofRole::Dialer, proof));
  // The length must match exactly: 33 bytes with a correct start fail, and so do the first 31.
  Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(check_seed_proof(cur.context, cur.key, SeedProofRole::Dialer, longer));
  EXPECT_FALSE(check_seed_proof(cur.context, cur.key, SeedProofRole::Dialer, std::span(proof).first(31)));
  EXPECT_NE(fresh_nonce(), fresh_nonce());
}

TEST(MeshKeys, VerifyAndOutcome) {
  Fixture f;
  const auto sets = f.sets({"home", "lab"});
  // The peer (acceptor) holds the same seeds for lab; for home only the
  // previous seed (it has not adopted the rotation yet).
  const auto lab_proofs = seed_proofs_for_role(sets[1], SeedProofRole::Acceptor);
  auto home_proofs = seed_proofs_for_role(sets[0], SeedProofRole::Acceptor);
  const ProofEntry home_prev = home_proofs[1];
  // The proof bytes stay valid here; just the epoch, 99, matches neither 3 nor 2.
  ProofEntry wrong_epoch = home_proofs[0];
  wrong_epoch.epoch = 99;
  ProofEntry bad_current = home_proofs[0];
  bad_current.proof[0] ^= 1;

  auto verify = [&](std::vector<std::vector<ProofEntry>> received, const StandingLookup* st = nullptr) {
    return verify_seed_proofs(sets, received, SeedProofRole::Acceptor, "peer", st);
  };
  // For "home", epoch 99 matches no seed, the flipped bit spoils the epoch 3 entry, and the epoch
  // 2 entry holds, which gives previous-only. "lab" proves its current seed.
  ProofVerdict v = verify({{wrong_epoch, bad_current, home_prev}, lab_proofs});
  EXPECT_EQ(v.verified, std::set<std::string>{"lab"});
  EXPECT_EQ(v.previous_only, std::vector<std::string>{"home"});
  // A failing current entry does not end the search.
  v = verify({{bad_current, home_proofs[0]}, {}});
  EXPECT_EQ(v.verified, std::set<std::string>{"home"});
  EXPECT_TRUE(v.previous_only.empty());
  // Pairs up to the shorter list; an empty list proves nothing.
  EXPECT_TRUE(verify({{}}).verified.empty());

  std::vector<std::pair<std::string, std::string>> asked;
  // Records each question, so the test can check that the lookup runs once per subnet, with the
  // subnet first and the peer's key second.
  StandingLookup tomb = [&](std::string_view s, std::string_view k) {
    asked.emplace_back(s, k);
    return s == "lab" ? MemberStanding::Tombstoned : MemberStanding::Stranger;
  };
  v = verify({{home_prev}, lab_proofs}, &tomb);
  EXPECT_TRUE(v.verified.empty());        // lab is tombstoned despite a valid proof
  EXPECT_TRUE(v.previous_only.empty());   // a stranger's previous proof counts for nothing
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"home", "peer"}, {"lab", "peer"}}));

  // The braces are verified, then previous-only. A previous-only match still gives a value, an
  // empty set, whereas no match at all gives none; callers must keep the two apart.
  EXPECT_EQ(finish_proof_outcome({{"A"}, {}}), std::set<std::string>{"A"});
  EXPECT_EQ(finish_proof_outcome({{}, {"B"}}), std::set<std::string>{});
  EXPECT_FALSE(finish_proof_outcome({}));
}

}  // namespace
}  // namespace kyt::pairing
