#pragma once
// Membership proofs on a mesh connection: per subnet, a mesh key derived
// from the subnet's seed and epoch, and an HMAC proof under it bound to both
// nodes' keys, both sides' nonces and the prover's role. Pure computations.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-pairing/secret_bytes.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

using Nonce = std::array<std::uint8_t, 32>;
using ProofBytes = std::array<std::uint8_t, 32>;
using MeshKey = SecretBytes<32>;

// One subnet this node holds, with its current seed and, after a rotation
// or adoption, the seed of the epoch before.
struct SubnetSeed {
  std::string name;
  SecretBytes<20> seed;
  std::uint64_t epoch = 0;
  std::optional<SecretBytes<20>> prev_seed;
  std::uint64_t prev_epoch = 0;  // epoch - 1; meaningful only with prev_seed
  // A seed of `epoch` this node withdrew (SubnetRecord::withdrawn_seed_hex).
  std::optional<SecretBytes<20>> withdrawn_seed;
};

// The node that dialed the connection, or the node that accepted it.
enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

// A node's standing in a subnet as its roster tells it.
enum class MemberStanding : std::uint8_t { Member = 0, Tombstoned = 1, Stranger = 2 };
using RosterVerdict = MemberStanding;

// What one proof is bound to; both sides build it in this order whatever
// their role.
struct ProofContext {
  std::string name;
  std::uint64_t epoch = 0;
  proto::KeyBytes dialer_key{};
  proto::KeyBytes acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

struct KeyedContext {
  ProofContext context;
  MeshKey key;
};

// The keys of one subnet on one connection.
struct KeySet {
  std::string name;
  KeyedContext current;
  std::optional<KeyedContext> previous;
  std::optional<KeyedContext> withdrawn;  // of the current epoch
};

struct ProofEntry {
  std::uint64_t epoch = 0;
  ProofBytes proof{};
  bool operator==(const ProofEntry&) const = default;
};

// The subnets the peer proved: on the current seed (no order), and only on
// the previous seed (key-set order).
struct ProofVerdict {
  std::set<std::string> verified;
  std::vector<std::string> previous_only;
  // Those a listed member proved only on a seed this node withdrew (key-set
  // order): it is on that seed, or rotated past it.
  std::vector<std::string> withdrawn_only;
};

// HKDF-SHA256 with an all-zero salt over `seed`, info = label, u32 name
// length, name, u64 epoch; 32 bytes.
MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);

// The HKDF step of derive_mesh_key on its own: 32 bytes of HKDF-SHA256
// with an all-zero salt.
MeshKey mesh_hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info);

ProofBytes seed_proof_mac(const ProofContext& context, const MeshKey& key, SeedProofRole role);

// False unless `claimed` is 32 bytes equal (in constant time) to the proof.
bool check_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                      std::span<const std::uint8_t> claimed);

// 32 fresh random bytes (the secret of a newly generated signing key).
Nonce fresh_nonce();

// One key set per name, in the order of `names`; nullopt when any name is
// missing from `seeds`.
std::optional<std::vector<KeySet>> derive_subnet_key_sets(const std::vector<std::string>& names,
                                                          const std::map<std::string, SubnetSeed>& seeds,
                                                          const proto::KeyBytes& dialer_key,
                                                          const proto::KeyBytes& acceptor_key,
                                                          const Nonce& dialer_nonce, const Nonce& acceptor_nonce);

// The current entry, then the previous one when the set has it; with
// `withdrawn`, the withdrawn seed's entry in its place when the set has one.
std::vector<ProofEntry> seed_proofs_for_role(const KeySet& set, SeedProofRole role, bool withdrawn = false);

using StandingLookup = std::function<MemberStanding(std::string_view subnet, std::string_view peer_key_hex)>;

// Checks the peer's proof lists against the key sets, paired by position.
ProofVerdict verify_seed_proofs(const std::vector<KeySet>& sets, const std::vector<std::vector<ProofEntry>>& received,
                                SeedProofRole peer_role, std::string_view peer_key_hex,
                                const StandingLookup* standing);

// The verified set when not empty; the empty set when only previous or
// withdrawn seeds' proofs passed; nullopt when nothing was proved.
std::optional<std::set<std::string>> finish_proof_outcome(const ProofVerdict& verdict);

}  // namespace kyt::pairing
