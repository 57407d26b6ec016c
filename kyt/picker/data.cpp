/*
 * Gathers what the picker offers: endpoints, adapters with their profiles, the current project and
 * the home subnets. For endpoints, load_picker_endpoints reads the subnets and registry snapshots
 * once and derives the node labels from them. It then builds an entry for each local perch it
 * keeps, appends the merged registry entries, and last copies the present state of local entries
 * onto this node's own registry rows. That last step depends on the local entries forming the
 * front of the list.
 */
#include "kyt/picker/data.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/profiles.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/recent_projects.h"
#include "kyt/endpoint/run.h"
#include "kyt/endpoint/list.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// Applied to a registry row's endpoint type and to a local perch's state, so both halves of the
// list leave out the same kinds.
bool left_out_type(std::string_view type) { return type == "worker" || type == "psyche"; }

std::string picker_safe(std::string_view text) { return proto::terminal_safe_line(text); }

std::vector<std::string> safe_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(picker_safe(t));
  return out;
}

// A node without a label gives nullopt, which the callers pass on to display_node.
std::optional<std::string> label_of(const NodeLabels& labels, const std::string& node) {
  const auto found = labels.find(node);
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

// Orders the states for the merge in registry_picker_entries, where the higher rank wins: Awake 3,
// Suspended 2, Offline 1.
int rank_of(EntryRest rest) {
  switch (rest) {
    case EntryRest::Awake: return 3;
    case EntryRest::Suspended: return 2;
    case EntryRest::Offline: break;
  }
  return 1;
}

// Folds four statuses into three. Dormant counts as Awake, so an Active and a Dormant row of one
// endpoint rank equal.
EntryRest rest_of(proto::InstanceStatus status) {
  switch (status) {
    case proto::InstanceStatus::Active:
    case proto::InstanceStatus::Dormant: return EntryRest::Awake;
    case proto::InstanceStatus::Suspended: return EntryRest::Suspended;
    case proto::InstanceStatus::Offline: break;
  }
  return EntryRest::Offline;
}

// A registry entry from one row; texts of the other node lose their
// control characters.
PickerEntry registry_entry(const RegistryEndpointRow& row, const std::string& subnet, const NodeLabels& labels) {
  PickerEntry e;
  e.id = picker_safe(row.id);
  e.group = store::display_node(row.node, row.node_label);
  e.node_display = e.group;
  // Kept exactly as the row has it, because load_picker_endpoints compares it with this node's own
  // id.
  e.node_id = row.node;
  e.adapter = picker_safe(row.adapter.value_or(""));
  e.recent_projects = safe_all(row.recent_projects);
  e.description = proto::terminal_safe(row.resources.value_or(""));
  e.state = row.harness_only ? "live_agent" : "";
  e.subnets = {picker_safe(subnet)};
  if (row.controller_node) e.controller = store::display_node(*row.controller_node, label_of(labels, *row.controller_node));
  e.controlled = row.controlled;
  e.rest = rest_of(row.status);
  e.unbound = e.rest == EntryRest::Awake && !row.bound;
  // Its node said it hosts no session for it: nothing to attach to. A row
  // that does not say (a node of an earlier build) keeps the offer.
  e.no_hosted_session = e.rest == EntryRest::Awake && row.hosted_session == false;
  // Only cleared, never set: other rows keep the default of PickerEntry.
  if (row.harness_only) e.controllable = false;
  return e;
}

}  // namespace

// Walks the subnets in store order, and emplace keeps an existing label, so the first snapshot
// that names a node decides. Subnets without a snapshot are skipped, and a snapshot whose subnet
// is not in the store adds nothing.
NodeLabels node_labels_of(const store::SubnetStore& subnets,
                          const std::map<std::string, proto::SubnetRegistry>& snapshots) {
  NodeLabels labels;
  for (const store::SubnetRecord& s : subnets.subnets) {
    const auto snapshot = snapshots.find(s.name);
    if (snapshot == snapshots.end()) continue;
    for (const auto& [node, label] : snapshot->second.node_labels) labels.emplace(node, label.label);
  }
  return labels;
}

// Loads both sources afresh. load_picker_endpoints calls node_labels_of itself instead, so that
// its labels and rows come from the same snapshots.
NodeLabels load_node_labels() {
  return node_labels_of(store::SubnetStore::load(), proto::load_subnet_registries(store::registry_snapshot_dir()));
}

