#pragma once
// Retiring a machine's old node id when it joins a subnet again under a new
// one (a re-installed data home mints a new key): the old id is tombstoned
// in the roster, its rows leave the subnet's snapshot file and it is queued
// in repair-evict.meta for the brain's registry host to drop as well. The
// join itself goes ahead whatever is found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::daemon {

// What the joining node presented about itself.
struct JoinerIdentity {
  std::string label;
  std::string machine_id;
};

struct SupersededNode {
  std::string label;
  std::string machine_id;
  std::string old_node;
  std::string new_node;
  bool operator==(const SupersededNode&) const = default;
};

// The nodes other than `new_node` whose rows carry exactly the joiner's
// label and machine id, each once, in the order first met (endpoints in key
// order, rows in stored order).
std::vector<std::string> find_superseded_nodes(const proto::SubnetRegistry& registry, const JoinerIdentity& joiner,
                                               std::string_view new_node);

struct RetireContext {
  std::filesystem::path registry_dir;
  std::uint64_t now_ms = 0;
  // An old id heard within this long (heard.meta) is still running
  // somewhere and is left alone: copying a member's label and machine id
  // must not let a joiner retire it.
  std::uint64_t evict_after_ms = 300'000;
  // This node's own id: another data home of the same machine that joins
  // shares its label and machine id, and must never retire it.
  std::string own_node;
  std::function<void(std::string_view line)> emit;  // standard error when empty
};

// Tombstones each superseded node id of `subnet` in `roster` (the caller
// saves it), this node's own id and ids heard recently excepted, prints a
// MACHINE_REKEYED line for it, removes its rows from the snapshot file
// and adds it to repair-evict.meta; the files are changed under the
// registry folder's lock file. An unreadable snapshot, or a
// subnet name that is not a plain file name, retires nothing. File failures
// are silent.
std::vector<SupersededNode> retire_superseded_nodes(store::RosterStore& roster, std::string_view subnet,
                                                    std::string_view new_node, const JoinerIdentity& joiner,
                                                    const RetireContext& context);

// The one call the pairing responder makes after accepting a join from a
// joiner that presented a label and a machine id.
using RetireSupersededFn = std::function<void(store::RosterStore& roster, std::string_view subnet,
                                              std::string_view new_node, const JoinerIdentity& joiner)>;

// retire_superseded_nodes against this data home's registry folder, the
// daemon's eviction setting, the system clock and standard error.
RetireSupersededFn retire_superseded_in_data_home();

}  // namespace kyt::daemon
