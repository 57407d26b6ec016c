#pragma once
// Reading the per-subnet registry snapshots that the daemon's registry host
// writes into identity/registry, and the facts the command line takes from
// them: the hide-new flag of each subnet, a node's label and the address by
// which a node is dialled.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::store {

// Subnet name (the snapshot file's stem) -> snapshot, in byte order of names.
using SnapshotSet = std::map<std::string, proto::SubnetRegistry>;

// <home>/identity/registry, the snapshot folder; its snapshots are read by
// proto::load_subnet_registries.
std::filesystem::path registry_snapshot_dir();

// The lock file in the registry folder that every read-change-write of its
// files holds, in any process.
std::filesystem::path registry_lock_path(const std::filesystem::path& registry_dir);

// Moves aside each snapshot of `damaged` (found so by
// proto::load_subnet_registries) that a fresh read under the folder's lock
// still finds damaged, with move_store_file_aside, which says so on standard
// error. The snapshots are a cache of what the peers advertise, written again
// from them. Returns the paths of the snapshots moved aside.
std::vector<std::filesystem::path> set_aside_damaged_snapshots(const std::filesystem::path& registry_dir,
                                                               const std::vector<proto::DamagedSnapshot>& damaged);

// proto::load_subnet_registries of `registry_dir`, with the snapshots that
// do not decode set aside (set_aside_damaged_snapshots); their paths are
// added to `set_aside` when it is given.
SnapshotSet load_registry_snapshots(const std::filesystem::path& registry_dir,
                                    std::vector<std::filesystem::path>* set_aside = nullptr);

// Removes from each snapshot the rows and the label of every node that
// `roster` holds a tombstone for in that subnet: a removed node and its
// endpoints are listed nowhere. Returns the number of rows removed.
std::size_t drop_removed_nodes(SnapshotSet& snapshots, const RosterStore& roster);

// Subnet name -> its hide_new_endpoints flag; a name listed twice takes the
// later record's flag.
std::map<std::string, bool> hide_new_flags(const std::vector<SubnetRecord>& subnets);

// The endpoint's rows in one snapshot; empty when it has none.
std::vector<proto::Instance> instances_for_endpoint(const proto::SubnetRegistry& registry, std::string_view id);

// The first 8 characters of `id`, or all of it when shorter.
std::string short_id(std::string_view id);

// "<label> (<first 8 of id>…)" when the label has a character that is not
// white space, else "<first 8 of id>…". Both come from other nodes, so
// control characters are removed from them first.
std::string display_node(std::string_view node, const std::optional<std::string>& label);

// The first node_label recorded for `node` in any row, walking subnets,
// endpoint ids and rows in order (hidden endpoints included); nullopt when
// no row of that node carries a label.
std::optional<std::string> node_label_of(std::string_view node, const SnapshotSet& snapshots);

// The address to dial `node` with: the entry recorded under exactly this
// text in `peer_addrs`, else {"id": <node>, "addrs": []} when the text is a
// well-formed node id, else nullopt.
std::optional<json::Value> dial_address_for_node(std::string_view node, const PeerAddrStore& peer_addrs);
// The same against identity/peer-addrs.json; when that file did not decode
// and was moved aside while reading it, its path is added to `set_aside`
// (when given).
std::optional<json::Value> dial_address_for_node(std::string_view node,
                                                 std::vector<std::filesystem::path>* set_aside = nullptr);

}  // namespace kyt::store