// Builds the entry from the perch and the files in its folder. When the info file gives nothing,
// the adapter is kUnknownAdapter and the fields set from it keep their defaults.
PickerEntry build_local_picker_entry(const LocalPerch& perch, const NodeLabels& labels,
                                     context::ProjectHistoryLoader& projects) {
  const fs::path dir = store::perch_dir(perch.id);
  const std::optional<store::InfoJson> info = store::read_info_json(dir);
  PickerEntry e;
  e.id = perch.id;
  e.group = "local";
  e.node_display = "LOCAL";
  e.adapter = info && info->adapter ? *info->adapter : std::string(kUnknownAdapter);
  if (info) {
    e.description = info->resources.value_or("");
    e.state = info->state;
    e.viewer_count = info->viewer_count.value_or(0);
    e.controlled = info->controlled;
    e.controllable = info->controllable;
    if (info->driven_by) e.controller = store::display_node(*info->driven_by, label_of(labels, *info->driven_by));
  }
  e.project_history = projects.history(perch.id, dir, info ? info->cwd : std::nullopt);
  for (const ProjectHistoryEntry& h : e.project_history) e.recent_projects.push_back(h.key);
  e.unbound = perch.unbound;
  // An unbound perch counts as awake even when it is not alive, and so gets no sessions from the
  // ledger on the next line.
  e.rest = perch.alive || perch.unbound ? EntryRest::Awake : EntryRest::Offline;
  if (e.rest == EntryRest::Offline) e.sessions = projects.ledger(dir);
  e.is_local = true;
  return e;
}

// Makes one entry per node and endpoint id, however many subnets list it. Suppose a row is Offline
// in the first subnet and Active in the second: rank 3 beats 1, so the entry takes the second
// row's data but keeps its place and group, and lists both subnets.
std::vector<PickerEntry> registry_picker_entries(const store::SubnetStore& subnets,
                                                 const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                                 const store::VisibilityStore& visibility, const NodeLabels& labels) {
  std::vector<PickerEntry> out;
  // The values are positions in the result, which stay right while it grows; pointers into it
  // might not.
  std::unordered_map<std::string, std::size_t> index;  // node + "\n" + id
  std::size_t rows = 0;
  // Counts instances that are later left out or merged as well, so this is a size hint and not the
  // number of entries.
  for (const auto& [name, snapshot] : snapshots)
    for (const auto& [id, instances] : snapshot.by_id) rows += instances.size();
  out.reserve(rows);
  index.reserve(rows);
  for (const store::SubnetRecord& s : subnets.subnets) {
    const auto snapshot = snapshots.find(s.name);
    if (snapshot == snapshots.end()) continue;
    for (const RegistryEndpointRow& row :
         collect_registry_endpoints(snapshot->second, visibility, s.name, s.hide_new_endpoints)) {
      // A row that states no type is kept.
      if (row.endpoint_type && left_out_type(*row.endpoint_type)) continue;
      const std::string key = row.node + "\n" + row.id;
      const auto found = index.find(key);
      if (found == index.end()) {
        index.emplace(key, out.size());
        out.push_back(registry_entry(row, s.name, labels));
        continue;
      }
      PickerEntry& e = out[found->second];
      // Filtered before the comparison, because the entry holds its subnet names in that form.
      const std::string name = picker_safe(s.name);
      if (std::find(e.subnets.begin(), e.subnets.end(), name) == e.subnets.end()) e.subnets.push_back(name);
      // Strictly greater: on a tie the earlier row's data stays.
      if (rank_of(rest_of(row.status)) > rank_of(e.rest)) {
        PickerEntry fresh = registry_entry(row, s.name, labels);
        // The fresh entry knows only this row's subnet, so the list collected so far must be moved
        // over before the old entry is overwritten.
        fresh.group = std::move(e.group);
        fresh.subnets = std::move(e.subnets);
        e = std::move(fresh);
      }
    }
  }
  return out;
}

