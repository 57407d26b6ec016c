/*
 * Turns the seeds a node holds into per-connection keys and uses them to prove subnet membership
 * and to check the peer's proofs. derive_subnet_key_sets comes first and needs both nodes' keys
 * and both nonces; seed_proofs_for_role then makes this node's entries from each key set, and
 * verify_seed_proofs recomputes the peer's under the peer's role. finish_proof_outcome reduces the
 * verdict to one result. Nothing is kept between calls, so both sides must list the subnets in the
 * same order for their proofs to line up.
 */
#include "kyt-pairing/mesh_keys.h"

#include <sodium.h>

#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/derivation_labels.h"

namespace kyt::pairing {
namespace {

std::string_view role_label(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? labels::kDialerRole : labels::kAcceptorRole;
}

// The same epoch goes into the context and the key derivation, so a proof made for another epoch
// fails on both counts.
KeyedContext keyed(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch,
                   const proto::KeyBytes& dialer_key, const proto::KeyBytes& acceptor_key, const Nonce& dialer_nonce,
                   const Nonce& acceptor_nonce) {
  return KeyedContext{ProofContext{std::string(name), epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce},
                      derive_mesh_key(seed, name, epoch)};
}

// Tries every entry of the wanted epoch instead of stopping at the first mismatch: a list can hold
// two entries of one epoch, the current seed's and a withdrawn seed's.
bool proved(const KeyedContext& k, std::uint64_t epoch, const std::vector<ProofEntry>& entries, SeedProofRole role) {
  for (const ProofEntry& e : entries)
    if (e.epoch == epoch && check_seed_proof(k.context, k.key, role, e.proof)) return true;
  return false;
}

}  // namespace

MeshKey mesh_hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info) {
  const std::array<std::uint8_t, 32> zero_salt{};
  Bytes okm = hkdf_sha256(ikm, zero_salt, info, 32);
  MeshKey key(std::span<const std::uint8_t, 32>(okm.data(), 32));
  // The key bytes also sit in this plain buffer; sodium_memzero clears them in a way the compiler
  // may not optimise out.
  sodium_memzero(okm.data(), okm.size());
  return key;
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  Bytes info;
  put_text(info, labels::kMeshKey);
  // Field order and widths are part of the key: a node that encodes them differently derives
  // another key, and its proofs fail.
  put_u32(info, static_cast<std::uint32_t>(subnet.size()));
  put_text(info, subnet);
  put_u64(info, epoch);
  return mesh_hkdf(seed, info);
}

ProofBytes seed_proof_mac(const ProofContext& c, const MeshKey& key, SeedProofRole role) {
  Bytes msg;
  msg.reserve(134 + 8 + c.name.size());
  put_text(msg, labels::kSeedProof);
  // With the role in the message, a node's own proof sent back to it does not pass as the peer's.
  put_text(msg, role_label(role));
  put_u32(msg, static_cast<std::uint32_t>(c.name.size()));
  put_text(msg, c.name);
  put_u64(msg, c.epoch);
  put_bytes(msg, c.dialer_key);
  put_bytes(msg, c.acceptor_key);
  put_bytes(msg, c.dialer_nonce);
  put_bytes(msg, c.acceptor_nonce);
  return hmac_sha256(key.span(), msg);
}

bool check_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                      std::span<const std::uint8_t> claimed) {
  if (claimed.size() != 32) return false;
  const ProofBytes expected = seed_proof_mac(context, key, role);
  return constant_time_equal(expected, claimed);
}

Nonce fresh_nonce() {
  proto::SigningKey key = proto::generate_signing_key();
  Nonce nonce{};
  std::copy(key.secret_bytes().begin(), key.secret_bytes().end(), nonce.begin());
  return nonce;  // the signing key wipes its secret as it goes
}

std::optional<std::vector<KeySet>> derive_subnet_key_sets(const std::vector<std::string>& names,
                                                          const std::map<std::string, SubnetSeed>& seeds,
                                                          const proto::KeyBytes& dialer_key,
                                                          const proto::KeyBytes& acceptor_key,
                                                          const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  std::vector<KeySet> sets;
  sets.reserve(names.size());
  for (const std::string& name : names) {
    const auto it = seeds.find(name);
    // One unknown name fails the whole call; skipping it would shift later sets against the peer's
    // lists, which are matched by position.
    if (it == seeds.end()) return std::nullopt;
    const SubnetSeed& s = it->second;
    KeySet set{name, keyed(s.seed.span(), name, s.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce), {}};
    if (s.prev_seed)
      set.previous =
          keyed(s.prev_seed->span(), name, s.prev_epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
    // Shares the current epoch and differs only in the seed: at epoch 5 the contexts carry 5
    // (current), 4 (previous) and 5 (withdrawn).
    if (s.withdrawn_seed)
      set.withdrawn =
          keyed(s.withdrawn_seed->span(), name, s.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
    sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<ProofEntry> seed_proofs_for_role(const KeySet& set, SeedProofRole role, bool withdrawn) {
  std::vector<ProofEntry> out;
  out.push_back({set.current.context.epoch, seed_proof_mac(set.current.context, set.current.key, role)});
  // At most two entries go out. At epoch 5 with both older seeds held, the epochs sent are 5 and
  // 4, or 5 and 5 when `withdrawn` is set.
  const std::optional<KeyedContext>& second = withdrawn && set.withdrawn ? set.withdrawn : set.previous;
  if (second) out.push_back({second->context.epoch, seed_proof_mac(second->context, second->key, role)});
  return out;
}

ProofVerdict verify_seed_proofs(const std::vector<KeySet>& sets, const std::vector<std::vector<ProofEntry>>& received,
                                SeedProofRole peer_role, std::string_view peer_key_hex,
                                const StandingLookup* standing) {
  ProofVerdict verdict;
  // With three sets and two lists, the third subnet counts as unproved; surplus lists are ignored.
  const std::size_t n = std::min(sets.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const KeySet& set = sets[i];
    const bool current = proved(set.current, set.current.context.epoch, received[i], peer_role);
    const bool previous =
        set.previous && proved(*set.previous, set.previous->context.epoch, received[i], peer_role);
    // Without a usable lookup the peer counts as a member, so proofs on older seeds are accepted
    // too.
    MemberStanding st = MemberStanding::Member;
    if (standing && *standing) st = (*standing)(set.name, peer_key_hex);
    // A tombstone outweighs even a valid proof on the current seed.
    if (st == MemberStanding::Tombstoned) continue;
    // The current seed is enough even for a Stranger, while the older seeds count only for a
    // listed member. The branches put a subnet in one result at most, the current seed first.
    if (current)
      verdict.verified.insert(set.name);
    else if (previous && st == MemberStanding::Member)
      verdict.previous_only.push_back(set.name);
    else if (set.withdrawn && st == MemberStanding::Member &&
             proved(*set.withdrawn, set.withdrawn->context.epoch, received[i], peer_role))
      verdict.withdrawn_only.push_back(set.name);
  }
  return verdict;
}

std::optional<std::set<std::string>> finish_proof_outcome(const ProofVerdict& verdict) {
  // One verified subnet decides the result: with `home` verified and `work` only on its previous
  // seed, this returns just `home`, and `work` must be read from the verdict. Callers must also
  // tell the empty set from nullopt.
  if (!verdict.verified.empty()) return verdict.verified;
  if (!verdict.previous_only.empty() || !verdict.withdrawn_only.empty()) return std::set<std::string>{};
  return std::nullopt;
}

}  // namespace kyt::pairing
