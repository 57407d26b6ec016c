#pragma once
// What the endpoint picker shows and chooses from, gathered once when it
// starts: one entry per endpoint of this machine's perch tree and of the
// registry snapshots of every joined subnet, the harness adapters, the home
// subnets, the project of the current folder and this node's display name.
// Read-only; nothing here fails (what cannot be read is left out).
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "kyt-cli/local_perches.h"
#include "kyt-context/project_history.h"
#include "kyt-context/project_identity.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-picker/picker_records.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::cli {

// Node id -> label, from the subnets' snapshots in subnet-store order; the
// first label found for a node wins.
using NodeLabels = std::map<std::string, std::string>;

NodeLabels node_labels_of(const store::SubnetStore& subnets,
                          const std::map<std::string, proto::SubnetRegistry>& snapshots);
NodeLabels load_node_labels();

// The entry of one local perch.
PickerEntry build_local_picker_entry(const LocalPerch& perch, const NodeLabels& labels,
                                     context::ProjectHistoryLoader& projects);

// The registry entries of the subnets in store order: one per (node, id)
// pair, workers and psyches left out, a later subnet's row replacing the
// entry only when its status ranks higher (awake > suspended > offline).
std::vector<PickerEntry> registry_picker_entries(const store::SubnetStore& subnets,
                                                 const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                                 const store::VisibilityStore& visibility, const NodeLabels& labels);

// Every entry: local ones (by id), then registry ones (in order of
// appearance), a registry entry whose id is a local perch's taking that
// perch's rest, controllable flag and state.
std::vector<PickerEntry> load_picker_endpoints();

// This node's label when the label map has a non-blank one, else its host
// name, else "{first 8 of the node id}…"; "local" without a readable node
// key (none is minted).
std::string own_node_display(const NodeLabels& labels);

// The joined subnets, the recent home subnets of the project `project_key`
// (the current folder's) first.
std::vector<std::string> home_subnet_choices(const std::string& project_key);

// The project identity of the current folder ("." when unknown).
store::ProjectIdentity current_project();

// One registered harness adapter as the picker offers it.
struct HarnessAdapterInfo {
  std::string name;
  std::vector<std::string> profiles;       // shipped profiles, sorted
  std::vector<std::string> profile_files;  // local profile files, sorted
};

// A row per adapter, then one per shipped profile, then one per local
// profile file.
std::vector<AdapterChoice> flatten_adapter_choices(const std::vector<HarnessAdapterInfo>& adapters);

// The rows of the registered harness adapters, sorted by name; "cannot read
// <folder>: <OS error>" when the adapters folder cannot be listed.
std::expected<std::vector<AdapterChoice>, std::string> load_adapter_choices();

}  // namespace kyt::cli