std::vector<PickerEntry> load_picker_endpoints() {
  const store::SubnetStore subnets = store::SubnetStore::load();
  const auto snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  const NodeLabels labels = node_labels_of(subnets, snapshots);

  context::ProjectHistoryLoader projects;
  std::vector<PickerEntry> entries;
  // With a daemon up, the sessions it hosts tell which endpoints that are
  // up here have a terminal to attach to.
  std::optional<std::vector<std::string>> hosted;
  if (daemon::probe_daemon()) hosted = daemon::list_live_sessions();
  // Only perches read are offered; what is offered can be chosen.
  for (const LocalPerch& perch : list_local_perches().value_or(std::vector<LocalPerch>{})) {
    if (left_out_type(perch.state)) continue;
    // The reference is good only until the next emplace_back, so it must not be kept beyond this
    // round.
    PickerEntry& e = entries.emplace_back(build_local_picker_entry(perch, labels, projects));
    // An unset list means there is no answer, and marks nothing. An empty list is an answer: it
    // marks each awake perch as having no session.
    e.no_hosted_session = hosted && e.rest == EntryRest::Awake &&
                          std::find(hosted->begin(), hosted->end(), perch.id) == hosted->end();
  }
  // Entries below this position are local and those from it on come from the registry. Remote
  // entries are only appended, so the boundary holds.
  const std::size_t local_count = entries.size();

  store::VisibilityStore visibility = store::VisibilityStore::load();
  std::vector<PickerEntry> remote = registry_picker_entries(subnets, snapshots, visibility, labels);
  entries.reserve(entries.size() + remote.size());
  for (PickerEntry& e : remote) entries.push_back(std::move(e));

  // This node's own registry rows read as its perches are now; another
  // node's row of the same id (one this machine's copy yielded to) is that
  // node's.
  const std::string own = store::local_node_id_hex().value_or("");
  std::unordered_map<std::string, std::size_t> local_ids;
  for (std::size_t i = 0; i < local_count; ++i) local_ids.emplace(entries[i].id, i);
  for (std::size_t i = local_count; i < entries.size(); ++i) {
    if (entries[i].node_id != own) continue;
    const auto local = local_ids.find(entries[i].id);
    if (local == local_ids.end()) continue;
    // The list does not grow in this loop, so the reference stays valid while the row is changed.
    const PickerEntry& l = entries[local->second];
    // A row saved as Suspended reads Awake here if its perch is alive now. The fields not copied,
    // such as the group and the subnets, stay as the registry gave them.
    entries[i].rest = l.rest;
    entries[i].controllable = l.controllable;
    entries[i].state = l.state;
  }
  return entries;
}

// Tries the label from the snapshots, then the computer name, then the shortened id with an
// ellipsis. A label of white space alone counts as missing.
std::string own_node_display(const NodeLabels& labels) {
  // The picker only reads: a missing key is not minted here.
  const std::optional<std::string> id = store::local_node_id_hex();
  if (!id) return "local";
  const std::string& node = *id;
  if (const auto label = labels.find(node); label != labels.end() && !proto::trim_white_space(label->second).empty())
    return picker_safe(label->second);
  // No snapshot names this node (none yet, or a node the subnet removed
  // keeps none of its members): its own label, the host name.
  if (const auto own = store::computer_name()) return picker_safe(*own);
  return store::short_id(node) + "\u2026";
}

// The error code form reports an unreadable current folder, such as a deleted one, instead of
// throwing; "." is used then.
store::ProjectIdentity current_project() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return store::project_identity(ec ? fs::path(".") : here);
}

std::vector<std::string> home_subnet_choices(const std::string& project_key) {
  std::vector<std::string> names;
  for (const store::SubnetRecord& s : store::SubnetStore::load().subnets) names.push_back(s.name);
  // With no subnets there is nothing to order, so the recent choices are not loaded.
  if (names.empty()) return names;
  return order_by_preference(names, store::load_recent_home_subnets(project_key));
}

// Each adapter gives a bare row first, then its manifest profiles, then its profile files. Adapter
// x with profile p and file q becomes x, x with p, x with q; the last field is false only on the
// bare row.
std::vector<AdapterChoice> flatten_adapter_choices(const std::vector<HarnessAdapterInfo>& adapters) {
  std::vector<AdapterChoice> out;
  for (const HarnessAdapterInfo& a : adapters) {
    out.push_back(AdapterChoice{a.name, std::nullopt, false});
    for (const std::string& p : a.profiles) out.push_back(AdapterChoice{a.name, p, true});
    for (const std::string& p : a.profile_files) out.push_back(AdapterChoice{a.name, p, true});
  }
  return out;
}

// Only a failure to load the registered adapters is returned as an error. Adapters of a kind other
// than harness are passed over.
std::expected<std::vector<AdapterChoice>, std::string> load_adapter_choices() {
  const fs::path dir = store::adapters_dir();
  const auto registered = runtime::load_registered_adapters(dir);
  if (!registered) return std::unexpected(registered.error().to_string());
  std::vector<HarnessAdapterInfo> infos;
  for (const runtime::LoadedAdapter& a : *registered) {
    if (a.manifest.adapter.kind != runtime::AdapterKind::harness) continue;
    HarnessAdapterInfo info;
    info.name = a.record.name;
    for (const auto& [name, value] : a.manifest.profiles) info.profiles.push_back(name);
    // Sorted by name, so the order offered does not depend on how the manifest stores its
    // profiles.
    std::sort(info.profiles.begin(), info.profiles.end());
    // Profiles that cannot be read are not offered; what is offered can be
    // chosen.
    info.profile_files = runtime::list_local_profiles(dir, a.record.name).value_or(std::vector<std::string>{});
    infos.push_back(std::move(info));
  }
  // Sorting comes before flattening, so each adapter's rows stay together behind its bare row.
  // Equal names keep the order they were loaded in.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const HarnessAdapterInfo& a, const HarnessAdapterInfo& b) { return a.name < b.name; });
  return flatten_adapter_choices(infos);
}

}  // namespace kyt::cli
