#pragma once
// The node's stores as the membership proof and the roster exchange of a
// peer connection reach them: four callbacks that read the roster and peer
// addresses from a reading kept in memory (read again whenever a file
// changed) and change the stores under their file locks (re-read before
// every change), saving only when something changes, so they can run on any
// thread at any time and never lose another's update.
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-json/json_value.h"
#include "kyt-pairing/mesh_keys.h"
#include "kyt-pairing/roster_rows.h"
#include "kyt-pairing/secret_bytes.h"

namespace kyt::pairing {

// What one connection's exchange established about the peer whose roster
// rows are being merged.
struct RosterScope {
  // The subnets the peer proved, on either seed: rows of any other subnet
  // are dropped.
  std::set<std::string> proved;
  // Those it proved on this node's current seed.
  std::set<std::string> current;
  // Those whose proofs showed a later epoch than this node's: the peer is
  // ahead of a rotation, so its tombstones come with the new seed and are
  // taken whatever this node's rows say.
  std::set<std::string> ahead;
  std::string peer_hex;  // the peer's node id
  // The shared subnets this node lists the peer in as a member: a removal
  // of this node it sends there is taken, proved or not. A member that
  // refuses a removed node tells it so, also when a rotation left the two
  // without a seed in common.
  std::set<std::string> members;
};

struct MembershipHooks {
  // Refreshes this node's own row in each subnet (address: this node's
  // address record, when known) and returns those subnets' members and
  // tombstones.
  std::function<RosterRows(const std::set<std::string>& subnets, std::optional<json::Value> own_addr)> roster_offer;
  // Merges rows a peer sent. Only rows of `scope.proved` are taken (and a
  // removal of this node from a member in `scope.members`): a member of one
  // subnet cannot plant rows in another. A tombstone and a
  // node's admission are ordered by their stamps (a tie goes to the
  // tombstone): a tombstone older than the admission this node holds is not
  // taken, unless the peer is ahead of a rotation; an admission stamp later
  // than a tombstone held here lifts it when the peer proved the current
  // seed, is not that node and holds no tombstone for it. Admission stamps
  // are taken only from such peers; a node's own rows, last-seen stamps and
  // lease epochs never lift or outweigh a tombstone. New peers' addresses
  // are remembered; known ones are kept. A current seed this node handed to,
  // or took from, a node a tombstone now names is withdrawn (SubnetStore::
  // withdraw_handed_seed).
  std::function<void(const RosterRows& rows, const RosterScope& scope)> roster_apply;
  // A node's standing in a subnet; Tombstoned wins over a member row.
  std::function<MemberStanding(std::string_view pubkey_hex, std::string_view subnet)> roster_verdict;
  // The same for many subnets from one reading of the roster (optional).
  std::function<std::vector<MemberStanding>(std::string_view pubkey_hex, const std::vector<std::string>& subnets)>
      roster_verdicts;
  // Stores a seed of a later epoch, handed by the peer `peer_hex`, for a
  // subnet in `proved`; true when it was stored. The peer is noted as the
  // seed's source (SubnetRecord::taken_from).
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                     const std::set<std::string>& proved, std::string_view peer_hex)>
      adopt_seed;
  // Settles a seed of this node's own epoch handed by a peer that proved
  // the previous seed (two rotations at once): the lower seed is kept; true
  // when the handed one was stored, with the peer noted as its source.
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                     std::string_view peer_hex)>
      settle_seed;
  // The seed to hand a peer that proved only the previous one: this node's
  // current seed of `epoch`, read afresh (a seed withdrawn or settled in
  // this very exchange is handed as it now is). The peer is noted as
  // holding it first, so that the seed is withdrawn should the peer turn
  // out to have been removed (roster_apply does that when such a removal
  // arrives). Nothing when a tombstone here names the peer or the current
  // seed is of another epoch.
  std::function<std::optional<SecretBytes<20>>(std::string_view subnet, std::uint64_t epoch,
                                               std::string_view peer_hex)>
      hand_seed;
};

// Where the hooks keep their state; the data home's files by default.
struct MembershipPaths {
  std::filesystem::path roster;
  std::filesystem::path subnets;
  std::filesystem::path peer_addrs;
  std::filesystem::path epoch;
};
MembershipPaths default_membership_paths();

// The hooks over `paths`, for the node whose id text is `own_id_hex`
// (empty when the node has no key). `now_secs` gives the last-seen stamp.
MembershipHooks build_membership_hooks(std::string own_id_hex, MembershipPaths paths,
                                       std::function<std::uint64_t()> now_secs);

}  // namespace kyt::pairing
